# SPDX-License-Identifier: BSD-2-Clause
# `cmake --install` and the Debian package. What goes where (under the prefix, /usr for the package):
#   bin/s3sim                            the tool
#   libexec/s3sim/SataS3Save.efi         the shipped image, which s3sim loads by default
#   libexec/s3sim/SataS3SaveHost.so      the host module built from the same sources (--image host)
#   share/doc/s3sim/examples/*.json      the scenario files (and dumps/, the configuration dumps they import)
#   share/doc/s3sim/scenario.md          the scenario format, its links and commands those of the installed tree
#   share/doc/s3sim/copyright            the licence (BSD-2-Clause), in Debian's machine-readable form
#   share/man/man1/s3sim.1               the man page, and share/man/man5/s3sim-scenario.5, the format's
#   share/s3sim/scenario.schema.json     the JSON Schema of the scenario format
#   share/bash-completion/completions/s3sim, share/zsh/vendor-completions/_s3sim,
#   share/fish/vendor_completions.d/s3sim.fish   shell completion
# s3sim finds the two images relative to its own directory (sim/loader/ModulePaths.cpp), so the tree works
# under any prefix or root it is unpacked to. The images are not libraries anyone links: they live in a
# directory of the tool's own outside lib/, which the dynamic linker's cache never needs to know.
install(TARGETS s3sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS SataS3SaveHost LIBRARY DESTINATION ${SATA_S3_INSTALL_IMAGEDIR})
get_target_property(SATA_S3_EFI_IMAGE_FILE SataS3SaveEfi IMAGE_FILE)
install(FILES ${SATA_S3_EFI_IMAGE_FILE} DESTINATION ${SATA_S3_INSTALL_IMAGEDIR})

set(SATA_S3_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/s3sim)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${SATA_S3_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json" PATTERN "*.txt")
file(RELATIVE_PATH SATA_S3_SCHEMA_FROM_DOCDIR "/${SATA_S3_INSTALL_DOCDIR}" "/${CMAKE_INSTALL_DATAROOTDIR}/s3sim")
configure_file(${CMAKE_SOURCE_DIR}/cmake/InstallDocs.cmake.in ${CMAKE_BINARY_DIR}/InstallDocs.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/InstallDocs.cmake)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${SATA_S3_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/scenario.schema.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/s3sim)
install(FILES ${CMAKE_SOURCE_DIR}/tools/completions/s3sim.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME s3sim)
install(FILES ${CMAKE_SOURCE_DIR}/tools/completions/_s3sim DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/tools/completions/s3sim.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
# The man pages are installed compressed, as man-db and Debian expect; -n keeps the build reproducible.
set(SATA_S3_MAN_PAGES)
foreach(page s3sim.1 s3sim-scenario.5)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(compressed ${CMAKE_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/docs/${page} > ${compressed}
                     DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page}
                     COMMENT "Compressing the man page ${page}")
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND SATA_S3_MAN_PAGES ${compressed})
endforeach()
add_custom_target(s3sim_man_page ALL DEPENDS ${SATA_S3_MAN_PAGES})
# Everything the install rules take from the build: what the package test builds before cpack.
add_custom_target(s3sim_installed_files DEPENDS s3sim SataS3SaveHost SataS3SaveEfi s3sim_man_page)

# The Debian package: `cpack --preset deb` after the release preset's build writes
# build/release/package/s3sim_<version>_amd64.deb, stripped. Its dependencies are what dpkg-shlibdeps finds
# s3sim linked against (the C and C++ runtimes, fmt, capstone); the host module and the PE32+ image need
# nothing of the system. A package from another build type is refused: it would ship unoptimised, unstripped
# debug binaries under a release's version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME s3sim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The SataS3Save authors")
# Who answers for the package: a site that builds it for its own machines sets its own contact here.
set(SATA_S3_PACKAGE_MAINTAINER "The SataS3Save authors <maintainers@sata-s3-save.example>"
    CACHE STRING "The Debian package's Maintainer field: a name and an address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SATA_S3_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runs the SataS3Save SMM driver through boot and S3 cycles on a host platform")
set(CPACK_PACKAGE_DESCRIPTION "s3sim plays scenario files on a simulated platform with the SataS3Save driver, \
exactly as built (the PE32+ image SataS3Save.efi, which the package carries, or a host module built from the same \
sources), prints a trace of every step and reports which PCI registers came back after the resume.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
configure_file(${CMAKE_SOURCE_DIR}/cmake/CPackProject.cmake.in ${CMAKE_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProject.cmake)
include(CPack)
