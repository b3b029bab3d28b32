# Helpers shared by every component: each library globs its own folder so that
# adding a source file needs no edit to a shared list.

function(halvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# halvane_include_root(<target> <folder> <PUBLIC|INTERFACE>)
# Headers are spelt "<folder>/...". So that they resolve only for code that
# links <target>, src/ itself is on no include path: the target exports a root
# of its own in the build tree that holds a single link, <folder> -> src/<folder>.
# A library that includes the server or a sibling it does not link then fails
# to compile.
function(halvane_include_root target folder scope)
  set(_root "${PROJECT_BINARY_DIR}/include/${folder}")
  file(MAKE_DIRECTORY "${_root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${folder}" "${_root}/${folder}" SYMBOLIC)
  target_include_directories(${target} ${scope} "${_root}")
endfunction()

# halvane_library(<target> <folder> [DEPS <targets...>])
# A folder without sources yet gives an INTERFACE target, so dependents can link it.
function(halvane_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    halvane_include_root(${target} ${folder} PUBLIC)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    halvane_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    halvane_include_root(${target} ${folder} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# halvane_test(<target> <folder> [DEPS <targets...>])
# One GoogleTest program per component; each test gets a timeout so a hang fails fast.
function(halvane_test target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} halvane_test_support
                        GTest::gmock GTest::gtest_main)
  halvane_warnings(${target})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
endfunction()
