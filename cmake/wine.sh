#!/usr/bin/env bash
# Starts a Windows program under wine, as a 32-bit or a 64-bit process:
#   cmake/wine.sh 32|64 <program.exe> [arguments...]
#   cmake/wine.sh 32 --route      prints the route the 32-bit side takes here
# The caller sets WINEPREFIX (one prefix per width: wine cannot mix them).
#
# 64: wine's own 64-bit loader (Debian's wine64).
# 32: wine's 32-bit loader (Debian's wine32:i386). Where the kernel starts
#   32-bit programs (a 64-bit kernel built with IA32 emulation) it runs
#   directly: the "direct" route. Where it cannot ("Exec format error") it
#   runs under qemu-i386: the "qemu" route, with two helpers built on first
#   use in $KV_QEMU_DIR (default: .qemu-wine beside the prefix):
#     - kv_mmap_fix.so, a preloaded 32-bit library: wine asks mmap for memory
#       at fixed addresses as hints, which qemu-user places elsewhere; it
#       gives such a misplaced mapping back and asks for the address itself;
#     - a copy of the loader beside a wrapper named "wine": wine starts its
#       helper processes by running the loader from its own folder again,
#       which must go back through qemu-i386 (started with -0 wine, so the
#       loader sees its usual name).
# KV_WIN32_ROUTE=direct|qemu takes a route without probing. When no route can
# work the script says why and exits 125, so callers fail loudly.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "FAIL: $*" >&2; exit 125; }

bits=${1:-}
shift || true
case "$bits" in
  64)
    for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
      [ -n "$w" ] && [ -x "$w" ] && exec "$w" "$@"
    done
    die "wine64 not found (Debian package wine64)" ;;
  32) ;;
  *) die "usage: cmake/wine.sh 32|64 <program.exe> [arguments...]" ;;
esac

loader=/usr/lib/wine/wine
[ -x "$loader" ] || die "wine's 32-bit loader $loader is missing (Debian package wine32:i386, after dpkg --add-architecture i386)"

# The direct route works when the kernel starts the loader itself; a kernel
# that cannot start 32-bit programs refuses it with "Exec format error"
# (status 126). Any other failure is wine's own and no route would help.
route=${KV_WIN32_ROUTE:-}
reason="chosen by KV_WIN32_ROUTE"
if [ -z "$route" ]; then
  status=0
  out=$("$loader" --version 2>&1) || status=$?
  if ((status == 0)); then
    route=direct
  elif ((status == 126)); then
    route=qemu
    reason="the kernel cannot start 32-bit programs: ${out##*: }"
  else
    die "wine's 32-bit loader fails to start (status $status): $out"
  fi
fi

qemu_why_not() {  # empty when the qemu route has what it needs
  command -v qemu-i386 >/dev/null || { echo "qemu-i386 not found (Debian package qemu-user)"; return; }
  command -v gcc >/dev/null || echo "gcc not found (Debian packages gcc, gcc-multilib)"
}

if [ "${1:-}" = --route ]; then
  case "$route" in
    direct) echo "direct: the kernel starts 32-bit programs; wine32 runs as it is" ;;
    qemu) why=$(qemu_why_not)
          [ -z "$why" ] || die "qemu route ($reason), and it cannot work: $why"
          echo "qemu: wine32 runs under qemu-i386 ($reason)" ;;
    *) die "KV_WIN32_ROUTE=$route: expected direct or qemu" ;;
  esac
  exit 0
fi

case "$route" in
  direct)
    # No probe when the route was forced: a failure to start says why itself.
    exec "$loader" "$@" ;;
  qemu) ;;
  *) die "KV_WIN32_ROUTE=$route: expected direct or qemu" ;;
esac

why=$(qemu_why_not)
[ -z "$why" ] || die "qemu route ($reason), and it cannot work: $why"

: "${WINEPREFIX:?cmake/wine.sh: set WINEPREFIX}"
qdir=${KV_QEMU_DIR:-$WINEPREFIX/../.qemu-wine}
mkdir -p "$qdir"
qdir=$(cd "$qdir" && pwd)
qemu=$(command -v qemu-i386)

# The preloaded library, rebuilt when its source is newer: a 32-bit copy for
# wine and a native one for the 64-bit helpers that inherit the preload; the
# dynamic loader picks by $LIB (lib/i386-linux-gnu, lib/x86_64-linux-gnu).
for arch in i386:-m32 x86_64:-m64; do
  fix="$qdir/preload/lib/${arch%%:*}-linux-gnu/kv_mmap_fix.so"
  if [ ! -f "$fix" ] || [ "$here/qemu_mmap_fix.c" -nt "$fix" ]; then
    mkdir -p "$(dirname "$fix")"
    gcc "${arch#*:}" -shared -fPIC -O2 -Wall -Wextra -o "$fix.tmp" "$here/qemu_mmap_fix.c" -ldl ||
      die "cannot build the ${arch%%:*} preload library (gcc-multilib)"
    mv "$fix.tmp" "$fix"
  fi
done
fix="$qdir/preload/\$LIB/kv_mmap_fix.so"

# The loader's copy and its wrapper. The loader finds its libraries and data
# relative to its own folder (/usr/lib/wine: ../i386-linux-gnu/wine,
# ../../share/wine), so the copy sits in the same tree with links to those;
# a link to the loader itself would not do, qemu would report the loader's
# real folder and wine would run that loader again, natively.
bin="$qdir/lib/wine"
mkdir -p "$qdir/lib"
ln -sfn /usr/lib/i386-linux-gnu "$qdir/lib/i386-linux-gnu"
ln -sfn /usr/share "$qdir/share"
if [ ! -x "$bin/wine" ] || ! cmp -s "$loader" "$bin/wine-loader"; then
  mkdir -p "$bin"
  cp "$loader" "$bin/wine-loader"
  cat > "$bin/wine" <<EOF
#!/bin/sh
# wine's 32-bit loader under qemu-i386 (see cmake/wine.sh).
exec "$qemu" -E LD_PRELOAD='$fix' -0 wine "$bin/wine-loader" "\$@"
EOF
  chmod +x "$bin/wine"
fi
export WINELOADER="$bin/wine"
# The server runs natively: the 64-bit one serves 32-bit clients too.
for s in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  [ -x "$s" ] && { export WINESERVER=$s; break; }
done
exec "$bin/wine" "$@"
