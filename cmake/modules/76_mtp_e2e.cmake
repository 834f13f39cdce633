# The window with the emulated MTP phone (tests/e2e/phone.test.mjs): the
# automation program (kestrovan-automation), started with the emulator's libusb and libudev
# in its library path.
if(KV_AUTOMATION)
  add_test(NAME e2e_phone_tests
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/under-xvfb.sh
              ${KV_NODE} --test --test-concurrency=1 --test-reporter=spec
              ${CMAKE_SOURCE_DIR}/tests/e2e/phone.test.mjs)
  set_tests_properties(e2e_phone_tests PROPERTIES LABELS e2e TIMEOUT 600
      ENVIRONMENT "KV_E2E_PROGRAM=$<TARGET_FILE:kestrovan-automation>;KV_E2E_WEBDRIVER=${KV_WEBKIT_WEBDRIVER};KV_E2E_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e;KV_E2E_HEIF_ENC=${KV_HEIF_ENC};KV_E2E_HEIF_CONVERT=${KV_HEIF_CONVERT};KV_E2E_XDOTOOL=${KV_XDOTOOL};KV_E2E_SCREEN_GRAB=$<TARGET_FILE:kv-screen-grab>;KV_E2E_MTP_EMULATOR=${KV_MTP_EMULATOR_DIR}")
endif()
