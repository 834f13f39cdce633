# Codec and file operations: the BLAKE3 content hash, HEIC-to-JPEG conversion,
# file times and publishing a finished file without replacing anything.

# BLAKE3 is built from the official C sources that Debian ships inside the
# Rust crate package; they are found at configure time, never copied here.
file(GLOB KV_BLAKE3_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
set(KV_BLAKE3_DIR "")
foreach(dir ${KV_BLAKE3_CANDIDATES})
  if(EXISTS ${dir}/blake3.c AND EXISTS ${dir}/blake3.h)
    set(KV_BLAKE3_DIR ${dir})  # the glob is sorted, so the newest version wins
  endif()
endforeach()
if(NOT KV_BLAKE3_DIR)
  message(FATAL_ERROR
    "BLAKE3 C sources not found (looked for /usr/share/cargo/registry/blake3-*/c/blake3.c). "
    "Install the Debian package librust-blake3-dev (scripts/setup.sh does).")
endif()
message(STATUS "BLAKE3 C sources: ${KV_BLAKE3_DIR}")

set(KV_BLAKE3_SOURCES
  ${KV_BLAKE3_DIR}/blake3.c
  ${KV_BLAKE3_DIR}/blake3_dispatch.c
  ${KV_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND KV_BLAKE3_SOURCES
    ${KV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${KV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${KV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${KV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(KV_BLAKE3_DEFINES "")
else()
  set(KV_BLAKE3_DEFINES BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512
      BLAKE3_USE_NEON=0)
endif()
add_library(kv_blake3 STATIC ${KV_BLAKE3_SOURCES})
target_compile_definitions(kv_blake3 PRIVATE ${KV_BLAKE3_DEFINES})
target_include_directories(kv_blake3 SYSTEM PUBLIC ${KV_BLAKE3_DIR})
# The hash is on the path of every copied file; build it optimised whatever
# the build type.
target_compile_options(kv_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3>)

if(NOT TARGET PkgConfig::kv_libheif)
  pkg_check_modules(kv_libheif REQUIRED IMPORTED_TARGET GLOBAL libheif)
endif()
if(NOT TARGET PkgConfig::kv_libjpeg)
  pkg_check_modules(kv_libjpeg REQUIRED IMPORTED_TARGET GLOBAL libjpeg)
endif()
if(NOT TARGET PkgConfig::kv_lcms2)
  pkg_check_modules(kv_lcms2 REQUIRED IMPORTED_TARGET GLOBAL lcms2)
endif()

kv_library(kv_platform_fs DIRS platform/fs DEPS kv_core)
# libheif is opened at the first conversion (by its soname), not linked: it and
# the codecs it pulls in would otherwise load with every start of the program.
string(REGEX MATCH "^[0-9]+" kv_libheif_major "${kv_libheif_VERSION}")
kv_library(kv_platform_image DIRS platform/image
  DEPS kv_core kv_platform_dynlib PkgConfig::kv_libjpeg PkgConfig::kv_lcms2)
target_include_directories(kv_platform_image PRIVATE ${kv_libheif_INCLUDE_DIRS})
target_compile_definitions(kv_platform_image PRIVATE
  KV_LIBHEIF_SONAME="libheif.so.${kv_libheif_major}")
kv_library(kv_codec DIRS codec DEPS kv_platform_image kv_platform_fs kv_blake3 kv_log kv_core)

# The converter process: every HEIC the program converts is decoded and
# encoded in it, within a memory limit of its own (codec/converter_process.h).
# The program finds it beside its executable (here) or in libexec once
# installed.
add_executable(kestrovan-convert ${CMAKE_SOURCE_DIR}/tools/kestrovan_convert.cpp)
target_include_directories(kestrovan-convert PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(kestrovan-convert PRIVATE ${KV_WARNINGS})
target_link_libraries(kestrovan-convert PRIVATE kv_codec)
# A stand-in for the converter that crashes, hangs or lists its descriptors,
# as the name it is started under says (tests only).
add_executable(kv_converter_standin EXCLUDE_FROM_ALL
  ${CMAKE_SOURCE_DIR}/tests/codec/standin/converter_standin.cpp)
target_include_directories(kv_converter_standin PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kv_converter_standin PRIVATE kv_codec)

# HEIC fixtures are made by the tests themselves with libheif's encoder.
set(KV_IMAGE_FIXTURE ${CMAKE_SOURCE_DIR}/tests/codec/fixtures/image_fixtures.cpp
  ${CMAKE_SOURCE_DIR}/tests/codec/fixtures/colour_fixtures.cpp
  ${CMAKE_SOURCE_DIR}/tests/codec/fixtures/heif_item_fixtures.cpp)
kv_test(test_codec DIRS codec SOURCES ${KV_IMAGE_FIXTURE}
  DEPS kv_codec PkgConfig::kv_libheif PkgConfig::kv_libjpeg PkgConfig::kv_lcms2)
if(TARGET test_codec)
  target_compile_definitions(test_codec PRIVATE
      KV_CONVERTER_BIN="$<TARGET_FILE:kestrovan-convert>"
      KV_CONVERTER_STANDIN="$<TARGET_FILE:kv_converter_standin>")
  add_dependencies(test_codec kestrovan-convert kv_converter_standin)
endif()
kv_test(test_platform_fs DIRS platform/fs DEPS kv_platform_fs kv_app_error)
kv_test(test_platform_image DIRS platform/image SOURCES ${KV_IMAGE_FIXTURE}
  DEPS kv_platform_image PkgConfig::kv_libheif PkgConfig::kv_libjpeg PkgConfig::kv_lcms2)

# `hash_bench FILE`: our hash against b3sum on one file (not a test).
add_executable(hash_bench ${CMAKE_SOURCE_DIR}/bench/hash_bench.cpp)
target_include_directories(hash_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(hash_bench PRIVATE ${KV_WARNINGS})
target_link_libraries(hash_bench PRIVATE kv_codec fmt::fmt)
set_target_properties(hash_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# `heic_bench WORKDIR [PHOTOS]`: 12-megapixel HEIC conversions one at a time,
# across all cores and against heif-convert (not a test).
add_executable(heic_bench ${CMAKE_SOURCE_DIR}/bench/heic_bench.cpp)
target_include_directories(heic_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(heic_bench PRIVATE ${KV_WARNINGS})
target_link_libraries(heic_bench PRIVATE kv_codec PkgConfig::kv_libheif fmt::fmt Threads::Threads)
target_compile_definitions(heic_bench PRIVATE KV_CONVERTER_BIN="$<TARGET_FILE:kestrovan-convert>")
add_dependencies(heic_bench kestrovan-convert)
set_target_properties(heic_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# `heic_fixtures DIR`: writes the conversion-limit tests' HEIC files (not a test).
add_executable(heic_fixtures ${CMAKE_SOURCE_DIR}/bench/heic_fixtures.cpp ${KV_IMAGE_FIXTURE})
target_include_directories(heic_fixtures PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(heic_fixtures PRIVATE PkgConfig::kv_libheif PkgConfig::kv_libjpeg
  PkgConfig::kv_lcms2)
set_target_properties(heic_fixtures PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# `heic_photos DIR COUNT WIDTH HEIGHT [PREFIX] [--photo-bytes N]`: camera-like grid HEIC photos
# for the conversion benchmark (not a test).
add_executable(heic_photos ${CMAKE_SOURCE_DIR}/bench/heic_photos.cpp ${KV_IMAGE_FIXTURE})
target_include_directories(heic_photos PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(heic_photos PRIVATE PkgConfig::kv_libheif PkgConfig::kv_libjpeg
  PkgConfig::kv_lcms2 Threads::Threads)
set_target_properties(heic_photos PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# `heic_pool_bench OUTDIR [--budget-bytes N] [--threads N] FILE...`: the
# pipeline's way of converting (a converter process for each photo, one
# worker per core, one decode budget) over the given photos (not a test).
add_executable(heic_pool_bench ${CMAKE_SOURCE_DIR}/bench/heic_pool_bench.cpp)
target_include_directories(heic_pool_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(heic_pool_bench PRIVATE ${KV_WARNINGS})
target_link_libraries(heic_pool_bench PRIVATE kv_codec fmt::fmt Threads::Threads)
target_compile_definitions(heic_pool_bench PRIVATE KV_CONVERTER_BIN="$<TARGET_FILE:kestrovan-convert>")
add_dependencies(heic_pool_bench kestrovan-convert)
set_target_properties(heic_pool_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
