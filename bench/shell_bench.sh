#!/usr/bin/env bash
# The shell against a minimal WebKitGTK program (shell_bench_peer.cpp) in the same run:
# (a) start-up to the page's load-finished, same page from the same bundle (target: at most
# 1.15x), with the program's resident and proportional memory after start-up; (b) 256 tiles
# requested by the page through `vytile` (cached on disk) against 256 tiles from a scheme
# answering from memory (target: at most 1.3x).
#   bench/shell_bench.sh [build dir, default build/bench] [rounds, default 7]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-7}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLITON_TESTS=OFF -DPELLITON_AUTOMATION=ON \
    $(scripts/test-origins) >/dev/null
fi
cmake --build "$build" -j4 --target pelliton shell_bench e2e_tile_server >/dev/null
server=$build/tests/e2e/e2e_tile_server
[ -x "$server" ] || server=$build/bench-peers/e2e_tile_server
exec /usr/bin/python3 bench/shell_bench.py --program "$build/pelliton" --peer "$build/bench/shell_bench" \
  --tile-server "$server" --rounds "$rounds"
