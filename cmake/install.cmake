# Install rules and the Debian package built from them (CPack's DEB generator).
#
#   cmake --install <build> [--prefix /usr]     the files below
#   cpack --config <build>/CPackConfig.cmake    dozorovudid_<version>_amd64.deb
#
# With the prefix /usr (the package's) the configuration goes to /etc and the unit to
# /lib/systemd/system, where Debian 12 keeps them; with any other prefix both stay under it.
include(GNUInstallDirs)

set(DOZ_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dozorovudid)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(DOZ_SYSTEMD_UNIT_DIR /lib/systemd/system)
else()
  set(DOZ_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(DOZ_MAINTAINER "dozorovudid maintainers <dozorovudid@example.org>")
string(TIMESTAMP DOZ_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

configure_file(${PROJECT_SOURCE_DIR}/packaging/dozorovudid@.service.in
               ${DOZ_DOC_DIR}/dozorovudid@.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${DOZ_DOC_DIR}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/conffiles.in
               ${PROJECT_BINARY_DIR}/packaging/conffiles @ONLY)

install(TARGETS dozorovudid dozorovudid-tap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DOZ_DOC_DIR}/dozorovudid@.service DESTINATION ${DOZ_SYSTEMD_UNIT_DIR})
# The package's maintainer scripts give the directory and the example to the group
# dozorovudid (modes 2750 and 0640); the example itself holds no secret.
install(FILES ${DOZ_DOC_DIR}/example.toml DESTINATION ${DOZ_CONFIG_DIR})
install(FILES ${DOZ_DOC_DIR}/dozorovudid.1.gz ${DOZ_DOC_DIR}/dozorovudid-tap.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${DOZ_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dozorovudid)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DOZ_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The summary, then the long description; CPack indents it and turns the blank line into
# the paragraph separator of a control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sensor that reports every HTTP request a web server receives
dozorovudid learns of every HTTP request a web server receives, from live
capture, an nginx or Apache access log, or a request list, and delivers one
record per request to NATS, a gRPC service or an HTTPS log-analysis service.

The unit dozorovudid@NAME runs one sensor per configuration file
/etc/dozorovudid/NAME.toml as an unprivileged user.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
