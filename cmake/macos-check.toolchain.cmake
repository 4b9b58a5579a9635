# Cross-configures the project as a macOS arm64 build so that every source can
# be type-checked on a Linux machine (scripts/check-macos.sh). Nothing is linked:
# the compile commands are run with -fsyntax-only.
#
# KLUVA_MAC_SDK (cache or environment) names a macOS SDK header tree laid out
# like Xcode's (usr/include, usr/lib, System/Library/Frameworks).

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

if(NOT KLUVA_MAC_SDK)
  set(KLUVA_MAC_SDK "$ENV{KLUVA_MAC_SDK}")
endif()
if(NOT KLUVA_MAC_SDK OR NOT EXISTS "${KLUVA_MAC_SDK}/usr/include/TargetConditionals.h")
  message(FATAL_ERROR "KLUVA_MAC_SDK must name a macOS SDK header tree (no usr/include/TargetConditionals.h in '${KLUVA_MAC_SDK}')")
endif()
set(KLUVA_MAC_SDK "${KLUVA_MAC_SDK}" CACHE PATH "macOS SDK header tree")
# Toolchain files are read again for every try_compile; pass the tree on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KLUVA_MAC_SDK CMAKE_OSX_DEPLOYMENT_TARGET)

# The minimum macOS is stated once, in the top-level CMakeLists.txt, which sets
# CMAKE_OSX_DEPLOYMENT_TARGET before project() reads this file.
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is not set")
endif()
string(REPLACE "." ";" kluva_min_parts "${CMAKE_OSX_DEPLOYMENT_TARGET}")
list(APPEND kluva_min_parts 0 0)
list(GET kluva_min_parts 0 kluva_min_major)
list(GET kluva_min_parts 1 kluva_min_minor)
math(EXPR kluva_min_number "${kluva_min_major} * 10000 + ${kluva_min_minor} * 100")

set(kluva_triple arm64-apple-macos${kluva_min_major})
if(NOT kluva_min_minor EQUAL 0)
  set(kluva_triple ${kluva_triple}.${kluva_min_minor})
endif()

find_program(KLUVA_MAC_CLANG NAMES clang-16 REQUIRED)
find_program(KLUVA_MAC_CLANGXX NAMES clang++-16 REQUIRED)
set(CMAKE_C_COMPILER ${KLUVA_MAC_CLANG})
set(CMAKE_CXX_COMPILER ${KLUVA_MAC_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${KLUVA_MAC_CLANGXX})
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${kluva_triple})
endforeach()
set(CMAKE_OSX_SYSROOT "${KLUVA_MAC_SDK}")

# clang 16 predates the macro that the SDK's availability headers compare
# against; newer Apple and LLVM compilers define it from the target.
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_FLAGS_INIT "-D__ENVIRONMENT_OS_VERSION_MIN_REQUIRED__=${kluva_min_number}")
endforeach()

# No Mac linker here: compiler checks build static libraries only, and
# install_name_tool, which CMake asks for on Darwin, is never run.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(KLUVA_TRUE true REQUIRED)
set(CMAKE_INSTALL_NAME_TOOL ${KLUVA_TRUE} CACHE FILEPATH "not used by the check")

# Headers and libraries come from the SDK; programs (python, node) from the host.
set(CMAKE_FIND_ROOT_PATH "${KLUVA_MAC_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
