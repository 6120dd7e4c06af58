///
/// \file    conduitGroup.cpp
/// \brief   The open-group record: construction, and the synchronous-group get and put over its
///          members.
///
#include "conduitGroup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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
// caArrayGet once the caller saw a current context: a group's gets are issued back to back on one
// thread, whose context does not change between them.
int caArrayGetInContext(CA_SYNC_GID id, chtype type, unsigned long count, chid channel, void* value) {
    return ca_sg_array_get(id, type, count, channel, value);
}

using ArrayGet = int (*)(CA_SYNC_GID, chtype, unsigned long, chid, void*);

/// The value records this thread's group get fills, if any (GroupGetFillScope).
thread_local const GroupGetFill* currentFill = nullptr;

/// What one member's request needs, read from its record in one hold of the lock.
struct MemberRequest {
    chtype type = TYPENOTCONN;
    unsigned long count = 0;
    unsigned long asked = 0;  // elements a reply can carry: the native count for a count of 0
    chid channel = nullptr;
    db_access_val* buffer = nullptr;
    // A put sends these bytes, copied from the record's put buffer in the hold that described it:
    // a reconnection may regrow (free) the record's buffer once the hold ends.
    std::vector<unsigned char> putBytes;
};

/// One issued get of member `member` (record `handle`). Channel access copies the reply into the
/// landing's block from its receive thread while the group blocks, so the block is never one of
/// the record's buffers (the event store replaces those under the registry lock): it is read only
/// after a block that saw every reply in, and freed only once channel access cannot write it.
struct MemberLanding {
    unsigned int member = 0;
    unsigned int handle = 0;
    PlainGetLanding landing;
};

enum class Direction {
    GET,  // replies land in the records' data buffers
    PUT   // the records' put buffers are sent
};

/// The request of the record at `it`, or the status that keeps it from being issued. The caller
/// holds the registry lock.
void describe(const Conduit& c, Direction d, MemberRequest& r, int& refusal) {
    const ChannelRequestMetaData& m = d == Direction::GET ? c.channelRequestMetaData : c.channelRequestMetaPrimitive;
    r.type = m.dbrDataType;
    r.count = m.nelem;
    r.channel = c.channelRegalia.channelID;
    r.buffer = d == Direction::GET ? c.dataBuffer : c.putBuffer;
    refusal = ECA_NORMAL;
    if (r.channel == nullptr) {
        refusal = ECA_BADCHID;
        return;
    }
    // Channel access copies a reply of `count` elements (the native count for 0) into the buffer,
    // and sends `count` from it: both must fit the block the record holds.
    r.asked = r.count != 0 ? r.count : std::max<unsigned long>(c.channelRegalia.nelem, 1);
    if (r.buffer == nullptr || !dbr_type_is_valid(r.type) ||
        zelkBuffers::elementsThatFit(r.type, m.byteSize) < r.asked) {
        refusal = ECA_ALLOCMEM;
    }
}

/// One member's landing block as the pool keeps it between gets.
struct PooledBlock {
    db_access_val* block = nullptr;
    std::size_t bytes = 0;
};

