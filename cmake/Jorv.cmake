# Module helpers. A module folder calls jorv_library() once and jorv_test()
# per test binary; the CTest label is the folder path (e.g. "common/logs").

function(jorv_module_label out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Precompiled headers (clang builds, see JORV_PCH): the third-party headers
# that most translation units parse, built once per family of targets that
# share compile flags and definitions, and reused by every target of that
# family. Every target of a family links fmt (and a test, gtest) so the
# definitions they bring (FMT_SHARED, GTEST_HAS_PTHREAD) match the ones the
# header was built with; definitions other targets add are not looked at by
# these headers. Loading a precompiled header costs time in proportion to its
# size, so a header most units of a family do not include stays out of it:
# nlohmann-json (one unit in ten) and Beast (four units) are parsed where
# they are used.
set(JORV_PCH_LIB_HEADERS <fmt/format.h>)
set(JORV_PCH_TEST_HEADERS ${JORV_PCH_LIB_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Called once from the top level, after the packages are found.
function(jorv_precompiled_headers)
  if(NOT JORV_PCH)
    return()
  endif()
  set(empty ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  add_library(jorv_pch_lib OBJECT ${empty})
  target_link_libraries(jorv_pch_lib PRIVATE fmt::fmt Threads::Threads)
  target_precompile_headers(jorv_pch_lib PRIVATE ${JORV_PCH_LIB_HEADERS})
  add_library(jorv_pch_test OBJECT ${empty})
  target_link_libraries(jorv_pch_test PRIVATE fmt::fmt GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(jorv_pch_test PRIVATE ${JORV_PCH_TEST_HEADERS})
  jorv_test_flags(jorv_pch_test)
endfunction()

# Test code is compiled at -O1, which takes a test unit a tenth to a sixth
# less time than -O2 (most of the rest is parsing); the tests wait on the
# database, the stand-in and the kernel, not on their own code. Libraries
# stay at -O2, so the code under test is the code that ships. Assertions
# stay on.
function(jorv_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# jorv_use_pch(<target> lib|test)
function(jorv_use_pch target family)
  if(JORV_PCH)
    target_precompile_headers(${target} REUSE_FROM jorv_pch_${family})
  endif()
endfunction()

# jorv_library(<target> SOURCES ... [DEPS ...])
function(jorv_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads)
  jorv_use_pch(${target} lib)
endfunction()

# jorv_test(<target> SOURCES ... [DEPS ...] [ENV VAR=VALUE ...] [TIMEOUT s]
#           [COST n]: a long test's cost, so that it starts early)
function(jorv_test target)
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SOURCES;DEPS;ENV" ${ARGN})
  # A source that is not one of this folder's *_test.cpp files (a shared
  # test helper, such as the test database's or a fixture's) is compiled
  # once, into an object library that every test naming it links, not once
  # per test binary.
  set(own)
  set(shared)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    if(dir STREQUAL CMAKE_CURRENT_SOURCE_DIR AND abs MATCHES "_test\\.cpp$")
      list(APPEND own ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(MAKE_C_IDENTIFIER "jorv_test_obj_${rel}" obj)
    if(NOT TARGET ${obj})
      add_library(${obj} OBJECT ${abs})
      target_include_directories(${obj} PRIVATE ${PROJECT_SOURCE_DIR})
      target_link_libraries(${obj} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest fmt::fmt Threads::Threads)
      jorv_use_pch(${obj} test)
      jorv_test_flags(${obj})
    endif()
    list(APPEND shared ${obj})
  endforeach()
  add_executable(${target} ${own})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${shared} ${A_DEPS} GTest::gmock GTest::gtest_main fmt::fmt Threads::Threads)
  jorv_use_pch(${target} test)
  jorv_test_flags(${target})
  jorv_module_label(label)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # With no measured costs (a fresh build tree) CTest starts tests in the
  # order declared: a long one declared late would run on alone at the end.
  set(cost)
  if(A_COST)
    set(cost COST ${A_COST})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENV}" ${cost})
endfunction()

# jorv_bench(<target> SOURCES ... [DEPS ...]): built by default, never run by CTest.
function(jorv_bench target)
  if(NOT JORV_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark fmt::fmt Threads::Threads)
  jorv_use_pch(${target} lib)
endfunction()

# jorv_fuzz(<target> SOURCES ... [DEPS ...]): libFuzzer target, only with
# -DJORV_FUZZ=ON and clang. Sanitizers go on the whole fuzz build tree.
function(jorv_fuzz target)
  if(NOT JORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} Threads::Threads)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()
