// The facade's typed families against the test IOC: reads and writes of every value type by
// handle and by name with each output set, the element-count narrowing around scalar forms,
// set-and-match, 64-bit integers through the native type, the description supplement, the
// information snapshot and char waveforms as text.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "zelk.h"
#include "zelkLiveFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

class ZelkTypedLive : public pelmoTest::ZelkLiveFixture {};

// Arrays have no element-wise ==, so string cells are compared as text. strncmp stops at the
// terminator, so leftover bytes behind it do not count, and the limit keeps the comparison inside
// the cell. For dbr_string_t this overload wins over the template below.
bool same(const dbr_string_t& a, const dbr_string_t& b) { return std::strncmp(a, b, MAX_STRING_SIZE) == 0; }
template <typename T>
bool same(const T& a, const T& b) {
    // Exact also for float and double: the values used, 2.5 and 3.25, have exact binary forms, so
    // no tolerance is needed.
    return a == b;
}
template <typename T>
void put(T& dst, const T& src) {
    // Plain assignment fits the numeric types; a char array cannot be assigned, so the overload
    // below copies bytes.
    dst = src;
}
void put(dbr_string_t& dst, const dbr_string_t& src) { std::memcpy(dst, src, MAX_STRING_SIZE); }

/// Every read form of one type, by handle and by name, on a scalar channel of that native type:
/// the value, the alarm outputs the form asks for (-1 where it does not) and the time stamp.
template <typename T>
void readsOfEveryForm(ZELK& z, unsigned int h, const char* name, const T& expected) {
    // Zero or an empty cell. The expected values passed in all differ from it, so a read that
    // returns a good status but stores nothing fails the comparison.
    const T sentinel{};
    for (int byName = 0; byName < 2; ++byName) {
        SCOPED_TRACE(byName ? "by name" : "by handle");
        // The variables are set up anew in each pass, so no result carries over: 0 asks for the
        // value, 1 adds the alarm pair, 2 adds the time stamp too.
        for (int outputs = 0; outputs < 3; ++outputs) {
            SCOPED_TRACE(outputs);
            T arr[1];
            put(arr[0], sentinel);
            T one;
            put(one, sentinel);
            // The check for 0 rejects 99, so passing it shows that asv was written. In pass 0 the
            // pair is neither handed over nor checked.
            dbr_short_t as = 99, asv = 99;
            epicsTimeStamp ts = {};
            int sa = 0, so = 0;
            if (outputs == 0) {
                sa = byName ? z.get(name, arr) : z.get(h, arr);
                so = byName ? z.get(name, one) : z.get(h, one);
            } else if (outputs == 1) {
                sa = byName ? z.get(name, arr, as, asv) : z.get(h, arr, as, asv);
                so = byName ? z.get(name, one, as, asv) : z.get(h, one, as, asv);
                EXPECT_EQ(0, asv);
            } else {
                sa = byName ? z.get(name, arr, as, asv, ts) : z.get(h, arr, as, asv, ts);
                so = byName ? z.get(name, one, as, asv, ts) : z.get(h, one, as, asv, ts);
                EXPECT_EQ(0, asv);
                EXPECT_NE(0u, ts.secPastEpoch);
            }
            EXPECT_EQ(ECA_NORMAL, sa);
            EXPECT_EQ(ECA_NORMAL, so);
            EXPECT_TRUE(same(arr[0], expected));
            EXPECT_TRUE(same(one, expected));
        }
    }
}

