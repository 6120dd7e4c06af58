# EPICS base from EPICS_BASE (cache variable or environment): the Channel Access client and libCom.
set(EPICS_BASE "$ENV{EPICS_BASE}" CACHE PATH "Top of an EPICS base build")
find_path(EPICS_INCLUDE_DIR cadef.h HINTS ${EPICS_BASE}/include NO_DEFAULT_PATH)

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
find_library(EPICS_CA_LIBRARY ca HINTS ${EPICS_LIB_DIR} NO_DEFAULT_PATH)
find_library(EPICS_COM_LIBRARY Com HINTS ${EPICS_LIB_DIR} NO_DEFAULT_PATH)
find_program(EPICS_SOFTIOC softIoc HINTS ${EPICS_BIN_DIR} NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(EPICS REQUIRED_VARS EPICS_INCLUDE_DIR EPICS_CA_LIBRARY EPICS_COM_LIBRARY
                                  EPICS_HOST_ARCH)

if(EPICS_FOUND AND NOT TARGET EPICS::ca)
  set(EPICS_INCLUDE_DIRS ${EPICS_INCLUDE_DIR} ${EPICS_INCLUDE_DIR}/os/Linux ${EPICS_INCLUDE_DIR}/compiler/gcc)
  add_library(EPICS::Com SHARED IMPORTED)
  set_target_properties(EPICS::Com PROPERTIES IMPORTED_LOCATION ${EPICS_COM_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}")
  add_library(EPICS::ca SHARED IMPORTED)
  set_target_properties(EPICS::ca PROPERTIES IMPORTED_LOCATION ${EPICS_CA_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}"
                        INTERFACE_LINK_LIBRARIES EPICS::Com)
  # The libraries live outside the system paths: every binary and the plug-in find them by rpath.
  set(CMAKE_BUILD_RPATH ${CMAKE_BUILD_RPATH} ${EPICS_LIB_DIR})
  set(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_RPATH} ${EPICS_LIB_DIR})
endif()
