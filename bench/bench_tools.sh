# Sourced by the benchmark scripts: the built tools they run, each checked once. Needs $build.
for tool in zentool zentool-pack zentool-vdev zentool-vdev-client; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 2; }
pack=$build/zentool-pack
vdev=$build/zentool-vdev
client=$build/zentool-vdev-client

# A work directory for the run, entered, and removed on exit (kept with KEEP=1) after the virtual-board
# server the script starts there ($server) is stopped. $1 names the benchmark.
stop_server() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  server=
}
bench_cleanup() {
  stop_server
  if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
enter_work_dir() {
  work=$(mktemp -d "/tmp/zentool-$1-bench.XXXXXX")
  server=
  trap bench_cleanup EXIT
  cd "$work"
}
