# End-to-end tests: the real daemon and controller simulator as processes on
# loopback. They bind the daemon's fixed ports, hence the lock. Labelled
# concurrency so that the daemon's server threads and daemon thread also run
# under ThreadSanitizer, in the processes these tests start.
fieldbus_test(e2e_test
  SOURCES e2e/e2e_test.cpp
  LIBS test_support xmlrpc_client_libs
  LABELS concurrency
  LOCK daemon_ports)
add_dependencies(e2e_test fieldbus_daemon ravix_controller_sim)
target_compile_definitions(e2e_test PRIVATE
  FIELDBUS_DAEMON_PATH="$<TARGET_FILE:fieldbus_daemon>"
  FIELDBUS_SIM_PATH="$<TARGET_FILE:ravix_controller_sim>")

find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME e2e_python_client
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/python_client_test.py
          $<TARGET_FILE:fieldbus_daemon> $<TARGET_FILE:ravix_controller_sim>)
set_tests_properties(e2e_python_client PROPERTIES RESOURCE_LOCK daemon_ports TIMEOUT 120)
