///
/// \file    conduitGroup.h
/// \brief   The record of an open synchronous group, `ConduitGroup`, the group registry type
///          `zelkGroup_set` and the function objects that change its records.
///
/// Copies of a record share its three member arrays (handles, statuses, rules); the registry
/// holds a copy of the record built by the group open. Records change only through gs.modify
/// under the registry lock; the function objects never throw.
///
#ifndef ZELK_CONDUIT_GROUP_H
#define ZELK_CONDUIT_GROUP_H

#include <string>

#include <cadef.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "policies.h"

struct change_channelTimeoutPolicySGGet;
struct change_channelTimeoutPolicySGPut;
class PVDataHolder;

/// Value records that the get of one open group fills from its members' records in the hold that
/// stores the replies, so that a group read copies each reply once into the record and once into
/// its value record, with no second pass over the records. Set for the calling thread by
/// GroupGetFillScope; filled[i] becomes 1 for each member i whose record took its reply (status
/// 1) and whose value record was filled then, as the closing fill of a read would fill it.
struct GroupGetFill {
    unsigned int groupHandle = 0;
    PVDataHolder* holders = nullptr;
    unsigned int nHolders = 0;
    char* filled = nullptr;
};

/// While it lives, the gets of group `f.groupHandle` on this thread fill `f` (see GroupGetFill).
class GroupGetFillScope {
public:
    explicit GroupGetFillScope(const GroupGetFill& f);
    ~GroupGetFillScope();
    GroupGetFillScope(const GroupGetFillScope&) = delete;
    GroupGetFillScope& operator=(const GroupGetFillScope&) = delete;

private:
    const GroupGetFill* previous_;
};

/// The synchronous-group calls of channel access in one table, so that a test can stand in for
/// the server (a block that times out, a reset that must follow it). Without a current context
/// each answers ECA_NOCACTX: channel access would make an implicit non-preemptive one.
struct SyncGroupCalls {
    int (*create)(CA_SYNC_GID* id);
    int (*destroy)(CA_SYNC_GID id);
    int (*arrayGet)(CA_SYNC_GID id, chtype type, unsigned long count, chid channel, void* value);
    int (*arrayPut)(CA_SYNC_GID id, chtype type, unsigned long count, chid channel, const void* value);
    int (*block)(CA_SYNC_GID id, ca_real timeout);
    int (*reset)(CA_SYNC_GID id);
};

/// Channel access's own calls.
SyncGroupCalls channelAccessSyncGroupCalls();

class ConduitGroup {
public:
    /// Both timeout policies at their defaults, empty name, no members; takes no group handle.
    ConduitGroup();
    /// An open group: group timeouts 5 s, the next group handle, every member status 1 and rule
    /// true. `memberHandles` (nMember entries) is kept, not copied.
    ConduitGroup(const char* name, ca_client_context* context, CA_SYNC_GID id, unsigned int nMember,
                 unsigned int* memberHandles);
    ConduitGroup(const ConduitGroup&) = default;
    ConduitGroup& operator=(const ConduitGroup&) = default;
    virtual ~ConduitGroup() {}

    /// Last group handle issued; 0 at load, reset by close-all. Groups are opened on the caller's
    /// thread only.
    static unsigned int groupHandleNext;
    /// The synchronous-group calls every group makes; channel access's unless a test replaced them.
    static SyncGroupCalls sg;

    /// One synchronous-group get (put) of every member whose status is 1 and whose channel record
    /// exists, then one block with the group's get (put) timeout; the block's status. Each member's
    /// request is described from its record under the registry lock and issued after it; a request
    /// the record's buffer cannot hold, or a member without a channel, is not issued and keeps
    /// ECA_ALLOCMEM or ECA_BADCHID. A get's reply lands in a block the request owns, never in the
    /// record's buffers, which the event store may replace while the group blocks; after a block
    /// that ended well each reply is stored into its record under the registry lock, as a
    /// completion event is (a member whose record could not take it gets the record's status).
    /// A block that did not end well is followed by a reset, which drops the requests, so no late
    /// reply is written; only then are the blocks freed. Member statuses go to the shared status
    /// array; no lock is held while blocking.
    int get() const;
    int put() const;

