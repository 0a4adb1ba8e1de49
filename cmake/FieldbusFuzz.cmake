# Fuzz targets for the parsers of outside input.
#
# fieldbus_fuzz_target(NAME SOURCES ... LIBS ... CORPUS dir)
#   SOURCES define LLVMFuzzerTestOneInput. Every build gets NAME_replay, which
#   feeds each file of the seed corpus to that function once, and a ctest test
#   NAME_corpus running it, so the corpus is replayed with the build's own
#   sanitizers. The corpus lives in tests/<subsystem>/corpus/NAME/, where
#   bench/fuzz.sh finds it. With FIELDBUS_FUZZ=ON (clang only) the build also gets NAME, a
#   libFuzzer executable; bench/fuzz.sh builds and runs those.
option(FIELDBUS_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(FIELDBUS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FIELDBUS_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage for every library the targets link; the fuzzer's main is linked
  # into the fuzz executables alone.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(fieldbus_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(FIELDBUS_BUILD_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 120 LABELS fuzz_corpus)
  endif()
  if(FIELDBUS_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
