// HandleHelper record settings on registry records built in the test (buffers filled by hand
// where a setting reads the cached data).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "handleHelper.h"
#include "registryFixture.h"

namespace {

using pelmoTest::captureStdout;

// Line numbers are masked for the two named sources first and pointers after that, so expected
// texts can hold <LINE> and <PTR> where the real output changes with each edit or run.
std::string masked(const std::string& s) {
    return pelmoTest::maskPointers(pelmoTest::maskLineNumbers(s, {"handleHelper", "cpp/include/conduit.h"}));
}

// Tests shape a record directly with edit, call one HandleHelper method and read the stored fields
// back through record(h). A wrong return value and a wrong stored value therefore show up
// separately.
class HandleHelperSettingsTest : public pelmoTest::RegistryRecordsTest {
protected:
    // The handle is set by hand, not drawn, because the gap test needs sets such as 1, 2, 5. The
    // name is derived from the handle, so the records of one set have different names, and the
    // lock is held until the insert is done.
    static void addWithHandle(unsigned int h) {
        Conduit c;
        c.handle = h;
        c.pv = "H" + std::to_string(h);
        RegistryLock lock;
        cs.insert(c);
    }
    /// A connected channel of `native` elements of `type` whose control buffer holds `ctrlType`.
    static void connectAs(unsigned int h, chtype type, unsigned int native) {
        // The arguments are captured by value. Inside the edit each byteSize is worked out before
        // the allocation that uses it, so description and buffer agree on the size.
        edit(h, [=](Conduit& c) {
            c.status = ECA_NORMAL;
            c.channelRegalia.setConnectFlag(true);
            c.channelRegalia.setDataType(type);
            c.channelRegalia.setNelem(native);
            c.channelRequestMetaData.dataType = type;
            // The data buffer has the DBR_TIME layout, which carries status and severity ahead of
            // the value. The alarm test depends on this when it writes tdblval.severity.
            c.channelRequestMetaData.dbrDataType = dbf_type_to_DBR_TIME(type);
            c.channelRequestMetaData.nelem = native;
            c.channelRequestMetaData.byteSize =
                static_cast<unsigned int>(zelkBuffers::dbrSize(dbf_type_to_DBR_TIME(type), native));
            c.dataBuffer = zelkBuffers::allocate(c.channelRequestMetaData.byteSize);
            c.channelRequestMetaCtrl.dataType = type;
            c.channelRequestMetaCtrl.dbrDataType = dbf_type_to_DBR_CTRL(type);
            // The control description holds one element whatever `native` is, so the control
            // buffer does not grow with the channel.
            c.channelRequestMetaCtrl.nelem = 1;
            c.channelRequestMetaCtrl.byteSize =
                static_cast<unsigned int>(zelkBuffers::dbrSize(dbf_type_to_DBR_CTRL(type), 1));
            // Tests must write through the view that matches `type`: cenmval after DBF_ENUM,
            // cdblval after DBF_DOUBLE. The alarm test also counts on the limits of a fresh buffer
            // reading as 0, as nothing here sets them.
            c.ctrlBuffer = zelkBuffers::allocate(c.channelRequestMetaCtrl.byteSize);
        });
    }
    HandleHelper hh;
};

// Handles start at 1, and the answer is the smallest number not in use: with 1, 2 and 5 taken it
// is 3, not 6, and with 1, 2 and 3 taken it is 4.
TEST_F(HandleHelperSettingsTest, NextFreeHandleIsTheLowestGap) {
    struct {
        std::vector<unsigned int> handles;
        unsigned int expected;
    } cases[] = {{{}, 1}, {{2, 3}, 1}, {{1, 2, 5}, 3}, {{1, 2, 3}, 4}, {{1, 3, 4}, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expected);
        // Records of the previous row would fill the gaps of this one. If 2 and 3 were left over,
        // the row 1, 2, 5 would answer 4 instead of 3.
        resetRegistries();
        for (unsigned int h : k.handles) {
            addWithHandle(h);
        }
        EXPECT_EQ(hh.getNextFreeHandle(), k.expected);
    }
}

// Counts are held between 1 and the channel's element count, control counts also to at most 256,
// and offsets to the last index. So a request for 10 of 4 elements gives 4, 1000 control elements
// of 2000 give 256, and offset 10 in 5 elements gives 4.
TEST_F(HandleHelperSettingsTest, CountsAndOffsetsStayWithinTheChannel) {
    const unsigned int h = addChannel("N");
    struct {
        const char* name;
        unsigned int native;
        // The rows hold plain function pointers, to which only lambdas without captures convert.
        // That is why the helper and the handle are passed in as arguments.
        unsigned int (*set)(HandleHelper&, unsigned int);
        unsigned int expected;
        // Selects the client-side field that the setter of the row has to change, so one loop can
        // check counts, control counts and offsets.
        unsigned int (*stored)(const Conduit&);
    } cases[] = {
        {"setNelem0", 4, [](HandleHelper& x, unsigned int k) { return x.setNelem(k, 0); }, 1,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.nelem; }},
        {"setNelemAboveNative", 4, [](HandleHelper& x, unsigned int k) { return x.setNelem(k, 10); }, 4,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.nelem; }},
        {"setNelemNative", 7, [](HandleHelper& x, unsigned int k) { return x.setNelem(k); }, 7,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.nelem; }},
        {"setNelemNoElements", 0, [](HandleHelper& x, unsigned int k) { return x.setNelem(k); }, 1,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.nelem; }},
        {"setNelemCtrlCapped", 2000, [](HandleHelper& x, unsigned int k) { return x.setNelemCtrl(k, 1000); }, 256,
         [](const Conduit& c) { return c.channelRequestMetaCtrlClient.nelem; }},
        {"setNelemCtrlNative", 20, [](HandleHelper& x, unsigned int k) { return x.setNelemCtrl(k, 1000); }, 20,
         [](const Conduit& c) { return c.channelRequestMetaCtrlClient.nelem; }},
        {"setOffsetLastElement", 5, [](HandleHelper& x, unsigned int k) { return x.setOffset(k, 10); }, 4,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.offset; }},
        {"setOffsetWithin", 5, [](HandleHelper& x, unsigned int k) { return x.setOffset(k, 2); }, 2,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.offset; }},
        // No elements: no offset can be honoured, and one kept would point past any buffer.
        {"setOffsetNoElements", 0, [](HandleHelper& x, unsigned int k) { return x.setOffset(k, 10); }, 0,
         [](const Conduit& c) { return c.channelRequestMetaDataClient.offset; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The offset goes back to 0 so that the 2 stored by one row cannot reach the next. The
        // data count is left alone: the rows expect 1, 4, 7 and 1 in turn, so a call that stored
        // nothing would be noticed.
        edit(h, [&](Conduit& c) {
            c.channelRegalia.setNelem(k.native);
            c.channelRequestMetaDataClient.offset = 0;
        });
        EXPECT_EQ(k.set(hh, h), k.expected);
        // For these setters the value returned is the value stored. The cache setters in the next
        // test do not promise that.
        EXPECT_EQ(k.stored(record(h)), k.expected);
    }
    // A channel not yet connected has one element.
    const unsigned int fresh = addChannel("F");
    EXPECT_EQ(hh.setNelem(fresh, 10), 1u);
    // With a single element the last index is 0, so a requested offset of 10 falls back to 0.
    EXPECT_EQ(hh.setOffset(fresh, 10), 0u);
}

