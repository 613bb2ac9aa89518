# Run by CTest before the tests (see zav_add_test_suites in
# server/CMakeLists.txt): asks a test program for its tests and adds one CTest
# test per GoogleTest suite, "<suite>", which runs the suite's tests in one
# process.  A process per test would start the sanitizer runtime and the
# program's relocations 1,500 times for tests that mostly take milliseconds.
#
# Inputs: TEST_EXE, TEST_TIMEOUT, TEST_SCRIPT (the file this writes).
if(NOT EXISTS "${TEST_EXE}")
  add_test("${TEST_EXE}-not-built" "${TEST_EXE}")
  return()
endif()
execute_process(COMMAND "${TEST_EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  add_test("${TEST_EXE}-cannot-list-tests" "${TEST_EXE}" --gtest_list_tests)
  return()
endif()
# Parameter values printed after "#" may hold characters CMake lists treat
# specially; only suite lines (no indentation) matter here.
string(REPLACE ";" "_" listing "${listing}")
string(REPLACE "[" "_" listing "${listing}")
string(REPLACE "]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script "add_test([=[${suite}]=] [=[${TEST_EXE}]=] [=[--gtest_filter=${suite}.*]=])\n")
    string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${TEST_SCRIPT}" "${script}")
include("${TEST_SCRIPT}")
