# Strict warnings in the project's own code; third-party headers come in as SYSTEM includes.
# NORRA_WARNINGS_AS_ERRORS turns them into errors (on in the presets and in CI); a plain build
# from the source tree, or as a subproject, only warns.
option(NORRA_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's code as errors" OFF)
set(NORRA_WARNING_FLAGS -Wall -Wextra -Wconversion -Wsign-conversion)
if(NORRA_WARNINGS_AS_ERRORS)
  list(APPEND NORRA_WARNING_FLAGS -Werror)
endif()

function(norra_warnings target)
  target_compile_options(${target} PRIVATE ${NORRA_WARNING_FLAGS})
endfunction()

# norra_add_test(NAME name LIBS lib ... [LABELS label ...])
# The tests of a folder, listed one way everywhere: every *_test.cpp beside the code it tests
# goes into the folder's one gtest binary, and each test case becomes its own CTest entry
# (labelled "unit" unless LABELS says otherwise). A new test file needs no edit here.
function(norra_add_test)
  cmake_parse_arguments(ARG "" "NAME" "LIBS;LABELS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "norra_add_test: unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${ARG_NAME} ${sources})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  norra_warnings(${ARG_NAME})
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()
