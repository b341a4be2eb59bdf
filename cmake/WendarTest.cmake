# wendar_add_test(<name> LABEL <unit|chromium|keyring|e2e> SOURCES ... [LIBS ...] [TIMEOUT s] [LOCK name]
#                 [FATAL_WARNINGS])
# Builds one GoogleTest binary with the shared test main and registers its cases with ctest.
# FATAL_WARNINGS ends the test at the first Qt warning (Qt reports misuse of its classes only as one).
function(wendar_add_test name)
  cmake_parse_arguments(T "FATAL_WARNINGS" "LABEL;TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "wendar_add_test(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE wendar_test_support wendar_test_main ${T_LIBS} wendar_settings)
  if(T_FATAL_WARNINGS)
    # Set from inside the binary: a second variable in the test ENVIRONMENT does not survive the test
    # discovery.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/main/FatalWarnings.cpp)
  endif()
  set(_props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
             ENVIRONMENT "WENDAR_BUILD_DIR=${CMAKE_BINARY_DIR};WENDAR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LOCK)
    list(APPEND _props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()
