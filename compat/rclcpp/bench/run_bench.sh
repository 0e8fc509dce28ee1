#!/bin/sh
# Transport benchmark: PointCloud2 of about 1, 5.3 and 10 MB between two processes, in a
# network namespace of its own (loopback only, a private /dev/shm: test/run_in_netns.sh). For
# each size: a latency run at 10 Hz and a throughput run with the publisher as fast as it can go;
# for 5.3 MB also the latency to a node on a Fast-DDS of its own (UDP on loopback), with that
# node's default socket receive buffer and with 4 MiB. Bounded: a few hundred messages.
#   run_bench.sh [BUILD_DIR]     (default: build; the rclcpp package's build tree is used)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build}
bin=$build/rclcpp/bench
export LD_LIBRARY_PATH="$build/install/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
if [ "${IN_BENCH_NETNS:-}" != 1 ]; then
  exec env IN_BENCH_NETNS=1 "$here/../test/run_in_netns.sh" "$0" "$build"
fi

run() {  # points count rate timeout_s
  "$bin/bench_transport" sub "$2" "$4" > /tmp/bench_sub.$$ 2>/dev/null &
  sub=$!
  "$bin/bench_transport" pub "$1" "$2" "$3" > /tmp/bench_pub.$$ 2>/dev/null &
  pub=$!
  wait $sub || true
  kill -TERM $pub 2>/dev/null || true
  wait $pub 2>/dev/null || true
  echo "$(cat /tmp/bench_sub.$$) $(cat /tmp/bench_pub.$$)"
  rm -f /tmp/bench_sub.$$ /tmp/bench_pub.$$
}

other() {  # points count rate timeout [receive_buffer]: to a node on a Fast-DDS of its own
  "$bin/bench_fastdds_sub" "$2" "$4" ${5:-} > /tmp/bench_sub.$$ 2>/dev/null &
  sub=$!
  "$bin/bench_transport" pub "$1" "$2" "$3" > /tmp/bench_pub.$$ 2>/dev/null &
  pub=$!
  wait $sub || true
  kill -TERM $pub 2>/dev/null || true
  wait $pub 2>/dev/null || true
  echo "$(cat /tmp/bench_sub.$$) $(cat /tmp/bench_pub.$$)"
  rm -f /tmp/bench_sub.$$ /tmp/bench_pub.$$
}

echo "== encoder, one 5.3 MB frame (Google Benchmark)"
"$bin/bench_cdr" --benchmark_min_time=0.5 2>/dev/null | grep BM_
for points in 31250 166000 312500; do
  mb=$(awk "BEGIN{printf \"%.1f\", $points*32/1e6}")
  echo "== $points points ($mb MB)"
  echo "latency, 10 Hz, 100 msgs:    $(run $points 100 10 30)"
  echo "throughput, flat out, 200:   $(run $points 200 0 15)"
  if [ "$points" = 166000 ]; then
    echo "to a Fast-DDS node, UDP, its default receive buffer, 10 Hz, 100: $(other $points 100 10 30)"
    echo "to a Fast-DDS node, UDP, 4 MiB receive buffer, 10 Hz, 100:      $(other $points 100 10 30 4194304)"
  fi
done
