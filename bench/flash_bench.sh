#!/usr/bin/env bash
# The flashing path against its floor, in one run:
#   bench/flash_bench.sh [BUILD_DIR]        (default: build; needs zentool, zentool-pack, zentool-vdev,
#                                           zentool-vdev-client)
# Builds firmware packages with zentool-pack (1 GiB raw image of random data; 1 GiB sparse image that is
# 90% don't-care around 100 MiB of data; the same 100 MiB as a sparse image alone; a 16 MiB raw image),
# serves one eMMC board in loader mode with zentool-vdev, and times, RUNS times, alternating the order:
#   UF of each package (read-back off, and on for the raw one), VF of the raw and the 1 GiB sparse package
#   right after their UF, WL of both sparse images, and the floor: the same bytes at the same LBAs in write
#   commands of the same size by zentool-vdev-client. VF is paired with the read-back pass of the UF before
#   it (from its log's times), and one more VF of each under a traced board counts the sectors it reads.
# Every time is the wall time of the whole process; peak RSS and CPU time are the program's own, from
# GNU time (Debian's package time), which execs it from a process of about 1 MiB. Prints medians.
# Environment: RUNS (3), BAND (force_data_band for UF; empty = what UF picks on its own), MIB (1024),
# DATA_RUNS (10 runs of 10 MiB of data in the sparse image), KEEP=1 keeps the work directory,
# BANDS ("3 8" also times UF of the raw package with each of those force_data_band values, in the same rounds).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
RUNS=${RUNS:-3}
BAND=${BAND:-}
BANDS=${BANDS:-}
MIB=${MIB:-1024}
DATA_RUNS=${DATA_RUNS:-10}
RUN_MIB=10
. bench/bench_tools.sh

