# Fatal errors, the poisoning mutex, injectable time, the logger.
kv_library(kv_core DIRS core DEPS fmt::fmt tl::expected Threads::Threads)
kv_library(kv_log DIRS lib/log DEPS kv_core)
# Helpers shared by every test executable (log capture, temporary folders).
kv_library(kv_testsupport SOURCES ${CMAKE_SOURCE_DIR}/tests/support/support.cpp DEPS kv_log GTest::gtest)
target_include_directories(kv_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(kv_testsupport PRIVATE ${KV_TEST_OPTIONS})
kv_test(test_core DIRS core lib/log DEPS kv_core kv_log)
