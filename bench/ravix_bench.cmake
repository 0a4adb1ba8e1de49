# Decoding and packing of a full register recipe, and the per-cycle value
# access of the robot link.
add_executable(ravix_codec_bench ravix_codec_bench.cpp)
target_link_libraries(ravix_codec_bench PRIVATE ravix benchmark::benchmark_main)
