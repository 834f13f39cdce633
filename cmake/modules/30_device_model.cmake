# The device records, the device error, the backend and sink interfaces and
# the per-file step of a streaming walk.
kv_library(kv_device_model DIRS device/model DEPS kv_core kv_log)
kv_test(test_device_model DIRS device/model DEPS kv_device_model)
