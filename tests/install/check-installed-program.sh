#!/usr/bin/env bash
# Installs the build into a throwaway DESTDIR with `cmake --install`, checks that every file is in
# its XDG place, and starts the installed program (offscreen, with the test's home) far enough to
# print its start line; then ends it as the desktop would. Nothing of the build folder may be
# used: the program and its libraries must come from the installed tree.
# Usage: check-installed-program.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
dest=$work/root
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
usr=$dest/usr
id=jp.co.kelb.Tovra
expected=(
  bin/tovra
  share/tovra/appinfo.json
  share/applications/$id.desktop
  share/metainfo/$id.metainfo.xml
  share/icons/hicolor/scalable/apps/$id.svg
  share/doc/tovra/copyright
  share/doc/tovra/changelog.gz
  share/man/man1/tovra.1.gz
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for module in core records platform models audio llm assist calendar session widgets views settings_ui shell; do
  expected+=("lib/tovra/libtovra_$module.so")
done
for file in "${expected[@]}"; do
  [ -f "$usr/$file" ] || fail "not installed: /usr/$file"
done
# Each icon has the size its folder names.
for size in 16 48 256; do
  file "$usr/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "$size x $size" ||
    fail "the ${size}x${size} icon is not $size pixels square"
done
# The program finds its libraries beside it, not in the build.
readelf -d "$usr/bin/tovra" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib/tovra\]' || fail "the program's run path is not \$ORIGIN/../lib/tovra"
# No run path of the program or a library leads into the build folder (debug information may name
# it as the folder it was compiled in; nothing reads that at run time).
if readelf -d "$usr/bin/tovra" "$usr"/lib/tovra/*.so | grep -E 'R(UN)?PATH' | grep -F "$build" >&2; then
  fail "an installed run path names the build folder"
fi
# ldd may only resolve our libraries inside the installed tree.
ldd "$usr/bin/tovra" >"$work/ldd.txt"
! grep -q 'not found' "$work/ldd.txt" || { cat "$work/ldd.txt"; fail "a library is missing"; }
for module in core shell; do
  found=$(sed -n "s|^[[:space:]]*libtovra_$module.so => \([^ ]*\) .*|\1|p" "$work/ldd.txt")
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$usr/lib/tovra/libtovra_$module.so")" ] ||
    fail "libtovra_$module.so is not found in the installed tree (${found:-nowhere})"
done

# The installed program starts and says where its sessions are.
export QT_QPA_PLATFORM=offscreen PULSE_SERVER=unix:$work/no-pulse
env -u LD_LIBRARY_PATH "$usr/bin/tovra" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
for _ in $(seq 1 300); do
  grep -q '^Tovra: .* saved session(s) in ' "$work/out.txt" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^Tovra: .* saved session(s) in ' "$work/out.txt" || { cat "$work/out.txt" "$work/err.txt"; fail "no start line"; }
# Nothing it mapped comes from the build folder.
if grep -F "$build" "/proc/$pid/maps"; then fail "the running program uses files of the build folder"; fi
grep -q "$(realpath "$usr/lib/tovra/libtovra_shell.so")" "/proc/$pid/maps" || fail "the running program does not use the installed libraries"
kill -TERM "$pid"
wait "$pid" || fail "the program did not end cleanly on SIGTERM (status $?)"
pid=
echo "installed into $dest and started: $(head -1 "$work/out.txt")"
