///
/// \file    registryFixture.h
/// \brief   Offline tests on the real registries: a fixture that empties cs and gs (freeing what
///          their records own) and resets the counters, plus hand-built records and DBR events.
///
#ifndef PELMO_TEST_REGISTRY_FIXTURE_H
#define PELMO_TEST_REGISTRY_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "global.h"

namespace pelmoTest {

/// Frees every record's buffers and the group records' member arrays, then empties both registries.
inline void clearRegistries() {
    RegistryLock lock;
    for (auto it = cs.begin(); it != cs.end(); ++it) {
        cs.modify(it, free_dataBuffers());
    }
    cs.clear();
    for (const ConduitGroup& g : gs) {
        delete[] g.mStatus;
        delete[] g.mRule;
        delete[] g.mHandle;
    }
    gs.clear();
}

inline ca_client_context* fakeContext(std::uintptr_t n) { return reinterpret_cast<ca_client_context*>(n); }

/// Inserts a record as the open would build it and returns its handle.
inline unsigned int insertRecord(const char* name, ca_client_context* ccc = nullptr, unsigned int groupHandle = 0) {
    Conduit c(name, ccc, ChannelRequestPolicy(), ChannelRequestPolicy(), ChannelGetActionWhenMonitorPolicy(), false);
    RegistryLock lock;
    auto it = cs.insert(c).first;
    if (groupHandle != 0) {
        cs.modify(it, change_groupHandle(groupHandle));
    }
    return c.handle;
}

/// Applies a function object to the record of `handle` the way library writers do, the
/// progress mirrors published after it as theirs are (the waits read the mirrors).
template <typename F>
void modifyRecord(unsigned int handle, F f) {
    RegistryLock lock;
    auto& idx = cs.get<by_handle>();
    auto it = idx.find(handle);
    ASSERT_NE(it, idx.end());
    idx.modify(it, f);
    it->publishProgress();
}

/// A copy of the registry's record of `handle`.
inline Conduit record(unsigned int handle) {
    RegistryLock lock;
    auto& idx = cs.get<by_handle>();
    auto it = idx.find(handle);
    return it == idx.end() ? Conduit() : *it;
}

/// A DBR structure of `type` holding `count` elements, zero-filled, in storage the test owns.
struct DbrEvent {
    DbrEvent(long type, long count, int status = ECA_NORMAL, unsigned int handle = 0)
        : storage(dbr_size_n(type, count) + 16, 0) {
        args.usr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
        args.chid = nullptr;
        args.type = type;
        args.count = count;
        args.dbr = storage.data();
        args.status = status;
    }
    db_access_val* dbr() { return reinterpret_cast<db_access_val*>(storage.data()); }
    template <typename T>
    T* values() {
        return reinterpret_cast<T*>(storage.data() + dbr_value_offset[args.type]);
    }
    std::vector<char> storage;
    event_handler_args args{};
};

/// Every test starts and ends with empty registries and fresh counters.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { resetRegistries(); }
    void TearDown() override { clearRegistries(); }

    /// Empty registries and fresh counters, for a test that starts over part-way.
    static void resetRegistries() {
        clearRegistries();
        Conduit::handleNext = 0;
        ConduitGroup::groupHandleNext = 0;
        MonitorPolicy::idNext = MONITOR_ID_BASE;
    }
};

/// RegistryTest with the short record builders the helper tests call by bare name.
class RegistryRecordsTest : public RegistryTest {
protected:
    static unsigned int addChannel(const char* name) { return insertRecord(name); }
    /// A group record without members, as the group open builds it before any member joins.
    static unsigned int addGroup(const char* name) {
        ConduitGroup g(name, nullptr, 0, 0, nullptr);
        RegistryLock lock;
        gs.insert(g);
        return g.groupHandle;
    }
    template <typename F>
    static void edit(unsigned int h, F f) {
        modifyRecord(h, f);
    }
    /// The registry's own record of `h` (it must exist); read it with no writer running.
    static const Conduit& record(unsigned int h) { return *cs.find(h); }
};

}  // namespace pelmoTest

#endif  // PELMO_TEST_REGISTRY_FIXTURE_H
