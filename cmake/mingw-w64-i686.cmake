# Cross-compiling for 32-bit Windows, the installer's shipping form. 32-bit programs
# do not run on these machines, so this build has no emulator and its tests only compile.
set(MINGW_TRIPLE i686-w64-mingw32)
set(MINGW_ARCH X86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
