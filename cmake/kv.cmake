# kv_library(NAME DIRS dir... [SOURCES file...] [DEPS target...])
#   A static library of every *.cpp/*.c in the given folders under src/.
function(kv_library name)
  cmake_parse_arguments(A "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp ${CMAKE_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_stub.cpp)
    file(WRITE ${stub} "// header-only module\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# The heavy headers nearly every test includes, compiled into a precompiled
# header. Each test still includes what it uses. Under GCC every test target
# reuses one header (GCC checks it against each compilation and parses the
# headers itself when they do not match); clang refuses a header made with
# other macros, so there each test target makes its own.
set(KV_TEST_PCH_HEADERS
    <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <thread> <vector>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(kv_pch_stub ${CMAKE_BINARY_DIR}/stubs/kv_test_pch.cpp)
  file(CONFIGURE OUTPUT ${kv_pch_stub} CONTENT "// the tests' precompiled header\n")
  # An executable (with no tests), so that it is compiled as the tests are
  # (position-independent executable code), which the header must match.
  add_executable(kv_test_pch ${kv_pch_stub})
  # -pthread everywhere: the tests that use GLib get it from pkg-config, and
  # the header must see the same macros as every test.
  target_compile_options(kv_test_pch PRIVATE ${KV_WARNINGS} -Wno-conversion -Wno-sign-conversion
      ${KV_TEST_OPTIONS} -pthread)
  target_link_libraries(kv_test_pch PRIVATE fmt::fmt tl::expected nlohmann_json::nlohmann_json
      GTest::gtest GTest::gtest_main)
  target_precompile_headers(kv_test_pch PRIVATE ${KV_TEST_PCH_HEADERS})
endif()

# kv_test_uses_pch(TARGET): the target's sources start with the tests'
# precompiled header.
function(kv_test_uses_pch name)
  if(TARGET kv_test_pch)
    target_precompile_headers(${name} REUSE_FROM kv_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
  else()
    target_precompile_headers(${name} PRIVATE ${KV_TEST_PCH_HEADERS})
  endif()
endfunction()

# kv_test(NAME DIRS dir... [DEPS target...])
#   One GoogleTest executable of every *.cpp in the given folders under tests/.
function(kv_test name)
  cmake_parse_arguments(A "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KV_WARNINGS} -Wno-conversion -Wno-sign-conversion
      ${KV_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  kv_test_uses_pch(${name})
  # Both limits only catch a hang: listing the tests takes a moment and the
  # longest test well under a minute, also beside other work on every core.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 300)
endfunction()
