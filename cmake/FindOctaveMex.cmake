# Octave's MEX build support, read from mkoctfile.
find_program(MKOCTFILE_EXECUTABLE mkoctfile)
if(MKOCTFILE_EXECUTABLE)
  foreach(v INCFLAGS OCTLIBDIR OCTINCLUDEDIR DL_LDFLAGS)
    execute_process(COMMAND ${MKOCTFILE_EXECUTABLE} -p ${v} OUTPUT_VARIABLE OCT_${v}
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endforeach()
  string(REGEX MATCHALL "-I[^ ]+" _incs "${OCT_INCFLAGS}")
  set(OctaveMex_INCLUDE_DIRS)
  foreach(i ${_incs})
    string(SUBSTRING ${i} 2 -1 d)
    list(APPEND OctaveMex_INCLUDE_DIRS ${d})
  endforeach()
  list(APPEND OctaveMex_INCLUDE_DIRS ${OCT_OCTINCLUDEDIR})
  find_library(OctaveMex_OCTINTERP octinterp HINTS ${OCT_OCTLIBDIR} NO_DEFAULT_PATH)
  find_library(OctaveMex_OCTAVE octave HINTS ${OCT_OCTLIBDIR} NO_DEFAULT_PATH)
  # The loader flags mkoctfile --mex links with (-Bsymbolic: each plug-in binds its own symbols,
  # so two plug-ins built from the same units never share one another's globals); -shared comes
  # with the MODULE library itself.
  string(REGEX MATCHALL "-Wl,[^ ]+" OctaveMex_LINK_OPTIONS "${OCT_DL_LDFLAGS}")
  find_program(OCTAVE_CLI octave-cli)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OctaveMex REQUIRED_VARS MKOCTFILE_EXECUTABLE OctaveMex_OCTINTERP
                                  OctaveMex_OCTAVE OCT_OCTINCLUDEDIR)
if(OctaveMex_FOUND AND NOT TARGET Octave::mex)
  add_library(Octave::mex INTERFACE IMPORTED)
  set_target_properties(Octave::mex PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OctaveMex_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${OctaveMex_OCTINTERP};${OctaveMex_OCTAVE}"
    INTERFACE_LINK_OPTIONS "${OctaveMex_LINK_OPTIONS}"
    INTERFACE_COMPILE_DEFINITIONS "MEX_DEBUG")
endif()
