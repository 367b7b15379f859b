# Sourced by the benchmark scripts: the built tools they run, each checked once. Needs $build.
for tool in zentool zentool-pack zentool-vdev zentool-vdev-client; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 2; }
pack=$build/zentool-pack
vdev=$build/zentool-vdev
client=$build/zentool-vdev-client
