#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR TARGET C_COMPILER CXX_COMPILER BUILD_TYPE
#
# Uses Orvalk the ways an application does, from the build tree the tests run
# in (TARGET: x86_64 or i386):
#  1. cmake --install into a fresh prefix; the installed files are exactly
#     the expected ones;
#  2. the template (examples/template) configured against that prefix with
#     find_package: built, its unit test run, the program run for four beats
#     and once under gdb with the installed commands;
#  3. the same program, unit test and explorer test built with the compiler
#     alone from the pkg-config files, and a C program on the installed
#     simulated flash;
#  4. a consumer of the other pointer size is turned away by the package;
#  5. the source tree taken in with add_subdirectory from a project that
#     sets no language standard and no build type: libraries only (no
#     tests, examples or benchmarks, warnings not errors), each with its
#     debug information; the template's unit test and its Linux-port
#     program built against the in-tree Orvalk:: targets and run, the
#     program once under gdb with the commands;
#  6. the installed timeline converter draws a recorded run.
set -u
build=$1 src=$2 work=$3 target=$4 cc=$5 cxx=$6 config=${7:-}
config=$(echo "${config:-noconfig}" | tr '[:upper:]' '[:lower:]')
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() { echo "install_test: FAIL: $*"; failed=1; }
log() { echo "--- $*"; }

m32=()
libdir=lib
pkgdir=lib/cmake/Orvalk
if [ "$target" = i386 ]; then
    libdir=lib32
    pkgdir=lib/cmake/Orvalk-i386
    m32=(-DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32)
fi
compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")

# 1. The install.
prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "install_test: FAIL: cmake --install"
    exit 1
fi
expected=$(sort <<EOF2
include/orvalk/orvalk.h
include/orvalk/os_rec.h
include/orvalk/os_point.h
include/orvalk/os_cpu.h
include/orvalk/os_sim.h
include/orvalk/os_explore.h
include/orvalk/pc.h
include/orvalk/flash.h
include/orvalk/flash_sim.h
include/orvalk/flash_file.h
include/orvalk/fdwait.h
include/orvalk/uart.h
include/orvalk/uart_linux.h
include/orvalk/uart_sim.h
$libdir/liborvalk_kernel.a
$libdir/liborvalk_linux_port.a
$libdir/liborvalk_sim.a
$libdir/liborvalk_pc.a
$libdir/liborvalk_default_hooks.a
$libdir/liborvalk_flash_sim.a
$libdir/liborvalk_flash.a
$libdir/liborvalk_fdwait.a
$libdir/liborvalk_uart.a
$libdir/liborvalk_uart_sim.a
$pkgdir/OrvalkConfig.cmake
$pkgdir/OrvalkConfigVersion.cmake
$pkgdir/OrvalkTargets.cmake
$pkgdir/OrvalkTargets-$config.cmake
$libdir/pkgconfig/orvalk.pc
$libdir/pkgconfig/orvalk-sim.pc
$libdir/pkgconfig/orvalk-default-hooks.pc
share/orvalk/gdb/orvalk.gdb
share/orvalk/gdb/orvalk.py
share/orvalk/gdb/trace2svg.py
share/orvalk/template/CMakeLists.txt
share/orvalk/template/src/button.c
share/orvalk/template/src/button.h
share/orvalk/template/src/heartbeat.c
share/orvalk/template/src/heartbeat.h
share/orvalk/template/src/hooks.c
share/orvalk/template/src/main.c
share/orvalk/template/test/button_explore.c
share/orvalk/template/test/button_timeline.cmake
share/orvalk/template/test/heartbeat_test.c
EOF2
)
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
    fail "the installed files differ from the expected list (< expected, > installed):"
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^/    /'
fi
for lib in "$prefix/$libdir"/liborvalk_*.a; do
    fmt=$(objdump -f "$lib" 2>/dev/null | sed -n 's/.*file format //p' | sort -u | head -n 1)
    case "$target:$fmt" in
        i386:elf32-i386 | x86_64:elf64-x86-64) ;;
        *) fail "$(basename "$lib") is '$fmt', not a $target library" ;;
    esac
done

