# The preferences file, opening a folder in the desktop's file manager, and
# the transfer plan query over the catalogue.
kv_library(kv_prefs DIRS prefs DEPS kv_ipc kv_paths kv_log kv_core nlohmann_json::nlohmann_json)
kv_test(test_prefs DIRS prefs DEPS kv_prefs)

pkg_check_modules(KV_GIO REQUIRED IMPORTED_TARGET gio-2.0)
kv_library(kv_platform_launcher DIRS platform/launcher DEPS kv_core PkgConfig::KV_GIO)
kv_test(test_platform_launcher DIRS platform/launcher DEPS kv_platform_launcher)

# Its own folder: the query answers application errors and reads stored
# destination paths with the transfer's path rules, which the catalogue
# stores themselves do not depend on.
kv_library(kv_db_plan DIRS db/plan DEPS kv_db kv_ipc kv_app_error kv_transfer)
kv_test(test_db_plan DIRS db/plan DEPS kv_db_plan kv_db)
