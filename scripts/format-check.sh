#!/usr/bin/env bash
# Reports every C and C++ file of the project that differs from .clang-format.
#   scripts/format-check.sh [--quiet] [FILE...]
# Without files it checks every tracked .c, .cpp and .h file. For each file
# that differs it prints the unified diff that clang-format would apply
# (with --quiet only the file's name), then one summary line. Changes nothing.
# Exit status: 0 when every file matches, 1 when some differ, 2 when
# clang-format is missing.
set -u
cd "$(dirname "$0")/.."

quiet=0
if [ "${1:-}" = "--quiet" ]; then
    quiet=1
    shift
fi

fmt=${CLANG_FORMAT:-clang-format}
if ! command -v "$fmt" >/dev/null 2>&1; then
    echo "format-check: $fmt not found (Debian: apt-get install clang-format)"
    exit 2
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
fi

differ=0
for f in "${files[@]}"; do
    if ! out=$("$fmt" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -); then
        differ=$((differ + 1))
        if [ "$quiet" = 1 ]; then
            echo "$f"
        else
            printf '%s\n' "$out"
        fi
    fi
done

echo "format-check: $differ of ${#files[@]} files differ from .clang-format ($("$fmt" --version | head -n 1))"
[ "$differ" -eq 0 ]
