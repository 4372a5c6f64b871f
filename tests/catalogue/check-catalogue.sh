#!/bin/sh
# Fails when the English catalogue is not in step with the texts in the code: a text without a
# translation, or an entry whose text no longer exists. To update the file, run
#   cmake --build build --target update_translations
# and translate the new entries.
set -eu
lupdate=$1
sources=$2
catalogue=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$catalogue" "$work/catalogue.ts"
"$lupdate" -silent -no-obsolete -locations none "$sources" -ts "$work/catalogue.ts"
if ! diff -u "$catalogue" "$work/catalogue.ts"; then
  echo "translations/tovra_en.ts is out of step with the texts in src/ (see the diff above)"
  exit 1
fi
if grep -q 'type="unfinished"' "$catalogue"; then
  echo "translations/tovra_en.ts has untranslated entries"
  exit 1
fi
echo "catalogue complete"
