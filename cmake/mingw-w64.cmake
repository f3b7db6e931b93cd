# Shared part of the mingw-w64 toolchains; the including file sets MINGW_TRIPLE.
# The -posix compilers are the ones with std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime, so a built program runs without copying the compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# A cross-built Qt outside the compiler's root (scripts/qt-win.sh prints its prefix).
if(MIRVON_QT_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${MIRVON_QT_PREFIX})
endif()
