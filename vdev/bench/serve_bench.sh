#!/bin/sh
# Throughput of the umockdev path through "--" children and through --serve clients, for one or more
# zentool-vdev binaries in turn (e.g. a build before and after a change), paired in one run:
#   vdev/bench/serve_bench.sh BUILD_DIR [ZENTOOL_VDEV...]
# RL reads 256 MiB with zentool in 64 KiB commands; bulk reads 256 MiB in 128 KiB commands with
# zentool-vdev-client. Only the client's run is timed, not the start of the boards.
set -u
BUILD=$(cd "$1" && pwd); shift
[ $# -gt 0 ] || set -- "$BUILD/zentool-vdev"
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
SPEC="port=1-2,mode=loader,storage=emmc,size=512M,image=$WORK/board.img"
MIB=256
cat > "$WORK/timed.sh" <<SCRIPT
start=\$(date +%s.%N)
if [ "\$1" = RL ]; then
    HOME=$WORK "$BUILD/zentool" RL 0 $((MIB * 2048)) "$WORK/out.bin" >/dev/null
else
    "$BUILD/zentool-vdev-client" bench-bulk 1-2 128 $MIB >/dev/null
fi
echo "\$(date +%s.%N) - \$start" | bc
SCRIPT

report() { echo "$1 $2 $3 $(echo "$4" | awk -v mib=$MIB '{printf "%.2f s %.0f MB/s", $1, mib * 1.048576 / $1}')"; }

for what in RL bulk; do
    for vdev in "$@"; do
        name=$(basename "$(dirname "$vdev")")
        report "$name" children "$what" "$("$vdev" --device "$SPEC" -- /bin/sh "$WORK/timed.sh" $what)"
        rm -f "$WORK/env"
        "$vdev" --device "$SPEC" --serve --env-file "$WORK/env" &
        server=$!
        while [ ! -f "$WORK/env" ]; do sleep 0.05; done
        report "$name" serve "$what" "$(. "$WORK/env"; /bin/sh "$WORK/timed.sh" $what)"
        kill "$server"
        wait "$server" 2>/dev/null
    done
done
