# What is installed, and the packages CPack makes of it: for Linux a tarball, a Debian package and
# an RPM, each for the architecture built; for Windows a zip.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME parmconv)
set(CPACK_PACKAGE_VENDOR "The parmconv developers")
set(CPACK_PACKAGE_CONTACT "The parmconv developers <parmconv@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert the Parm file to its new layout")
set(CPACK_PACKAGE_DESCRIPTION "\
parmconv rewrites the Parm file calparm.dat in the current directory from its\n\
old layout of 197 bytes to its new layout of 342 bytes. The rewrite is atomic:\n\
the file is always either its old content or its complete new content, and\n\
the exit status tells a script what happened. parmconv-all converts every\n\
installation under a directory in one process.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # parmconv.exe at the top of the folder, so that the folder can go on PATH, with the README,
  # the Windows notes and the manual pages as text for Windows readers.
  install(TARGETS parmconv parmconv-all RUNTIME DESTINATION .)
  configure_file(README.md README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(doc/windows.md WINDOWS.txt @ONLY NEWLINE_STYLE CRLF)
  find_program(GROFF groff REQUIRED)
  foreach(page parmconv parmconv-all)
    add_custom_command(OUTPUT ${page}.txt
      COMMAND sh -c "\"$0\" -man -Tascii -P-cbou \"$1\" | sed 's/$/\\r/' > \"$2\""
              ${GROFF} ${PROJECT_SOURCE_DIR}/doc/${page}.1 ${page}.txt
      DEPENDS doc/${page}.1
      VERBATIM)
  endforeach()
  add_custom_target(manual_text ALL DEPENDS parmconv.txt parmconv-all.txt)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/WINDOWS.txt
                ${CMAKE_BINARY_DIR}/parmconv.txt
                ${CMAKE_BINARY_DIR}/parmconv-all.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME parmconv-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS parmconv parmconv-all RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/parmconv.1 doc/parmconv-all.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Each package system's name for the architecture built.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(architecture aarch64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    set(architecture x86_64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${architecture})
  set(CPACK_GENERATOR TGZ DEB RPM)
  set(CPACK_PACKAGE_FILE_NAME parmconv-${PROJECT_VERSION}-linux-${architecture})

  # The release is linked statically: no package depends on anything, not even on a dynamic
  # linker (rpmbuild would have the program require rtld(GNU_HASH)).
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
  set(CPACK_RPM_PACKAGE_GROUP "Applications/File")
  set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
  # rpmbuild would strip with the build machine's own tools, which do not know another
  # architecture (CPack has stripped the program already), and would add build-id links.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define __strip /bin/true\n%define _build_id_links none")
endif()
include(CPack)
