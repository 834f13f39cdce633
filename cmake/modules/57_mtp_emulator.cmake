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
add_custom_target(kv_mtp_emulator DEPENDS kv_fake_libusb kv_fake_libudev)

# Debian's mtp-tools against the emulator: they list and fetch what it serves.
add_test(NAME mtp_tools_list_and_fetch_what_the_emulated_phone_serves
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/emulators/mtp/mtp_tools_test.sh ${KV_MTP_EMULATOR_DIR})
set_tests_properties(mtp_tools_list_and_fetch_what_the_emulated_phone_serves
                     PROPERTIES LABELS emulator TIMEOUT 120)