    ca_client_context* getClientContext() const { return ccc; }
    const char* getGroupName() const { return groupName.c_str(); }
    std::string getGroupNameAsString() const { return groupName; }
    CA_SYNC_GID getGroupID() const { return groupID; }
    unsigned int getNMember() const { return nMember; }
    int* getStatus() const { return mStatus; }
    bool* getRule() const { return mRule; }
    bool getRule(unsigned int i) const { return (mRule && i < nMember) ? mRule[i] : false; }
    unsigned int getGroupHandle() const { return groupHandle; }
    ChannelTimeoutPolicy getChannelTimeoutPolicySGPut() const { return channelTimeoutPolicySGPut; }
    ChannelTimeoutPolicy getChannelTimeoutPolicySGGet() const { return channelTimeoutPolicySGGet; }

private:
    friend struct change_channelTimeoutPolicySGGet;
    friend struct change_channelTimeoutPolicySGPut;

    unsigned int nMember = 0;
    ca_client_context* ccc = nullptr;
    double timeout_sg_pend_io = DEFAULT_TIMEOUT_PEND_IO;
    ChannelTimeoutPolicy channelTimeoutPolicySGGet;
    ChannelTimeoutPolicy channelTimeoutPolicySGPut;

public:
    std::string groupName;
    unsigned int groupHandle = 0;
    CA_SYNC_GID groupID = 0;
    int* mStatus = nullptr;
    bool* mRule = nullptr;
    unsigned int* mHandle = nullptr;
};

/// The member arrays belong to the registry's group record (its copies share them and free
/// nothing), so they are released with it, when it leaves the registry.
void releaseGroupArrays(const ConduitGroup& g);

struct change_channelTimeoutPolicySGGet {
    explicit change_channelTimeoutPolicySGGet(const ChannelTimeoutPolicy& p) : new_channelTimeoutPolicy(p) {}
    void operator()(ConduitGroup& g) noexcept { g.channelTimeoutPolicySGGet = new_channelTimeoutPolicy; }
    ChannelTimeoutPolicy new_channelTimeoutPolicy;
};

struct change_channelTimeoutPolicySGPut {
    explicit change_channelTimeoutPolicySGPut(const ChannelTimeoutPolicy& p) : new_channelTimeoutPolicy(p) {}
    void operator()(ConduitGroup& g) noexcept { g.channelTimeoutPolicySGPut = new_channelTimeoutPolicy; }
    ChannelTimeoutPolicy new_channelTimeoutPolicy;
};

/// Index checked against the member count: a stale index changes nothing.
struct change_sg_rule {
    change_sg_rule(bool r, unsigned int i) : new_rule(r), iMember(i) {}
    void operator()(ConduitGroup& g) noexcept {
        if (g.mRule && iMember < g.getNMember()) g.mRule[iMember] = new_rule;
    }
    bool new_rule;
    unsigned int iMember;
};

struct change_sg_status {
    change_sg_status(int s, unsigned int i) : new_status(s), iMember(i) {}
    void operator()(ConduitGroup& g) noexcept {
        if (g.mStatus && iMember < g.getNMember()) g.mStatus[iMember] = new_status;
    }
    int new_status;
    unsigned int iMember;
};

struct by_groupHandle {};
struct by_groupID {};
struct by_groupName {};

typedef boost::multi_index_container<
    ConduitGroup,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_groupHandle>,
            boost::multi_index::member<ConduitGroup, unsigned int, &ConduitGroup::groupHandle>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<by_groupID>,
            boost::multi_index::member<ConduitGroup, CA_SYNC_GID, &ConduitGroup::groupID>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<by_groupName>,
            boost::multi_index::member<ConduitGroup, std::string, &ConduitGroup::groupName>>,
        boost::multi_index::hashed_unique<
            boost::multi_index::member<ConduitGroup, unsigned int, &ConduitGroup::groupHandle>>>>
    zelkGroup_set;

typedef zelkGroup_set::index<by_groupHandle>::type zelkGroup_set_by_groupHandle;
typedef zelkGroup_set::index<by_groupID>::type zelkGroup_set_by_groupID;
typedef zelkGroup_set::index<by_groupName>::type zelkGroup_set_by_groupName;

#endif  // ZELK_CONDUIT_GROUP_H
