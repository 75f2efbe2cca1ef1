# Sourced by the other scripts: installs the Debian packages of scripts/packages.txt that are
# missing (one `apt-get update` first, and only when something is missing), and Node.js with
# npm when there is no npm at all.
ensure_packages() {
  local list missing=()
  list=$(grep -v '^\s*#' "$(dirname "${BASH_SOURCE[0]}")/packages.txt" | grep -v '^\s*$')
  if ! command -v npm >/dev/null 2>&1; then list="$list nodejs npm"; fi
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
