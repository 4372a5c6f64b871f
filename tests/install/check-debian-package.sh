#!/usr/bin/env bash
# Makes the Debian package from the build's install rules (CPack, as scripts/package.sh does, into
# a folder of its own) and checks it: lintian reports no error, the control data names the
# runtime packages, and the package holds the program, its libraries and the desktop files.
# Usage: check-debian-package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/tovra_*.deb)
dpkg-deb --field "$deb" Depends Recommends | tee "$work/fields.txt"
for needed in pocketsphinx-en-us fonts-noto-cjk qt6-translations-l10n libqt6multimedia6 qt6-wayland 'libqt6widgets6' 'libpulse0' \
  'gnome-keyring' 'pipewire-pulse'; do
  grep -q "$needed" "$work/fields.txt" || fail "the control data does not name $needed"
done
dpkg-deb --contents "$deb" >"$work/contents.txt"
for file in ./usr/bin/tovra ./usr/lib/tovra/libtovra_core.so ./usr/share/applications/jp.co.kelb.Tovra.desktop \
  ./usr/share/metainfo/jp.co.kelb.Tovra.metainfo.xml ./usr/share/icons/hicolor/48x48/apps/jp.co.kelb.Tovra.png \
  ./usr/share/doc/tovra/copyright ./usr/share/doc/tovra/changelog.gz; do
  grep -qF " $file" "$work/contents.txt" || fail "the package lacks $file"
done
# lintian's errors fail (its exit status, as for --fail-on error); its warnings and notes are printed.
command -v lintian >/dev/null || fail "lintian is not installed"
status=0
lintian --no-tag-display-limit --display-info "$deb" >"$work/lintian.txt" 2>&1 || status=$?
cat "$work/lintian.txt"
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"
echo "package $(basename "$deb") checked"
