# What `make install` and `make package` put in place: the tool and its
# manual page. The Debian package (CPack) installs the same files under /usr
# and takes its library dependencies from the built executable.
include(GNUInstallDirs)
install(TARGETS merkfix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/merkfix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merkfix)
set(CPACK_PACKAGE_VENDOR "merkfix")
set(CPACK_PACKAGE_CONTACT "merkfix maintainers <merkfix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "offline tool for the data files of a versioned store of binary hash trees")
set(CPACK_PACKAGE_DESCRIPTION
    "Rebuilds a tree's SHA-256 hashes from its stripped record files on every processor, \
checks full record files in place, strips them back to their hash-less form, and reads \
the store's snapshot metadata and log segments.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
