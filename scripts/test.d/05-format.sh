#!/usr/bin/env bash
# The tracked C and C++ files against the root .clang-format: a file that
# clang-format would change fails the leg. Skips, in one line, where
# clang-format is not installed.
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
if ! command -v clang-format >/dev/null 2>&1; then
    echo "== format check SKIPPED: clang-format is not installed; formatting was not checked"
    exit 0
fi
version=$(clang-format --version)
[[ $version =~ [0-9][0-9.]* ]] && version=${BASH_REMATCH[0]}
echo "== format check (clang-format $version)"
mapfile -t files < <(git -C "$root" ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ ${#files[@]} -gt 0 ] || { echo "no tracked C or C++ files found"; exit 1; }
(cd "$root" && clang-format --dry-run --Werror "${files[@]}")
echo "format: ${#files[@]} files as .clang-format wants them"
