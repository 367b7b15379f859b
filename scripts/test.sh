#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The integration step: the board-farm tests' packages are large (see scripts/packages-farm.txt).
bash scripts/install-deps.sh --no-install-recommends scripts/packages-farm.txt
# The suite is turned on here, not taken from the cache: scripts/demo.sh configures build/ without it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTOOL_TESTS=ON
cmake --build build -j"$(nproc)"
# A run that finds no test is a failure, never a quiet success.
ctest --test-dir build --output-on-failure --no-tests=error -j2 --timeout 900
