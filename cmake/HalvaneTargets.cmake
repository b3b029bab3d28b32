# Helpers shared by every component: each library globs its own folder so that
# adding a source file needs no edit to a shared list.

# Unity builds compile a batch of a target's sources as one translation unit:
# the heavy headers are read, and their templates instantiated, once a batch
# instead of once a file. A name at file scope (in an unnamed namespace too)
# must therefore be unique within its target.
# The test programs are built in batches by default (they are most of the
# compile time, and a test file is rarely edited alone); the libraries are not,
# so a one-line change in one recompiles that file alone.
option(HALVANE_UNITY "Compile the libraries' sources in batches" OFF)
set(HALVANE_UNITY_BATCH 8 CACHE STRING "Sources in one batch of a unity build")
# The test programs and their support have an option of their own, so that
# either side can be built in batches while the other is not.
option(HALVANE_UNITY_TESTS "Compile the test programs' sources in batches" ON)
# halvane_unity(<target> [TESTS]): TESTS follows HALVANE_UNITY_TESTS.
function(halvane_unity target)
  set(_on ${HALVANE_UNITY})
  if(ARGV1 STREQUAL "TESTS")
    set(_on ${HALVANE_UNITY_TESTS})
  endif()
  if(_on)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${HALVANE_UNITY_BATCH})
    # A batch of test sources needs about twice the memory of one source.
    # Collecting the compiler's garbage at 30 % growth instead of 100 % cuts
    # a batch's peak by about a third for a tenth more time, so that more
    # batches fit beside each other (the pools in the top-level file).
    if(ARGV1 STREQUAL "TESTS")
      set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE halvane_batch)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE --param=ggc-min-expand=30)
      endif()
    endif()
    # GCC reads each source of a batch as a header and so warns about every
    # type that holds one of the source's unnamed-namespace types; within a
    # batch those stay as private as in a file of their own.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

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
# halvane_program(<target>): the programs we ship all land in <build>/bin/, so
# each finds the others beside itself.
function(halvane_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
endfunction()

function(halvane_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(_srcs)
    add_library(${target} ${HALVANE_LIBRARY_KIND} ${_srcs})
    halvane_unity(${target})
    halvane_include_root(${target} ${folder} PUBLIC)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    halvane_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    halvane_include_root(${target} ${folder} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# halvane_test(<target> <folder> [DEPS <targets...>] [SHARDS <n>] [ALONE <filters...>]
#              [PROCESSORS <n>] [COST <seconds>])
# One GoogleTest program per component. Its cases run in <n> shard processes
# (ctest tests <target>.shard<k>) rather than one process each: the sanitizer
# start-up of a large program costs more than most of its cases. Each ALONE
# filter (gtest syntax, e.g. "StoreStartup.*") gets a process of its own, named
# after the filter, and is left out of the shards: cases that fork, die or
# depend on process-wide state must not inherit the threads and globals of
# other cases. A failing case is named in the output ("[  FAILED  ] Suite.Case"),
# which --output-on-failure shows; each test has a timeout so a hang fails fast.
# PROCESSORS counts each of the program's tests as that many ctest jobs: a
# sanitizer server process holds about 650 MiB from its start, and as many of
# them as jobs exhaust the memory of a machine with many cores. COST, about a
# shard's seconds, lets ctest start the long shards first so that they do not
# run on alone at the end of a parallel run.
# halvane_link_after(<target> <programs...>): <target> runs the programs, so
# they are built before it is linked. A target-level dependency would hold
# back every compile of <target> until they are linked, the server's included.
function(halvane_link_after target)
  foreach(_program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${_program}>")
  endforeach()
endfunction()

function(halvane_test target folder)
  cmake_parse_arguments(ARG "" "SHARDS;PROCESSORS;COST" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs})
  halvane_unity(${target} TESTS)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} halvane_test_support
                        GTest::gmock GTest::gtest_main)
  # The test support starts the server program as a child.
  if(TARGET halvane-bin)
    halvane_link_after(${target} halvane-bin)
  endif()
  # The sanitizers' data holds millions of pointers; in a position-independent
  # program each is a run-time relocation, a third of the file, of the link's
  # memory and of every start. A test program needs no address randomisation.
  if(HALVANE_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  halvane_warnings(${target})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 5)
  endif()

  # A program a test starts inherits these: its update check and the official
  # plugin index then stay on loopback.
  set(_loopback_only
      "QUARN_UPDATE_URL=http://127.0.0.1:9/latest.json;QUARN_OFFICIAL_PLUGINS_URL=http://127.0.0.1:9/index.json")
  set(_shard_filter "")
  foreach(_alone IN LISTS ARG_ALONE)
    string(REGEX REPLACE "[^A-Za-z0-9_]+" "_" _name "${_alone}")
    string(REGEX REPLACE "^_+|_+$" "" _name "${_name}")
    add_test(NAME ${target}.${_name}
             COMMAND ${target} --gtest_brief=1 "--gtest_filter=${_alone}")
    # A filter that matches nothing (a renamed suite) fails rather than passing empty.
    set_tests_properties(${target}.${_name} PROPERTIES TIMEOUT 300
                         COST ${ARG_COST}
                         PROCESSORS ${ARG_PROCESSORS}
                         ENVIRONMENT "${_loopback_only}"
                         FAIL_REGULAR_EXPRESSION "PASSED  \\] 0 tests")
    if(_shard_filter STREQUAL "")
      set(_shard_filter "-${_alone}")
    else()
      string(APPEND _shard_filter ":${_alone}")
    endif()
  endforeach()

  math(EXPR _last "${ARG_SHARDS} - 1")
  foreach(_k RANGE ${_last})
    set(_cmd ${target} --gtest_brief=1)
    if(NOT _shard_filter STREQUAL "")
      list(APPEND _cmd "--gtest_filter=${_shard_filter}")
    endif()
    add_test(NAME ${target}.shard${_k} COMMAND ${_cmd})
    set_tests_properties(${target}.shard${_k} PROPERTIES
      TIMEOUT 600
      COST ${ARG_COST}
      PROCESSORS ${ARG_PROCESSORS}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_k};${_loopback_only}")
  endforeach()
endfunction()
