# Installs the files that name the prefix actually used (cmake --install
# --prefix, make install PREFIX=, or the package's), which is only known at
# install time: the man pages, with the documentation's paths, the
# pkg-config file, and the systemd service, with the program's path. Needs
# the MV_* variables set before it.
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

# The service runs the installed program: its ExecStart names
# /usr/bin/manifest-install, the package's path, and is given this
# prefix's instead. The timer is copied as it is.
if(IS_ABSOLUTE "${MV_BINDIR}")
  set(bindir "${MV_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${MV_BINDIR}")
endif()
set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(READ "${MV_SOURCE_DIR}/systemd/manifest-install-update.service" text)
set(packaged "\nExecStart=/usr/bin/manifest-install ")
string(FIND "${text}" "${packaged}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "systemd/manifest-install-update.service: no line "
                      "'ExecStart=/usr/bin/manifest-install ...' to give the installed path")
endif()
string(REPLACE "${packaged}" "\nExecStart=${bindir}/manifest-install " text "${text}")
file(WRITE "${MV_BINARY_DIR}/systemd/manifest-install-update.service" "${text}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${MV_BINARY_DIR}/systemd/manifest-install-update.service"
           "${MV_SOURCE_DIR}/systemd/manifest-install-update.timer")
