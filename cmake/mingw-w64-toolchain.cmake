# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-thread compilers, which give
# std::thread and std::mutex), every program and module linked statically against the compiler's
# runtime, and programs run under wine where the build or CTest runs them.
#
# The static Windows builds of Qt, GoogleTest and the Boost header folder are looked for under
# PELMO_WINDOWS_ROOT (scripts/setup-windows makes them; by default in the per-machine cache).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELMO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PELMO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PELMO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PELMO_WINDOWS_ROOT)
  if(DEFINED ENV{PELMO_WINDOWS_ROOT})
    set(PELMO_WINDOWS_ROOT $ENV{PELMO_WINDOWS_ROOT})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(PELMO_WINDOWS_ROOT $ENV{XDG_CACHE_HOME}/pelmo/windows-x64)
  else()
    set(PELMO_WINDOWS_ROOT $ENV{HOME}/.cache/pelmo/windows-x64)
  endif()
endif()
# Seen by try_compile projects too, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELMO_WINDOWS_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${PELMO_MINGW_TRIPLE} ${PELMO_WINDOWS_ROOT}/qt5 ${PELMO_WINDOWS_ROOT}/googletest
    ${PELMO_WINDOWS_ROOT}/boost)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
