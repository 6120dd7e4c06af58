/*
 * Checks how `ConduitGroup` numbers itself, shares its arrays with the registry copy, and runs a
 * synchronous get or put over its member records. The request tests replace the static call table
 * `ConduitGroup::sg` with `FakeSyncGroup`, whose static fields both record the calls and choose
 * the answers; `SetUp` clears them and `TearDown` puts the real table back. A get travels from the
 * member's record to a request with its own landing block, then to the block call, and only on
 * success back into the record. The last test uses the real table without a channel access
 * context.
 */
#include <string>
#include <vector>

#include <alarm.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "conduitGroup.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::insertRecord;
using pelmoTest::maskLineNumbers;
using pelmoTest::modifyRecord;

namespace {

class ConduitGroupTest : public pelmoTest::RegistryTest {};

TEST_F(ConduitGroupTest, OpenGroupsTakeConsecutiveHandlesAndGroupTimeouts) {
    unsigned int members[2] = {4, 5};
    ConduitGroup a("G1", nullptr, 11, 2, members);
    ConduitGroup b("G2", nullptr, 12, 0, nullptr);
    EXPECT_EQ(a.getGroupHandle(), 1u);
    EXPECT_EQ(b.getGroupHandle(), 2u);
    // The counter is raised before use, so 0 gives the next group handle 1. Groups `a` and `c`
    // then share that handle, which is possible here because neither of them is in the registry.
    ConduitGroup::groupHandleNext = 0;  // as close-all does
    ConduitGroup c("G3", nullptr, 13, 0, nullptr);
    EXPECT_EQ(c.getGroupHandle(), 1u);

    EXPECT_EQ(a.getNMember(), 2u);
    // The group keeps the caller's pointer and makes no copy, so the member array has to live as
    // long as the group does.
    EXPECT_EQ(a.mHandle, members);
    // The status starts at 1, which is ECA_NORMAL, so a new member takes part in the first
    // request.
    EXPECT_EQ(a.getStatus()[1], 1);
    EXPECT_TRUE(a.getRule(1));
    EXPECT_FALSE(a.getRule(2));  // beyond the members
    for (const ChannelTimeoutPolicy& p : {a.getChannelTimeoutPolicySGGet(), a.getChannelTimeoutPolicySGPut()}) {
        EXPECT_DOUBLE_EQ(p.getTimeout(), 5.0);
        EXPECT_DOUBLE_EQ(p.getDefaultTimeout(), 5.0);
        EXPECT_DOUBLE_EQ(p.getDeltaTimeout(), 2.0);
        EXPECT_EQ(p.getNtries(), 2);
        EXPECT_TRUE(p.getSelfGoverningTimeout());
    }
    // A default-constructed group takes no number: its handle is 0 and the counter stays at 1. Its
    // timeout is also the policy's own 0.4 s, not the 5 s of an opened group.
    const ConduitGroup d;
    EXPECT_EQ(d.getGroupHandle(), 0u);
    EXPECT_EQ(ConduitGroup::groupHandleNext, 1u);
    EXPECT_DOUBLE_EQ(d.getChannelTimeoutPolicySGGet().getTimeout(), 0.4);
    // These groups never enter the registry, so the fixture does not release their arrays.
    // `mHandle` is left out because it points to the local `members` or to nothing.
    for (ConduitGroup* g : {&a, &b, &c}) {
        delete[] g->mStatus;
        delete[] g->mRule;
    }
}

TEST_F(ConduitGroupTest, RegistryFunctorsWriteTheSharedArraysAndPolicies) {
    // The handles are allocated because the fixture releases the arrays of groups found in the
    // registry; a local array must not be passed here.
    unsigned int* members = new unsigned int[2]{4, 5};
    ConduitGroup g("G", nullptr, 11, 2, members);
    {
        RegistryLock lock;
        // The registry stores a copy of `g`. The changes go through `modify` on that copy, but the
        // status and rule arrays are reached by pointer and so change for `g` as well.
        auto it = gs.insert(g).first;
        ChannelTimeoutPolicy p;
        p.setTimeout(7);
        gs.modify(it, change_channelTimeoutPolicySGGet(p));
        gs.modify(it, change_sg_status(80, 1));
        gs.modify(it, change_sg_rule(false, 0));
        gs.modify(it, change_sg_status(80, 2));  // no such member: nothing changes
    }
    EXPECT_EQ(g.mStatus[1], 80);  // the copy in the registry shares the arrays
    EXPECT_FALSE(g.mRule[0]);
    RegistryLock lock;
    const ConduitGroup& r = *gs.get<by_groupHandle>().find(g.groupHandle);
    // Unlike the arrays, the policies belong to the copy, so they are read from the registry. Only
    // the get policy was changed; the put policy keeps its 5 s.
    EXPECT_DOUBLE_EQ(r.getChannelTimeoutPolicySGGet().getTimeout(), 7.0);
    EXPECT_DOUBLE_EQ(r.getChannelTimeoutPolicySGPut().getTimeout(), 5.0);
    EXPECT_EQ(gs.get<by_groupName>().find("G")->groupHandle, g.groupHandle);
    EXPECT_EQ(gs.get<by_groupID>().find(11)->groupHandle, g.groupHandle);
}

}  // namespace

