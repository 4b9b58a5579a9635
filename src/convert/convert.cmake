kluva_module(convert
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/measure.cpp
  DEPS pcm midi analysis connector json base platform)

# The two command handlers use the shared option parsers of the dispatcher,
# which in turn links every module; they live in a library of their own so
# that the conversion itself does not depend on the command line.
kluva_module(convert_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  DEPS convert connector cli)
