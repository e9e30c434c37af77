# Shared compile settings for the project's own targets.

if(QX_M32)
  add_compile_options(-m32)
  add_link_options(-m32)
endif()

if(QX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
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

# One test executable per folder under tests/.
function(qx_test_area name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(qxtest_${name} ${_srcs})
  qx_warnings(qxtest_${name})
  target_link_libraries(qxtest_${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(qxtest_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
