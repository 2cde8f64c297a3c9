# Installs the man pages with the documentation path of the prefix actually
# used (cmake --install --prefix, make install PREFIX=, or the package's),
# which is only known at install time. Needs MV_SOURCE_DIR, MV_BINARY_DIR,
# MV_DOCDIR and MV_MANDIR (relative to the prefix).
set(docdir "${CMAKE_INSTALL_PREFIX}/${MV_DOCDIR}")
foreach(page manifest-verify.1 manifest-sign.1)
  file(READ "${MV_SOURCE_DIR}/docs/${page}" text)
  string(REPLACE "/usr/share/doc/manifest-verify" "${docdir}" text "${text}")
  file(WRITE "${MV_BINARY_DIR}/man/${page}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${MV_MANDIR}/man1"
       TYPE FILE FILES "${MV_BINARY_DIR}/man/${page}")
endforeach()