namespace {

/// Stands in for channel access's synchronous groups: records every call and answers the block
/// with a chosen status.
struct FakeSyncGroup {
    struct Request {
        CA_SYNC_GID id;
        chtype type;
        unsigned long count;
        chid channel;
        // For a get this address is only compared with others after the call, never read through;
        // the block behind it belongs to the group.
        const void* buffer;
        bool put;
        std::vector<double> sent;  // a put's values, read while the call runs
    };
    static std::vector<Request> requests;
    static std::vector<double> blocks;
    static int resets;
    static int blockStatus;
    static int resetStatus;
    static bool silent;  // the replies carry nothing

    static SyncGroupCalls calls() {
        // Starting from the real table fills the entries that are not replaced, such as `create`
        // and `destroy`.
        SyncGroupCalls c = channelAccessSyncGroupCalls();
        c.arrayGet = [](CA_SYNC_GID id, chtype t, unsigned long n, chid ch, void* v) {
            requests.push_back({id, t, n, ch, v, false, {}});
            // The reply is written at once, while the request is being issued and before the block
            // is answered. A failed block therefore leaves a filled landing block behind, and the
            // tests can show that its content is not passed on.
            if (t == DBR_TIME_DOUBLE && !silent) {  // the reply, as channel access copies it in
                dbr_time_double* reply = static_cast<dbr_time_double*>(v);
                reply->severity = MAJOR_ALARM;
                reply->stamp.secPastEpoch = 1234;
                reply->value = 7.5;
            }
            return ECA_NORMAL;
        };
        c.arrayPut = [](CA_SYNC_GID id, chtype t, unsigned long n, chid ch, const void* v) {
            // Values are recorded for DBR_DOUBLE only; for another type the bytes cannot be read
            // as doubles, and `sent` stays empty.
            const double* d = t == DBR_DOUBLE ? static_cast<const double*>(v) : nullptr;
            requests.push_back({id, t, n, ch, v, true, d ? std::vector<double>(d, d + n) : std::vector<double>()});
            return ECA_NORMAL;
        };
        c.block = [](CA_SYNC_GID, ca_real timeout) {
            blocks.push_back(timeout);
            return blockStatus;
        };
        c.reset = [](CA_SYNC_GID) {
            ++resets;
            return resetStatus;
        };
        return c;
    }
};
std::vector<FakeSyncGroup::Request> FakeSyncGroup::requests;
std::vector<double> FakeSyncGroup::blocks;
int FakeSyncGroup::resets = 0;
int FakeSyncGroup::blockStatus = ECA_NORMAL;
bool FakeSyncGroup::silent = false;
int FakeSyncGroup::resetStatus = ECA_NORMAL;

class ConduitGroupRequestTest : public pelmoTest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // The table is static and shared by the whole program, so the real one is saved before it
        // is replaced.
        saved = ConduitGroup::sg;
        ConduitGroup::sg = FakeSyncGroup::calls();
        FakeSyncGroup::requests.clear();
        FakeSyncGroup::blocks.clear();
        FakeSyncGroup::resets = 0;
        FakeSyncGroup::blockStatus = ECA_NORMAL;
        FakeSyncGroup::resetStatus = ECA_NORMAL;
        FakeSyncGroup::silent = false;
    }
    void TearDown() override {
        ConduitGroup::sg = saved;
        RegistryTest::TearDown();
    }

    /// A double channel of `n` elements as the connection handler leaves it, with a fake channel
    /// id (the fake calls never use it), get and put prepared for `n` elements.
    static unsigned int connectedRecord(const char* name, unsigned int n) {
        const unsigned int h = insertRecord(name);
        modifyRecord(h, [n, h](Conduit& c) {
            // The id is made from the handle, for example 0x1003 for handle 3, so it is not null
            // and differs from record to record. It must never be dereferenced.
            c.channelRegalia.channelID = reinterpret_cast<chid>(static_cast<std::uintptr_t>(0x1000 + h));
            c.channelRegalia.setDataType(DBF_DOUBLE);
            c.channelRegalia.setNelem(n);
            c.channelRegalia.setConnectFlag(true);
            c.channelRequestMetaData.setNelem(n);
            c.channelRequestMetaData.setDbrDataType(DBR_TIME_DOUBLE);
            c.channelRequestMetaPrimitive.setNelem(n);
            c.channelRequestMetaPrimitive.setDbrDataType(DBR_DOUBLE);
        });
        // The size functors are given only the type and take the element count from the record, so
        // they have to run after the counts above are set.
        modifyRecord(h, change_dataBufferSize_TIME(DBR_TIME_DOUBLE));
        modifyRecord(h, change_dataBufferSize_PRIMITIVE(DBR_DOUBLE));
        return h;
    }

    static ConduitGroup group(std::vector<unsigned int> handles) {
        unsigned int* m = new unsigned int[handles.size() + 1];
        std::copy(handles.begin(), handles.end(), m);
        ConduitGroup g("G", nullptr, 77, static_cast<unsigned int>(handles.size()), m);
        RegistryLock lock;
        gs.insert(g);  // the fixture releases its arrays
        // The returned copy points to the same arrays as the one in the registry, so a test can
        // read and write `mStatus` through it until the fixture releases them.
        return g;
    }

    SyncGroupCalls saved{};
};

