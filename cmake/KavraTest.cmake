# kavra_test(NAME name LABEL unit|integration|e2e SOURCES ... [LIBS ...] [WRAPPER cmd ...] [TIMEOUT s])
#
# One GoogleTest executable per behaviour group. Cases are discovered at test time so each
# shows up in ctest by name. WRAPPER runs the executable inside a command (a display,
# a session bus with a keyring daemon, ...) which must end with the executable's arguments.
find_package(GTest REQUIRED)
include(GoogleTest)

function(kavra_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;WRAPPER" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    KAVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KAVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_WRAPPER)
    # One ctest entry for the whole executable: the wrapper sets up its services once.
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
