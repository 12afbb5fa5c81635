#!/usr/bin/env bash
# Runs kvhost.exe validate over every deliverable of a Windows build under
# wine of the build's width (cmake/wine.sh picks the 32-bit route): the
# validator's child processes, guard pages and timeouts on Windows, with the
# DLLs users install. Fails loudly when wine cannot start or any check fails.
#   usage: cmake/check_win_validate.sh [Windows build, default build-win32] [bits: 32 (default) or 64]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
win=${1:-build-win32}
bits=${2:-32}
[ -f "$win/bin/kvhost.exe" ] || { echo "FAIL: $win/bin/kvhost.exe missing: build the win$bits preset first" >&2; exit 1; }
export WINEPREFIX="$root/$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
[ "$bits" = 32 ] && export WINEARCH=win32
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# Each deliverable gets the validator's usual 60 s, except under qemu-i386,
# which emulates every instruction: there ten times as long.
limit=60
if [ "$bits" = 32 ]; then
  route=$("$root/cmake/wine.sh" 32 --route) || exit 1
  case "$route" in qemu*) limit=600 ;; esac
fi
dlls=()
for f in "$root/$win"/plugins/*.dll; do dlls+=("$(winpath "$f")"); done
[ "${#dlls[@]}" = 10 ] || { echo "FAIL: expected the ten deliverables in $win/plugins, found ${#dlls[@]}" >&2; exit 1; }
log="$root/$win/validate.txt"
start=$SECONDS
status=0
"$root/cmake/wine.sh" "$bits" "$root/$win/bin/kvhost.exe" validate --seed "${KV_VALIDATE_SEED:-1}" --timeout "$limit" "${dlls[@]}" >"$log" 2>&1 || status=$?
grep -v '^PASS' "$log" || true
if [ "$status" != 0 ] || ! grep -q '^[0-9]* checks, 0 failed' "$log"; then
  echo "FAIL: kvhost.exe validate under wine$bits (exit status $status); the whole report is in $log" >&2
  exit 1
fi
echo "kvhost.exe validate under wine$bits: the ten deliverables pass ($((SECONDS - start)) s)"

# The validator's teeth on Windows: fixture modules with planted faults are
# each caught, with the reason that names the fault, and the correct one passes.
# The read past an input's end ends the child with an access violation on the
# direct route; under qemu-i386 the same fault arrives as another exception.
fixtures="$root/$win/host/kvhost/validate_tests/fixtures"
labels=(Good Overread Unwritten Overwrite InputWriter ClockWrap)
paths=()
for l in "${labels[@]}"; do
  [ -f "$fixtures/KV_Fixture_$l.dll" ] || { echo "FAIL: fixture $fixtures/KV_Fixture_$l.dll missing" >&2; exit 1; }
  paths+=("$(winpath "$fixtures/KV_Fixture_$l.dll")")
done
flog="$root/$win/validate-fixtures.txt"
"$root/cmake/wine.sh" "$bits" "$root/$win/bin/kvhost.exe" validate --seed 4 --timeout "$limit" --only "open and close" --only crossing \
  "${paths[@]}" >"$flog" 2>&1 || true
missing=0
while IFS='|' read -r label expected; do
  if ! grep -q "^FAIL  KV_Fixture_$label: .*$expected" "$flog"; then
    echo "FAIL: the validator under wine$bits did not report KV_Fixture_$label with \"$expected\"" >&2
    missing=1
  fi
done <<'CASES'
Overread|crashed with exception 0xC0000
Unwritten|unwritten
Overwrite|wrote
InputWriter|changed input buffer 'In'
ClockWrap|sample clock crossing 2^31 and 2^32: .*while every input was finite
CASES
if grep -q '^FAIL  KV_Fixture_Good' "$flog"; then
  echo "FAIL: the validator under wine$bits failed the correct fixture" >&2
  missing=1
fi
if [ "$missing" != 0 ]; then
  echo "the fixtures' report is in $flog" >&2
  exit 1
fi
echo "kvhost.exe validate under wine$bits: each planted fault of the fixtures found, the correct fixture passes"
