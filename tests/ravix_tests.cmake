# Protocol library: byte-level codec tests, client exchanges against a scripted
# loopback peer, and recipe access from several threads.
fieldbus_test(ravix_codec_test
  SOURCES ravix/ravix_codec_test.cpp
  LIBS ravix)
fieldbus_test(ravix_client_test
  SOURCES ravix/ravix_client_test.cpp
  LIBS ravix)
fieldbus_test(ravix_concurrency_test
  SOURCES ravix/ravix_concurrency_test.cpp
  LIBS ravix
  LABELS concurrency)
