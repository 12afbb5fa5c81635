#!/usr/bin/env bash
# Checks the 32-bit Windows deliverables of a win32 build for x87 arithmetic
# in the loops of their processing routines (check_x87_loops.awk). The DLLs
# ship stripped, so the check reads the objects and libraries each DLL is
# linked from (its link line in build.ninja), which carry the routines' names.
# Prints a line per DLL; exits non-zero, naming each routine, on a finding.
#   usage: cmake/check_x87_loops.sh [build folder, default build-win32]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win32}
source cmake/win32_build.sh

failures=0
mapfile -t names < "$build/deliverables.txt"
for name in "${names[@]}"; do
  line=$(grep -F "build plugins/$name.dll: " "$build/build.ninja" | head -n1 || true)
  if [ -z "$line" ]; then echo "FAIL: $name: no link line in $build/build.ninja" >&2; failures=$((failures + 1)); continue; fi
  # Inputs: the objects and libraries before the order-only dependencies.
  inputs=()
  for word in ${line%%||*}; do
    case "$word" in
      *.obj | *.a) inputs+=("$build/$word") ;;
    esac
  done
  if ((${#inputs[@]} == 0)); then echo "FAIL: $name: no objects found" >&2; failures=$((failures + 1)); continue; fi
  "$objdump" -dr -C --no-show-raw-insn "${inputs[@]}" | awk -v dll="$name.dll" -f cmake/check_x87_loops.awk ||
    failures=$((failures + 1))
done
if ((failures)); then
  echo "x87 check: $failures DLL(s) FAILED: x87 instructions in processing loops" >&2
  exit 1
fi
echo "x87 check: ${#names[@]} DLLs, no x87 instruction in any processing routine's loop"
