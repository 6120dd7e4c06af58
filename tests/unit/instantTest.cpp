// Instant<T> cached reads on registry records built in the test (no server): what each DBR class
// returns, the leftover write failures cleared before a read, refused types, and the array form.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "instant.h"
#include "registryFixture.h"

namespace {

using pelmoTest::captureStdout;

// Gives the tests a reader and a way to build readable records by hand, so what a cached read
// returns depends only on the fields set in cached().
class InstantCacheTest : public pelmoTest::RegistryRecordsTest {
protected:
    /// A connected double channel of `n` elements whose data buffer holds a TIME_DOUBLE event:
    /// values 2.5, 3.5, ..., alarm HIHI/MAJOR and a stamp.
    static unsigned int cached(const char* name, unsigned int n) {
        const unsigned int h = addChannel(name);
        edit(h, [n](Conduit& c) {
            // A record fresh from addChannel makes getCache return IZELK_CS_NEVER_CONN, so the
            // connection fields have to be set before the buffer can be read.
            c.status = ECA_NORMAL;
            c.channelRegalia.setConnectFlag(true);
            c.channelRegalia.zelkConnectionState = IZELK_CS_CONN;
            c.channelRegalia.accessRead = 1;
            c.channelRegalia.setDataType(DBF_DOUBLE);
            c.channelRegalia.setNelem(n);
            // The metadata must describe the buffer exactly, since the buffer itself is untyped
            // bytes: class, element type, count and size all belong to the same TIME_DOUBLE event.
            ChannelRequestMetaData& m = c.channelRequestMetaData;
            m.dataType = DBF_DOUBLE;
            m.dbrDataType = DBR_TIME_DOUBLE;
            m.zelkDbrType = ZELKNUM::DBR_TIME;
            m.nelem = n;
            m.nelemCache = n;
            // dbr_time_double has room for one value only, so the size is computed for n elements;
            // the later ones lie directly behind the first.
            m.byteSize = static_cast<unsigned int>(zelkBuffers::dbrSize(DBR_TIME_DOUBLE, n));
            c.dataBuffer = zelkBuffers::allocate(m.byteSize);
            dbr_time_double* t = reinterpret_cast<dbr_time_double*>(c.dataBuffer);
            t->status = 3;
            t->severity = 2;
            t->stamp.secPastEpoch = 1000;
            t->stamp.nsec = 7;
            // Elements past the first are reached by indexing from the address of value: n = 2
            // writes 2.5 and 3.5.
            for (unsigned int k = 0; k < n; ++k) {
                (&t->value)[k] = 2.5 + k;
            }
        });
        return h;
    }
    Instant<double> e;
};

// The buffer holds a TIME event throughout and only the requested class changes. A class without
// alarm or stamp still overwrites those outputs, with -1, -1 and 0, so a caller never keeps stale
// values; the starting 9s would show it.
TEST_F(InstantCacheTest, EachDbrClassReturnsWhatItCarries) {
    const unsigned int h = cached("d", 1);
    struct {
        chtype type;
        short status, severity;
        epicsUInt32 sec;
    } cases[] = {{DBR_DOUBLE, -1, -1, 0}, {DBR_STS_DOUBLE, 3, 2, 0}, {DBR_TIME_DOUBLE, 3, 2, 1000}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        double v = 0;
        dbr_short_t as = 9, sev = 9;
        epicsTimeStamp ts = {9, 9};
        ASSERT_EQ(IZELK_NORMAL, e.getCache(h, k.type, &v, as, sev, ts));
        EXPECT_EQ(2.5, v);
        EXPECT_EQ(k.status, as);
        EXPECT_EQ(k.severity, sev);
        EXPECT_EQ(k.sec, ts.secPastEpoch);
    }
}

TEST_F(InstantCacheTest, LeftoverWriteFailuresAreClearedBeforeTheReadOthersStay) {
    const unsigned int h = cached("d", 1);
    // Each pass sets its own status first, because the read before it has reset the record to
    // IZELK_NORMAL. The cast gives the braced list a single element type, which the loop needs.
    for (int s : {ECA_PUTFAIL, static_cast<int>(EZELK_NOWTACCESS), ECA_PUTCBINPROG}) {
        SCOPED_TRACE(s);
        edit(h, [s](Conduit& c) { c.status = s; });
        double v = 0;
        EXPECT_EQ(IZELK_NORMAL, e.getCache(h, DBR_DOUBLE, &v));
        EXPECT_EQ(IZELK_NORMAL, record(h).status);
        EXPECT_EQ(2.5, v);
    }
    // A read access failure is not a write leftover: the read still succeeds and returns normal,
    // but the status stays in the record.
    edit(h, [](Conduit& c) { c.status = EZELK_NORDACCESS; });
    double v = 0;
    EXPECT_EQ(IZELK_NORMAL, e.getCache(h, DBR_DOUBLE, &v));  // the default policy reads without checking
    EXPECT_EQ(EZELK_NORDACCESS, record(h).status);
}

TEST_F(InstantCacheTest, UnknownNeverConnectedAndForeignTypesWriteNothing) {
    double v[2] = {7, 7};
    dbr_short_t as = 9, sev = 9;
    epicsTimeStamp ts = {9, 9};
    // With an unknown handle the value is left alone, yet the alarm outputs become -1 and the
    // stamp 0, so they are reset even when the read fails.
    std::string out = captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, e.getCache(99, DBR_TIME_DOUBLE, v, as, sev, ts)); });
    EXPECT_EQ(7, v[0]);
    EXPECT_EQ(-1, as);
    EXPECT_EQ(0u, ts.secPastEpoch);

    const unsigned int never = addChannel("never");
    // For a channel that never connected the return value is the connection state, not one of the
    // error codes.
    EXPECT_EQ(IZELK_CS_NEVER_CONN, e.getCache(never, DBR_DOUBLE, v));
    EXPECT_EQ(7, v[0]);

    const unsigned int h = cached("d", 2);
    // The list covers another element type in a plain and in a TIME class, the right element type
    // in a class this read does not serve, and numbers above and below the DBR range.
    for (chtype t : std::vector<chtype>{DBR_LONG, DBR_TIME_FLOAT, DBR_CTRL_DOUBLE, 50, -3}) {
        SCOPED_TRACE(t);
        captureStdout([&] { EXPECT_EQ(EZELK_INVALID_SWITCH_CASE, e.getCache(h, t, v)); });
        EXPECT_EQ(7, v[0]);
    }
    // A refused type must not be left behind in the metadata: the buffer still holds a TIME_DOUBLE
    // event, and a later read would interpret it by the wrong layout.
    EXPECT_EQ(DBR_TIME_DOUBLE, record(h).channelRequestMetaData.dbrDataType);
}

