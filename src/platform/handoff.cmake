# Desktop hand-off: /usr/bin/open on macOS; xdg-open and the file manager's
# D-Bus interface (through gdbus) elsewhere.
if(APPLE)
  kluva_module(platform_handoff SOURCES handoff.cpp handoff_macos.cpp DEPS platform base)
else()
  kluva_module(platform_handoff SOURCES handoff.cpp handoff_linux.cpp DEPS platform base)
endif()
