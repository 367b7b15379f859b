#!/usr/bin/env bash
# Installs the build and test dependencies on Debian; when every one is installed already, it asks no
# package server (scripts/demo.sh and scripts/test.sh both call it, in either order).
#   install-deps.sh [--no-install-recommends] [LIST]   (LIST: scripts/packages.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
options=()
if [ "${1:-}" = --no-install-recommends ]; then options+=("$1"); shift; fi
list=${1:-$here/packages.txt}
mapfile -t packages < <(grep -v '^#' "$list" | grep -v '^[[:space:]]*$')
missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" = 0 ]; then
  echo "install-deps: all ${#packages[@]} packages of $(basename "$list") are installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" != 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y "${options[@]}" "${missing[@]}"
