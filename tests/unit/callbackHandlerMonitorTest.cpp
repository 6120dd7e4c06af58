#include <gtest/gtest.h>

#include "captureStdout.h"
#include "global.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::DbrEvent;
using pelmoTest::insertRecord;
using pelmoTest::record;

namespace {

class MonitorHandlerTest : public pelmoTest::RegistryTest {};

// The monitor handlers find their record by the channel's user value; an event without a channel
// names no record. (Events stored into a record are the live tests' part.)
TEST_F(MonitorHandlerTest, FailedEventIsReportedAndAnUnknownChannelChangesNothing) {
    const unsigned int h = insertRecord("MON");
    const struct {
        void (*handler)(event_handler_args);
        const char* name;
    } rows[] = {{MonitorPolicy::callbackHandlerMonitor, "MonitorPolicy::callbackHandlerMonitor"},
                {MonitorPolicy::PyCallbackHandlerMonitor, "MonitorPolicy::PyCallbackHandlerMonitor"},
                {MonitorPolicy::PyCallbackHandlerMonitorData, "MonitorPolicy::PyCallbackHandlerMonitorData"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DbrEvent ev(DBR_TIME_DOUBLE, 1, ECA_GETFAIL, h);
        ev.args.dbr = nullptr;
        const std::string out =
            pelmoTest::maskLineNumbers(captureStdout([&] { r.handler(ev.args); }), {"callbackHandlerMonitor"});
        EXPECT_EQ(out, std::string("callbackHandlerMonitor//<LINE>//") + r.name + "\nStatus=152 for channel \n" +
                           "callbackHandlerMonitor/<LINE>/" + r.name +
                           "\n Internal ZELK ERROR! Unknown Handle! handle=0\n");
    }
    const Conduit c = record(h);
    EXPECT_EQ(c.status, IZELK_CS_NEVER_CONN);
    EXPECT_EQ(c.dataBuffer, nullptr);
}

}  // namespace
