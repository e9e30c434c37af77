# Shared compile settings for the project's own targets.

if(QX_M32)
  add_compile_options(-m32)
  add_link_options(-m32)
  # Some kernels run no 32-bit programs (no IA-32 emulation). The tests then
  # run under qemu-i386 when it is installed; without it the build still
  # succeeds and the tests are listed when ctest runs, where they fail.
  try_run(QX_M32_PROBE_RUN QX_M32_PROBE_BUILD
    SOURCE_FROM_CONTENT qx_m32_probe.c "int main(void) { return 0; }\n"
    COMPILE_DEFINITIONS -m32 LINK_OPTIONS -m32)
  if(NOT QX_M32_PROBE_BUILD)
    message(FATAL_ERROR "The compiler cannot build 32-bit programs: install g++-multilib.")
  endif()
  if(NOT QX_M32_PROBE_RUN EQUAL 0)
    find_program(QX_QEMU_I386 NAMES qemu-i386-static qemu-i386)
    if(QX_QEMU_I386)
      message(STATUS "32-bit programs run under ${QX_QEMU_I386}")
      set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_QEMU_I386})
    else()
      message(WARNING "This machine cannot run 32-bit programs and has no qemu-i386: "
                      "the 32-bit tests are built but cannot pass here.")
      set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
    endif()
  endif()
endif()

if(QX_SANITIZE AND QX_SANITIZER STREQUAL "thread")
  # The kernel's busy word pairs relaxed accesses with fences, which the
  # thread sanitizer does not model; its tests are not the ones run there.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(QX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Programs link at a fixed address: a position-independent one relocates the
  # sanitizers' records of every check (tens of MB) each time it starts, and
  # ctest starts a program for every test.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Line tables are all that a sanitizer report or a backtrace reads, and they
# build much quicker than full debug information (-g, which a debugger wants).
if(QX_LINE_TABLES)
  add_compile_options(-g1)
endif()

# Warnings are errors in our own code; third-party headers are included as system headers.
function(qx_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wno-unused-parameter -Wshadow=local)
endfunction()

# A deliverable: a shared library that exports only the five entry points.
function(qx_deliverable target)
  set_target_properties(${target} PROPERTIES PREFIX "lib")
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/framework/platform/exports.map
    -Wl,-Bsymbolic -Wl,--no-undefined)
endfunction()

# Every test file parses GoogleTest and much of the standard library before
# its own few hundred lines: each test program of a sanitizer tree precompiles
# them once (where the code is optimised, its generation outweighs the parse).
if(QX_SANITIZE)
  option(QX_TEST_PCH "Precompile the headers that every test file includes" ON)
else()
  option(QX_TEST_PCH "Precompile the headers that every test file includes" OFF)
endif()
# The test programs' own optimisation, after the build type's (e.g. -O1 in CI's
# normal tree, where their compile time is most of the build and the libraries
# they test keep the build type's level). Empty: the build type's.
set(QX_TEST_OPTIMIZE "" CACHE STRING "Optimisation option of the test programs' own files")
set(QX_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio>
    <cstdlib> <cstring> <functional> <limits> <memory> <mutex> <span> <string> <thread> <vector>)

# One test executable per folder under tests/.
function(qx_test_area name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(qxtest_${name} ${_srcs})
  qx_warnings(qxtest_${name})
  if(QX_TEST_OPTIMIZE)
    target_compile_options(qxtest_${name} PRIVATE ${QX_TEST_OPTIMIZE})
  endif()
  # Batches like a library's; QX_TEST_UNITY_ALONE (tests/CMakeLists.txt) names
  # the test files, as <area>/<file>.cpp, that are compiled alone.
  qx_unity(qxtest_${name} ${QX_TEST_UNITY_ALONE})
  if(QX_UNITY_BUILD)
    # In a batch each test file is an included one, and GCC takes a fixture of
    # its anonymous namespace for a header's type leaking into a test class.
    target_compile_options(qxtest_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(QX_TEST_PCH)
    target_precompile_headers(qxtest_${name} PRIVATE ${QX_TEST_PCH_HEADERS})
  endif()
  target_link_libraries(qxtest_${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(qxtest_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# QX_UNITY_BUILD: a library or a test program compiles as a few large batches
# of its sources, which parses the shared headers once per batch instead of
# once per file. The trees that are built once and then tested (sanitizers,
# 32 bits) use it; the normal tree keeps one object per file so each file is
# checked on its own.
# A file that defines a file-local name (anonymous namespace, static, macro)
# that another file of the target names, or that opens other namespaces with
# a file-scope `using`, cannot share a batch: there the other file's lookups
# could find its names and a call could pick another function. List it after
# the target (for a test file, in QX_TEST_UNITY_ALONE) and it is compiled
# alone; cmake/unity-clashes.py names such files. A clash that is not listed
# mostly shows as a redefinition or ambiguity error in a
# Unity/unity_*_cxx.cxx file of a unity tree.
function(qx_unity target)
  if(NOT QX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(ARGN)
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
