#!/usr/bin/env bash
# Installs the build and test dependencies on Debian.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
as_root=()
if [ "$(id -u)" != 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
# shellcheck disable=SC2046
"${as_root[@]}" apt-get install -y $(grep -v '^#' "$here/packages.txt")
