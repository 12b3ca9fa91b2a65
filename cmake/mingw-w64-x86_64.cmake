# Cross build for 64-bit Windows with mingw-w64 (Debian's posix-thread
# compilers: the win32-thread ones have no std::thread or std::mutex), run
# under wine: cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVELK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVELK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVELK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVELK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVELK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs: they import only the system's own DLLs, so a program runs
# from any folder without the compiler's runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine (wine64 is not on PATH on Debian: the wine
# package's launcher is optional, so take the loader where wine64 puts it).
find_program(TAVELK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAVELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVELK_WINE})
endif()
