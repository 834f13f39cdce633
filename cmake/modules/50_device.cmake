# The device service (discovery, events, pairing, downloads, listings, walks)
# and the composite and stand-by backends.
kv_library(kv_device DIRS device device/ffi/composite
           DEPS kv_device_model kv_db kv_app_error kv_platform_fs kv_core kv_log)

# Test doubles of the device side shared by every module's tests: a scripted
# backend and recording sinks.
file(GLOB KV_MOCK_DEVICE_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/mock/device/*.cpp)
kv_library(kv_mock_device SOURCES ${KV_MOCK_DEVICE_SRCS} DEPS kv_device kv_device_model kv_testsupport)
target_include_directories(kv_mock_device PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(kv_mock_device PRIVATE ${KV_TEST_OPTIONS})

kv_test(test_device DIRS device device/ffi/composite DEPS kv_device kv_mock_device kv_db)
