/*
 * Calls the Channel Access completion handlers directly with events built in memory, then checks
 * what they left in the registry record, what they printed and how many request ends were counted.
 * Most tests start from pendingRecord, which gives a record with a value buffer and open requests;
 * an event then names that record by its handle and carries a status and, unless it failed, data.
 * The count of ends is shared by all threads, so tests measure it against a value read beforehand.
 * The last tests check the sleeping side that waits on this count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "captureStdout.h"
#include "global.h"
#include "methodCallbacks.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::DbrEvent;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;
using pelmoTest::record;

namespace {

// Adds nothing to the registry fixture; a type of its own gives these tests their own suite name.
class CallbackTest : public pelmoTest::RegistryTest {};

// Replaces the source line number in the handlers' messages by a fixed mark, so the expected texts
// survive edits that shift lines in methodCallbacks.
std::string masked(const std::string& s) { return pelmoTest::maskLineNumbers(s, {"methodCallbacks"}); }

/// A record whose get is pending with callback status 42 set by the issuing side.
unsigned int pendingRecord(double value) {
    const unsigned int h = insertRecord("CB");
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.value = value;
    // Using the real handler makes buffer and metadata agree. It also completes the get and sets
    // the new-data flag, which is why both are put back below.
    captureStdout([&] { CALLBACK_ZELK::handlerGet(ev.args); });  // creates the buffer, with its note
    modifyRecord(h, [](Conduit& c) {
        // Only these three requests are opened. A test of the STSACK or class name request has to
        // mark its own as pending.
        for (ChannelRequestStatus* s : {&c.channelRequestStatusGet, &c.channelRequestStatusPut,
                                        &c.channelRequestStatusGetCtrl}) {
            // 42 differs from the event codes used in these tests, so a status read back later
            // shows whether the handler wrote it.
            s->setCallbackStatus(42);
            // The two flags are initiated and triggered: true, false means pending, false, true
            // means complete, and false, false means not initiated.
            s->setCallbackKind(true, false);
        }
        // Cleared so that a later true can only come from the event under test.
        c.hasNewData = false;
    });
    return h;
}

TEST_F(CallbackTest, GetCompletionStoresTheValueMarksCompleteAndSetsNewData) {
    const unsigned int h = pendingRecord(1.0);
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.value = 2.5;
    // The buffer already exists with the right size, so this second event prints nothing.
    EXPECT_EQ(captureStdout([&] { CALLBACK_ZELK::handlerGet(ev.args); }), "");
    const Conduit c = record(h);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 2.5);
    EXPECT_TRUE(c.hasNewData);
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_FALSE(c.channelRequestStatusGet.getHasCallbackInitiated());
    EXPECT_TRUE(c.channelRequestStatusGet.getHasCallbackTriggered());
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackStatus(), ECA_NORMAL);  // the event's status
    EXPECT_EQ(c.channelRequestStatusGet.getMessageKind(), ZELKNUM::FROM_CALLBACK);
    // The put was pending too and must stay so: a get completion may close only its own request.
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackProgressKind(), ZELKNUM::PENDING);
}

// The usual completion (status 1, the get pending) takes a straight line of its own; a
// record whose get is no longer pending takes the general one. Both must leave the same record
// and print the same, for every class and size of event.
TEST_F(CallbackTest, GetCompletionWritesTheSameWhetherItsGetIsPendingOrNot) {
    // The rows vary in class, element type and size. Three doubles in a TIME event take 40 bytes
    // where the record's first event took 24, so that row makes the handler replace the buffer.
    const struct {
        long type;
        long count;
        const char* name;
    } events[] = {{DBR_TIME_DOUBLE, 1, "time double"}, {DBR_STS_DOUBLE, 1, "sts double"},
                  {DBR_DOUBLE, 1, "plain double"},     {DBR_TIME_STRING, 1, "time string"},
                  {DBR_TIME_DOUBLE, 3, "grows buffer"}, {DBR_CTRL_DOUBLE, 1, "ctrl double"}};
    for (const auto& e : events) {
        for (ZELKNUM::CallbackProgressKind before : {ZELKNUM::COMPLETE, ZELKNUM::NOT_INITIATED}) {
            SCOPED_TRACE(std::string(e.name) + ", before " + std::to_string(before));
            // Both records are built anew in each pass and in the same way, so the state of the
            // get, changed next for one of them, is the only difference that could affect the
            // outcome.
            const unsigned int pending = pendingRecord(1.0);
            const unsigned int idle = pendingRecord(1.0);
            modifyRecord(idle, [&](Conduit& c) {
                // Neither state in the loop is pending, so the first flag is false here: COMPLETE
                // gives false, true and NOT_INITIATED gives false, false.
                c.channelRequestStatusGet.setCallbackKind(before == ZELKNUM::PENDING, before == ZELKNUM::COMPLETE);
            });
            std::string out[2];
            const unsigned int hs[2] = {pending, idle};
            for (int k = 0; k < 2; ++k) {
                DbrEvent ev(e.type, e.count, ECA_NORMAL, hs[k]);
                // The header goes in before the fill below. A plain double has no header, its
                // value starts at offset 0, and the fill then overwrites these fields.
                ev.dbr()->tdblval.status = 3;  // where a TIME or STS event has them
                ev.dbr()->tdblval.severity = 2;
                ev.dbr()->tdblval.stamp = {1000, 7};
                // Filling raw bytes from the type's value offset gives both events identical data
                // for any element type, so the buffers can be compared byte by byte. The last 16
                // bytes of the storage are left as they were.
                std::memset(ev.storage.data() + dbr_value_offset[e.type], 'x',
                            ev.storage.size() - 16 - dbr_value_offset[e.type]);
                out[k] = captureStdout([&] { CALLBACK_ZELK::handlerGet(ev.args); });
            }
            EXPECT_EQ(out[0], out[1]);
            const Conduit a = record(pending);
            const Conduit b = record(idle);
            EXPECT_EQ(a.status, b.status);
            EXPECT_EQ(a.alarmStatus, b.alarmStatus);
            EXPECT_EQ(a.alarmSeverity, b.alarmSeverity);
            EXPECT_EQ(a.ts.secPastEpoch, b.ts.secPastEpoch);
            EXPECT_EQ(a.ts.nsec, b.ts.nsec);
            EXPECT_EQ(a.hasNewData, b.hasNewData);
            EXPECT_EQ(a.zelkDbrType, b.zelkDbrType);
            EXPECT_EQ(a.dataType, b.dataType);
            EXPECT_EQ(a.dbrDataType, b.dbrDataType);
            // The record keeps the handle in pointer form. The two handles differ, so this field
            // is checked against each record's own and not against the other.
            EXPECT_EQ(a.usrArgs, reinterpret_cast<void*>(static_cast<std::uintptr_t>(pending)));
            EXPECT_EQ(b.usrArgs, reinterpret_cast<void*>(static_cast<std::uintptr_t>(idle)));
            // A pointer to member runs the same checks over the data and the control metadata; a
            // get that disturbed the control side on one path only would show here.
            for (ChannelRequestMetaData Conduit::*m : {&Conduit::channelRequestMetaData, &Conduit::channelRequestMetaCtrl}) {
                EXPECT_EQ((a.*m).getNelem(), (b.*m).getNelem());
                EXPECT_EQ((a.*m).getDataType(), (b.*m).getDataType());
                EXPECT_EQ((a.*m).getDbrDataType(), (b.*m).getDbrDataType());
                EXPECT_EQ((a.*m).getZelkDbrType(), (b.*m).getZelkDbrType());
                EXPECT_EQ((a.*m).getByteSize(), (b.*m).getByteSize());
            }
            EXPECT_EQ(a.channelRegalia.nelem, b.channelRegalia.nelem);
            // This has to stop the test on a mismatch, because the size is the length of the
            // memcmp that follows and a shorter buffer would be read past its end.
            ASSERT_EQ(a.channelRequestMetaData.getByteSize(), b.channelRequestMetaData.getByteSize());
            EXPECT_EQ(std::memcmp(a.dataBuffer, b.dataBuffer, a.channelRequestMetaData.getByteSize()), 0);
            const ChannelRequestStatus& sa = a.channelRequestStatusGet;
            const ChannelRequestStatus& sb = b.channelRequestStatusGet;
            EXPECT_EQ(sa.getCallbackStatus(), sb.getCallbackStatus());
            EXPECT_EQ(sa.getMessageStatus(), sb.getMessageStatus());
            EXPECT_EQ(sa.getMessageKind(), sb.getMessageKind());
            EXPECT_EQ(sa.getHasCallbackInitiated(), sb.getHasCallbackInitiated());
            EXPECT_EQ(sa.getHasCallbackTriggered(), sb.getHasCallbackTriggered());
            EXPECT_EQ(sa.getCallbackProgressKind(), ZELKNUM::COMPLETE);
            EXPECT_EQ(sb.getCallbackProgressKind(), ZELKNUM::COMPLETE);
            // Two equal records could still be wrong in the same way, so each is also checked on
            // its own.
            EXPECT_TRUE(a.mirrorsAgree());
            EXPECT_TRUE(b.mirrorsAgree());
        }
    }
}

// Complete means that the request has ended, not that it succeeded. The failure is seen in the
// status, and the old value 1.0 stays readable without being flagged as new.
TEST_F(CallbackTest, FailedGetKeepsTheValueSetsStatusAndIsStillComplete) {
    const unsigned int h = pendingRecord(1.0);
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_GETFAIL, h);
    // Channel Access delivers no data with a failed request, so the pointer is cleared to match;
    // the handler must look at the status before it touches the data.
    ev.args.dbr = nullptr;
    captureStdout([&] { CALLBACK_ZELK::handlerGet(ev.args); });
    const Conduit c = record(h);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.0);
    EXPECT_EQ(c.status, ECA_GETFAIL);
    EXPECT_FALSE(c.hasNewData);
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::COMPLETE);
}

TEST_F(CallbackTest, FailedPutIsReportedCompleteAndKeepsItsStatusButNoData) {
    const unsigned int h = pendingRecord(1.0);
    DbrEvent ev(DBR_DOUBLE, 1, ECA_PUTFAIL, h);
    ev.args.dbr = nullptr;
    const std::string out = masked(captureStdout([&] { CALLBACK_ZELK::handlerPut(ev.args); }));
    // The code for a failed put prints as 160: message number 20 shifted left by three bits, with
    // severity 0 in the low bits. The channel name is blank in the text although the record was
    // inserted as CB.
    EXPECT_EQ(out, "methodCallbacks/<LINE>/CALLBACK_ZELK::handlerPut\nStatus=160 for channel \n");
    const Conduit c = record(h);
    EXPECT_EQ(c.status, ECA_PUTFAIL);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackStatus(), ECA_PUTFAIL);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.0);
    // The failed put leaves the pending get alone, so a caller waiting for the get is not released
    // by it.
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::PENDING);
    EXPECT_FALSE(c.hasNewData);
}

TEST_F(CallbackTest, EveryCompletionKeepsTheEventStatusAsTheCallbackStatusOfItsKind) {
    // Each row pairs a handler with the status field it must close. The two control handlers share
    // one field, since they complete the same kind of request.
    const struct {
        void (*handler)(event_handler_args);
        ChannelRequestStatus Conduit::*field;
        long type;
        const char* name;
    } rows[] = {
        {CALLBACK_ZELK::handlerGet, &Conduit::channelRequestStatusGet, DBR_TIME_DOUBLE, "get"},
        {CALLBACK_ZELK::handlerGetCtrl, &Conduit::channelRequestStatusGetCtrl, DBR_CTRL_DOUBLE, "ctrl"},
        {CALLBACK_ZELK::handlerGetCtrlAtConnect, &Conduit::channelRequestStatusGetCtrl, DBR_CTRL_DOUBLE, "ctrl at connect"},
        {CALLBACK_ZELK::handlerGetSTSACK, &Conduit::channelRequestStatusGetSTSACK, DBR_STSACK_STRING, "stsack"},
        {CALLBACK_ZELK::handlerGetClassName, &Conduit::channelRequestStatusGetClassName, DBR_CLASS_NAME, "class"},
        {CALLBACK_ZELK::handlerPut, &Conduit::channelRequestStatusPut, DBR_DOUBLE, "put"},
    };
    for (const auto& r : rows) {
        for (int st : {ECA_NORMAL, ECA_GETFAIL, ECA_DISCONN}) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(st));
            const unsigned int h = pendingRecord(1.0);
            // pendingRecord does not open the STSACK and class name requests, so the row's own
            // request is marked pending here for every kind.
            modifyRecord(h, [&](Conduit& c) { (c.*r.field).setCallbackKind(true, false); });
            DbrEvent ev(r.type, 1, st, h);
            // The failing codes come without data, so each handler is also run with a null data
            // pointer.
            if (st != ECA_NORMAL) {
                ev.args.dbr = nullptr;
            }
            captureStdout([&] { r.handler(ev.args); });
            const ChannelRequestStatus s = record(h).*r.field;
            EXPECT_EQ(s.getCallbackStatus(), st);
            EXPECT_EQ(s.getCallbackProgressKind(), ZELKNUM::COMPLETE);
            // A failed get keeps its code in the record's status as well (the event store puts
            // it there), and so does a failed put.
            EXPECT_EQ(record(h).status, st);
        }
    }
}

// An event can still arrive after its channel was closed. A handler that finds no record for the
// handle has to print the message and stop, without creating a record or touching another one.
TEST_F(CallbackTest, EventForAClosedChannelIsReportedAndChangesNothing) {
    const unsigned int h = pendingRecord(1.0);
    const struct {
        void (*handler)(event_handler_args);
        const char* name;
    } rows[] = {{CALLBACK_ZELK::handlerGet, "CALLBACK_ZELK::handlerGet"},
                {CALLBACK_ZELK::handlerGetCtrl, "CALLBACK_ZELK::handlerGetCtrl"},
                {CALLBACK_ZELK::handlerGetCtrlAtConnect, "CALLBACK_ZELK::handlerGetCtrlAtConnect"},
                {CALLBACK_ZELK::handlerGetSTSACK, "CALLBACK_ZELK::handlerGetSTSACK"},
                {CALLBACK_ZELK::handlerGetClassName, "CALLBACK_ZELK::handlerGetClassName"},
                {CALLBACK_ZELK::handlerPut, "CALLBACK_ZELK::handlerPut"},
                {CALLBACK_ZELK::handlerGetDescription, "CALLBACK_ZELK::handlerGetDescription"},
                {CALLBACK_ZELK::handlerPulseID, "CALLBACK_ZELK::handlerPulseID"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The test inserts a single record, so a handle 100 higher belongs to none. The value 9.0
        // would show up in the check at the end if it were stored in the existing record.
        DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h + 100);
        ev.dbr()->tdblval.value = 9.0;
        const std::string out = masked(captureStdout([&] { r.handler(ev.args); }));
        // The whole output is compared, so nothing may be printed after the message.
        EXPECT_EQ(out, std::string("methodCallbacks/<LINE>/") + r.name +
                           "\n Internal ZELK ERROR! Unknown Handle! handle=" + std::to_string(h + 100) + "\n");
    }
    const Conduit c = record(h);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.0);
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::PENDING);
    EXPECT_FALSE(c.hasNewData);
}

TEST_F(CallbackTest, ConnectionTimeGetsMarkTheirOwnRequestKind) {
    const unsigned int h = pendingRecord(1.0);
    DbrEvent ctrl(DBR_CTRL_DOUBLE, 1, ECA_NORMAL, h);
    ctrl.dbr()->cdblval.precision = 4;
    // The request made at connection time closes the control request, just as handlerGetCtrl does,
    // and fills the control buffer, not the value buffer.
    captureStdout([&] { CALLBACK_ZELK::handlerGetCtrlAtConnect(ctrl.args); });
    DbrEvent cls(DBR_CLASS_NAME, 1, ECA_NORMAL, h);
    // A class name event has no header in front of its text, so the name starts at the first byte
    // of the storage.
    std::strcpy(cls.storage.data(), "ai");
    CALLBACK_ZELK::handlerGetClassName(cls.args);
    const Conduit c = record(h);
    EXPECT_EQ(c.channelRequestStatusGetCtrl.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_EQ(c.channelRequestStatusGetClassName.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    // The user's own get must still be pending: completions from connecting would otherwise look
    // like the answer to it.
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::PENDING);
    EXPECT_EQ(c.ctrlBuffer->cdblval.precision, 4);
    EXPECT_STREQ(c.getClassName(), "ai");
}

TEST_F(CallbackTest, PulseIdEventSetsThePulseNumberOfItsOwnRecordOnly) {
    // The second record would reveal a pulse number written to the wrong handle or kept in one
    // place for all channels.
    const unsigned int other = insertRecord("OTHER");
    const unsigned int h = insertRecord("PULSE");
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.value = 123456789.0;
    captureStdout([&] { CALLBACK_ZELK::handlerPulseID(ev.args); });
    // The number arrives as a double, which holds whole numbers of this size exactly, so the
    // conversion to unsigned loses nothing.
    EXPECT_EQ(record(h).beamEventNo, 123456789u);
    EXPECT_EQ(record(other).beamEventNo, 0u);
    // A failed event leaves the buffer, so the number comes again from the last value.
    DbrEvent bad(DBR_TIME_DOUBLE, 1, ECA_GETFAIL, h);
    bad.args.dbr = nullptr;
    const std::string out = masked(captureStdout([&] { CALLBACK_ZELK::handlerPulseID(bad.args); }));
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the output and allows more text after it. The failed get prints 152, message
    // number 19 shifted left by three bits.
    EXPECT_EQ(out.rfind("methodCallbacks/<LINE>/CALLBACK_ZELK::handlerPulseID\nStatus=152 for channel \n", 0), 0u);
    EXPECT_EQ(record(h).beamEventNo, 123456789u);
}

// A many-channel wait sleeps until the ends it waits for have been counted: each get and put
// completion counts one, after its record shows it (the sleeper looked before the count grew).
TEST_F(CallbackTest, GetAndPutCompletionsEachCountOneEndAfterTheirRecordShowsIt) {
    const unsigned int h = pendingRecord(1.0);
    // Read after pendingRecord, which runs a get completion itself and would otherwise add one to
    // the difference.
    const unsigned long before = requestEnds::seen();
    DbrEvent get(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    captureStdout([&] { CALLBACK_ZELK::handlerGet(get.args); });
    EXPECT_EQ(requestEnds::seen(), before + 1);
    DbrEvent put(DBR_DOUBLE, 1, ECA_PUTFAIL, h);
    put.args.dbr = nullptr;
    captureStdout([&] { CALLBACK_ZELK::handlerPut(put.args); });  // a failed one ends too
    EXPECT_EQ(requestEnds::seen(), before + 2);
    EXPECT_EQ(record(h).getProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_EQ(record(h).putProgressKind(), ZELKNUM::COMPLETE);

    const auto now = std::chrono::steady_clock::now();
    // With the target already reached the call has to return true at once; the deadline an hour
    // away makes sure that the count, not the time, ended it. The next call has a target one too
    // high and a deadline already due, so it returns false without sleeping.
    EXPECT_TRUE(requestEnds::sleepUntil(before + 2, now + std::chrono::hours(1)));  // reached already
    EXPECT_FALSE(requestEnds::sleepUntil(before + 3, now));                         // not, and its time is up
}

// Sleepers with different targets on several threads, and ends counted on another: each sleeper
// is woken once its own target is reached, and none is left waiting for a count that passed it.
TEST_F(CallbackTest, SleepersOnSeveralThreadsEachEndOnceTheirTargetIsReached) {
    // The targets are 50, 100, 150 and 200 above the base, and exactly 200 ends are counted below,
    // so the last sleeper is released by the very last one.
    const unsigned long base = requestEnds::seen();
    const unsigned int kSleepers = 4;
    std::vector<std::thread> sleepers;
    // Sized before any thread starts: each thread writes only its own element and the vector never
    // moves, so no lock is needed.
    std::vector<unsigned long> sawAtEnd(kSleepers, 0);
    for (unsigned int k = 0; k < kSleepers; ++k) {
        // k is copied because the loop goes on changing it while the thread runs. The rest is
        // taken by reference, which holds because all threads are joined before the test ends.
        sleepers.emplace_back([&, k] {
            const unsigned long target = base + 50 * (k + 1);
            // False means only that the time ran out, so the sleeper tries again. A thread that
            // starts late may find its target already passed and must return at once, since no
            // further end may come to wake it.
            while (!requestEnds::sleepUntil(target, std::chrono::steady_clock::now() + std::chrono::hours(1))) {
            }
            sawAtEnd[k] = requestEnds::seen();
        });
    }
    for (unsigned int i = 0; i < 50 * kSleepers; ++i) {
        requestEnds::note();
        // Yielding at every sixteenth end gives sleepers a chance to run while the count lies
        // between two targets.
        if (i % 16 == 0) {
            std::this_thread::yield();
        }
    }
    // Joining comes before the results are read, so every thread has finished writing its element.
    // A lost wake-up would hold the test here.
    for (std::thread& t : sleepers) {
        t.join();
    }
    for (unsigned int k = 0; k < kSleepers; ++k) {
        // At least, not exactly: more ends can be counted between a sleeper's return and its
        // reading of the count.
        EXPECT_GE(sawAtEnd[k], base + 50 * (k + 1));
    }
}

}  // namespace
