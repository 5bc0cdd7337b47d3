# shellcheck shell=sh
# Shell functions the scripts share; sourced, not run.

# Installs the given Debian packages (run as root); nothing when none is given.
install_packages() {
  [ "$#" -gt 0 ] || return 0
  echo "Installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@"
}

# Installs those of the given Debian packages that are not installed yet
# (its variables are global: sh has no local ones).
ensure_packages() {
  _ensure_missing=""
  for _ensure_p in "$@"; do
    dpkg-query -W -f='${Status}' "$_ensure_p" 2>/dev/null | grep -q "ok installed" ||
      _ensure_missing="$_ensure_missing $_ensure_p"
  done
  # shellcheck disable=SC2086
  install_packages $_ensure_missing
}
