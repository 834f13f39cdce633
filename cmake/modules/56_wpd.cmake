# Portable devices (MTP): the platform layer and its in-memory fake, the
# libmtp + libudev implementation, the "wpd" backend, and the probe tool.
kv_library(kv_platform_mtp DIRS platform/mtp DEPS kv_core Threads::Threads)

if(NOT TARGET PkgConfig::KV_LIBMTP)
  pkg_check_modules(KV_LIBMTP REQUIRED IMPORTED_TARGET GLOBAL libmtp libudev)
endif()
kv_library(kv_platform_mtp_linux DIRS platform/mtp/libmtp
           DEPS kv_platform_mtp kv_core kv_log PkgConfig::KV_LIBMTP)

kv_library(kv_wpd DIRS device/ffi/wpd DEPS kv_device_model kv_platform_mtp kv_codec kv_core kv_log)

kv_test(test_platform_mtp DIRS platform/mtp DEPS kv_platform_mtp kv_platform_mtp_linux)
kv_test(test_wpd DIRS device/ffi/wpd DEPS kv_wpd kv_platform_mtp)

add_executable(mtp-probe ${CMAKE_SOURCE_DIR}/tools/mtp_probe.cpp)
target_include_directories(mtp-probe PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(mtp-probe PRIVATE ${KV_WARNINGS})
target_link_libraries(mtp-probe PRIVATE kv_wpd kv_platform_mtp_linux)

# The backend through the device service into a real transfer run and catalogue.
kv_test(test_wpd_e2e DIRS device/ffi/wpd/e2e
        DEPS kv_wpd kv_platform_mtp kv_platform_mtp_linux kv_device kv_transfer kv_db)
if(TARGET test_wpd_e2e)
  target_include_directories(test_wpd_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests/device/ffi/wpd)
endif()
