// Offline tests of the facade's vector reads and writes and its 64-bit cached reads on hand-built
// records: the text-to-64-bit rule with its exact warnings, the no-data marks of entries a read
// never reached, the refusals of writes with nothing to write, and the request class resting at
// DBR_NONE after every return. Data buffers are allocated to the byte, so the sanitizer build
// reports any read or write past them.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "registryFixture.h"
#include "zelk.h"

using pelmoTest::captureStdout;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;
using pelmoTest::record;

namespace {

// Seconds and nanoseconds differ from each other and from the 0, 7 and 9 that the tests preset, so
// a copied stamp cannot be mistaken for one left alone or zeroed.
const epicsTimeStamp kStamp = {1000, 2000};

/// Source line numbers after "//" are ours to choose.
std::string masked(const std::string& text) { return std::regex_replace(text, std::regex("//[0-9]+\n"), "//<LINE>\n"); }

/// A connected record whose data buffer holds `src` as DBR type t (TIME class), described as a
/// completed get of all its elements leaves it; native type t % 7 and count src.size() unless
/// `native` says otherwise.
unsigned int dataChannel(long t, const std::vector<std::string>& src, unsigned int native = 0) {
    const unsigned int h = insertRecord("pelmoTest:x");
    const unsigned int n = static_cast<unsigned int>(src.size());
    const std::size_t bytes = zelkBuffers::dbrSize(t, n);
    db_access_val* buf = zelkBuffers::allocate(bytes);
    char* base = reinterpret_cast<char*>(buf);
    // The TIME structures all begin with status, severity and stamp, so the offset taken from the
    // string form fits the double form as well.
    std::memcpy(base + offsetof(dbr_time_string, stamp), &kStamp, sizeof kStamp);
    // Where the values start depends on the type, because of padding: 12 bytes in for
    // DBR_TIME_STRING, 16 for DBR_TIME_DOUBLE.
    char* values = base + dbr_value_offset[t];
    for (unsigned int i = 0; i < n; ++i) {
        // The types repeat in groups of seven, so the remainder is the plain type: DBR_TIME_STRING
        // is 14 and gives 0, DBR_TIME_DOUBLE is 20 and gives 6.
        if (t % 7 == DBR_STRING) {
            // At most 39 of a slot's 40 bytes are copied and no terminator with them, so the text
            // ends properly only because the buffer holds zeros beforehand.
            std::memcpy(values + i * MAX_STRING_SIZE, src[i].data(), std::min<std::size_t>(src[i].size(), 39));
        } else {
            const double d = std::strtod(src[i].c_str(), nullptr);
            std::memcpy(values + i * sizeof d, &d, sizeof d);  // DOUBLE rows only
        }
    }
    modifyRecord(h, [=](Conduit& c) {
        // The record takes over buf in place of its old buffer. Both are released with free, so a
        // replacement must come from an allocator that free accepts.
        std::free(c.dataBuffer);
        c.dataBuffer = buf;
        ChannelRequestMetaData& m = c.channelRequestMetaData;
        m.byteSize = static_cast<unsigned int>(bytes);
        m.dbrDataType = t;
        m.dataType = t % 7;
        m.zelkDbrType = ZELKNUM::DBR_TIME;
        m.nelem = n;
        // nelemCache is the number of elements a cached read delivers and offset is where it
        // starts. Tests change these two afterwards to read a part of the buffer.
        m.nelemCache = n;
        m.offset = 0;
        c.channelRequestMetaDataClient.nelem = n;
        c.channelRequestMetaDataClient.offset = 0;
        c.channelRegalia.nelem = native != 0 ? native : n;
        c.channelRegalia.dataType = t % 7;
        // Without the connected state a cached read answers with the connection status and no
        // data, as the record named "never" shows further down.
        c.channelRegalia.connectFlag = true;
        c.channelRegalia.zelkConnectionState = IZELK_CS_CONN;
        c.status = IZELK_NORMAL;
    });
    return h;
}

// The facade object is new for each test, but the records it reads live in registries shared by
// the process. A test that needs them emptied half-way calls resetRegistries itself.
class ZelkVectors : public pelmoTest::RegistryTest {
protected:
    ZELK z;
};

TEST_F(ZelkVectors, UnparsableTextIsLeftOutOfVectorsAndZeroThroughPointersWithItsWarnings) {
    const unsigned int h = dataChannel(DBR_TIME_STRING, {"12", "abc", "7"});
    // The 99 must disappear: the read replaces the vector's contents and does not append to them.
    std::vector<long long> V = {99};
    dbr_short_t as = 5, asv = 5;
    epicsTimeStamp ts = {0, 0};
    const std::string vectorOut = captureStdout([&] { EXPECT_EQ(IZELK_NORMAL, z.getCache(h, V, as, asv, ts)); });
    // Leaving "abc" out moves the later elements up: "7" is element 2 of the channel but V[1]
    // here. A caller cannot match positions once the length differs from the element count.
    EXPECT_EQ((std::vector<long long>{12, 7}), V);
    EXPECT_EQ(kStamp.secPastEpoch, ts.secPastEpoch);
    EXPECT_EQ(
        "int ZELK::getCache(const unsigned int handle, std::vector<long long> & V, dbr_short_t & alarmStatus, "
        "dbr_short_t & alarmSeverity, epicsTimeStamp & ts)//<LINE>\n"
        "***WARNING*** NO STRING TO LONG LONG  CONVERSION for ELEMENT 1 of 3 !! \n"
        "***WARNING*** COULD NOT CONVERT: abc TO LONG LONG ; CONVERSION NOT MADE!\n"
        " DATA POINT OMITTED. LENGTH OF RETURNING VECTOR WILL BE DIFFERENT TO EXPECTED \n" +
            std::string(64, '-') + "\nNOT ALL ELEMENTS OF STRING ARRAY COULD BE CONVERTED TO LONG LONG \n" +
            std::string(64, '-') + "\n",
        masked(vectorOut));

    // The -1 presets show that the middle 0 is written by the read. Through a pointer the
    // positions are kept, so the 7 stays at index 2.
    long long val[3] = {-1, -1, -1};
    const std::string pointerOut = captureStdout([&] { EXPECT_EQ(IZELK_NORMAL, z.getCache(h, val)); });
    EXPECT_EQ(12, val[0]);
    EXPECT_EQ(0, val[1]);
    EXPECT_EQ(7, val[2]);
    EXPECT_EQ(
        "int ZELK::getCache(const unsigned int handle, long long * val)//<LINE>\n"
        "***WARNING*** NO STRING TO LONG LONG  CONVERSION for ELEMENT 1 of 3 !! \n"
        "***WARNING*** COULD NOT CONVERT: abc TO LONG LONG ; CONVERSION NOT MADE!\n"
        "Returning value 0 for element 1\n",
        masked(pointerOut));

    // The handle-array form marks the element's status.
    const unsigned int handles[] = {h};
    long long one = -1;
    int st = 0;
    modifyRecord(h, [](Conduit& c) {
        c.channelRequestMetaData.offset = 1;  // the cached element read is "abc"
        c.channelRequestMetaData.nelemCache = 1;
    });
    // The call itself returns IZELK_NORMAL. The failed conversion shows in st alone, so a caller
    // who checks just the return value takes the 0 for data.
    const std::string arrayOut = captureStdout([&] { EXPECT_EQ(IZELK_NORMAL, z.getCache(handles, 1, &one, &st)); });
    EXPECT_EQ(0, one);
    EXPECT_EQ(EZELK_NO_CONVERT, st);
    // Element 0 in this message is the position in the handle array; within the channel's data the
    // text is element 1.
    EXPECT_NE(std::string::npos, arrayOut.find("Status value is EZELK_NO_CONVERT for element 0\n")) << arrayOut;
}

TEST_F(ZelkVectors, TextToLongLongTable) {
    struct Row {
        const char* text;
        bool converts;
        long long value;
        bool reports;  // the round-trip report: the text is not how the number prints
    };
    // Conversion takes the leading integer and then compares its printed form with the text: "3.5"
    // gives 3, which prints as "3", so it is reported. The smallest 64-bit value prints back
    // unchanged and stays silent. Twenty nines exceed the largest value, 9223372036854775807, and
    // are refused, not clamped.
    const Row rows[] = {
        {"42", true, 42, false},
        {" 42", true, 42, true},
        {"+5", true, 5, true},
        {"007", true, 7, true},
        {"3.5", true, 3, true},
        {"-9223372036854775808", true, std::numeric_limits<long long>::min(), false},
        {"", false, 0, false},
        {"99999999999999999999", false, 0, false},
        {"abc", false, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Every row inserts a record under the same channel name, so each starts from empty
        // registries.
        resetRegistries();
        const unsigned int h = dataChannel(DBR_TIME_STRING, {r.text});
        std::vector<long long> V;
        const std::string out = captureStdout([&] { EXPECT_EQ(IZELK_NORMAL, z.getCache(h, V)); });
        EXPECT_EQ(r.converts ? std::vector<long long>{r.value} : std::vector<long long>{}, V);
        // Comparing the flag with the search result checks both directions: the report must appear
        // where it is due and be absent elsewhere.
        EXPECT_EQ(r.reports, out.find("STRING VALUE: " + std::string(r.text) + " CONVERTED TO: " +
                                      std::to_string(r.value) + "\n") != std::string::npos)
            << out;
        EXPECT_EQ(!r.converts, out.find("COULD NOT CONVERT: " + std::string(r.text) + " TO LONG LONG") !=
                                   std::string::npos)
            << out;
        if (r.converts && !r.reports) {
            EXPECT_EQ("", out);
        }
    }
}

// The request class is a member that outlives the call. Left set by an early return, it would
// carry over into the next read, so it is checked after failing reads as well as after the good
// one.
TEST_F(ZelkVectors, RequestClassRestsAtNoneAfterEveryReturnAndUnknownHandlesEmptyTheVector) {
    std::vector<double> V = {1, 2, 3};
    dbr_short_t as = 7, asv = 7;
    epicsTimeStamp ts = {7, 7};
    captureStdout([&] {
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.get(4711, V));
        EXPECT_EQ(ZELKNUM::DBR_NONE, z.vectorDbrType);
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.getCache(4711, V, as, asv));
        EXPECT_EQ(ZELKNUM::DBR_NONE, z.vectorDbrType);
        std::vector<long long> L = {1};
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.get(4711, L));
        EXPECT_EQ(ZELKNUM::DBR_NONE, z.vectorDbrType);
        EXPECT_TRUE(L.empty());
    });
    EXPECT_TRUE(V.empty());
    EXPECT_EQ(0, as);  // the alarm form zeroes its outputs before the read
    // No call so far was given ts, so it still holds its preset.
    EXPECT_EQ(7u, ts.secPastEpoch);

    // A cached read after the failed short form reads with the time class.
    const unsigned int h = dataChannel(DBR_TIME_DOUBLE, {"1.5", "2.5"});
    EXPECT_EQ(IZELK_NORMAL, z.getCache(h, V, as, asv, ts));
    EXPECT_EQ((std::vector<double>{1.5, 2.5}), V);
    EXPECT_EQ(kStamp.secPastEpoch, ts.secPastEpoch);
    EXPECT_EQ(ZELKNUM::DBR_NONE, z.vectorDbrType);
}

