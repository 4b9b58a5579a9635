# The virtual MIDI source and the port listing: CoreMIDI on macOS, the ALSA
# sequencer elsewhere, and the message log (KLUVA_MIDI_LOG) on both.
if(APPLE)
  kluva_module(platform_midi SOURCES midi.cpp midi_log.cpp midi_coremidi.cpp DEPS base
    LIBS "-framework CoreMIDI" "-framework CoreFoundation")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET GLOBAL alsa)
  kluva_module(platform_midi SOURCES midi.cpp midi_log.cpp midi_alsa.cpp DEPS base LIBS PkgConfig::ALSA)
endif()
