# Removable volumes: the volume source (mountinfo, sysfs, udev database,
# /dev/disk links, libblkid, statvfs; and a fake over plain folders) and the
# storage backend that lists, copies and walks their camera files.
pkg_check_modules(KV_BLKID REQUIRED IMPORTED_TARGET blkid)

kv_library(kv_platform_volumes DIRS platform/volumes DEPS kv_core PkgConfig::KV_BLKID)
kv_library(kv_storage DIRS device/ffi/storage
  DEPS kv_device_model kv_platform_volumes kv_codec kv_text kv_log kv_core)

kv_test(test_platform_volumes DIRS platform/volumes DEPS kv_platform_volumes)
kv_test(test_storage DIRS device/ffi/storage DEPS kv_storage kv_platform_volumes)

# A card walked through the device service into a real transfer run.
if(TARGET kv_device AND TARGET kv_transfer)
  kv_test(test_storage_e2e DIRS device/ffi/storage/e2e DEPS kv_storage kv_device kv_transfer kv_db)
endif()

# `transfer_bench --source DIR --dest DIR --data DIR [--convert] [--progress FILE]` (not a
# test): one whole transfer of a folder taken as a card; prints one JSON line.
# The program finds its converter beside itself: a link to it is put there.
if(TARGET kv_device AND TARGET kv_transfer)
  add_executable(transfer_bench ${CMAKE_SOURCE_DIR}/bench/transfer_bench.cpp)
  target_include_directories(transfer_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(transfer_bench PRIVATE ${KV_WARNINGS})
  target_link_libraries(transfer_bench PRIVATE kv_storage kv_device kv_transfer kv_db)
  set_target_properties(transfer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_custom_command(TARGET transfer_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:kestrovan-convert>
            ${CMAKE_BINARY_DIR}/bench/kestrovan-convert)
  add_dependencies(transfer_bench kestrovan-convert)
endif()

# The FUSE filesystem the durability tests mount, where libfuse3 is found
# (scripts/setup.sh installs it; without it those tests fail as root).
# The transfer and held-folder tests mount it too, as a destination that goes
# away mid-run.
pkg_check_modules(KV_FUSE3 IMPORTED_TARGET fuse3)
if(KV_FUSE3_FOUND AND (TARGET test_storage_e2e OR TARGET test_transfer OR TARGET test_platform_fs))
  add_executable(kv_test_fuse ${CMAKE_SOURCE_DIR}/tests/support/fuse_fs.cpp)
  target_link_libraries(kv_test_fuse PRIVATE PkgConfig::KV_FUSE3)
endif()
# A test target that mounts it: KV_TEST_FUSE is its path, or empty.
function(kv_test_uses_fuse t)
  if(TARGET ${t})
    if(TARGET kv_test_fuse)
      add_dependencies(${t} kv_test_fuse)
      target_compile_definitions(${t} PRIVATE KV_TEST_FUSE="$<TARGET_FILE:kv_test_fuse>")
    else()
      target_compile_definitions(${t} PRIVATE KV_TEST_FUSE="")
    endif()
  endif()
endfunction()
foreach(t test_storage_e2e test_transfer test_platform_fs)
  kv_test_uses_fuse(${t})
endforeach()