TEST_F(ZelkVectors, CachedReadOfMoreThanTheClientAsksStaysInsideItsBuffers) {
    // A monitor left ten elements in the cache; the client count is two.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(std::to_string(i) + ".25");
    }
    const unsigned int h = dataChannel(DBR_TIME_DOUBLE, ten);
    // The client now asks for fewer elements than the cache holds. A buffer sized from this 2 and
    // filled from the cached 10 would be overrun.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaDataClient.nelem = 2; });
    std::vector<float> F;
    EXPECT_EQ(IZELK_NORMAL, z.getCache(h, F));
    // The vector's length follows the cached count of 10, not the client's 2.
    EXPECT_EQ(10u, F.size());
    EXPECT_FLOAT_EQ(9.25f, F.back());
    long long one = -1;
    EXPECT_EQ(IZELK_NORMAL, z.getCache(h, one));
    // The scalar form takes the first element, 0.25, and drops the fraction.
    EXPECT_EQ(0, one);
    EXPECT_EQ(10u, record(h).channelRequestMetaData.nelemCache);  // put back after the scalar read
    std::vector<long long> L;
    EXPECT_EQ(IZELK_NORMAL, z.getCache(h, L));
    EXPECT_EQ(10u, L.size());
    EXPECT_EQ(9, L.back());
}