TEST_F(ConduitGroupRequestTest, GetAndPutIssueOnlyMembersThatTakePartFromTheirRecords) {
    const unsigned int a = connectedRecord("A", 3);
    const unsigned int skipped = connectedRecord("S", 1);
    const unsigned int gone = connectedRecord("X", 1);
    const unsigned int tooLong = connectedRecord("L", 2);
    const unsigned int noChannel = connectedRecord("N", 1);
    // The buffers were sized for 2 elements, so a request for 50 would make channel access write
    // or read beyond them. The member has to be refused with ECA_ALLOCMEM.
    modifyRecord(tooLong, [](Conduit& c) {  // asks for more than its buffers hold
        c.channelRequestMetaData.setNelem(50);
        c.channelRequestMetaPrimitive.setNelem(50);
    });
    modifyRecord(noChannel, [](Conduit& c) { c.channelRegalia.channelID = nullptr; });
    // The same record stands at positions 0 and 5, and both positions issue a request of their
    // own.
    ConduitGroup g = group({a, skipped, gone, tooLong, noChannel, a});
    {
        RegistryLock lock;
        // The group still lists this handle after its record is gone. Such a member is passed
        // over, and its status is left as it was.
        cs.modify(cs.get<by_handle>().find(gone), free_dataBuffers());
        cs.erase(gone);
    }
    modifyRecord(a, [](Conduit& c) {
        double* v = reinterpret_cast<double*>(c.putBuffer);
        v[0] = 1.5, v[1] = 2.5, v[2] = 3.5;
    });
    // This copy is taken after the put values are written; its pointers are the record's buffers,
    // against which the request addresses are compared below.
    const Conduit rec = pelmoTest::record(a);

    for (bool put : {false, true}) {
        SCOPED_TRACE(put ? "put" : "get");
        FakeSyncGroup::requests.clear();
        // The get pass leaves errors at positions 3 and 4, and a member with an error takes no
        // part. Setting them back to normal makes the put pass judge them again.
        for (unsigned int i = 0; i < 6; ++i) g.mStatus[i] = ECA_NORMAL;
        g.mStatus[1] = ECA_TIMEOUT;  // failed before: left out until set to 1 again
        // The result is that of the block alone: it is ECA_NORMAL although two members are refused
        // during the call.
        const std::string out = captureStdout([&] { EXPECT_EQ(put ? g.put() : g.get(), ECA_NORMAL); });
        EXPECT_EQ(out, "");
        ASSERT_EQ(FakeSyncGroup::requests.size(), 2u);  // member 0 and its twin at 5
        for (const FakeSyncGroup::Request& r : FakeSyncGroup::requests) {
            EXPECT_EQ(r.id, 77u);
            EXPECT_EQ(r.put, put);
            EXPECT_EQ(r.type, put ? DBR_DOUBLE : DBR_TIME_DOUBLE);
            EXPECT_EQ(r.count, 3u);
            EXPECT_EQ(r.channel, rec.channelRegalia.channelID);
            if (put) {
                // the record's put bytes, from a copy of their own that a regrown buffer cannot free
                EXPECT_NE(r.buffer, static_cast<const void*>(rec.putBuffer));
                EXPECT_EQ(r.sent, (std::vector<double>{1.5, 2.5, 3.5}));
            } else {
                EXPECT_NE(r.buffer, static_cast<const void*>(rec.dataBuffer));  // a block of its own
            }
        }
        // By position: issued, left out with its old error, record gone and untouched, too long,
        // no channel id, issued.
        const std::vector<int> expected = {ECA_NORMAL, ECA_TIMEOUT, ECA_NORMAL, ECA_ALLOCMEM, ECA_BADCHID, ECA_NORMAL};
        EXPECT_EQ(std::vector<int>(g.mStatus, g.mStatus + 6), expected);
    }
    // One block for each direction, with the 5 s timeout of the group's policy.
    EXPECT_EQ(FakeSyncGroup::blocks, (std::vector<double>{5.0, 5.0}));
    EXPECT_EQ(FakeSyncGroup::resets, 0);
}

