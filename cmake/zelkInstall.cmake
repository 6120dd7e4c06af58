# The library as an installed package: the headers (in include/zelk), libzelk, the CMake package
# (`find_package(zelk)` gives `zelk::zelk`) and, on Linux, zelk.pc for pkg-config. Both carry the
# EPICS base this build linked: its headers, its libraries by their full paths and, on Linux, a
# run path to them, so a program built against the package loads that base's libca and not
# another one the system may hold under the same name.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(zelk_include_dest ${CMAKE_INSTALL_INCLUDEDIR}/zelk)
set(zelk_package_dest ${CMAKE_INSTALL_LIBDIR}/cmake/zelk)
file(GLOB zelk_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cpp/include/*.h)
target_include_directories(zelk PUBLIC $<INSTALL_INTERFACE:${zelk_include_dest}>)
install(FILES ${zelk_headers} DESTINATION ${zelk_include_dest})
install(TARGETS zelk EXPORT zelkTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT zelkTargets NAMESPACE zelk:: DESTINATION ${zelk_package_dest})

# The imported EPICS targets of this build, written out as the package's zelk::Com and zelk::ca.
set(zelk_epics_targets "")
foreach(lib Com ca)
  get_target_property(type EPICS::${lib} TYPE)
  string(REPLACE "_LIBRARY" "" kind ${type})
  string(APPEND zelk_epics_targets "  add_library(zelk::${lib} ${kind} IMPORTED)\n"
                                   "  set_target_properties(zelk::${lib} PROPERTIES\n")
  foreach(p IMPORTED_LOCATION INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
            INTERFACE_LINK_LIBRARIES INTERFACE_LINK_OPTIONS)
    get_target_property(v EPICS::${lib} ${p})
    if(v)
      string(REPLACE "EPICS::" "zelk::" v "${v}")
      string(APPEND zelk_epics_targets "    ${p} \"${v}\"\n")
    endif()
  endforeach()
  string(APPEND zelk_epics_targets "  )\n")
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/zelkConfig.cmake
                              INSTALL_DESTINATION ${zelk_package_dest})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zelkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zelkConfig.cmake ${PROJECT_BINARY_DIR}/package/zelkConfigVersion.cmake
        DESTINATION ${zelk_package_dest})

if(UNIX AND NOT CMAKE_CROSSCOMPILING)
  # pkg-config finds the prefix from the file's own folder, so `cmake --install --prefix` anywhere holds.
  file(RELATIVE_PATH zelk_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" zelk_pc_to_prefix "${zelk_pc_to_prefix}")
  string(REPLACE ";" " -I" zelk_pc_epics_cflags "-I${EPICS_INCLUDE_DIRS}")
  get_target_property(zelk_pc_boost_date_time Boost::date_time IMPORTED_LOCATION_RELEASE)
  if(NOT zelk_pc_boost_date_time)
    get_target_property(zelk_pc_boost_date_time Boost::date_time LOCATION)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zelk.pc.in ${PROJECT_BINARY_DIR}/package/zelk.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/zelk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
