# The plain build of the tests: two tests need the library optimised and uninstrumented, whatever
# this build's flags are. The memory-limit test runs norra-host under an address-space limit
# (sanitizers reserve terabytes of address space), and the decoder sweep runs all 2^32 words.
#
# A build that is itself plain (an optimised build type, no sanitizer or coverage flags) runs them
# on its own targets. Any other configures and builds the project once more beside itself, in
# <build>/plain, with the same compiler: Release at -O2 with assertions on, only the libraries,
# norra-host and the sweep. Both tests then run those programs, which link the library targets of
# that build like any consumer; nothing is compiled from source lists here.
#
# After this file: NORRA_PLAIN_HOST and NORRA_PLAIN_SWEEP name the two programs (generator
# expressions or paths) and NORRA_PLAIN_TARGET is the target that builds them (empty when this
# build is plain).
include_guard(GLOBAL)

# Set by the parent when this build is the plain build of another: the sweep is built without
# the tests.
option(NORRA_BUILD_SWEEP "Build the decoder sweep without the tests (the plain build of the tests)" OFF)

string(TOUPPER "${CMAKE_BUILD_TYPE}" norra_build_type)
set(norra_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${norra_build_type}}")
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT norra_flags MATCHES "-fsanitize|--coverage|-fprofile-arcs|-O0")
  set(NORRA_PLAIN_IS_THIS_BUILD ON)
else()
  set(NORRA_PLAIN_IS_THIS_BUILD OFF)
endif()

set(NORRA_PLAIN_TARGET "")
if(NORRA_BUILD_TESTS AND NOT NORRA_PLAIN_IS_THIS_BUILD)
  include(ExternalProject)
  set(norra_plain_dir ${CMAKE_BINARY_DIR}/plain)
  set(NORRA_PLAIN_HOST ${norra_plain_dir}/tools/norra-host/norra-host)
  set(NORRA_PLAIN_SWEEP ${norra_plain_dir}/fuzz/norra_decode_sweep)
  set(norra_plain_targets norra_decode_sweep)
  if(NORRA_BUILD_TOOLS)
    list(APPEND norra_plain_targets norra-host)
  endif()
  ExternalProject_Add(norra_plain
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${norra_plain_dir}
    CMAKE_ARGS
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_FLAGS_RELEASE=-O2
      -DNORRA_WARNINGS_AS_ERRORS=${NORRA_WARNINGS_AS_ERRORS}
      -DNORRA_BUILD_TESTS=OFF
      -DNORRA_BUILD_SWEEP=ON
      -DNORRA_BUILD_TOOLS=${NORRA_BUILD_TOOLS}
      -DNORRA_BUILD_PYTHON=OFF
      -DNORRA_BUILD_BENCH=OFF
      -DNORRA_BUILD_FUZZ=OFF
      -DNORRA_INSTALL=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${norra_plain_targets}
    BUILD_BYPRODUCTS ${NORRA_PLAIN_HOST} ${NORRA_PLAIN_SWEEP}
    INSTALL_COMMAND ""
    # Its own build decides what is out of date: this step only asks it.
    BUILD_ALWAYS ON)
  set(NORRA_PLAIN_TARGET norra_plain)
else()
  set(NORRA_PLAIN_HOST $<TARGET_FILE:norra-host>)
  set(NORRA_PLAIN_SWEEP $<TARGET_FILE:norra_decode_sweep>)
endif()
