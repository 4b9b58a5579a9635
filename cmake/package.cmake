# The Debian package: `make package` builds kluva_<version>_<arch>.deb with
# CPack. Its dependencies are worked out from the binaries when the package is
# made (cmake/package-deps.cmake), because the libraries that kluva-cli loads
# with dlopen (FFmpeg's, libsecret) are invisible to a plain shlibdeps run.
if(APPLE OR CMAKE_CROSSCOMPILING)
  return()
endif()

# The FFmpeg sonames the decoder asks dlopen for are those of the headers it
# was built with.
set(kluva_dlopened "libsecret-1.so.0")
if(KLUVA_AVFORMAT_INCLUDE)
  foreach(pair "avutil|AVUTIL" "swresample|SWRESAMPLE" "avcodec|AVCODEC" "avformat|AVFORMAT")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 lib)
    list(GET pair 1 macro)
    set(major "")
    foreach(header version_major.h version.h)
      set(path ${KLUVA_AVFORMAT_INCLUDE}/lib${lib}/${header})
      if(NOT major AND EXISTS ${path})
        file(STRINGS ${path} line REGEX "#define LIB${macro}_VERSION_MAJOR[ \t]+[0-9]+")
        if(line MATCHES "([0-9]+)[ \t]*$")
          set(major ${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
    if(major)
      list(APPEND kluva_dlopened "lib${lib}.so.${major}")
    endif()
  endforeach()
endif()

set(kluva_doc ${CMAKE_BINARY_DIR}/generated/doc)
file(MAKE_DIRECTORY ${kluva_doc})
# Debian wants its documents compressed with gzip -9n (no name, no time).
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${kluva_doc}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kluva_doc}/changelog.gz
  COMMAND gzip -9n -c ${kluva_doc}/changelog > ${kluva_doc}/changelog.gz
  DEPENDS ${kluva_doc}/changelog
  VERBATIM)
add_custom_target(kluva_package_docs ALL DEPENDS ${kluva_doc}/changelog.gz)
install(FILES ${kluva_doc}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kluva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kluva developers <developers@kluva.org>")
set(CPACK_PACKAGE_VENDOR "Kluva")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepare AI-made music and MIDI for GarageBand")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Kluva converts audio to 24-bit WAV that peaks at -1 dBFS, measures tempo, key"
  "and first-beat offset into a JSON sidecar, rewrites MIDI files into a"
  "GarageBand-friendly form and plays MIDI live through a virtual port. It"
  "watches an inbox folder, keeps a searchable catalog, serves a local web page"
  "on 127.0.0.1 and offers an AI assistant."
  "The tray companion (kluva-menubar) needs GTK 3 and libayatana-appindicator3,"
  "which are recommended.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kluva.org")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
# Read by package-deps.cmake when cpack runs.
set(CPACK_KLUVA_CLI ${CMAKE_BINARY_DIR}/kluva-cli)
set(CPACK_KLUVA_TRAY "")
if(TARGET kluva-menubar)
  set(CPACK_KLUVA_TRAY ${CMAKE_BINARY_DIR}/kluva-menubar)
endif()
set(CPACK_KLUVA_DLOPENED "${kluva_dlopened}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-deps.cmake)
include(CPack)
