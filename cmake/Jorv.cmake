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

# The object library of a shared test helper source, made on first use.
# Its deps are the helper's own (jorv_test_helper, in the helper's folder),
# never those of the first test naming it: they reach every binary linking
# the object, and a test would otherwise build and link another module's
# libraries for nothing.
function(jorv_test_object abs out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
  string(MAKE_C_IDENTIFIER "jorv_test_obj_${rel}" obj)
  if(NOT TARGET ${obj})
    add_library(${obj} OBJECT ${abs})
    target_include_directories(${obj} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${obj} PRIVATE GTest::gmock GTest::gtest fmt::fmt Threads::Threads)
    jorv_use_pch(${obj} test)
    jorv_test_flags(${obj})
    set_property(GLOBAL APPEND PROPERTY JORV_TEST_OBJECTS ${obj})
    set_target_properties(${obj} PROPERTIES JORV_TEST_SOURCE ${rel})
  endif()
  set(${out} ${obj} PARENT_SCOPE)
endfunction()

# jorv_test_helper(<source> DEPS ...): a test helper source of this folder
# that tests of any folder may list, and the libraries it needs.
function(jorv_test_helper src)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  get_filename_component(abs ${src} ABSOLUTE)
  jorv_test_object(${abs} obj)
  target_link_libraries(${obj} PRIVATE ${A_DEPS})
  set_target_properties(${obj} PROPERTIES JORV_TEST_HELPER ON)
endfunction()

# Called once from the top level, after every module: a shared helper
# without its own deps would fail to compile or link in a binary that does
# not happen to bring them.
function(jorv_check_test_helpers)
  get_property(objs GLOBAL PROPERTY JORV_TEST_OBJECTS)
  foreach(obj IN LISTS objs)
    get_target_property(declared ${obj} JORV_TEST_HELPER)
    if(NOT declared)
      get_target_property(rel ${obj} JORV_TEST_SOURCE)
      message(FATAL_ERROR "jorv_test: ${rel} is shared by tests but has no jorv_test_helper() in its folder")
    endif()
  endforeach()
endfunction()

# jorv_test(<target> SOURCES ... [DEPS ...] [ENV VAR=VALUE ...] [TIMEOUT s]
#           [COST n]: a long test's cost, so that it starts early)
#
# Called again with a target it made, it adds the sources, deps and
# environment to that binary: a folder keeps its tests in a few binaries, so
# that unity batches take several test files at once and the headers they
# share (gtest, gmock, fmt, the module's own, the fixtures) are parsed once a
# batch, not once a file. Every test still runs in a process of its own
# (CTest runs one test a process), but file-local names must be unique
# within the binary. Each call's TIMEOUT stays with the suites of its files
# (see jorv_test_discover); a binary's cost is the highest any call asked.
function(jorv_test target)
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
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
    jorv_test_object(${abs} obj)
    list(APPEND shared ${obj})
  endforeach()
  if(TARGET ${target})
    get_target_property(known ${target} JORV_TEST)
    if(NOT known)
      message(FATAL_ERROR "jorv_test: ${target} is not a test binary")
    endif()
    target_sources(${target} PRIVATE ${own})
  else()
    add_executable(${target} ${own})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    jorv_use_pch(${target} test)
    jorv_test_flags(${target})
    set_target_properties(${target} PROPERTIES JORV_TEST ON JORV_TEST_COST 0
                                               JORV_TEST_ENV "" JORV_TEST_TIMEOUTS "")
    # Listed once the folder has added all its sources and their needs. A
    # deferred call's arguments are read when it runs: the name goes in as
    # text.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL jorv_test_discover [[${target}]])")
  endif()
  target_link_libraries(${target} PRIVATE ${shared} ${A_DEPS})
  get_target_property(cost ${target} JORV_TEST_COST)
  if(A_COST AND A_COST GREATER cost)
    set_property(TARGET ${target} PROPERTY JORV_TEST_COST ${A_COST})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY JORV_TEST_TIMEOUTS ${A_TIMEOUT})
  foreach(src IN LISTS own)
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(TARGET ${target} APPEND PROPERTY JORV_TEST_SOURCES_${A_TIMEOUT} ${abs})
  endforeach()
  get_target_property(env ${target} JORV_TEST_ENV)
  list(APPEND env ${A_ENV})
  list(REMOVE_DUPLICATES env)
  set_property(TARGET ${target} PROPERTY JORV_TEST_ENV "${env}")
endfunction()

# A binary whose calls asked for different timeouts lists its tests once a
# timeout: the suites (TEST, TEST_F) of the files of each shorter timeout
# by a gtest filter, and every other test of the binary under the longest,
# so a test the scan does not see, or a suite that files of two timeouts
# share, gets the longest, never none.
function(jorv_test_discover target)
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main fmt::fmt Threads::Threads)
  jorv_module_label(label)
  get_target_property(env ${target} JORV_TEST_ENV)
  # gtest_discover_tests takes the list apart: a second variable would land
  # as a property name and be lost to the tests.
  list(LENGTH env env_n)
  if(env_n GREATER 1)
    message(FATAL_ERROR "jorv_test: ${target} asks for more than one environment variable (${env}); "
                        "give the others as compile definitions")
  endif()
  # An empty value would vanish from the property list and the next name
  # (COST) would be taken for the environment.
  set(env_prop)
  if(env)
    set(env_prop ENVIRONMENT "${env}")
  endif()
  get_target_property(cost_n ${target} JORV_TEST_COST)
  # With no measured costs (a fresh build tree) CTest starts tests in the
  # order declared: a long one declared late would run on alone at the end.
  set(cost)
  if(cost_n)
    set(cost COST ${cost_n})
  endif()
  get_target_property(timeouts ${target} JORV_TEST_TIMEOUTS)
  list(REMOVE_DUPLICATES timeouts)
  list(SORT timeouts COMPARE NATURAL)
  list(POP_BACK timeouts longest)
  set(seen)
  foreach(t IN LISTS timeouts longest)
    get_target_property(srcs ${target} JORV_TEST_SOURCES_${t})
    set(suites_${t})
    if(NOT srcs)
      set(srcs)
    endif()
    foreach(src IN LISTS srcs)
      file(STRINGS ${src} lines REGEX "^[ \t]*TEST(_F)?\\(")
      foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*TEST(_F)?\\([ \t]*([A-Za-z0-9_]+)[ \t]*,")
          list(APPEND suites_${t} ${CMAKE_MATCH_2})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES suites_${t})
    list(APPEND seen ${suites_${t}})
  endforeach()
  set(shorter)
  foreach(t IN LISTS timeouts)
    set(filter)
    foreach(suite IN LISTS suites_${t})
      set(hits ${seen})
      list(FILTER hits INCLUDE REGEX "^${suite}$")
      list(LENGTH hits n)
      if(n EQUAL 1)
        list(APPEND filter "${suite}.*")
      endif()
    endforeach()
    if(filter)
      list(JOIN filter ":" filter)
      gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        TEST_FILTER "${filter}"
        PROPERTIES LABELS ${label} TIMEOUT ${t} ${env_prop} ${cost})
      list(APPEND shorter "${filter}")
    endif()
  endforeach()
  set(rest)
  if(shorter)
    list(JOIN shorter ":" shorter)
    set(rest TEST_FILTER "-${shorter}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    ${rest}
    PROPERTIES LABELS ${label} TIMEOUT ${longest} ${env_prop} ${cost})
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
