///
/// \file    defines.h
/// \brief   Limits and texts shared by every unit of the library.
///
#ifndef ZELK_DEFINES_H
#define ZELK_DEFINES_H

/// Channel names and aliases: 59 characters and the terminator (EPICS limit).
const unsigned short PVNAME_SIZE = 60;
/// Group names (and pseudo-group names): 1023 characters and the terminator.
const unsigned short PVGROUP_PSEUDO_SIZE = 1024;

/// Monitors a channel may carry at once; the same limit holds for monitors waiting for a connection.
const unsigned short MAX_NO_MONITORS_PER_CHANNEL = 4;
/// Pulse-tagged values a channel record keeps.
const unsigned short VX_PULSE_ID_BUFFER_SIZE = 100;
/// Control buffers are sized for the whole array up to this count, otherwise for one element.
const unsigned int MAX_NELEM_FOR_CTRL_BUFFER = 256;
const unsigned int DEFAULT_NELEM_FOR_CTRL_BUFFER = 1;

// The facility's pulse-id channel is a site setting: build with
// -DZELK_PULSE_ID_PV_NAME='"SITE:PULSEID"' to name the real one.
#ifndef ZELK_PULSE_ID_PV_NAME
#define ZELK_PULSE_ID_PV_NAME "ZELK:PULSE-ID"
#endif

// Constant-initialised, never std::string: the plug-in's facade object is built while the program
// loads and copies the delimiter, before the dynamic initialisers of the library's units have run.
constexpr char DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR[] = ":";
constexpr char SYNCHRONOUS_GROUP_NAME_IN_KVDATAHOLDER[] = "gKV2CA";
constexpr char INVALID_ENUM_RETURN_STRING[] = "invalid_enum_value";
constexpr char VX_PULSE_ID_PV[] = ZELK_PULSE_ID_PV_NAME;

#endif  // ZELK_DEFINES_H
