# The application's error type, wrapping the catalogue's and the device side's.
if(TARGET kv_db)
  kv_library(kv_app_error DIRS error DEPS kv_db kv_device_model kv_log)
else()
  # The catalogue library is not in the tree yet: build its error type here.
  kv_library(kv_app_error DIRS error SOURCES ${CMAKE_SOURCE_DIR}/src/db/db_error.cpp
             DEPS kv_device_model kv_log)
endif()
kv_test(test_app_error DIRS error DEPS kv_app_error nlohmann_json::nlohmann_json)
