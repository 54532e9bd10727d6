# What `cmake --install` puts where, and the packages `cpack` makes from it:
# in a Windows build a zip of the executable and its documents, elsewhere a
# Debian package. Both take their version from project().
set(SCRIVLANE_MAINTAINER "The scrivlane developers <maintainers@scrivlane.example>"
  CACHE STRING "Maintainer named in the packages and the Debian changelog")
set(SCRIVLANE_AGENTS_DOC ${PROJECT_SOURCE_DIR}/docs/agents.md)
if(NOT EXISTS ${SCRIVLANE_AGENTS_DOC})
  # Only packaging needs it, so the build goes on; cpack stops at this file.
  message(WARNING "docs/agents.md is missing: the program builds, but cpack cannot make a package")
endif()

if(WIN32)
  install(TARGETS scrivlane RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES ${SCRIVLANE_AGENTS_DOC} DESTINATION docs)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  set(SCRIVLANE_PACKAGE_FILE ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_FILE_NAME}.zip)
else()
  include(GNUInstallDirs)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
  install(TARGETS scrivlane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md ${SCRIVLANE_AGENTS_DOC} packaging/copyright DESTINATION ${doc_dir})
  # The handler of web+scrivlane: links, which the tool opens when it starts
  # the relay; xdg-open finds it through the MIME cache that
  # desktop-file-utils' trigger rebuilds.
  install(FILES packaging/scrivlane-app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  # Debian keeps the changelog and manual pages compressed; -n leaves the
  # name and time out of the gzip header, so rebuilds give the same bytes.
  # The project makes the package itself and its version has no Debian
  # revision (a native package), so the changelog is changelog.gz, not
  # changelog.Debian.gz.
  find_program(SCRIVLANE_GZIP gzip REQUIRED)
  set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)
  configure_file(packaging/changelog.in ${pkg_dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${pkg_dir}/changelog.gz
    COMMAND ${SCRIVLANE_GZIP} -9nf -k ${pkg_dir}/changelog
    DEPENDS ${pkg_dir}/changelog)
  configure_file(packaging/scrivlane.1.in ${pkg_dir}/scrivlane.1 @ONLY)
  add_custom_command(OUTPUT ${pkg_dir}/scrivlane.1.gz
    COMMAND ${SCRIVLANE_GZIP} -9nf -k ${pkg_dir}/scrivlane.1
    DEPENDS ${pkg_dir}/scrivlane.1)
  add_custom_target(scrivlane_package_docs ALL
    DEPENDS ${pkg_dir}/changelog.gz ${pkg_dir}/scrivlane.1.gz)
  install(FILES ${pkg_dir}/changelog.gz DESTINATION ${doc_dir})
  install(FILES ${pkg_dir}/scrivlane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  find_program(SCRIVLANE_DPKG dpkg)
  if(SCRIVLANE_DPKG)
    execute_process(COMMAND ${SCRIVLANE_DPKG} --print-architecture
      OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(deb_arch amd64)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  set(CPACK_DEBIAN_FILE_NAME ${PROJECT_NAME}_${PROJECT_VERSION}_${deb_arch}.deb)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends comes from what the installed executable links (dpkg-shlibdeps),
  # so it follows the link instead of a hand-kept list.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The browser app is opened through xdg-open; without it the tool still works.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils")
  # CPack puts the summary line in front.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"scrivlane lets a software agent edit an HTML document that a person is
editing at the same time in a browser app. The agent reads the document,
finds text in its body and replaces one occurrence at a time; every
replacement names the version of the file the agent last saw, and is
refused, showing what changed, when the file has changed since. Only body
text is matched or changed, new text is escaped for HTML, and the file is
replaced atomically.

The same executable runs a small local relay on 127.0.0.1 through which
the browser app and the agent hear of each other's saves.")
  set(SCRIVLANE_PACKAGE_FILE ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})
endif()

set(CPACK_PACKAGE_VENDOR "The scrivlane developers")
# MIT; the Debian package says so in its copyright file (as "Expat", Debian's
# name for it).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT ${SCRIVLANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "edit an HTML document together with a person in a browser")
set(CPACK_STRIP_FILES ON)
# Not the builder's umask: a package's folders are 0755 wherever it is made.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