TEST_F(ZelkVectors, ManyChannelCacheReadGivesEachHandleItsEntryAndUnreachedOnesTheNoDataMark) {
    const unsigned int good = dataChannel(DBR_TIME_DOUBLE, {"-2.7"});
    const unsigned int never = insertRecord("pelmoTest:never");
    std::vector<double> V;
    std::vector<int> st;
    std::vector<dbr_short_t> as, asv;
    std::vector<epicsTimeStamp> ts;
    int s = 0;
    captureStdout([&] { s = z.getCache({good, never, 4711, good}, V, st, as, asv, ts); });
    // The return value is that of entry 1, the first one not normal, and not the invalid handle in
    // entry 2.
    EXPECT_EQ(IZELK_CS_NEVER_CONN, s);
    // Entries that failed hold 0 and are not left out, so index i belongs to handle i. This
    // differs from the vector read of a single text channel, which shortens its result.
    EXPECT_EQ((std::vector<double>{-2.7, 0, 0, -2.7}), V);
    EXPECT_EQ((std::vector<int>{IZELK_NORMAL, IZELK_CS_NEVER_CONN, EZELK_INVALID_HANDLE, IZELK_NORMAL}), st);
    EXPECT_EQ(kStamp.secPastEpoch, ts[3].secPastEpoch);
    EXPECT_EQ(0u, ts[1].secPastEpoch);

    std::vector<std::string> S;
    captureStdout([&] { z.getCache({never, good}, S, st); });
    // Doubles read as text come with fifteen decimals; the entry not reached is an empty string.
    EXPECT_EQ((std::vector<std::string>{"", "-2.700000000000000"}), S);

    std::vector<long long> L;
    // An empty handle list is a success for a read, and it empties the two statuses left in st by
    // the call before.
    EXPECT_EQ(IZELK_NORMAL, z.getCache(std::vector<unsigned int>{}, L, st));
    EXPECT_TRUE(L.empty());
    EXPECT_TRUE(st.empty());
}

