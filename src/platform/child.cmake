# A long-running child with its output read and its end reported on threads
# of their own (the menu-bar companion's server). Kept out of the command
# line program's modules: nothing in kluva-cli needs it.
add_library(kluva_platform_child STATIC child.cpp)
target_include_directories(kluva_platform_child PUBLIC ${PROJECT_SOURCE_DIR}/src)
find_package(Threads REQUIRED)
target_link_libraries(kluva_platform_child PUBLIC kluva_base Threads::Threads)