work=$(mktemp -d /tmp/zentool-flash-bench.XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work"
need=$(( (3 * MIB + 600) * 1024 ))
avail=$(df -k --output=avail . | tail -1)
[ "$avail" -gt "$need" ] || { echo "need $((need / 1024)) MiB free in /tmp, have $((avail / 1024))" >&2; exit 2; }

# Runs a command with its output in a file; prints "seconds peak-RSS-KiB exit-status cpu-seconds". The output
# lines get their time since the start, so the log of one run shows where the time went. Peak RSS and CPU
# come from GNU time around the command: the rusage of a child forked from Python would count the Python
# copy's resident pages before the exec (about 10 MiB), more than the program itself uses.
cat > timed.py <<'PY'
import os, sys, time
out, args = sys.argv[1], sys.argv[2:]
usage_file = out + ".usage"
r, w = os.pipe()
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os.dup2(w, 1); os.dup2(w, 2); os.close(r); os.close(w)
    os.execv("/usr/bin/time", ["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", usage_file, "--"] + args)
os.close(w)
lines, pending = [], b""
while True:
    data = os.read(r, 65536)
    if not data:
        break
    now = time.monotonic() - start
    pending += data
    *whole, pending = pending.replace(b"\r", b"\n").split(b"\n")
    lines += ["%8.3f %s" % (now, l.decode(errors="replace")) for l in whole if l.strip()]
_, status, _ = os.wait4(pid, 0)
elapsed = time.monotonic() - start
with open(out, "w") as f:
    f.write("\n".join(lines + ["%8.3f %s" % (elapsed, pending.decode(errors="replace"))]) + "\n")
rss, user, system = open(usage_file).read().split()[-3:]
print("%.3f %d %d %.3f" % (elapsed, int(rss), os.waitstatus_to_exitcode(status), float(user) + float(system)))
PY

step() { printf '== %s\n' "$*" >&2; }

step "images and packages in $work"
for part in ddr:1800 usb:6000 flashdata:3000 flashboot:20000; do head -c "${part#*:}" /dev/urandom > "${part%%:*}.bin"; done
"$pack" loader -o loader.bin --chip 0x20 --version 2.5 --time "2026-01-02 03:04:05" \
  --471 ddr=ddr.bin --472 usb=usb.bin --entry FlashData=flashdata.bin --entry FlashBoot=flashboot.bin >/dev/null
system_lba=0x8000
system_sectors=$((MIB * 2048))
user_lba=$((system_lba + system_sectors))
printf 'FIRMWARE_VER:1.0\nMACHINE_MODEL:bench\nTYPE: GPT\nCMDLINE:mtdparts=qx:0x%08x@0x%08x(system),-@0x%08x(userdata:grow)\n' \
  "$system_sectors" "$system_lba" "$user_lba" > parameter.txt
head -c "${MIB}M" /dev/urandom > raw.img
head -c 16M /dev/urandom > small.img
# Sparse: DATA_RUNS runs of random data spread evenly over MIB, the rest left as holes (don't-care).
truncate -s "${MIB}M" sparse.raw
floor_sparse=()   # LBA FILE pairs: the data as the board receives it
floor_wl=()
for ((k = 0; k < DATA_RUNS; ++k)); do
  at=$((k * MIB / DATA_RUNS + 4))
  head -c "${RUN_MIB}M" /dev/urandom > "run$k.dat"
  dd if="run$k.dat" of=sparse.raw bs=1M seek="$at" conv=notrunc status=none
  floor_sparse+=($((user_lba + at * 2048)) "run$k.dat")
  floor_wl+=($((user_lba + at * 2048)) "run$k.dat")
done
img2simg sparse.raw sparse.img
rm sparse.raw
cat run*.dat > data.raw
img2simg data.raw data.img
rm data.raw
package() {  # name, partition, image
  "$pack" firmware -o "$1.fw" --loader loader.bin --chip 0x20 --version 1.0.0 --time "2026-03-04 05:06:07" \
    --item parameter:parameter.txt,flash=0 --item "$2:$3,flash=$( [ "$2" = system ] && echo $system_lba || echo $user_lba ),psize=$( [ "$2" = system ] && echo $system_sectors || echo max )" >/dev/null
}
package small system small.img
package raw system raw.img
package sparse userdata sparse.img
package data userdata data.img
ls -l --block-size=K raw.img small.img sparse.img data.img ./*.fw | awk '{print "   " $5, $9}' >&2

# Two copies of zentool, each with its config.ini (read beside the executable) and its log.
for rb in off on; do
  mkdir -p "rb-$rb/log"
  cp "$build/zentool" "rb-$rb/zentool"
  { [ "$rb" = off ] && echo rb_check_off=true || echo rb_check_off=false
    echo "log_dir=$work/rb-$rb/log"
    [ -n "$BAND" ] && echo "force_data_band=$BAND"; } > "rb-$rb/config.ini"
done
for b in $BANDS; do
  mkdir -p "band-$b/log"
  cp "$build/zentool" "band-$b/zentool"
  printf 'rb_check_off=true\nlog_dir=%s\nforce_data_band=%s\n' "$work/band-$b/log" "$b" > "band-$b/config.ini"
done

step "board: zentool-vdev --serve, eMMC 4G in loader mode"
size_g=$(( (2 * MIB + 2047) / 1024 + 2 ))
"$vdev" --device "port=1-2,mode=loader,storage=emmc,size=${size_g}G,image=$work/board.img" \
  --serve --env-file "$work/vdev.env" > vdev.out 2>&1 &
server=$!
for _ in $(seq 200); do [ -s vdev.env ] && break; sleep 0.05; done
[ -s vdev.env ] || { echo "zentool-vdev did not come up" >&2; cat vdev.out >&2; exit 1; }
set -a; . ./vdev.env; set +a
export HOME=$work

results=$work/results.txt
: > "$results"
n=0
# name, command... ; appends "name seconds rss-KiB cpu-seconds" to the results.
measure() {
  local name=$1; shift
  "$client" wait 1-2 0201 >/dev/null
  n=$((n + 1))
  local got
  got=$(python3 timed.py "out.$n.$name" "$@")
  set -- $got
  if [ "$3" != 0 ]; then echo "$name failed (exit $3):" >&2; tail -20 "out.$n.$name" >&2; exit 1; fi
  echo "$name $1 $2 $4" >> "$results"
  printf '   %-16s %7.2f s  cpu %6.2f s  %6d KiB  (load %s)\n' "$name" "$1" "$4" "$2" "$(cut -d' ' -f1 /proc/loadavg)" >&2
  # UF ends with a reset: the board leaves the bus 20 ms later and comes back 150 ms after that.
  case $name in uf*|warmup) sleep 0.5;; esac
  # UF's read-back pass: from its last download report to the end of the step; VF's reads: from the end of
  # its steps to its end.
  case $name in
    uf-raw-rb) echo "uf-raw-check $(awk '/Download Image\.\.\. \(100%\)/ {s=$1} /Download Firmware Success/ {e=$1} END {printf "%.3f", e - s}' "out.$n.$name") 0 0" >> "$results";;
    vf-*) echo "$name-reads $(awk '/Get FlashInfo Success/ {s=$1} END {printf "%.3f", $1 - s}' "out.$n.$name") 0 0" >> "$results";;
  esac
}
uf() { measure "$1" "$work/${4:-rb-${3:-off}}/zentool" UF "$work/$2.fw" -noreset; }

step "warm-up: UF of the small package (writes the IDBlock), band and chunk size from its log"
uf warmup small
band=$(grep -rho 'band=[0-9]*' rb-off/log | tail -1 | cut -d= -f2)
chunk_kib=$((band * 16))
echo "   UF band=$band: write commands of $chunk_kib KiB; WL: 64 KiB" >&2
measure warmup-floor "$client" write 1-2 $system_lba raw.img --chunk $chunk_kib

floors() {
  measure floor-raw "$client" write 1-2 $system_lba raw.img --chunk $chunk_kib
  measure floor-read "$client" read 1-2 $system_lba $system_sectors /dev/null --chunk $chunk_kib
  measure floor-sparse "$client" write 1-2 "${floor_sparse[@]}" --chunk $chunk_kib
  measure floor-wl "$client" write 1-2 "${floor_wl[@]}" --chunk 64
}
tools() {
  uf uf-small small
  uf uf-raw raw
  for b in $BANDS; do uf "uf-raw-band$b" raw off "band-$b"; done
  # Line-buffered, so the times of the output lines tell where the read-back pass begins and ends.
  measure uf-raw-rb stdbuf -oL "$work/rb-on/zentool" UF "$work/raw.fw" -noreset
  measure vf-raw stdbuf -oL "$work/rb-off/zentool" VF "$work/raw.fw"
  uf uf-sparse sparse
  measure vf-sparse stdbuf -oL "$work/rb-off/zentool" VF "$work/sparse.fw"
  uf uf-data data
  measure wl-sparse "$work/rb-off/zentool" WL $user_lba -1 "$work/sparse.img"
  measure wl-data "$work/rb-off/zentool" WL $user_lba -1 "$work/data.img"
}
for ((round = 1; round <= RUNS; ++round)); do
  step "round $round of $RUNS"
  if ((round % 2)); then tools; floors; else floors; tools; fi
done
echo "floor-data uses the floor-sparse commands (the same bytes and command count)" >&2

# What VF reads, from a trace: the served board stops, a traced one on the same storage image runs one VF of
# each package (the board holds the sparse package's userdata and the raw package's system).
kill "$server"; wait "$server" 2>/dev/null || true; server=
step "VF under a traced board: sectors read"
for fw in raw sparse; do
  "$vdev" --trace "trace-$fw.txt" --device "port=1-2,mode=loader,storage=emmc,size=${size_g}G,image=$work/board.img" \
    -- "$work/rb-off/zentool" VF "$work/$fw.fw" > "vf-trace-$fw.out" 2>&1 || { tail -5 "vf-trace-$fw.out" >&2; exit 1; }
  # Read commands (op 14): the count is bytes 7-8 of the command block.
  read_sectors=$(grep ' op=14 ' "trace-$fw.txt" | sed 's/.* cb=//' | cut -c15-18 | while read -r c; do echo $((16#$c)); done |
                 awk '{s += $1} END {print s + 0}')
  echo "vf-$fw-sectors $read_sectors 0 0" >> "$results"
  rm -f "trace-$fw.txt"
done

step "results: medians of $RUNS runs, load average now $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$band" "$chunk_kib" "$MIB" "$((DATA_RUNS * RUN_MIB))" $BANDS <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    name, sec, rss, cpu = line.split()
    rows.setdefault(name, []).append((float(sec), int(rss), float(cpu)))
band, chunk, mib, data = sys.argv[2:6]
bands = sys.argv[6:]
M, D = int(mib), int(data)
def med(name, i=0): return statistics.median(r[i] for r in rows[name])
def rss(name): return max(r[1] for r in rows[name]) / 1024
print(f"UF band {band} ({chunk} KiB write commands), WL 64 KiB; {M} MiB images, {D} MiB of sparse data")
print(f"| what | wall s, median (min-max) | MB/s | CPU s (user+sys) | peak RSS MiB |")
print(f"|---|---|---|---|---|")
def row(label, name, mbytes):
    s = [r[0] for r in rows[name]]
    r = "-" if name.startswith("floor") else f"{rss(name):.1f}"
    print(f"| {label} | {med(name):.2f} ({min(s):.2f}-{max(s):.2f}) | {mbytes * 1.048576 / med(name):.1f} | {med(name, 2):.2f} | {r} |")
row(f"UF raw {M} MiB, read-back off", "uf-raw", M)
row(f"UF raw {M} MiB, read-back on", "uf-raw-rb", M)
for b in bands:
    row(f"UF raw {M} MiB, read-back off, force_data_band={b} ({16 << min(int(b), 8)} KiB)", f"uf-raw-band{b}", M)
row(f"floor: raw {M} MiB in {chunk} KiB commands", "floor-raw", M)
row(f"floor: read {M} MiB back in {chunk} KiB commands", "floor-read", M)
row(f"VF raw {M} MiB (after UF with read-back)", "vf-raw", M)
row(f"VF sparse {M} MiB, {D} MiB data", "vf-sparse", D)
row("UF small package (16 MiB raw)", "uf-small", 16)
row(f"UF sparse {M} MiB, {D} MiB data", "uf-sparse", D)
row(f"UF sparse of the {D} MiB data alone", "uf-data", D)
row(f"floor: {D} MiB data in {chunk} KiB commands", "floor-sparse", D)
row(f"WL sparse {M} MiB, {D} MiB data", "wl-sparse", D)
row(f"WL sparse of the {D} MiB data alone", "wl-data", D)
row(f"floor: {D} MiB data in 64 KiB commands", "floor-wl", D)
print()
def ratio(label, a, b, aim=""):
    cpu = f"cpu {med(a, 2) / med(b, 2):.3f}" if med(b, 2) > 0 else "        "
    print(f"{label:<28} wall {med(a) / med(b):.3f}  {cpu}  {aim}")
ratio("UF raw / floor", "uf-raw", "floor-raw", "(aim <= 1.15)")
rows["floor-rb"] = [(a[0] + b[0], 0, a[2] + b[2]) for a, b in zip(rows["floor-raw"], rows["floor-read"])]
ratio("UF raw read-back / floor", "uf-raw-rb", "floor-rb", "(floor: write and read)")
for b in bands:
    ratio(f"UF raw / force_data_band={b}", "uf-raw", f"uf-raw-band{b}", "(how much faster that band is)")
ratio("UF sparse / floor", "uf-sparse", "floor-sparse")
ratio("UF sparse / data alone", "uf-sparse", "uf-data", "(time follows the data: ~1)")
ratio("WL sparse / floor", "wl-sparse", "floor-wl")
ratio("WL sparse / data alone", "wl-sparse", "wl-data", "(time follows the data: ~1)")
ratio("VF raw / UF read-back pass", "vf-raw", "uf-raw-check", "(aim <= 1.1)")
ratio("VF raw reads / UF read-back", "vf-raw-reads", "uf-raw-check", "(the reads alone)")
ratio("VF raw / floor read", "vf-raw", "floor-read")
data_sectors = {"raw": M * 2048, "sparse": D * 2048}
for fw in ("raw", "sparse"):
    read = int(rows[f"vf-{fw}-sectors"][0][0])
    # The GPT (34 + 33 sectors) is read besides the items' data.
    print(f"VF {fw}: read {read} sectors, the package's data {data_sectors[fw]} + GPT 67 sectors; "
          f"VF {fw} wall {med(f'vf-{fw}'):.2f} s, reads {med(f'vf-{fw}-reads'):.2f} s")
print(f"peak RSS of zentool, UF small / raw / sparse / WL: {rss('uf-small'):.1f} / {rss('uf-raw'):.1f} / "
      f"{rss('uf-sparse'):.1f} / {rss('wl-sparse'):.1f} MiB (aim < 64, the same for every size)")
PY
