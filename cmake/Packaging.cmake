# The Debian package: `cpack -G DEB` in a configured tree (scripts/package.sh builds a Release tree for it).
# Everything `install()` places under the prefix goes in; the dependencies come from the binary.
include(GNUInstallDirs)

set(ORBISEND_MAINTAINER "Orbisend developers <maintainers@orbisend.example>"
    CACHE STRING "Maintainer named in the Debian package")

set(ORBISEND_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/resources/package)
set(ORBISEND_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orbisend)

# Debian wants the manual page and the changelog compressed, reproducibly (no name, no time stamp).
configure_file(${ORBISEND_PACKAGE_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/package/changelog @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/package/orbisend.1.gz
    COMMAND ${GZIP_EXECUTABLE} -9nc ${ORBISEND_PACKAGE_DIR}/orbisend.1 > ${CMAKE_CURRENT_BINARY_DIR}/package/orbisend.1.gz
    DEPENDS ${ORBISEND_PACKAGE_DIR}/orbisend.1
    COMMENT "Compressing the manual page")
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz
    COMMAND ${GZIP_EXECUTABLE} -9nc ${CMAKE_CURRENT_BINARY_DIR}/package/changelog > ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/package/changelog
    COMMENT "Compressing the changelog")
add_custom_target(orbisend_package_files ALL
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/package/orbisend.1.gz ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/orbisend.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ORBISEND_PACKAGE_DIR}/com.tarvik.orbisend.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
# systemd looks for user units under the system prefix, whatever the install prefix.
install(FILES ${ORBISEND_PACKAGE_DIR}/orbisend.service DESTINATION lib/systemd/user)
install(FILES ${ORBISEND_PACKAGE_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz
    DESTINATION ${ORBISEND_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbisend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORBISEND_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORBISEND_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the replays of your Rocket League matches")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Orbisend signs your player accounts in to Epic Games, asks the game's online\n"
    "service for each player's recent matches and stores every replay it has not\n"
    "stored yet: in a folder on disk and in the replay web services you switch on.\n"
    "It runs with a small window and a tray icon, or as a user service without a\n"
    "window (orbisend.service).")
# A companion to a game, not a game: Debian keeps "games" for the games themselves.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and OpenSSL are loaded at their first use, not linked, so the library scan does not see them
# (the calls the program makes are all in libcurl 7.80 and OpenSSL 3.0).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0), libssl3 (>= 3.0.0)")
# The window needs Qt's platform plugins (X11, Wayland); the headless service does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins")
# The automated browser sign-in drives Chromium; the other ways of signing in need no browser here.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
