# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  if(IS_ABSOLUTE "${CPACK_QUOLLEX_LIBDIR}" OR IS_ABSOLUTE "${CPACK_QUOLLEX_BINDIR}")
    message(FATAL_ERROR "quollex: the Debian package needs relative install directories; "
                        "configure with -DCMAKE_INSTALL_PREFIX=/usr and the default "
                        "CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_BINDIR.")
  endif()
  if(CPACK_QUOLLEX_MULTIARCH AND NOT CPACK_QUOLLEX_PRELOAD_LIBDIR STREQUAL "lib/${CPACK_QUOLLEX_MULTIARCH}/quollex")
    message(FATAL_ERROR "quollex: the Debian package would put the libraries in "
                        "/usr/${CPACK_QUOLLEX_PRELOAD_LIBDIR}, not in "
                        "/usr/lib/${CPACK_QUOLLEX_MULTIARCH}/quollex. Configure the build with "
                        "-DCMAKE_INSTALL_PREFIX=/usr (and the default CMAKE_INSTALL_LIBDIR and "
                        "QUOLLEX_INSTALL_LIBDIR) and run cpack -G DEB again.")
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
