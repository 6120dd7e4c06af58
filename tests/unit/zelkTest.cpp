/*
 * Exercises the global registries and the facade with no server behind them. It first looks at the
 * build flags and the empty starting state, then makes calls whose arguments can lead to no
 * request: unknown handles, null pointers, zero counts and text that is no number. The status that
 * comes back tells which check answered first. The registries are shared by the whole process and
 * a channel-access context belongs to a thread, so tests that ran earlier can change what these
 * see.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "global.h"
#include "zelk.h"

namespace {

TEST(Globals, FlagsHoldTheirBuildValuesAndTheLockIsRecursive) {
    EXPECT_TRUE(MUTEX);
    EXPECT_TRUE(CHECK_CONSISTENCY_CA_STATE);
    EXPECT_FALSE(VX_WITH_PULSE_ID);
    // Holds only while nothing that ran earlier in this process has left entries in the global
    // lists.
    EXPECT_TRUE(groupPseudoMap.empty());
    EXPECT_TRUE(globalChannelList.empty());
    RegistryLock outer;
    RegistryLock inner;  // the same thread takes it again without blocking
    EXPECT_TRUE(cs.empty());
    EXPECT_TRUE(gs.empty());
}

}  // namespace

// --- the facade offline: no server, and no channel-access context unless a test made one ---------

namespace {

TEST(ZelkOffline, UnknownHandlesAndNullArgumentsAreAnsweredWithStatuses) {
    ZELK z;
    PVDataHolder pvd;
    std::string out = pelmoTest::captureStdout([&] {
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.get(4242u, pvd));
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.get(4242u));
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.set(4242u, pvd));
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.getCache(4242u, pvd));
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.getCacheNoWait(4242u, pvd));
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.waitForGetEvent(4242u));
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.resetCallbackPut(4242u));
    });
    // The failed calls also leave their status in the caller's holder, so code that looks at pvd
    // instead of the return value sees the failure too.
    EXPECT_EQ(EZELK_INVALID_HANDLE, pvd.status);

    EXPECT_EQ(EZELK_BADSTR, z.get(static_cast<const char*>(nullptr), pvd));
    EXPECT_EQ(EZELK_BADSTR, z.set(static_cast<const char*>(nullptr), pvd));
    // The count of 3 makes the null array an error; the same null with a count of 0 succeeds in
    // the next test.
    EXPECT_EQ(EZELK_NODATA, z.get(static_cast<const unsigned int*>(nullptr), 3, &pvd));
    EXPECT_EQ(EZELK_NODATA, z.set(static_cast<const unsigned int*>(nullptr), 3, &pvd));
    EXPECT_EQ(EZELK_NODATA, z.getCache(static_cast<const unsigned int*>(nullptr), 3, &pvd));
    EXPECT_EQ(EZELK_NODATA, z.waitForPut(nullptr, 3));
    std::vector<int> statusV;
    EXPECT_EQ(EZELK_NODATA, z.waitForBundledEvents(nullptr, 3, statusV));
    // The casts choose the overload. A bare nullptr would fit the double, long long and char
    // pointer forms alike and not compile.
    EXPECT_EQ(EZELK_NODATA, z.set(1u, static_cast<const double*>(nullptr)));
    EXPECT_EQ(EZELK_NODATA, z.set(1u, static_cast<const long long*>(nullptr)));
    EXPECT_EQ(EZELK_NODATA, z.set(1u, static_cast<const char*>(nullptr)));

    // These setters return an element count, not a status, so an unknown handle is answered with
    // 0.
    EXPECT_EQ(0u, z.setNelemToOne(4242u));
    EXPECT_EQ(0u, z.setNelemToPrevious(4242u, 0));
    EXPECT_EQ(0u, z.setNelemToRetrieveFromCacheToOne(4242u));
    EXPECT_EQ(0u, z.setNelemToRetrieveFromCacheToPrevious(4242u, 0));
}

TEST(ZelkOffline, EmptyCallsMakeNoImplicitContext) {
    if (ca_current_context() != nullptr) {
        GTEST_SKIP() << "an earlier test made a context on this thread";
    }
    ZELK z;
    PVDataHolder pvd;
    PVCtrlHolder pvc;
    std::vector<int> vRB;
    EXPECT_EQ(ECA_NORMAL, z.get(static_cast<const unsigned int*>(nullptr), 0, &pvd));
    EXPECT_EQ(ECA_NORMAL, z.getCtrl(static_cast<const unsigned int*>(nullptr), 0, &pvc));
    EXPECT_EQ(ECA_NORMAL, z.set(static_cast<const unsigned int*>(nullptr), 0, &pvd));
    EXPECT_EQ(ECA_NORMAL, z.waitForBundledEvents(nullptr, 0, vRB));
    EXPECT_EQ(ECA_NORMAL, z.waitForPut(nullptr, 0));
    EXPECT_EQ(ECA_NORMAL, z.supplementHandlesV({}));
    // an implicit context would be non-preemptive: callbacks would then never run on their own
    EXPECT_EQ(nullptr, ca_current_context());
}

TEST(ZelkOffline, TextSetAndMatchRefusesNonNumbersBeforeTouchingAnyChannel) {
    ZELK z;
    // The handle is unknown too, so getting EZELK_NO_CONVERT instead of EZELK_INVALID_HANDLE shows
    // that the text is converted first.
    const std::vector<unsigned int> h = {4242u};
    struct Case {
        std::vector<std::string> values;
        std::string tolerance;
        const char* refused;
    };
    // In the fourth row "1" converts and the second value is out of double's range, so one bad
    // value refuses the call. In the last row both values convert, which leaves the tolerance as
    // the text refused.
    const Case cases[] = {{{""}, "1", "COULD NOT CONVERT:  TO DOUBLE!"},
                          {{"  "}, "1", "COULD NOT CONVERT:    TO DOUBLE!"},
                          {{"x1"}, "1", "COULD NOT CONVERT: x1 TO DOUBLE!"},
                          {{"1", "1e999"}, "1", "COULD NOT CONVERT: 1e999 TO DOUBLE!"},
                          {{"2.5", "3e-1"}, "tol", "COULD NOT CONVERT: tol TO DOUBLE!"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.refused);
        std::string out = pelmoTest::captureStdout(
            [&] { EXPECT_EQ(EZELK_NO_CONVERT, z.setAndMatchMany(h, k.values, h, k.tolerance, 1.0, false)); });
        EXPECT_NE(std::string::npos, out.find(k.refused)) << out;
        EXPECT_NE(std::string::npos, out.find("***WARNING*** NO STRING TO DBR_DOUBLE CONVERSION ")) << out;
    }
}

}  // namespace