// Both directions reset the group once and return the block's status, but they differ in what they
// print. A timeout is printed by both, while another failure is reported by get and passed over in
// silence by put.
TEST_F(ConduitGroupRequestTest, FailedBlocksResetTheGroupAndReportAsEachDirectionDoes) {
    ConduitGroup g = group({connectedRecord("A", 1)});
    ConduitGroup empty = group({});
    const std::vector<std::string> units = {"conduitGroup"};
    // The expected text is put together from the same status name and channel access message that
    // the group prints, so it does not depend on their wording.
    const std::string timeoutBlock = std::string(
        "------------------------------------\n"
        ) + ZELKStatus().asString(ECA_TIMEOUT) + "\n" + ca_message(ECA_TIMEOUT) + "\n------------------------------------\n";
    struct Case {
        bool put;
        int block;
        std::string out;
    } cases[] = {
        {false, ECA_TIMEOUT, "conduitGroup/<LINE>/ConduitGroup::get(void) const\n" + timeoutBlock},
        {true, ECA_TIMEOUT, "conduitGroup/<LINE>/ConduitGroup::put(void) const\n" + timeoutBlock},
        {false, ECA_BADSYNCGRP,
         "conduitGroup/<LINE>/ConduitGroup::get(void) const\ngroupID = 77 groupName = G\n" +
             captureStdout([] { ZELKStatus().report(ECA_BADSYNCGRP); })},
        {true, ECA_BADSYNCGRP, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + (c.put ? " put" : " get"));
        FakeSyncGroup::resets = 0;
        FakeSyncGroup::blockStatus = c.block;
        const std::string out = captureStdout([&] { EXPECT_EQ(c.put ? g.put() : g.get(), c.block); });
        EXPECT_EQ(maskLineNumbers(out, units), c.out);
        EXPECT_EQ(FakeSyncGroup::resets, 1);
        // A member's status tells only whether its request was issued. It stays normal after a
        // failed block, which is why the same group can be used again for the next case.
        EXPECT_EQ(g.mStatus[0], ECA_NORMAL);  // the member's request went out
    }
    // A group without members issues nothing and answers with the block.
    FakeSyncGroup::requests.clear();
    FakeSyncGroup::blockStatus = ECA_NORMAL;
    EXPECT_EQ(empty.get(), ECA_NORMAL);
    EXPECT_EQ(empty.put(), ECA_NORMAL);
    EXPECT_TRUE(FakeSyncGroup::requests.empty());
}

