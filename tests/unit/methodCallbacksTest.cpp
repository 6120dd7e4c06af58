#include <gtest/gtest.h>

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

class CallbackTest : public pelmoTest::RegistryTest {};

std::string masked(const std::string& s) { return pelmoTest::maskLineNumbers(s, {"methodCallbacks"}); }

/// A record whose get is pending with callback status 42 set by the issuing side.
unsigned int pendingRecord(double value) {
    const unsigned int h = insertRecord("CB");
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.value = value;
    captureStdout([&] { CALLBACK_ZELK::handlerGet(ev.args); });  // creates the buffer, with its note
    modifyRecord(h, [](Conduit& c) {
        for (ChannelRequestStatus* s : {&c.channelRequestStatusGet, &c.channelRequestStatusPut,
                                        &c.channelRequestStatusGetCtrl}) {
            s->setCallbackStatus(42);
            s->setCallbackKind(true, false);
        }
        c.hasNewData = false;
    });
    return h;
}

TEST_F(CallbackTest, GetCompletionStoresTheValueMarksCompleteAndSetsNewData) {
    const unsigned int h = pendingRecord(1.0);
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.value = 2.5;
    EXPECT_EQ(captureStdout([&] { CALLBACK_ZELK::handlerGet(ev.args); }), "");
    const Conduit c = record(h);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 2.5);
    EXPECT_TRUE(c.hasNewData);
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_FALSE(c.channelRequestStatusGet.getHasCallbackInitiated());
    EXPECT_TRUE(c.channelRequestStatusGet.getHasCallbackTriggered());
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackStatus(), ECA_NORMAL);  // the event's status
    EXPECT_EQ(c.channelRequestStatusGet.getMessageKind(), ZELKNUM::FROM_CALLBACK);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackProgressKind(), ZELKNUM::PENDING);
}

TEST_F(CallbackTest, FailedGetKeepsTheValueSetsStatusAndIsStillComplete) {
    const unsigned int h = pendingRecord(1.0);
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_GETFAIL, h);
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
    EXPECT_EQ(out, "methodCallbacks/<LINE>/CALLBACK_ZELK::handlerPut\nStatus=160 for channel \n");
    const Conduit c = record(h);
    EXPECT_EQ(c.status, ECA_PUTFAIL);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackStatus(), ECA_PUTFAIL);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_DOUBLE_EQ(c.dataBuffer->tdblval.value, 1.0);
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::PENDING);
    EXPECT_FALSE(c.hasNewData);
}

TEST_F(CallbackTest, EveryCompletionKeepsTheEventStatusAsTheCallbackStatusOfItsKind) {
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
            modifyRecord(h, [&](Conduit& c) { (c.*r.field).setCallbackKind(true, false); });
            DbrEvent ev(r.type, 1, st, h);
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
        DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h + 100);
        ev.dbr()->tdblval.value = 9.0;
        const std::string out = masked(captureStdout([&] { r.handler(ev.args); }));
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
    captureStdout([&] { CALLBACK_ZELK::handlerGetCtrlAtConnect(ctrl.args); });
    DbrEvent cls(DBR_CLASS_NAME, 1, ECA_NORMAL, h);
    std::strcpy(cls.storage.data(), "ai");
    CALLBACK_ZELK::handlerGetClassName(cls.args);
    const Conduit c = record(h);
    EXPECT_EQ(c.channelRequestStatusGetCtrl.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_EQ(c.channelRequestStatusGetClassName.getCallbackProgressKind(), ZELKNUM::COMPLETE);
    EXPECT_EQ(c.channelRequestStatusGet.getCallbackProgressKind(), ZELKNUM::PENDING);
    EXPECT_EQ(c.ctrlBuffer->cdblval.precision, 4);
    EXPECT_STREQ(c.getClassName(), "ai");
}

TEST_F(CallbackTest, PulseIdEventSetsThePulseNumberOfItsOwnRecordOnly) {
    const unsigned int other = insertRecord("OTHER");
    const unsigned int h = insertRecord("PULSE");
    DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_NORMAL, h);
    ev.dbr()->tdblval.value = 123456789.0;
    captureStdout([&] { CALLBACK_ZELK::handlerPulseID(ev.args); });
    EXPECT_EQ(record(h).beamEventNo, 123456789u);
    EXPECT_EQ(record(other).beamEventNo, 0u);
    // A failed event leaves the buffer, so the number comes again from the last value.
    DbrEvent bad(DBR_TIME_DOUBLE, 1, ECA_GETFAIL, h);
    bad.args.dbr = nullptr;
    const std::string out = masked(captureStdout([&] { CALLBACK_ZELK::handlerPulseID(bad.args); }));
    EXPECT_EQ(out.rfind("methodCallbacks/<LINE>/CALLBACK_ZELK::handlerPulseID\nStatus=152 for channel \n", 0), 0u);
    EXPECT_EQ(record(h).beamEventNo, 123456789u);
}

}  // namespace
