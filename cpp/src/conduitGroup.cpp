///
/// \file    conduitGroup.cpp
/// \brief   The open-group record: construction, and the synchronous-group get and put over its
///          members.
///
#include "conduitGroup.h"

#include <algorithm>
#include <iostream>
#include <new>

#include "global.h"
#include "zelkPosition.h"
#include "zelkStatus.h"

namespace {

const char* const kUnit = "conduitGroup";
const char* const kDashes = "------------------------------------";

// Channel access's calls behind the table. Each first looks for a context: any call without one
// would make an implicit non-preemptive context on this thread.
int caCreate(CA_SYNC_GID* id) { return ca_current_context() ? ca_sg_create(id) : ECA_NOCACTX; }
int caDestroy(CA_SYNC_GID id) { return ca_current_context() ? ca_sg_delete(id) : ECA_NOCACTX; }
int caArrayGet(CA_SYNC_GID id, chtype type, unsigned long count, chid channel, void* value) {
    return ca_current_context() ? ca_sg_array_get(id, type, count, channel, value) : ECA_NOCACTX;
}
int caArrayPut(CA_SYNC_GID id, chtype type, unsigned long count, chid channel, const void* value) {
    return ca_current_context() ? ca_sg_array_put(id, type, count, channel, value) : ECA_NOCACTX;
}
int caBlock(CA_SYNC_GID id, ca_real timeout) {
    return ca_current_context() ? ca_sg_block(id, timeout) : ECA_NOCACTX;
}
int caReset(CA_SYNC_GID id) { return ca_current_context() ? ca_sg_reset(id) : ECA_NOCACTX; }

/// What one member's request needs, read from its record in one hold of the lock.
struct MemberRequest {
    chtype type = TYPENOTCONN;
    unsigned long count = 0;
    chid channel = nullptr;
    db_access_val* buffer = nullptr;
};

enum class Direction {
    GET,  // replies land in the records' data buffers
    PUT   // the records' put buffers are sent
};

/// The request of member `handle`, or the status that keeps it from being issued. false: no record.
bool describe(unsigned int handle, Direction d, MemberRequest& r, int& refusal) {
    RegistryLock lock;
    const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::const_iterator it = idx.find(handle);
    if (it == idx.end()) {
        return false;
    }
    const ChannelRequestMetaData& m = d == Direction::GET ? it->channelRequestMetaData : it->channelRequestMetaPrimitive;
    r.type = m.dbrDataType;
    r.count = m.nelem;
    r.channel = it->channelRegalia.channelID;
    r.buffer = d == Direction::GET ? it->dataBuffer : it->putBuffer;
    refusal = ECA_NORMAL;
    if (r.channel == nullptr) {
        refusal = ECA_BADCHID;
        return true;
    }
    // Channel access copies a reply of `count` elements (the native count for 0) into the buffer,
    // and sends `count` from it: both must fit the block the record holds.
    const unsigned long asked = r.count != 0 ? r.count : std::max<unsigned long>(it->channelRegalia.nelem, 1);
    if (r.buffer == nullptr || !dbr_type_is_valid(r.type) || zelkBuffers::elementsThatFit(r.type, m.byteSize) < asked) {
        refusal = ECA_ALLOCMEM;
    }
    return true;
}

/// Issues the request of every member that takes part, then blocks once; after a block that did
/// not end well the group is reset, so that no late reply lands in a member's buffer.
int issueAndBlock(const ConduitGroup& g, Direction d, double timeout) {
    for (unsigned int i = 0; i < g.getNMember() && g.mHandle != nullptr; ++i) {
        if (g.mStatus[i] != ECA_NORMAL) {
            continue;
        }
        MemberRequest r;
        int refusal = ECA_NORMAL;
        if (!describe(g.mHandle[i], d, r, refusal)) {
            continue;  // its channel was closed outside the group
        }
        if (refusal != ECA_NORMAL) {
            g.mStatus[i] = refusal;
        } else if (d == Direction::GET) {
            g.mStatus[i] = ConduitGroup::sg.arrayGet(g.groupID, r.type, r.count, r.channel, r.buffer);
        } else {
            g.mStatus[i] = ConduitGroup::sg.arrayPut(g.groupID, r.type, r.count, r.channel, r.buffer);
        }
    }
    const int st = ConduitGroup::sg.block(g.groupID, timeout);
    if (st != ECA_NORMAL) {
        ConduitGroup::sg.reset(g.groupID);
    }
    return st;
}

void printTimeout(const char* signature) {
    ZELKStatus status;
    ZELK_POSITION(kUnit, "/", signature);
    std::cout << kDashes << std::endl;
    std::cout << status.asString(ECA_TIMEOUT) << std::endl;
    std::cout << ca_message(ECA_TIMEOUT) << std::endl;
    std::cout << kDashes << std::endl;
}

}  // namespace

unsigned int ConduitGroup::groupHandleNext = 0;

SyncGroupCalls channelAccessSyncGroupCalls() {
    return SyncGroupCalls{caCreate, caDestroy, caArrayGet, caArrayPut, caBlock, caReset};
}

SyncGroupCalls ConduitGroup::sg = {caCreate, caDestroy, caArrayGet, caArrayPut, caBlock, caReset};

void releaseGroupArrays(const ConduitGroup& g) {
    delete[] g.mStatus;
    delete[] g.mRule;
    delete[] g.mHandle;
}

ConduitGroup::ConduitGroup() {}

ConduitGroup::ConduitGroup(const char* name, ca_client_context* context, CA_SYNC_GID id, unsigned int n,
                           unsigned int* memberHandles)
    : nMember(n),
      ccc(context),
      timeout_sg_pend_io(DEFAULT_TIMEOUT_SG_PEND_IO),
      groupName(name ? name : ""),
      groupID(id),
      mHandle(memberHandles) {
    for (ChannelTimeoutPolicy* p : {&channelTimeoutPolicySGGet, &channelTimeoutPolicySGPut}) {
        p->setSelfGoverningTimeout(true);
        p->setNtries(DEFAULT_PEND_IO_NO_TRIES);
        p->setDeltaTimeout(DEFAULT_PEND_IO_INCREMENT_TIME);
        p->setTimeout(DEFAULT_TIMEOUT_SG_PEND_IO);
        p->setDefaultTimeout(DEFAULT_TIMEOUT_SG_PEND_IO);
    }
    groupHandle = ++groupHandleNext;
    // Value-initialised, then every member takes part.
    mStatus = new int[n ? n : 1]();
    mRule = new bool[n ? n : 1]();
    for (unsigned int i = 0; i < n; ++i) {
        mStatus[i] = ECA_NORMAL;
        mRule[i] = true;
    }
}

int ConduitGroup::get() const {
    const int st = issueAndBlock(*this, Direction::GET, channelTimeoutPolicySGGet.getTimeout());
    if (st == ECA_TIMEOUT) {
        printTimeout("ConduitGroup::get(void) const");
    } else if (st != ECA_NORMAL) {
        ZELKStatus status;
        ZELK_POSITION(kUnit, "/", "ConduitGroup::get(void) const");
        std::cout << "groupID = " << groupID << " groupName = " << groupName << std::endl;
        status.report(st);
    }
    return st;
}

int ConduitGroup::put() const {
    const int st = issueAndBlock(*this, Direction::PUT, channelTimeoutPolicySGPut.getTimeout());
    if (st == ECA_TIMEOUT) {
        printTimeout("ConduitGroup::put(void) const");
    }
    return st;
}
