#!/usr/bin/env bash
# Installs the dependencies, builds zentool and its virtual board, and runs a session on a board:
# list it, read its flash and capability, read the GPT header sector and list its partitions.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTOOL_TESTS=OFF
cmake --build build -j"$(nproc)" --target zentool zentool-vdev

work=$(mktemp -d /tmp/zentool-demo.XXXXXX)
cat > "$work/parameter.txt" <<'PARAM'
FIRMWARE_VER:1.0
TYPE: GPT
DISKSIZE: 0x20000
CMDLINE:mtdparts=qx:0x00002000@0x00002000(uboot),0x00008000@0x00004000(boot),-@0x0000C000(rootfs:grow)
PARAM
./build/zentool GPT "$work/parameter.txt" "$work/gpt.img"
# A 64 MiB eMMC whose first sectors hold that GPT.
truncate -s 64M "$work/board.img"
dd if="$work/gpt.img" of="$work/board.img" conv=notrunc status=none

zentool=$PWD/build/zentool
./build/zentool-vdev --trace "$work/trace.txt" \
  --device "port=1-2,mode=loader,storage=emmc,size=64M,serial=DEMO0001,image=$work/board.img" -- \
  sh -c "set -e; for c in 'ld' 'rfi' 'rcb' 'rl 1 1' 'pl'; do echo \"\$ zentool \$c\"; $zentool \$c; done"
echo "Board storage: $work/board.img, wire trace: $work/trace.txt"
