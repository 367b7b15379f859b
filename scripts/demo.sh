#!/usr/bin/env bash
# Installs the dependencies, builds zentool and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTOOL_TESTS=OFF
cmake --build build -j"$(nproc)"
./build/zentool -h
