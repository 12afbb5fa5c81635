# Sourced by the checks of a win32 build folder ($build): the MinGW objdump
# they read the DLLs with ($objdump), and the build's list of deliverables.
objdump=i686-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "FAIL: $objdump not found (g++-mingw-w64-i686)" >&2; exit 1; }
[ -f "$build/deliverables.txt" ] || { echo "FAIL: $build/deliverables.txt missing: configure with --preset win32" >&2; exit 1; }
