# Read by CMake after its Windows platform rules (see mingw-w64.cmake): libraries are found as
# static archives only, so that no import library of a DLL slips into a link.
set(CMAKE_FIND_LIBRARY_SUFFIXES ".a")
