# Installs the files that name the prefix actually used (cmake --install
# --prefix, make install PREFIX=, or the package's), which is only known at
# install time: the man pages, with the documentation's paths, and the
# pkg-config file. Needs the MV_* variables set before it.
set(docroot "${CMAKE_INSTALL_PREFIX}/${MV_DOCROOT}")
foreach(section 1 3)
  file(GLOB pages "${MV_SOURCE_DIR}/docs/*.${section}")
  foreach(source ${pages})
    get_filename_component(page "${source}" NAME)
    file(READ "${source}" text)
    string(REPLACE "/usr/share/doc/" "${docroot}/" text "${text}")
    file(WRITE "${MV_BINARY_DIR}/man/${page}" "${text}")
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${MV_MANDIR}/man${section}"
         TYPE FILE FILES "${MV_BINARY_DIR}/man/${page}")
  endforeach()
endforeach()

set(CMAKE_INSTALL_LIBDIR "${MV_LIBDIR}")
set(CMAKE_INSTALL_INCLUDEDIR "${MV_INCLUDEDIR}")
set(PROJECT_VERSION "${MV_VERSION}")
configure_file("${MV_SOURCE_DIR}/cmake/manifest-verify.pc.in"
               "${MV_BINARY_DIR}/pkgconfig/manifest-verify.pc" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${MV_LIBDIR}/pkgconfig"
     TYPE FILE FILES "${MV_BINARY_DIR}/pkgconfig/manifest-verify.pc")
