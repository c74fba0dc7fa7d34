# The devices of this file: the NOR flash on both ports (dev/flash.h) and,
# on the Linux port, a task's wait for a host descriptor (dev/fdwait.h). One
# library per device and port, so an application links the ones it uses.
# Included from OrvalkLibraries.cmake, after the ports.

# The part's rules (dev/flash.cpp) in both libraries; each adds its backend.
orvalk_library(orvalk_flash_sim flash_sim
  SOURCES dev/flash.cpp dev/flash_sim.cpp
  BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dev
  HEADERS dev/flash.h dev/flash_sim.h)
target_link_libraries(orvalk_flash_sim PUBLIC orvalk_sim)

if(ORVALK_BUILD_PORT)
  orvalk_library(orvalk_flash flash
    SOURCES dev/flash.cpp dev/flash_file.cpp
    BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dev
    HEADERS dev/flash.h dev/flash_file.h)
  target_link_libraries(orvalk_flash PUBLIC orvalk_port)

  orvalk_library(orvalk_fdwait fdwait
    SOURCES dev/fdwait.cpp dev/fdwait_watch.cpp
    BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dev
    HEADERS dev/fdwait.h)
  target_link_libraries(orvalk_fdwait PUBLIC orvalk_port Threads::Threads)
endif()