TEST_F(ZelkTypedLive, EveryTypeReadsByHandleAndByNameWithEachOutputSet) {
    // The open is an argument and so finishes before the first read; the by-name passes then use a
    // name that already has a channel.
    readsOfEveryForm<dbr_short_t>(zelk, open("pelmoTest:short"), "pelmoTest:short", -12);
    readsOfEveryForm<dbr_float_t>(zelk, open("pelmoTest:float"), "pelmoTest:float", 2.5f);
    readsOfEveryForm<dbr_enum_t>(zelk, open("pelmoTest:enum16"), "pelmoTest:enum16", 2);
    readsOfEveryForm<dbr_char_t>(zelk, open("pelmoTest:char"), "pelmoTest:char", 65);
    readsOfEveryForm<dbr_long_t>(zelk, open("pelmoTest:long"), "pelmoTest:long", 123456);
    readsOfEveryForm<dbr_double_t>(zelk, open("pelmoTest:double"), "pelmoTest:double", 3.25);
    // A literal of this text has the type char[12] and cannot bind to a reference to a 40-byte
    // cell, so it goes through a named dbr_string_t.
    const dbr_string_t hello = "hello pelmo";
    readsOfEveryForm<dbr_string_t>(zelk, open("pelmoTest:string"), "pelmoTest:string", hello);

    std::string text;
    dbr_short_t as = 9, asv = 9;
    EXPECT_EQ(ECA_NORMAL, zelk.get("pelmoTest:string", text, as, asv));
    EXPECT_EQ("hello pelmo", text);
    EXPECT_EQ(0, asv);
    // an enumeration read as text gives its state name
    EXPECT_EQ(ECA_NORMAL, zelk.get(open("pelmoTest:enum2"), text));
    EXPECT_EQ("On", text);
}

/// Writes by handle (array and scalar forms) and by name, each read back with the same type.
template <typename T>
void writeAndReadBack(ZELK& z, unsigned int h, const char* name, const T& a, const T& b) {
    // The order is a, b, a, so each write changes the value as long as a and b differ; with equal
    // values a lost write would pass on the old one. The value left behind is a, so successive
    // callers need different ones: below they begin with -300, 0.25, 3, 250, 100000 and 6.125.
    T got{};
    const T arr[1] = {a};
    ASSERT_EQ(ECA_NORMAL, z.set(h, arr));
    // A good status from set is not taken to mean that the new value can be read already, so the
    // read is polled. The unary plus turns dbr_char_t into an int, so a failure prints 250 and not
    // a character.
    ASSERT_TRUE(waitFor([&] { return z.get(h, got) == ECA_NORMAL && got == a; }, 5000ms)) << +got;
    ASSERT_EQ(ECA_NORMAL, z.set(name, b));
    ASSERT_TRUE(waitFor([&] { return z.get(name, got) == ECA_NORMAL && got == b; }, 5000ms)) << +got;
    ASSERT_EQ(ECA_NORMAL, z.set(h, a));
    ASSERT_TRUE(waitFor([&] { return z.get(h, got) == ECA_NORMAL && got == a; }, 5000ms)) << +got;
}

TEST_F(ZelkTypedLive, EveryNumericTypeWritesByHandleAndByName) {
    const unsigned int sp = open("pelmoTest:setpoint");
    writeAndReadBack<dbr_short_t>(zelk, sp, "pelmoTest:setpoint", -300, 17);
    writeAndReadBack<dbr_float_t>(zelk, sp, "pelmoTest:setpoint", 0.25f, -1.5f);
    writeAndReadBack<dbr_enum_t>(zelk, sp, "pelmoTest:setpoint", 3, 4);
    // 250 lies above 127, so it comes back intact only if the char type is treated as unsigned all
    // the way.
    writeAndReadBack<dbr_char_t>(zelk, sp, "pelmoTest:setpoint", 250, 7);
    writeAndReadBack<dbr_long_t>(zelk, sp, "pelmoTest:setpoint", 100000, -5);
    writeAndReadBack<dbr_double_t>(zelk, sp, "pelmoTest:setpoint", 6.125, -2.75);

    // Text goes to a numeric channel here, and the check uses caget instead of zelk.get, so an
    // error shared by the facade's write and read would still show.
    ASSERT_EQ(ECA_NORMAL, zelk.set(sp, "12.5"));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:setpoint") == "12.5"; }, 5000ms));
    ASSERT_EQ(ECA_NORMAL, zelk.set("pelmoTest:string", std::string("via std::string")));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:string") == "via std::string"; }, 5000ms));
    // a longer text is cut to the 39 characters a cell holds
    const std::string longText(60, 'z');
    ASSERT_EQ(ECA_NORMAL, zelk.set("pelmoTest:string", longText.c_str()));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:string") == std::string(39, 'z'); }, 5000ms));

    // Values pair with handles by position: the setpoint takes 4.5 and slowDone takes 6.0, which
    // caget prints as 6.
    const unsigned int handles[] = {sp, open("pelmoTest:slowDone")};
    const dbr_double_t values[] = {4.5, 6.0};
    int statuses[2] = {0, 0};
    ASSERT_EQ(ECA_NORMAL, zelk.set(handles, 2, values, statuses));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:slowDone") == "6"; }, 5000ms));
}

