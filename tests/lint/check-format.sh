#!/bin/sh
# Every tracked .h and .cpp file must be as clang-format 14 writes it with the repository's
# .clang-format. Reads the list of files from git at run time (or, outside a git checkout, every
# .h and .cpp under src, tests and bench).
set -eu
cd "$1"
format=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" --version | grep -q 'version 14\.'; then
    format=$candidate
    break
  fi
done
if [ -z "$format" ]; then
  echo "clang-format 14 is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.h' '*.cpp' | xargs -0 "$format" --dry-run --Werror
  count=$(git ls-files -- '*.h' '*.cpp' | wc -l)
else
  find src tests bench \( -name '*.h' -o -name '*.cpp' \) -print0 | xargs -0 "$format" --dry-run --Werror
  count=$(find src tests bench \( -name '*.h' -o -name '*.cpp' \) | wc -l)
fi
echo "$count files formatted as .clang-format says"