TEST_F(ZelkVectors, LongLongHandleArrayReadGuardsItsArgumentsAndChoosesTheWidestType) {
    // The odd preset proves that even a call with nothing to do sets the object's status.
    z.status = 4711;
    EXPECT_EQ(IZELK_NORMAL, z.getCache(static_cast<const unsigned int*>(nullptr), 0, nullptr, nullptr));
    EXPECT_EQ(IZELK_NORMAL, z.status);
    const unsigned int h = dataChannel(DBR_TIME_DOUBLE, {"-2.7"});
    const unsigned int handles[] = {h, 4711};
    // With a count of 2 the missing value array is an error, although the same null pointers
    // passed with a count of 0 just above.
    EXPECT_EQ(EZELK_NODATA, z.getCache(handles, 2, nullptr, nullptr));

    long long val[2] = {5, 5};
    int st[2] = {0, 0};
    dbr_short_t as[2] = {9, 9}, asv[2] = {9, 9};
    epicsTimeStamp ts[2] = {{9, 9}, {9, 9}};
    captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, z.getCache(handles, 2, val, st, as, asv, ts)); });
    EXPECT_EQ(IZELK_NORMAL, st[0]);
    EXPECT_EQ(EZELK_INVALID_HANDLE, st[1]);
    EXPECT_EQ(kStamp.secPastEpoch, ts[0].secPastEpoch);
    // The 64-bit result is fetched as double and then converted. A double holds integers exactly
    // only up to 2 to the power 53.
    EXPECT_EQ(DBR_DOUBLE, record(h).channelRequestMetaDataClient.dataType);  // read by the double engine
}

