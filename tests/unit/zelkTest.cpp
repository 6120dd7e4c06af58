#include <gtest/gtest.h>

#include "global.h"

namespace {

TEST(Globals, FlagsHoldTheirBuildValuesAndTheLockIsRecursive) {
    EXPECT_TRUE(MUTEX);
    EXPECT_TRUE(CHECK_CONSISTENCY_CA_STATE);
    EXPECT_FALSE(VX_WITH_PULSE_ID);
    EXPECT_TRUE(groupPseudoMap.empty());
    EXPECT_TRUE(globalChannelList.empty());
    RegistryLock outer;
    RegistryLock inner;  // the same thread takes it again without blocking
    EXPECT_TRUE(cs.empty());
    EXPECT_TRUE(gs.empty());
}

}  // namespace
