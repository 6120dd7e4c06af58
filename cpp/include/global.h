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

#include <atomic>
#include <map>
#include <string>
#include <thread>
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
// --- records read without the lock --------------------------------------------------------------
// A wait polls the atomic mirrors of records it found under a hold, without the lock. A close on
// another thread may erase such a record meanwhile: every erase first bumps the erasure count and
// then waits until no lock-free read is running, so a read that saw the count unchanged reads a
// record that is still there. A wait whose count moved finds its records again under the lock.

/// Erasures of records from cs so far; bumped, under the registry lock, before each erase.
extern std::atomic<unsigned long> zelkRecordErasures;
/// Lock-free reads of records in progress (RecordPeek).
extern std::atomic<unsigned int> zelkRecordPeeks;

/// The erasure count, for a wait that has just found its records under the registry lock.
inline unsigned long zelkErasuresNow() { return zelkRecordErasures.load(std::memory_order_seq_cst); }

/// Under the registry lock, just before records are erased: announces it, then lets the lock-free
/// reads that began before it end (they are a few loads each, and none takes the lock).
inline void zelkBeforeErase() {
    zelkRecordErasures.fetch_add(1, std::memory_order_seq_cst);
    while (zelkRecordPeeks.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

/// The scope of a lock-free read of records found while the erasure count was `seen`: valid()
/// tells whether they are all still in the registry (none was erased since). Never take the
/// registry lock inside the scope: an erase waits, under the lock, for it to end.
class RecordPeek {
public:
    explicit RecordPeek(unsigned long seen) {
        zelkRecordPeeks.fetch_add(1, std::memory_order_seq_cst);
        valid_ = zelkRecordErasures.load(std::memory_order_seq_cst) == seen;
    }
    ~RecordPeek() { zelkRecordPeeks.fetch_sub(1, std::memory_order_seq_cst); }
    RecordPeek(const RecordPeek&) = delete;
    RecordPeek& operator=(const RecordPeek&) = delete;
    bool valid() const { return valid_; }

private:
    bool valid_ = false;
};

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