// The bound is the request's own count less its offset: with 10 elements and offset 4 a request
// for 8 gives 6. When the offset leaves nothing, the caller is told 0 while the record keeps 1, so
// the stored cache count does not drop to zero.
TEST_F(HandleHelperSettingsTest, CacheCountsAreBoundedByWhatLiesAfterTheOffset) {
    const unsigned int h = addChannel("C");
    struct {
        const char* name;
        unsigned int nelem, offset, requested;
        // `stored` is what the record keeps and `answer` what the caller gets. They differ only in
        // the two rows whose offset is at or past the count.
        unsigned int stored, answer;
    } cases[] = {
        {"fits", 10, 2, 5, 5, 5},
        {"boundedByOffset", 10, 4, 8, 6, 6},
        {"offsetAtCount", 10, 10, 5, 1, 0},
        {"offsetPastCount", 10, 12, 5, 1, 0},  // no wrap-around to the full request
        {"zeroTarget", 10, 0, 0, 1, 1},
        {"aboveNative", 20, 0, 50, 20, 20},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        edit(h, [&](Conduit& c) {
            // The channel has 20 elements while most rows request 10. A bound taken from the
            // channel would allow 20 - 4 = 16 and let the request for 8 through, so the expected 6
            // shows that the request's count is used.
            c.channelRegalia.setNelem(20);
            c.channelRequestMetaData.nelem = k.nelem;
            c.channelRequestMetaData.offset = k.offset;
            // The control description gets the same count and offset, so each row checks both
            // caches against one pair of expected values.
            c.channelRequestMetaCtrl.nelem = c.channelRequestMetaData.nelem;
            c.channelRequestMetaCtrl.offset = k.offset;
        });
        EXPECT_EQ(hh.setNelemToRetrieveFromCache(h, k.requested), k.answer);
        EXPECT_EQ(record(h).channelRequestMetaData.nelemCache, k.stored);
        // The control cache has the additional limit of 256. No row comes near it, as the largest
        // answer is 20, so both caches are expected to agree here.
        EXPECT_EQ(hh.setNelemToRetrieveFromCtrlCache(h, k.requested), std::min(k.answer, 256u));
        EXPECT_EQ(record(h).channelRequestMetaCtrl.nelemCache, std::min(k.stored, 256u));
    }
    // The last row left 20 elements at offset 0, yet the form without a count answers 1. The
    // default for control data is a single element, not what is available.
    EXPECT_EQ(hh.setNelemToRetrieveFromCtrlCache(h), 1u);
    EXPECT_EQ(record(h).channelRequestMetaCtrl.nelemCache, 1u);
    edit(h, [](Conduit& c) {
        c.channelRequestMetaData.nelem = 20;
        c.channelRequestMetaData.offset = 0;
    });
    // The data cache form without a count takes everything after the offset, here 20 - 0 = 20.
    EXPECT_EQ(hh.setNelemToRetrieveFromCache(h), 20u);
}

