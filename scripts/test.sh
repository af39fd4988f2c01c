#!/usr/bin/env bash
# Installs whatever is missing, builds every preset (native release, sanitizer
# debug, Windows, big-endian s390x, fuzzers) and runs every test of each (the
# Windows ones under Wine, the s390x ones under qemu-user). Ends with one line
# that adds up all of CTest's results.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || { echo "test.sh: installing the tools failed" >&2; exit 1; }

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wineprefix}" WINEARCH=win32
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1 || { echo "test.sh: could not set up Wine" >&2; exit 1; }
fi

presets=(release debug windows-x86 s390x armhf fuzz)
passed=0
failed=0
broken=()
mkdir -p build
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if ! cmake --preset "$preset" -DBUILD_TESTING=ON >"build/$preset.log" 2>&1 || ! cmake --build --preset "$preset" >>"build/$preset.log" 2>&1; then
    cat "build/$preset.log"
    broken+=("$preset")
    continue
  fi
  rm -f "build/$preset.log"
  ctest --preset "$preset" -j "$(nproc)" 2>&1 | tee "build/$preset-ctest.log"
  summary=$(grep -E '^[0-9]+% tests passed' "build/$preset-ctest.log")
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    broken+=("$preset")
  fi
done

[ ${#broken[@]} -eq 0 ] || echo "test.sh: no test results from: ${broken[*]}"
echo "all presets: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ]
