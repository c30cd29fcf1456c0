# Puts LICENSE at the top of a package's tree (the tarball's), beside bin/.
get_filename_component(vlq_source ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(INSTALL ${vlq_source}/LICENSE DESTINATION $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX})
