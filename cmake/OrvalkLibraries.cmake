# The libraries: static archives with namespaced aliases, so that a project
# that adds this one with add_subdirectory or FetchContent names them exactly
# as one that uses the installed package (Orvalk::kernel and so on).
#
# The kernel and a port call each other. Linked as archives, the port would be
# skipped when the linker meets it before the kernel (nothing asks for it
# yet), so each port's link interface marks its start routine undefined: the
# port is then taken whatever the order of the libraries on the link line.
find_package(Threads REQUIRED)

# Every build of the libraries, of any build type, keeps its debug
# information: the debugger commands (gdb/orvalk.py) read the kernel's types
# from it, in a Release package too, whatever the program's own flags.
function(orvalk_library_options target)
  target_compile_options(${target} PRIVATE -g)
  orvalk_warnings(${target})
endfunction()

# orvalk_library(target export_name sources... HEADERS headers...)
function(orvalk_library target export_name)
  cmake_parse_arguments(ARG "" "BASE_DIR" "SOURCES;HEADERS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(Orvalk::${export_name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  if(ARG_HEADERS)
    target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${ARG_BASE_DIR} FILES ${ARG_HEADERS})
  endif()
  # The public headers are plain C11 (and compile as C++20); the sources are
  # C++20 whatever standard the project that adds this one builds with.
  target_compile_features(${target} PUBLIC c_std_11 PRIVATE cxx_std_20)
  orvalk_library_options(${target})
  set_property(GLOBAL APPEND PROPERTY ORVALK_LIBRARIES ${target})
endfunction()

# The kernel: one translation unit gathering every service file.
orvalk_library(orvalk_kernel kernel
  SOURCES source/orvalk.cpp source/os_rec.cpp
  BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/source
  HEADERS source/orvalk.h source/os_rec.h source/os_point.h)
target_compile_options(orvalk_kernel PRIVATE -fno-exceptions -fno-rtti)

# Both ports carry the entry that makes gdb load the kernel-aware commands
# (gdb/orvalk_gdb_auto_load.c) and the recorder's host side (host/: the file
# writer, the environment, the exit handler, the clock; the kernel calls it);
# the linker takes them through the same kind of undefined symbol.
set(ORVALK_PORT_LINK_OPTIONS
  "LINKER:--undefined=OSStartHighRdy" "LINKER:--undefined=orvalk_gdb_auto_load"
  "LINKER:--undefined=OS_RecHostAtExit")
set(ORVALK_HOST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/host/os_rec_host.cpp ${CMAKE_CURRENT_SOURCE_DIR}/host/os_rec_file.cpp)

# The same kernel with its assertions (OS_ASSERT in source/os_internal.h)
# compiled in: every test on the simulation port links this one. The Linux
# port's programs, the benchmarks and the installed package take the kernel
# above, which has none. Objects, not an archive: linked first, they answer
# every kernel symbol, so the plain kernel that a port brings along is never
# read from its archive. Not installed.
add_library(orvalk_kernel_checked OBJECT source/orvalk.cpp source/os_rec.cpp)
target_include_directories(orvalk_kernel_checked PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/source)
target_compile_definitions(orvalk_kernel_checked PRIVATE ORVALK_ASSERT=1)
target_compile_options(orvalk_kernel_checked PRIVATE -fno-exceptions -fno-rtti)
target_compile_features(orvalk_kernel_checked PRIVATE cxx_std_20)
orvalk_library_options(orvalk_kernel_checked)

# The deterministic simulation port: tasks as coroutines on one host thread.
# With it, the explorer (sim/os_explore.h): the scenario run again and again
# with interrupts at chosen points, in worker processes.
orvalk_library(orvalk_sim sim
  SOURCES sim/os_sim.cpp sim/os_explore.cpp sim/os_explore_run.cpp sim/os_explore_token.cpp
          sim/os_explore_check.cpp sim/os_explore_pool.cpp sim/os_explore_report.cpp
          sim/os_explore_main.cpp sim/os_explore_entry.cpp gdb/orvalk_gdb_auto_load.c
          ${ORVALK_HOST_SOURCES}
  BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/sim
  HEADERS sim/os_sim.h sim/os_explore.h)
# The explorer's probabilities need the maths library.
target_link_libraries(orvalk_sim PUBLIC orvalk_kernel m)
target_link_options(orvalk_sim INTERFACE ${ORVALK_PORT_LINK_OPTIONS})

# For the explorer, every function entry of a target's own sources as a
# point: link it to the application's code under test (with Orvalk::sim).
add_library(orvalk_entry_points INTERFACE)
add_library(Orvalk::entry_points ALIAS orvalk_entry_points)
set_target_properties(orvalk_entry_points PROPERTIES EXPORT_NAME entry_points)
target_compile_options(orvalk_entry_points INTERFACE -finstrument-functions)
target_link_libraries(orvalk_entry_points INTERFACE orvalk_sim)
set_property(GLOBAL APPEND PROPERTY ORVALK_LIBRARIES orvalk_entry_points)