// The answer for an unknown handle depends on the form: the single-value 64-bit reads say never
// connected and print nothing, while the vector and handle-array forms give EZELK_INVALID_HANDLE.
// The caller's value is not touched.
TEST_F(ZelkVectors, LongLongCachedPointerReadOfAnUnknownHandleIsNeverConnectedWithoutAMessage) {
    long long val = 42;
    dbr_short_t as = 0, asv = 0;
    const std::string out = captureStdout([&] {
        EXPECT_EQ(IZELK_CS_NEVER_CONN, z.getCache(4711, &val, as, asv));
        EXPECT_EQ(IZELK_CS_NEVER_CONN, z.getCache(4711, val));
    });
    EXPECT_EQ("", out);
    EXPECT_EQ(42, val);
}

TEST_F(ZelkVectors, WritesWithNothingToWriteAreRefusedBeforeAnyRequest) {
    const unsigned int h = dataChannel(DBR_TIME_DOUBLE, {"1"});
    std::vector<int> st = {4711};
    EXPECT_EQ(EZELK_NODATA, z.set(h, std::vector<double>{}));
    EXPECT_EQ(EZELK_NODATA, z.set(h, std::vector<std::string>{}));
    // One value for two handles refuses the whole call, so the first handle is not written even
    // though it has a value.
    EXPECT_EQ(EZELK_NODATA, z.set(std::vector<unsigned int>{h, h}, std::vector<double>{1.0}, st));
    EXPECT_EQ((std::vector<int>{EZELK_NODATA, EZELK_NODATA}), st);
    // The sizes are compared before handles are looked up: the unknown 4711 gets EZELK_NODATA like
    // its neighbour.
    EXPECT_EQ(EZELK_NODATA, z.set(std::vector<unsigned int>{h, 4711}, std::vector<long long>{}, st));
    EXPECT_EQ((std::vector<int>{EZELK_NODATA, EZELK_NODATA}), st);
    // Unlike a read, a write with an empty handle list is an error. The status vector is emptied
    // all the same.
    EXPECT_EQ(EZELK_NODATA, z.set(std::vector<unsigned int>{}, std::vector<std::string>{"x"}, st));
    EXPECT_TRUE(st.empty());
    // The refused writes have not changed the element count that later requests use.
    EXPECT_EQ(1u, record(h).channelRequestMetaDataClient.nelem);

    captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, z.set(4711, std::vector<short>{1})); });
    // For the same unknown handle the short vector gives EZELK_INVALID_HANDLE, but the 64-bit one
    // gives the connection state and prints nothing.
    EXPECT_EQ("", captureStdout([&] { EXPECT_EQ(IZELK_CS_NEVER_CONN, z.set(4711, std::vector<long long>{1})); }));
    modifyRecord(h, [](Conduit& c) { c.channelRegalia.zelkConnectionState = IZELK_CS_CLOSED; });
    EXPECT_EQ(IZELK_CS_CLOSED, z.set(h, std::vector<long long>{1, 2}));
}

}  // namespace
