#!/usr/bin/env bash
# Installs the dependencies, builds zentool, zentool-pack and the virtual board, builds a firmware
# package from real images (a GPT parameter file, a boot image, an ext4 root file system and a sparse
# ext4 userdata), flashes it with UF onto a virtual eMMC board that starts in mask ROM, lists the
# board's partitions and checks every partition's bytes against its source image.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZENTOOL_DEMO_SKIP_DEPS:-}" != 1 ]; then bash scripts/install-deps.sh; fi
build=${ZENTOOL_DEMO_BUILD:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTOOL_TESTS=OFF
fi
cmake --build "$build" -j"$(nproc)" --target zentool zentool-pack zentool-vdev
zentool=$PWD/$build/zentool
pack=$PWD/$build/zentool-pack
vdev=$PWD/$build/zentool-vdev

work=$(mktemp -d /tmp/zentool-demo.XXXXXX)
cd "$work"
step() { printf '\n== %s\n' "$*"; }

step "Building the images in $work"
# The loader: two boot-ROM entries and the two parts written to flash (stand-in payloads).
for part in ddr:1800 usb:6000 flashdata:3000 flashboot:20000; do
  head -c "${part#*:}" /dev/urandom > "${part%%:*}.bin"
done
"$pack" loader -o loader.bin --chip 0x20 --version 2.5 --time "2026-01-02 03:04:05" \
  --471 ddr=ddr.bin --472 usb=usb.bin --entry FlashData=flashdata.bin --entry FlashBoot=flashboot.bin
cat > parameter.txt <<'PARAM'
FIRMWARE_VER:1.0
MACHINE_MODEL:demo
TYPE: GPT
CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),0x00010000@0x00006000(rootfs),-@0x00016000(userdata:grow)
PARAM
head -c 3000000 /dev/urandom > boot.img
mkdir -p rootfs/etc rootfs/bin
echo "zentool demo" > rootfs/etc/issue
cp /bin/true rootfs/bin/true
truncate -s 32M rootfs.img
mkfs.ext4 -q -F -L rootfs -d rootfs rootfs.img
truncate -s 48M userdata.raw
mkfs.ext4 -q -F -L userdata userdata.raw
img2simg userdata.raw userdata.img
echo "boot.img: $(stat -c %s boot.img) bytes, rootfs.img: ext4 $(stat -c %s rootfs.img) bytes," \
  "userdata.img: sparse $(stat -c %s userdata.img) bytes for $(stat -c %s userdata.raw)"

step "Packing firmware.img with zentool-pack"
"$pack" firmware -o firmware.img --loader loader.bin --chip 0x20 --version 1.0.0 --time "2026-03-04 05:06:07" \
  --item parameter:parameter.txt,flash=0 \
  --item boot:boot.img,flash=0x4000,psize=0x2000 \
  --item rootfs:rootfs.img,flash=0x6000,psize=0x10000 \
  --item userdata:userdata.img,flash=0x16000,psize=max
"$zentool" SFI firmware.img || true

step "Flashing it with UF onto a 128 MiB eMMC board in mask ROM, then listing its partitions"
"$vdev" --trace trace.txt \
  --device "port=1-2,mode=maskrom,storage=emmc,size=128M,image=$work/board.img" -- \
  sh -c "set -e; echo '\$ zentool LD'; $zentool LD; echo '\$ zentool UF firmware.img'; $zentool UF firmware.img;
         sleep 2; echo '\$ zentool PL'; $zentool PL"

step "Checking the board's storage"
simg2img userdata.img userdata.expanded
failed=0
check() {  # name, first sector, source file
  if cmp -s -n "$(stat -c %s "$3")" <(dd if=board.img bs=512 skip="$(($2))" status=none) "$3"; then
    echo "$1 at sector $(($2)): $(stat -c %s "$3") bytes equal $3"
  else
    echo "$1 at sector $(($2)): DIFFERS from $3"; failed=1
  fi
}
check boot 0x4000 boot.img
check rootfs 0x6000 rootfs.img
check userdata 0x16000 userdata.expanded
if sgdisk -v board.img | grep -q "No problems found"; then echo "GPT: sgdisk -v finds no problems"; else
  echo "GPT: sgdisk -v reports problems"; failed=1; fi
echo "Board storage: $work/board.img, wire trace: $work/trace.txt"
if [ "$failed" = 0 ]; then
  echo "VERDICT: PASS - firmware.img flashed from mask ROM; GPT and all 3 partitions verified byte for byte"
else
  echo "VERDICT: FAIL - the board's storage does not match the package"; exit 1
fi
