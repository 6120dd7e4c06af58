# The help file pelmo.m (`help pelmo`), written beside the Octave plug-in from the gateway's
# method table, its usage lines and the help text; PELMO_HELP_FILE names it for the MATLAB build.
set(PELMO_HELP_FILE ${PROJECT_BINARY_DIR}/mex/pelmo.m)
set(pelmo_help_inputs
    ${PROJECT_SOURCE_DIR}/gateway/dravinaSwitchTables.cpp
    ${PROJECT_SOURCE_DIR}/gateway/pelmoHelpMethods.txt
    ${PROJECT_SOURCE_DIR}/gateway/pelmoHelp.m.in)
add_custom_command(
  OUTPUT ${PELMO_HELP_FILE}
  COMMAND ${CMAKE_COMMAND} -DTABLE=${PROJECT_SOURCE_DIR}/gateway/dravinaSwitchTables.cpp
          -DMETHODS=${PROJECT_SOURCE_DIR}/gateway/pelmoHelpMethods.txt
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/gateway/pelmoHelp.m.in -DOUT=${PELMO_HELP_FILE}
          -P ${CMAKE_CURRENT_LIST_DIR}/pelmoHelpWrite.cmake
  DEPENDS ${pelmo_help_inputs} ${CMAKE_CURRENT_LIST_DIR}/pelmoHelpWrite.cmake
  COMMENT "Writing the help file pelmo.m"
  VERBATIM)
add_custom_target(pelmo_help DEPENDS ${PELMO_HELP_FILE})