# The installed program is taken from the template as installed, as a user
# would copy it.
template=$prefix/share/orvalk/template
# run_app PROGRAM WHAT: four beats, in order, then exit(0) from the task
# ends the whole system with that status (timeout's 124: it did not end).
run_app() {
    local out=$work/$2.out rc
    timeout 30 "$1" 4 </dev/null >"$out" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
        fail "$2: the program ended with $rc, not with its exit(0)"
        sed 's/^/    /' "$out" | head -n 20
        return
    fi
    local got
    got=$(grep -E '^beat [0-9]+ wake [0-9]+ at tick [0-9]+$' "$out" | sed -E 's/ at tick [0-9]+$//' | tr '\n' ';')
    if [ "$got" != "beat 1 wake 0;beat 2 wake 0;beat 3 wake 0;beat 4 wake 0;" ]; then
        fail "$2: not four beats in order: '$got'"
        sed 's/^/    /' "$out" | head -n 20
    fi
}

# gdb_app PROGRAM WHAT: the program stopped in a task under gdb with the
# installed commands, loaded through its auto-load entry as the README's two
# lines make gdb do.
gdb_app() {
    command -v gdb >/dev/null 2>&1 || return 0
    local share=$prefix/share/orvalk/gdb log=$work/$2-gdb.log
    timeout 60 gdb -nx -q -batch -iex "directory $share" -iex "add-auto-load-safe-path $share" \
        -ex 'break PrintStatus' -ex 'run 1' -ex 'orvalk tasks' -ex kill "$1" >"$log" 2>&1
    if ! grep -Eq '^ +10 +"Heartbeat" .* running$' "$log" || grep -q 'received signal' "$log"; then
        fail "$2: gdb with the installed commands"
        grep -v 'New Thread\|New LWP' "$log" | tail -n 30
    fi
}

# 2. The template through find_package.
log "template with find_package"
app=$work/app
if cmake -S "$template" -B "$app" -DCMAKE_PREFIX_PATH="$prefix" "${compilers[@]}" "${m32[@]}" >"$work/app-configure.log" 2>&1 &&
    cmake --build "$app" -j 4 >"$work/app-build.log" 2>&1; then
    if ! grep -q "^Orvalk_DIR:PATH=$prefix/$pkgdir\$" "$app/CMakeCache.txt"; then
        fail "find_package did not take the package from $prefix/$pkgdir"
    fi
    ctest --test-dir "$app" --output-on-failure >"$work/app-test.log" 2>&1 ||
        { fail "the template's unit test"; cat "$work/app-test.log"; }
    run_app "$app/orvalk_app" template
    gdb_app "$app/orvalk_app" template
else
    fail "configuring or building the template"
    cat "$work/app-configure.log" "$work/app-build.log" 2>/dev/null | tail -n 40
fi

# 2b. The UART from the installed package: a C program on each port, the
# simulation one run (bytes arrive, the ring holds them).
log "the UART through find_package"
uart=$work/uart
mkdir -p "$uart/src"
cat >"$uart/src/CMakeLists.txt" <<'EOF2'
cmake_minimum_required(VERSION 3.25)
project(uart_consumer LANGUAGES C CXX)
find_package(Orvalk 2.84 CONFIG REQUIRED)
add_executable(uart_sim_check uart_sim_check.c)
target_link_libraries(uart_sim_check PRIVATE Orvalk::uart_sim Orvalk::default_hooks)
if(TARGET Orvalk::uart)
  add_executable(uart_linux_check uart_linux_check.c)
  target_link_libraries(uart_linux_check PRIVATE Orvalk::uart Orvalk::default_hooks)
