#!/usr/bin/env bash
# Benchmarks hullpeel against what a user would do instead: cp, the by-hand
# recipe and floptool. Options: --quick (a few runs), --runs N, --rounds N,
# --exe PATH, --update-readme. Needs the release build (cmake --preset release
# && cmake --build --preset release) and the tools scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in hyperfine valgrind floptool cc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
exec python3 scripts/bench.py "$@"
