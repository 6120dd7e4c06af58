/*
 * Applies built events to registry records through `change_eventHandlerArgs` and checks what the
 * record holds afterwards. In the first half an event goes through `store`, which modifies the
 * record under a captured stdout and returns the printed text, and `record` then supplies the
 * fields to compare. The second half skips that path and calls `storeValueEvent` and
 * `storeAnyEvent` directly on records under a `RegistryLock`, to show that the short store either
 * gives the general store's result or declines and changes nothing. The tests share the global
 * registry `cs`, so record handles are the only link between the steps.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "global.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::DbrEvent;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;
using pelmoTest::record;

namespace {

class EventStoreTest : public pelmoTest::RegistryTest {};

// The printed text holds source positions of the `conduitEventHandlerArgs` unit; they are masked
// to `<LINE>` so that the expected strings survive edits there.
std::string store(unsigned int h, DbrEvent& ev) {
    return pelmoTest::maskLineNumbers(captureStdout([&] { modifyRecord(h, change_eventHandlerArgs(ev.args)); }),
                                      {"conduitEventHandlerArgs"});
}

/// A scalar double record holding 1.5 with alarm 3/2 and stamp 100 s, after a TIME event.
unsigned int storedDouble() {
    const unsigned int h = insertRecord("D");
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.status = 3;
    ev.dbr()->tdblval.severity = 2;
    ev.dbr()->tdblval.stamp = epicsTimeStamp{100, 7};
    ev.dbr()->tdblval.value = 1.5;
    store(h, ev);
    // Storing the event raised the flag. Clearing it here lets a caller tell whether its own later
    // event raised it again.
    modifyRecord(h, change_hasNewData(false));
    return h;
}

// The sizes follow from the TIME double layout: 16 bytes stand before the first value, so 1
// element takes 16 + 8 = 24 bytes and 1000 elements take 16 + 8000 = 8016.
TEST_F(EventStoreTest, ValueBufferGrowsOnceToTheTimeSizeOfTheDeliveredCount) {
    const unsigned int h = insertRecord("WF");
    DbrEvent one(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    store(h, one);  // creates the 24-byte buffer
    EXPECT_EQ(record(h).channelRequestMetaData.byteSize, 24u);

    // The order matters. The TIME event comes first and grows the buffer; the plain event then
    // needs 8000 bytes and the STS event 8 + 8000 = 8008, so both fit in 8016 and print nothing.
    for (long type : {DBR_TIME_DOUBLE, DBR_DOUBLE, DBR_STS_DOUBLE}) {
        SCOPED_TRACE(type);
        DbrEvent big(type, 1000, ECA_NORMAL, h);
        // The last element is the one checked, so a copy that stops early or starts at the wrong
        // offset for the class shows up.
        big.values<dbr_double_t>()[999] = 9.25;
        const std::string out = store(h, big);
        if (type == DBR_TIME_DOUBLE) {
            EXPECT_EQ(out,
                      "conduitEventHandlerArgs/<LINE>/change_eventHandlerArgs\n"
                      "CHANGE OF BUFFER SIZE: FROM 24 bytes TO 8016 bytes\n"
                      "Channel-WF ca-name= type=20 type=DBR_TIME_DOUBLE\n");
        } else {
            EXPECT_EQ(out, "");  // every class of the value kind is served by the TIME-sized buffer
        }
        const Conduit c = record(h);
        EXPECT_EQ(c.channelRequestMetaData.byteSize, 8016u);
        EXPECT_EQ(c.channelRequestMetaData.nelem, 1000u);
        EXPECT_EQ(c.channelRequestMetaData.dbrDataType, type);
        EXPECT_EQ(c.channelRegalia.getNelem(), 1000u);
        PVDataHolder pvd(1000);
        // The reader is called on the record inside the registry, not on a copy, so the lock has
        // to cover both the lookup and the call.
        RegistryLock lock;
        cs.get<by_handle>().find(h)->getPVDataHolder(pvd);
        EXPECT_DOUBLE_EQ(pvd.val[999].d, 9.25);
    }
    // A smaller event leaves the native count and the buffer, the description takes the count.
    DbrEvent fewer(DBR_TIME_DOUBLE, 10, ECA_NORMAL, h);
    // 10 elements need only 16 + 80 = 96 bytes, so the 8016-byte buffer stays and no size note is
    // printed.
    EXPECT_EQ(store(h, fewer), "");
    EXPECT_EQ(record(h).channelRegalia.getNelem(), 1000u);
    EXPECT_EQ(record(h).channelRequestMetaData.nelem, 10u);
    EXPECT_EQ(record(h).channelRequestMetaData.byteSize, 8016u);
}

TEST_F(EventStoreTest, FirstBufferIsCreatedWithItsNote) {
    const unsigned int h = insertRecord("NEW");
    DbrEvent ev(DBR_CTRL_DOUBLE, 1, ECA_NORMAL, h);
    // One control double takes 88 bytes: 16 bytes of alarm, precision and units, eight limits of 8
    // bytes, and the value. Nothing existed before, so the size note starts from 0 and the
    // creation note follows it.
    EXPECT_EQ(store(h, ev),
              "conduitEventHandlerArgs/<LINE>/change_eventHandlerArgs\n"
              "CHANGE OF BUFFER SIZE: FROM 0 bytes TO 88 bytes\n"
              "Channel-NEW ca-name= type=34 type=DBR_CTRL_DOUBLE\n"
              "conduitEventHandlerArgs/<LINE>/change_eventHandlerArgs\n"
              "ZELK INTERNAL FUNNY: HOW CAN dataBuffer NOT ALREADY EXIST?\n"
              "CREATING dataBuffer \n");
    EXPECT_EQ(record(h).channelRequestMetaCtrl.byteSize, 88u);
}

TEST_F(EventStoreTest, AlarmAndStampFollowTheClassOfTheEvent) {
    // Each row starts from the record of `storedDouble`, with alarm status 3 and second 100. A
    // plain event clears both to -1 and 0, an STS event brings its alarm but clears the stamp, and
    // a TIME event brings both. A control event leaves both as they were, although its own status
    // is 5.
    const struct {
        long type;
        short expStatus;
        unsigned int expSec;
    } rows[] = {{DBR_DOUBLE, -1, 0}, {DBR_STS_DOUBLE, 5, 0}, {DBR_TIME_DOUBLE, 5, 900}, {DBR_CTRL_DOUBLE, 3, 100}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        // Without a fresh record, a row would see the alarm and stamp left by the row before it,
        // and the kept values of the control row could not be told from leftovers.
        pelmoTest::clearRegistries();
        const unsigned int h = storedDouble();
        DbrEvent ev(r.type, 1, ECA_NORMAL, h);
        ev.dbr()->tdblval.status = 5;  // status and severity open every non-plain structure
        ev.dbr()->tdblval.severity = 1;
        // Only the TIME class has a stamp at this offset; in the other classes these bytes belong
        // to other parts of the structure.
        if (r.type == DBR_TIME_DOUBLE) ev.dbr()->tdblval.stamp = epicsTimeStamp{900, 1};
        store(h, ev);
        const Conduit c = record(h);
        EXPECT_EQ(c.alarmStatus, r.expStatus);
        EXPECT_EQ(c.ts.secPastEpoch, r.expSec);
        EXPECT_TRUE(c.hasNewData);
        // Two types are kept: the type exactly as requested, and the native type derived from it,
        // which is DBR_DOUBLE for the four rows.
        EXPECT_EQ(c.dbrDataType, r.type);
        EXPECT_EQ(c.dataType, DBR_DOUBLE);
        EXPECT_EQ(c.status, ECA_NORMAL);
    }
}

// The store has to return on the status before it looks at the data, since `dbr` is null here. The
// code printed, 152, is the value of ECA_GETFAIL.
TEST_F(EventStoreTest, FailedEventChangesOnlyTheStatus) {
    const unsigned int h = storedDouble();
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_GETFAIL, h);
    ev.args.dbr = nullptr;  // channel access delivers no data with a failure
    EXPECT_EQ(store(h, ev), "change_eventHandlerArgs STATUS IS 152\n"
                            "change_eventHandlerArgs return from method ***IS*** enforced \n");
    const Conduit c = record(h);
    EXPECT_EQ(c.status, ECA_GETFAIL);
    EXPECT_EQ(c.alarmStatus, 3);
    EXPECT_EQ(c.ts.secPastEpoch, 100u);
    EXPECT_FALSE(c.hasNewData);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.5);
}

TEST_F(EventStoreTest, ExhaustedMemoryKeepsTheOldBufferAndDataAndRecordsAllocMem) {
    const unsigned int h = storedDouble();
    // The address is kept to show that the old buffer itself survives, not merely an equal copy of
    // it.
    const db_access_val* before = record(h).dataBuffer;
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    // More bytes than any buffer can record (the count is a long: 32 bits on Windows).
    ev.args.count = static_cast<long>(std::min<long long>(1LL << 40, std::numeric_limits<long>::max()));
    const std::string out = store(h, ev);
    EXPECT_NE(out.find("Virtual memory exhausted for channel  \n"), std::string::npos);
    // Running out of memory is recorded in the record's status, and the process carries on.
    EXPECT_EQ(out.find("Exiting ZELK"), std::string::npos);
    const Conduit c = record(h);
    EXPECT_EQ(c.status, ECA_ALLOCMEM);
    EXPECT_EQ(c.dataBuffer, before);
    EXPECT_EQ(c.channelRequestMetaData.byteSize, 24u);
    // The description and the native count stay at 1 as well. If they took the refused count,
    // later readers would run past the 24-byte buffer.
    EXPECT_EQ(c.channelRequestMetaData.nelem, 1u);
    EXPECT_EQ(c.channelRegalia.getNelem(), 1u);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.5);
    EXPECT_FALSE(c.hasNewData);
}

TEST_F(EventStoreTest, ControlEventsKeepValuesAtTheirPositionAndEnumStatesInTheRecord) {
    const unsigned int h = insertRecord("S");
    DbrEvent ev(DBR_CTRL_SHORT, 3, ECA_NORMAL, h);
    ev.dbr()->cshrtval.upper_disp_limit = 300;
    ev.dbr()->cshrtval.lower_ctrl_limit = -7;
    // The values are 11, 22 and 33, so the third one read back tells its position as well as its
    // content.
    for (int k = 0; k < 3; ++k) ev.values<dbr_short_t>()[k] = static_cast<dbr_short_t>(11 * (k + 1));
    store(h, ev);
    modifyRecord(h, [](Conduit& c) { c.channelRegalia.setZelkConnectionState(IZELK_CS_CONN); });
    PVCtrlHolder pvc(3);
    {
        RegistryLock lock;
        cs.get<by_handle>().find(h)->getPVCtrlHolder(pvc);
    }
    EXPECT_EQ(pvc.val[2].s, 33);
    EXPECT_EQ(pvc.upperDispLimit.s, 300);
    EXPECT_EQ(pvc.lowerCtrlLimit.s, -7);
    EXPECT_FALSE(record(h).channelEnumStrings.held());  // state names only for enumerations

    const unsigned int e = insertRecord("E");
    EXPECT_FALSE(record(e).channelEnumStrings.held());
    // Before an enumeration event has arrived nothing is held, yet the getter still answers, with
    // zero options.
    EXPECT_EQ(record(e).getChannelEnumStrings().getNoOptions(), 0);
    DbrEvent en(DBR_CTRL_ENUM, 1, ECA_NORMAL, e);
    en.dbr()->cenmval.no_str = 3;
    std::strcpy(en.dbr()->cenmval.strs[0], "Low");
    std::strcpy(en.dbr()->cenmval.strs[1], "Mid");
    std::strcpy(en.dbr()->cenmval.strs[2], "High");
    store(e, en);
    const ChannelEnumStrings s = record(e).getChannelEnumStrings();
    EXPECT_EQ(s.noOptions, 3);
    EXPECT_STREQ(s.options[2], "High");
}

// The limit test is strict: 1000000001 is above one second and becomes 0, while 1000000000 is
// kept. The kept value comes second, after a store that left 0, so it cannot be a leftover.
TEST_F(EventStoreTest, NanosecondsBeyondOneSecondAreZeroedExactlyOneSecondIsKept) {
    const unsigned int h = insertRecord("T");
    for (epicsUInt32 ns : {1000000001u, 1000000000u}) {
        DbrEvent ev(DBR_TIME_LONG, 1, ECA_NORMAL, h);
        ev.dbr()->tlngval.stamp = epicsTimeStamp{1, ns};
        store(h, ev);
        EXPECT_EQ(record(h).ts.nsec, ns == 1000000001u ? 0u : 1000000000u);
    }
}

TEST_F(EventStoreTest, ClassNameAndStringsAreStoredTerminatedWithinTheirWidth) {
    const unsigned int h = storedDouble();
    DbrEvent cls(DBR_CLASS_NAME, 1, ECA_NORMAL, h);
    std::memset(cls.storage.data(), 'c', MAX_STRING_SIZE);  // 40 bytes without terminator
    store(h, cls);
    Conduit c = record(h);
    // The last of the 40 bytes is given up for the terminator, which leaves 39 characters.
    EXPECT_EQ(std::strlen(c.channelRegalia.getClassName()), MAX_STRING_SIZE - 1u);
    EXPECT_TRUE(c.hasNewData);
    // A class name carries no alarm or stamp, and unlike a plain value it leaves the stored ones
    // alone.
    EXPECT_EQ(c.alarmStatus, 3);
    EXPECT_EQ(c.ts.secPastEpoch, 100u);

    const unsigned int s = insertRecord("STR");
    DbrEvent str(DBR_TIME_STRING, 2, ECA_NORMAL, s);
    // Two cells of 40 bytes are filled without a terminator between them, so an unterminated copy
    // would read on from one cell into the next.
    std::memset(str.values<char>(), 's', 2 * MAX_STRING_SIZE);
    store(s, str);
    PVDataHolder pvd(2);
    {
        RegistryLock lock;
        cs.get<by_handle>().find(s)->getPVDataHolder(pvd);
    }
    EXPECT_EQ(std::strlen(pvd.val[1].str), MAX_STRING_SIZE - 1u);

    DbrEvent ack(DBR_STSACK_STRING, 1, ECA_NORMAL, s);
    ack.dbr()->sastrval.status = 4;
    // The acknowledge structure has two more fields before its text than the STS string has: the
    // text starts at byte 8 there and at byte 4 here. The checks below read the record through the
    // STS layout, so the store has to move the text, not copy the structure byte for byte.
    reinterpret_cast<dbr_stsack_string*>(ack.storage.data())->severity = 2;
    std::strcpy(reinterpret_cast<dbr_stsack_string*>(ack.storage.data())->value, "acked");
    store(s, ack);
    c = record(s);
    ASSERT_NE(c.stsackBuffer, nullptr);
    EXPECT_EQ(c.stsackBuffer->sstrval.severity, 2);
    EXPECT_STREQ(c.stsackBuffer->sstrval.value, "acked");
    EXPECT_EQ(c.channelRequestMetaSTSACK.zelkDbrType, ZELKNUM::DBR_STSACK);
}

TEST_F(EventStoreTest, TypesWithoutReadableDataTouchNoBuffer) {
    const unsigned int h = storedDouble();
    DbrEvent ev(DBR_PUT_ACKT, 1, ECA_NORMAL, h);
    const std::string put = store(h, ev);
    EXPECT_NE(put.find("ZELK INTERNAL FUNNY: UNKNOWN ZELKNUM::DBR_TYPE= 5\n"), std::string::npos);
    EXPECT_NE(put.find("Method does not support this DBR_TYPE: DBR_PUT_ACKT\n"), std::string::npos);
    DbrEvent odd(DBR_CLASS_NAME, 1, ECA_NORMAL, h);
    // The event is built with a valid type so that its storage is properly sized, and only then
    // given a type number past the last one channel access defines.
    odd.args.type = 45;
    const std::string out = store(h, odd);
    EXPECT_NE(out.find("ZELK INTERNAL FUNNY: UNKNOWN event_handler_args.type= 45\n"), std::string::npos);
    const Conduit c = record(h);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.5);
    EXPECT_EQ(c.channelRequestMetaData.byteSize, 24u);
    // The record still takes the unsupported type number, while value and buffer size stay those
    // of `storedDouble`.
    EXPECT_EQ(c.dbrDataType, 45);
}

// --- the straight-line store of value events against the general one ---------------------------

/// A record whose value buffer holds 8 elements of any value type, with an alarm, a stamp, a
/// native count and a user value that the next store must replace.
unsigned int primedRecord(const char* name) {
    const unsigned int h = insertRecord(name);
    // Strings are the widest elements: 8 of them take 12 + 8 * 40 = 332 bytes, against 16 + 64 =
    // 80 for TIME doubles. With this buffer in place, the later stores of up to 8 elements need no
    // growth.
    DbrEvent prime(DBR_TIME_STRING, 8, ECA_NORMAL, h);
    {
        RegistryLock lock;
        change_eventHandlerArgs(prime.args).storeAnyEvent(*cs.get<4>().find(h));
    }
    modifyRecord(h, [](Conduit& c) {
        c.alarmStatus = 9;
        c.alarmSeverity = 9;
        c.ts = {5, 5};
        // A native count of 2 lies between the counts 1 and 4 used below, so the comparison covers
        // a count that stays as well as one that is raised.
        c.channelRegalia.nelem = 2;
        c.hasNewData = false;
        c.status = ECA_TIMEOUT;
    });
    return h;
}

/// Every field either store writes, and the buffer's bytes.
void expectSameStore(const Conduit& fast, const Conduit& general) {
    EXPECT_EQ(fast.status, general.status);
    EXPECT_EQ(fast.dataType, general.dataType);
    EXPECT_EQ(fast.dbrDataType, general.dbrDataType);
    EXPECT_EQ(fast.zelkDbrType, general.zelkDbrType);
    EXPECT_EQ(fast.hasNewData, general.hasNewData);
    EXPECT_EQ(fast.usrArgs, general.usrArgs);
    EXPECT_EQ(fast.alarmStatus, general.alarmStatus);
    EXPECT_EQ(fast.alarmSeverity, general.alarmSeverity);
    EXPECT_EQ(fast.ts.secPastEpoch, general.ts.secPastEpoch);
    EXPECT_EQ(fast.ts.nsec, general.ts.nsec);
    EXPECT_EQ(fast.channelRegalia.nelem, general.channelRegalia.nelem);
    const ChannelRequestMetaData& a = fast.channelRequestMetaData;
    const ChannelRequestMetaData& b = general.channelRequestMetaData;
    EXPECT_EQ(a.nelem, b.nelem);
    EXPECT_EQ(a.dataType, b.dataType);
    EXPECT_EQ(a.dbrDataType, b.dbrDataType);
    EXPECT_EQ(a.zelkDbrType, b.zelkDbrType);
    EXPECT_EQ(a.usrArg, b.usrArg);
    // The sizes must agree before the bytes are compared, or `memcmp` would read past the shorter
    // buffer. The comparison runs over the whole buffer, so bytes beyond the event's own elements
    // must match too.
    ASSERT_EQ(a.byteSize, b.byteSize);
    EXPECT_EQ(0, std::memcmp(fast.dataBuffer, general.dataBuffer, a.byteSize));
}

TEST_F(EventStoreTest, ValueEventsStoreInAStraightLineAsTheGeneralStoreDoes) {
    // Covers the plain, STS and TIME classes, which lie next to each other in the numbering: 21
    // types with 3 counts each.
    for (long type = DBR_STRING; type <= DBR_TIME_DOUBLE; ++type) {
        for (long count : {1L, 4L, 8L}) {
            SCOPED_TRACE(std::string(dbr_type_to_text(type)) + " x" + std::to_string(count));
            const unsigned int hf = primedRecord("F");
            const unsigned int hg = primedRecord("G");
            // The event names the first record only, but is stored into both, so the user argument
            // compared later is the same on either side.
            DbrEvent ev(type, count, ECA_NORMAL, hf);
            // every byte set (string cells unterminated), alarm 3/2, nanoseconds beyond a second
            for (std::size_t k = 0; k < ev.storage.size(); ++k) ev.storage[k] = static_cast<char>('A' + k % 26);
            if (type >= DBR_STS_STRING) {
                ev.dbr()->tdblval.status = 3;
                ev.dbr()->tdblval.severity = 2;
            }
            if (type >= DBR_TIME_STRING) {
                // With 4 elements the nanoseconds exceed one second and have to be zeroed; with 1
                // and 8 elements the 12 is kept. The stamp sits at the same offset in each TIME
                // structure, so the offset of the double one serves here.
                const epicsTimeStamp stamp{77, count == 4 ? 1000000005u : 12u};
                std::memcpy(ev.storage.data() + offsetof(dbr_time_double, stamp), &stamp, sizeof stamp);
            }
            const change_eventHandlerArgs store(ev.args);
            std::string out;
            {
                RegistryLock lock;
                out = captureStdout([&] {
                    // A true result means that the short store took the event itself; false would
                    // leave the record to the general store.
                    EXPECT_TRUE(store.storeValueEvent(*cs.get<4>().find(hf)));
                    store.storeAnyEvent(*cs.get<4>().find(hg));
                });
            }
            EXPECT_EQ(out, "");
            expectSameStore(record(hf), record(hg));
            pelmoTest::clearRegistries();
        }
    }
}

// A false result must come before the first write, because the caller then hands the same record
// to the general store. The buffer case asks for 16 + 100 * 8 = 816 bytes, more than the 332 that
// `primedRecord` provides.
TEST_F(EventStoreTest, OtherEventsAreLeftToTheGeneralStoreUntouched) {
    struct Case {
        const char* what;
        long type;
        long count;
        int status;
        bool withData;
    };
    const Case cases[] = {
        {"failed event", DBR_TIME_DOUBLE, 1, ECA_GETFAIL, true},
        {"graphic class", DBR_GR_DOUBLE, 1, ECA_NORMAL, true},
        {"control class", DBR_CTRL_LONG, 1, ECA_NORMAL, true},
        {"alarm acknowledge", DBR_STSACK_STRING, 1, ECA_NORMAL, true},
        {"class name", DBR_CLASS_NAME, 1, ECA_NORMAL, true},
        {"buffer too small", DBR_TIME_DOUBLE, 100, ECA_NORMAL, true},
        {"no element", DBR_TIME_DOUBLE, 0, ECA_NORMAL, true},
        {"no data", DBR_TIME_DOUBLE, 1, ECA_NORMAL, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const unsigned int h = primedRecord("R");
        DbrEvent ev(k.type, k.count, k.status, h);
        if (!k.withData) {
            ev.args.dbr = nullptr;
        }
        // The lock ends with the pass, before `primedRecord` takes it again for the next case. The
        // reference below points at the record itself, so the checks see any write the call made.
        RegistryLock lock;
        const Conduit& c = *cs.get<4>().find(h);
        EXPECT_FALSE(change_eventHandlerArgs(ev.args).storeValueEvent(c));
        // These are the marks set by `primedRecord`; a store that wrote anything before declining
        // would have replaced at least one of them.
        EXPECT_EQ(c.status, ECA_TIMEOUT);
        EXPECT_EQ(c.alarmStatus, 9);
        EXPECT_EQ(c.dbrDataType, DBR_TIME_STRING);
    }
    // The short store never creates a buffer, so the first event of a record has to go through the
    // general one.
    const unsigned int bare = insertRecord("B");  // no value buffer yet
    DbrEvent first(DBR_TIME_DOUBLE, 1, ECA_NORMAL, bare);
    RegistryLock lock;
    EXPECT_FALSE(change_eventHandlerArgs(first.args).storeValueEvent(*cs.get<4>().find(bare)));
}

}  // namespace
