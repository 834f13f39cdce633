# The data folder and the shortening of paths for log lines.
kv_library(kv_paths DIRS paths DEPS kv_core)
kv_test(test_paths DIRS paths DEPS kv_paths)
