# Install rules and the Debian package (cpack -G DEB, or tools/package for
# both architectures).
#
# A system daemon with fixed paths under /etc and /mnt: /usr is the prefix
# unless one is given, and the package uses the same prefix as the unit's
# ExecStart, which is fixed when the unit is configured.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(tarnvale_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(tarnvale_examples_dir ${CMAKE_INSTALL_DATADIR}/doc/tarnvale/examples)

install(TARGETS tarnvale RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The daemon reads this exact path, whatever the prefix.
set(tarnvale_params_file /etc/tarn-vale/tarn-vale-params.ini)
install(FILES ${tarnvale_packaging_dir}/tarn-vale-params.ini DESTINATION /etc/tarn-vale)

configure_file(${tarnvale_packaging_dir}/tarnvale.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/tarnvale.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/tarnvale.service
        DESTINATION lib/systemd/system)

install(FILES ${tarnvale_packaging_dir}/tarnvale.tmpfiles.example
              ${tarnvale_packaging_dir}/61-tarnvale-modem.rules.example
        DESTINATION ${tarnvale_examples_dir})

# Debian architecture names of the two targets this project is built for.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(tarnvale_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(tarnvale_deb_arch amd64)
else()
    set(tarnvale_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

# Without the marker dpkg would overwrite an edited parameter file on upgrade.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${tarnvale_params_file}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "tarnvale watches the aging of a board's application processor and modem.
At the nominal PMIC voltage it records every aging check in
/mnt/data/tarnvale-record and starts each processor's compensation once its
aging degree reaches a threshold, the modem's by the AT command AT+QRAGING=1.
Its parameters come from /etc/tarn-vale/tarn-vale-params.ini.")
set(CPACK_PACKAGE_CONTACT "tarnvale maintainers <tarnvale@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tarnvale_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
    ${tarnvale_packaging_dir}/postinst
    ${tarnvale_packaging_dir}/prerm
    ${tarnvale_packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps picks the library directories and the objdump by the host
# architecture it is told, so a cross build's package needs it said.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/CPackProject.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${tarnvale_deb_arch})\n")
include(CPack)