// PRIMITIVE, STS and TIME are kept for value gets, while CTRL and NONE are replaced by TIME. A
// native type without a DBR form gives the type -1 but leaves the class as requested.
TEST_F(HandleHelperSettingsTest, DbrClassOfValueGets) {
    const unsigned int h = addChannel("T");
    struct {
        ZELKNUM::DBR_TYPE given;
        chtype native;
        chtype dbr;
        ZELKNUM::DBR_TYPE stored;
    } cases[] = {
        {ZELKNUM::DBR_PRIMITIVE, DBF_DOUBLE, DBR_DOUBLE, ZELKNUM::DBR_PRIMITIVE},
        {ZELKNUM::DBR_STS, DBF_DOUBLE, DBR_STS_DOUBLE, ZELKNUM::DBR_STS},
        {ZELKNUM::DBR_TIME, DBF_STRING, DBR_TIME_STRING, ZELKNUM::DBR_TIME},
        {ZELKNUM::DBR_CTRL, DBF_ENUM, DBR_TIME_ENUM, ZELKNUM::DBR_TIME},
        {ZELKNUM::DBR_NONE, DBF_LONG, DBR_TIME_LONG, ZELKNUM::DBR_TIME},
        {ZELKNUM::DBR_STS, -1, -1, ZELKNUM::DBR_STS},
        {ZELKNUM::DBR_TIME, DBF_NO_ACCESS, -1, ZELKNUM::DBR_TIME},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dbr);
        edit(h, [&](Conduit& c) {
            // The call derives the DBR type from the native type held in each description, so both
            // the data and the client description need it beforehand.
            c.channelRequestMetaData.dataType = k.native;
            c.channelRequestMetaDataClient.dataType = k.native;
        });
        // The status is normal even in the rows that end with DBR type -1, so a caller has to look
        // at the stored type to notice an unusable native type.
        EXPECT_EQ(hh.setZelkDbrType(h, k.given), ECA_NORMAL);
        EXPECT_EQ(record(h).channelRequestMetaData.dbrDataType, k.dbr);
        EXPECT_EQ(record(h).channelRequestMetaData.zelkDbrType, k.stored);
        EXPECT_EQ(record(h).channelRequestMetaDataClient.dbrDataType, k.dbr);
        EXPECT_EQ(record(h).channelRequestMetaDataClient.zelkDbrType, k.stored);
        // The description's own member, which the request engine and the facade call directly.
        ChannelRequestMetaData d;
        d.dataType = k.native;
        // dataType has to be set before this call, because the resulting DBR type is derived from
        // it.
        d.setDbrTypesFromZelkDbrType(k.given);
        EXPECT_EQ(d.dbrDataType, k.dbr);
        EXPECT_EQ(d.zelkDbrType, k.stored);
    }
    EXPECT_EQ(hh.setZelkDbrTypeV({}, ZELKNUM::DBR_STS), ECA_NORMAL);
    const unsigned int g = addChannel("U");
    // Handle 99 has no record and decides the returned status, although g, which follows it, is
    // changed. An error from the list form therefore does not mean that nothing was done.
    EXPECT_EQ(hh.setZelkDbrTypeV({99, g}, ZELKNUM::DBR_PRIMITIVE), EZELK_INVALID_HANDLE);
    EXPECT_EQ(record(g).channelRequestMetaData.zelkDbrType, ZELKNUM::DBR_PRIMITIVE);  // the walk went on
}

