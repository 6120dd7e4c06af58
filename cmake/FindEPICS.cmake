# EPICS base from EPICS_BASE (cache variable or environment): the Channel Access client and libCom.
set(EPICS_BASE "$ENV{EPICS_BASE}" CACHE PATH "Top of an EPICS base build")
# A cross build's find root must not re-root this folder.
find_path(EPICS_INCLUDE_DIR cadef.h HINTS ${EPICS_BASE}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# Cross-built for Windows: the static libraries of the windows-x64-mingw target.
if(WIN32 AND NOT EPICS_HOST_ARCH)
  set(EPICS_HOST_ARCH windows-x64-mingw CACHE STRING "EPICS target architecture")
endif()
if(NOT EPICS_HOST_ARCH)
  if(EXISTS ${EPICS_BASE}/lib/perl/EpicsHostArch.pl)
    execute_process(COMMAND perl ${EPICS_BASE}/lib/perl/EpicsHostArch.pl
                    OUTPUT_VARIABLE EPICS_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  elseif(EXISTS ${EPICS_BASE}/startup/EpicsHostArch)
    execute_process(COMMAND sh ${EPICS_BASE}/startup/EpicsHostArch
                    OUTPUT_VARIABLE EPICS_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(EPICS_HOST_ARCH ${EPICS_HOST_ARCH} CACHE STRING "EPICS host architecture")
endif()

set(EPICS_LIB_DIR ${EPICS_BASE}/lib/${EPICS_HOST_ARCH})
set(EPICS_BIN_DIR ${EPICS_BASE}/bin/${EPICS_HOST_ARCH})
if(WIN32)
  # The mingw target names its static libraries NAME.lib.
  find_file(EPICS_CA_LIBRARY ca.lib HINTS ${EPICS_LIB_DIR} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_file(EPICS_COM_LIBRARY Com.lib HINTS ${EPICS_LIB_DIR} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_library(EPICS_CA_LIBRARY ca HINTS ${EPICS_LIB_DIR} NO_DEFAULT_PATH)
  find_library(EPICS_COM_LIBRARY Com HINTS ${EPICS_LIB_DIR} NO_DEFAULT_PATH)
  find_program(EPICS_SOFTIOC softIoc HINTS ${EPICS_BIN_DIR} NO_DEFAULT_PATH)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(EPICS REQUIRED_VARS EPICS_INCLUDE_DIR EPICS_CA_LIBRARY EPICS_COM_LIBRARY
                                  EPICS_HOST_ARCH)

# Cross-built, the programs that run here (the test IOC, caget) come from the build host's base.
if(CMAKE_CROSSCOMPILING)
  set(EPICS_HOST_BASE "$ENV{EPICS_HOST_BASE}" CACHE PATH "Top of an EPICS base built for the build host")
  if(EXISTS ${EPICS_HOST_BASE}/lib/perl/EpicsHostArch.pl)
    execute_process(COMMAND perl ${EPICS_HOST_BASE}/lib/perl/EpicsHostArch.pl
                    OUTPUT_VARIABLE _epics_build_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(EPICS_BIN_DIR ${EPICS_HOST_BASE}/bin/${_epics_build_arch})
  endif()
endif()

if(EPICS_FOUND AND WIN32 AND NOT TARGET EPICS::ca)
  # _MINGW: else os/WIN32/osdTime.h defines a struct timespec of its own.
  set(EPICS_INCLUDE_DIRS ${EPICS_INCLUDE_DIR} ${EPICS_INCLUDE_DIR}/os/WIN32 ${EPICS_INCLUDE_DIR}/compiler/gcc)
  add_library(EPICS::Com STATIC IMPORTED)
  set_target_properties(EPICS::Com PROPERTIES IMPORTED_LOCATION ${EPICS_COM_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}"
                        INTERFACE_COMPILE_DEFINITIONS _MINGW
                        INTERFACE_LINK_LIBRARIES "ws2_32;advapi32;user32;dbghelp")
  add_library(EPICS::ca STATIC IMPORTED)
  set_target_properties(EPICS::ca PROPERTIES IMPORTED_LOCATION ${EPICS_CA_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}"
                        INTERFACE_LINK_LIBRARIES EPICS::Com)
endif()

if(EPICS_FOUND AND NOT TARGET EPICS::ca)
  set(EPICS_INCLUDE_DIRS ${EPICS_INCLUDE_DIR} ${EPICS_INCLUDE_DIR}/os/Linux ${EPICS_INCLUDE_DIR}/compiler/gcc)
  add_library(EPICS::Com SHARED IMPORTED)
  set_target_properties(EPICS::Com PROPERTIES IMPORTED_LOCATION ${EPICS_COM_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}")
  add_library(EPICS::ca SHARED IMPORTED)
  # The libraries live outside the system paths, and a system may hold others under the same
  # names (Debian's libca): every binary and the plug-in find these by run path. The link option
  # also reaches the programs of a project that takes the library in (add_subdirectory or the
  # installed package), whose own install would otherwise drop the build's run path.
  set_target_properties(EPICS::ca PROPERTIES IMPORTED_LOCATION ${EPICS_CA_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}"
                        INTERFACE_LINK_LIBRARIES EPICS::Com
                        INTERFACE_LINK_OPTIONS "-Wl,-rpath,${EPICS_LIB_DIR}")
  set(CMAKE_BUILD_RPATH ${CMAKE_BUILD_RPATH} ${EPICS_LIB_DIR})
  set(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_RPATH} ${EPICS_LIB_DIR})
endif()