endif()
EOF2
cat >"$uart/src/uart_sim_check.c" <<'EOF2'
#include "uart_sim.h"
static OS_UART Uart;
static OS_UART_SIM Dev;
static INT8U Ring[8];
int main(void) {
    OSInit();
    if (OSUartSimOpen(&Uart, &Dev, 3u, Ring, sizeof Ring, 0, 0u) != OS_ERR_NONE) {
        return 1;
    }
    OSStart();
    OSUartSimReceive(&Dev, "0123456789", 10u);
    return OSUartRxAvail(&Uart) == 8u && OSUartOverruns(&Uart) == 2u ? 0 : 1;
}
EOF2
cat >"$uart/src/uart_linux_check.c" <<'EOF2'
#include "uart_linux.h"
static OS_UART Uart;
static INT8U Ring[64];
int main(int argc, char **argv) {
    OSInit();
    return argc > 1 && OSUartOpen(&Uart, argv[1], 3u, Ring, sizeof Ring) == OS_ERR_NONE ? 0 : 1;
}
EOF2
if cmake -S "$uart/src" -B "$uart/build" -DCMAKE_PREFIX_PATH="$prefix" "${compilers[@]}" "${m32[@]}" \
        >"$uart/configure.log" 2>&1 && cmake --build "$uart/build" -j 4 >"$uart/build.log" 2>&1; then
    "$uart/build/uart_sim_check" || fail "the installed UART on the simulation port"
else
    fail "configuring or building against Orvalk::uart and Orvalk::uart_sim"
    cat "$uart/configure.log" "$uart/build.log" 2>/dev/null | tail -n 40
fi

# 3. The compiler alone, with pkg-config.
if command -v pkg-config >/dev/null 2>&1; then
    log "template with pkg-config"
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    pc=$work/pc
    mkdir -p "$pc"
    # shellcheck disable=SC2046
    if "$cc" -std=c11 -g $(pkg-config --cflags orvalk) -I"$template/src" \
            "$template/src/main.c" "$template/src/hooks.c" "$template/src/heartbeat.c" \
            $(pkg-config --libs orvalk orvalk-default-hooks) -o "$pc/orvalk_app" >"$pc/build.log" 2>&1 &&
        "$cc" -std=c11 -g $(pkg-config --cflags orvalk-sim) -I"$template/src" \
            "$template/test/heartbeat_test.c" "$template/src/heartbeat.c" \
            $(pkg-config --libs orvalk-sim orvalk-default-hooks) -o "$pc/heartbeat_test" >>"$pc/build.log" 2>&1 &&
        "$cc" -std=c11 -g $(pkg-config --cflags orvalk-sim) -I"$template/src" \
            "$template/test/button_explore.c" "$template/src/button.c" \
            $(pkg-config --libs orvalk-sim orvalk-default-hooks) -o "$pc/button_explore" >>"$pc/build.log" 2>&1; then
        "$pc/heartbeat_test" >"$pc/test.log" 2>&1 || { fail "pkg-config: the unit test"; cat "$pc/test.log"; }
        "$pc/button_explore" >"$pc/explore.log" 2>&1 || { fail "pkg-config: the explorer's test"; cat "$pc/explore.log"; }
        run_app "$pc/orvalk_app" pkg-config
        # The simulated flash from C, against the installed headers and
        # library, with the default hooks.
        if "$cc" -std=c11 -g $(pkg-config --cflags orvalk-sim) "$src/tests/dev/flash/dev_c_api.c" \
                -L"$prefix/$libdir" -lorvalk_flash_sim $(pkg-config --libs orvalk-sim orvalk-default-hooks) \
                -o "$pc/dev_c_api" >>"$pc/build.log" 2>&1; then
            "$pc/dev_c_api" >"$pc/dev.log" 2>&1 || { fail "pkg-config: the flash from C"; cat "$pc/dev.log"; }
        else
            fail "building the flash from C against the install"
            tail -n 20 "$pc/build.log"
        fi
    else
        fail "building with the pkg-config files"
        cat "$pc/build.log"
    fi
    unset PKG_CONFIG_PATH
else
    echo "--- (no pkg-config: that part skipped)"
fi

# 4. A consumer of the other pointer size considers the package and turns it
# away (its version file), rather than linking the wrong libraries.
probe=$work/probe
mkdir -p "$probe/src"
cat >"$probe/src/CMakeLists.txt" <<'EOF2'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES C CXX)
find_package(Orvalk 2.84 CONFIG REQUIRED)
EOF2
other=()  # i386: the consumer of the other size is the plain one
if [ "$target" = x86_64 ]; then
    other=(-DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32)
