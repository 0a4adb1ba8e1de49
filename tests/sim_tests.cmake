fieldbus_test(sim_test
  SOURCES sim_test.cpp
  LIBS ravix Boost::system)
# The test starts the simulator as a child process.
add_dependencies(sim_test ravix_controller_sim)
