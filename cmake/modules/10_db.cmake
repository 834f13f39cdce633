# Unicode text helpers (ICU) and the SQLite catalogue: connection, schema
# migration and the device/asset, copy ledger and transfer stores.
find_package(SQLite3 REQUIRED)
pkg_check_modules(KV_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

kv_library(kv_text DIRS text DEPS PkgConfig::KV_ICU)
kv_library(kv_db DIRS db DEPS kv_core kv_log kv_text SQLite::SQLite3 nlohmann_json::nlohmann_json)
kv_test(test_db DIRS db text DEPS kv_db kv_text)

# Ledger throughput figures (not a test): build/bench/ledger_bench
add_executable(ledger_bench ${CMAKE_SOURCE_DIR}/bench/ledger_bench.cpp)
target_include_directories(ledger_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(ledger_bench PRIVATE ${KV_WARNINGS})
target_link_libraries(ledger_bench PRIVATE kv_db)
set_target_properties(ledger_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
