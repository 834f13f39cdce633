# The transfer run: ledger keys, destination naming, the private temporary
# folder, the sink a streaming walk reports to and the finishing of each file.
kv_library(kv_transfer DIRS transfer
  DEPS kv_db kv_text kv_codec kv_timestamps kv_platform_fs kv_app_error kv_device_model kv_log kv_core)
kv_test(test_transfer DIRS transfer DEPS kv_transfer kv_db kv_device_model)
