// The converters against the test IOC: values put through a record's put buffer and its put
// request, read back through its get request and the data buffer, for every native type of the
// test database (scalars and waveforms), and one cross-check of what was written with caget.
// Channels are opened with Connect, so the records hold what the connection handler leaves.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect.h"
#include "iocHarness.h"
#include "methodCallbacks.h"
#include "registryFixture.h"
#include "transpose.h"

using pelmoTest::modifyRecord;
using pelmoTest::record;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

class TransposeLive : public ::testing::Test {
protected:
    void TearDown() override { zc.terminate(); }

    unsigned int open(const char* name) {
        unsigned int h = 0;
        EXPECT_EQ(ECA_NORMAL, zc.open(name, h)) << name;
        EXPECT_TRUE(waitFor([&] { return zc.initCallbackComplete(&h, 1); }, 5000ms)) << name;
        return h;
    }

    /// Marks a request kind pending, issues it on a copy of the record (outside the lock, since
    /// the completion handler takes it) and waits for the handler's mark.
    static bool issueAndWait(unsigned int h, ChannelRequestStatus Conduit::*field, int (*issue)(const Conduit&)) {
        modifyRecord(h, [field](Conduit& c) { (c.*field).setCallbackKind(true, false); });
        const Conduit copy = record(h);
        if (issue(copy) != ECA_NORMAL || ca_flush_io() != ECA_NORMAL) {
            return false;
        }
        return waitFor([&] { return (record(h).*field).getCallbackProgressKind() == ZELKNUM::COMPLETE; }, 5000ms);
    }

    /// The put's count and type as the put preparation stores them: n elements in the native type.
    static void preparePut(unsigned int h, unsigned int n) {
        modifyRecord(h, [n](Conduit& c) {
            c.channelRequestMetaPrimitive.nelem = n;
            c.channelRequestMetaPrimitive.dbrDataType = c.channelRegalia.dataType;
        });
    }

    static bool put(unsigned int h) {
        return issueAndWait(h, &Conduit::channelRequestStatusPut,
                            [](const Conduit& c) { return c.putWithCallback(CALLBACK_ZELK::handlerPut); });
    }

    /// A TIME-class get of n elements for a caller of data type clientType, as the request engine
    /// prepares it, completed into the record's data buffer.
    static bool get(unsigned int h, unsigned int n, long clientType) {
        modifyRecord(h, [n, clientType](Conduit& c) {
            c.channelRequestMetaData.nelem = n;
            c.channelRequestMetaData.dbrDataType = c.channelRegalia.dataType + DBR_TIME_STRING;
            c.channelRequestMetaDataClient.nelem = n;
            c.channelRequestMetaDataClient.offset = 0;
            c.channelRequestMetaDataClient.dataType = clientType;
            c.channelRequestMetaDataClient.dbrDataType = clientType + DBR_TIME_STRING;
        });
        return issueAndWait(h, &Conduit::channelRequestStatusGet,
                            [](const Conduit& c) { return c.getWithCallback(CALLBACK_ZELK::handlerGet); });
    }

    template <typename T>
    void roundTrip(const char* name, const std::vector<T>& values) {
        SCOPED_TRACE(name);
        const unsigned int h = open(name);
        const unsigned int n = static_cast<unsigned int>(values.size());
        preparePut(h, n);
        Transpose<T> conv;
        ASSERT_EQ(IZELK_NORMAL, conv.put(h, values.data(), zelkElement::code<T>::value));
        ASSERT_TRUE(put(h));
        ASSERT_TRUE(get(h, n, zelkElement::code<T>::value));

        std::vector<T> back(n);
        dbr_short_t st = -7;
        dbr_short_t sev = -7;
        epicsTimeStamp ts = {0, 0};
        ASSERT_EQ(IZELK_NORMAL, conv.get(h, back.data(), st, sev, ts, false));
        EXPECT_EQ(back, values);
        EXPECT_EQ(0, sev);
        EXPECT_NE(0u, ts.secPastEpoch);
        const Conduit c = record(h);
        EXPECT_EQ(c.alarmSeverity, sev);  // the live read stored what it delivered
        EXPECT_EQ(c.ts.secPastEpoch, ts.secPastEpoch);
    }

