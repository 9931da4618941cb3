# `cmake --install`: the program, its systemd units, the environment file templates, the man page
# and the operator documentation, where Debian (and GNUInstallDirs) expect them. With the prefix
# /usr the configuration goes to /etc; the units name the installed program's path.
find_package(PkgConfig QUIET)
set(velmor_unit_dir_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
if(PKG_CONFIG_FOUND AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(velmor_pc_unit_dir systemd systemdsystemunitdir)
  if(velmor_pc_unit_dir)
    set(velmor_unit_dir_default ${velmor_pc_unit_dir})
  endif()
endif()
set(VELMOR_SYSTEMD_UNIT_DIR ${velmor_unit_dir_default} CACHE PATH "where the systemd units are installed")
set(VELMOR_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kalto CACHE PATH "directory of the environment files")
set(VELMOR_LIBEXEC_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmor)

set(VELMOR_BIN ${CMAKE_INSTALL_FULL_SBINDIR}/velmor)
foreach(unit velmor velmor-relay velmor-ttyd)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/${unit}.service.in ${PROJECT_BINARY_DIR}/deploy/${unit}.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/deploy/${unit}.service DESTINATION ${VELMOR_SYSTEMD_UNIT_DIR})
endforeach()

# A program built elsewhere (tested, then packaged without compiling it again) or this tree's.
set(VELMOR_PREBUILT_PROGRAM "" CACHE FILEPATH "install this velmor binary instead of building one")
if(VELMOR_PREBUILT_PROGRAM)
  install(PROGRAMS ${VELMOR_PREBUILT_PROGRAM} DESTINATION ${CMAKE_INSTALL_SBINDIR})
else()
  install(TARGETS velmor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/webterm-attach DESTINATION ${VELMOR_LIBEXEC_DIR})
# Secrets go into these: readable by root alone.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/velmor.env.example RENAME velmor.env
        DESTINATION ${VELMOR_CONF_DIR} PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/velmor-relay.env.example RENAME velmor-relay.env
        DESTINATION ${VELMOR_CONF_DIR} PERMISSIONS OWNER_READ OWNER_WRITE)
configure_file(${PROJECT_SOURCE_DIR}/docs/velmor.8.in ${PROJECT_BINARY_DIR}/docs/velmor.8 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/docs/velmor.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/audit.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/Caddyfile ${PROJECT_SOURCE_DIR}/deploy/nginx-velmor-relay.conf
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/velmor-rules.yml ${PROJECT_SOURCE_DIR}/deploy/grafana/velmor-grafana.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
