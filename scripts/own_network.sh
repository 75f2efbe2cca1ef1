#!/usr/bin/env bash
# Runs a command in a network of its own: a fresh namespace with only a loopback, so that test
# suites that listen on the program's fixed ports (19360, RTMP's 1935, the goggles' 5600) can run
# side by side. Where the system does not allow it (no root, a container without the right),
# the command runs as it is, and the caller must not run such suites side by side.
#
#     scripts/own_network.sh COMMAND [ARGUMENT...]
#     scripts/own_network.sh --check     exit 0 when a network of one's own can be had
set -euo pipefail
if [ "${1:-}" = "--check" ]; then
  unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1
  exit
fi
if unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
exec "$@"
