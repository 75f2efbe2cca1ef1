# Sourced by the other scripts: installs the Debian packages of scripts/packages.txt that are
# missing (one `apt-get update` first, and only when something is missing), and the packages
# named as arguments.
ensure_packages() {
  local list missing=()
  list=$(grep -v '^\s*#' "$(dirname "${BASH_SOURCE[0]}")/packages.txt" | grep -v '^\s*$')
  for package in $list "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
  fi
}

# ensure_packages, and everything the tests need: scripts/packages-test.txt, and Node.js with
# npm when there is no npm at all (the browser tests).
ensure_test_packages() {
  local extra
  extra=$(grep -v '^\s*#' "$(dirname "${BASH_SOURCE[0]}")/packages-test.txt" | grep -v '^\s*$')
  if ! command -v npm >/dev/null 2>&1; then extra="$extra nodejs npm"; fi
  # shellcheck disable=SC2086
  ensure_packages $extra "$@"
}
