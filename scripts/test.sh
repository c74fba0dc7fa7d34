#!/usr/bin/env bash
# Builds and runs every test: the formatting check, x86_64, i386 (-m32) and
# the sanitizer build of the tests that run on one host thread and of most
# Linux port scenarios. Exits
# non-zero if anything fails.
set -u
cd "$(dirname "$0")/.."
. scripts/setup.sh
orvalk_setup --need-i386 || exit 1

presets=(x86_64)
if [ "$ORVALK_HAVE_I386" = 1 ]; then
    presets+=(i386)
else
    echo "test: no i386 toolchain: building and testing x86_64 only"
fi
presets+=(x86_64-asan)

jobs=$(nproc 2>/dev/null || echo 2)
failed=()

# Formatting: every C and C++ file as .clang-format says (Debian 12's
# clang-format 14; other versions format some constructs differently).
fmt_missing=$(orvalk_pkg_missing clang-format)
if [ -n "$fmt_missing" ]; then
    orvalk_apt_install $fmt_missing || true
fi
echo "=== formatting"
./scripts/format-check.sh --quiet || failed+=("formatting")
for p in "${presets[@]}"; do
    echo "=== $p: configure and build"
    if ! cmake --preset "$p" >/dev/null || ! cmake --build --preset "$p" -j "$jobs"; then
        failed+=("$p (build)")
        continue
    fi
    echo "=== $p: test"
    ctest --preset "$p" -j "$jobs" || failed+=("$p (tests)")
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "test: FAILED: ${failed[*]}"
    exit 1
fi
echo "test: all presets passed: ${presets[*]}"
