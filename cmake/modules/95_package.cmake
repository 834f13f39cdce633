# Installation and the Debian package: the program, its desktop entry, hicolor
# icons drawn from our own SVG, AppStream metadata, a manual page, and the
# Debian copyright and changelog; CPack turns the installed tree into a .deb.
include(GNUInstallDirs)
# Folders made by the installation are 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The application's version and identifier live in one place, the context the
# program is built with; the package takes them from there.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/config/app_context.h kv_version_line
     REGEX "kProductVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
file(STRINGS ${CMAKE_SOURCE_DIR}/src/config/app_context.h kv_id_line
     REGEX "kProductIdentifier = \"[A-Za-z0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" KV_PACKAGE_VERSION "${kv_version_line}")
string(REGEX REPLACE ".*\"([A-Za-z0-9.]+)\".*" "\\1" KV_APP_ID "${kv_id_line}")
if(NOT KV_PACKAGE_VERSION OR NOT KV_APP_ID)
  message(FATAL_ERROR "the application version or identifier was not found in src/config/app_context.h")
endif()
set(KV_PACKAGE_DESCRIPTION "Kestrovan for Windows — reliable iPhone-to-PC photo transfer")

set(KV_PACKAGE_MAINTAINER "Kestrovan <packages@kestrovan.invalid>" CACHE STRING
    "The Debian package's maintainer, \"Name <address>\"")
set(KV_PACKAGE_HOMEPAGE "" CACHE STRING "The project's home page, https (empty: none is named)")
set(KV_PACKAGE_LICENSE "MIT" CACHE STRING
    "The project's licence as an SPDX identifier; data/packaging/license-<id>.txt holds its text")
set(KV_PACKAGE_COPYRIGHT "2026 Kestrovan" CACHE STRING "The copyright line: years and holder")
set(KV_PACKAGE_RELEASE "1" CACHE STRING "The Debian revision of this version's package")
set(KV_PACKAGE_RELEASE_DATE "2026-12-16" CACHE STRING "The release date of this version, YYYY-MM-DD")

if(NOT KV_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "KV_PACKAGE_MAINTAINER must read \"Name <address>\"")
endif()
if(NOT KV_PACKAGE_HOMEPAGE STREQUAL "" AND NOT KV_PACKAGE_HOMEPAGE MATCHES "^https://[^ \"<>]+$")
  message(FATAL_ERROR "KV_PACKAGE_HOMEPAGE must be an https address")
endif()
if(NOT KV_PACKAGE_RELEASE MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "KV_PACKAGE_RELEASE must be a Debian revision such as 1")
endif()
if(NOT KV_PACKAGE_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "KV_PACKAGE_RELEASE_DATE must read YYYY-MM-DD")
endif()
set(kv_license_file ${CMAKE_SOURCE_DIR}/data/packaging/license-${KV_PACKAGE_LICENSE}.txt)
if(NOT EXISTS ${kv_license_file})
  message(FATAL_ERROR "no licence text for ${KV_PACKAGE_LICENSE}: add data/packaging/license-${KV_PACKAGE_LICENSE}.txt")
endif()
set(KV_DEB_VERSION "${KV_PACKAGE_VERSION}-${KV_PACKAGE_RELEASE}")

# Debian's copyright format: one paragraph per licence, its text indented by
# one space and its empty lines marked with a dot. Besides the project's own,
# the licences of what is compiled into the program (the page's libraries and
# fonts, the header-only and bundled C/C++ code) are named.
set(kv_licenses ${KV_PACKAGE_LICENSE} MIT OFL-1.1 BSL-1.0 CC0-1.0 Apache-2.0)
list(REMOVE_DUPLICATES kv_licenses)
set(KV_LICENSE_PARAGRAPHS "")
foreach(id IN LISTS kv_licenses)
  set(f ${CMAKE_SOURCE_DIR}/data/packaging/license-${id}.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
  file(READ ${f} kv_text)
  string(REGEX REPLACE "\n+$" "" kv_text "${kv_text}")
  string(REPLACE "\n" "\n " kv_text " ${kv_text}")
  string(REGEX REPLACE " +\n" "\n" kv_text "${kv_text}\n")
  string(REGEX REPLACE "\n\n" "\n .\n" kv_text "${kv_text}")
  string(REGEX REPLACE "\n\n" "\n .\n" kv_text "${kv_text}")
  string(APPEND KV_LICENSE_PARAGRAPHS "\nLicense: ${id}\n${kv_text}")
endforeach()
string(REGEX REPLACE "^\n" "" KV_LICENSE_PARAGRAPHS "${KV_LICENSE_PARAGRAPHS}")
string(REGEX REPLACE "\n$" "" KV_LICENSE_PARAGRAPHS "${KV_LICENSE_PARAGRAPHS}")
set(kv_third_party ${CMAKE_SOURCE_DIR}/data/packaging/copyright-third-party)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kv_third_party})
file(READ ${kv_third_party} KV_THIRD_PARTY)
if(KV_PACKAGE_HOMEPAGE STREQUAL "")
  set(KV_COPYRIGHT_SOURCE "")
  set(KV_METAINFO_URLS "")
