# What `cmake --install` puts under the prefix, and the files made for it at
# build time: the manual page and the shell completions come from kluva-cli
# itself (its usage text and `kluva-cli completion SHELL`), so they always
# describe the binary they are installed with. A cross build cannot run the
# binary, so there they are left out.
include(GNUInstallDirs)

install(TARGETS kluva-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT CMAKE_CROSSCOMPILING)
  set(kluva_generated ${CMAKE_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${kluva_generated}/kluva-cli.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kluva_generated}
    COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:kluva-cli> -DREADME=${PROJECT_SOURCE_DIR}/README.md
            -DVERSION=${PROJECT_VERSION} -DOUT=${kluva_generated}/kluva-cli.1
            -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS kluva-cli ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Writing the manual page kluva-cli(1)"
    VERBATIM)
  set(kluva_completions)
  foreach(shell bash zsh fish)
    add_custom_command(
      OUTPUT ${kluva_generated}/completion.${shell}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${kluva_generated}
      COMMAND $<TARGET_FILE:kluva-cli> completion ${shell} > ${kluva_generated}/completion.${shell}
      DEPENDS kluva-cli
      COMMENT "Writing the ${shell} completion"
      VERBATIM)
    list(APPEND kluva_completions ${kluva_generated}/completion.${shell})
  endforeach()
  add_custom_target(kluva_docs ALL DEPENDS ${kluva_generated}/kluva-cli.1 ${kluva_completions})

  if(APPLE)
    install(FILES ${kluva_generated}/kluva-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    # Debian's rule: manual pages compressed with gzip -9n (no name, no time).
    add_custom_command(
      OUTPUT ${kluva_generated}/kluva-cli.1.gz
      COMMAND gzip -9n -c ${kluva_generated}/kluva-cli.1 > ${kluva_generated}/kluva-cli.1.gz
      DEPENDS ${kluva_generated}/kluva-cli.1
      VERBATIM)
    add_custom_target(kluva_manpage_gz ALL DEPENDS ${kluva_generated}/kluva-cli.1.gz)
    install(FILES ${kluva_generated}/kluva-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  # The folders each shell searches for completions a package provides.
  install(FILES ${kluva_generated}/completion.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kluva-cli)
  install(FILES ${kluva_generated}/completion.zsh
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _kluva-cli)
  install(FILES ${kluva_generated}/completion.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME kluva-cli.fish)
endif()

if(TARGET kluva-menubar)
  install(TARGETS kluva-menubar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(tray_page ${CMAKE_BINARY_DIR}/generated/kluva-menubar.1.gz)
  add_custom_command(
    OUTPUT ${tray_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/linux/kluva-menubar.1 > ${tray_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/kluva-menubar.1
    VERBATIM)
  add_custom_target(kluva_tray_manpage ALL DEPENDS ${tray_page})
  install(FILES ${tray_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/kluva-menubar.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/kluva-menubar.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
