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
    pkg_get_variable(tarnvale_pc_tmpfiles_dir systemd tmpfilesdir)
    pkg_check_modules(tarnvale_systemd QUIET systemd)
endif()
if(NOT tarnvale_pc_unit_dir)
    set(tarnvale_pc_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
if(NOT tarnvale_pc_tmpfiles_dir)
    set(tarnvale_pc_tmpfiles_dir ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)
endif()
set(TARNVALE_SYSTEMD_UNIT_DIR ${tarnvale_pc_unit_dir} CACHE PATH
    "Directory of the systemd unit (default: systemdsystemunitdir of systemd.pc)")
set(TARNVALE_TMPFILES_DIR ${tarnvale_pc_tmpfiles_dir} CACHE PATH
    "Directory of the package's tmpfiles.d snippet (default: tmpfilesdir of systemd.pc)")

# A crash loop's restarts: systemd 254 and later lengthen the delay at each
# restart, up to five minutes (5 s, 11 s, 26 s, 58 s, 2 min 12 s, then 5 min),
# about 300 starts a day; systemd 252 (Debian 12) has one fixed delay only,
# which 30 s makes about 2,900 a day. Neither ever gives the watch up.
if(tarnvale_systemd_VERSION VERSION_GREATER_EQUAL 254)
    set(TARNVALE_RESTART_DELAY "RestartSec=5s\nRestartSteps=5\nRestartMaxDelaySec=5min")
    set(TARNVALE_RESTART_DELAY_TEXT
        "5 s at first, growing at each restart (11 s, 26 s, 58 s, 2 min 12 s) to 5 minutes, about 300 starts a day (the unit's *RestartSteps=* and *RestartMaxDelaySec=*).")
    set(TARNVALE_RESTART_DELAY_CYCLE "5 s, up to 5 minutes once restarts have grown it")
else()
    set(TARNVALE_RESTART_DELAY "RestartSec=30s")
    set(TARNVALE_RESTART_DELAY_TEXT
        "30 s, the unit's *RestartSec=* (this systemd has no growing delay): about 2,900 starts a day.")
    set(TARNVALE_RESTART_DELAY_CYCLE "30 s")
endif()

# node_exporter's textfile directory on Debian. The package ships nothing
# there: the directory is prometheus-node-exporter's, whose purge deletes it
# whole. The maintainer scripts link the metrics files into it whenever it
# exists (at install, and whenever prometheus-node-exporter is installed
# again, by a dpkg trigger on the directory) and take the links away on
# removal.
set(TARNVALE_TEXTFILE_DIR /var/lib/prometheus/node-exporter CACHE PATH
    "node_exporter's textfile directory, which gets links to the metrics files")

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
# From boot on, the metrics file's directory, root's alone, and an empty file
# there until the daemon first replaces it: the link to it never dangles.
install(FILES ${tarnvale_packaging_dir}/tarnvale-metrics.tmpfiles DESTINATION ${TARNVALE_TMPFILES_DIR}
        RENAME tarnvale-metrics.conf)
# The fact that the package is installed here, so its daemon is expected to
# publish: a fleet tells a missing watch from a board without tarnvale.
configure_file(${tarnvale_packaging_dir}/tarnvale-package.prom.in
               ${tarnvale_generated_dir}/tarnvale-package.prom @ONLY)
install(FILES ${tarnvale_generated_dir}/tarnvale-package.prom
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnvale)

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
