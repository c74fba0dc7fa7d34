# The UART (dev/uart.h): one driver core, a device per port. Orvalk::uart on
# the Linux port (pseudo-terminal, standard streams, TCP and UNIX sockets),
# Orvalk::uart_sim on the simulation port (the test is the device).
orvalk_library(orvalk_uart_sim uart_sim
  SOURCES dev/uart.cpp dev/uart_sim.cpp
  BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dev
  HEADERS dev/uart.h dev/uart_sim.h)
target_link_libraries(orvalk_uart_sim PUBLIC orvalk_sim)
target_compile_options(orvalk_uart_sim PRIVATE -fno-exceptions -fno-rtti)

if(ORVALK_BUILD_PORT)
  orvalk_library(orvalk_uart uart
    SOURCES dev/uart.cpp dev/uart_linux.cpp
    BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dev
    HEADERS dev/uart.h dev/uart_linux.h)
  target_link_libraries(orvalk_uart PUBLIC orvalk_port Threads::Threads)
  target_compile_options(orvalk_uart PRIVATE -fno-exceptions -fno-rtti)
endif()
