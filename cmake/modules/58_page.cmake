# The page compiled into the program, the application context and the page's
# permissions.
#
# KV_PAGE=ON (the default): web/ is built with npm into the build tree and
# turned into the asset table. KV_PAGE=OFF: the small fixture page under
# data/fixture-page is used instead, for C++-only work without Node modules.
option(KV_PAGE "Build the real page from web/ (OFF: the checked-in fixture page)" ON)
set(KV_UPDATER_HOST "" CACHE STRING "Host serving the updater's release manifest (empty: none)")
set(KV_UPDATER_PUBKEY "" CACHE STRING "The updater's minisign public key, 152 base64 characters")
if(NOT KV_UPDATER_PUBKEY STREQUAL "")
  string(LENGTH "${KV_UPDATER_PUBKEY}" kv_key_len)
  if(NOT kv_key_len EQUAL 152 OR NOT KV_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "KV_UPDATER_PUBKEY must be 152 base64 characters")
  endif()
endif()
if(NOT KV_UPDATER_HOST STREQUAL "" AND NOT KV_UPDATER_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "KV_UPDATER_HOST must be a host name, optionally with a port")
endif()

# Build settings of the page, handed to its build (checked there).
set(KV_USAGE_ORIGIN "" CACHE STRING "Origin of the usage-event collector (empty: usage events off)")
set(KV_USAGE_SITE_ID "" CACHE STRING "Site id of the usage events, 12 lower-case hex characters")
set(KV_SITE_ORIGIN "" CACHE STRING "Origin of the privacy page linked from the settings (empty: no link)")

