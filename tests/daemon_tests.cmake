# Daemon core: logger, network utilities, and the daemon's loops against
# GoogleMock components (no real component is linked).
fieldbus_test(daemon_logger_test
  SOURCES daemon/logger_test.cpp
  LIBS daemon)

add_executable(daemon_net_probe daemon/net_probe.cpp)
target_link_libraries(daemon_net_probe PRIVATE daemon)
fieldbus_test(daemon_net_test
  SOURCES daemon/net_test.cpp
  LIBS daemon)
add_dependencies(daemon_net_test daemon_net_probe)
target_compile_definitions(daemon_net_test PRIVATE NET_PROBE_PATH="$<TARGET_FILE:daemon_net_probe>")

fieldbus_test(daemon_loop_test
  SOURCES daemon/exchange_loop_test.cpp
  LIBS daemon)
target_include_directories(daemon_loop_test PRIVATE ${CMAKE_SOURCE_DIR}/externio)

# init() starts the daemon thread, so these also run under ThreadSanitizer.
fieldbus_test(daemon_init_test
  SOURCES daemon/daemon_init_test.cpp
  LIBS daemon
  LABELS concurrency)
target_include_directories(daemon_init_test PRIVATE ${CMAKE_SOURCE_DIR}/externio)
