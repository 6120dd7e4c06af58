// HandleHelper record queries and reports on registry records built in the test.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "handleHelper.h"
#include "registryFixture.h"

namespace {

using pelmoTest::captureStdout;

// Checks what HandleHelper reads from registry records and what it prints about them. The tests
// build records with addChannel() and addGroup(), change them through edit(), connect() and
// addMonitor(), and then query hh by handle. Printed text is captured and compared, often as a
// whole block, after masked() has replaced source line numbers and pointer values, which vary
// between builds and runs. The expected handles and monitor IDs depend on the order in which a
// test adds its records and monitors, so reordering those calls changes the expected text.
std::string masked(const std::string& s) {
    return pelmoTest::maskPointers(pelmoTest::maskLineNumbers(s, {"handleHelper"}));
}

class HandleHelperQueriesTest : public pelmoTest::RegistryRecordsTest {
protected:
    // Taking a record down clears the flag but leaves the status alone. A record that was up once
    // thus stays distinguishable from one that was never connected, and hasDescription relies on
    // that difference.
    static void connect(unsigned int h, bool up) {
        edit(h, [up](Conduit& c) {
            c.channelRegalia.setConnectFlag(up);
            if (up) {
                c.status = ECA_NORMAL;
            }
        });
    }
    // Adds a monitor straight to the record, without a server. With waiting set it goes to the
    // list of monitors still to be started, which is counted and printed separately. The handle
    // must exist, because the result of find goes to modify unchecked.
    static void addMonitor(unsigned int h, ZELKNUM::DBR_TYPE cls, bool waiting = false) {
        MonitorPolicy mp;
        mp.setZelkDbrType(cls);
        // The registry is changed directly here and not through edit(), so the lock has to be
        // taken by hand. It is held until the function returns.
        RegistryLock lock;
        if (waiting) {
            cs.modify(cs.find(h), change_monitorPolicyInWaitingInsert(mp));
        } else {
            cs.modify(cs.find(h), change_monitorPolicyInsert(mp));
        }
    }

