# The emulated MTP phone: a replacement libusb-1.0 with a PTP/MTP responder
# and a replacement libudev listing its phones. Test-only: both land in their
# own folder, are loaded through LD_LIBRARY_PATH by the tests that want them,
# and are never installed or packaged.
pkg_check_modules(KV_LIBUSB_HEADERS REQUIRED IMPORTED_TARGET libusb-1.0)
set(KV_MTP_EMULATOR_DIR ${CMAKE_BINARY_DIR}/mtp-emulator)

add_library(kv_fake_libusb SHARED ${CMAKE_SOURCE_DIR}/tests/emulators/mtp/fake_libusb.cpp)
target_include_directories(kv_fake_libusb PRIVATE
  $<TARGET_PROPERTY:PkgConfig::KV_LIBUSB_HEADERS,INTERFACE_INCLUDE_DIRECTORIES>)
set_target_properties(kv_fake_libusb PROPERTIES
  OUTPUT_NAME usb-1.0 SOVERSION 0 VERSION 0
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${KV_MTP_EMULATOR_DIR})
target_link_libraries(kv_fake_libusb PRIVATE Threads::Threads)

add_library(kv_fake_libudev SHARED ${CMAKE_SOURCE_DIR}/tests/emulators/mtp/fake_libudev.cpp)
set_target_properties(kv_fake_libudev PROPERTIES
  OUTPUT_NAME udev SOVERSION 1 VERSION 1
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${KV_MTP_EMULATOR_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tests/emulators/mtp/libudev.map)
target_link_options(kv_fake_libudev PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/tests/emulators/mtp/libudev.map)
target_link_libraries(kv_fake_libudev PRIVATE kv_fake_libusb)
# Debian's own tools load them too, which carry no sanitizer runtime.
foreach(t kv_fake_libusb kv_fake_libudev)
  target_compile_options(${t} PRIVATE -fno-sanitize=all)
  target_link_options(${t} PRIVATE -fno-sanitize=all)
endforeach()
add_custom_target(kv_mtp_emulator DEPENDS kv_fake_libusb kv_fake_libudev)

# Debian's mtp-tools against the emulator: they list and fetch what it serves.
add_test(NAME mtp_tools_list_and_fetch_what_the_emulated_phone_serves
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/emulators/mtp/mtp_tools_test.sh ${KV_MTP_EMULATOR_DIR})
set_tests_properties(mtp_tools_list_and_fetch_what_the_emulated_phone_serves
                     PROPERTIES LABELS emulator TIMEOUT 300)

# The portable-device backend through the real libmtp against the emulator,
# in process and through kestrovan-headless.
file(GLOB KV_WPD_REAL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/device/ffi/wpd/real/*.cpp)
add_executable(test_wpd_real ${KV_WPD_REAL_TESTS} ${CMAKE_SOURCE_DIR}/tests/lib/headless_child.cpp)
target_include_directories(test_wpd_real PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(test_wpd_real PRIVATE ${KV_WARNINGS} -Wno-conversion -Wno-sign-conversion
  ${KV_TEST_OPTIONS})
target_link_libraries(test_wpd_real PRIVATE kv_wpd kv_platform_mtp kv_platform_mtp_linux kv_device
                      kv_transfer kv_db kv_testsupport GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(test_wpd_real PRIVATE
  KV_HEADLESS_BIN="$<TARGET_FILE:kestrovan-headless>"
  KV_MTP_EMULATOR_DIR="${KV_MTP_EMULATOR_DIR}")
add_dependencies(test_wpd_real kv_mtp_emulator kestrovan-headless)
kv_test_uses_pch(test_wpd_real)
gtest_discover_tests(test_wpd_real DISCOVERY_TIMEOUT 300
  PROPERTIES LABELS emulator TIMEOUT 300
             ENVIRONMENT "LD_LIBRARY_PATH=${KV_MTP_EMULATOR_DIR};TZ=UTC")