TEST_F(ZelkTypedLive, ScalarFormsMoveOneElementAndKeepTheClientCount) {
    const unsigned int wf = open("pelmoTest:wf1000");
    ASSERT_EQ(1000u, zelk.handleHelper.getNelemClient(wf));
    double one = -1;
    // The target is a single double, so 1000 elements would overrun it. The request is narrowed to
    // one element, and the client count must be 1000 again when the call returns.
    EXPECT_EQ(ECA_NORMAL, zelk.get(wf, one));
    EXPECT_EQ(1000u, zelk.handleHelper.getNelemClient(wf));
    EXPECT_EQ(ECA_NORMAL, zelk.set(wf, 8.5));
    EXPECT_EQ(1000u, zelk.handleHelper.getNelemClient(wf));
    EXPECT_TRUE(waitFor([&] { return zelk.get(wf, one) == ECA_NORMAL && one == 8.5; }, 5000ms));

    const unsigned int strings = open("pelmoTest:wfString");
    // 8 is neither one nor the ten elements this channel has, so the later check tells a restored
    // count from one reset to the channel's size.
    zelk.handleHelper.setNelem(strings, 8);
    ASSERT_EQ(ECA_NORMAL, zelk.set(strings, "ABC"));
    EXPECT_EQ(8u, zelk.handleHelper.getNelemClient(strings));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:wfString").find("ABC") != std::string::npos; }, 5000ms));
}

TEST_F(ZelkTypedLive, StringArrayReadFillsOnlyTheDeliveredEntries) {
    const unsigned int h = open("pelmoTest:wfString");
    // Neither the write nor the read below is given a length; three entries move because the
    // client count says three. The caller's array must have at least that many entries.
    zelk.handleHelper.setNelem(h, 3);
    const dbr_string_t written[3] = {"alpha", "beta", "gamma"};
    ASSERT_EQ(ECA_NORMAL, zelk.set(h, written));
    ASSERT_TRUE(waitFor([&] { return caget("pelmoTest:wfString").find("gamma") != std::string::npos; }, 5000ms));
    std::string texts[5] = {"x", "x", "x", "untouched", "untouched"};
    ASSERT_EQ(ECA_NORMAL, zelk.get(h, texts));
    EXPECT_EQ("alpha", texts[0]);
    EXPECT_EQ("beta", texts[1]);
    EXPECT_EQ("gamma", texts[2]);
    EXPECT_EQ("untouched", texts[3]);
}

