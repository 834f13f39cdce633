# The automation build, for end-to-end tests only: with KV_AUTOMATION=ON the
# program started with --automation lets WebKitWebDriver drive its window and
# takes --volume DIR (a folder listed as a removable volume). The default build
# (OFF) refuses both options and never lets WebKit be automated.
option(KV_AUTOMATION "Let WebKitWebDriver drive the program started with --automation (end-to-end test builds only)" OFF)
if(KV_AUTOMATION)
  set(kv_automation_build 1)
else()
  set(kv_automation_build 0)
endif()
target_compile_definitions(kv_gtk_shell PRIVATE KV_AUTOMATION_BUILD=${kv_automation_build})
if(TARGET test_app)
  target_compile_definitions(test_app PRIVATE KV_AUTOMATION_BUILD=${kv_automation_build})
endif()

# The end-to-end suite: the real program in its real window on a virtual
# display, driven by WebKitWebDriver through a small WebDriver client of our
# own (Node, no npm modules). Screenshots go to test-output/e2e.
if(KV_AUTOMATION)
  find_program(KV_WEBKIT_WEBDRIVER WebKitWebDriver REQUIRED)
  find_program(KV_HEIF_ENC heif-enc REQUIRED)
  find_program(KV_HEIF_CONVERT heif-convert REQUIRED)
  find_program(KV_XDOTOOL xdotool REQUIRED)
  add_executable(kv-screen-grab ${CMAKE_SOURCE_DIR}/tests/e2e/screen_grab.cpp)
  target_link_libraries(kv-screen-grab PRIVATE PkgConfig::KV_GTK)
  target_compile_options(kv-screen-grab PRIVATE ${KV_WARNINGS})
  add_test(NAME e2e_tests
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/under-xvfb.sh
              ${KV_NODE} --test --test-concurrency=1 --test-reporter=spec
              ${CMAKE_SOURCE_DIR}/tests/e2e/transfer.test.mjs)
  set_tests_properties(e2e_tests PROPERTIES LABELS e2e TIMEOUT 1200
      ENVIRONMENT "KV_E2E_PROGRAM=$<TARGET_FILE:kestrovan>;KV_E2E_WEBDRIVER=${KV_WEBKIT_WEBDRIVER};KV_E2E_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e;KV_E2E_HEIF_ENC=${KV_HEIF_ENC};KV_E2E_HEIF_CONVERT=${KV_HEIF_CONVERT};KV_E2E_XDOTOOL=${KV_XDOTOOL};KV_E2E_SCREEN_GRAB=$<TARGET_FILE:kv-screen-grab>")
endif()
