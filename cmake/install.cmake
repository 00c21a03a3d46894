# Install rules and the Debian package built from them.
#
#   cmake --install build/plain                       # into /usr/local, /etc and /var
#   DESTDIR=/tmp/stage cmake --install build/plain    # the same below a staging directory
#   cpack --config build/plain/CPackConfig.cmake -B build/plain/package   # halvesta_<version>_<arch>.deb
#
# The executable goes to <prefix>/lib/halvesta, beside the two links through which its default
# log and temporary directories ("log" and "tmp" beside the executable) reach /var/log/halvesta
# and /var/lib/halvesta/tmp; <prefix>/sbin/halvesta is a link to it (the daemon finds its own
# directory through /proc/self/exe, which names the real file). The systemd unit goes to
# <prefix>/lib/systemd/system (where systemd and the unit agree, for /usr/local as for the
# package's /usr), the manual page, the cluster's table script and the documentation to
# <prefix>/share. The configuration, the state and log directories and the clean-up rule keep
# their fixed system paths whatever the prefix: the unit, the links and the sample
# configuration name them. The sample configuration is installed with mode 0600 and never
# replaces an existing one.
#
# The package does not ship the state and log directories: its postinst creates them and its
# postrm removes them on purge (with the configuration), so that removing the package leaves
# them without complaint and purging leaves nothing.
include(GNUInstallDirs)

set(HALVESTA_CONFDIR /etc/halvesta)
set(HALVESTA_STATEDIR /var/lib/halvesta)
set(HALVESTA_LOGDIR /var/log/halvesta)
set(HALVESTA_PKGLIBDIR lib/halvesta)
set(HALVESTA_MAINTAINER "Halvesta Maintainers <maintainers@halvesta.example.org>" CACHE STRING
  "Maintainer field of the Debian package")

# Compressed as Debian ships them (gzip -9n: no name, no time stamp, so builds are reproducible).
set(HALVESTA_GZ_DIR ${CMAKE_BINARY_DIR}/packaging)
foreach(pair "halvesta.8;halvesta.8.gz" "changelog;changelog.Debian.gz")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${HALVESTA_GZ_DIR}/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HALVESTA_GZ_DIR}
    COMMAND sh -c "gzip -9n -c '${CMAKE_CURRENT_SOURCE_DIR}/packaging/${in}' > '${HALVESTA_GZ_DIR}/${out}'"
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${in}
    VERBATIM)
  list(APPEND HALVESTA_GZ_FILES ${HALVESTA_GZ_DIR}/${out})
endforeach()
add_custom_target(halvesta_package_docs ALL DEPENDS ${HALVESTA_GZ_FILES})

install(TARGETS halvesta RUNTIME DESTINATION ${HALVESTA_PKGLIBDIR})
install(FILES packaging/cluster.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/halvesta)
install(FILES README.md packaging/copyright ${HALVESTA_GZ_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${HALVESTA_GZ_DIR}/halvesta.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/halvesta.tmpfiles DESTINATION lib/tmpfiles.d RENAME halvesta.conf)

install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${CMAKE_INSTALL_SBINDIR}\")
  foreach(link \"${CMAKE_INSTALL_SBINDIR}/halvesta=../${HALVESTA_PKGLIBDIR}/halvesta\"
                \"${HALVESTA_PKGLIBDIR}/log=${HALVESTA_LOGDIR}\"
                \"${HALVESTA_PKGLIBDIR}/tmp=${HALVESTA_STATEDIR}/tmp\")
    string(REGEX REPLACE \"=.*\" \"\" name \"\${link}\")
    string(REGEX REPLACE \"^[^=]*=\" \"\" target \"\${link}\")
    message(STATUS \"Installing: \${root}/\${name} -> \${target}\")
    file(REMOVE \"\${root}/\${name}\")
    file(CREATE_LINK \"\${target}\" \"\${root}/\${name}\" SYMBOLIC)
  endforeach()
")

# The state and log directories of an install without the package (the package's postinst
# makes them instead; the pre-build script below takes them out of the package).
foreach(dir ${HALVESTA_STATEDIR} ${HALVESTA_STATEDIR}/tmp)
  install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
install(DIRECTORY DESTINATION ${HALVESTA_LOGDIR}
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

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
set(CPACK_PACKAGE_CONTACT "${HALVESTA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVESTA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CDR and PCAP indexing, compression, backup and retention daemon")
# The summary is the synopsis line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Halvesta looks after the call detail records (CDR) and packet captures
(PCAP) that softswitches write on the same host: it indexes them in a
local SQLite database, compresses them, backs them up to FTP, SFTP or
cloud storage as verified day archives, deletes data past its retention,
reports its status to a PostgreSQL table shared by a cluster of servers
and answers a JSON control API over HTTP(S).")
# The Debian revision: the changelog's latest entry names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Shared libraries from dpkg-shlibdeps; the external tools the configuration names by hand
# (bash, coreutils, findutils, grep, gzip and tar are essential and always there); the systemd
# helpers of the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mawk, tshark, wireshark-common, zip, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_prune.cmake)
include(CPack)
