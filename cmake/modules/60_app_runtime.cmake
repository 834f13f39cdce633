# The asynchronous run time and the desktop shell interface.
kv_library(kv_runtime DIRS platform/runtime DEPS kv_core Threads::Threads)
target_compile_definitions(kv_runtime PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
kv_test(test_runtime DIRS platform/runtime DEPS kv_runtime)
kv_library(kv_shell DIRS platform/shell DEPS kv_core kv_acl fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
kv_test(test_shell DIRS platform/shell DEPS kv_shell)
kv_library(kv_platform_instance DIRS platform/instance DEPS kv_core nlohmann_json::nlohmann_json fmt::fmt)
kv_test(test_platform_instance DIRS platform/instance DEPS kv_platform_instance)
# A data folder on a filesystem that refuses flock.
kv_test_uses_fuse(test_platform_instance)
if(TARGET test_shell)
  target_compile_definitions(test_shell PRIVATE
      KV_WEB_CONTRACT_DIR="${CMAKE_SOURCE_DIR}/web/src/bridge/contract")
endif()
