# Builds the one self-contained page from the files under assets/web/.
#
# index.html names the other files in lines of the form
#     <!-- @include NAME -->
# (alone on their line). Each such line is replaced by the file's content:
# a .css file inside <style>, a .js file inside <script>, a .json file inside
# <script type="application/json"> whose id is the file's path with "/" as
# "-" and without ".json" (texts/fr.json: "texts-fr"), anything else as it is.
# The order of the lines is the order of the page, so the document reads
# the same in the source tree and in the program.
#
# Run as a script: cmake -DINPUT=<dir>/index.html -DOUTPUT=<file> [-DCOMPRESSED=<file.gz>] -P page.cmake

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KLUVA_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

get_filename_component(dir "${INPUT}" DIRECTORY)
file(READ "${INPUT}" text)
string(REGEX MATCHALL "<!-- @include [A-Za-z0-9_./-]+ -->" includes "${text}")
foreach(directive ${includes})
  string(REGEX REPLACE "<!-- @include ([A-Za-z0-9_./-]+) -->" "\\1" name "${directive}")
  if(NOT EXISTS "${dir}/${name}")
    message(FATAL_ERROR "page: ${name} is named in index.html but missing")
  endif()
  file(READ "${dir}/${name}" body)
  if(name MATCHES "\\.css$")
    set(body "<style>\n${body}</style>")
  elseif(name MATCHES "\\.json$")
    if(body MATCHES "</")
      message(FATAL_ERROR "page: ${name} contains </")
    endif()
    string(REGEX REPLACE "\\.json$" "" id "${name}")
    string(REPLACE "/" "-" id "${id}")
    set(body "<script type=\"application/json\" id=\"${id}\">\n${body}</script>")
  elseif(name MATCHES "\\.js$")
    # A script file may not close the element that carries it.
    if(body MATCHES "</script")
      message(FATAL_ERROR "page: ${name} contains </script")
    endif()
    set(body "<script>\n${body}</script>")
  endif()
  string(REPLACE "${directive}" "${body}" text "${text}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# The same page compressed once, for browsers that accept gzip. gzip's -n
# leaves the name and time out of the header, so the bytes depend on the page
# alone; without gzip, CMake's own writer does the same work.
if(COMPRESSED)
  find_program(KLUVA_GZIP gzip)
  if(KLUVA_GZIP)
    execute_process(COMMAND ${KLUVA_GZIP} -9 -n -c "${OUTPUT}" OUTPUT_FILE "${COMPRESSED}.tmp" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "page: gzip failed on ${OUTPUT}")
    endif()
  else()
    file(ARCHIVE_CREATE OUTPUT "${COMPRESSED}.tmp" PATHS "${OUTPUT}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  endif()
  file(RENAME "${COMPRESSED}.tmp" "${COMPRESSED}")
endif()