TEST_F(HandleHelperSettingsTest, StatusAlarmAndTimeStamp) {
    const unsigned int h = addChannel("S");
    EXPECT_EQ(hh.modifyHandleIndexStatus(h, ECA_TIMEOUT), ECA_NORMAL);
    EXPECT_EQ(record(h).status, ECA_TIMEOUT);
    // A nanosecond value of exactly 1000000000 is still stored as given. The next call goes one
    // higher and has its nanoseconds replaced by 0, while its seconds are kept.
    EXPECT_EQ(hh.setSTS(h, 3, 2, epicsTimeStamp{5, 1000000000u}), ECA_NORMAL);
    EXPECT_EQ(record(h).alarmStatus, 3);
    EXPECT_EQ(record(h).alarmSeverity, 2);
    EXPECT_EQ(record(h).ts.nsec, 1000000000u);
    hh.setSTS(h, 0, 0, epicsTimeStamp{6, 1000000001u});
    EXPECT_EQ(record(h).ts.secPastEpoch, 6u);
    EXPECT_EQ(record(h).ts.nsec, 0u);

    ChannelTimeoutPolicy tp;
    tp.setTimeout(3.5);
    EXPECT_EQ(hh.modifyChannelTimeoutPolicyGet(h, tp), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(record(h).channelTimeoutPolicyGet.getTimeout(), 3.5);
    ChannelRequestStatus crs;
    // This call leaves the progress at PENDING, and the record has to show the same after the
    // status object is handed over.
    crs.setCallbackKind(true, false);
    EXPECT_EQ(hh.modifyChannelRequestStatusGet(h, crs), ECA_NORMAL);
    EXPECT_EQ(record(h).channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::PENDING);
    ChannelRequestMetaDataClient md;
    // The channel never connected, so setNelem would cut 3 down to 1. Handing over a whole client
    // description skips that limit and the 3 is stored.
    md.nelem = 3;
    EXPECT_EQ(hh.modifyChannelRequestMetaDataClient(h, md), ECA_NORMAL);
    EXPECT_EQ(record(h).channelRequestMetaDataClient.nelem, 3u);
}

// Two groups of methods are told apart for a handle without a record: those that print one line
// per call, and those that answer with a failure value and print nothing.
TEST_F(HandleHelperSettingsTest, UnknownHandleReportForms) {
    int w = 0;
    // Writers that always print the "Handle=" line alone.
    const std::string out = captureStdout([&] {
        EXPECT_EQ(hh.addWidget(9, &w), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.removeWidget(9, &w), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.modifyHandleIndexStatus(9, 1), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.modifyChannelTimeoutPolicyGet(9, ChannelTimeoutPolicy()), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.modifyChannelRequestStatusGet(9, ChannelRequestStatus()), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.modifyChannelRequestMetaDataClient(9, ChannelRequestMetaDataClient()), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.addMonitorAction(9, "x"), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.eraseMonitorAction(9), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.clearMonitorAction(9), EZELK_INVALID_HANDLE);
    });
    std::string expected;
    // The 9 here is the number of calls captured above, not the handle. A call added to that block
    // needs one more line in the expected text.
    for (int i = 0; i < 9; ++i) {
        expected += "Handle=9 either never existed or no longer exists \n";
    }
    EXPECT_EQ(out, expected);
    // The gated ones stay silent.
    const std::string silent = captureStdout([&] {
        EXPECT_EQ(hh.checkConsistency(9), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.setChannelDeviceAttribute(9, ":"), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.setSTS(9, 0, 0, epicsTimeStamp{0, 0}), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.setZelkDbrType(9, ZELKNUM::DBR_STS), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.updateMonitorPolicyDeltaMS(9, 4096, 5), EZELK_INVALID_HANDLE);
        // setNelem gives a known channel at least 1, so its 0 does mark an unknown handle. For
        // setOffset 0 is also a valid offset, and the cache count may be 0 when the offset leaves
        // nothing, so those answers are ambiguous.
        EXPECT_EQ(hh.setNelem(9, 3), 0u);
        EXPECT_EQ(hh.setNelemCtrl(9, 3), 0u);
        EXPECT_EQ(hh.setNelemToRetrieveFromCache(9, 3), 0u);
        EXPECT_EQ(hh.setOffset(9, 3), 0u);
        EXPECT_FALSE(hh.isEnum(9));
        EXPECT_EQ(hh.getEnumFromString(9, "a"), -1);
        EXPECT_EQ(hh.getStringFromEnum(9, 0), "");
        EXPECT_TRUE(hh.getEnumStrings(9).empty());
        EXPECT_EQ(hh.setMapPulseIDBufferSize(9, 3), EZELK_INVALID_HANDLE);
        EXPECT_FALSE(hh.hasAlarmStatusSeverity(9));
    });
    EXPECT_EQ(silent, "");
}

// With no records to walk, the forms for all handles succeed silently, unlike a call naming an
// unknown handle.
TEST_F(HandleHelperSettingsTest, FormsForAllHandlesOnEmptyRegistry) {
    const std::string out = captureStdout([&] {
        EXPECT_EQ(hh.checkConsistency(), ECA_NORMAL);
        EXPECT_EQ(hh.setChannelDeviceAttribute(":"), ECA_NORMAL);
        EXPECT_EQ(hh.clearMonitorAction(), ECA_NORMAL);
        // No channel supplies a count, and the answer is the minimum of 1, not the 0 given for an
        // unknown handle.
        EXPECT_EQ(hh.setNelem(), 1u);
        EXPECT_EQ(hh.setMapPulseIDBufferSizeAll(5), ECA_NORMAL);
        EXPECT_TRUE(hh.getMonitorAction(false).empty());
    });
    EXPECT_EQ(out, "");
}

TEST_F(HandleHelperSettingsTest, WidgetsAndDeviceAttribute) {
    const unsigned int h = addChannel("AB:CD.VAL");
    // Only the addresses of these integers matter: they stand for widgets and their values are not
    // used.
    int a = 0, b = 0, other = 0;
    hh.addWidget(h, &a);
    hh.addWidget(h, &b);
    // Adding the same widget again makes a second entry. The list is then a, b, a, and removing a
    // takes out the first match, which leaves b, a.
    hh.addWidget(h, &a);
    EXPECT_EQ(hh.removeWidget(h, &a), ECA_NORMAL);
    EXPECT_EQ(record(h).widgetV, (std::vector<void*>{&b, &a}));
    // Removing a widget that is not in the list is reported on stdout while the status stays
    // normal, so callers cannot learn it from the return value.
    const std::string out = masked(captureStdout([&] { EXPECT_EQ(hh.removeWidget(h, &other), ECA_NORMAL); }));
    EXPECT_EQ(out, "widget <PTR> NOT FOUND! \nCould not delete entry from std::vector widgetV!\n");

    // The delimiter is a set of characters, not a string: "D:" does not occur in AB:CD.VAL, but
    // the colon alone matches and splits it into AB and CD. The attribute ends before the field
    // name, and without a match both parts are empty.
    struct {
        const char* delim;
        const char* device;
        const char* attribute;
    } cases[] = {{":", "AB", "CD"}, {"B", "A", ":CD"}, {"xyz", "", ""}, {"", "", ""}, {"D:", "AB", "CD"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.delim);
        EXPECT_EQ(hh.setChannelDeviceAttribute(h, k.delim), ECA_NORMAL);
        const ChannelDeviceAttribute& d = record(h).channelDeviceAttribute;
        EXPECT_EQ(d.device, k.device);
        EXPECT_EQ(d.attribute, k.attribute);
        EXPECT_EQ(d.deliminator, k.delim);
        // The full channel name is kept, including the .VAL that the attribute leaves out.
        EXPECT_EQ(d.pv, "AB:CD.VAL");
    }
}

// With true, the actions of records marked as holding new data are collected and the marks are
// cleared; with false, the marks are ignored. Either way an action shared by several records is
// listed once, at its first place.
TEST_F(HandleHelperSettingsTest, MonitorActionsAndNewDataMarks) {
    const unsigned int a = addChannel("A");
    const unsigned int b = addChannel("B");
    const unsigned int c = addChannel("C");
    hh.addMonitorAction(a, "first");
    // The record itself keeps duplicates; they are dropped when actions are collected, not when
    // they are added.
    hh.addMonitorAction(a, "first");
    hh.addMonitorAction(b, "second");
    hh.addMonitorAction(b, "first");
    EXPECT_EQ(record(a).monitorAction, (std::vector<std::string>{"first", "first"}));

    // New records start marked as holding new data; C has none of its own actions.
    EXPECT_EQ(hh.getMonitorAction(true), (std::vector<std::string>{"first", "second"}));
    // The mark is cleared even on a record that has no actions, so the next query for new data
    // comes back empty.
    EXPECT_FALSE(record(c).hasNewData);
    EXPECT_TRUE(hh.getMonitorAction(true).empty());

    edit(b, [](Conduit& r) { r.hasNewData = true; });
    // Only b is marked, so its own order decides: second, then first. The query over all records
    // meets a's entry before it and gives the opposite order.
    EXPECT_EQ(hh.getMonitorAction(true), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(hh.getMonitorAction(false), (std::vector<std::string>{"first", "second"}));

    // With the same action held twice, one not-found report is printed, the list ends up empty and
    // the status is still normal.
    const std::string out = captureStdout([&] { EXPECT_EQ(hh.eraseMonitorAction(a), ECA_NORMAL); });
    EXPECT_EQ(out, "monitorAction first NOT FOUND! \nCould not delete entry!\n");
    EXPECT_TRUE(record(a).monitorAction.empty());
    EXPECT_EQ(hh.clearMonitorAction(), ECA_NORMAL);
    EXPECT_TRUE(record(b).monitorAction.empty());
}

TEST_F(HandleHelperSettingsTest, MonitorNotificationInterval) {
    const unsigned int h = addChannel("M");
    {
        MonitorPolicy mp;  // id 4096
        RegistryLock lock;
        // The insert needs the lock, and the enclosing block gives it up before HandleHelper is
        // called.
        cs.modify(cs.find(h), change_monitorPolicyInsert(mp));
    }
    // The interval is changed on the existing monitor, which keeps its position and its id, so
    // code that holds 4096 can go on using it.
    EXPECT_EQ(hh.updateMonitorPolicyDeltaMS(h, 4096, 250), ECA_NORMAL);
    EXPECT_EQ(record(h).mpV[0].getNotifyDeltaMilliSeconds(), 250);
    EXPECT_EQ(record(h).mpV[0].getID(), 4096u);

    // Taken after mp was built, so the comparison below covers only ids drawn by the call with the
    // unknown monitor id.
    const unsigned int before = MonitorPolicy::idNext;
    // The handle is known and only the monitor id is not. That gives a normal status and two
    // reports, whereas an unknown handle gives an error status and prints nothing.
    const std::string out = masked(captureStdout([&] { EXPECT_EQ(hh.updateMonitorPolicyDeltaMS(h, 5000, 9), ECA_NORMAL); }));
    EXPECT_EQ(out,
              "cpp/include/conduit.h//<LINE>\n"
              "getMonitorPolicyVector(monitor_id):  5000 NOT FOUND! \n"
              "Could not modify entry!\n"
              "mpid 5000 NOT FOUND! \n"
              "Could not modify entry!\n");
    EXPECT_EQ(MonitorPolicy::idNext, before);  // no monitor id drawn
    EXPECT_EQ(record(h).mpV[0].getNotifyDeltaMilliSeconds(), 250);
}

TEST_F(HandleHelperSettingsTest, PulseIdBufferKeepsTheSmallestPulses) {
    const unsigned int h = addChannel("P");
    edit(h, [](Conduit& c) {
        // The pulses go in out of order, so the one that survives is chosen by its number and not
        // by when it arrived.
        for (unsigned long long p : {30ull, 10ull, 20ull}) {
            c.mapPulseID[p] = PVDataHolder();
        }
    });
    // A size of 0 is raised to 1 and the map is trimmed at once: of 10, 20 and 30 only 10 is left.
    EXPECT_EQ(hh.setMapPulseIDBufferSize(h, 0), ECA_NORMAL);
    EXPECT_EQ(record(h).mapPulseIDBufferSize, 1);
    // This has to be an ASSERT, because the next line dereferences begin(), which is not allowed
    // on an empty map.
    ASSERT_EQ(record(h).mapPulseID.size(), 1u);
    EXPECT_EQ(record(h).mapPulseID.begin()->first, 10ull);
    EXPECT_EQ(hh.setMapPulseIDBufferSizeAll(50), ECA_NORMAL);
    EXPECT_EQ(record(h).mapPulseIDBufferSize, 50);
}

TEST_F(HandleHelperSettingsTest, EnumerationQueriesFromCachedControlData) {
    const unsigned int h = addChannel("E");
    // Never connected: answered at once.
    EXPECT_FALSE(hh.isEnum(h));
    EXPECT_EQ(hh.getEnumFromString(h, "one"), -1);
    EXPECT_EQ(hh.getStringFromEnum(h, 0), "");
    EXPECT_TRUE(hh.getEnumStrings(h).empty());

    connectAs(h, DBF_ENUM, 1);
    edit(h, [](Conduit& c) {
        dbr_ctrl_enum& e = c.ctrlBuffer->cenmval;
        // no_str tells how many of the fixed string slots are in use, so three strings come back
        // and not the whole array.
        e.no_str = 3;
        std::strcpy(e.strs[0], "zero");
        std::strcpy(e.strs[1], "one");
        std::strcpy(e.strs[2], "two");
    });
    EXPECT_TRUE(hh.isEnum(h));
    EXPECT_EQ(hh.getEnumStrings(h), (std::vector<std::string>{"zero", "one", "two"}));
    // The number of a state is its position in strs, starting at 0, so "two" in the third slot
    // gives 2.
    EXPECT_EQ(hh.getEnumFromString(h, "two"), 2);
    EXPECT_EQ(hh.getStringFromEnum(h, 1), "one");
    EXPECT_EQ(record(h).channelRequestMetaCtrl.nelemCache, 1u);

    const unsigned int d = addChannel("D");
    // This channel is connected, so the false below comes from its type and not from a missing
    // connection.
    connectAs(d, DBF_DOUBLE, 1);
    EXPECT_FALSE(hh.isEnum(d));
}

TEST_F(HandleHelperSettingsTest, AlarmSupport) {
    const unsigned int h = addChannel("AL");
    EXPECT_FALSE(hh.hasAlarmStatusSeverity(h));  // never connected

    connectAs(h, DBF_DOUBLE, 1);
    // A severity other than none in the cached data is enough by itself: no class name or limit
    // has been set at this point.
    edit(h, [](Conduit& c) { c.dataBuffer->tdblval.severity = SEV_MINOR; });
    EXPECT_TRUE(hh.hasAlarmStatusSeverity(h));

    // With the severity back to none, the answer has to come from the record class and the alarm
    // limits.
    edit(h, [](Conduit& c) {
        c.dataBuffer->tdblval.severity = SEV_NO_ALARM;
        c.channelRegalia.setClassName("ai");
    });
    EXPECT_FALSE(hh.hasAlarmStatusSeverity(h));  // all four limits 0
    // One limit other than 0 is enough for a class on the list, here "ai".
    edit(h, [](Conduit& c) { c.ctrlBuffer->cdblval.upper_warning_limit = 60; });
    EXPECT_TRUE(hh.hasAlarmStatusSeverity(h));

    // The warning limit of 60 is still in place, so the class name alone turns the answer to
    // false.
    edit(h, [](Conduit& c) { c.channelRegalia.setClassName("bo"); });
    EXPECT_FALSE(hh.hasAlarmStatusSeverity(h));  // a class outside the list

    // Once the severity structure is present its hsv field counts, and the answer is true even
    // though the class is still "bo".
    edit(h, [](Conduit& c) {
        c.hasAlarmSevStruct = true;
        c.aSevStruct.hsv = SEV_MINOR;
    });
    std::string out = captureStdout([&] { EXPECT_TRUE(hh.hasAlarmStatusSeverity(h)); });
    EXPECT_EQ(out, "HandleHelper::hasAlarmStatusSeverity(unsigned int _handle) is true \n");
    edit(h, [](Conduit& c) { c.aSevStruct.hsv = SEV_NO_ALARM; });
    // The capture only keeps possible output off the console; the check is the EXPECT inside it.
    captureStdout([&] { EXPECT_FALSE(hh.hasAlarmStatusSeverity(h)); });
}

TEST_F(HandleHelperSettingsTest, ConsistencyWithoutChannelId) {
    const unsigned int h = addChannel("X");
    // The handle is known but has no channel id, which gives its own error, distinct from the one
    // for an unknown handle, and prints nothing.
    EXPECT_EQ(captureStdout([&] { EXPECT_EQ(hh.checkConsistency(h), EZELK_NULLCHID); }), "");
    // The form for all handles passes on the error of its one record instead of the normal status
    // it gives on an empty registry.
    EXPECT_EQ(hh.checkConsistency(), EZELK_NULLCHID);
}

}  // namespace
