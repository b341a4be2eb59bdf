# wendar_add_test(<name> LABEL <unit|chromium|keyring|e2e> SOURCES ... [LIBS ...] [TIMEOUT s] [LOCK name]
#                 [FATAL_WARNINGS] [GUI])
# Builds one GoogleTest binary with the shared test main and registers its cases with ctest.
# FATAL_WARNINGS ends the test at the first Qt warning (Qt reports misuse of its classes only as one).
# GUI: the main builds a QApplication (widget tests, offscreen unless QT_QPA_PLATFORM says otherwise).
function(wendar_add_test name)
  cmake_parse_arguments(T "FATAL_WARNINGS;GUI" "LABEL;TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "wendar_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(WENDAR_SANITIZE)
    # The time-out only ends a test that hangs; the sanitizers make every step two to three times slower, and
    # the heaviest cases (the generated-page comparison, the installer's kill trials) come near two minutes
    # under ASan on a busy machine.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${T_SOURCES})
  set(_main wendar_test_main)
  if(T_GUI)
    set(_main wendar_test_main_gui)
  endif()
  target_link_libraries(${name} PRIVATE wendar_test_support ${_main} ${T_LIBS} wendar_settings)
  if(T_FATAL_WARNINGS)
    # Set from inside the binary: a second variable in the test ENVIRONMENT does not survive the test
    # discovery.
    target_link_libraries(${name} PRIVATE wendar_fatal_warnings)
  endif()
  set(_props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND _props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  # The test ENVIRONMENT is a list, and gtest_discover_tests passes each element of PROPERTIES on as an
  # argument of its own: only the first variable would arrive. It is set on the discovered tests instead,
  # by a file ctest reads after the one that lists them (<name>_TESTS).
  set(_environment "WENDAR_BUILD_DIR=${CMAKE_BINARY_DIR}" "WENDAR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(_environment_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${_environment_file}"
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${_environment}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_environment_file}")
endfunction()

# Compile options of test code (tests/ and the fuzz targets' replay programs), for the calling folder.
# Line tables only, uncompressed: a failure or a sanitizer report still names file and line, and a test
# source's full debug information (the expanded assertion macros) took a third of its compile time and most of
# its size (WENDAR_LINE_TABLES_ONLY in the top CMakeLists.txt).
# No optimisation in any build: what the tests prove is the product's code, which keeps its build's
# optimisation, while the optimiser took about a third of a test source's compile time (the tests wait on
# browsers, servers and displays, not on their own code). -DWENDAR_OPTIMIZE_TESTS=ON restores it.
option(WENDAR_OPTIMIZE_TESTS "Compile the test code with the build's optimisation" OFF)
macro(wendar_test_code_options)
  if(WENDAR_LINE_TABLES_ONLY)
    add_compile_options(-g1 -gz=none)
  endif()
  if(NOT WENDAR_OPTIMIZE_TESTS)
    add_compile_options(-O0)
  endif()
endmacro()
