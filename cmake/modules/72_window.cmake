# The desktop window (GTK 3 + WebKitGTK 4.1) and its tests under a virtual
# display.
pkg_check_modules(KV_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
kv_library(kv_gtk_shell DIRS platform/gtk DEPS kv_shell kv_ipc kv_config kv_assets kv_log PkgConfig::KV_GTK)
# automation.cpp is built once for each program, with automation or without
# (74_automation.cmake); every program that links the shell links one of them.
get_target_property(kv_gtk_shell_sources kv_gtk_shell SOURCES)
list(FILTER kv_gtk_shell_sources EXCLUDE REGEX "/platform/gtk/automation[.]cpp$")
set_property(TARGET kv_gtk_shell PROPERTY SOURCES ${kv_gtk_shell_sources})

target_sources(kestrovan PRIVATE)
target_link_libraries(kestrovan PRIVATE kv_gtk_shell)

# The window tests' driver: the program plus a control channel (never installed).
add_executable(kestrovan-window-driver ${CMAKE_SOURCE_DIR}/tools/kestrovan_window_driver.cpp)
target_link_libraries(kestrovan-window-driver PRIVATE kv_app kv_gtk_shell kv_gtk_automation_off
    kv_assets_fixture)
target_compile_options(kestrovan-window-driver PRIVATE ${KV_WARNINGS})

kv_test(test_gtk_queue DIRS platform/gtk DEPS kv_gtk_shell kv_gtk_automation_off)

# The window tests need a display: they are one CTest entry that runs them
# under Xvfb with a window manager, a session bus and a notification daemon.
file(GLOB kv_window_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/window/*.cpp)
if(kv_window_test_sources)
  add_executable(test_window ${kv_window_test_sources}
      ${CMAKE_SOURCE_DIR}/tests/lib/headless_child.cpp
      ${CMAKE_SOURCE_DIR}/tests/lib/process_support.cpp)
  target_include_directories(test_window PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_window PRIVATE ${KV_TEST_OPTIONS})
  target_link_libraries(test_window PRIVATE kv_testsupport nlohmann_json::nlohmann_json
      GTest::gtest GTest::gtest_main PkgConfig::KV_GTK)
  target_compile_definitions(test_window PRIVATE
      KV_DRIVER_BIN="$<TARGET_FILE:kestrovan-window-driver>"
      KV_KESTROVAN_BIN="$<TARGET_FILE:kestrovan>"
      KV_TEST_OUTPUT="${CMAKE_BINARY_DIR}/test-output"
      KV_WEB_CONTRACT_DIR="${CMAKE_SOURCE_DIR}/web/src/bridge/contract")
  add_dependencies(test_window kestrovan kestrovan-window-driver)
  kv_test_uses_pch(test_window)
  add_test(NAME window_tests
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/under-xvfb.sh $<TARGET_FILE:test_window>)
  set_tests_properties(window_tests PROPERTIES LABELS window TIMEOUT 900)
endif()
