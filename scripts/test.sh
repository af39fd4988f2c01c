#!/usr/bin/env bash
# Installs whatever is missing, builds every preset (native release, sanitizer
# debug, Windows, big-endian s390x, 32-bit ARM, fuzzers) and runs every test of each (the
# Windows ones under Wine, the s390x and armhf ones under qemu-user). Its last
# lines name each failed test, with the line of its output that says why, and
# each preset that did not build; the very last is "N passed, M failed, K
# skipped" alone on a line, adding up all of them.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || { echo "test.sh: installing the tools failed" >&2; exit 1; }

# The whole run keeps its temporary files in a folder of its own, in the
# system's temporary folder (so on its file system, which the tests of access
# on "the temporary folder's file system" mean), removed however the run
# ends: Wine keeps a folder per prefix's server there that nothing removes,
# and lintian leaves its caches. Other users' runs make theirs there too, as
# in the system's.
run_temporary=$(mktemp -d "${TMPDIR:-/tmp}/hullpeel-test-run.XXXXXX") ||
  { echo "test.sh: no temporary folder" >&2; exit 1; }
chmod 1777 "$run_temporary"
trap 'rm -rf --one-file-system "$run_temporary"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TMPDIR=$run_temporary

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wineprefix}" WINEARCH=win32
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1 || { echo "test.sh: could not set up Wine" >&2; exit 1; }
fi

# The line of a failed test's output that says why: in a Python test, the
# exception that ended the first failing case (after its "FAIL:" or "ERROR:"
# header); in a GoogleTest, the first "Failure" with the line after it;
# otherwise the output's last line.
why_it_failed() {
  local log=$1 name=$2
  awk -v name="$name" '
    /^[0-9]+\/[0-9]+ Testing: / { inside = (substr($0, index($0, "Testing: ") + 9) == name); output = 0; next }
    !inside { next }
    /^Output:$/ { output = 1; getline; next }
    /^<end of output>$/ { output = 0 }
    !output { next }
    /^(FAIL|ERROR): / && !header { header = $0; next }
    header && !exception && /^[A-Za-z_][A-Za-z0-9_.]*(Error|Exception|Exit)(: |$)/ { exception = $0 }
    !failure && /: Failure$/ { failure = $0; getline; failure = failure " " $0 }
    NF { last = $0 }
    END {
      if (exception != "") print header ": " exception
      else if (failure != "") print failure
      else if (header != "") print header
      else print last
    }' "$log"
}

presets=(release debug windows-x86 s390x armhf fuzz)
passed=0
failed=0
skipped=0
broken=()
failures=()
mkdir -p build
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if ! cmake --preset "$preset" -DBUILD_TESTING=ON >"build/$preset.log" 2>&1 || ! cmake --build --preset "$preset" >>"build/$preset.log" 2>&1; then
    cat "build/$preset.log"
    broken+=("$preset: $(grep -m1 -iE 'error' "build/$preset.log" || tail -n1 "build/$preset.log")")
    continue
  fi
  rm -f "build/$preset.log"
  temporary="build/$preset/Testing/Temporary"
  rm -f "$temporary/LastTestsFailed.log"
  ctest --preset "$preset" -j "$(nproc)" 2>&1 | tee "build/$preset-ctest.log"
  summary=$(grep -E '^[0-9]+% tests passed' "build/$preset-ctest.log")
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    # CTest counts a skipped test (a GoogleTest skip) among the passed ones
    # and leaves a disabled one out of the total; both are listed under "did
    # not run". The end-to-end tests are one CTest test per class (or per
    # case), which passes with its own unittest skips inside: those are
    # counted from the "OK (skipped=N)" or "FAILED (..., skipped=N)" line of
    # each. A class none of whose tests this build runs is no CTest test.
    ctest_skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "build/$preset-ctest.log")
    ctest_disabled=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Disabled\)$' "build/$preset-ctest.log")
    unittest_skipped=$(grep -ohE '^(OK|FAILED) \(.*skipped=[0-9]+' "build/$preset/Testing/Temporary/LastTest.log" |
      sed -E 's/.*skipped=//' | awk '{ total += $1 } END { print total + 0 }')
    failed=$((failed + BASH_REMATCH[1]))
    if [ "${BASH_REMATCH[1]}" -gt 0 ] && [ -f "$temporary/LastTestsFailed.log" ]; then
      while IFS= read -r entry; do
        name=${entry#*:}
        kind=$(awk -v name="$name" '$2 == "-" && substr($0, index($0, " - ") + 3) ~ /\)$/ {
            entry = substr($0, index($0, " - ") + 3); sub(/ \([^(]*\)$/, "", entry)
            if (entry == name) { sub(/.* \(/, ""); sub(/\)$/, ""); print; exit } }' "build/$preset-ctest.log")
        failures+=("$preset: $name (${kind:-Failed}): $(why_it_failed "$temporary/LastTest.log" "$name")")
      done <"$temporary/LastTestsFailed.log"
    fi
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1] - ctest_skipped))
    skipped=$((skipped + ctest_skipped + ctest_disabled + unittest_skipped))
  else
    broken+=("$preset: no summary from CTest")
  fi
done

if [ ${#failures[@]} -gt 0 ]; then
  echo "test.sh: failed tests (preset: CTest entry: why):"
  printf '  %s\n' "${failures[@]}"
fi
if [ ${#broken[@]} -gt 0 ]; then
  echo "test.sh: no test results from (preset: why):"
  printf '  %s\n' "${broken[@]}"
fi
echo "all presets:"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ]
