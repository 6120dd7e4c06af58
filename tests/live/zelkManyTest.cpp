// The facade over many channels and large arrays: a multi-channel get of 1000 channels with an
// unknown handle among them and with the IOC paused, and one-element reads of a monitored
// 1000-element waveform whose cache holds more than the reads ask for (run under ASan, an
// undersized scratch buffer is an error report).
//
// This executable's IOC serves the test database plus 1000 ao records "pelmoMany:ao<i>" holding
// their index: the database is written, and named to the harness, before main starts the IOC.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "testEnv.h"
#include "zelk.h"
#include "zelkLiveFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

const unsigned int kMany = 1000;

/// Writes the database and points the harness at it; removes it at exit.
class ManyDatabase {
public:
    ManyDatabase() {
        const std::string here = __FILE__;
        const std::string testDb = here.substr(0, here.rfind("/live/")) + "/ioc/pelmoTest.db";
        path_ = "/tmp/pelmoMany." + std::to_string(getpid()) + ".db";
        std::ifstream in(testDb);
        std::ofstream out(path_);
        out << in.rdbuf();
        for (unsigned int i = 0; i < kMany; ++i) {
            out << "record(ao, \"pelmoMany:ao" << i << "\") { field(VAL, \"" << i << "\") field(PINI, \"YES\") }\n";
        }
        pelmoTest::setEnv("PELMO_IOC_DB", path_.c_str());
    }
    ~ManyDatabase() { std::remove(path_.c_str()); }

private:
    std::string path_;
};
const ManyDatabase manyDatabase;

class ZelkManyLive : public pelmoTest::ZelkLiveFixture {
protected:
    std::vector<unsigned int> openMany() {
        std::vector<std::string> names;
        for (unsigned int i = 0; i < kMany; ++i) {
            names.push_back("pelmoMany:ao" + std::to_string(i));
        }
        std::vector<unsigned int> handles;
        EXPECT_EQ(ECA_NORMAL, zelk.open(names, handles));
        EXPECT_TRUE(waitFor([&] { return zelk.initCallbackComplete(handles.data(), kMany); }, 20000ms));
        return handles;
    }
};

TEST_F(ZelkManyLive, ThousandChannelGetWithAnUnknownHandleFillsEveryOtherRecord) {
    std::vector<unsigned int> handles = openMany();
    handles.insert(handles.begin() + 500, 987654u);
    std::vector<PVDataHolder> pvd(handles.size());
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(handles.data(), static_cast<unsigned int>(handles.size()), pvd.data()));
    for (unsigned int i = 0; i < handles.size(); ++i) {
        if (i == 500) {
            EXPECT_EQ(EZELK_INVALID_HANDLE, pvd[i].status);
            continue;
        }
        const unsigned int index = i < 500 ? i : i - 1;
        ASSERT_EQ(ECA_NORMAL, pvd[i].status) << i;
        ASSERT_DOUBLE_EQ(static_cast<double>(index), pvd[i].val[0].d) << i;
        ASSERT_NE(0u, pvd[i].ts.secPastEpoch) << i;
    }
}

TEST_F(ZelkManyLive, PausedIocThousandChannelGetMarksEveryRecordTimedOut) {
    const std::vector<unsigned int> handles = openMany();
    ChannelTimeoutPolicy quick;
    quick.setTimeout(0.3);
    quick.setNtries(0);
    for (unsigned int h : handles) {
        zelk.policyHelper.setChannelTimeoutPolicyGet(h, quick);
    }
    TestIoc::instance().pause();
    std::vector<PVDataHolder> pvd(kMany);
    captureStdout([&] { EXPECT_EQ(EZELK_TIMEOUT, zelk.get(handles.data(), kMany, pvd.data())); });
    TestIoc::instance().resume();
    for (unsigned int i = 0; i < kMany; ++i) {
        ASSERT_EQ(EZELK_TIMEOUT, pvd[i].status) << i;
        ASSERT_DOUBLE_EQ(static_cast<double>(i), pvd[i].val[0].d) << i;  // the cached value
    }
}

TEST_F(ZelkManyLive, OneElementReadsOfAMonitoredWaveformStayWithinTheirBuffers) {
    const unsigned int wf = open("pelmoTest:wf1000");
    std::vector<double> values(1000);
    for (unsigned int i = 0; i < values.size(); ++i) {
        values[i] = 0.5 + i;
    }
    ASSERT_EQ(ECA_NORMAL, zelk.set(wf, values.data()));
    zelk.policyHelper.setChannelGetActionWhenMonitorPolicy(wf,
                                                           ChannelGetActionWhenMonitorPolicy(ZELKNUM::GET_FROM_CACHE));
    MonitorPolicy timeMonitor;
    timeMonitor.setDataType(DBF_DOUBLE);
    timeMonitor.setZelkDbrType(ZELKNUM::DBR_TIME);
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(wf, timeMonitor));
    ASSERT_TRUE(waitFor(
        [&] {
            PVDataHolder pvd(1000);
            return zelk.getCache(wf, pvd) == ECA_NORMAL && pvd.val[999].d == 999.5;
        },
        5000ms));

    double one = -1;
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    EXPECT_EQ(ECA_NORMAL, zelk.get(wf, one, as, asv, ts));  // served from the cache
    EXPECT_EQ(0.5, one);
    EXPECT_EQ(ECA_NORMAL, zelk.getCache(wf, one));
    EXPECT_EQ(0.5, one);
    long long ll = -1;
    EXPECT_EQ(ECA_NORMAL, zelk.get(wf, ll));
    EXPECT_EQ(0, ll);
    std::string text;
    EXPECT_EQ(ECA_NORMAL, zelk.get(wf, text));
    EXPECT_EQ(0, text.find("0.5"));
    dbr_string_t cell = {};
    EXPECT_EQ(ECA_NORMAL, zelk.getCache(wf, cell));

    // an array read hands over only the client count, whatever the cache holds
    zelk.handleHelper.setNelem(wf, 4);
    double four[4] = {};
    EXPECT_EQ(ECA_NORMAL, zelk.get(wf, four));
    EXPECT_EQ(3.5, four[3]);
    EXPECT_EQ(4u, zelk.handleHelper.getNelemClient(wf));

    PVDataHolder single;
    EXPECT_EQ(ECA_NORMAL, zelk.get(&wf, 1, &single));
    EXPECT_EQ(1u, single.nelem);
    EXPECT_EQ(0.5, single.val[0].d);
}

}  // namespace
