# Run by cpack before it writes the package: the Depends and Recommends
# fields, computed from the binaries with dpkg-shlibdeps. kluva-cli's linked
# libraries and the ones it loads with dlopen are required; what only the
# tray companion links (GTK and the indicator) is recommended, so a machine
# without a desktop installs the command line alone.

# dpkg-shlibdeps reads debian/control, so it runs in a scratch folder that
# has a minimal one.
set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
if(NOT CPACK_TOPLEVEL_DIRECTORY)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/shlibdeps)
endif()
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "Source: kluva\n\nPackage: kluva\nArchitecture: any\n")

function(kluva_shlibdeps binary out)
  execute_process(COMMAND dpkg-shlibdeps -O -e ${binary}
    WORKING_DIRECTORY ${work}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps ${binary} failed: ${errors}")
  endif()
  string(REGEX REPLACE "^.*shlibs:Depends=" "" text "${text}")
  string(STRIP "${text}" text)
  string(REPLACE ", " ";" list "${text}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

kluva_shlibdeps(${CPACK_KLUVA_CLI} depends)

# The package that holds each library kluva-cli opens at run time.
foreach(soname ${CPACK_KLUVA_DLOPENED})
  execute_process(COMMAND ldconfig -p OUTPUT_VARIABLE cache)
  string(REGEX MATCH "\t${soname} \\([^)]*\\) => ([^\n]+)" found "${cache}")
  if(NOT found)
    message(FATAL_ERROR "${soname} is not installed: cannot name the package that provides it")
  endif()
  set(path ${CMAKE_MATCH_1})
  file(REAL_PATH ${path} real)
  execute_process(COMMAND dpkg-query -S ${real} OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    execute_process(COMMAND dpkg-query -S ${path} OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no package owns ${path}")
  endif()
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  string(STRIP "${owner}" owner)
  list(APPEND depends ${owner})
endforeach()
# The AI services are reached through the curl program.
list(APPEND depends curl)

set(recommends xdg-utils)
if(CPACK_KLUVA_TRAY AND EXISTS ${CPACK_KLUVA_TRAY})
  kluva_shlibdeps(${CPACK_KLUVA_TRAY} tray)
  foreach(entry ${tray})
    string(REGEX REPLACE " .*" "" name "${entry}")
    set(known FALSE)
    foreach(have ${depends})
      string(REGEX REPLACE " .*" "" have_name "${have}")
      if(have_name STREQUAL name)
        set(known TRUE)
      endif()
    endforeach()
    if(NOT known)
      list(APPEND recommends "${entry}")
    endif()
  endforeach()
endif()

list(REMOVE_DUPLICATES depends)
list(REMOVE_DUPLICATES recommends)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS "${recommends}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
message(STATUS "Recommends: ${CPACK_DEBIAN_PACKAGE_RECOMMENDS}")
