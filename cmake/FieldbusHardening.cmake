# Debian's hardening build flags, as dpkg-buildflags gives them with every
# hardening feature on: stack protector, _FORTIFY_SOURCE=2, format string
# checks, RELRO and BIND_NOW (GCC on Debian links PIE by
# default). The build type keeps choosing optimisation and debug information,
# and source paths stay absolute for the debugger (no -ffile-prefix-map).
# Off in Debug builds (_FORTIFY_SOURCE needs optimisation), under the
# sanitizers and in the fuzzing build, which test the code, not what ships.
option(FIELDBUS_HARDENING "Build with dpkg-buildflags' hardening flags" ON)

if(FIELDBUS_HARDENING AND NOT SANITIZE AND NOT FIELDBUS_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "FIELDBUS_HARDENING needs dpkg-buildflags (package dpkg-dev)")
  endif()
  set(fieldbus_hardening_compile "")
  set(fieldbus_hardening_link "")
  foreach(var CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${var}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g|ffile-prefix-map=.*)$")
    if(var STREQUAL "LDFLAGS")
      list(APPEND fieldbus_hardening_link ${flags})
    else()
      list(APPEND fieldbus_hardening_compile ${flags})
    endif()
  endforeach()
  add_compile_options(${fieldbus_hardening_compile})
  add_link_options(${fieldbus_hardening_link})
  message(STATUS "Hardening flags: ${fieldbus_hardening_compile} ${fieldbus_hardening_link}")
endif()