    /// Puts texts through the string converter and reads them back as texts.
    std::vector<std::string> stringRoundTrip(const char* name, const std::vector<std::string>& texts) {
        const unsigned int h = open(name);
        const unsigned int n = static_cast<unsigned int>(texts.size());
        preparePut(h, n);
        std::vector<ZELK_DATATYPE_UNION> in(n);
        for (unsigned int i = 0; i < n; ++i) {
            zelkBounds::copyBounded(in[i].str, MAX_STRING_SIZE, texts[i].c_str());
        }
        Transpose<dbr_string_t> conv;
        EXPECT_EQ(IZELK_NORMAL, conv.putString(h, in.data()));
        EXPECT_TRUE(put(h));
        EXPECT_TRUE(get(h, n, DBR_STRING));
        std::vector<dbr_string_t> out(n);
        dbr_short_t st;
        dbr_short_t sev;
        epicsTimeStamp ts;
        EXPECT_EQ(IZELK_NORMAL, conv.get(h, out.data(), st, sev, ts, false));
        std::vector<std::string> back;
        for (const dbr_string_t& s : out) {
            back.push_back(s);
        }
        return back;
    }

    Connect zc;
};

TEST_F(TransposeLive, PutThenGetBackEveryNativeScalarType) {
    roundTrip<dbr_short_t>("pelmoTest:short", {-123});
    roundTrip<dbr_float_t>("pelmoTest:float", {1.25f});
    roundTrip<dbr_enum_t>("pelmoTest:enum16", {5});
    roundTrip<dbr_char_t>("pelmoTest:char", {66});
    roundTrip<dbr_long_t>("pelmoTest:long", {-654321});
    roundTrip<dbr_double_t>("pelmoTest:double", {12.5});
    EXPECT_EQ(stringRoundTrip("pelmoTest:string", {"round trip"}), std::vector<std::string>{"round trip"});
}

TEST_F(TransposeLive, PutThenGetBackEveryWaveformType) {
    roundTrip<dbr_short_t>("pelmoTest:wfShort", {7, -8, 9});
    roundTrip<dbr_float_t>("pelmoTest:wfFloat", {0.25f, -1.5f});
    roundTrip<dbr_enum_t>("pelmoTest:wfEnum", {3, 2, 1});
    roundTrip<dbr_char_t>("pelmoTest:wfChar", {0, 128, 255});
    roundTrip<dbr_long_t>("pelmoTest:wfLong", {-1, 2000000, 3});
    roundTrip<dbr_double_t>("pelmoTest:wfDouble", {1e-3, -2.5e10, 0.0, 42.0});
    EXPECT_EQ(stringRoundTrip("pelmoTest:wfString", {"one", "two", std::string(39, 'z')}),
              (std::vector<std::string>{"one", "two", std::string(39, 'z')}));
}

TEST_F(TransposeLive, TextsConvertIntoNativeTypesAndAnIndependentClientSeesThem) {
    // Enumeration by state name, number from text: written through the string converter.
    EXPECT_EQ(stringRoundTrip("pelmoTest:enum16", {" seven "}), std::vector<std::string>{"seven"});
    EXPECT_EQ(stringRoundTrip("pelmoTest:double", {"7.75"}), std::vector<std::string>{"7.750000000000000"});
    // Texts put are read in decimal by stream extraction: 0x10 reads 0.
    EXPECT_EQ(stringRoundTrip("pelmoTest:wfLong", {"0x10", "-5"}), (std::vector<std::string>{"0", "-5"}));

    const pelmoTest::TestIoc& ioc = pelmoTest::TestIoc::instance();
    EXPECT_EQ(ioc.tool("caget -t pelmoTest:double"), "7.75\n");
    EXPECT_EQ(ioc.tool("caget -t pelmoTest:enum16"), "seven\n");

    // A numeric converter's put seen by caget, and read back as a union array.
    const unsigned int h = open("pelmoTest:long");
    preparePut(h, 1);
    Transpose<dbr_long_t> conv;
    ZELK_DATATYPE_UNION u[1];
    u[0].d = -2.9;
    ASSERT_EQ(IZELK_NORMAL, conv.put(h, u, ZELK_DOUBLE));  // truncated toward zero into DBR_LONG
    ASSERT_TRUE(put(h));
    EXPECT_EQ(ioc.tool("caget -t pelmoTest:long"), "-2\n");
    ASSERT_TRUE(get(h, 1, DBR_LONG));
    ZELK_DATATYPE_UNION back[1];
    dbr_short_t st;
    dbr_short_t sev;
    epicsTimeStamp ts;
    Transpose<ZELK_DATATYPE_UNION> any;
    ASSERT_EQ(IZELK_NORMAL, any.get(h, back, st, sev, ts, false));
    EXPECT_EQ(back[0].l, -2);
    EXPECT_EQ(sev, 0);
}

}  // namespace
