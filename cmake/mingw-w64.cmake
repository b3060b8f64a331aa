# Toolchain for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The posix-threads variant of the compilers is named explicitly: the win32-threads variant has
# no std::thread or std::mutex, and the system's alternatives may point at either.
#
# Everything is linked statically (libgcc, libstdc++, winpthread, and the libraries below), so
# that one .exe runs on a Windows computer with nothing installed.
#
# Libraries are searched in two places only: the prefix that scripts/windows-deps.sh fills
# (libjpeg-turbo, libpng, minizip, libdeflate) and the mingw-w64 sysroot (Debian's
# libz-mingw-w64-dev, the Windows import libraries). The prefix is, in this order, the CMake
# variable EXAM_WINDOWS_DEPS, the environment variable of the same name, or build-windows/deps
# beside this folder (the link that the script leaves there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(EXAM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${EXAM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${EXAM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${EXAM_MINGW_TRIPLET}-windres)
set(EXAM_MINGW_SYSROOT /usr/${EXAM_MINGW_TRIPLET})

if(NOT EXAM_WINDOWS_DEPS)
    if(DEFINED ENV{EXAM_WINDOWS_DEPS} AND NOT "$ENV{EXAM_WINDOWS_DEPS}" STREQUAL "")
        set(EXAM_WINDOWS_DEPS "$ENV{EXAM_WINDOWS_DEPS}")
    else()
        get_filename_component(EXAM_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps" ABSOLUTE)
    endif()
endif()
# try_compile projects read this file again without the caller's variables.
set(ENV{EXAM_WINDOWS_DEPS} "${EXAM_WINDOWS_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EXAM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "${EXAM_WINDOWS_DEPS}" "${EXAM_MINGW_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot holds zlib both as libz.a and as the import library libz.dll.a, and CMake's
# Windows rules prefer .dll.a: find static archives only (the override is read after those rules).
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config (minizip, libdeflate) sees the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${EXAM_WINDOWS_DEPS}/lib/pkgconfig:${EXAM_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
