# Puts the package's lintian overrides where lintian reads them, in the .deb
# alone: an install from source or the tarball has no use for them. CPack
# stages the .deb's tree in DESTDIR, which file(INSTALL) puts before an
# absolute destination; without one it would write to the system's own /usr.
if("$ENV{DESTDIR}" STREQUAL "")
  message(FATAL_ERROR "CPack gave the .deb's tree no DESTDIR")
endif()
get_filename_component(vlq_source ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(INSTALL ${vlq_source}/doc/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME vlq)
