# Cross-build for x86-64 Windows with Debian's mingw-w64 (the -posix thread variant of GCC 12, whose
# libstdc++ has std::thread and std::mutex). Every program is linked statically, so each .exe runs
# on its own. TOVANA_WINDOWS_DEPS names the folders scripts/windows-deps built the libraries into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tovana_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tovana_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tovana_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tovana_mingw}-windres)
set(CMAKE_AR ${tovana_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${tovana_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

set(TOVANA_WINDOWS_DEPS "" CACHE STRING "Install folders of the Windows dependencies, ;-separated")
set(CMAKE_FIND_ROOT_PATH /usr/${tovana_mingw} ${TOVANA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
