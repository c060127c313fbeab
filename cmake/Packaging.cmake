# The Debian package: `cpack --config <build>/CPackConfig.cmake` in a build
# directory after `cmake --build`. Its dependencies come from the libraries the
# binary and its QR reader module link (dpkg-shlibdeps), plus pkexec for the
# token copy.
set(KORVANE_PACKAGE_MAINTAINER "The Korvane UI developers <maintainers@korvane.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(KORVANE_PACKAGE_HOMEPAGE "https://korvane.example/ui" CACHE STRING "Homepage field of the Debian package")

# The shipped program and its module resolve their symbols at load and keep
# them read-only.
target_link_options(korvane-ui PRIVATE -Wl,-z,relro -Wl,-z,now)
target_link_options(korvane_qr_reader PRIVATE -Wl,-z,relro -Wl,-z,now)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-ui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Korvane UI developers")
set(CPACK_PACKAGE_CONTACT ${KORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray companion of the Korvane virtual-network service")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvane UI shows the state of the local Korvane service in the system tray:\n\
whether it is reachable, this node's address and every joined network. From\n\
its menu the user joins, leaves and configures networks, signs in to networks\n\
that need it, and opens a secure chat window with the other members of a\n\
network.")
set(CPACK_STRIP_FILES ON)
# The package installs under /usr whatever prefix the build was configured
# with; DESTDIR staging keeps CMAKE_INSTALL_PREFIX at /usr while it installs,
# so paths filled in at install time (the polkit action) are the final ones.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_NAME korvane-ui)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KORVANE_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A Debian package names its version's changes in the changelog
# (SOURCE_DATE_EPOCH, when set, makes the date reproducible).
string(TIMESTAMP KORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/changelog.in ${changelog} @ONLY)
find_program(KORVANE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${KORVANE_GZIP} -9nc ${changelog} > ${changelog}.gz
  DEPENDS ${changelog})
add_custom_target(korvane_changelog ALL DEPENDS ${changelog}.gz)
add_dependencies(korvane-ui korvane_changelog)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvane-ui)

# cpack packages the build as it is instead of first building every target
# (tests included) through "preinstall".
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(CPack)
