# The application's error type, wrapping the catalogue's and the device side's.
kv_library(kv_app_error DIRS error DEPS kv_db kv_device_model kv_log)
kv_test(test_app_error DIRS error DEPS kv_app_error nlohmann_json::nlohmann_json)
