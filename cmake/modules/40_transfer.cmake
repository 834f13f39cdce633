# The transfer: ledger keys, destination naming, the private temporary
# folder, the sink a streaming walk reports to, the finishing of each file,
# file times, and the job that walks a device of the device service into a run.
kv_library(kv_transfer DIRS transfer
  DEPS kv_device kv_db kv_text kv_codec kv_platform_fs kv_app_error kv_device_model kv_log kv_core)
# Whatever runs a transfer converts in the converter process, which is built
# beside it.
add_dependencies(kv_transfer kestrovan-convert)
# HEIC pictures for the conversion cases come from the codec tests' fixtures.
kv_test(test_transfer DIRS transfer
  SOURCES ${KV_IMAGE_FIXTURE}
  DEPS kv_transfer kv_db kv_device kv_mock_device kv_device_model PkgConfig::kv_libheif
       PkgConfig::kv_libjpeg PkgConfig::kv_lcms2)
if(TARGET test_transfer)
  target_compile_definitions(test_transfer PRIVATE
      KV_CONVERTER_STANDIN="$<TARGET_FILE:kv_converter_standin>")
  add_dependencies(test_transfer kv_converter_standin)
endif()

# `flush_bench DIR FILES BYTES ROUNDS` (not a test): what each way of
# flushing a group of new files costs on the filesystem of DIR.
add_executable(flush_bench ${CMAKE_SOURCE_DIR}/bench/flush_bench.cpp)
target_compile_options(flush_bench PRIVATE ${KV_WARNINGS})
set_target_properties(flush_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