/// What one get or put of a group works in, per member: the requests, their refusals and the
/// landings of the gets issued.
struct GroupScratch {
    std::vector<MemberRequest> requests;
    std::vector<int> refusals;
    std::vector<MemberLanding> landings;
    /// Room for `n` members (landings only for a get); false when there is no memory for it.
    bool fit(unsigned int n, Direction d) noexcept {
        try {
            if (requests.size() < n) requests.resize(n);
            if (refusals.size() < n) refusals.resize(n);
            if (d == Direction::GET && landings.size() < n) landings.resize(n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
};

/// The landing blocks of one open group, one per member, and its scratch arrays, kept from get
/// to get so that a get whose blocks are big enough allocates nothing (a large allocation in a
/// MATLAB session also makes the allocator sort all the small blocks the session freed). A get or
/// put in progress owns them; a second one of the same group meanwhile works in its own.
struct GroupBlocks {
    std::vector<PooledBlock> members;
    GroupScratch scratch;
    bool inUse = false;
    GroupBlocks() = default;
    GroupBlocks(const GroupBlocks&) = delete;
    GroupBlocks& operator=(const GroupBlocks&) = delete;
    ~GroupBlocks() {
        for (PooledBlock& b : members) {
            std::free(b.block);
        }
    }
};

std::mutex blockPoolLock;
std::map<unsigned int, GroupBlocks>& blockPool() {
    static std::map<unsigned int, GroupBlocks> pool;
    return pool;
}

/// The pooled blocks of group `groupHandle` for this get, sized for `nMember`; null when another
/// get of the group holds them.
GroupBlocks* takeBlocks(unsigned int groupHandle, unsigned int nMember) {
    std::lock_guard<std::mutex> lock(blockPoolLock);
    GroupBlocks& b = blockPool()[groupHandle];
    if (b.inUse) {
        return nullptr;
    }
    if (b.members.size() < nMember) {
        b.members.resize(nMember);
    }
    b.inUse = true;
    return &b;
}

void giveBack(GroupBlocks* b) {
    if (b != nullptr) {
        std::lock_guard<std::mutex> lock(blockPoolLock);
        b->inUse = false;
    }
}

/// Frees the kept blocks of a group that leaves the registry; blocks a get still holds are left
/// to it, and that get's handle is not issued again before a close of everything.
void releaseBlocks(unsigned int groupHandle) {
    std::lock_guard<std::mutex> lock(blockPoolLock);
    std::map<unsigned int, GroupBlocks>::iterator it = blockPool().find(groupHandle);
    if (it != blockPool().end() && !it->second.inUse) {
        blockPool().erase(it);
    }
}

/// A zero-filled block of `bytes` for member `member`: its pooled block when that is big enough,
/// otherwise a fresh one (pooled in its place when there is a pool).
db_access_val* landingBlock(GroupBlocks* pool, unsigned int member, std::size_t bytes) {
    if (pool == nullptr) {
        return zelkBuffers::allocate(bytes);
    }
    PooledBlock& p = pool->members[member];
    if (p.block != nullptr && p.bytes >= bytes) {
        std::memset(p.block, 0, bytes);
        return p.block;
    }
    db_access_val* fresh = zelkBuffers::allocate(bytes);
    if (fresh != nullptr) {
        std::free(p.block);
        p.block = fresh;
        p.bytes = bytes;
    }
    return fresh;
}

/// Issues the get of request `r` into a zero-filled block, kept in `l` when channel access took it.
int issueGet(CA_SYNC_GID id, const MemberRequest& r, GroupBlocks* pool, MemberLanding& l, ArrayGet arrayGet) {
    const std::size_t bytes = zelkBuffers::dbrSize(r.type, static_cast<long long>(r.asked));
    db_access_val* block =
        bytes <= std::numeric_limits<unsigned int>::max() ? landingBlock(pool, l.member, bytes) : nullptr;
    if (block == nullptr) {
        return ECA_ALLOCMEM;
    }
    const int st = arrayGet(id, r.type, r.count, r.channel, block);
    if (st != ECA_NORMAL) {
        if (pool == nullptr) {
            std::free(block);  // refused: channel access kept no hold of it
        }
        return st;
    }
    l.landing.block = block;
    l.landing.type = r.type;
    l.landing.count = r.asked;
    return ECA_NORMAL;
}

/// The closing fill of a group read for a member whose record just took its reply: the value
/// record filled from the record, and the record's status, alarm and stamp as the fill read them
/// (written only where they differ: the store wrote them from the same reply).
void fillMember(const Conduit& c, PVDataHolder& m) {
    c.getPVDataHolder(m);
    const short as = m.alarmStatus, sev = m.alarmSeverity;
    const epicsTimeStamp ts = zelkNormalisedTimeStamp(m.ts);
    if (c.status != IZELK_NORMAL || c.alarmStatus != as || c.alarmSeverity != sev ||
        c.ts.secPastEpoch != ts.secPastEpoch || c.ts.nsec != ts.nsec) {
        inPlace(c, [as, sev, ts](const Conduit& w) {
            w.status = IZELK_NORMAL;
            w.alarmStatus = as;
            w.alarmSeverity = sev;
            w.ts = ts;
        });
    }
    m.status = IZELK_NORMAL;  // the fill read the record's status
}

/// After a block that saw every reply in: each reply into its record, as a completion event is
/// stored, all in one hold of the registry lock, and, for a get whose thread set value records
/// to fill, each record that took its reply into its value record in the same hold. A member
/// whose record could not take it (its buffer could not grow) keeps the record's status. Blocks
/// outside the pool are freed.
void landReplies(const ConduitGroup& g, MemberLanding* landings, unsigned int n, bool pooled) {
    const GroupGetFill* fill = currentFill != nullptr && currentFill->groupHandle == g.groupHandle ? currentFill : nullptr;
    {
        RegistryLock lock;
        zelkConduit_set_by_hash& idx = cs.get<4>();
        for (unsigned int k = 0; k < n; ++k) {
            const MemberLanding& l = landings[k];
            zelkConduit_set_by_hash::iterator it = idx.find(l.handle);
            if (it == idx.end()) {
                continue;
            }
            // Without the channel, as every plain get's landing is.
            event_handler_args a{};
            a.usr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(l.handle));
            a.chid = nullptr;
            a.status = ECA_NORMAL;
            a.type = l.landing.type;
            a.count = static_cast<long>(l.landing.count);
            a.dbr = l.landing.block;
            change_eventHandlerArgs event(a);
            event.caName = it->pv.c_str();
            inPlace(*it, event);  // the store writes no index key: nothing for modify to re-check
            if (it->status != ECA_NORMAL) {
                g.mStatus[l.member] = it->status;
            } else if (fill != nullptr && l.member < fill->nHolders) {
                fillMember(*it, fill->holders[l.member]);
                fill->filled[l.member] = 1;
            }
        }
    }
    if (!pooled) {
        for (unsigned int k = 0; k < n; ++k) {
            std::free(landings[k].landing.block);  // the block saw its reply in: channel access is done with it
        }
    }
}

/// After a failed block and its reset. A reset that succeeded has cancelled every request under
/// channel access's callback lock, so no reply can still be written and the blocks may be used
/// again; otherwise each is kept with its record (and leaves the pool), which frees it when
/// channel access drops the channel's requests (a disconnection or the channel cleared). Without
/// the record the channel was cleared.
void dropLandings(MemberLanding* landings, unsigned int n, bool cancelled, GroupBlocks* pool) {
    if (cancelled) {
        if (pool == nullptr) {
            for (unsigned int k = 0; k < n; ++k) {
                std::free(landings[k].landing.block);
            }
        }
        return;
    }
    RegistryLock lock;
    zelkConduit_set_by_hash& idx = cs.get<4>();
    for (unsigned int k = 0; k < n; ++k) {
        db_access_val* const block = landings[k].landing.block;
        if (pool != nullptr) {
            pool->members[landings[k].member] = PooledBlock();
        }
        zelkConduit_set_by_hash::iterator it = idx.find(landings[k].handle);
        if (it == idx.end()) {
            std::free(block);
            continue;
        }
        idx.modify(it, [block](Conduit& r) {
            try {
                r.landingsRetired.push_back(block);
            } catch (...) {
                // Never freed: channel access may still write into it. A lost block is the lesser harm.
                std::printf("ConduitGroup: no memory to keep a group-get block of handle %u; it is left allocated\n",
                            r.handle);
            }
        });
    }
}

/// Issues the request of every member that takes part, then blocks once; after a block that did
/// not end well the group is reset, so that no late reply lands afterwards. The members' requests
/// are read in one hold of the registry lock and issued with none held. Get replies land in blocks
/// of their own (see MemberLanding), kept per open group from get to get, and reach the records
/// only after a good block.
int issueAndBlock(const ConduitGroup& g, Direction d, double timeout) {
    const unsigned int nMember = g.mHandle != nullptr ? g.getNMember() : 0;
    GroupBlocks* pool = nMember > 0 ? takeBlocks(g.groupHandle, nMember) : nullptr;
    GroupScratch own;
    GroupScratch& work = pool != nullptr ? pool->scratch : own;
    const bool room = work.fit(nMember, d);
    MemberRequest* const requests = room ? work.requests.data() : nullptr;
    int* const refusals = room ? work.refusals.data() : nullptr;
    MemberLanding* const landings = room && d == Direction::GET ? work.landings.data() : nullptr;
    // What each member asks for: no record (closed outside the group), a refusal, or a request.
    if (nMember > 0 && !room) {
        for (unsigned int i = 0; i < nMember; ++i) {
            if (g.mStatus[i] == ECA_NORMAL) {
                g.mStatus[i] = ECA_ALLOCMEM;
            }
        }
    } else {
        RegistryLock lock;
        const zelkConduit_set_by_hash& idx = cs.get<4>();
        for (unsigned int i = 0; i < nMember; ++i) {
            refusals[i] = ECA_NORMAL;
            if (g.mStatus[i] != ECA_NORMAL) {
                continue;
            }
            zelkConduit_set_by_hash::const_iterator it = idx.find(g.mHandle[i]);
            if (it == idx.end()) {
                refusals[i] = -1;  // its channel was closed outside the group
                continue;
            }
            describe(*it, d, requests[i], refusals[i]);
            if (d == Direction::PUT && refusals[i] == ECA_NORMAL) {
                const std::size_t bytes =
                    zelkBuffers::dbrSize(requests[i].type, static_cast<long long>(requests[i].asked));
                try {
                    const unsigned char* from = reinterpret_cast<const unsigned char*>(requests[i].buffer);
                    requests[i].putBytes.assign(from, from + bytes);
                } catch (const std::bad_alloc&) {
                    refusals[i] = ECA_ALLOCMEM;
                }
            }
        }
    }
    GroupBlocks* blocks = d == Direction::GET ? pool : nullptr;
    ArrayGet arrayGet = ConduitGroup::sg.arrayGet;
    if (d == Direction::GET && arrayGet == caArrayGet && ca_current_context() != nullptr) {
        arrayGet = caArrayGetInContext;  // the context looked for once, not once a member
    }
    unsigned int nLanding = 0;
    for (unsigned int i = 0; room && i < nMember; ++i) {
        if (g.mStatus[i] != ECA_NORMAL || refusals[i] == -1) {
            continue;
        }
        const MemberRequest& r = requests[i];
        if (refusals[i] != ECA_NORMAL) {
            g.mStatus[i] = refusals[i];
        } else if (d == Direction::GET) {
            MemberLanding& l = landings[nLanding];
            l.member = i;
            l.handle = g.mHandle[i];
            g.mStatus[i] = issueGet(g.groupID, r, blocks, l, arrayGet);
            if (g.mStatus[i] == ECA_NORMAL) {
                ++nLanding;
            }
        } else {
            g.mStatus[i] = ConduitGroup::sg.arrayPut(g.groupID, r.type, r.count, r.channel, r.putBytes.data());
        }
    }
    const int st = ConduitGroup::sg.block(g.groupID, timeout);
    if (st != ECA_NORMAL) {
        const int reset = ConduitGroup::sg.reset(g.groupID);
        dropLandings(landings, nLanding, reset == ECA_NORMAL, blocks);
        giveBack(pool);
        return st;
    }
    landReplies(g, landings, nLanding, blocks != nullptr);
    giveBack(pool);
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
    releaseBlocks(g.groupHandle);
    delete[] g.mStatus;
    delete[] g.mRule;
    delete[] g.mHandle;
}

GroupGetFillScope::GroupGetFillScope(const GroupGetFill& f) : previous_(currentFill) { currentFill = &f; }

GroupGetFillScope::~GroupGetFillScope() { currentFill = previous_; }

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
