# Turns files into C++ constants at build time.
#
#   kluva_embed(OUTPUT <file.cpp> NAMESPACE <ns> ENTRIES <name> <file> [<name> <file> ...])
#
# writes <file.cpp> defining `std::string_view const <ns>::<name>` for every
# entry, holding the file's exact bytes. The file is regenerated whenever one
# of the embedded files changes; add <file.cpp> to a target's sources and
# declare the constants in a header of your own.
#
# Run as a script (cmake -DOUTPUT=... -DNAMESPACE=... -DENTRIES=... -P embed.cmake)
# it does the generation itself.

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" entries "${ENTRIES}")
  set(text "// Generated from the files under assets/; edit those, not this file.\n")
  string(APPEND text "#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nusing namespace std::string_view_literals;\n")
  list(LENGTH entries count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET entries ${i} name)
    list(GET entries ${j} path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" digits)
    # Every byte becomes \xNN; since each escape is followed by another
    # backslash or a closing quote, no escape can swallow a following digit.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # 64 bytes (256 characters of escapes) per line keeps lines reviewable.
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
    math(EXPR bytes "${digits} / 2")
    string(APPEND text "\n// ${path} (${bytes} bytes)\nextern std::string_view const ${name};\nstd::string_view const ${name} =\n    \"${escaped}\"sv;\n")
  endforeach()
  string(APPEND text "\n}\n")
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(KLUVA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kluva_embed)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE" "ENTRIES" ${ARGN})
  set(files)
  list(LENGTH E_ENTRIES count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 1 ${last} 2)
    list(GET E_ENTRIES ${i} path)
    list(APPEND files ${path})
  endforeach()
  string(REPLACE ";" "|" packed "${E_ENTRIES}")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE} "-DENTRIES=${packed}" -P ${KLUVA_EMBED_SCRIPT}
    DEPENDS ${files} ${KLUVA_EMBED_SCRIPT}
    COMMENT "Embedding ${files}"
    VERBATIM)
endfunction()
