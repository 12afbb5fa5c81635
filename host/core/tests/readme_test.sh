#!/usr/bin/env bash
# Runs what README.md shows: every JSON patch is rendered, and every line of a
# sh block that starts `build/bin/kvhost` (with its environment settings) is
# run, each in a scratch folder where build/ and examples/ lead to the real
# ones. Any non-zero exit fails the test and names the line.
#   readme_test.sh <README.md> <source dir> <build dir> [launcher...]
set -uo pipefail
abs() { (cd "$(dirname "$1")" && echo "$PWD/$(basename "$1")"); }
readme="$(abs "$1")" src="$(abs "$2")" build="$(abs "$3")"
shift 3
launcher="$*"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build" "$work/out"
ln -s "$build/bin" "$work/build/bin"
ln -s "$build/plugins" "$work/build/plugins"
ln -s "$src/examples" "$work/examples"
cd "$work" || exit 1

failed=0
run() {  # $1 = what, $2 = command line
    if ! out="$(bash -c "$2" 2>&1 </dev/null)"; then
        echo "FAILED: $1: $2"
        echo "$out" | tail -5
        failed=1
    else
        echo "ok: $1: $2"
    fi
}

# Patches: each ```json block, rendered into out/.
awk -v dir="$work" '
    /^```json/ { n++; file = sprintf("%s/readme_patch_%d.json", dir, n); inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
' "$readme"
count=0
for p in "$work"/readme_patch_*.json; do
    [ -e "$p" ] || continue
    count=$((count + 1))
    run "patch $(basename "$p")" "$launcher build/bin/kvhost render '$p' --out-dir out"
done

# Command lines: kvhost lines of the sh blocks, comments dropped.
while IFS= read -r line; do
    count=$((count + 1))
    cmd="${line%%#*}"
    cmd="${cmd//build\/bin\/kvhost/$launcher build/bin/kvhost}"
    run "command" "$cmd"
done < <(awk '
    /^```sh/ { inside = 1; next }
    /^```/ { inside = 0; next }
    inside && /(^|[ =])build\/bin\/kvhost / { print }
' "$readme")

if [ "$count" -lt 3 ]; then
    echo "FAILED: found only $count patches and command lines in $readme"
    exit 1
fi
exit $failed
