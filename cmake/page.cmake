# Builds the one self-contained page from the files under assets/web/.
#
# index.html names the other files in lines of the form
#     <!-- @include NAME -->
# (alone on their line). Each such line is replaced by the file's content:
# a .css file inside <style>, a .js file inside <script>, anything else as it
# is. The order of the lines is the order of the page, so the document reads
# the same in the source tree and in the program.
#
# Run as a script: cmake -DINPUT=<dir>/index.html -DOUTPUT=<file> -P page.cmake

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
