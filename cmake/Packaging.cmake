# The Debian package (cpack -G DEB in a build folder): the hub, its configuration generator and
# the node agent, the systemd unit, a default configuration written by the hub's own generator,
# the copyright file and the changelog. The post-install step makes the service's user, folders,
# a self-signed certificate and DH parameters (scripts/debian/postinst).

set(SERVERHUB_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/scripts/debian)
set(SERVERHUB_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)

install(TARGETS serverhub serverhub-default-config serverhub-agent RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/serverhub.service DESTINATION /lib/systemd/system)

# The configuration: every key with its comment, the required ones pointing at the files the
# post-install step makes.
add_custom_command(
  OUTPUT ${SERVERHUB_PACKAGE_DIR}/serverhub.conf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SERVERHUB_PACKAGE_DIR}
  COMMAND $<TARGET_FILE:serverhub-default-config> --set port-wss=443 --set cert-authority=/etc/serverhub/cert.pem
          --set tls.certificate=/etc/serverhub/cert.pem --set tls.private-key=/etc/serverhub/key.pem
          --set tls.dh-params=/var/lib/serverhub/dh.pem ${SERVERHUB_PACKAGE_DIR}/serverhub.conf
  DEPENDS serverhub-default-config
  COMMENT "Writing the packaged configuration")
# Compressed as Debian's policy wants it (-n: no name or time stamp, so that builds repeat).
add_custom_command(
  OUTPUT ${SERVERHUB_PACKAGE_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SERVERHUB_PACKAGE_DIR}
  COMMAND gzip -9n -c ${SERVERHUB_DEBIAN_DIR}/changelog > ${SERVERHUB_PACKAGE_DIR}/changelog.gz
  DEPENDS ${SERVERHUB_DEBIAN_DIR}/changelog
  COMMENT "Compressing the changelog")
add_custom_target(package_files ALL DEPENDS ${SERVERHUB_PACKAGE_DIR}/serverhub.conf ${SERVERHUB_PACKAGE_DIR}/changelog.gz)

install(FILES ${SERVERHUB_PACKAGE_DIR}/serverhub.conf DESTINATION /etc/serverhub)
install(FILES ${SERVERHUB_DEBIAN_DIR}/copyright DESTINATION share/doc/serverhub)
install(FILES ${SERVERHUB_PACKAGE_DIR}/changelog.gz DESTINATION share/doc/serverhub)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/serverhub)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME serverhub)
set(CPACK_PACKAGE_VERSION 0.7.0)
set(CPACK_PACKAGE_CONTACT "Server hub developers <maintainers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTPS and secure WebSocket hub for linked back-end nodes")
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon with one TLS port that speaks HTTPS and secure WebSocket.\n\
Back-end nodes register a name, link to the hub over secure WebSocket\n\
and announce their endpoints; outside clients and HTTPS requests are\n\
relayed to them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${SERVERHUB_DEBIAN_DIR}/postinst ${SERVERHUB_DEBIAN_DIR}/prerm ${SERVERHUB_DEBIAN_DIR}/postrm
    ${SERVERHUB_DEBIAN_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