# The Linux port's source files, in one list: the port's library and the
# traced build of its tests (tests/port) both compile exactly these.
set(ORVALK_PORT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/os_cpu_c.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_handover.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_passes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_startup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_sys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_threads.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_end.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_exit.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_refused.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_fault.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_sanitizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_locks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_mask.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_restart.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_streams.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_alloc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_replaced.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_point.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_keys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/port/port_tick.cpp)
list(APPEND ORVALK_PORT_SOURCES ${ORVALK_HOST_SOURCES})

if(ORVALK_BUILD_PORT)
  # The Linux port: a simulated processor made of threads and signals.
  orvalk_library(orvalk_port linux_port
    SOURCES ${ORVALK_PORT_SOURCES} gdb/orvalk_gdb_auto_load.c
    BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src
    HEADERS src/os_cpu.h)
  # Never instrumented, also in the sanitizer build: instrumented, it ends
  # every program before main (the sanitizer's start-up allocates through the
  # port's allocator wrappers). The programs that link it are instrumented, as
  # an application built with the sanitizer links the installed port.
  if(ORVALK_SANITIZE)
    get_target_property(port_options orvalk_port COMPILE_OPTIONS)
    list(REMOVE_ITEM port_options ${ORVALK_SANITIZE_OPTIONS})
    set_target_properties(orvalk_port PROPERTIES COMPILE_OPTIONS "${port_options}")
  endif()
  set_target_properties(orvalk_port PROPERTIES OUTPUT_NAME orvalk_linux_port)
  target_link_libraries(orvalk_port PUBLIC orvalk_kernel Threads::Threads)
  # port_restart.cpp replaces a few C library calls for the port's tasks;
  # from an archive the linker takes it only for a call still unresolved when
  # it reads the port. Naming one of them undefined takes it always.
  target_link_options(orvalk_port INTERFACE ${ORVALK_PORT_LINK_OPTIONS} "LINKER:--undefined=semop")
  # A task's frame larger than the guard region below its stack must still
  # touch the guard: probe every page of a large frame, in the port and in
  # whatever links it (so also in the installed package's interface).
  target_compile_options(orvalk_port PUBLIC -fstack-clash-protection)
  # A sanitizer's report of a block allocated in a task passes through the
  # port's allocator wrappers: with frame pointers its quick unwinder goes
  # on past them to the allocating function.
  target_compile_options(orvalk_port PRIVATE -fno-omit-frame-pointer)
  target_compile_definitions(orvalk_port PRIVATE ORVALK_TRACE_LEVELS=${ORVALK_TRACE_LEVELS})

  # The same port with its own checks (PORT_CHECK in src/port/port_internal.h)
  # compiled in: the hand-over protocol's invariants asserted at each step.
  # The port's stress tests run a second scenario program linked to it
  # (tests/port); the port above, which every application links, has none.
  # Objects, as the checked kernel's are. Not installed.
  add_library(orvalk_port_checked OBJECT ${ORVALK_PORT_SOURCES})
  target_include_directories(orvalk_port_checked PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(orvalk_port_checked PUBLIC orvalk_kernel Threads::Threads)
  target_compile_features(orvalk_port_checked PRIVATE cxx_std_20)
  target_compile_options(orvalk_port_checked PUBLIC -fstack-clash-protection)
  target_compile_options(orvalk_port_checked PRIVATE -fno-omit-frame-pointer)
  target_compile_definitions(orvalk_port_checked PRIVATE ORVALK_PORT_CHECK=1
    ORVALK_TRACE_LEVELS=${ORVALK_TRACE_LEVELS})
  orvalk_library_options(orvalk_port_checked)
  if(ORVALK_SANITIZE)
    get_target_property(port_options orvalk_port_checked COMPILE_OPTIONS)
    list(REMOVE_ITEM port_options ${ORVALK_SANITIZE_OPTIONS})
    set_target_properties(orvalk_port_checked PROPERTIES COMPILE_OPTIONS "${port_options}")
  endif()
endif()

# Console and timing services.
orvalk_library(orvalk_pc pc
  SOURCES src/pc.cpp
  BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src
  HEADERS src/pc.h)
target_link_libraries(orvalk_pc PUBLIC orvalk_kernel)

# Empty application hooks, for applications that need none of their own. Not
# part of the kernel: each hook is a weak definition, so an application that
# writes some hooks itself and links this library for the rest gets its own.
# Every hook is named undefined at the start of the link, so that the one
# member is taken wherever the library stands on the link line (before the
# port and the kernel that call the hooks too) and whichever hooks the
# application writes itself.
orvalk_library(orvalk_default_hooks default_hooks SOURCES hooks/os_default_hooks.c)
target_link_libraries(orvalk_default_hooks PUBLIC orvalk_kernel)
foreach(hook OSInitHookEnd OSTaskCreateHook OSTaskDelHook OSTaskIdleHook OSTaskStatHook
             OSTaskSwHook OSTimeTickHook)
  target_link_options(orvalk_default_hooks INTERFACE "LINKER:--undefined=${hook}")
endforeach()

# The devices (dev/): each a library of its own per port, a file per device.
include(${CMAKE_CURRENT_LIST_DIR}/OrvalkFlash.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/OrvalkUart.cmake)
