# The AI API key store: the login keychain on macOS, the Secret Service
# (libsecret) everywhere else.
if(APPLE)
  kluva_module(keystore SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_macos.cpp DEPS base
    LIBS "-framework Security" "-framework CoreFoundation")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  kluva_module(keystore SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_linux.cpp DEPS base LIBS PkgConfig::LIBSECRET)
endif()
