# Register image.
fieldbus_test(externio_runtime_test
  SOURCES externio_runtime_test.cpp
  LIBS externio)
fieldbus_test(externio_runtime_concurrency_test
  SOURCES runtime/externio_runtime_concurrency_test.cpp
  LIBS externio
  LABELS concurrency)

# XML-RPC service: a real server on a free loopback port, called through the
# library's client and through raw sockets.
fieldbus_test(externio_rpc_test
  SOURCES externio_rpc_test.cpp
  LIBS externio xmlrpc_client_libs)

# Robot link: against the controller simulator as a child process on a free
# loopback port, and driven by the real exchange loop for link recovery.
fieldbus_test(externio_ravix_test
  SOURCES externio_ravix_test.cpp
  LIBS externio test_support
  LABELS concurrency)
add_dependencies(externio_ravix_test ravix_controller_sim)