fi
if [ "$target" = i386 ] || printf 'int main(void){return 0;}\n' | "$cc" -m32 -x c - -o "$probe/m32" 2>/dev/null; then
    log "a consumer of the other pointer size"
    if cmake -S "$probe/src" -B "$probe/build" -DCMAKE_PREFIX_PATH="$prefix" "${compilers[@]}" "${other[@]}" \
            >"$probe/log" 2>&1; then
        fail "a consumer of the other pointer size accepted the $target package"
    elif ! grep -q "not accepted" "$probe/log"; then
        fail "the other pointer size: the package was not found, rather than considered and turned away"
        tail -n 20 "$probe/log"
    fi
fi

# 5. add_subdirectory.
log "add_subdirectory"
sub=$work/sub
mkdir -p "$sub/src"
cat >"$sub/src/CMakeLists.txt" <<EOF2
cmake_minimum_required(VERSION 3.25)
project(subproject LANGUAGES C CXX)
add_subdirectory("$src" orvalk)
foreach(t kernel_core_test sync_q_test c_api_test example3 minimal bench_table gdb_target_port GTest::gtest)
  if(TARGET \${t})
    message(FATAL_ERROR "add_subdirectory brought in \${t}")
  endif()
endforeach()
if(ORVALK_WERROR)
  message(FATAL_ERROR "warnings are errors in a user's build")
endif()
add_executable(heartbeat_test "$template/test/heartbeat_test.c" "$template/src/heartbeat.c")
target_include_directories(heartbeat_test PRIVATE "$template/src")
target_link_libraries(heartbeat_test PRIVATE Orvalk::sim Orvalk::default_hooks)
if(TARGET Orvalk::linux_port)
  add_executable(orvalk_app "$template/src/main.c" "$template/src/hooks.c" "$template/src/heartbeat.c")
  target_include_directories(orvalk_app PRIVATE "$template/src")
  target_link_libraries(orvalk_app PRIVATE Orvalk::linux_port Orvalk::default_hooks)
endif()
EOF2
if cmake -S "$sub/src" -B "$sub/build" "${compilers[@]}" "${m32[@]}" >"$sub/configure.log" 2>&1 &&
    cmake --build "$sub/build" -j 4 --target heartbeat_test orvalk_app >"$sub/build.log" 2>&1; then
    "$sub/build/heartbeat_test" >"$sub/test.log" 2>&1 || { fail "add_subdirectory: the unit test"; cat "$sub/test.log"; }
    run_app "$sub/build/orvalk_app" add_subdirectory
    gdb_app "$sub/build/orvalk_app" add_subdirectory
    for lib in "$sub/build/orvalk"/liborvalk_*.a; do
        readelf -S "$lib" 2>/dev/null | grep -q '\.debug_info' ||
            fail "add_subdirectory: $(basename "$lib") has no debug information for the debugger's commands"
    done
    if grep -q "googletest\|GTest" "$sub/configure.log"; then
        fail "add_subdirectory looked for GoogleTest"
    fi
else
    fail "add_subdirectory: configuring or building"
    cat "$sub/configure.log" "$sub/build.log" 2>/dev/null | tail -n 40
fi

# 6. The timeline converter as installed, by the name the README gives.
log "the installed timeline converter"
tool=$prefix/share/orvalk/gdb/trace2svg.py
cat >"$work/run.json" <<'EOF2'
{"traceEvents": [
 {"ph": "M", "pid": 1, "tid": 110, "name": "thread_name", "args": {"name": "Heartbeat (10)"}},
 {"ph": "X", "pid": 1, "tid": 110, "name": "run", "cat": "run", "ts": 0.0, "dur": 5000.0}]}
EOF2
if ! "$tool" "$work/run.json" -o "$work/run.svg" >"$work/svg.log" 2>&1 ||
    ! grep -q 'Heartbeat (10)' "$work/run.svg"; then
    fail "the installed trace2svg.py did not draw a recorded run"
    cat "$work/svg.log"
fi

if [ $failed -ne 0 ]; then
    echo "install_test: FAIL ($target)"
    exit 1
fi
echo "install_test: PASS ($target)"
