# Install rules and the Debian package built from them.
#
#   cmake --install build/plain                       # into /usr/local, /etc and /var/lib
#   DESTDIR=/tmp/stage cmake --install build/plain    # the same below a staging directory
#   cpack --config build/plain/CPackConfig.cmake -B build/plain/package   # halvesta_<version>_<arch>.deb
#
# The executable goes to <prefix>/sbin, the systemd unit to <prefix>/lib/systemd/system (both
# places systemd and the unit agree on, for /usr/local as for the package's /usr), the cluster's
# table script and the README to <prefix>/share. The configuration and the state directory keep
# their fixed system paths whatever the prefix: the unit and the sample configuration name them.
# The sample configuration is installed with mode 0600 and never replaces an existing one.
include(GNUInstallDirs)

set(HALVESTA_CONFDIR /etc/halvesta)
set(HALVESTA_STATEDIR /var/lib/halvesta)

install(TARGETS halvesta RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES packaging/cluster.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/halvesta)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY DESTINATION ${HALVESTA_STATEDIR}
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The unit names the executable by the prefix in force when installing (the package installs
# with its own prefix), so it is written at install time.
install(CODE "
  set(HALVESTA_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(HALVESTA_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(HALVESTA_CONFDIR \"${HALVESTA_CONFDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/halvesta.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/halvesta.service.in\" \"\${unit}\" @ONLY)
  file(CHMOD \"\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

install(CODE "
  set(conf \"\$ENV{DESTDIR}${HALVESTA_CONFDIR}/halvesta.conf\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Keeping: \${conf}\")
  else()
    file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/halvesta.conf\"
      DESTINATION \"${HALVESTA_CONFDIR}\"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE
      DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvesta)
set(CPACK_PACKAGE_VENDOR Halvesta)
set(CPACK_PACKAGE_CONTACT "Halvesta <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CDR and PCAP indexing, compression, backup and retention daemon")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Shared libraries from dpkg-shlibdeps; the external tools the configuration names by hand
# (bash, coreutils, findutils, grep, gzip and tar are essential and always there).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mawk, tshark, wireshark-common, zip")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
include(CPack)