TEST_F(ZelkTypedLive, FailedReadsKeepTheCallersValuesExceptTheByNameString) {
    // No channel has the handle 4711. A read refused by handle leaves the caller's variable alone,
    // so an old value can only be told from a new one by the status.
    double d = 1.5;
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(4711u, d));
    EXPECT_EQ(1.5, d);
    dbr_string_t cell = "keep";
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(4711u, cell));
    EXPECT_STREQ("keep", cell);
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.set(4711u, 2.0));
    // Handle and pointer are both bad in this call and the next, and EZELK_NODATA comes back, so
    // the null check goes before the handle lookup. The casts select the overload, as a bare
    // nullptr would fit several.
    EXPECT_EQ(EZELK_NODATA, zelk.set(4711u, static_cast<const char*>(nullptr)));
    EXPECT_EQ(EZELK_NODATA, zelk.get(4711u, static_cast<double*>(nullptr)));
    EXPECT_EQ(EZELK_BADSTR, zelk.get(static_cast<const char*>(nullptr), d));

    // a channel that never connects: the read fails after the open
    const std::string missing = "pelmoTest:noSuchRecord";
    // A std::string read by name is emptied when the read fails, unlike the number and the cell
    // read by handle above. A caller that wants to fall back on the previous text must keep a
    // copy.
    std::string text = "keep";
    captureStdout([&] { EXPECT_NE(ECA_NORMAL, zelk.get(missing.c_str(), text)); });
    EXPECT_EQ("", text);
}

TEST_F(ZelkTypedLive, SetAndMatchForEveryTypeAndForTexts) {
    // The write goes to one channel and the comparison reads another, so a match needs the IOC to
    // carry setpoint over to readback. The values 5, 2.5, 3, 9, 11, 1.25 and 2.5 change from call
    // to call, so no match can come from the call before.
    const std::vector<unsigned int> set = {open("pelmoTest:setpoint")};
    const std::vector<unsigned int> match = {open("pelmoTest:readback")};
    EXPECT_EQ(ECA_NORMAL, zelk.setAndMatchMany(set, std::vector<dbr_short_t>{5}, match, dbr_short_t(0), 5.0, false));
    EXPECT_EQ(ECA_NORMAL, zelk.setAndMatchMany(set, std::vector<dbr_float_t>{2.5f}, match, 0.01f, 5.0, false));
    EXPECT_EQ(ECA_NORMAL, zelk.setAndMatchMany(set, std::vector<dbr_enum_t>{3}, match, dbr_enum_t(0), 5.0, false));
    EXPECT_EQ(ECA_NORMAL, zelk.setAndMatchMany(set, std::vector<dbr_char_t>{9}, match, dbr_char_t(0), 5.0, false));
    EXPECT_EQ(ECA_NORMAL, zelk.setAndMatchMany(set, std::vector<dbr_long_t>{11}, match, 0, 5.0, false));
    EXPECT_EQ(ECA_NORMAL, zelk.setAndMatchMany(set, std::vector<dbr_double_t>{1.25}, match, 0.001, 5.0, false));
    EXPECT_EQ(ECA_NORMAL,
              zelk.setAndMatchMany(set, std::vector<std::string>{" 2.5"}, match, std::string("0.01"), 5.0, false));
    EXPECT_EQ("2.5", caget("pelmoTest:readback").substr(0, 3));

    // texts that are no numbers: nothing is written
    std::string out = captureStdout([&] {
        // First the value, then the fourth argument is no number. Neither abc nor 7 may reach the
        // channel, which must still show the 2.5 of the earlier call.
        EXPECT_EQ(EZELK_NO_CONVERT,
                  zelk.setAndMatchMany(set, std::vector<std::string>{"abc"}, match, std::string("0.1"), 1.0, false));
        EXPECT_EQ(EZELK_NO_CONVERT,
                  zelk.setAndMatchMany(set, std::vector<std::string>{"7"}, match, std::string(""), 1.0, false));
    });
    EXPECT_NE(std::string::npos, out.find("***WARNING*** COULD NOT CONVERT: abc TO DOUBLE!")) << out;
    EXPECT_EQ("2.5", caget("pelmoTest:setpoint").substr(0, 3));
    // Two values for one handle are refused with a code of their own, so a length mismatch can be
    // told from a text that does not convert.
    EXPECT_EQ(EZELK_HANDLE_MISMATCH_SET_AND_MATCH,
              zelk.setAndMatchMany(set, std::vector<std::string>{"1", "2"}, match, std::string("0.1"), 1.0, false));
}

