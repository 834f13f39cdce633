# The automation program, for end-to-end tests only: kestrovan-automation,
# started with --automation, lets WebKitWebDriver drive its window and takes
# --volume DIR (a folder listed as a removable volume). `kestrovan` refuses
# both options and never lets WebKit be automated; it is the only program
# installed. Both are linked from the same libraries: only automation.cpp is
# built twice, with and without automation.
option(KV_AUTOMATION "Also build kestrovan-automation, which WebKitWebDriver may drive, and the end-to-end suite" ON)

set(kv_automation_source ${CMAKE_SOURCE_DIR}/src/platform/gtk/automation.cpp)
add_library(kv_gtk_automation_off OBJECT ${kv_automation_source})
target_compile_definitions(kv_gtk_automation_off PRIVATE KV_AUTOMATION_BUILD=0)
target_compile_options(kv_gtk_automation_off PRIVATE ${KV_WARNINGS})
target_link_libraries(kv_gtk_automation_off PUBLIC kv_log PkgConfig::KV_GTK)
target_link_libraries(kestrovan PRIVATE kv_gtk_automation_off)

if(KV_AUTOMATION)
  add_library(kv_gtk_automation_on OBJECT ${kv_automation_source})
  target_compile_definitions(kv_gtk_automation_on PRIVATE KV_AUTOMATION_BUILD=1)
  target_compile_options(kv_gtk_automation_on PRIVATE ${KV_WARNINGS})
  target_link_libraries(kv_gtk_automation_on PUBLIC kv_log PkgConfig::KV_GTK)

  add_executable(kestrovan-automation ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(kestrovan-automation PRIVATE kv_app kv_gtk_shell kv_gtk_automation_on)
  target_compile_options(kestrovan-automation PRIVATE ${KV_WARNINGS})

  if(TARGET test_app)
    target_compile_definitions(test_app PRIVATE
        KV_KESTROVAN_AUTOMATION_BIN="$<TARGET_FILE:kestrovan-automation>")
    add_dependencies(test_app kestrovan-automation)
  endif()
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
      ENVIRONMENT "KV_E2E_PROGRAM=$<TARGET_FILE:kestrovan-automation>;KV_E2E_WEBDRIVER=${KV_WEBKIT_WEBDRIVER};KV_E2E_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e;KV_E2E_HEIF_ENC=${KV_HEIF_ENC};KV_E2E_HEIF_CONVERT=${KV_HEIF_CONVERT};KV_E2E_XDOTOOL=${KV_XDOTOOL};KV_E2E_SCREEN_GRAB=$<TARGET_FILE:kv-screen-grab>")
endif()
