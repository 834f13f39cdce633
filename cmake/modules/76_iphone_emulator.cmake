# The emulated iPhone behind a private usbmuxd socket (test-only, never
# installed): checked by Debian's own libimobiledevice tools, then driving
# the Apple backend through the real libraries found by soname. Label
# "emulator"; runs in the normal ctest stage.
# Both come with scripts/setup.sh (python3, python3-cryptography,
# libimobiledevice-utils); without them these tests would silently not exist.
find_program(KV_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(KV_IDEVICE_ID idevice_id REQUIRED)
set(KV_IPHONE_EMULATOR_DIR ${CMAKE_SOURCE_DIR}/tests/emulators/iphone)
# RSA keys are slow to make on a loaded machine: the emulator keeps the ones
# it made here for the next test.
set(KV_EMULATOR_KEYS ${CMAKE_BINARY_DIR}/emulator-keys)

add_test(NAME iphone_emulator_against_debian_tools
           COMMAND ${KV_DEBIAN_PYTHON3} ${KV_IPHONE_EMULATOR_DIR}/tools_test.py ${KV_EMULATOR_KEYS})
set_tests_properties(iphone_emulator_against_debian_tools PROPERTIES LABELS emulator TIMEOUT 300)

if(TARGET kv_device AND TARGET kv_transfer AND TARGET kv_app)
  file(GLOB kv_real_imobile_tests CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/device/ffi/imobile/real/*.cpp)
  add_executable(test_imobile_real ${kv_real_imobile_tests}
                 ${KV_IPHONE_EMULATOR_DIR}/emulator_process.cpp
                 ${CMAKE_SOURCE_DIR}/tests/lib/headless_child.cpp ${KV_IMAGE_FIXTURE})
  target_include_directories(test_imobile_real PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_imobile_real PRIVATE ${KV_WARNINGS} -Wno-conversion -Wno-sign-conversion
    ${KV_TEST_OPTIONS})
  target_link_libraries(test_imobile_real PRIVATE kv_imobile kv_device kv_transfer kv_db kv_app
                        kv_app_error kv_testsupport PkgConfig::kv_libheif PkgConfig::kv_libjpeg
                        GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(test_imobile_real PRIVATE
      KV_EMULATOR_PYTHON="${KV_DEBIAN_PYTHON3}"
      KV_IPHONE_EMULATOR="${KV_IPHONE_EMULATOR_DIR}/iphone_emulator.py"
      KV_EMULATOR_KEYS="${KV_EMULATOR_KEYS}"
      KV_HEADLESS_BIN="$<TARGET_FILE:kestrovan-headless>")
  add_dependencies(test_imobile_real kestrovan-headless)
  kv_test_uses_pch(test_imobile_real)
  gtest_discover_tests(test_imobile_real DISCOVERY_TIMEOUT 300
                       PROPERTIES TIMEOUT 300 LABELS emulator)
endif()

# The window's end-to-end case with the emulated iPhone (the automation program).
if(KV_AUTOMATION AND TARGET kv-screen-grab)
  add_test(NAME e2e_iphone_tests
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/under-xvfb.sh
              ${KV_NODE} --test --test-concurrency=1 --test-reporter=spec
              ${CMAKE_SOURCE_DIR}/tests/e2e/iphone.test.mjs)
  set_tests_properties(e2e_iphone_tests PROPERTIES LABELS e2e TIMEOUT 600
      ENVIRONMENT "KV_E2E_PROGRAM=$<TARGET_FILE:kestrovan-automation>;KV_E2E_WEBDRIVER=${KV_WEBKIT_WEBDRIVER};KV_E2E_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e;KV_E2E_HEIF_ENC=${KV_HEIF_ENC};KV_E2E_HEIF_CONVERT=${KV_HEIF_CONVERT};KV_E2E_XDOTOOL=${KV_XDOTOOL};KV_E2E_SCREEN_GRAB=$<TARGET_FILE:kv-screen-grab>;KV_E2E_PYTHON=${KV_DEBIAN_PYTHON3};KV_E2E_IPHONE_EMULATOR=${KV_IPHONE_EMULATOR_DIR}/iphone_emulator.py;KV_E2E_EMULATOR_KEYS=${KV_EMULATOR_KEYS}")
endif()
