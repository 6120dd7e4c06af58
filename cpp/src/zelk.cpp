///
/// \file    zelk.cpp
/// \brief   The library's global registries, lists and flags. Built in this order at load and
///          destroyed in reverse at unload; destroying cs neither clears channels nor frees
///          request buffers (close-all does that).
///
#include "global.h"

std::vector<PVGroup> PVGroupV;
std::vector<PVGroup> PVGroupPseudo;
std::vector<deviceCollection> deviceCollectionV;
std::vector<std::string> globalChannelList;
std::map<std::vector<unsigned int>, std::string> groupPseudoMap;
zelkGroup_set gs;
zelkConduit_set cs;
epicsMutex zelkMutex(__FILE__, __LINE__);

bool MUTEX = true;
bool CHECK_CONSISTENCY_CA_STATE = true;
bool VX_WITH_PULSE_ID = false;