// The reply reaches the record only after a block that saw it in; after a failed block the
// record keeps what it had, and a block whose reset failed stays with the record (channel access
// may still write it) until the channel's requests are dropped.
TEST_F(ConduitGroupRequestTest, GetRepliesReachTheRecordOnlyAfterAGoodBlock) {
    const struct {
        int block;
        int reset;
        bool landed;
        std::size_t retired;
    } rows[] = {
        {ECA_NORMAL, ECA_NORMAL, true, 0},
        {ECA_TIMEOUT, ECA_NORMAL, false, 0},
        {ECA_TIMEOUT, ECA_BADSYNCGRP, false, 1},
    };
    int k = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.block) + " reset " + std::to_string(row.reset));
        // Each row gets a record of its own, A0 to A2, so a value or retired block from one row
        // cannot appear in the next.
        const unsigned int h = connectedRecord(("A" + std::to_string(k++)).c_str(), 1);
        modifyRecord(h, [](Conduit& c) {
            // The mark -1.0 differs from the reply's 7.5 and from the 0 of an empty block, so each
            // possible outcome can be told apart.
            c.dataBuffer->tdblval.value = -1.0;
            c.hasNewData = false;
        });
        ConduitGroup g = group({h});
        FakeSyncGroup::blockStatus = row.block;
        FakeSyncGroup::resetStatus = row.reset;
        captureStdout([&] { EXPECT_EQ(g.get(), row.block); });
        const Conduit rec = pelmoTest::record(h);
        EXPECT_EQ(g.mStatus[0], ECA_NORMAL);
        EXPECT_DOUBLE_EQ(rec.dataBuffer->tdblval.value, row.landed ? 7.5 : -1.0);
        EXPECT_EQ(rec.hasNewData, row.landed);
        // Without a landed reply the severity stays at -1 and the stamp at 0, as no event has
        // reached this record yet.
        EXPECT_EQ(rec.alarmSeverity, row.landed ? MAJOR_ALARM : -1);
        EXPECT_EQ(rec.ts.secPastEpoch, row.landed ? 1234u : 0u);
        EXPECT_EQ(rec.channelRequestMetaData.nelem, 1u);
        EXPECT_EQ(rec.landingsRetired.size(), row.retired);
    }
}

// Landing blocks are kept from get to get: each get still starts from a zero-filled block, and a
// block whose reset failed leaves the pool for its record, so the next get takes a fresh one.
TEST_F(ConduitGroupRequestTest, KeptBlocksStartEmptyAndOneLeftToItsRecordIsNotUsedAgain) {
    const unsigned int h = connectedRecord("P", 1);
    ConduitGroup g = group({h});
    // Reads the record anew at each call, since a copy taken once would not follow later changes.
    auto value = [h] { return pelmoTest::record(h).dataBuffer->tdblval.value; };
    captureStdout([&] { EXPECT_EQ(g.get(), ECA_NORMAL); });
    EXPECT_DOUBLE_EQ(value(), 7.5);
    // The request now succeeds but writes nothing. The record changes from 7.5 to 0.0 because the
    // zero-filled block is stored as the reply; a reused block that was not cleared would show 7.5
    // again.
    FakeSyncGroup::silent = true;
    captureStdout([&] { EXPECT_EQ(g.get(), ECA_NORMAL); });
    EXPECT_DOUBLE_EQ(value(), 0.0);  // nothing of the earlier reply
    EXPECT_EQ(pelmoTest::record(h).ts.secPastEpoch, 0u);
    FakeSyncGroup::silent = false;

    // A failed block followed by a failed reset is the combination that hands the landing block
    // over to the record.
    FakeSyncGroup::blockStatus = ECA_TIMEOUT;
    FakeSyncGroup::resetStatus = ECA_BADSYNCGRP;
    captureStdout([&] { g.get(); });
    ASSERT_EQ(pelmoTest::record(h).landingsRetired.size(), 1u);
    const void* retired = pelmoTest::record(h).landingsRetired[0];
    FakeSyncGroup::blockStatus = ECA_NORMAL;
    FakeSyncGroup::resetStatus = ECA_NORMAL;
    FakeSyncGroup::requests.clear();
    captureStdout([&] { EXPECT_EQ(g.get(), ECA_NORMAL); });
    ASSERT_EQ(FakeSyncGroup::requests.size(), 1u);
    // The retired block is still held by the record and so still allocated, which means a fresh
    // block cannot have the same address.
    EXPECT_NE(FakeSyncGroup::requests[0].buffer, retired);
    EXPECT_DOUBLE_EQ(value(), 7.5);
}

// Many channel access calls create a context for the calling thread when it has none. The entries
// called here must answer ECA_NOCACTX before they get that far.
TEST(ConduitGroupChannelAccess, WithoutAContextNoCallReachesChannelAccess) {
    // The test means something only on a thread without a context, so it stops here if one is
    // already attached.
    ASSERT_EQ(ca_current_context(), nullptr);
    const SyncGroupCalls c = channelAccessSyncGroupCalls();
    CA_SYNC_GID id = 0;
    EXPECT_EQ(c.create(&id), ECA_NOCACTX);
    EXPECT_EQ(c.block(id, 0.1), ECA_NOCACTX);
    EXPECT_EQ(c.reset(id), ECA_NOCACTX);
    EXPECT_EQ(c.destroy(id), ECA_NOCACTX);
    EXPECT_EQ(ca_current_context(), nullptr);  // no implicit context was made
}

}  // namespace
