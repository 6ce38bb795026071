# What a Linux user installs: the desktop files beside the executables' own install rules, and the
# Debian package that CPack makes of them (scripts/package).

# The icon as PNG at the sizes desktops look up first, rendered from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ORVANE_ICON_SIZES 16 24 32 48 64 128 256)
set(_icon_svg ${PROJECT_SOURCE_DIR}/dist/orvane-player.svg)
set(_icon_pngs)
foreach(size ${ORVANE_ICON_SIZES})
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/orvane-player.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${_icon_svg}
    DEPENDS ${_icon_svg} VERBATIM)
  list(APPEND _icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(orvane_icons ALL DEPENDS ${_icon_pngs})

install(FILES ${PROJECT_SOURCE_DIR}/dist/com.orvane.player.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian wants the changelog compressed, reproducibly (no name or time stamp in the gzip header).
find_program(GZIP gzip REQUIRED)
set(_changelog_gz ${CMAKE_BINARY_DIR}/dist/changelog.gz)
add_custom_command(OUTPUT ${_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dist
  COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/dist/changelog > ${_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/dist/changelog)
add_custom_target(orvane_changelog ALL DEPENDS ${_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright ${_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvane-player)

# Installing and packaging never build: scripts/package builds first, and the package test must not
# start a build inside the test run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-player)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvane <support@orvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offline player for an organization's film screenings")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Viewers of an organization's film screenings sign in, see their screenings
and download a film in the picture quality they choose from three days
before the screening. The film then plays offline in a player window.
Downloads run in a background service that keeps going after the app quits.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://orvane.com)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with the real prefix under a staging DESTDIR, so that install code which writes a path
# into a file (the log-in unit names the installed download service) writes /usr/..., and a
# destination outside the prefix (/etc) lands in the package as it would on the machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A file under /etc is the administrator's to edit, and dpkg keeps such changes: the autostart entry
# of the download service (cmake/LoginStart.cmake) is one.
file(WRITE ${CMAKE_BINARY_DIR}/cpack/conffiles "/etc/xdg/autostart/orvane-downloadd.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/cpack/conffiles)
# The libraries the executables link are computed from them (dpkg-shlibdeps). What they load at
# run time is not: the QML modules, the X11 platform and SVG image plugins, the secret-service
# library QtKeychain opens, and the fonts the windows name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml, \
qml6-module-qtqml-workerscript, qml6-module-qtqml-models, qml6-module-qt5compat-graphicaleffects, \
qt6-qpa-plugins, libqt6svg6, libsecret-1-0, fonts-inter, fonts-materialdesignicons-webfont")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
include(CPack)
