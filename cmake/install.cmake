# What `make install` and `make package` put in place: the tool, its manual
# page (compressed), and under share/doc/merkfix the copyright file and the
# changelog (compressed). The Debian package (CPack) installs the same files
# under /usr, with the tool stripped.
include(GNUInstallDirs)

# The maintainers' address: the package's Maintainer field and the contact of
# the changelog and the copyright file. This is the one place to change it.
set(MERKFIX_MAINTAINER "merkfix maintainers <maintainers@merkfix.org>")

set(MERKFIX_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
configure_file(${CMAKE_SOURCE_DIR}/doc/copyright.in ${MERKFIX_DOC_DIR}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/doc/changelog.in ${MERKFIX_DOC_DIR}/changelog @ONLY)
# gzip -9n: the best compression, and no name or time stamp in the header, so
# that the same sources give the same bytes.
add_custom_command(
  OUTPUT ${MERKFIX_DOC_DIR}/merkfix.1.gz ${MERKFIX_DOC_DIR}/changelog.gz
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/doc/merkfix.1' > merkfix.1.gz"
  COMMAND sh -c "gzip -9n -c changelog > changelog.gz"
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/merkfix.1 ${MERKFIX_DOC_DIR}/changelog
  WORKING_DIRECTORY ${MERKFIX_DOC_DIR}
  VERBATIM)
add_custom_target(merkfix_docs ALL DEPENDS ${MERKFIX_DOC_DIR}/merkfix.1.gz
                                           ${MERKFIX_DOC_DIR}/changelog.gz)

install(TARGETS merkfix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MERKFIX_DOC_DIR}/merkfix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MERKFIX_DOC_DIR}/copyright ${MERKFIX_DOC_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merkfix)
set(CPACK_PACKAGE_VENDOR "merkfix")
set(CPACK_PACKAGE_CONTACT "${MERKFIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MERKFIX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "offline tool for the data files of a versioned store of binary hash trees")
# Lines of at most 80 characters, as the package's description is shown.
# Every mode is named (the install test checks it against the help).
set(CPACK_PACKAGE_DESCRIPTION
    "Works offline on the record files of a versioned store of binary hash trees:\n\
refill rebuilds a tree's SHA-256 hashes from its stripped files on every\n\
processor, verify checks full record files in place, diff lists the keys\n\
where two trees differ, get looks keys up and prove proves what it finds,\n\
strip turns full files back into stripped ones, and roots and walver read\n\
the store's snapshot metadata and log segments.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads the dependencies from the dpkg database, which holds
  # no arm64 library on the build machine: make package-arm64 gives the cross
  # package the native package's Depends (cpack -D CPACK_DEBIAN_PACKAGE_DEPENDS,
  # from tools/arm64_depends.sh, which checks that they hold for both).
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
