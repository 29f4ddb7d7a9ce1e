# `cmake --install` and the Debian package. What goes where (under the prefix, /usr for the package):
#   bin/s3sim                            the tool
#   lib/s3sim/SataS3Save.efi             the shipped image, which s3sim loads by default
#   lib/s3sim/SataS3SaveHost.so          the host module built from the same sources (--image host)
#   share/doc/s3sim/examples/*.json      the scenario files
#   share/doc/s3sim/scenario.md          the scenario format
#   share/man/man1/s3sim.1               the man page
#   share/s3sim/scenario.schema.json     the JSON Schema of the scenario format
#   share/bash-completion/completions/s3sim, share/zsh/vendor-completions/_s3sim,
#   share/fish/vendor_completions.d/s3sim.fish   shell completion
# s3sim finds the two images relative to its own directory (sim/loader/ModulePaths.cpp), so the tree works
# under any prefix or root it is unpacked to.
install(TARGETS s3sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS SataS3SaveHost LIBRARY DESTINATION ${SATA_S3_INSTALL_IMAGEDIR})
get_target_property(SATA_S3_EFI_IMAGE_FILE SataS3SaveEfi IMAGE_FILE)
install(FILES ${SATA_S3_EFI_IMAGE_FILE} DESTINATION ${SATA_S3_INSTALL_IMAGEDIR})

set(SATA_S3_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/s3sim)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${SATA_S3_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json")
install(FILES ${CMAKE_SOURCE_DIR}/docs/scenario.md DESTINATION ${SATA_S3_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/scenario.schema.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/s3sim)
install(FILES ${CMAKE_SOURCE_DIR}/tools/completions/s3sim.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME s3sim)
install(FILES ${CMAKE_SOURCE_DIR}/tools/completions/_s3sim DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/tools/completions/s3sim.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
# The man page is installed compressed, as man-db and Debian expect; -n keeps the build reproducible.
set(SATA_S3_MAN_PAGE ${CMAKE_BINARY_DIR}/s3sim.1.gz)
add_custom_command(OUTPUT ${SATA_S3_MAN_PAGE}
                   COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/docs/s3sim.1 > ${SATA_S3_MAN_PAGE}
                   DEPENDS ${CMAKE_SOURCE_DIR}/docs/s3sim.1
                   COMMENT "Compressing the man page")
add_custom_target(s3sim_man_page ALL DEPENDS ${SATA_S3_MAN_PAGE})
install(FILES ${SATA_S3_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# `cpack -G DEB` in the build directory writes s3sim_<version>_amd64.deb. Its dependencies are what
# dpkg-shlibdeps finds s3sim linked against (the C and C++ runtimes and fmt); the host module and the
# PE32+ image need nothing of the system.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME s3sim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "SataS3Save developers")
set(CPACK_PACKAGE_CONTACT "SataS3Save developers <s3sim@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runs the SataS3Save SMM driver through boot and S3 cycles on a host platform")
set(CPACK_PACKAGE_DESCRIPTION "s3sim plays scenario files on a simulated platform with the SataS3Save driver, \
exactly as built (the PE32+ image SataS3Save.efi, which the package carries, or a host module built from the same \
sources), prints a trace of every step and reports which PCI registers came back after the resume.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
include(CPack)
