# The page's JSON: argument readers and record writers.
kv_library(kv_ipc DIRS ipc DEPS kv_core nlohmann_json::nlohmann_json fmt::fmt)
kv_test(test_ipc DIRS ipc DEPS kv_ipc)
