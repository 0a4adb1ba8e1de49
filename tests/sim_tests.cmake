fieldbus_test(sim_test
  SOURCES sim_test.cpp
  LIBS ravix Boost::system test_support)
# The test starts the simulator as a child process.
add_dependencies(sim_test ravix_controller_sim)
