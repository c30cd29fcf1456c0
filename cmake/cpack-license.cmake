# Puts LICENSE and README.md at the top of a package's tree (the tarball's),
# beside bin/, where they are read first once it is unpacked.
get_filename_component(vlq_source ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(INSTALL ${vlq_source}/LICENSE ${vlq_source}/README.md DESTINATION $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX})