    HandleHelper hh;
};

TEST_F(HandleHelperQueriesTest, UnknownHandleGivesEmptyAnswersSilently) {
    // The outputs start with recognisable values that are no plausible default, so the checks
    // after the calls can tell an output left alone from one that was cleared.
    std::string s = "kept";
    short prec = 7;
    chtype t = 5;
    ChannelRequestStatus crs;
    crs.setCallbackStatus(42);
    epicsTimeStamp ts = {11, 12};
    dbr_short_t as[2] = {3, 4};
    std::string asas[2] = {"a", "b"};
    unsigned int c = 9, n = 9, r = 9;
    std::vector<MonitorPolicy> mpV(1);
    std::vector<void*> widgets(1, &s);
    const char* name = nullptr;
    const char* alias = nullptr;

    // All the queries run inside one capture, so a single comparison with the empty string shows
    // that none of them prints anything for an unknown handle.
    const std::string out = captureStdout([&] {
        name = hh.getPVFromHandle(5);
        alias = hh.getPVAlias(5, nullptr);
        EXPECT_EQ(hh.getChannelDevice(5, s), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getDescription(5, s), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getUnits(5, s), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getPrecision(5, prec), EZELK_INVALID_HANDLE);
        EXPECT_FALSE(hh.hasDescription(5));
        EXPECT_EQ(hh.getWidgets(5, widgets), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getDataTypeNative(5, t), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getDataTypeRequest(5, t), EZELK_INVALID_HANDLE);
        // Queries that return their value directly have no room for an error code. They answer
        // with 0, DBR_NONE or an empty list, which a caller cannot tell apart from a real value of
        // that kind.
        EXPECT_EQ(hh.getDataTypeCB(5), 0);
        EXPECT_EQ(hh.getDbrDataTypeCB(5), 0);
        EXPECT_EQ(hh.getZelkDbrTypeCB(5), ZELKNUM::DBR_NONE);
        EXPECT_EQ(hh.getUsrArgsAsUInt(5), 0u);
        EXPECT_EQ(hh.getChannelRequestStatusGetClassName(5, crs), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getStatus(5), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getTimeStamp(5, ts), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getAlarmStatusSeverity(5, as), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getAlarmStatusSeverityAsString(5, asas), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getNelemNative(5), 0u);
        EXPECT_EQ(hh.getNelemRequestCtrl(5), 0u);
        EXPECT_EQ(hh.getNelem(5, c, n, r), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getNelemToRetrieveFromCache(5), 0u);
        EXPECT_EQ(hh.getOffset(5), 0u);
        EXPECT_EQ(hh.getOffsetLast(5), 0u);
        EXPECT_EQ(hh.getMonitorPolicyVector(5, mpV), EZELK_INVALID_HANDLE);
        EXPECT_EQ(hh.getNmonitor(5), 0);
        EXPECT_EQ(hh.getNmonitorData(5), 0);
        EXPECT_TRUE(hh.getMonitorIDs(5).empty());
        EXPECT_TRUE(hh.getMonitorIDsInWaiting(5).empty());
    });
    EXPECT_EQ(out, "");
    // The name queries give an empty string and not a null pointer, so a caller can print or
    // compare the result without testing it first.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
    ASSERT_NE(alias, nullptr);
    EXPECT_STREQ(alias, "");
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(prec, 7);
    EXPECT_EQ(crs.getCallbackStatus(), 42);
    EXPECT_EQ(ts.secPastEpoch, 0u);  // the one output an unknown handle does set
    EXPECT_EQ(ts.nsec, 0u);
    EXPECT_EQ(as[0], 3);
    EXPECT_EQ(asas[1], "b");
    EXPECT_EQ(c, 9u);
    EXPECT_EQ(mpV.size(), 1u);
    EXPECT_EQ(widgets.size(), 1u);
}

TEST_F(HandleHelperQueriesTest, UnconditionalUnknownHandleReports) {
    // DBR_GR serves as a marker: the call fails and must leave it as it was.
    ZELKNUM::DBR_TYPE cdt = ZELKNUM::DBR_GR;
    std::string out = masked(captureStdout([&] { EXPECT_EQ(hh.getZelkDbrType(8, cdt), EZELK_INVALID_HANDLE); }));
    EXPECT_EQ(cdt, ZELKNUM::DBR_GR);
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // report begins with the source location and the method's signature. The line number in it is
    // masked.
    EXPECT_EQ(out.rfind("handleHelper//<LINE>//HandleHelper::getZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE "
                        "&cdt)\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("EZELK_INVALID_HANDLE"), std::string::npos);
    EXPECT_NE(out.find("Handle=8 either never existed or no longer exists \n"), std::string::npos);

    std::vector<std::string> msV = {"stale"};
    // This query differs from the others in two ways: it empties the caller's list even when the
    // handle is unknown, and its report has no source location, so the text can be compared
    // without masking.
    out = captureStdout([&] { EXPECT_EQ(hh.getMonitorAction(8, msV), EZELK_INVALID_HANDLE); });
    EXPECT_EQ(out, "Handle=8 either never existed or no longer exists \n");
    EXPECT_TRUE(msV.empty());
}

TEST_F(HandleHelperQueriesTest, NamesDescriptionAndTypes) {
    const unsigned int h = addChannel("X1:Y2.VAL");
    // The context is an invented address, which works only because the pointer is not followed.
    EXPECT_STREQ(hh.getPVFromHandle(h, reinterpret_cast<ca_client_context*>(0x1)), "X1:Y2.VAL");  // context not compared
    // No alias was set, so the alias query falls back to the PV name.
    EXPECT_STREQ(hh.getPVAlias(h), "X1:Y2.VAL");
    std::string dev, attr;
    // The name is split at the colon, and the field after the dot is dropped: X1:Y2.VAL gives the
    // device X1 and the attribute Y2.
    EXPECT_EQ(hh.getChannelDevice(h, dev), ECA_NORMAL);
    EXPECT_EQ(hh.getChannelAttribute(h, attr), ECA_NORMAL);
    EXPECT_EQ(dev, "X1");
    EXPECT_EQ(attr, "Y2");

    chtype t = 0;
    // The query succeeds although the channel was never connected. The missing connection shows in
    // the value, ZELK_TYPENOTCONN, and not in the return code.
    EXPECT_EQ(hh.getDataTypeNative(h, t), ECA_NORMAL);
    EXPECT_EQ(t, ZELK_TYPENOTCONN);
    ZELKNUM::DBR_TYPE cdt = ZELKNUM::DBR_NONE;
    EXPECT_EQ(hh.getZelkDbrType(h, cdt), ECA_NORMAL);
    EXPECT_EQ(cdt, ZELKNUM::DBR_TIME);
    EXPECT_EQ(hh.getStatus(h), IZELK_CS_NEVER_CONN);
    EXPECT_EQ(hh.getNelemNative(h), 1u);

    // These fields lie directly on the record, apart from the request descriptions, and are what
    // the queries ending in CB read. The user argument is 2^32 + 7, so cutting it to 32 bits
    // leaves 7.
    edit(h, [](Conduit& c) {
        c.usrArgs = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x100000007ull));
        c.dataType = DBR_DOUBLE;
        c.dbrDataType = DBR_TIME_DOUBLE;
        c.zelkDbrType = ZELKNUM::DBR_TIME;
        c.ts = {100, 200};
    });
    EXPECT_EQ(hh.getUsrArgsAsUInt(h), 7u);  // the low 32 bits
    EXPECT_EQ(hh.getDbrDataTypeCB(h), DBR_TIME_DOUBLE);
    EXPECT_EQ(hh.getZelkDbrTypeCB(h), ZELKNUM::DBR_TIME);
    epicsTimeStamp ts = {0, 0};
    EXPECT_EQ(hh.getTimeStamp(h, ts), ECA_NORMAL);
    EXPECT_EQ(ts.secPastEpoch, 100u);
    EXPECT_EQ(ts.nsec, 200u);
}

TEST_F(HandleHelperQueriesTest, HasDescriptionFalseOnlyBeforeFirstConnection) {
    const unsigned int h = addChannel("D");
    // The flag is set before any connection, so the false answer below can come only from the
    // connection history.
    edit(h, [](Conduit& c) {
        c.hasDesc = true;
        c.desc = "a description";
    });
    EXPECT_FALSE(hh.hasDescription(h));  // never connected, flag set all the same
    std::string d;
    // getDescription does not look at the connection: the stored text is returned even while
    // hasDescription says false.
    EXPECT_EQ(hh.getDescription(h, d), ECA_NORMAL);
    EXPECT_EQ(d, "a description");
    connect(h, true);
    EXPECT_TRUE(hh.hasDescription(h));
    connect(h, false);  // connected once, now down: the flag
    EXPECT_TRUE(hh.hasDescription(h));
    // After a first connection the flag alone decides, so clearing it turns the answer to false
    // although nothing else has changed.
    edit(h, [](Conduit& c) { c.hasDesc = false; });
    EXPECT_FALSE(hh.hasDescription(h));
}

TEST_F(HandleHelperQueriesTest, CountsOffsetsAndCacheCounts) {
    const unsigned int h = addChannel("C");
    // The result is the smaller of the elements after the offset and the elements in the cache.
    // For 10 and offset 4 that is 6 with 10 cached, but 3 with only 3 cached. An offset equal to
    // the count gives 0, and an offset of 12, beyond the 10, gives the cache count 5.
    struct {
        unsigned int nelem, offset, nelemCache, expected;
    } cases[] = {{10, 4, 10, 6}, {10, 4, 3, 3}, {10, 12, 5, 5}, {10, 10, 5, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.offset);
        edit(h, [&](Conduit& c) {
            c.channelRequestMetaData.nelem = k.nelem;
            c.channelRequestMetaData.offset = k.offset;
            c.channelRequestMetaData.nelemCache = k.nelemCache;
            // Copying the whole description lets the control query be checked with the same row
            // and the same expected value.
            c.channelRequestMetaCtrl = c.channelRequestMetaData;
        });
        EXPECT_EQ(hh.getNelemToRetrieveFromCache(h), k.expected);
        EXPECT_EQ(hh.getNelemToRetrieveFromCtrlCache(h), k.expected);
        EXPECT_EQ(hh.getOffsetLast(h), k.offset);
    }
    // The values are all different, so a query that reads the wrong field shows up. The request
    // count is not set here and is still the 10 from the last row above.
    edit(h, [](Conduit& c) {
        c.channelRegalia.setNelem(20);
        c.channelRequestMetaDataClient.nelem = 3;
        c.channelRequestMetaDataClient.offset = 2;
        c.channelRequestMetaCtrlClient.nelem = 4;
        c.channelRequestMetaCtrl.nelem = 6;
    });
    unsigned int cl = 0, nat = 0, req = 0;
    EXPECT_EQ(hh.getNelem(h, cl, nat, req), ECA_NORMAL);
    EXPECT_EQ(cl, 3u);
    EXPECT_EQ(nat, 20u);
    EXPECT_EQ(req, 10u);
    EXPECT_EQ(hh.getNelemClient(h), 3u);
    EXPECT_EQ(hh.getNelemRequest(h), 10u);
    EXPECT_EQ(hh.getNelemClientCtrl(h), 4u);
    EXPECT_EQ(hh.getNelemRequestCtrl(h), 6u);
    // getOffset reads the offset the client asked for, here 2, while getOffsetLast in the loop
    // above read the one in the request description.
    EXPECT_EQ(hh.getOffset(h), 2u);
}

TEST_F(HandleHelperQueriesTest, AlarmNamesOutsideTheTables) {
    const unsigned int h = addChannel("A");
    // Status names exist for 0 to 21 and severity names for 0 to 3, so the rows sit on both sides
    // of these limits. Status and severity are judged separately: 22 with severity 1 still gives
    // MINOR, and 0 with severity 4 still gives NO_ALARM.
    struct {
        short status, severity;
        const char* condition;
        const char* sevName;
        bool printed;
    } cases[] = {
        {3, 2, "HIHI", "MAJOR", false},
        {21, 3, "WRITE_ACCESS", "INVALID", false},
        {22, 1, "ALARM_UNKNOWN", "MINOR", true},
        {0, 4, "NO_ALARM", "SEVERITY_UNKNOWN", true},
        {-1, -1, "ALARM_UNKNOWN", "SEVERITY_UNKNOWN", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        edit(h, [&](Conduit& c) {
            c.alarmStatus = k.status;
            c.alarmSeverity = k.severity;
        });
        std::string asas[2];
        int st = 0;
        const std::string out = captureStdout([&] { st = hh.getAlarmStatusSeverityAsString(h, asas); });
        // A value outside the tables is not an error for the caller. The call succeeds with a
        // substitute name, and only the printed message tells of it.
        EXPECT_EQ(st, ECA_NORMAL);
        EXPECT_EQ(asas[0], k.condition);
        EXPECT_EQ(asas[1], k.sevName);
        EXPECT_EQ(!out.empty(), k.printed);
        dbr_short_t as[2] = {0, 0};
        // The numeric query hands the stored values over unchanged, including -1 and 22.
        hh.getAlarmStatusSeverity(h, as);
        EXPECT_EQ(as[0], k.status);
        EXPECT_EQ(as[1], k.severity);
    }
    // Severity 0 is valid, so only the status is reported and the whole output can be compared
    // with one line.
    edit(h, [](Conduit& c) {
        c.alarmStatus = 22;
        c.alarmSeverity = 0;
    });
    std::string asas[2];
    EXPECT_EQ(captureStdout([&] { hh.getAlarmStatusSeverityAsString(h, asas); }),
              "alarmStatusValue=22 is out of range; the valid range is 0 to 21\n");
}

TEST_F(HandleHelperQueriesTest, MonitorCountsByClass) {
    const unsigned int h = addChannel("M");
    addMonitor(h, ZELKNUM::DBR_TIME);
    addMonitor(h, ZELKNUM::DBR_PRIMITIVE);
    captureStdout([&] {  // the third monitor is reported by the record
        addMonitor(h, ZELKNUM::DBR_CTRL);
        addMonitor(h, ZELKNUM::DBR_STSACK);
    });
    // This monitor is put in the waiting list, so it must be missing from the counts below
    // although it has taken an ID.
    addMonitor(h, ZELKNUM::DBR_GR, true);
    // Four monitors are active. TIME and PRIMITIVE make up the data count of 2, and CTRL alone the
    // control count of 1.
    EXPECT_EQ(hh.getNmonitor(h), 4);
    EXPECT_EQ(hh.getNmonitorData(h), 2);
    EXPECT_EQ(hh.getNmonitorCtrl(h), 1);  // STSACK counts in the total only; waiting ones in none
    EXPECT_EQ(hh.getMonitorIDs(h), (std::vector<unsigned int>{4096, 4097, 4098, 4099}));
    // Active and waiting monitors draw their IDs from the same sequence, so the waiting one, added
    // fifth, has 4100.
    EXPECT_EQ(hh.getMonitorIDsInWaiting(h), (std::vector<unsigned int>{4100}));
    std::vector<MonitorPolicy> v;
    EXPECT_EQ(hh.getMonitorPolicyInWaitingVector(h, v), ECA_NORMAL);
    // The size must be certain before the first element is read, so this check ends the test when
    // it fails.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].getZelkDbrType(), ZELKNUM::DBR_GR);

    // The action is written directly to the registry, which needs the lock. It stays held to the
    // end of the test, so the query below runs under it too.
    RegistryLock lock;
    cs.modify(cs.find(h), change_monitorAction("disp(1)"));
    std::vector<std::string> msV;
    EXPECT_EQ(hh.getMonitorAction(h, msV), ECA_NORMAL);
    EXPECT_EQ(msV, (std::vector<std::string>{"disp(1)"}));
}

// --- reports ------------------------------------------------------------------------------------

TEST_F(HandleHelperQueriesTest, PrintHandleColonBlockGolden) {
    const unsigned int h = addChannel("X1:Y2");
    std::string out = masked(captureStdout([&] { EXPECT_EQ(hh.printHandle(h), ECA_NORMAL); }));
    // A record without a connection, group or monitor prints the shortest block: no alias, group
    // timeout or monitor lines. The null context and channel appear as 0 and are not masked.
    EXPECT_EQ(out,
              "--------------------------------------------------\n"
              "HANDLE=            1   \n"
              "PV Name:           X1:Y2\n"
              "Data Type:         ZELK_TYPENOTCONN\n"
              "Class Name:        \n"
              "cxt/chid:          0/0\n"
              "Timeouts put/get:  0.4/0.4 sec. \n"
              "isConnected?:      No\n"
              "--------------------------------------------------\n");

    // Groups and channels are numbered independently, which is why the block below shows 1 for
    // both the handle and the group handle.
    const unsigned int gh = addGroup("grp");
    edit(h, [gh](Conduit& c) {
        c.pvAlias = "alias";
        c.groupHandle = gh;
        c.channelRegalia.setDataType(DBF_DOUBLE);
        c.channelRegalia.setClassName("ai");
        c.channelRegalia.setConnectFlag(true);
        // A context that is not null is printed as an address and masked to <PTR>. The channel
        // stays null, so the expected text has <PTR>/0.
        c.ccc = reinterpret_cast<ca_client_context*>(0x1234);
    });
    addMonitor(h, ZELKNUM::DBR_TIME);
    addMonitor(h, ZELKNUM::DBR_CTRL);
    // The waiting monitor adds to the count of monitors to start, but its ID does not appear in
    // the line of active IDs.
    addMonitor(h, ZELKNUM::DBR_TIME, true);
    out = masked(captureStdout([&] { hh.printHandle(h); }));
    EXPECT_EQ(out,
              "--------------------------------------------------\n"
              "HANDLE=            1   groupHandle= 1\n"
              "PV Name:           X1:Y2\n"
              "PV Alias=          alias\n"
              "Data Type:         DBF_DOUBLE\n"
              "Class Name:        ai\n"
              "cxt/chid:          <PTR>/0\n"
              "Timeouts put/get:  0.4/0.4 sec. \n"
              "Syn. Grp put/get:  5/5 sec. \n"
              "isConnected?:      Yes\n"
              "Monitor ID:        4096 4097 \n"
              "Monitors to start: 1\n"
              "--------------------------------------------------\n");

    // The vector form closes the block before the monitor lines.
    out = masked(captureStdout([&] { EXPECT_EQ(hh.printHandlesV({h}), ECA_NORMAL); }));
    // The closing rule is expected between the connection line and the monitor lines, whereas
    // printHandle puts it after them.
    EXPECT_NE(out.find("isConnected?:      Yes\n"
                       "--------------------------------------------------\n"
                       "Monitor ID:        4096 4097 \n"
                       "Monitors to start: 1\n"),
              std::string::npos)
        << out;
    const std::string tail = "Monitors to start: 1\n";
    // Without this check a shorter output would make the subtraction below wrap around, and substr
    // would throw instead of failing with a readable message.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);  // no rule after the monitor lines

    // A member whose group has closed keeps its group handle but shows no group timeouts.
    {
        // The inner block releases the lock before the record is printed again. The group is
        // removed straight from the registry, so the channel's group handle keeps pointing to a
        // group that no longer exists.
        RegistryLock lock;
        const auto it = gs.find(gh);
        delete[] it->mStatus;  // the group record owns these; erasing it does not free them
        delete[] it->mRule;
        // Erasing comes last because the two deletes above reach their arrays through this
        // iterator, which is invalid afterwards.
        gs.erase(it);
    }
    out = captureStdout([&] { hh.printHandle(h); });
    // The group handle is printed from the channel's own record, but the group timeouts need the
    // group's record. With that gone, the line is left out and nothing fails.
    EXPECT_NE(out.find("groupHandle= 1"), std::string::npos);
    EXPECT_EQ(out.find("Syn. Grp"), std::string::npos);
}

TEST_F(HandleHelperQueriesTest, PrintHandlesArrayGoesOnPastUnknownHandles) {
    const unsigned int a = addChannel("A");
    const unsigned int b = addChannel("B");
    // The unknown handle stands in the middle and the known ones are in reverse order, so the test
    // shows both that printing goes on after an error and that it follows the list and not the
    // handle order.
    unsigned int list[] = {b, 77, a};
    // One unknown handle decides the return code for the whole list, even though the handle
    // printed after it was fine.
    std::string out = masked(captureStdout([&] { EXPECT_EQ(hh.printHandles(list, 3), EZELK_INVALID_HANDLE); }));
    const std::string::size_type pb = out.find("PV Name:           B\n");
    const std::string::size_type pu = out.find("handleHelper//<LINE>//HandleHelper::printHandle(unsigned int)\n");
    const std::string::size_type pa = out.find("PV Name:           A\n");
    // npos is the largest possible position, so a missing text could still pass one of the order
    // checks below. These checks rule that out first.
    ASSERT_NE(pb, std::string::npos);
    ASSERT_NE(pu, std::string::npos);
    ASSERT_NE(pa, std::string::npos);
    EXPECT_LT(pb, pu);
    EXPECT_LT(pu, pa);
    EXPECT_NE(out.find("Handle=77 either never existed or no longer exists \n"), std::string::npos);

    out = captureStdout([&] {
        // A count of 0 prints nothing and succeeds, even with a usable list.
        EXPECT_EQ(hh.printHandles(list, 0), ECA_NORMAL);
        EXPECT_EQ(hh.printHandles(nullptr, 3), ECA_NORMAL);  // no list to read, whatever the count
        EXPECT_EQ(hh.printHandlesV({}), ECA_NORMAL);
    });
    EXPECT_EQ(out, "");
    out = captureStdout([&] { EXPECT_EQ(hh.printHandle(55), EZELK_INVALID_HANDLE); });
    EXPECT_NE(out.find("Handle=55"), std::string::npos);
}

TEST_F(HandleHelperQueriesTest, PrintAllHandlesAndMonitorsGolden) {
    const std::string empty =
        "--------------------------------------------------\n"
        "          THERE ARE NO HANDLES TO PRINT           \n"
        "--------------------------------------------------\n";
    // The return value is the number of handles printed. With an empty registry, both reports
    // print the same notice and return 0.
    std::string out = captureStdout([&] { EXPECT_EQ(hh.printHandles(), 0u); });
    EXPECT_EQ(out, empty);
    out = captureStdout([&] { EXPECT_EQ(hh.printMonitors(), 0u); });
    EXPECT_EQ(out, empty);

    const unsigned int a = addChannel("A");
    addChannel("B");
    const unsigned int gh = addGroup("g");
    edit(a, [gh](Conduit& c) { c.groupHandle = gh; });
    // The monitor is only waiting, which is enough for printMonitors to include the handle.
    // Channel B has none and must be left out there.
    addMonitor(a, ZELKNUM::DBR_TIME, true);  // waiting only
    out = masked(captureStdout([&] { EXPECT_EQ(hh.printHandles(), 2u); }));
    // The full listing has its own wording, such as "PV Name=" where printHandle writes "PV
    // Name:", so the two expected texts cannot be shared. Only the member of the group gets the
    // line with group timeouts.
    EXPECT_EQ(out,
              "\n"
              "--------------------------------------------------\n"
              "              PRINTING ALL HANDLES                \n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "HANDLE=            1   groupHandle= 1\n"
              "PV Name=           A\n"
              "Data Type =        ZELK_TYPENOTCONN\n"
              "Class Name=        \n"
              "cxt/chid: 0/0\n"
              "Timeouts put/get=  0.4/0.4 sec. \n"
              "Syc. Grp timeouts put/get:  5/5 sec. \n"
              "isConnected?:      No\n"
              "Monitors to start: 1\n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "HANDLE=            2   \n"
              "PV Name=           B\n"
              "Data Type =        ZELK_TYPENOTCONN\n"
              "Class Name=        \n"
              "cxt/chid: 0/0\n"
              "Timeouts put/get=  0.4/0.4 sec. \n"
              "isConnected?:      No\n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "          END PRINTING ALL HANDLES                \n"
              "--------------------------------------------------\n"
              "\n");

    out = masked(captureStdout([&] { EXPECT_EQ(hh.printMonitors(), 1u); }));
    // Although channel A belongs to a group, this report has no group timeout line. The line of
    // monitor IDs is printed but stays empty, because the only monitor has not been started.
    EXPECT_EQ(out,
              "\n"
              "--------------------------------------------------\n"
              "        PRINTING ALL HANDLES WITH MONITORS                \n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "HANDLE=            1   groupHandle= 1\n"
              "PV Name=           A\n"
              "Data Type =        ZELK_TYPENOTCONN\n"
              "Class Name=        \n"
              "cxt/chid: 0/0\n"
              "Timeouts put/get=  0.4/0.4 sec. \n"
              "isConnected?:      No\n"
              "Monitor ID:        \n"
              "Monitors to start: 1\n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "          END PRINTING ALL HANDLES                \n"
              "--------------------------------------------------\n"
              "\n");
}

TEST_F(HandleHelperQueriesTest, PrintDisconnectedHandlesGolden) {
    const unsigned int a = addChannel("A");
    const unsigned int b = addChannel("B");
    // Both channels have to be up first, since a record that has never been connected would not
    // fit the report of no disconnected handles.
    connect(a, true);
    connect(b, true);
    std::string out = captureStdout([&] { EXPECT_EQ(hh.printDisconnectedHandles(), 0u); });
    EXPECT_EQ(out,
              "--------------------------------------------------\n"
              "   GOOD NEWS: THERE ARE NO DISCONNECTED HANDLES   \n"
              "--------------------------------------------------\n");

    // Only B goes down, so the count of 1 and the text below also show that the connected A is
    // left out.
    connect(b, false);
    edit(b, [](Conduit& c) { c.pvAlias = "bee"; });
    // Two monitors are needed to show the layout of the IDs: in this report every ID ends its own
    // line, while printHandle keeps them on one.
    addMonitor(b, ZELKNUM::DBR_TIME);
    addMonitor(b, ZELKNUM::DBR_TIME);
    out = masked(captureStdout([&] { EXPECT_EQ(hh.printDisconnectedHandles(), 1u); }));
    // The block is shorter than in the other reports: it has no data type, class name or timeouts,
    // only what identifies the channel, its connection and its monitors.
    EXPECT_EQ(out,
              "\n"
              "--------------------------------------------------\n"
              "              DISCONNECTED HANDLES                \n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "HANDLE=            2   \n"
              "PV Name=           B\n"
              "PV Alias=          bee\n"
              "cxt/chid: 0/0\n"
              "isConnected?:      No\n"
              "Monitor ID:       4096 \n"
              "4097 \n"
              "--------------------------------------------------\n"
              "--------------------------------------------------\n"
              "          END DISCONNECTED HANDLES                \n"
              "--------------------------------------------------\n"
              "\n");
}

}  // namespace
