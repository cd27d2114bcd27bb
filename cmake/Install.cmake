# What `cmake --install` puts where, and the two Debian packages (CPack components) of the same set:
# `quillbox`, the client (component `client`), and `quillbox-server`, the service with its systemd unit
# (component `server`), so that a client's machine gets neither the service nor the libraries only the
# service loads (libpq, libsystemd).
include(GNUInstallDirs)

# Debian installs man pages and changelogs gzip-compressed, without the name and time stamp gzip
# would otherwise store, so that the same source always gives the same package.
find_program(QUILLBOX_GZIP gzip REQUIRED)
set(QUILLBOX_COMPRESSED_DIR ${PROJECT_BINARY_DIR}/compressed)
set(QUILLBOX_COMPRESSED_FILES)
foreach(source man/quillbox.1 man/quillbox-server.1 packaging/changelog docs/self-hosting.md)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${QUILLBOX_COMPRESSED_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${QUILLBOX_COMPRESSED_DIR}/${name}
    COMMAND ${QUILLBOX_GZIP} -9 --no-name --force ${QUILLBOX_COMPRESSED_DIR}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND QUILLBOX_COMPRESSED_FILES ${QUILLBOX_COMPRESSED_DIR}/${name}.gz)
endforeach()
add_custom_target(quillbox_compressed_docs ALL DEPENDS ${QUILLBOX_COMPRESSED_FILES})

install(TARGETS quillbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS quillbox-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${QUILLBOX_COMPRESSED_DIR}/quillbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${QUILLBOX_COMPRESSED_DIR}/quillbox-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES completions/quillbox.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quillbox
        COMPONENT client)
# zsh searches <prefix>/share/zsh/site-functions for /usr/local, but Debian's zsh reads the completions
# of packages from /usr/share/zsh/vendor-completions only. The prefix is known only when installing
# (CPack installs the package's files under /usr whatever the build's prefix), so the folder is chosen then.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(quillbox_zsh_folder vendor-completions)
  else()
    set(quillbox_zsh_folder site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${quillbox_zsh_folder}\"
       TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/completions/_quillbox\")
" COMPONENT client)
# fish reads <dir>/fish/vendor_completions.d for every <dir> of XDG_DATA_DIRS, which defaults to
# /usr/share alone; for another prefix its share folder must be in XDG_DATA_DIRS (see the README).
install(FILES completions/quillbox.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT client)
# Each package has its documentation folder, named after it, with the copyright and changelog Debian
# requires; the operators' guide goes with the service.
install(FILES packaging/copyright ${QUILLBOX_COMPRESSED_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillbox COMPONENT client)
install(FILES packaging/copyright ${QUILLBOX_COMPRESSED_DIR}/changelog.gz ${QUILLBOX_COMPRESSED_DIR}/self-hosting.md.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillbox-server COMPONENT server)
# The service's systemd unit, installed disabled. It names the installed program, whose folder is known
# only when installing, so it is written then; systemd reads units from <prefix>/lib/systemd/system for
# /usr and /usr/local alike.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/quillbox-server.service.in\" quillbox_unit)
  string(REPLACE @QUILLBOX_SERVER_PATH@ \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillbox-server\"
         quillbox_unit \"\${quillbox_unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/systemd/quillbox-server.service\" \"\${quillbox_unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/systemd/quillbox-server.service\")
  # Answers to lintian's notes (each explained in the file), for the Debian package, installed under /usr.
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\"
         TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/packaging/quillbox-server/lintian-overrides\" RENAME quillbox-server)
  endif()
" COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillbox developers <dev@quillbox.app>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Both packages come from one source, whose changelog each ships.
set(CPACK_DEBIAN_PACKAGE_SOURCE quillbox)
# The shared libraries each package's programs load become its dependencies by themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Maintainer scripts executable and control files read-only, as dpkg-deb expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quillbox)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "share end-to-end-encrypted notes from the command line
quillbox seals a text locally under a password, uploads only the
ciphertext to a note service and prints a share URL whose fragment carries
the password. It reads such URLs back, and deletes and reports notes.")
# The bash completion uses bash-completion's helpers.
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS bash-completion)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillbox-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "reference note service for quillbox
quillbox-server stores the sealed notes quillbox creates, never their
text or password, enforces their expiry and view limits, serves the
browser pages, and takes abuse reports. It keeps its notes in SQLite, or in
PostgreSQL for several instances, and runs as a sandboxed systemd service,
installed disabled.")
# The unit's scripts, in the form Debian's own helpers write: the unit stays disabled until the
# operator enables it, a running service restarts after an upgrade, a purge removes its state.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/quillbox-server/postinst
    ${PROJECT_SOURCE_DIR}/packaging/quillbox-server/prerm
    ${PROJECT_SOURCE_DIR}/packaging/quillbox-server/postrm)
include(CPack)
