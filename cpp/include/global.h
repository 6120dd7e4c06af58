///
/// \file    global.h
/// \brief   The library's global registries, lists and flags (defined by the zelk unit), and
///          the one guard through which the registry mutex is taken.
///
/// Never hold the registry lock across a channel-access call (ca_clear_channel,
/// ca_clear_subscription, ca_pend_*, ca_flush_io, ca_array_*, ca_create_*): channel access runs
/// our callbacks under its own lock and they take this one.
///
#ifndef ZELK_GLOBAL_H
#define ZELK_GLOBAL_H

#include <map>
#include <string>
#include <vector>

#include <epicsMutex.h>

#include "PVGroup.h"
#include "conduit.h"
#include "conduitGroup.h"
#include "deviceCollection.h"

/// The channel registry.
extern zelkConduit_set cs;

/// The record of `handle` as an iterator of the handle index (end() when none), found through the
/// hashed index: a tree walk per lookup costs more than the step with thousands of channels.
/// Under the registry lock.
inline zelkConduit_set_by_handle::iterator zelkFindHandle(unsigned int handle) {
    return cs.project<by_handle>(cs.get<4>().find(handle));
}
/// The group registry.
extern zelkGroup_set gs;
/// The registry mutex (recursive): held for every change of a record in cs or gs and by readers
/// that copy what a callback may change.
extern epicsMutex zelkMutex;
/// When true, which it always is, the registry mutex is taken.
extern bool MUTEX;
/// When true, a request on a channel the record calls disconnected first checks channel access.
extern bool CHECK_CONSISTENCY_CA_STATE;
/// Set when the pulse-id monitor starts.
extern bool VX_WITH_PULSE_ID;

/// The group definitions, in order of definition; names are unique (the defining operations
/// refuse a name already present). Used on the caller's thread only, without a lock.
extern std::vector<PVGroup> PVGroupV;
/// The pseudo groups made by Connect::getPVData, one per list of handles.
extern std::vector<PVGroup> PVGroupPseudo;
/// The device collections, in order of definition or of the file.
extern std::vector<deviceCollection> deviceCollectionV;
/// Name of the pseudo group made for each list of handles.
extern std::map<std::vector<unsigned int>, std::string> groupPseudoMap;
/// Channel names searched by Connect::getFromGlobalChannelList; nothing adds to it.
extern std::vector<std::string> globalChannelList;

/// Scope guard of the registry mutex; takes it only while MUTEX is set (read once, so lock and
/// unlock always pair up).
class RegistryLock {
public:
    RegistryLock() : locked(MUTEX) {
        if (locked) {
            zelkMutex.lock();
        }
    }
    ~RegistryLock() {
        if (locked) {
            zelkMutex.unlock();
        }
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    const bool locked;
};

#endif  // ZELK_GLOBAL_H
