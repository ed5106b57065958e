#!/usr/bin/env bash
# The health check's wall time on made-up nodes of 1 and 8 GPUs (the tests'
# driver/node.sh, so root), with the tests' stand-in driver library: a run
# whose cuInit takes 0.5 s, and runs that hang in cuInit, half of them
# ignoring SIGTERM. Every GPU runs at once, so 8 GPUs should take about what
# one does, and hung GPUs about the deadline and its kill.
#
#   bench/healthcheck.sh BUILD [RUNS]
#
# BUILD is a build tree with the tests built (cmake --build --preset tests).
set -uo pipefail
build=${1:?usage: bench/healthcheck.sh BUILD [RUNS]} runs=${2:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
node=$top/tests/driver/node.sh
healthcheck=$build/tensum-healthcheck tensum=$build/tensum standin=$build/tests/standin
for file in "$healthcheck" "$tensum" "$standin/libcuda.so.1"; do
  [ -e "$file" ] || { echo "no $file: build the tests first" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "the made-up nodes take root" >&2; exit 2; }
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT

# A tensum whose driver takes 0.5 s in cuInit, or hangs there, ignoring
# SIGTERM on every other GPU.
cat >"$tmp/tensum" <<SCRIPT
#!/bin/sh
export LD_LIBRARY_PATH=$standin STANDIN_DRIVER_VERSION=99000
case \$BENCH_KIND:\$CUDA_VISIBLE_DEVICES in
fast:*) export STANDIN_CUINIT_MS=500 ;;
hung:*[13579]) export STANDIN_HANG=ignore-term ;;
hung:*) export STANDIN_HANG=1 ;;
esac
exec $tensum
SCRIPT
chmod +x "$tmp/tensum"

gpus() {
  local i
  for i in $(seq 0 $(($1 - 1))); do
    printf -- '--gpu 0000:%02x:00.0:%d --dev nvidia%d:%d ' $((i + 1)) "$i" "$i" "$i"
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| GPUs | runs | deadline | median wall time | slowest |"
echo "|---|---|---|---|---|"
for kind in fast hung; do
  timeout=40
  [ "$kind" = fast ] || timeout=5
  for n in 1 8; do
    times=()
    for _ in $(seq "$runs"); do
      start=$(date +%s.%N)
      # shellcheck disable=SC2046
      BENCH_KIND=$kind "$node" --module 1.0.0 --uvm --dev nvidiactl:255 $(gpus "$n") -- \
        "$healthcheck" --npd --timeout "$timeout" --tensum "$tmp/tensum" >"$tmp/out" 2>&1
      end=$(date +%s.%N)
      times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')")
    done
    printf '| %d | %s | %s s | %s s | %s s |\n' "$n" "$kind" "$timeout" \
      "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${times[@]}" | sort -n | tail -n 1)"
    echo "  $(head -c 160 "$tmp/out")" >&2
  done
done
