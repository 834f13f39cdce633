# Shared-library loading, and the Apple backend over libimobiledevice and
# libplist loaded at run time (never linked: only their headers are used).
kv_library(kv_platform_dynlib DIRS platform/dynlib DEPS kv_core ${CMAKE_DL_LIBS})
kv_test(test_dynlib DIRS platform/dynlib DEPS kv_platform_dynlib)

pkg_check_modules(KV_IMOBILE_HEADERS REQUIRED libimobiledevice-1.0 libplist-2.0)
pkg_check_modules(KV_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

kv_library(kv_imobile DIRS device/ffi/imobile
           DEPS kv_device_model kv_platform_dynlib kv_paths kv_codec kv_log ${CMAKE_DL_LIBS})
target_include_directories(kv_imobile PUBLIC ${KV_IMOBILE_HEADERS_INCLUDE_DIRS})

# The fake device library: the same functions under another soname (a fake
# with the real soname would be handed back to every later lookup of the real
# library in the process). Tests copy it into their program folders under the
# real file name. The second build lacks the first function of the table.
function(kv_fake_imobile name soname)
  add_library(${name} SHARED ${CMAKE_SOURCE_DIR}/tests/mock/imobile/fake_imobile.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${KV_IMOBILE_HEADERS_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE ${KV_WARNINGS} -Wno-conversion -Wno-sign-conversion)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Unique symbols would pin the library in memory after dlclose; each test
    # must get a fresh copy (and its libplist) with fresh state.
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
  endif()
  target_link_libraries(${name} PRIVATE PkgConfig::KV_PLIST nlohmann_json::nlohmann_json)
  target_link_options(${name} PRIVATE -Wl,-soname,${soname})
  set_target_properties(${name} PROPERTIES NO_SONAME ON
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/mock)
endfunction()
kv_fake_imobile(kvfake_imobile libkvfake-imobile.so)
kv_fake_imobile(kvfake_imobile_nolist libkvfake-imobile-nolist.so)
target_compile_definitions(kvfake_imobile_nolist PRIVATE KVFAKE_WITHOUT_LIST_EXTENDED=1)

function(kv_imobile_test_uses_fakes test)
  if(TARGET ${test})
    add_dependencies(${test} kvfake_imobile kvfake_imobile_nolist)
    target_compile_definitions(${test} PRIVATE
      KV_FAKE_IMOBILE_LIB="$<TARGET_FILE:kvfake_imobile>"
      KV_FAKE_IMOBILE_NOLIST_LIB="$<TARGET_FILE:kvfake_imobile_nolist>"
      KV_SYSTEM_PLIST_LIB="${KV_PLIST_LIBDIR}/libplist-2.0.so.3")
  endif()
endfunction()

kv_test(test_imobile DIRS device/ffi/imobile DEPS kv_imobile kv_app_error ${CMAKE_DL_LIBS})
kv_imobile_test_uses_fakes(test_imobile)
kv_imobile_test_uses_fakes(test_dynlib)

# A fake iPhone walked through the device service into a real transfer run.
if(TARGET kv_device AND TARGET kv_transfer)
  kv_test(test_imobile_e2e DIRS device/ffi/imobile/e2e
          DEPS kv_imobile kv_device kv_transfer kv_db kv_app_error ${CMAKE_DL_LIBS})
  kv_imobile_test_uses_fakes(test_imobile_e2e)
endif()