TEST_F(InstantCacheTest, ArrayFormReadsOneElementPerHandleAndRestoresTheCacheCount) {
    const unsigned int a = cached("a", 1);
    const unsigned int wf = cached("wf", 5);
    // Three tells apart the possible outcomes at the end: 1 would be the count used for this read,
    // 3 the count before it, and 5 the size of the last request.
    edit(wf, [](Conduit& c) { c.channelRequestMetaData.nelemCache = 3; });
    const unsigned int handles[] = {a, wf, 77};
    double val[4] = {-1, -1, -1, -1};
    int st[3] = {0, 0, 0};
    dbr_short_t as[3] = {9, 9, 9}, sev[3] = {9, 9, 9};
    epicsTimeStamp ts[3] = {};
    int result = 0;
    captureStdout([&] { result = e.getCache(handles, 3, DBR_STS_DOUBLE, val, st, as, sev, ts); });
    // One bad handle makes the overall result an error although the other two reads succeeded; the
    // status array tells which one failed.
    EXPECT_EQ(EZELK_INVALID_HANDLE, result);
    EXPECT_EQ(2.5, val[0]);
    EXPECT_EQ(2.5, val[1]);
    // Had wf delivered its three cached elements from index 1 on, val[3] would now be 4.5. The
    // untouched -1 shows that each handle fills only its own slot.
    EXPECT_EQ(-1, val[3]);
    EXPECT_EQ(IZELK_NORMAL, st[0]);
    EXPECT_EQ(IZELK_NORMAL, st[1]);
    EXPECT_EQ(EZELK_INVALID_HANDLE, st[2]);
    EXPECT_EQ(3, as[1]);
    EXPECT_EQ(-1, as[2]);
    EXPECT_EQ(0u, ts[0].secPastEpoch);  // a STS read writes no stamps
    EXPECT_EQ(5u, record(wf).channelRequestMetaData.nelemCache);  // the whole last request
}

}  // namespace
