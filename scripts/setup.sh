#!/usr/bin/env bash
# Installs what the build needs on a Debian machine, where it can.
#   source scripts/setup.sh [--need-i386]
# Sets ORVALK_HAVE_I386=1 when a working -m32 toolchain is present afterwards.
# As root, missing packages are installed with apt-get; otherwise the exact
# apt-get line is printed and the caller carries on with what is there.

orvalk_pkg_missing() {
    local p missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    echo "${missing[@]}"
}

orvalk_apt_install() {
    # $@: packages. Installs as root; otherwise prints the line to run.
    [ $# -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "setup: installing $*"
        if [ -z "${ORVALK_APT_UPDATED:-}" ]; then
            apt-get update -qq >/dev/null || true
            ORVALK_APT_UPDATED=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
    else
        echo "setup: missing packages; run: sudo apt-get install -y $*"
        return 1
    fi
}

orvalk_have_m32() {
    local tmp
    tmp=$(mktemp -d)
    printf '#include <cstdio>\nint main(){std::puts("");return 0;}\n' > "$tmp/t.cpp"
    g++ -m32 "$tmp/t.cpp" -o "$tmp/t" >/dev/null 2>&1 && "$tmp/t" >/dev/null 2>&1
    local rc=$?
    rm -rf "$tmp"
    return $rc
}

orvalk_setup() {
    local base
    base=$(orvalk_pkg_missing cmake g++ make libgtest-dev googletest tmux python3 gdb pkgconf valgrind)
    if [ -n "$base" ]; then
        orvalk_apt_install $base || { echo "setup: cannot continue without: $base"; return 1; }
    fi
    ORVALK_HAVE_I386=0
    if [ "${1:-}" = "--need-i386" ]; then
        if ! orvalk_have_m32; then
            if [ "$(id -u)" -eq 0 ]; then
                orvalk_apt_install g++-multilib
            else
                echo "setup: the i386 toolchain is missing; to add it run: sudo apt-get install -y g++-multilib"
            fi
        fi
        if orvalk_have_m32; then
            ORVALK_HAVE_I386=1
        fi
    fi
    return 0
}