TEST_F(ZelkTypedLive, LongLongGoesThroughTheNativeType) {
    const unsigned int dbl = open("pelmoTest:setpoint");
    const unsigned int lng = open("pelmoTest:long");
    const unsigned int str = open("pelmoTest:string");
    // Needs more than 32 bits, yet a double holds it exactly, so the double channel returns it
    // whole and the long channel cannot.
    const long long big = 5000000000LL;
    long long got = 0;

    // the scalar write converts through the native type as the array write does
    ASSERT_EQ(ECA_NORMAL, zelk.set(dbl, big));
    EXPECT_TRUE(waitFor([&] { return zelk.get(dbl, got) == ECA_NORMAL && got == big; }, 5000ms)) << got;
    ASSERT_EQ(ECA_NORMAL, zelk.set("pelmoTest:setpoint", -big));
    EXPECT_TRUE(waitFor([&] { return zelk.get("pelmoTest:setpoint", got) == ECA_NORMAL && got == -big; }, 5000ms));
    const long long arr[1] = {big};
    ASSERT_EQ(ECA_NORMAL, zelk.set(lng, arr));
    // A DBR_LONG has 32 bits, so only the low half survives: 5000000000 - 4294967296 = 705032704.
    // The write reports ECA_NORMAL all the same.
    EXPECT_TRUE(waitFor([&] { return zelk.get(lng, got) == ECA_NORMAL && got == 705032704LL; }, 5000ms)) << got;
    ASSERT_EQ(ECA_NORMAL, zelk.set(str, 1234567890123LL));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:string") == "1234567890123"; }, 5000ms));
    EXPECT_EQ(ECA_NORMAL, zelk.get(str, got));
    EXPECT_EQ(1234567890123LL, got);

    // doubles truncate toward zero; NaN reads 0, beyond the range clamps
    struct DoubleCase {
        double value;
        long long expected;
    };
    const DoubleCase cases[] = {{-2.7, -2},
                                {std::numeric_limits<double>::quiet_NaN(), 0},
                                {1e30, std::numeric_limits<long long>::max()},
                                {-1e30, std::numeric_limits<long long>::min()}};
    // The expected results differ from one another and from the -5000000000 written by name above,
    // so the poll cannot succeed on an old value.
    for (const DoubleCase& k : cases) {
        SCOPED_TRACE(k.value);
        ASSERT_EQ(ECA_NORMAL, zelk.set(dbl, k.value));
        EXPECT_TRUE(waitFor([&] { return zelk.get(dbl, got) == ECA_NORMAL && got == k.expected; }, 5000ms)) << got;
    }

    // texts: a number, a number with more after it, no number at all
    ASSERT_EQ(ECA_NORMAL, zelk.set(str, "12abc"));
    std::string out;
    // The arrival is awaited through caget and not through zelk.get, so the captured read is one
    // single call on a known text and its message lands in out.
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:string") == "12abc"; }, 5000ms));
    out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.get(str, got)); });
    EXPECT_EQ(12, got);
    EXPECT_NE(std::string::npos, out.find("STRING VALUE: 12abc CONVERTED TO: 12")) << out;
    ASSERT_EQ(ECA_NORMAL, zelk.set(str, "abc"));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:string") == "abc"; }, 5000ms));
    // Starts at 99 so that the 0 below must have been stored. A text without a number gives
    // ECA_NORMAL and 0, so the status alone does not tell it from a channel that holds 0.
    got = 99;
    out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.get(str, got)); });
    EXPECT_EQ(0, got);
    EXPECT_NE(std::string::npos, out.find("***WARNING*** COULD NOT CONVERT: abc TO LONG LONG ; CONVERSION NOT MADE!"));

    // The two forms answer an unknown handle differently: the pointer form with
    // IZELK_CS_NEVER_CONN, the reference form with EZELK_INVALID_HANDLE.
    EXPECT_EQ(IZELK_CS_NEVER_CONN, zelk.get(4711u, arr[0] == 0 ? &got : &got));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(4711u, got));
}

