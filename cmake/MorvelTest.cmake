# morvel_add_test(name SOURCES a.cc b.cc LIBS lib... LABELS label...)
# Builds one GoogleTest program; each TEST becomes its own ctest entry.
find_package(GTest REQUIRED)
include(GoogleTest)

function(morvel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main morvel_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
  # Labels are set after discovery: a list value does not survive
  # gtest_discover_tests' PROPERTIES.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# morvel_add_script_test(name COMMAND cmd... LABELS label... [PROPERTIES ...])
function(morvel_add_script_test name)
  cmake_parse_arguments(T "" "" "COMMAND;LABELS;PROPERTIES" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600 ${T_PROPERTIES})
endfunction()
