/*
 * Checks channel records without a network: records go into the shared registry `cs`, are changed
 * there by function objects handed to modifyRecord, and are compared with expected fields, buffers
 * and printed text. In the holder tests connectOffline plays the part of a connection, store
 * delivers a hand-made event into the record's buffers, and fill or fillCtrl reads them back into
 * a holder. That order matters, because the buffers must be sized before an event can land in
 * them. The registry and the handle counter outlive a single record, so a loop that expects handle
 * 1 in its text for every row resets both.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "global.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::DbrEvent;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;
using pelmoTest::record;

namespace {

// Adds nothing to the fixture beyond the suite name. Expected texts that spell out handle 1 or
// policy number 4096 rely on the counters starting afresh for the test.
class ConduitTest : public pelmoTest::RegistryTest {};

// Supplies a non-null handler address. The tests expect the address not to be copied, or the
// request to be refused before a callback could be registered, so an empty body is enough.
void handlerNeverCalled(event_handler_args) {}

/// What the connection handler leaves behind for a channel of native type `t` and `n` elements:
/// request descriptions and zero-filled buffers sized for the TIME and CTRL forms.
void connectOffline(unsigned int h, long t, unsigned int n) {
    // Counts and types must be in the record before the sizing functors below run: those are given
    // just a request type and take the element count from the record.
    modifyRecord(h, [t, n](Conduit& c) {
        c.channelRegalia.setDataType(t);
        c.channelRegalia.setNelem(n);
        c.channelRegalia.setConnectFlag(true);
        c.channelRegalia.setZelkConnectionState(IZELK_CS_CONN);
        // The casts give the braced list a single element type, so one loop can write both
        // descriptions of a pair and keep them identical.
        for (ChannelRequestMetaData* m : {static_cast<ChannelRequestMetaData*>(&c.channelRequestMetaData),
                                          static_cast<ChannelRequestMetaData*>(&c.channelRequestMetaDataClient)}) {
            m->setNelem(n);
            m->setDataType(t);
            // Request codes within a class keep the order of the native codes, so adding the
            // class's STRING code converts a native type: DBR_DOUBLE 6 + DBR_TIME_STRING 14 = 20,
            // which is DBR_TIME_DOUBLE.
            m->setDbrDataType(t + DBR_TIME_STRING);
        }
        for (ChannelRequestMetaData* m : {static_cast<ChannelRequestMetaData*>(&c.channelRequestMetaCtrl),
                                          static_cast<ChannelRequestMetaData*>(&c.channelRequestMetaCtrlClient)}) {
            m->setNelem(n);
            m->setDataType(t);
            // The same shift for the control class: DBR_DOUBLE 6 + DBR_CTRL_STRING 28 = 34, the
            // number that the report on an unsuitable class prints further down.
            m->setDbrDataType(t + DBR_CTRL_STRING);
        }
        // The plain form is the native type itself, so no shift is added here. Its count is what
        // the size of putBuffer is worked out from.
        c.channelRequestMetaPrimitive.setNelem(n);
        c.channelRequestMetaPrimitive.setDbrDataType(t);
    });
    modifyRecord(h, change_dataBufferSize_TIME(t + DBR_TIME_STRING));
    modifyRecord(h, change_dataBufferSize_CTRL(t + DBR_CTRL_STRING));
    modifyRecord(h, change_dataBufferSize_PRIMITIVE(t));
    // Takes no type, as the size does not depend on the channel: the buffer test expects room for
    // one DBR_STSACK_STRING whatever t and n are.
    modifyRecord(h, change_dataBufferSize_STSACK());
}

// Hands the event's arguments to the record as an event callback would. The record must have been
// through connectOffline with a count that covers the event, or there is no buffer for the values.
void store(unsigned int h, DbrEvent& ev) { modifyRecord(h, change_eventHandlerArgs(ev.args)); }

// Asks for n values by making a holder of that size; nelem of the returned holder tells how many
// were delivered. h must name a record in the registry, since the iterator is dereferenced
// directly.
PVDataHolder fill(unsigned int h, unsigned int n, std::string* out = nullptr) {
    PVDataHolder pvd(n);
    // Held until the function returns, because c refers to the record inside the registry and not
    // to a copy; another thread could otherwise change or remove it during the fill.
    RegistryLock lock;
    const Conduit& c = *cs.get<by_handle>().find(h);
    const std::string text = captureStdout([&] { c.getPVDataHolder(pvd); });
    if (out) *out = text;
    return pvd;
}

// Counterpart of fill for the control buffer. It does not capture output, so a test that cares
// about printed text has to wrap the call itself.
PVCtrlHolder fillCtrl(unsigned int h, unsigned int n) {
    PVCtrlHolder pvc(n);
    RegistryLock lock;
    cs.get<by_handle>().find(h)->getPVCtrlHolder(pvc);
    return pvc;
}

// --- construction and numbering ---------------------------------------------------------------

TEST_F(ConduitTest, HandlesCountFromOneAndWrapPastTheLargestToOne) {
    Conduit a("A", nullptr, ChannelRequestPolicy(), ChannelRequestPolicy(), ChannelGetActionWhenMonitorPolicy(), false);
    Conduit b("B", nullptr, ChannelRequestPolicy(), ChannelRequestPolicy(), ChannelGetActionWhenMonitorPolicy(), false);
    EXPECT_EQ(a.handle, 1u);
    EXPECT_EQ(b.handle, 2u);
    // Forces the next numbering to wrap. One past the largest value is 0, which is skipped because
    // it marks a record without a number, so both the handle and the counter end at 1.
    Conduit::handleNext = std::numeric_limits<unsigned int>::max();
    Conduit c("C", nullptr, ChannelRequestPolicy(), ChannelRequestPolicy(), ChannelGetActionWhenMonitorPolicy(), false);
    EXPECT_EQ(c.handle, 1u);
    EXPECT_EQ(Conduit::handleNext, 1u);
    Conduit scratch;  // takes no handle
    EXPECT_EQ(scratch.handle, 0u);
    EXPECT_EQ(Conduit::handleNext, 1u);
}

TEST_F(ConduitTest, NameSplitsIntoDeviceAndAttributeAtTheFirstDelimiter) {
    // The second delimiter in "X1:Y2:Z" stays in the attribute, and the ".VAL" ending is dropped
    // from "X1:Y2.VAL". Without a delimiter both parts are empty, while ":A" has an empty device
    // and still yields "A".
    const struct {
        const char *name, *device, *attribute;
    } rows[] = {{"X1:Y2.VAL", "X1", "Y2"}, {"X1:Y2:Z", "X1", "Y2:Z"}, {"NOCOLON", "", ""}, {"", "", ""}, {":A", "", "A"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Conduit c(r.name, nullptr, ChannelRequestPolicy(), ChannelRequestPolicy(), ChannelGetActionWhenMonitorPolicy(),
                  false);
        EXPECT_STREQ(c.getDevice(), r.device);
        EXPECT_STREQ(c.getAttribute(), r.attribute);
        // A record made from a name alone uses that name as its alias until change_pvAlias gives
        // it another.
        EXPECT_EQ(c.pvAlias, c.pv);
    }
    ChannelDeviceAttribute d;
    EXPECT_EQ(d.init("NOCOLON", ":"), EZELK_DEVICE_ATTRIB_NOT_FOUND);
    // "A-B" does not contain the sequence ":-", yet it splits at the hyphen: the second argument
    // is a set of delimiter characters, not one string to search for.
    EXPECT_EQ(d.init("A-B", ":-"), 1);
    EXPECT_EQ(d.getDeviceAsString(), "A");
}

TEST_F(ConduitTest, ScratchRecordHasDefinedDefaults) {
    const Conduit c;
    EXPECT_EQ(c.handle, 0u);
    EXPECT_EQ(c.groupHandle, 0u);
    EXPECT_EQ(c.status, IZELK_CS_NEVER_CONN);
    EXPECT_EQ(c.ccc, nullptr);
    EXPECT_EQ(c.channelID, nullptr);
    EXPECT_EQ(c.dataBuffer, nullptr);
    EXPECT_EQ(c.ctrlBuffer, nullptr);
    EXPECT_EQ(c.putBuffer, nullptr);
    EXPECT_EQ(c.stsackBuffer, nullptr);
    // -1 says that no alarm has been read yet. Zero would not do, because 0 is the valid code for
    // "no alarm" in both fields.
    EXPECT_EQ(c.alarmStatus, -1);
    EXPECT_EQ(c.alarmSeverity, -1);
    EXPECT_EQ(c.ts.secPastEpoch, 0u);
    EXPECT_TRUE(c.hasNewData);
    EXPECT_FALSE(c.hasDesc);
    EXPECT_EQ(c.zelkDbrType, ZELKNUM::DBR_NONE);
    EXPECT_EQ(c.channelRequestMetaData.zelkDbrType, ZELKNUM::DBR_TIME);
    EXPECT_EQ(c.channelRequestMetaCtrl.zelkDbrType, ZELKNUM::DBR_CTRL);
    EXPECT_EQ(c.channelRequestMetaPrimitive.zelkDbrType, ZELKNUM::DBR_PRIMITIVE);
    EXPECT_EQ(c.channelRegalia.getDataType(), -1);
    // Index 21 is the last alarm status and index 3 the last severity; the test of names outside
    // the tables probes 22 and 4, one past each end.
    EXPECT_STREQ(c.epicsAlarmConditionStrings[21], "WRITE_ACCESS");
    EXPECT_STREQ(c.epicsAlarmSeverityStrings[3], "INVALID");
    EXPECT_EQ(c.mapPulseIDBufferSize, 100);
}

TEST_F(ConduitTest, PoliciesAreTakenThroughSetPolicyAndInvalidGetActionKindFallsBackToIoc) {
    ChannelRequestPolicy put;
    // Picks kinds that can be recognised after the copy, so that the checks below show the
    // caller's policy arriving and not a default.
    put.setPolicy(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT, ZELKNUM::NO_WAIT, ZELKNUM::WITH_CALLBACK_DEFAULT);
    put.setHandler(&handlerNeverCalled);
    const std::string out = captureStdout([&] {
        // 2 is no valid action kind. The constructor reports it and falls back to GET_FROM_IOC.
        // The record is built and checked inside the lambda because the notice is printed during
        // construction.
        Conduit c("P", nullptr, put, ChannelRequestPolicy(),
                  ChannelGetActionWhenMonitorPolicy(static_cast<ZELKNUM::ChannelGetActionWhenMonitorPolicyKind>(2)),
                  true);
        EXPECT_EQ(c.channelRequestPolicyPut.getWaitKind(), ZELKNUM::NO_WAIT);
        EXPECT_EQ(c.channelRequestPolicyPut.getWhenToFlushSendBuffer(), ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
        EXPECT_EQ(c.channelRequestPolicyPut.getHandler(), nullptr);  // only the kinds are copied
        EXPECT_EQ(c.channelRequestPolicyGetCtrl.getMethodKind(), ZELKNUM::WITH_CALLBACK_DEFAULT);
        EXPECT_EQ(c.channelGetActionWhenMonitorPolicy.getActionKind(), ZELKNUM::GET_FROM_IOC);
        EXPECT_TRUE(c.pyZelkFlag);
    });
    EXPECT_EQ(out, "2 is an INVALID ChannelGetActionWhenMonitorKind\n");
}

// --- sub-records ------------------------------------------------------------------------------

TEST(ChannelRequestStatus, CallbackKindGivesProgressAndBothFlagsAreRefused) {
    const struct {
        bool ini, trig;
        ZELKNUM::CallbackProgressKind exp;
    } rows[] = {{true, false, ZELKNUM::PENDING}, {false, true, ZELKNUM::COMPLETE}, {false, false, ZELKNUM::NOT_INITIATED}};
    for (const auto& r : rows) {
        // A new status for each row, so a kind left by the previous row cannot make a call that
        // did nothing look right.
        ChannelRequestStatus s;
        s.setCallbackKind(r.ini, r.trig);
        EXPECT_EQ(s.getCallbackProgressKind(), r.exp);
    }
    ChannelRequestStatus s;
    // Sets a known PENDING first. The refused call with both flags must leave that value standing,
    // which the check after the message confirms.
    s.setCallbackKind(true, false);
    const std::string out = captureStdout([&] { s.setCallbackKind(true, true); });
    EXPECT_EQ(out, "ZELK INTERNAL POLICY ERROR\nChannelRequestStatus::setCallbackKind gives an INVALID callbackProgressKind\n");
    EXPECT_EQ(s.getCallbackProgressKind(), ZELKNUM::PENDING);
    // A pend status is stored together with its origin, so a reader can tell it from a status that
    // came by another way.
    s.setPendStatus(80);
    EXPECT_EQ(s.getMessageStatus(), 80);
    EXPECT_EQ(s.getMessageKind(), ZELKNUM::FROM_PEND);
}

TEST(ChannelRequestMetaData, ZeroCountsAreStoredAsOne) {
    ChannelRequestMetaData m;
    EXPECT_EQ(m.getDataType(), DBF_NO_ACCESS);
    EXPECT_EQ(m.getDbrDataType(), -1);
    // Zero goes in and one comes out, for the count and the cached count alike, so sizes computed
    // from either cover at least one element.
    m.setNelem(0);
    m.setNelemCache(0);
    EXPECT_EQ(m.getNelem(), 1u);
    EXPECT_EQ(m.getNelemCache(), 1u);
}

TEST_F(ConduitTest, AlarmNamesOutsideTheirTablesReadUnknown) {
    Conduit c;
    // Rows one past the end and one before the start of the tables must give the fallback names
    // instead of an outside read; the 3/2 row shows that a valid index still finds its entry.
    const struct {
        short st, sev;
        const char *stText, *sevText;
    } rows[] = {{22, 4, "ALARM_UNKNOWN", "SEVERITY_UNKNOWN"}, {-1, -1, "ALARM_UNKNOWN", "SEVERITY_UNKNOWN"},
                {3, 2, "HIHI", "MAJOR"}};
    for (const auto& r : rows) {
        c.alarmStatus = r.st;
        c.alarmSeverity = r.sev;
        std::string st, sev;
        // Keeps anything the lookups print out of the test log. The text is not compared; just the
        // returned names are.
        captureStdout([&] {
            st = c.getAlarmStatusAsString();
            sev = c.getAlarmSeverityAsString();
        });
        EXPECT_EQ(st, r.stText);
        EXPECT_EQ(sev, r.sevText);
    }
    // The answer needs both parts: hasAlarmSevStruct must be set and at least one of the
    // severities must be non-zero. The three checks go through no flag, flag with four zeros, and
    // flag with hsv = 2.
    EXPECT_FALSE(c.hasAlarmSeverity());
    c.hasAlarmSevStruct = true;
    c.aSevStruct = {0, 0, 0, 0};
    EXPECT_FALSE(c.hasAlarmSeverity());
    c.aSevStruct.hsv = 2;
    EXPECT_TRUE(c.hasAlarmSeverity());
}

// --- the registry and its function objects ----------------------------------------------------

TEST_F(ConduitTest, EveryIndexFindsItsRecord) {
    // Two records share the name "A:X" with another between them, so the name index has to accept
    // duplicates and the final walk has to return 1, 2, 3 and not records grouped by name.
    const unsigned int a = insertRecord("A:X");
    const unsigned int b = insertRecord("B:X");
    const unsigned int c = insertRecord("A:X");
    // An arbitrary pointer value used as a lookup key. It leads to no channel, so nothing here may
    // pass it to channel access.
    chid fakeChid = reinterpret_cast<chid>(0x40);
    // Goes through modifyRecord because channelID is an index key: the container has to move the
    // record to its new place. The functor also writes the copy kept in channelRegalia, which is
    // checked below.
    modifyRecord(b, change_channelID(fakeChid));
    modifyRecord(b, change_pvAlias("ALIAS"));

    // The iterators and references below point into the registry, so the lock is taken once and
    // kept for all the lookups.
    RegistryLock lock;
    EXPECT_EQ(cs.get<by_handle>().find(b)->pv, "B:X");
    EXPECT_EQ(cs.get<by_channelID>().find(fakeChid)->handle, b);
    EXPECT_EQ(cs.get<by_channelID>().find(fakeChid)->channelRegalia.getChannelID(), fakeChid);
    EXPECT_EQ(cs.get<by_pvAlias>().find("ALIAS")->handle, b);
    // Index 4 is a second index that finds records by handle; the in-place writes below look their
    // record up through it.
    EXPECT_EQ(cs.get<4>().find(c)->handle, c);
    auto range = cs.get<by_pv>().equal_range("A:X");
    ASSERT_EQ(std::distance(range.first, range.second), 2);
    EXPECT_EQ(range.first->handle, a);  // first inserted stands first
    std::vector<unsigned int> order;
    for (const Conduit& r : cs) order.push_back(r.handle);
    EXPECT_EQ(order, (std::vector<unsigned int>{a, b, c}));
}

// In-place writes reach a record const: the index keys must stay out of their reach, or a write
// would leave the record misplaced in its index.
template <typename Ref>
constexpr bool writableInPlace() {
    // Ref is a reference to the member as seen through a const record. Assignment to a const T& is
    // ill-formed, so an ordinary member gives false, while a mutable member stays T& and gives
    // true.
    return std::is_assignable_v<Ref, std::remove_reference_t<Ref>>;
}
// The doubled parentheses matter: decltype of a parenthesised member access yields a reference
// with the object's constness applied, whereas without them it would give the declared type and
// lose the const.
#define PELMO_MEMBER_OF_CONST(m) decltype((std::declval<const Conduit&>().m))
static_assert(!writableInPlace<PELMO_MEMBER_OF_CONST(handle)>(), "handle is an index key");
static_assert(!writableInPlace<PELMO_MEMBER_OF_CONST(channelID)>(), "channelID is an index key");
static_assert(!writableInPlace<PELMO_MEMBER_OF_CONST(pv)>(), "pv is an index key");
static_assert(!writableInPlace<PELMO_MEMBER_OF_CONST(pvAlias)>(), "pvAlias is an index key");
static_assert(writableInPlace<PELMO_MEMBER_OF_CONST(status)>(), "the record's status is written in place");
#undef PELMO_MEMBER_OF_CONST

TEST_F(ConduitTest, InPlaceWriteKeepsTheRecordInEveryIndex) {
    const unsigned int h = insertRecord("A:X");
    RegistryLock lock;
    const Conduit& c = *cs.get<4>().find(h);
    // Changes the record without telling the container, so no index is reordered. That is correct
    // as long as the functor writes no key, which the assertions above enforce at compile time.
    inPlace(c, change_status(ECA_TIMEOUT));
    inPlace(c, [](const Conduit& w) { w.channelRegalia.nelem = 7; });
    // Reads the results back through the handle and name indexes, not the one used for writing, to
    // show that all of them still lead to the same record.
    EXPECT_EQ(cs.get<by_handle>().find(h)->status, ECA_TIMEOUT);
    EXPECT_EQ(cs.get<by_pv>().find("A:X")->channelRegalia.nelem, 7u);
}

TEST_F(ConduitTest, SearchingFunctorsReportMissingEntriesAndLeaveTheRecord) {
    const unsigned int h = insertRecord("M");
    MonitorPolicy mp;  // 4096, never inserted
    // Each row searches a list that has no matching entry. The functor must print its own message
    // and return normally; the wording differs between erase and modify, and a null widget is
    // printed as 0.
    const struct {
        std::function<void()> apply;
        const char* out;
    } rows[] = {
        {[&] { modifyRecord(h, change_monitorPolicyErase(4096)); }, "mpid 4096 NOT FOUND! \nCould not delete entry!\n"},
        {[&] { modifyRecord(h, change_monitorPolicy(mp)); }, "mpid 4096 NOT FOUND! \nCould not modify entry!\n"},
        {[&] { modifyRecord(h, change_monitorPolicyInWaitingErase(7)); }, "mpid 7 NOT FOUND! \nCould not delete entry!\n"},
        {[&] { modifyRecord(h, change_monitorActionErase("run")); }, "monitorAction run NOT FOUND! \nCould not delete entry!\n"},
        {[&] { modifyRecord(h, change_widgetErase(nullptr)); },
         "widget 0 NOT FOUND! \nCould not delete entry from std::vector widgetV!\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(captureStdout(r.apply), r.out);
    }
    // The record must outlive the failed searches: a modification that ended in an exception could
    // have cost it its place in the registry.
    EXPECT_EQ(cs.size(), 1u);
}

TEST_F(ConduitTest, MonitorListsAndActionsChangeThroughTheirFunctors) {
    const unsigned int h = insertRecord("CH");
    MonitorPolicy m1, m2, m3;
    EXPECT_EQ(captureStdout([&] {
                  modifyRecord(h, change_monitorPolicyInsert(m1));
                  modifyRecord(h, change_monitorPolicyInsert(m2));
              }),
              "");
    // Two monitors go in silently; the third is still accepted, but with a notice. The expected
    // text needs handle 1, so this must be the first numbered record of the test.
    EXPECT_EQ(captureStdout([&] { modifyRecord(h, change_monitorPolicyInsert(m3)); }),
              "HEY DUDE - YOU NOW HAVE 3 MONITORS \nfor channel CH with handle 1\n");
    // Changes the local copy alone. The functor then finds the stored entry by its ID and replaces
    // it, which is how mpV[0] comes to hold 9 once m1 has been erased.
    m2.setNelem(9);
    modifyRecord(h, change_monitorPolicy(m2));
    modifyRecord(h, change_monitorPolicyErase(m1.getID()));
    modifyRecord(h, change_monitorPolicyInWaitingInsert(m1));
    modifyRecord(h, change_monitorAction("a"));
    modifyRecord(h, change_monitorAction("b"));
    // "a" is given twice and erased once, and the list must then be just {"b"}: a repeated action
    // may not leave a second entry behind.
    modifyRecord(h, change_monitorAction("a"));
    modifyRecord(h, change_monitorActionErase("a"));
    int w = 0;
    modifyRecord(h, change_widgetInsert(&w));
    // A copy taken after the changes, so the checks need no lock and see one consistent state.
    const Conduit c = record(h);
    ASSERT_EQ(c.mpV.size(), 2u);
    EXPECT_EQ(c.mpV[0].getNelem(), 9u);
    EXPECT_EQ(c.mpInWaitingV.size(), 1u);
    EXPECT_EQ(c.monitorAction, std::vector<std::string>{"b"});
    EXPECT_EQ(c.widgetV, std::vector<void*>{&w});
    modifyRecord(h, change_monitorActionClear());
    modifyRecord(h, change_widgetErase(&w));
    EXPECT_TRUE(record(h).monitorAction.empty());
    EXPECT_TRUE(record(h).widgetV.empty());
}

TEST_F(ConduitTest, MonitorActionAndWidgetListsTakeRoomForTwoWithTheirFirstEntryNotWithTheRecord) {
    const unsigned int h = insertRecord("CH");
    // Reads the capacities from the stored record under the lock. A copy would not do, since
    // copying a vector does not preserve its capacity.
    const auto capacities = [h] {
        RegistryLock lock;
        const Conduit& c = *cs.get<by_handle>().find(h);
        return std::vector<std::size_t>{c.mpV.capacity(), c.monitorAction.capacity(), c.widgetV.capacity()};
    };
    // A new record has reserved nothing in these lists, so records that get no monitor, action or
    // widget carry no allocation for them. The first insertion then makes room for two.
    EXPECT_EQ(capacities(), (std::vector<std::size_t>{0, 0, 0}));
    int w = 0;
    modifyRecord(h, change_monitorPolicyInsert(MonitorPolicy()));
    modifyRecord(h, change_monitorAction("a"));
    modifyRecord(h, change_widgetInsert(&w));
    EXPECT_EQ(capacities(), (std::vector<std::size_t>{2, 2, 2}));
}

TEST_F(ConduitTest, FifthWaitingMonitorIsKeptWithTheNotice) {
    const unsigned int h = insertRecord("WAIT");
    MonitorPolicy m[5];
    EXPECT_EQ(captureStdout([&] {
                  // Four waiting monitors pass without a word. The fifth triggers the notice but
                  // is not turned away, so the final size is 5.
                  for (int i = 0; i < 4; ++i) modifyRecord(h, change_monitorPolicyInWaitingInsert(m[i]));
              }),
              "");
    EXPECT_EQ(captureStdout([&] { modifyRecord(h, change_monitorPolicyInWaitingInsert(m[4])); }),
              "HEY DUDE - YOU NOW HAVE 5 MONITORS IN WAITING\nfor channel WAIT with handle 1\n");
    EXPECT_EQ(record(h).mpInWaitingV.size(), 5u);
}

TEST_F(ConduitTest, TimeStampBeyondOneSecondOfNanosecondsIsStoredWithZero) {
    const unsigned int h = insertRecord("T");
    // Only a value above one full second is replaced: 1000000001 is stored as 0, while exactly
    // 1000000000 is kept below. The seconds are left alone either way.
    modifyRecord(h, change_epicsTimeStamp(epicsTimeStamp{5, 1000000001u}));
    EXPECT_EQ(record(h).ts.nsec, 0u);
    EXPECT_EQ(record(h).ts.secPastEpoch, 5u);
    modifyRecord(h, change_epicsTimeStamp(epicsTimeStamp{5, 1000000000u}));
    EXPECT_EQ(record(h).ts.nsec, 1000000000u);
}

TEST_F(ConduitTest, PulseBufferShrinkErasesTheEntriesBeyondTheNewSize) {
    const unsigned int h = insertRecord("P");
    modifyRecord(h, [](Conduit& c) {
        // Writes the entries directly and so skips whatever trimming goes with normal arrival;
        // five entries are needed for the shrink to have something to remove.
        for (unsigned long long k = 1; k <= 5; ++k) c.mapPulseID[k] = PVDataHolder();
    });
    modifyRecord(h, change_mapPulseIDBufferSize(3));
    const Conduit c = record(h);
    EXPECT_EQ(c.mapPulseIDBufferSize, 3);
    ASSERT_EQ(c.mapPulseID.size(), 3u);
    // The map is ordered by key, so a largest remaining key of 3 means 4 and 5 were erased and the
    // lowest pulse IDs kept.
    EXPECT_EQ(c.mapPulseID.rbegin()->first, 3u);
}

TEST_F(ConduitTest, BuffersAreZeroFilledReusedWhenLargeEnoughAndFreedWithTheirSizes) {
    const unsigned int h = insertRecord("B");
    connectOffline(h, DBR_DOUBLE, 4);
    // The copy holds the same buffer pointers as the stored record and does not own the blocks. It
    // serves to compare addresses and sizes later, and its pointers must not be followed after the
    // buffers are replaced.
    Conduit c = record(h);
    ASSERT_NE(c.dataBuffer, nullptr);
    // For four doubles the TIME form takes 48 bytes: 24 for the structure with its first value,
    // plus 3 * 8 for the others.
    EXPECT_EQ(c.channelRequestMetaData.byteSize, dbr_size_n(DBR_TIME_DOUBLE, 4));
    EXPECT_EQ(c.channelRequestMetaCtrl.byteSize, dbr_size_n(DBR_CTRL_DOUBLE, 4));
    EXPECT_EQ(c.channelRequestMetaPrimitive.byteSize, dbr_size_n(DBR_DOUBLE, 4));
    EXPECT_EQ(c.channelRequestMetaSTSACK.byteSize, dbr_size_n(DBR_STSACK_STRING, 1));
    const std::vector<char> zeros(c.channelRequestMetaData.byteSize, 0);
    {
        RegistryLock lock;
        // Compares the whole recorded size, not just the values, so the alarm and stamp fields are
        // known to start at zero before any event arrives.
        EXPECT_EQ(std::memcmp(cs.get<by_handle>().find(h)->dataBuffer, zeros.data(), zeros.size()), 0);
    }
    // Same size again: kept, silently.
    EXPECT_EQ(captureStdout([&] { modifyRecord(h, change_dataBufferSize_TIME(DBR_TIME_DOUBLE)); }), "");
    EXPECT_EQ(record(h).dataBuffer, c.dataBuffer);
    // A larger channel: replaced, with its notes.
    modifyRecord(h, [](Conduit& r) { r.channelRegalia.setNelem(10); });
    // The TIME functor takes its count from channelRegalia, so raising that one field is enough.
    // Ten doubles need 24 + 9 * 8 = 96 bytes against the 48 present, hence "96 VERSUS 48".
    const std::string out = pelmoTest::maskPointers(
        captureStdout([&] { modifyRecord(h, change_dataBufferSize_TIME(DBR_TIME_DOUBLE)); }));
    EXPECT_EQ(out, "dataBuffer already exists= <PTR> for channel B with handle 1\nFreeing and reallocating dataBuffer\n"
                   "96 VERSUS 48\n");
    EXPECT_EQ(record(h).channelRequestMetaData.byteSize, 96u);

    { Conduit copy = record(h); }  // a copy going away frees nothing (ASan would see a double free)
    // Pointers and byte sizes are cleared together. The fills trust the byte size for their
    // bounds, so a size left behind without its buffer would mislead them.
    modifyRecord(h, free_dataBuffers());
    c = record(h);
    EXPECT_EQ(c.dataBuffer, nullptr);
    EXPECT_EQ(c.ctrlBuffer, nullptr);
    EXPECT_EQ(c.putBuffer, nullptr);
    EXPECT_EQ(c.stsackBuffer, nullptr);
    EXPECT_EQ(c.channelRequestMetaData.byteSize, 0u);
    EXPECT_EQ(c.channelRequestMetaCtrl.byteSize, 0u);
    EXPECT_EQ(c.channelRequestMetaPrimitive.byteSize, 0u);
    EXPECT_EQ(c.channelRequestMetaSTSACK.byteSize, 0u);
    modifyRecord(h, free_dataBuffers());  // twice is harmless
}

TEST_F(ConduitTest, BufferSizingOutOfMemoryKeepsTheOldBufferAndStatusTellsWithoutExiting) {
    // A count whose size no buffer can record stands for exhausted memory.
    const unsigned int huge = std::numeric_limits<unsigned int>::max();
    // Members are named by pointer-to-member, so one loop can check the right buffer and
    // description for each functor. The raise step differs because TIME takes its count from
    // channelRegalia and the other two from their own description.
    const struct {
        const char* name;
        std::function<void(Conduit&)> raise;
        std::function<void(unsigned int)> size;
        db_access_val* Conduit::*buffer;
        ChannelRequestMetaData Conduit::*meta;
        const char* notes;
    } rows[] = {
        {"change_dataBufferSize_PRIMITIVE", [=](Conduit& c) { c.channelRequestMetaPrimitive.nelem = huge; },
         [](unsigned int h) { modifyRecord(h, change_dataBufferSize_PRIMITIVE(DBR_DOUBLE)); }, &Conduit::putBuffer,
         &Conduit::channelRequestMetaPrimitive, "putBuffer already exists= <PTR> for channel B with handle 1\n"
                                                "Freeing and reallocating putBuffer\n"},
        {"change_dataBufferSize_CTRL", [=](Conduit& c) { c.channelRequestMetaCtrl.nelem = huge; },
         [](unsigned int h) { modifyRecord(h, change_dataBufferSize_CTRL(DBR_CTRL_DOUBLE)); }, &Conduit::ctrlBuffer,
         &Conduit::channelRequestMetaCtrl, "ctrlBuffer already exists= <PTR> for channel B with handle 1\n"
                                           "Freeing and reallocating ctrlBuffer\n"},
        {"change_dataBufferSize_TIME", [=](Conduit& c) { c.channelRegalia.setNelem(huge); },
         [](unsigned int h) { modifyRecord(h, change_dataBufferSize_TIME(DBR_TIME_DOUBLE)); }, &Conduit::dataBuffer,
         &Conduit::channelRequestMetaData, "dataBuffer already exists= <PTR> for channel B with handle 1\n"
                                           "Freeing and reallocating dataBuffer\n34359738376 VERSUS 48\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        pelmoTest::clearRegistries();
        // The expected texts contain "handle 1", so the counter goes back to 0 for every row along
        // with the emptied registry.
        Conduit::handleNext = 0;
        const unsigned int h = insertRecord("B");
        connectOffline(h, DBR_DOUBLE, 4);
        const Conduit before = record(h);
        modifyRecord(h, r.raise);
        // Addresses and source line numbers change from run to run or edit to edit, so both are
        // masked before the text is compared.
        const std::string out = pelmoTest::maskLineNumbers(pelmoTest::maskPointers(captureStdout([&] { r.size(h); })),
                                                           {"conduitConnectionHandlerArgs"});
        const std::string tail = std::string(".././include/conduitConnectionHandlerArgs/<LINE>/") + r.name +
                                 "\nVirtual memory exhausted for channel B \n";
        // The notes about freeing come out before the allocation is tried, so they appear even
        // though the old buffer stays. For TIME the size shown is 24 + 4294967294 * 8 =
        // 34359738376.
        EXPECT_EQ(out, r.notes + tail);  // no "Exiting ZELK": the host process goes on
        const Conduit after = record(h);
        EXPECT_EQ(after.status, ECA_ALLOCMEM);
        // The buffer address and its recorded size must both be the old ones: a new size with the
        // old block would let later writes and fills run past its end.
        EXPECT_EQ(after.*r.buffer, before.*r.buffer);
        EXPECT_EQ((after.*r.meta).byteSize, (before.*r.meta).byteSize);
    }
}

TEST_F(ConduitTest, PlainRequestsWithoutARoomyBufferAreRefusedBeforeChannelAccess) {
    // No channel behind these records: a request that reached channel access would not return.
    const unsigned int none = insertRecord("NOBUF");
    const unsigned int small = insertRecord("SMALL");
    connectOffline(small, DBR_DOUBLE, 4);
    modifyRecord(small, [](Conduit& c) {
        // Lowers the recorded size to 24 bytes while four doubles need 32. The real block is
        // unchanged; it is the record's own figure that the put has to check.
        c.channelRequestMetaPrimitive.setByteSize(dbr_size_n(DBR_DOUBLE, 3));  // a put of 4 does not fit
    });
    for (unsigned int h : {none, small}) {
        SCOPED_TRACE(h);
        const Conduit c = record(h);
        // Both put forms must refuse with the same status, for a record with no buffer and for one
        // whose buffer is too small.
        EXPECT_EQ(c.put(), ECA_ALLOCMEM);
        EXPECT_EQ(c.putWithCallback(&handlerNeverCalled), ECA_ALLOCMEM);
    }
    // Gets land in blocks of their own, whatever the record's buffers hold; a record without a
    // channel (none made, or closed with its handle kept) is refused.
    EXPECT_EQ(record(none).get(), ECA_BADCHID);
    EXPECT_EQ(record(none).getCtrl(), ECA_BADCHID);
    // Given through the functor because channelID is an index key. This record has buffers, so the
    // refusal below comes from the missing channel and not from missing memory.
    modifyRecord(small, change_channelID(nullptr));
    EXPECT_EQ(record(small).get(), ECA_BADCHID);
    EXPECT_EQ(record(small).getCtrl(), ECA_BADCHID);
    EXPECT_EQ(record(small).landGet(ECA_NORMAL), ECA_NORMAL);  // nothing outstanding
    // With nothing waiting to land, the pend status given in is handed straight back, so a timeout
    // is not turned into success.
    EXPECT_EQ(record(small).landGet(ECA_TIMEOUT), ECA_TIMEOUT);
}

TEST_F(ConduitTest, PlainGetBlocksAreFreedOnlyWhenChannelAccessHasDroppedTheirRequests) {
    const unsigned int h = insertRecord("LANDINGS");
    // The blocks come from zelkBuffers::allocate because the functors under test will release
    // them. No request is behind them; what the test follows is when each one is given up.
    auto block = [] { return zelkBuffers::allocate(dbr_size_n(DBR_TIME_DOUBLE, 1)); };
    modifyRecord(h, [&](Conduit& c) {
        c.landingGet.block = block();
        c.landingGetCtrl.block = block();
        c.landingsRetired = {block(), block()};
    });
    // A disconnection: superseded blocks go, the latest stay (a pend may have seen their reply).
    connection_handler_args down{};
    // The operation code is what makes the handler treat this as a lost connection; the remaining
    // arguments stay zero.
    down.op = CA_OP_CONN_DOWN;
    modifyRecord(h, change_connectionHandlerArgs(down, ChannelConnectionFacts()));
    EXPECT_TRUE(record(h).landingsRetired.empty());
    EXPECT_NE(record(h).landingGet.block, nullptr);
    EXPECT_NE(record(h).landingGetCtrl.block, nullptr);
    // The channel cleared: every block goes (LSan reports any left behind).
    modifyRecord(h, [&](Conduit& c) { c.landingsRetired = {block()}; });
    // Now the latest blocks go as well as the retired ones. This may be called only once no
    // request can still write its reply into them.
    modifyRecord(h, free_plainGetLandings());
    EXPECT_EQ(record(h).landingGet.block, nullptr);
    EXPECT_EQ(record(h).landingGetCtrl.block, nullptr);
    EXPECT_TRUE(record(h).landingsRetired.empty());
    // With the record's buffers.
    modifyRecord(h, [&](Conduit& c) { c.landingGet.block = block(); c.landingsRetired = {block()}; });
    // Freeing the buffers releases the plain-get blocks too, so a caller that is done with the
    // record needs no separate call for them.
    modifyRecord(h, free_dataBuffers());
    EXPECT_EQ(record(h).landingGet.block, nullptr);
    EXPECT_TRUE(record(h).landingsRetired.empty());
}

// --- holder fills -----------------------------------------------------------------------------

/// A double waveform of 8 elements 0, 10, 20, ... with alarm 3/2 and a stamp, stored as TIME.
unsigned int doubleWaveform(unsigned int n = 8) {
    // The name carries a device, an attribute and a ".VAL" ending, so the fills can also be
    // checked for how they split it.
    const unsigned int h = insertRecord("WF:D.VAL");
    connectOffline(h, DBR_DOUBLE, n);
    // The event carries h as its user argument and n elements in the TIME form; n must match the
    // count given to connectOffline, which sized the buffer.
    DbrEvent ev(DBR_TIME_DOUBLE, n, ECA_NORMAL, h);
    ev.dbr()->tdblval.status = 3;
    ev.dbr()->tdblval.severity = 2;
    ev.dbr()->tdblval.stamp = epicsTimeStamp{1234, 5678};
    // Each value is ten times its index, so the first value of a fill reveals the offset it was
    // taken from.
    for (unsigned int k = 0; k < n; ++k) ev.values<dbr_double_t>()[k] = 10.0 * k;
    store(h, ev);
    return h;
}

TEST_F(ConduitTest, DataFillTakesTheOffsetWindowAlarmAndStamp) {
    // The count delivered is the smaller of what the holder asks for and what remains after the
    // offset: asking 5 from offset 4 of 8 gives 4 values starting at 40. At offset 8 or 12 nothing
    // remains, and the subtraction must not wrap to a huge unsigned count.
    const struct {
        unsigned int holderN, holderSize, offset;
        unsigned int expN;
        double first;
    } rows[] = {{5, 10, 4, 4, 40}, {3, 3, 0, 3, 0}, {8, 8, 7, 1, 70}, {8, 8, 8, 0, 0}, {8, 8, 12, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.offset);
        pelmoTest::clearRegistries();
        const unsigned int h = doubleWaveform();
        modifyRecord(h, [&](Conduit& c) { c.channelRequestMetaData.setOffset(r.offset); });
        PVDataHolder pvd(r.holderSize);
        // Separates the count asked for from the room in the holder; the first row asks for 5
        // values with room for 10.
        pvd.setNelem(r.holderN);
        {
            RegistryLock lock;
            cs.get<by_handle>().find(h)->getPVDataHolder(pvd);
        }
        EXPECT_EQ(pvd.nelem, r.expN);
        if (r.expN > 0) {
            EXPECT_DOUBLE_EQ(pvd.val[0].d, r.first);
            EXPECT_DOUBLE_EQ(pvd.val[r.expN - 1].d, r.first + 10.0 * (r.expN - 1));
        }
        // Checked in every row, including those that deliver no values: alarm, stamp, types and
        // names do not depend on the offset.
        EXPECT_EQ(pvd.alarmStatus, 3);
        EXPECT_EQ(pvd.alarmSeverity, 2);
        EXPECT_EQ(pvd.ts.secPastEpoch, 1234u);
        EXPECT_EQ(pvd.dbrDataType, DBR_TIME_DOUBLE);
        EXPECT_EQ(pvd.dataTypeNative, ZELK_DOUBLE);
        EXPECT_STREQ(pvd.pv, "WF:D.VAL");
        EXPECT_STREQ(pvd.device, "WF");
        EXPECT_STREQ(pvd.attrib, "D");
    }
}

TEST_F(ConduitTest, PlainAndStsFillsLeaveWhatTheirClassDoesNotCarry) {
    // The plain form has neither alarm nor stamp, STS adds the alarm, and TIME adds both. Fields
    // the form does not carry must read -1 and 0, not leftovers from the buffer.
    const struct {
        long type;
        short expAlarm;
        unsigned int expSec;
    } rows[] = {{DBR_DOUBLE, -1, 0}, {DBR_STS_DOUBLE, 3, 0}, {DBR_TIME_DOUBLE, 3, 1234}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        pelmoTest::clearRegistries();
        const unsigned int h = doubleWaveform();
        DbrEvent ev(r.type, 8, ECA_NORMAL, h);
        // Alarm fields sit at the start of every STS and TIME structure.
        ev.dbr()->tdblval.status = 3;
        ev.dbr()->tdblval.severity = 1;
        // Written for the TIME form alone, since in the other two forms these bytes belong to
        // padding or to the values.
        if (r.type == DBR_TIME_DOUBLE) ev.dbr()->tdblval.stamp = epicsTimeStamp{1234, 1};
        // Comes after the alarm fields on purpose. In the plain form the first value begins at the
        // same byte as they do, and this write replaces them.
        ev.values<dbr_double_t>()[0] = 7.5;
        store(h, ev);
        // The fill interprets the buffer by this type. Without the change it would read the new
        // event's bytes as the TIME form set up by doubleWaveform.
        modifyRecord(h, [&](Conduit& c) { c.channelRequestMetaData.setDbrDataType(r.type); });
        const PVDataHolder pvd = fill(h, 8);
        EXPECT_DOUBLE_EQ(pvd.val[0].d, 7.5);
        EXPECT_EQ(pvd.alarmStatus, r.expAlarm);
        EXPECT_EQ(pvd.ts.secPastEpoch, r.expSec);
    }
}

TEST_F(ConduitTest, FillsNeverReadPastTheRecordedBufferSizeOrFromNoBuffer) {
    const unsigned int h = doubleWaveform();
    // A description claiming more elements than the buffer holds.
    modifyRecord(h, [](Conduit& c) {
        c.channelRequestMetaData.setNelem(1000);
        c.channelRequestMetaCtrl.setNelem(1000);
    });
    // The count is limited by the recorded bytes: for TIME, 24 + 7 * 8 = 80 bytes hold 8 doubles,
    // whatever the description or the holder asks for.
    EXPECT_EQ(fill(h, 1000).nelem, 8u);
    EXPECT_EQ(fillCtrl(h, 1000).nelem, 8u);
    // A byte size that covers less than the fixed part: no values and no alarm.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaData.setByteSize(4); });
    // Four bytes would just cover the two alarm shorts, yet the alarm is not taken either: a
    // buffer smaller than the fixed part counts as holding nothing.
    PVDataHolder small = fill(h, 8);
    EXPECT_EQ(small.nelem, 0u);
    EXPECT_EQ(small.alarmStatus, -1);
    // No buffers at all.
    modifyRecord(h, free_dataBuffers());
    EXPECT_EQ(fill(h, 8).nelem, 0u);
    EXPECT_EQ(fillCtrl(h, 8).nelem, 0u);
}

TEST_F(ConduitTest, EnumerationStatesFillBothHoldersWithTheCountClampedTo16) {
    // The state count comes from the event and is used to index 16 strings, so 20 is cut to 16 and
    // a negative count becomes 0.
    const struct {
        short noStr, exp;
    } rows[] = {{3, 3}, {20, 16}, {-2, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.noStr);
        pelmoTest::clearRegistries();
        const unsigned int h = insertRecord("E");
        connectOffline(h, DBR_ENUM, 2);
        DbrEvent ctrl(DBR_CTRL_ENUM, 2, ECA_NORMAL, h);
        ctrl.dbr()->cenmval.no_str = r.noStr;
        std::strcpy(ctrl.dbr()->cenmval.strs[0], "Off");
        std::strcpy(ctrl.dbr()->cenmval.strs[2], "Tripped");
        // Fills the last string to its final byte, so a copy that relied on a terminator would run
        // on. The holder must cut it to MAX_ENUM_STRING_SIZE - 1 characters.
        std::memset(ctrl.dbr()->cenmval.strs[15], 'x', MAX_ENUM_STRING_SIZE);  // no terminator
        ctrl.values<dbr_enum_t>()[0] = 0;
        ctrl.values<dbr_enum_t>()[1] = 1;
        store(h, ctrl);
        // The second event goes to the data buffer and leaves the control buffer as it was.
        // Element 1 is therefore 2 in the data holder and 1 in the control holder.
        DbrEvent val(DBR_TIME_ENUM, 2, ECA_NORMAL, h);
        val.values<dbr_enum_t>()[1] = 2;
        store(h, val);

        const PVDataHolder pvd = fill(h, 2);
        const PVCtrlHolder pvc = fillCtrl(h, 2);
        EXPECT_EQ(pvd.noStr, r.exp);
        EXPECT_EQ(pvc.noStr, r.exp);
        EXPECT_EQ(record(h).getChannelEnumStrings().noOptions, r.exp);
        // Holds for each row, even where the count is 3 or 0: the strings are copied independently
        // of the count, and readers must go by noStr to know which of them are valid.
        EXPECT_STREQ(pvd.strs[2], "Tripped");
        EXPECT_EQ(std::strlen(pvc.strs[15]), MAX_ENUM_STRING_SIZE - 1u);
        EXPECT_EQ(pvd.val[1].us, 2);
        ASSERT_EQ(pvc.nelem, 2u);
        EXPECT_EQ(pvc.val[0].us, 0);
        EXPECT_EQ(pvc.val[1].us, 1);
        EXPECT_EQ(pvc.units[0], '\0');
    }
}

TEST_F(ConduitTest, ControlFillTakesLimitsPrecisionAndUnitsOfTheChannelType) {
    const unsigned int l = insertRecord("L");
    connectOffline(l, DBR_LONG, 1);
    DbrEvent ev(DBR_CTRL_LONG, 1, ECA_NORMAL, l);
    ev.dbr()->clngval.upper_disp_limit = 100000;
    ev.dbr()->clngval.lower_disp_limit = -100000;
    ev.dbr()->clngval.upper_ctrl_limit = 5;
    // memcpy copies no terminator, so the units field is completely full; the holder keeps seven
    // characters and puts the terminator in the eighth place.
    std::memcpy(ev.dbr()->clngval.units, "countsXY", 8);  // all eight bytes used
    ev.dbr()->clngval.value = 42;
    store(l, ev);
    PVCtrlHolder pvc = fillCtrl(l, 1);
    EXPECT_EQ(pvc.upperDispLimit.l, 100000);
    EXPECT_EQ(pvc.lowerDispLimit.l, -100000);
    EXPECT_EQ(pvc.upperCtrlLimit.l, 5);
    EXPECT_EQ(pvc.val[0].l, 42);
    // The control structure of a long has no precision field, so the holder has to read 0 rather
    // than bytes belonging to another field.
    EXPECT_EQ(pvc.precision, 0);
    EXPECT_EQ(pvc.getUnitsAsString(), "countsX");  // cut to fit the terminator
    EXPECT_EQ(pvc.dbrDataType, DBR_CTRL_LONG);

    const unsigned int d = insertRecord("D");
    connectOffline(d, DBR_DOUBLE, 1);
    DbrEvent dv(DBR_CTRL_DOUBLE, 1, ECA_NORMAL, d);
    dv.dbr()->cdblval.precision = 3;
    std::strcpy(dv.dbr()->cdblval.units, "mA");
    dv.dbr()->cdblval.lower_alarm_limit = -1.5;
    store(d, dv);
    // The record's own getters read the same control buffer as the holder fill, so precision and
    // units must agree with the event.
    EXPECT_EQ(record(d).getPrecision(), 3);
    EXPECT_EQ(record(d).getUnits(), "mA");
    EXPECT_DOUBLE_EQ(fillCtrl(d, 1).lowerAlarmLimit.d, -1.5);

    const unsigned int s = insertRecord("S");
    connectOffline(s, DBR_STRING, 1);
    DbrEvent sv(DBR_CTRL_STRING, 1, ECA_NORMAL, s);
    std::strcpy(sv.values<char>(), "text");
    store(s, sv);
    // The control form of a string has no units or limits, just alarm and text, so the getter
    // gives an empty string instead of reading the text as units.
    EXPECT_EQ(record(s).getUnits(), "");
    EXPECT_STREQ(fillCtrl(s, 1).val[0].str, "text");
}

TEST_F(ConduitTest, NeverConnectedRecordFillsNamesAndTypesOnlyAndSilently) {
    const unsigned int h = insertRecord("NEVER:C");
    std::string out;
    const PVDataHolder pvd = fill(h, 1, &out);
    EXPECT_EQ(out, "");
    EXPECT_STREQ(pvd.pv, "NEVER:C");
    // Without a connection there is no request type, so the fill reports -1 and the "not
    // connected" types, keeps the alarm at -1 and prints nothing.
    EXPECT_EQ(pvd.dbrDataType, -1);
    EXPECT_EQ(pvd.dataTypeNative, ZELK_TYPENOTCONN);
    EXPECT_EQ(pvd.dataType, ZELK_NO_ACCESS);
    EXPECT_EQ(pvd.alarmStatus, -1);
    EXPECT_EQ(pvd.status, IZELK_CS_NEVER_CONN);
    PVCtrlHolder pvc;
    EXPECT_EQ(captureStdout([&] { record(h).getPVCtrlHolder(pvc); }), "");
    EXPECT_EQ(pvc.alarmStatus, -1);
}

TEST_F(ConduitTest, ConnectedRecordWithAnUnsuitableClassIsReportedButStillFilled) {
    const unsigned int h = doubleWaveform();
    // The description now names a control type for a buffer read by the data fill. Its code 34
    // gives class 34 / 7 = 4, because each class spans seven types.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaData.setDbrDataType(DBR_CTRL_DOUBLE); });
    std::string out;
    fill(h, 1, &out);
    out = pelmoTest::maskLineNumbers(out, {"conduit"});
    EXPECT_EQ(out,
              "conduit/<LINE>/Conduit::getPVDataHolder(PVDataHolder & _pvd) \n"
              "ZELK INTERNAL FUNNY: dbrTypeClass = 4 is NOT appropriate for this method\n"
              "Method does not deal with this DBR_TYPE: DBR_CTRL_DOUBLE\n"
              "conduit/<LINE>/Conduit::getPVDataHolder(PVDataHolder & _pvd) \n"
              "The switch case does not support this channelType: 34 : DBR_CTRL_DOUBLE\n");
}

/// What a name field holds after a copy of `text` into a field that held `before`: the text up
/// to its first terminator, cut to 59 bytes, and a terminator; the bytes after it as they were.
std::string expectedField(const std::string& before, const std::string& text) {
    // Starts from the old bytes so that everything behind the new terminator is expected
    // unchanged.
    std::string f = before;
    // find returns npos when no terminator is inside, so the inner min then picks the full length;
    // the outer one leaves one byte for the terminator. "AB\0CD" gives 2, and a text of 70 gives
    // 59.
    const std::size_t n = std::min<std::size_t>(std::min(text.find('\0'), text.size()), PVNAME_SIZE - 1);
    f.replace(0, n, text, 0, n);
    f[n] = '\0';
    return f;
}

// Built with an explicit length, so the bytes after the first terminator take part in the
// comparison.
std::string fieldBytes(const char (&f)[PVNAME_SIZE]) { return std::string(f, PVNAME_SIZE); }

// Copies PVNAME_SIZE bytes whatever the string's length, so bytes must be at least that long.
void setField(char (&f)[PVNAME_SIZE], const std::string& bytes) { std::memcpy(f, bytes.data(), PVNAME_SIZE); }

/// Copies `text` into each of the four name fields of a holder whose field held `before`, and
/// checks all 60 bytes of every field against the rule.
void expectNameCopy(const std::string& before, const std::string& text) {
    const std::string others(PVNAME_SIZE, '#');
    for (int field = 0; field < 4; ++field) {
        SCOPED_TRACE(field);
        Conduit c;
        // The three fields not under test get short texts that differ from one another, so a name
        // written into the wrong field shows up.
        c.pv = field == 0 ? text : "P";
        c.pvAlias = field == 1 ? text : "A";
        c.channelDeviceAttribute.device = field == 2 ? text : "D";
        c.channelDeviceAttribute.attribute = field == 3 ? text : "T";
        PVDataHolder pvd;
        // Pointers to whole arrays keep the length in the type, which setField and fieldBytes need
        // for their array references.
        char(*const fields[])[PVNAME_SIZE] = {&pvd.pv, &pvd.pvAlias, &pvd.device, &pvd.attrib};
        const std::string* const texts[] = {&c.pv, &c.pvAlias, &c.channelDeviceAttribute.device,
                                            &c.channelDeviceAttribute.attribute};
        for (int k = 0; k < 4; ++k) {
            // The old contents are set for all four fields, so each is checked against a known
            // state and not against what the constructor left.
            setField(*fields[k], k == field ? before : others);
        }
        c.copyNames(pvd);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(fieldBytes(*fields[k]), expectedField(k == field ? before : others, *texts[k])) << k;
        }
    }
}

TEST_F(ConduitTest, NameCopyIntoAReusedHolderWritesExactlyTheTextAndItsTerminator) {
    // Every length up to past the field, against a holder that holds the same name, the name with
    // one byte changed (at every position), a longer or a shorter name, nothing but filler, or
    // the name cut one short with its terminator.
    for (std::size_t len = 0; len <= std::size_t{PVNAME_SIZE} + 10; ++len) {
        SCOPED_TRACE(len);
        std::string text(len, 'n');
        // The letters follow the alphabet, so neighbouring positions differ and a copy shifted by
        // one byte cannot pass.
        for (std::size_t k = 0; k < len; ++k) text[k] = static_cast<char>('a' + k % 26);
        // Uses '%' as filler where the other fields use '#', so bytes carried over from a wrong
        // field are recognisable.
        const std::string same = expectedField(std::string(PVNAME_SIZE, '%'), text);
        expectNameCopy(same, text);
        expectNameCopy(std::string(PVNAME_SIZE, '#'), text);
        // The holder has one more character than the new name, so the terminator must overwrite
        // the 'z'. From 59 characters on both are cut to the same text.
        expectNameCopy(expectedField(std::string(PVNAME_SIZE, '%'), text + "z"), text);
        const std::size_t cut = std::min<std::size_t>(len, PVNAME_SIZE - 1);
        if (cut > 0) {
            // Here the old name ends one character early with filler after its terminator; the
            // next call has zeros there instead. A comparison that stops at the first terminator
            // must not take either for the full name.
            expectNameCopy(expectedField(std::string(PVNAME_SIZE, '%'), text.substr(0, cut - 1)), text);
            expectNameCopy(std::string(PVNAME_SIZE, '\0').replace(0, cut - 1, text, 0, cut - 1), text);
        }
        for (std::size_t at = 0; at < cut; ++at) {
            std::string changed = same;
            // '*' does not occur in the text, so exactly one byte differs, at each position in
            // turn. A shortcut that compares only part of the field would leave it in place.
            changed[at] = '*';
            expectNameCopy(changed, text);
        }
    }
    // A text with a terminator inside: up to it, whatever the holder held after it.
    const std::string inner("AB\0CD", 5);
    expectNameCopy(std::string(PVNAME_SIZE, '#'), inner);
    // The explicit lengths keep the embedded terminators. The bytes after the first one equal the
    // source here and differ in the next call; in both cases they must stay as they were.
    expectNameCopy(std::string("AB\0CD\0", 6) + std::string(PVNAME_SIZE - 6, '#'), inner);
    expectNameCopy(std::string("AB\0XY\0", 6) + std::string(PVNAME_SIZE - 6, '#'), inner);
}

TEST_F(ConduitTest, HolderFilledFromChannelsOfEveryKindInTurnReadsAsAFreshHolder) {
    // One holder takes the fills of different channels in turn; after each it holds what a fresh
    // holder would, apart from what a fill leaves alone (values past the count, the state strings
    // of an enumeration read earlier).
    const unsigned int wave = doubleWaveform(3);
    const unsigned int scalar = insertRecord("SC:ALAR");
    // Connected, but no event is stored: its fill reads the zero-filled buffer, giving 0 for
    // value, alarm and stamp instead of what the holder had before.
    connectOffline(scalar, DBR_DOUBLE, 1);
    const unsigned int text = insertRecord("TX:T");
    connectOffline(text, DBR_STRING, 2);
    DbrEvent tv(DBR_TIME_STRING, 2, ECA_NORMAL, text);
    std::strcpy(tv.values<char>(), "first");
    // Elements of a string array lie MAX_STRING_SIZE bytes apart, so this is the start of the
    // second one.
    std::strcpy(tv.values<char>() + MAX_STRING_SIZE, "second");
    tv.dbr()->tstrval.stamp = epicsTimeStamp{77, 88};
    store(text, tv);
    const unsigned int states = insertRecord("EN:UM");
    connectOffline(states, DBR_ENUM, 1);
    DbrEvent ctrl(DBR_CTRL_ENUM, 1, ECA_NORMAL, states);
    ctrl.dbr()->cenmval.no_str = 2;
    std::strcpy(ctrl.dbr()->cenmval.strs[1], "On");
    store(states, ctrl);
    DbrEvent ev(DBR_TIME_ENUM, 1, ECA_NORMAL, states);
    ev.values<dbr_enum_t>()[0] = 1;
    store(states, ev);
    const unsigned int never = insertRecord("NEVER:C");
    const unsigned int plain = doubleWaveform(2);
    modifyRecord(plain, [](Conduit& c) {
        // The buffer keeps its TIME layout, so the values read here are just its raw bytes. The
        // loop needs them to be the same in both holders, not to be meaningful.
        c.channelRequestMetaData.setDbrDataType(DBR_DOUBLE);
        c.beamEventNo = 12345;
        c.status = ECA_TIMEOUT;
    });
    const unsigned int sts = doubleWaveform(2);
    modifyRecord(sts, [](Conduit& c) { c.channelRequestMetaData.setDbrDataType(DBR_STS_DOUBLE); });
    const unsigned int bare = doubleWaveform(2);
    modifyRecord(bare, free_dataBuffers());
    const unsigned int odd = doubleWaveform(2);
    // A graphics type is outside what the data fill handles, so this record brings the reporting
    // path into the sequence.
    modifyRecord(odd, [](Conduit& c) { c.channelRequestMetaData.setDbrDataType(DBR_GR_DOUBLE); });

    // wave returns after plain and again at the end, so its fills must clear the event number,
    // status and unset alarm left by other channels; bare and odd follow records that did deliver
    // data.
    const unsigned int order[] = {wave, text, states, scalar, never, plain, wave, sts, bare, odd, states, wave};
    PVDataHolder reused(4);
    short statesSeen = 0;
    for (unsigned int h : order) {
        SCOPED_TRACE(record(h).pv);
        PVDataHolder fresh(4);
        fresh.nelem = reused.nelem;  // the count asked for is the one the holder kept
        std::string freshOut, reusedOut;
        {
            RegistryLock lock;
            const Conduit& c = *cs.get<by_handle>().find(h);
            // Both fills run under one lock, so the record cannot change between them and a
            // difference can come only from what the reused holder held.
            freshOut = captureStdout([&] { c.getPVDataHolder(fresh); });
            reusedOut = captureStdout([&] { c.getPVDataHolder(reused); });
        }
        EXPECT_EQ(reusedOut, freshOut);
        EXPECT_STREQ(reused.pv, fresh.pv);
        EXPECT_STREQ(reused.pvAlias, fresh.pvAlias);
        EXPECT_STREQ(reused.device, fresh.device);
        EXPECT_STREQ(reused.attrib, fresh.attrib);
        EXPECT_EQ(reused.nelem, fresh.nelem);
        EXPECT_EQ(reused.size, 4u);
        EXPECT_EQ(reused.dataTypeNative, fresh.dataTypeNative);
        EXPECT_EQ(reused.dataType, fresh.dataType);
        EXPECT_EQ(reused.dbrDataType, fresh.dbrDataType);
        EXPECT_EQ(reused.alarmStatus, fresh.alarmStatus);
        EXPECT_EQ(reused.alarmSeverity, fresh.alarmSeverity);
        EXPECT_EQ(reused.ts.secPastEpoch, fresh.ts.secPastEpoch);
        EXPECT_EQ(reused.ts.nsec, fresh.ts.nsec);
        EXPECT_EQ(reused.status, fresh.status);
        EXPECT_EQ(reused.beamEventNo, fresh.beamEventNo);
        // Only the value reads copy values (never connected and other classes leave them).
        const bool copied = fresh.dbrDataType >= DBR_STRING && fresh.dbrDataType <= DBR_TIME_DOUBLE;
        for (unsigned int k = 0; copied && k < fresh.nelem; ++k) {
            const ZELK_DATATYPE_UNION &r = reused.val[k], &f = fresh.val[k];
            switch (fresh.dataType) {
            case ZELK_STRING: EXPECT_STREQ(r.str, f.str) << k; break;
            case ZELK_ENUM: EXPECT_EQ(r.us, f.us) << k; break;
            case ZELK_DOUBLE: EXPECT_EQ(r.d, f.d) << k; break;
            default: ADD_FAILURE() << "a kind this table does not fill: " << fresh.dataType;
            }
        }
        // Stays 0 until the enumeration comes up and is 2 from then on. The fresh holder cannot
        // serve for later records, because it never saw the state strings.
        if (h == states) statesSeen = fresh.noStr;
        EXPECT_EQ(reused.noStr, statesSeen);  // kept from the enumeration read earlier
        EXPECT_STREQ(reused.strs[1], statesSeen ? "On" : "");
    }
    // A few of the fills themselves, so that the comparison is not between two empty holders.
    reused.nelem = reused.size;
    {
        RegistryLock lock;
        cs.get<by_handle>().find(text)->getPVDataHolder(reused);
    }
    EXPECT_EQ(reused.nelem, 2u);
    EXPECT_STREQ(reused.val[1].str, "second");
    EXPECT_EQ(reused.ts.secPastEpoch, 77u);
    EXPECT_EQ(reused.dataType, ZELK_STRING);
    // A fill can lower nelem and the holder keeps the lower count, so the count is put back to the
    // full size before asking again.
    reused.nelem = reused.size;
    {
        RegistryLock lock;
        cs.get<by_handle>().find(plain)->getPVDataHolder(reused);
    }
    // The previous fill was the text channel with stamp 77. The plain form has no alarm or stamp,
    // so the fill must reset them to -1 and 0.
    EXPECT_EQ(reused.alarmStatus, -1);
    EXPECT_EQ(reused.ts.secPastEpoch, 0u);
    EXPECT_EQ(reused.beamEventNo, 12345u);
    EXPECT_EQ(reused.status, ECA_TIMEOUT);
    reused.nelem = reused.size;
    {
        RegistryLock lock;
        cs.get<by_handle>().find(wave)->getPVDataHolder(reused);
    }
    EXPECT_EQ(reused.nelem, 3u);
    EXPECT_DOUBLE_EQ(reused.val[2].d, 20.0);
    EXPECT_EQ(reused.alarmSeverity, 2);
    // The plain record left 12345 here just before, so a 0 shows that the event number is written
    // by each of these fills and does not linger.
    EXPECT_EQ(reused.beamEventNo, 0u);
}

}  // namespace