TEST_F(ZelkTypedLive, LongLongBatchWriteConvertsThroughTheWidestType) {
    const unsigned int lng = open("pelmoTest:slowDone");
    const unsigned int str = open("pelmoTest:string");
    // One value type serves the whole batch. With a string channel in it, 77 and 88 are sent as
    // texts, and the IOC turns 77 back into a number for slowDone.
    const unsigned int handles[] = {lng, str};
    const long long values[] = {77, 88};
    int statuses[2] = {0, 0};
    ASSERT_EQ(ECA_NORMAL, zelk.set(handles, 2, values, statuses));  // a string channel decides: texts
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:string") == "88"; }, 5000ms));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:slowDone") == "77"; }, 5000ms));
}

TEST_F(ZelkTypedLive, DescriptionSupplementClosesOnlyTheCompanionsItOpened) {
    const unsigned int d = open("pelmoTest:double");
    const unsigned int v = open("pelmoTest:long.VAL");
    // Opened before the supplement runs, so this companion belongs to the caller and must keep its
    // handle. Those of the double and the long are opened by the call and must be gone afterwards.
    const unsigned int keep = open("pelmoTest:string.DESC");
    const unsigned int s = open("pelmoTest:string");
    captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.supplementHandlesV({d, v, s, 4711u})); });
    std::string desc;
    EXPECT_TRUE(zelk.handleHelper.hasDescription(d));
    zelk.handleHelper.getDescription(d, desc);
    EXPECT_EQ("double with limits", desc);
    // The .VAL ending is replaced, not extended: the text comes from pelmoTest:long.DESC.
    zelk.handleHelper.getDescription(v, desc);
    EXPECT_EQ("long scalar", desc);
    zelk.handleHelper.getDescription(s, desc);
    EXPECT_EQ("string scalar", desc);
    EXPECT_EQ(0u, zelk.handleHelper.getHandleFromPV("pelmoTest:double.DESC"));
    EXPECT_EQ(0u, zelk.handleHelper.getHandleFromPV("pelmoTest:long.DESC"));
    EXPECT_EQ(keep, zelk.handleHelper.getHandleFromPV("pelmoTest:string.DESC"));
    // Must be automatic again after the call, or later requests could wait in the send buffer for
    // an explicit flush.
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zelk.channelOpenPolicy.getWhenToFlushSendBuffer());

    std::string out = captureStdout([&] { zelk.supplementHandles(); });
    EXPECT_NE(std::string::npos, out.find("This pv has already been supplemented = pelmoTest:long.VAL")) << out;
    EXPECT_NE(std::string::npos, out.find("This pv is not supplemented = pelmoTest:string.DESC")) << out;
}

TEST_F(ZelkTypedLive, CompanionNamesBeyondTheChannelNameLimitAreSkippedNotCut) {
    // 57 characters: its companion would need 62
    const std::string name = "pelmoTest:" + std::string(47, 'n');
    unsigned int h = 0;
    ASSERT_EQ(ECA_NORMAL, zelk.open(name.c_str(), h));
    // Taken after the open, so the channel itself is already counted and an equal size later means
    // that no companion was added.
    const std::size_t before = cs.size();
    captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.supplementHandlesV({h})); });
    EXPECT_EQ(before, cs.size());
}

struct SnapshotCase {
    const char* channel;
    short nativeType;
    const char* description;
};