find_program(KV_NODE node REQUIRED)
find_program(KV_RSVG_CONVERT rsvg-convert REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(KV_PAGE_GENERATOR ${CMAKE_SOURCE_DIR}/tools/page/gen_assets.mjs)
set(KV_EMBEDDED_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

if(KV_PAGE)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
    message(FATAL_ERROR "KV_PAGE=ON needs the page in web/; configure with -DKV_PAGE=OFF to use the fixture page")
  endif()
  find_program(KV_NPM npm REQUIRED)
  set(KV_PAGE_DIST ${CMAKE_BINARY_DIR}/page/dist)
  file(GLOB_RECURSE kv_page_sources CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/web/src/*
      ${CMAKE_SOURCE_DIR}/web/public/*)
  file(GLOB kv_page_config CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/package.json
      ${CMAKE_SOURCE_DIR}/web/vite.config.* ${CMAKE_SOURCE_DIR}/web/tsconfig*.json)
  # npm ci only when the lock changed, and not again when node_modules was
  # installed from this lock already (by another build folder or the page's tests).
  add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/page/npm-ci.stamp
      COMMAND ${CMAKE_COMMAND} -DNPM=${KV_NPM} -DWEB=${CMAKE_SOURCE_DIR}/web
              -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/page/npm-ci.stamp
      DEPENDS ${CMAKE_SOURCE_DIR}/web/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
      COMMENT "npm ci (the page's lock changed)"
      VERBATIM USES_TERMINAL)
  add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/page/dist.stamp
      COMMAND ${CMAKE_COMMAND} -E env KV_WEB_DIST=${KV_PAGE_DIST}
              KV_USAGE_ORIGIN=${KV_USAGE_ORIGIN} KV_USAGE_SITE_ID=${KV_USAGE_SITE_ID}
              KV_SITE_ORIGIN=${KV_SITE_ORIGIN} ${KV_NPM} run build
      COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/page/dist.stamp
      DEPENDS ${CMAKE_BINARY_DIR}/page/npm-ci.stamp ${kv_page_sources} ${kv_page_config}
              ${CMAKE_BINARY_DIR}/page/settings.txt
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
      COMMENT "Building the page"
      VERBATIM USES_TERMINAL)
  # A changed setting rebuilds the page.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/page/settings.txt
       CONTENT "${KV_USAGE_ORIGIN}\n${KV_USAGE_SITE_ID}\n${KV_SITE_ORIGIN}\n")
  set(kv_page_inputs ${CMAKE_BINARY_DIR}/page/dist.stamp)
else()
  set(KV_PAGE_DIST ${CMAKE_SOURCE_DIR}/data/fixture-page)
  file(GLOB_RECURSE kv_page_inputs CONFIGURE_DEPENDS ${KV_PAGE_DIST}/*)
endif()

add_custom_command(
    OUTPUT ${KV_EMBEDDED_CPP}
    COMMAND ${KV_NODE} ${KV_PAGE_GENERATOR} ${KV_PAGE_DIST} ${KV_EMBEDDED_CPP}
    DEPENDS ${KV_PAGE_GENERATOR} ${kv_page_inputs}
    COMMENT "Generating the embedded asset table"
    VERBATIM)

# The window icon: our own drawing, rasterised to 32 x 32 RGBA.
set(KV_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/kestrovan.svg)
set(KV_ICON_CPP ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
    OUTPUT ${KV_ICON_CPP} ${CMAKE_BINARY_DIR}/generated/icons/32x32.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/icons
    COMMAND ${KV_RSVG_CONVERT} -w 32 -h 32 -f png -o ${CMAKE_BINARY_DIR}/generated/icons/32x32.png ${KV_ICON_SVG}
    COMMAND ${KV_NODE} ${CMAKE_SOURCE_DIR}/tools/page/gen_icon.mjs
            ${CMAKE_BINARY_DIR}/generated/icons/32x32.png 32 32 ${KV_ICON_CPP}
    DEPENDS ${KV_ICON_SVG} ${CMAKE_SOURCE_DIR}/tools/page/gen_icon.mjs
    COMMENT "Rasterising the window icon"
    VERBATIM)

# The fixture page as a table of its own, for the window tests' driver.
set(KV_FIXTURE_CPP ${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp)
file(GLOB_RECURSE kv_fixture_inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/fixture-page/*)
add_custom_command(
    OUTPUT ${KV_FIXTURE_CPP}
    COMMAND ${KV_NODE} ${KV_PAGE_GENERATOR} ${CMAKE_SOURCE_DIR}/data/fixture-page ${KV_FIXTURE_CPP} fixture
    DEPENDS ${KV_PAGE_GENERATOR} ${kv_fixture_inputs}
    COMMENT "Generating the fixture page's asset table"
    VERBATIM)
add_library(kv_assets_fixture STATIC ${KV_FIXTURE_CPP})
target_include_directories(kv_assets_fixture PUBLIC ${CMAKE_SOURCE_DIR}/src)

kv_library(kv_assets DIRS assets DEPS kv_log PkgConfig::BROTLIDEC)
add_library(kv_assets_embedded STATIC ${KV_EMBEDDED_CPP})
target_include_directories(kv_assets_embedded PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kv_assets PUBLIC kv_assets_embedded)
kv_library(kv_acl DIRS acl DEPS kv_core fmt::fmt)
kv_library(kv_config DIRS config SOURCES ${KV_ICON_CPP}
    DEPS kv_acl kv_assets kv_core fmt::fmt nlohmann_json::nlohmann_json)
target_compile_definitions(kv_config PRIVATE
    KV_UPDATER_HOST="${KV_UPDATER_HOST}" KV_UPDATER_PUBKEY="${KV_UPDATER_PUBKEY}")

kv_test(test_assets DIRS assets SOURCES ${CMAKE_SOURCE_DIR}/tests/lib/process_support.cpp
    DEPS kv_assets kv_assets_embedded kv_config)
if(TARGET test_assets)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
  pkg_check_modules(KV_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(test_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::KV_GLIB)
  target_compile_definitions(test_assets PRIVATE
      KV_PAGE_DIST="${KV_PAGE_DIST}" KV_NODE_BIN="${KV_NODE}"
      KV_PAGE_GENERATOR="${KV_PAGE_GENERATOR}")
endif()
kv_test(test_acl DIRS acl DEPS kv_acl)
kv_test(test_config DIRS config DEPS kv_config kv_assets_embedded)
if(TARGET test_config)
  target_compile_definitions(test_config PRIVATE
      KV_ICON_PNG="${CMAKE_BINARY_DIR}/generated/icons/32x32.png"
      KV_UPDATER_HOST="${KV_UPDATER_HOST}" KV_UPDATER_PUBKEY="${KV_UPDATER_PUBKEY}")
endif()
