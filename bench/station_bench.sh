#!/usr/bin/env bash
# What the station page costs the parent of a watch, in one run:
#   bench/station_bench.sh [BUILD_DIR]   (default: build; needs zentool, zentool-pack, zentool-vdev,
#                                        zentool-vdev-client)
# BOARDS (16) eMMC boards in loader mode flash a package of MIB (8) MiB at MBPS (1) MB/s each, so each board
# reports its download about four times a second for MIB / MBPS seconds, all at once. RUNS (3) rounds, each a
# pair in turned order: `--all UF` without --http, and `--all --http 127.0.0.1:0 UF` with two clients reading
# /events all along (as two open pages). The parent's own CPU time (user + system, its server threads
# included, its children not) is read from /proc when it has ended and before it is reaped. Prints, per pair
# and as medians, the parent's CPU seconds and the difference per second of the run: the extra share of a
# core the page costs (aim: under 1%).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
RUNS=${RUNS:-3}
BOARDS=${BOARDS:-16}
MBPS=${MBPS:-1}
MIB=${MIB:-8}
. bench/bench_tools.sh

enter_work_dir station
for part in ddr:1800 usb:6000 flashdata:3000 flashboot:20000; do head -c "${part#*:}" /dev/urandom > "${part%%:*}.bin"; done
"$pack" loader -o loader.bin --chip 0x20 --version 2.5 --time "2026-01-02 03:04:05" \
  --471 ddr=ddr.bin --472 usb=usb.bin --entry FlashData=flashdata.bin --entry FlashBoot=flashboot.bin >/dev/null
printf 'FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x%08x@0x00004000(system),-@0x%08x(userdata:grow)\n' \
  "$((MIB * 2048))" "$((0x4000 + MIB * 2048))" > parameter.txt
head -c "${MIB}M" /dev/urandom > system.img
"$pack" firmware -o pkg.fw --loader loader.bin --chip 0x20 --version 1.0.0 --time "2026-03-04 05:06:07" \
  --item parameter:parameter.txt,flash=0,psize=0x2000 --item "system:system.img,flash=0x4000,psize=$((MIB * 2048))" >/dev/null
mkdir -p tool/log
cp "$build/zentool" tool/zentool
printf 'rb_check_off=true\nlog_dir=%s\n' "$work/tool/log" > tool/config.ini
export HOME=$work

# A fresh zentool-vdev with every board in loader mode, up and listed.
serve() {
  stop_server
  rm -f board-*.img vdev.env
  local args=()
  for ((b = 1; b <= BOARDS; ++b)); do
    args+=(--device "port=$((b / 10 + 1))-$((b % 10 + 1)),mode=loader,storage=emmc,size=$((MIB * 2 + 16))M,write_mbps=$MBPS,serial=B$b,image=$work/board-$b.img")
  done
  "$vdev" "${args[@]}" --serve --env-file "$work/vdev.env" > vdev.out 2>&1 &
  server=$!
  for _ in $(seq 400); do [ -s vdev.env ] && break; sleep 0.05; done
  [ -s vdev.env ] || { echo "zentool-vdev did not come up" >&2; cat vdev.out >&2; exit 1; }
}

: > results.txt
for ((round = 1; round <= RUNS; ++round)); do
  order=(plain page)
  [ $((round % 2)) = 0 ] && order=(page plain)
  for kind in "${order[@]}"; do
    serve
    printf '== round %d of %d: %s\n' "$round" "$RUNS" "$kind" >&2
    (set -a; . ./vdev.env; set +a; python3 - "$kind" "$work/tool/zentool" "$work/pkg.fw" >> results.txt) <<'PY'
import os, re, subprocess, sys, threading, time, urllib.request
kind, zentool, package = sys.argv[1:4]
args = [zentool, "--all"] + (["--http", "127.0.0.1:0"] if kind == "page" else []) + ["UF", package]
start = time.monotonic()
child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
events = [0, 0]
def page(index, url):
    with urllib.request.urlopen(url + "events", timeout=120) as stream:
        for line in stream:
            events[index] += line.startswith(b"event: state")
readers = []
out = b""
if kind == "page":
    for line in child.stdout:
        out += line
        found = re.search(rb"Station page: (\S+)", line)
        if found:
            break
    url = found.group(1).decode()
    readers = [threading.Thread(target=page, args=(i, url), daemon=True) for i in range(2)]
    for reader in readers:
        reader.start()
out += child.stdout.read()
# Ended but not reaped: its own CPU time is still in /proc, its children's apart.
os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
wall = time.monotonic() - start
fields = open(f"/proc/{child.pid}/stat").read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
child.wait()
if child.returncode != 0:
    sys.exit(f"{kind} failed: {out.decode(errors='replace')[-2000:]}")
summary = out.decode(errors="replace").strip().splitlines()[-1]
print(f"{kind} {wall:.3f} {cpu:.3f} {sum(events)} {summary!r}")
PY
    tail -1 results.txt >&2
    stop_server
  done
done

python3 - results.txt "$BOARDS" "$MIB" "$MBPS" <<'PY'
import statistics, sys
rows = [line.split(" ", 4) for line in open(sys.argv[1])]
plain = [(float(r[1]), float(r[2])) for r in rows if r[0] == "plain"]
page = [(float(r[1]), float(r[2]), int(r[3])) for r in rows if r[0] == "page"]
boards, mib, mbps = sys.argv[2:5]
print(f"{boards} boards, {mib} MiB each at {mbps} MB/s; parent CPU seconds (its children not counted)")
print("| pair | wall s plain / page | parent CPU s plain / page | state events to the 2 pages | extra, % of a core |")
print("|---|---|---|---|---|")
extras = []
for i, (p, q) in enumerate(zip(plain, page), 1):
    extra = 100 * (q[1] - p[1]) / q[0]
    extras.append(extra)
    print(f"| {i} | {p[0]:.2f} / {q[0]:.2f} | {p[1]:.2f} / {q[1]:.2f} | {q[2]} | {extra:+.2f} |")
print(f"median extra: {statistics.median(extras):+.2f}% of a core (aim: under 1%)")
PY