TEST_F(ZelkTypedLive, InformationSnapshotOfEveryNativeType) {
    const SnapshotCase cases[] = {
        {"pelmoTest:string", DBF_STRING, "string scalar"}, {"pelmoTest:short", DBF_SHORT, "short scalar"},
        {"pelmoTest:float", DBF_FLOAT, "float scalar"},    {"pelmoTest:enum16", DBF_ENUM, "sixteen states"},
        {"pelmoTest:char", DBF_CHAR, "char scalar"},       {"pelmoTest:long", DBF_LONG, "long scalar"},
        {"pelmoTest:double.VAL", DBF_DOUBLE, "double with limits"},
    };
    for (const SnapshotCase& k : cases) {
        SCOPED_TRACE(k.channel);
        const unsigned int h = open(k.channel);
        ChannelDataStore cds;
        EXPECT_EQ(ECA_NORMAL, zelk.getChannelDataStore(h, cds));
        EXPECT_EQ(k.nativeType, cds.info.getDataType());
        EXPECT_EQ(k.description, cds.description);
        EXPECT_EQ(ECA_NORMAL, cds.pvd.status);
    }
    EXPECT_EQ(0u, zelk.handleHelper.getHandleFromPV("pelmoTest:long.DESC"));
    // an open and connected description channel is used and left open
    const unsigned int desc = open("pelmoTest:long.DESC");
    ChannelDataStore cds;
    EXPECT_EQ(ECA_NORMAL, zelk.getChannelDataStore(zelk.handleHelper.getHandleFromPV("pelmoTest:long"), cds));
    EXPECT_EQ("long scalar", cds.description);
    // The same handle as before shows that the channel was neither closed nor opened a second
    // time.
    EXPECT_EQ(desc, zelk.handleHelper.getHandleFromPV("pelmoTest:long.DESC"));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.getChannelDataStore(4711u, cds));
}

TEST_F(ZelkTypedLive, CharWaveformAsTextFreshAndCached) {
    const unsigned int h = open("pelmoTest:wfText");
    // Both reads must replace this text. It is set again before the cached read, so that one
    // cannot pass on the result of the fresh one.
    std::string text = "old";
    EXPECT_EQ(ECA_NORMAL, zelk.getWFAsString(h, text));
    EXPECT_EQ("Hello from pelmo", text);
    text = "old";
    EXPECT_EQ(ECA_NORMAL, zelk.getWFAsStringCache(h, text));
    EXPECT_EQ("Hello from pelmo", text);

    const unsigned int bytes = open("pelmoTest:wfChar");  // 1, 2, 3, 250 and zeros
    EXPECT_EQ(ECA_NORMAL, zelk.getWFAsString(bytes, text));
    // The zeros after the fourth element are not part of the text, and 250 comes through as the
    // byte 0xfa.
    EXPECT_EQ(std::string("\x01\x02\x03\xfa"), text);
    // A channel that is not of char type is no error: the status stays normal and the text is
    // emptied.
    EXPECT_EQ(ECA_NORMAL, zelk.getWFAsString(open("pelmoTest:double"), text));
    EXPECT_EQ("", text);
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.getWFAsString(4711u, text));

    // the diagnostic read prints the first two characters and writes nothing of the caller's
    dbr_char_t untouched[2] = {7, 7};
    const std::string out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.wfExpress(h, 2, untouched)); });
    EXPECT_NE(std::string::npos, out.find("Initiate Callback =============")) << out;
    EXPECT_EQ(7, untouched[0]);
    // An unknown handle also gives ECA_NORMAL, so this status does not tell whether the handle is
    // valid.
    EXPECT_EQ(ECA_NORMAL, zelk.wfExpress(4711u, 2, untouched));
}

TEST_F(ZelkTypedLive, PulseIdCacheReadGivesTheLatestValueRecord) {
    const unsigned int h = open("pelmoTest:counter");
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(h, id));
    PVDataHolder pvd;
    // No step above ties 12345 to a value, yet the call succeeds: a normal status does not confirm
    // that the record belongs to that pulse.
    EXPECT_EQ(ECA_NORMAL, zelk.getCacheFromPulseID(h, 12345ULL, pvd));
    EXPECT_EQ(h, zelk.handleHelper.getHandleFromPV(pvd.getPV()));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.getCacheFromPulseID(4711u, 1ULL, pvd));
}

}  // namespace
