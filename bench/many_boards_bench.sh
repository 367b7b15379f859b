#!/usr/bin/env bash
# Many boards at once against one board and the serialised boot downloads, in one run:
#   bench/many_boards_bench.sh [BUILD_DIR]   (default: build; needs zentool, zentool-pack, zentool-vdev,
#                                            zentool-vdev-client)
# Builds a loader and a firmware package of a MIB MiB raw image with zentool-pack, then, RUNS times with the
# order of the three rotated each round, times:
#   one  UF of the package on one board alone                        (T1)
#   db   DB of the loader on one board alone                         (Tb)
#   all  zentool --all UF of the package on BOARDS boards at once    (T8)
# Each measurement gets a fresh zentool-vdev with BOARDS eMMC boards in mask ROM, write_mbps=MBPS and empty
# images, so every one starts alike; only the zentool process is timed (wall time). Prints the medians and
# T8 / (T1 + (BOARDS - 1) * Tb): --all downloads the boot of one mask-ROM board at a time and runs the rest
# in parallel, so that is the most it can cost; the aim is <= 1.15. Beside the wall times it prints the CPU
# time of zentool (its --all children included, from GNU time) and of zentool-vdev over the same command,
# to tell a busy machine from a slow loop.
# Environment: RUNS (3), BOARDS (8), MBPS (8), MIB (64), BAND (force_data_band for UF; empty = what UF picks on
# its own: 16 KiB write commands on these boards), KEEP=1 keeps the work directory (outputs, logs,
# vdev statistics).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
RUNS=${RUNS:-3}
BOARDS=${BOARDS:-8}
MBPS=${MBPS:-8}
MIB=${MIB:-64}
BAND=${BAND:-}
. bench/bench_tools.sh

enter_work_dir many
need=$(( (MIB * (BOARDS + 2) + 200) * 1024 ))
avail=$(df -k --output=avail . | tail -1)
[ "$avail" -gt "$need" ] || { echo "need $((need / 1024)) MiB free in /tmp, have $((avail / 1024))" >&2; exit 2; }

step() { printf '== %s\n' "$*" >&2; }

step "loader and package in $work"
for part in ddr:1800 usb:6000 flashdata:3000 flashboot:20000; do head -c "${part#*:}" /dev/urandom > "${part%%:*}.bin"; done
"$pack" loader -o loader.bin --chip 0x20 --version 2.5 --time "2026-01-02 03:04:05" \
  --471 ddr=ddr.bin --472 usb=usb.bin --entry FlashData=flashdata.bin --entry FlashBoot=flashboot.bin >/dev/null
system_lba=0x8000
system_sectors=$((MIB * 2048))
printf 'FIRMWARE_VER:1.0\nMACHINE_MODEL:bench\nTYPE: GPT\nCMDLINE:mtdparts=qx:0x%08x@0x%08x(system),-@0x%08x(userdata:grow)\n' \
  "$system_sectors" "$system_lba" "$((system_lba + system_sectors))" > parameter.txt
head -c "${MIB}M" /dev/urandom > system.img
"$pack" firmware -o pkg.fw --loader loader.bin --chip 0x20 --version 1.0.0 --time "2026-03-04 05:06:07" \
  --item parameter:parameter.txt,flash=0 --item "system:system.img,flash=$system_lba,psize=$system_sectors" >/dev/null
rm system.img
size_m=$((MIB * 2 + 64))

# zentool reads config.ini beside its executable; --all runs its children from the same file.
mkdir -p tool/log
cp "$build/zentool" tool/zentool
{ printf 'rb_check_off=true\nlog_dir=%s\n' "$work/tool/log"; [ -z "$BAND" ] || echo "force_data_band=$BAND"; } > tool/config.ini
export HOME=$work

ports=()
for ((b = 1; b <= BOARDS; ++b)); do ports+=("1-$b"); done

# A fresh zentool-vdev with every board in mask ROM on an empty image, up and listed.
serve() {
  stop_server
  rm -f board-*.img vdev.env
  local args=()
  for p in "${ports[@]}"; do
    args+=(--device "port=$p,mode=maskrom,storage=emmc,size=${size_m}M,write_mbps=$MBPS,image=$work/board-$p.img")
  done
  ZENTOOL_VDEV_STATS=1 "$vdev" "${args[@]}" --serve --env-file "$work/vdev.env" > "vdev.$1.out" 2>&1 &
  server=$!
  for _ in $(seq 400); do [ -s vdev.env ] && break; sleep 0.05; done
  [ -s vdev.env ] || { echo "zentool-vdev did not come up" >&2; cat "vdev.$1.out" >&2; exit 1; }
  set -a; . ./vdev.env; set +a
  for p in "${ports[@]}"; do "$client" wait "$p" 0200 >/dev/null; done
}

