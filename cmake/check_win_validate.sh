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
dlls=()
for f in "$root/$win"/plugins/*.dll; do dlls+=("$(winpath "$f")"); done
[ "${#dlls[@]}" = 10 ] || { echo "FAIL: expected the ten deliverables in $win/plugins, found ${#dlls[@]}" >&2; exit 1; }
log="$root/$win/validate.txt"
start=$SECONDS
status=0
"$root/cmake/wine.sh" "$bits" "$root/$win/bin/kvhost.exe" validate --seed "${KV_VALIDATE_SEED:-1}" "${dlls[@]}" >"$log" 2>&1 || status=$?
grep -v '^PASS' "$log" || true
if [ "$status" != 0 ] || ! grep -q '^[0-9]* checks, 0 failed' "$log"; then
  echo "FAIL: kvhost.exe validate under wine$bits (exit status $status); the whole report is in $log" >&2
  exit 1
fi
echo "kvhost.exe validate under wine$bits: the ten deliverables pass ($((SECONDS - start)) s)"
