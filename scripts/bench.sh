#!/usr/bin/env bash
# Benchmarks hullpeel against the durable floor (scripts/durable-floor.c, the
# least a safe stripper must do) and what a user would do instead: cp, the
# by-hand recipe and floptool; then a batch of 200 images, one at a time and
# eight at a time. Options: --quick (a few runs), --runs N, --rounds N,
# --exe PATH, --update-doc (writes the table in docs/BENCHMARK.md). Needs the
# release build (cmake --preset release && cmake --build --preset release) and
# the tools scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in hyperfine valgrind floptool cc xargs /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
exec python3 scripts/bench.py "$@"