else()
  set(KV_COPYRIGHT_SOURCE "Source: ${KV_PACKAGE_HOMEPAGE}\n")
  set(KV_METAINFO_URLS "  <url type=\"homepage\">${KV_PACKAGE_HOMEPAGE}</url>\n")
endif()

# The changelog's date line in the form Debian wants (RFC 5322), noon UTC of
# the release date, so that rebuilding the package gives the same file.
execute_process(COMMAND date -u -R -d "${KV_PACKAGE_RELEASE_DATE} 12:00:00 UTC"
                OUTPUT_VARIABLE KV_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE kv_date_rc)
if(NOT kv_date_rc EQUAL 0)
  message(FATAL_ERROR "KV_PACKAGE_RELEASE_DATE ${KV_PACKAGE_RELEASE_DATE} is not a date")
endif()

set(kv_pkg_dir ${CMAKE_BINARY_DIR}/packaging)
set(kv_pkg_src ${CMAKE_SOURCE_DIR}/data/packaging)
configure_file(${kv_pkg_src}/${KV_APP_ID}.desktop.in ${kv_pkg_dir}/${KV_APP_ID}.desktop @ONLY)
configure_file(${kv_pkg_src}/${KV_APP_ID}.metainfo.xml.in ${kv_pkg_dir}/${KV_APP_ID}.metainfo.xml @ONLY)
configure_file(${kv_pkg_src}/copyright.in ${kv_pkg_dir}/copyright @ONLY)
configure_file(${kv_pkg_src}/changelog.in ${kv_pkg_dir}/changelog.Debian @ONLY)
configure_file(${kv_pkg_src}/kestrovan.1.in ${kv_pkg_dir}/kestrovan.1 @ONLY)

# Compressed as Debian expects: best compression, no name or time stamp
# inside, so the same input gives the same bytes.
find_program(KV_GZIP gzip REQUIRED)
add_custom_command(
    OUTPUT ${kv_pkg_dir}/changelog.Debian.gz ${kv_pkg_dir}/kestrovan.1.gz
    COMMAND ${KV_GZIP} -9nkf ${kv_pkg_dir}/changelog.Debian ${kv_pkg_dir}/kestrovan.1
    DEPENDS ${kv_pkg_dir}/changelog.Debian ${kv_pkg_dir}/kestrovan.1
    COMMENT "Compressing the changelog and the manual page"
    VERBATIM)

# Hicolor icons in the standard sizes, rasterised from the drawing.
find_program(KV_RSVG_CONVERT rsvg-convert REQUIRED)
set(KV_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/kestrovan.svg)
set(KV_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(kv_icon_pngs "")
foreach(size IN LISTS KV_ICON_SIZES)
  set(png ${kv_pkg_dir}/icons/${size}x${size}/${KV_APP_ID}.png)
  add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${kv_pkg_dir}/icons/${size}x${size}
      COMMAND ${KV_RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${png} ${KV_ICON_SVG}
      DEPENDS ${KV_ICON_SVG}
      COMMENT "Rasterising the ${size}x${size} application icon"
      VERBATIM)
  list(APPEND kv_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(kv_install_data ALL
    DEPENDS ${kv_icon_pngs} ${kv_pkg_dir}/changelog.Debian.gz ${kv_pkg_dir}/kestrovan.1.gz)

install(TARGETS kestrovan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The converter process, found by the program at ../libexec/kestrovan from
# its own folder.
install(TARGETS kestrovan-convert RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrovan)
install(FILES ${KV_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KV_APP_ID}.svg)
install(FILES ${kv_pkg_dir}/${KV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${kv_pkg_dir}/${KV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${kv_pkg_dir}/kestrovan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kv_pkg_dir}/copyright ${kv_pkg_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrovan)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrovan)
set(CPACK_PACKAGE_VERSION ${KV_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrovan)
set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies photos and videos from iPhones, phones, cameras and cards")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrovan copies the photos and videos of iPhones, of MTP phones and cameras\n"
    "and of removable volumes (SD cards, USB sticks) into a folder, and never\n"
    "copies the same device file into the same destination folder twice, even\n"
    "after the copy was moved or deleted there. HEIC photos can be converted to\n"
    "JPEG on the way.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME kestrovan)
set(CPACK_DEBIAN_PACKAGE_VERSION ${KV_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KV_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_PACKAGE_MAINTAINER}")
if(NOT KV_PACKAGE_HOMEPAGE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KV_PACKAGE_HOMEPAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Apple libraries are opened at run time, so the linker never sees them;
# usbmuxd is the service that talks to an iPhone.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbmuxd, libimobiledevice6, libplist3")
# Opened when the first picture is converted, so the library scan does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libheif1 (>= ${kv_libheif_VERSION})")
include(CPack)
