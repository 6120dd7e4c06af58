# The plug-in for 64-bit Windows where no MATLAB is installed: the module pelmo.mexw64, built
# against the MEX declarations of windows/mex.h and linked against import libraries of libmx.dll
# and libmex.dll made from windows/libmx.def and windows/libmex.def. Everything else (zelk,
# EPICS, Qt, the compiler's runtime) is linked in statically, so that the module imports
# nothing but those two and Windows' own DLLs.
set(pelmo_windows_dir ${PROJECT_SOURCE_DIR}/windows)

# Octave's MEX declarations, seen through a folder holding only the headers windows/mex.h
# includes: no other host header reaches the cross compiler.
find_program(PELMO_MKOCTFILE mkoctfile)
if(NOT PELMO_MKOCTFILE)
  message(FATAL_ERROR "The Windows plug-in needs Octave's MEX headers (mkoctfile, from liboctave-dev)")
endif()
execute_process(COMMAND ${PELMO_MKOCTFILE} -p OCTINCLUDEDIR OUTPUT_VARIABLE pelmo_octave_include
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(pelmo_mex_interface ${PROJECT_BINARY_DIR}/mex-interface)
file(MAKE_DIRECTORY ${pelmo_mex_interface})
foreach(h mexproto.h mxarray.h mxtypes.h octave-config.h)
  if(NOT EXISTS ${pelmo_octave_include}/${h})
    message(FATAL_ERROR "${h} not found in ${pelmo_octave_include}")
  endif()
  file(CREATE_LINK ${pelmo_octave_include}/${h} ${pelmo_mex_interface}/${h} SYMBOLIC)
endforeach()

# Import libraries of the two MATLAB libraries, from the lists of the functions the gateway calls.
if(CMAKE_DLLTOOL)
  set(PELMO_DLLTOOL ${CMAKE_DLLTOOL})
else()
  find_program(PELMO_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()
set(pelmo_import_dir ${PROJECT_BINARY_DIR}/mex-import)
set(pelmo_import_libraries)
foreach(lib libmx libmex)
  add_custom_command(OUTPUT ${pelmo_import_dir}/${lib}.a
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pelmo_import_dir}
    COMMAND ${PELMO_DLLTOOL} -d ${pelmo_windows_dir}/${lib}.def -l ${pelmo_import_dir}/${lib}.a -D ${lib}.dll
    DEPENDS ${pelmo_windows_dir}/${lib}.def
    COMMENT "Import library of ${lib}.dll")
  list(APPEND pelmo_import_libraries ${pelmo_import_dir}/${lib}.a)
endforeach()
add_custom_target(pelmo_mex_imports DEPENDS ${pelmo_import_libraries})

add_library(pelmo MODULE ${pelmo_gateway_sources})
add_dependencies(pelmo pelmo_mex_imports)
target_include_directories(pelmo PRIVATE ${pelmo_windows_dir} ${pelmo_mex_interface} ${PROJECT_SOURCE_DIR}/gateway)
target_link_libraries(pelmo PRIVATE zelk ${pelmo_import_libraries})
set_target_properties(pelmo PROPERTIES PREFIX "" SUFFIX ".mexw64" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/mex)
set(PELMO_WINDOWS_MEX_DEFS ${pelmo_windows_dir}/libmx.def ${pelmo_windows_dir}/libmex.def)
# The MEX declarations' folder, for programs that stand in for MATLAB (the Windows test host).
set(PELMO_WINDOWS_MEX_INTERFACE ${pelmo_mex_interface})
