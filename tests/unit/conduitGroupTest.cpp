#include <gtest/gtest.h>

#include "conduitGroup.h"
#include "registryFixture.h"

namespace {

class ConduitGroupTest : public pelmoTest::RegistryTest {};

TEST_F(ConduitGroupTest, OpenGroupsTakeConsecutiveHandlesAndGroupTimeouts) {
    unsigned int members[2] = {4, 5};
    ConduitGroup a("G1", nullptr, 11, 2, members);
    ConduitGroup b("G2", nullptr, 12, 0, nullptr);
    EXPECT_EQ(a.getGroupHandle(), 1u);
    EXPECT_EQ(b.getGroupHandle(), 2u);
    ConduitGroup::groupHandleNext = 0;  // as close-all does
    ConduitGroup c("G3", nullptr, 13, 0, nullptr);
    EXPECT_EQ(c.getGroupHandle(), 1u);

    EXPECT_EQ(a.getNMember(), 2u);
    EXPECT_EQ(a.mHandle, members);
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
    const ConduitGroup d;
    EXPECT_EQ(d.getGroupHandle(), 0u);
    EXPECT_EQ(ConduitGroup::groupHandleNext, 1u);
    EXPECT_DOUBLE_EQ(d.getChannelTimeoutPolicySGGet().getTimeout(), 0.4);
    for (ConduitGroup* g : {&a, &b, &c}) {
        delete[] g->mStatus;
        delete[] g->mRule;
    }
}

TEST_F(ConduitGroupTest, RegistryFunctorsWriteTheSharedArraysAndPolicies) {
    unsigned int* members = new unsigned int[2]{4, 5};
    ConduitGroup g("G", nullptr, 11, 2, members);
    {
        RegistryLock lock;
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
    EXPECT_DOUBLE_EQ(r.getChannelTimeoutPolicySGGet().getTimeout(), 7.0);
    EXPECT_DOUBLE_EQ(r.getChannelTimeoutPolicySGPut().getTimeout(), 5.0);
    EXPECT_EQ(gs.get<by_groupName>().find("G")->groupHandle, g.groupHandle);
    EXPECT_EQ(gs.get<by_groupID>().find(11)->groupHandle, g.groupHandle);
}

}  // namespace
