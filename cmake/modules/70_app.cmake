# The application core: shared state, the commands and their dispatcher, the
# event sink, start-up, and the programs.
kv_library(kv_commands DIRS commands
    DEPS kv_ipc kv_shell kv_runtime kv_device kv_transfer kv_db kv_paths kv_app_error kv_log
         kv_prefs kv_db_plan kv_platform_launcher kv_drivers_indexer)
kv_library(kv_app DIRS lib DEPS kv_config kv_assets kv_assets_embedded kv_commands kv_platform_instance kv_log kv_paths kv_db kv_device)
target_link_libraries(kv_app PUBLIC kv_imobile)
target_link_libraries(kv_app PUBLIC kv_storage)
target_link_libraries(kv_app PUBLIC kv_wpd kv_platform_mtp_linux)
add_executable(kestrovan ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(kestrovan PRIVATE kv_app)
target_compile_options(kestrovan PRIVATE ${KV_WARNINGS})
add_executable(kestrovan-headless ${CMAKE_SOURCE_DIR}/tools/kestrovan_headless.cpp)
target_link_libraries(kestrovan-headless PRIVATE kv_app)
target_compile_options(kestrovan-headless PRIVATE ${KV_WARNINGS})
kv_test(test_commands DIRS commands SOURCES ${CMAKE_SOURCE_DIR}/tests/lib/headless_child.cpp
    DEPS kv_app kv_mock_device kv_pkgstatus)
if(TARGET test_commands)
  # A later start of the real program, beside the program run in the test.
  target_compile_definitions(test_commands PRIVATE KV_HEADLESS_BIN="$<TARGET_FILE:kestrovan-headless>")
  add_dependencies(test_commands kestrovan-headless)
  # A converter that never answers, for a transfer stopped while it converts.
  target_compile_definitions(test_commands PRIVATE
      KV_CONVERTER_STANDIN="$<TARGET_FILE:kv_converter_standin>")
  add_dependencies(test_commands kv_converter_standin)
endif()
kv_test(test_app DIRS lib DEPS kv_app)
if(TARGET test_app)
  target_compile_definitions(test_app PRIVATE
      KV_KESTROVAN_BIN="$<TARGET_FILE:kestrovan>"
      KV_HEADLESS_BIN="$<TARGET_FILE:kestrovan-headless>"
      KV_WEB_CONTRACT_DIR="${CMAKE_SOURCE_DIR}/web/src/bridge/contract")
  add_dependencies(test_app kestrovan kestrovan-headless)
  # The program on a data folder whose filesystem refuses flock.
  kv_test_uses_fuse(test_app)
endif()
