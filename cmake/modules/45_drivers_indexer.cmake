# Process starting and system package status (with fakes for tests), the
# Apple driver probe/installer/wait and the asset indexer.
kv_library(kv_process DIRS platform/process DEPS kv_core)
kv_library(kv_pkgstatus DIRS platform/pkgstatus DEPS kv_core)
kv_library(kv_drivers_indexer DIRS device/drivers device/indexer
           DEPS kv_pkgstatus kv_process kv_device_model kv_db kv_text kv_log kv_core
                nlohmann_json::nlohmann_json)
kv_test(test_platform_process DIRS platform/process platform/pkgstatus DEPS kv_process kv_pkgstatus)
kv_test(test_drivers DIRS device/drivers DEPS kv_drivers_indexer)
kv_test(test_indexer DIRS device/indexer DEPS kv_drivers_indexer)