results=$work/results.txt
: > "$results"
n=0
# CPU seconds (user + system) zentool-vdev has used so far.
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$server/stat"; }
# name, command... : a fresh bus, then the command timed; appends "name seconds tool-cpu vdev-cpu" to the results.
measure() {
  local name=$1; shift
  n=$((n + 1))
  serve "$n.$name"
  local start end status=0 cpu0 cpu1
  cpu0=$(server_cpu)
  start=$EPOCHREALTIME
  /usr/bin/time -q -f "%U %S" -o "cpu.$n.$name" "$@" > "out.$n.$name" 2>&1 || status=$?
  end=$EPOCHREALTIME
  cpu1=$(server_cpu)
  stop_server
  if [ "$status" != 0 ]; then echo "$name failed (exit $status):" >&2; tail -20 "out.$n.$name" >&2; exit 1; fi
  local seconds tool_cpu vdev_cpu
  seconds=$(python3 -c "print('%.3f' % ($end - $start))")
  tool_cpu=$(awk '{printf "%.2f", $1 + $2}' "cpu.$n.$name")
  vdev_cpu=$(python3 -c "print('%.2f' % ($cpu1 - $cpu0))")
  echo "$name $seconds $tool_cpu $vdev_cpu" >> "$results"
  printf '   %-4s %8.2f s  cpu zentool %6.2f s, vdev %6.2f s  (load %s)  %s\n' "$name" "$seconds" "$tool_cpu" "$vdev_cpu" \
    "$(cut -d' ' -f1 /proc/loadavg)" \
    "$(grep -o 'ioctls=.*' "vdev.$n.$name.out" || true)" >&2
}
one() { measure one "$work/tool/zentool" -s 11 UF "$work/pkg.fw"; }
db() { measure db "$work/tool/zentool" -s 11 DB "$work/loader.bin"; }
all() { measure all "$work/tool/zentool" --all UF "$work/pkg.fw"; }

for ((round = 1; round <= RUNS; ++round)); do
  step "round $round of $RUNS: $BOARDS boards in mask ROM, write_mbps=$MBPS, $MIB MiB package${BAND:+, force_data_band=$BAND}"
  case $((round % 3)) in
    1) one; db; all;;
    2) db; all; one;;
    0) all; one; db;;
  esac
done

step "results: medians of $RUNS runs, load average now $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$BOARDS" "$MBPS" "$MIB" <<'PY'
import sys, statistics
rows = {}
cpu = {}
for line in open(sys.argv[1]):
    name, sec, tool, vdev = line.split()
    rows.setdefault(name, []).append(float(sec))
    cpu.setdefault(name, []).append((float(tool), float(vdev)))
boards, mbps, mib = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
med = {k: statistics.median(v) for k, v in rows.items()}
floor = mib * 1048576 / (mbps * 1e6)
print(f"{boards} boards in mask ROM, write_mbps={mbps}, {mib} MiB package; the writes alone take {floor:.2f} s a board")
print("| what | wall s, median (min-max) | CPU s of zentool / of zentool-vdev, medians |")
print("|---|---|---|")
for name, label in (("one", "T1: UF on one board"), ("db", "Tb: DB on one board"), ("all", f"T{boards}: --all UF on {boards} boards")):
    v = rows[name]
    tool = statistics.median(c[0] for c in cpu[name])
    vdev = statistics.median(c[1] for c in cpu[name])
    print(f"| {label} | {med[name]:.2f} ({min(v):.2f}-{max(v):.2f}) | {tool:.2f} / {vdev:.2f} |")
bound = med["one"] + (boards - 1) * med["db"]
print(f"T{boards} / (T1 + {boards - 1} * Tb) = {med['all']:.2f} / {bound:.2f} = {med['all'] / bound:.3f}  (aim <= 1.15)")
pairs = [a / (o + (boards - 1) * d) for a, o, d in zip(rows["all"], rows["one"], rows["db"])]
print("per round: " + " ".join(f"{p:.3f}" for p in pairs))
PY
