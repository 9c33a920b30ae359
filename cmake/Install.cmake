# SPDX-License-Identifier: Apache-2.0
# Install rules: what `cmake --install` puts on a board, and what the Debian
# package of debian/ ships, since debhelper installs through these rules.
#
# A system daemon with fixed paths under /etc and /mnt: /usr is the prefix
# unless one is given; the unit's ExecStart and the manual page are
# configured with the prefix's sbin directory.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# systemd's own answer where it has one: /lib/systemd/system on Debian 12,
# the only place Debian 12's debhelper looks for units to enable and start.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_get_variable(tarnvale_pc_unit_dir systemd systemdsystemunitdir)
endif()
if(NOT tarnvale_pc_unit_dir)
    set(tarnvale_pc_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(TARNVALE_SYSTEMD_UNIT_DIR ${tarnvale_pc_unit_dir} CACHE PATH
    "Directory of the systemd unit (default: systemdsystemunitdir of systemd.pc)")

# node_exporter's textfile directory on Debian, where a link to the daemon's
# metrics file publishes it once prometheus-node-exporter is installed, in
# either install order: shipped in the package, the link goes with it.
set(TARNVALE_TEXTFILE_DIR /var/lib/prometheus/node-exporter CACHE PATH
    "node_exporter's textfile directory, which gets a link to the metrics file")

find_program(TARNVALE_SCDOC scdoc)

set(tarnvale_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(tarnvale_generated_dir ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS tarnvale RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The daemon and the record's rotation use these exact paths, whatever the
# prefix.
install(FILES ${tarnvale_packaging_dir}/tarn-vale-params.ini DESTINATION /etc/tarn-vale)
install(FILES ${tarnvale_packaging_dir}/tarnvale.logrotate DESTINATION /etc/logrotate.d
        RENAME tarnvale)

configure_file(${tarnvale_packaging_dir}/tarnvale.service.in
               ${tarnvale_generated_dir}/tarnvale.service @ONLY)
install(FILES ${tarnvale_generated_dir}/tarnvale.service DESTINATION ${TARNVALE_SYSTEMD_UNIT_DIR})
file(CREATE_LINK /run/tarnvale/tarnvale.prom ${tarnvale_generated_dir}/tarnvale.prom SYMBOLIC)
install(FILES ${tarnvale_generated_dir}/tarnvale.prom DESTINATION ${TARNVALE_TEXTFILE_DIR})

# The manual page is needed where the daemon is installed or packaged; a
# build that only tests or fuzzes goes without scdoc, and its install stops.
configure_file(${tarnvale_packaging_dir}/tarnvale.8.scd.in ${tarnvale_generated_dir}/tarnvale.8.scd
               @ONLY)
if(TARNVALE_SCDOC)
    add_custom_command(OUTPUT ${tarnvale_generated_dir}/tarnvale.8
        COMMAND ${TARNVALE_SCDOC} < ${tarnvale_generated_dir}/tarnvale.8.scd
                > ${tarnvale_generated_dir}/tarnvale.8
        DEPENDS ${tarnvale_generated_dir}/tarnvale.8.scd
        COMMENT "Manual page tarnvale(8)")
    add_custom_target(tarnvale_manpage ALL DEPENDS ${tarnvale_generated_dir}/tarnvale.8)
    install(FILES ${tarnvale_generated_dir}/tarnvale.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
    message(STATUS "scdoc not found: no manual page, and 'cmake --install' stops"
                   " (install it with 'apt-get install scdoc')")
    install(CODE "message(FATAL_ERROR \"scdoc not found, needed for the manual page: install it with 'apt-get install scdoc'.\")")
endif()

install(FILES ${tarnvale_packaging_dir}/tarnvale.tmpfiles.example
              ${tarnvale_packaging_dir}/61-tarnvale-modem.rules.example
              ${tarnvale_packaging_dir}/tarnvale.rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
