# The systemd user unit and the XDG autostart entry that start orvane-downloadd at log-in when
# downloads were left unfinished. Both name the installed program by its full path, so they are
# written at install time, when the prefix is final (`cmake --install build --prefix DIR`).
#
# Where they go is where a Debian package puts them: user units in <prefix>/lib/systemd/user
# (not the multiarch library folder), autostart entries in /etc/xdg/autostart for the /usr prefix
# (the first XDG_CONFIG_DIRS folder; share/ is not searched for autostart entries), else
# <prefix>/etc/xdg/autostart. A sysconfdir given as an absolute path (as debhelper does) wins.

set(ORVANE_DOWNLOAD_SESSION "${ORVANE_BUNDLE_IDENTIFIER}.downloads")
set(_login_templates "${PROJECT_SOURCE_DIR}/dist")
set(_login_staging "${CMAKE_BINARY_DIR}/dist")

# The same files for this build tree, so tests run exactly the command the unit runs.
set(ORVANE_DOWNLOADD_PATH "${CMAKE_BINARY_DIR}/bin/orvane-downloadd")
configure_file(${_login_templates}/orvane-downloadd.service.in ${_login_staging}/orvane-downloadd.service @ONLY)
configure_file(${_login_templates}/orvane-downloadd-autostart.desktop.in
               ${_login_staging}/orvane-downloadd.desktop @ONLY)

install(CODE "
  set(ORVANE_DOWNLOADD_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvane-downloadd\")
  set(ORVANE_DOWNLOAD_SESSION \"${ORVANE_DOWNLOAD_SESSION}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(_sysconf \"${CMAKE_INSTALL_SYSCONFDIR}\")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_sysconf \"/etc\")
  else()
    set(_sysconf \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  configure_file(\"${_login_templates}/orvane-downloadd.service.in\"
                 \"${_login_staging}/install/orvane-downloadd.service\" @ONLY)
  configure_file(\"${_login_templates}/orvane-downloadd-autostart.desktop.in\"
                 \"${_login_staging}/install/orvane-downloadd.desktop\" @ONLY)
  file(INSTALL \"${_login_staging}/install/orvane-downloadd.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  file(INSTALL \"${_login_staging}/install/orvane-downloadd.desktop\"
       DESTINATION \"\${_sysconf}/xdg/autostart\")
")
