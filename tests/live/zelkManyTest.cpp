// The facade over many channels and large arrays: a multi-channel get of 1000 channels with an
// unknown handle among them and with the IOC paused, and one-element reads of a monitored
// 1000-element waveform whose cache holds more than the reads ask for (run under ASan, an
// undersized scratch buffer is an error report); the many-channel get, set (with its wait) and
// cached reads against the same calls made one channel at a time, over mixed outcomes.
//
// This executable's IOC serves the test database plus 1000 ao records "pelmoMany:ao<i>" holding
// their index: the database is written, and named to the harness, before main starts the IOC.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "channelsReady.h"
#include "instant.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "stepByStep.h"
#include "testEnv.h"
#include "zelk.h"
#include "zelkLiveFixture.h"
#include "zelkTestSeams.h"

using pelmoTest::captureStdout;
using pelmoTest::killPausedIoc;
using pelmoTest::maskLineNumbers;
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
            out << "record(calc, \"pelmoMany:count" << i << "\") { field(SCAN, \".1 second\") field(INPA, \"pelmoMany:count"
                << i << " NPP\") field(CALC, \"A+1\") }\n";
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
    std::vector<unsigned int> openMany(const char* stem = "pelmoMany:ao") {
        std::vector<std::string> names;
        for (unsigned int i = 0; i < kMany; ++i) {
            names.push_back(stem + std::to_string(i));
        }
        std::vector<unsigned int> handles;
        EXPECT_EQ(ECA_NORMAL, zelk.open(names, handles));
        // on a loaded host the last of a thousand connections and their first replies can come
        // long after the open: waited for while they still come
        EXPECT_EQ("", pelmoTest::waitForChannelsReady(handles));
        return handles;
    }

    /// The cached read of `list` into `pvd`, in one call or one single read a position (the
    /// result then the first holder status other than 1); the printed lines go to `out`.
    int cacheRead(bool batch, std::vector<unsigned int>& list, std::vector<PVDataHolder>& pvd, std::string& out) {
        const unsigned int n = static_cast<unsigned int>(list.size());
        int result = IZELK_NORMAL;
        out = captureStdout([&] {
            if (batch) {
                result = zelk.getCache(list.data(), n, pvd.data());
                return;
            }
            for (unsigned int i = 0; i < n; ++i) {
                zelk.getCache(list[i], pvd[i]);
                if (result == IZELK_NORMAL && pvd[i].status != IZELK_NORMAL) {
                    result = pvd[i].status;
                }
            }
        });
        return result;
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

/// The single run's text and the batch's, line by line (the first differing line is the one
/// reported); lines that both start with `skipped` are not compared.
void expectSameLines(const std::string& single, const std::string& batch, const char* skipped = nullptr) {
    std::istringstream a(single), b(batch);
    std::string la, lb;
    unsigned int line = 0;
    while (std::getline(a, la)) {
        ++line;
        ASSERT_TRUE(static_cast<bool>(std::getline(b, lb))) << "the batch has fewer lines, from " << line;
        if (skipped != nullptr && la.rfind(skipped, 0) == 0 && lb.rfind(skipped, 0) == 0) {
            continue;
        }
        ASSERT_EQ(la, lb) << "line " << line;
    }
    EXPECT_FALSE(static_cast<bool>(std::getline(b, lb))) << "the batch has more lines";
}

std::string positionsText(const std::vector<unsigned int>& handles, const std::vector<PVDataHolder>& pvd);
std::string recordText(unsigned int handle);

/// What a many-channel get leaves (made by the batch, or `single`: position by position through
/// the single-channel calls): the call's result, its lines, and per position the holder and the
/// record's statuses, request descriptions and get policy.
std::string manyGetOutcome(ZELK& zelk, const std::vector<unsigned int>& handles, bool single = false) {
    std::vector<PVDataHolder> pvd(handles.size());
    int result = 0;
    const unsigned int n = static_cast<unsigned int>(handles.size());
    const std::string out = captureStdout([&] {
        result = single ? pelmoTest::stepByStepManyGet(zelk, handles.data(), n, pvd.data())
                        : zelk.get(handles.data(), n, pvd.data());
    });
    std::ostringstream o;
    o << "result " << result << "\n" << maskLineNumbers(out, {"zelk"}) << positionsText(handles, pvd);
    return o.str();
}

/// Per position the holder and the record's statuses, request descriptions and get policy.
std::string positionsText(const std::vector<unsigned int>& handles, const std::vector<PVDataHolder>& pvd) {
    std::ostringstream o;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        o << i << ": " << pvd[i].status << " " << pvd[i].dataType << " " << pvd[i].nelem;
        if (handles[i] < 1000 && pvd[i].dataType == ZELK_DOUBLE) {
            o << " v=" << pvd[i].val[0].d;
        }
        o << recordText(handles[i]);
    }
    return o.str();
}

/// The record's statuses, request descriptions and get policy, or that there is none.
std::string recordText(unsigned int handle) {
    std::ostringstream o;
    {
        if (cs.find(handle) == cs.end()) {
            o << " no record\n";
            return o.str();
        }
        const Conduit c = record(handle);
        const ChannelRequestStatus& g = c.channelRequestStatusGet;
        const ChannelRequestMetaData& m = c.channelRequestMetaData;
        const ChannelRequestMetaDataClient& k = c.channelRequestMetaDataClient;
        o << " | " << c.status << " " << g.preRequestStatus << " " << g.requestStatus << " " << g.callbackStatus << " "
          << g.messageStatus << " " << g.messageKind << " " << g.callbackProgressKind << " | " << m.dbrDataType << " "
          << m.nelem << " " << m.offset << " " << m.zelkDbrType << " | " << k.dbrDataType << " " << k.nelem << " "
          << k.offset << " " << k.zelkDbrType << " | " << c.channelRequestPolicyGet.getCallbackStatus() << "\n";
    }
    return o.str();
}

/// Element 0 of a value record as a row of first values reads it: the status, the types, the
/// value as text and as a number, and the states.
std::string firstText(PVDataHolder& p) {
    std::ostringstream o;
    o << p.status << " " << p.dataType << " " << p.dataTypeNative << " '" << p.getAsString(0) << "' "
      << p.getAsDouble(0) << " " << p.getAsLong(0) << " " << p.noStr << ":";
    for (int k = 0; k < p.noStr; ++k) {
        o << p.getEnumString(k) << ",";
    }
    return o.str();
}

/// A many-channel get into value records, or into first elements (`first`), as far as a row of
/// first values sees it: the call's result, its lines, per position what firstText shows and the
/// record's statuses, request descriptions and get policy.
std::string firstValuesOutcome(ZELK& zelk, const std::vector<unsigned int>& handles, bool first) {
    const unsigned int n = static_cast<unsigned int>(handles.size());
    std::vector<PVDataHolder> pvd(first ? 0 : n);
    std::vector<FirstElement> e(first ? n : 0);
    if (first) {
        std::memset(e.data(), 0xA5, e.size() * sizeof(FirstElement));  // what the array held before is no part of it
    }
    int result = 0;
    const std::string out = captureStdout(
        [&] { result = first ? zelk.get(handles.data(), n, e.data()) : zelk.get(handles.data(), n, pvd.data()); });
    std::ostringstream o;
    o << "result " << result << "\n" << maskLineNumbers(out, {"zelk"});
    for (unsigned int i = 0; i < n; ++i) {
        PVDataHolder shown(1);
        if (first) {
            shown.val[0] = e[i].value;
            shown.dataType = e[i].dataType;
            shown.dataTypeNative = e[i].dataTypeNative;
            shown.status = e[i].status;
            if (e[i].hasStates) {
                shown.noStr = e[i].noStr;
                std::memcpy(shown.strs, e[i].strs, sizeof shown.strs);
            }
        }
        o << i << ": " << firstText(first ? shown : pvd[i]) << recordText(handles[i]);
    }
    return o.str();
}

TEST_F(ZelkManyLive, ManyGetIntoFirstElementsGivesWhatTheGetIntoValueRecordsGives) {
    auto run = [&](bool first) {
        std::vector<unsigned int> list = {987654u};  // an unknown handle first
        for (const char* name : {"pelmoTest:double", "pelmoTest:long", "pelmoTest:short", "pelmoTest:float",
                                 "pelmoTest:string", "pelmoTest:notANumber", "pelmoTest:enum16", "pelmoTest:enum2",
                                 "pelmoTest:char", "pelmoTest:wfChar", "pelmoTest:wfDouble", "pelmoTest:wfEnum",
                                 "pelmoTest:wfString", "pelmoTest:wfLong"}) {
            list.push_back(open(name));
        }
        unsigned int noRead = 0;  // connects, but no first value comes
        zelk.open("pelmoTest:noread", noRead);
        EXPECT_TRUE(waitFor([&] { return zelk.isChannelConnected(noRead); }, 5000ms));
        unsigned int never = 0;
        zelk.open("pelmoMany:neverThere", never);
        const unsigned int wf = list[11];
        zelk.handleHelper.setNelem(wf, 3);  // the count rule changes the request
        // a window past the values the record holds: element 0 stays as a new record has it
        const unsigned int past = list[14];
        pelmoTest::modifyRecord(past, [](Conduit& c) {
            c.channelRequestMetaData.offset = 1000000;
            c.channelRequestMetaDataClient.offset = 1000000;
        });
        list.insert(list.end(), {noRead, never, list[2], 5555u, list[7]});  // twice, and unknown
        const std::string a = firstValuesOutcome(zelk, list, first);
        const std::string b = firstValuesOutcome(zelk, list, first);  // everything is in the time class now
        zelk.terminate();
        return a + "--\n" + b;
    };
    const std::string records = run(false);
    const std::string first = run(true);
    expectSameLines(records, first);
    // the states of an enumeration are among what was compared
    EXPECT_NE(std::string::npos, records.find(" 16:")) << records;
}

TEST_F(ZelkManyLive, ManyGetMixedOutcomesKeepPerChannelStatusAndTextInBatchAndSingly) {
    auto run = [&](bool batch) {
        std::vector<unsigned int> handles = openMany();
        const unsigned int text = open("pelmoTest:notANumber");
        unsigned int noRead = 0;  // connects, but no first value comes
        zelk.open("pelmoTest:noread", noRead);
        EXPECT_TRUE(waitFor([&] { return zelk.isChannelConnected(noRead); }, 5000ms));
        const unsigned int timed = open("pelmoTest:counter");
        const unsigned int plainMonitored = open("pelmoTest:long");
        const unsigned int wf = open("pelmoTest:wfDouble");
        unsigned int never = 0;
        zelk.open("pelmoMany:neverThere", never);
        // a text read as a number: its reply is a failure
        pelmoTest::modifyRecord(text, [](Conduit& c) {
            c.channelRequestMetaData.dataType = DBF_DOUBLE;
            c.channelRequestMetaData.dbrDataType = DBR_TIME_DOUBLE;
            c.channelRequestMetaData.zelkDbrType = ZELKNUM::DBR_TIME;
        });
        // monitors under GET_FROM_CACHE: one with time stamps serves the read, a plain one does not
        for (unsigned int h : {timed, plainMonitored}) {
            zelk.policyHelper.setChannelGetActionWhenMonitorPolicy(
                h, ChannelGetActionWhenMonitorPolicy(ZELKNUM::GET_FROM_CACHE));
        }
        MonitorPolicy timeMonitor;
        timeMonitor.setZelkDbrType(ZELKNUM::DBR_TIME);
        EXPECT_EQ(ECA_NORMAL, zelk.monitorStart(timed, timeMonitor));
        MonitorPolicy plainMonitor;
        plainMonitor.setZelkDbrType(ZELKNUM::DBR_PRIMITIVE);
        EXPECT_EQ(ECA_NORMAL, zelk.monitorStart(plainMonitored, plainMonitor));
        EXPECT_TRUE(waitFor([&] { return zelk.handleHelper.getNmonitorData(timed) > 0; }, 5000ms));
        // the plain monitor's first event rewrites the record's value description: landing after
        // the gets in one run and before them in the other, it would tell the runs apart
        EXPECT_TRUE(waitFor(
            [&] { return record(plainMonitored).channelRequestMetaData.dbrDataType == DBR_LONG; }, 5000ms));
        zelk.handleHelper.setNelem(wf, 3);  // the count rule changes the request

        std::vector<unsigned int> list = {987654u};  // an unknown handle first
        list.insert(list.end(), handles.begin(), handles.end());
        list.insert(list.begin() + 300, {text, noRead, never, handles[7], timed, plainMonitored, wf, 5555u});
        list.push_back(handles[999]);  // twice
        const std::string first = manyGetOutcome(zelk, list, !batch);
        const std::string second = manyGetOutcome(zelk, list, !batch);  // everything is in the time class now
        std::vector<unsigned int> alone = {987654u};
        const std::string unknownAlone = manyGetOutcome(zelk, alone, !batch);
        zelk.terminate();
        return first + "--\n" + second + "--\n" + unknownAlone;
    };
    const std::string single = run(false);
    const std::string batch = run(true);
    // line by line, but for the monitor's event address in the notice
    expectSameLines(single, batch, "eventID");
    // the outcomes themselves, by the first run's lines
    EXPECT_NE(std::string::npos, single.find("result " + std::to_string(EZELK_INVALID_HANDLE)));
    EXPECT_NE(std::string::npos, single.find(": " + std::to_string(ECA_GETFAIL) + " "));
    EXPECT_NE(std::string::npos, single.find(": " + std::to_string(EZELK_NORDACCESS) + " "));
    EXPECT_NE(std::string::npos, single.find("bundleResponse insert failed due to duplicate handle"));
}

TEST_F(ZelkManyLive, ManyCacheReadGivesWhatTheSingleReadsGive) {
    std::vector<unsigned int> handles = openMany();
    unsigned int never = 0;
    zelk.open("pelmoMany:neverThere", never);
    // a channel whose cache read checks its get: read by the single read in the batch's place
    zelk.policyHelper.setChannelGetCacheWaitPolicy(handles[10], ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_WAIT));
    std::vector<unsigned int> list = {987654u};  // an unknown handle first
    list.insert(list.end(), handles.begin(), handles.end());
    list.insert(list.begin() + 200, {never, 5555u, handles[3]});
    const unsigned int n = static_cast<unsigned int>(list.size());
    // failed writes (cleaned up by the read) and a failed read (kept)
    auto failedRequests = [&] {
        const int statuses[] = {ECA_PUTFAIL, EZELK_NOWTACCESS, ECA_PUTCBINPROG, ECA_TIMEOUT};
        for (unsigned int k = 0; k < 4; ++k) {
            const int st = statuses[k];
            pelmoTest::modifyRecord(handles[5 + k], [st](Conduit& c) { c.status = st; });
        }
    };
    auto outcome = [&](bool batch) {
        failedRequests();
        std::vector<PVDataHolder> pvd(n);
        std::string out;
        const int result = cacheRead(batch, list, pvd, out);
        return "result " + std::to_string(result) + "\n" + out + positionsText(list, pvd);
    };
    const std::string single = outcome(false);
    EXPECT_EQ(single, outcome(true));
    EXPECT_NE(std::string::npos, single.find("result " + std::to_string(EZELK_INVALID_HANDLE)));
}

// The checking policies in one list: verified reads, failed writes cleaned up, a closed-looking
// and a never-connected channel, a record the consistency check must correct, and a get pending
// under the waiting policy, which is waited for (no reply comes: it times out, with its lines)
// where the checking policy without waiting reads the cache at once.
TEST_F(ZelkManyLive, ManyCacheReadUnderCheckingPoliciesGivesWhatTheSingleReadsGive) {
    std::vector<unsigned int> handles = openMany();
    unsigned int never = 0;
    zelk.open("pelmoMany:neverThere", never);
    for (unsigned int k = 0; k < 200; ++k) {
        const ZELKNUM::ChannelGetCacheWaitPolicyKind kind = k < 100 ? ZELKNUM::GET_CACHE_NO_WAIT : ZELKNUM::GET_CACHE_WAIT;
        zelk.policyHelper.setChannelGetCacheWaitPolicy(handles[k], ChannelGetCacheWaitPolicy(kind));
    }
    zelk.policyHelper.setChannelGetCacheWaitPolicy(never, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_WAIT));
    const unsigned int waited = handles[150], notWaited = handles[50], corrected = handles[120];
    std::vector<unsigned int> list = {987654u};
    list.insert(list.end(), handles.begin(), handles.end());
    list.insert(list.begin() + 100, {never, handles[3], 5555u, handles[160]});
    const unsigned int n = static_cast<unsigned int>(list.size());
    auto prepare = [&] {
        const int statuses[] = {ECA_PUTFAIL, EZELK_NOWTACCESS, ECA_PUTCBINPROG, ECA_TIMEOUT};
        for (unsigned int k = 0; k < 4; ++k) {
            const int st = statuses[k];
            for (unsigned int h : {handles[5 + k], handles[105 + k]}) {
                pelmoTest::modifyRecord(h, [st](Conduit& c) { c.status = st; });
            }
        }
        pelmoTest::modifyRecord(handles[170], [](Conduit& c) { c.channelRegalia.zelkConnectionState = IZELK_CS_DISCONN; });
        pelmoTest::modifyRecord(corrected, [](Conduit& c) { c.channelRegalia.connectFlag = false; });
        for (unsigned int h : {waited, notWaited}) {
            pelmoTest::modifyRecord(h, [](Conduit& c) {
                c.channelRequestStatusGet.callbackProgressKind = ZELKNUM::PENDING;
                c.channelTimeoutPolicyGet.setTimeout(0.05);
                c.channelTimeoutPolicyGet.setDeltaTimeout(0.01);
                c.channelTimeoutPolicyGet.setNtries(1);
                c.channelTimeoutPolicyGet.setSelfGoverningTimeout(true);
            });
        }
    };
    auto outcome = [&](bool batch) {
        prepare();
        std::vector<PVDataHolder> pvd(n);
        std::string out;
        const int result = cacheRead(batch, list, pvd, out);
        std::ostringstream o;
        // the wait's own measure of the time it took differs from run to run
        const std::string lines = std::regex_replace(out, std::regex("TimeElapsed [0-9.e+-]+"), "TimeElapsed *");
        o << "result " << result << " status " << zelk.status << "\n" << lines << positionsText(list, pvd);
        for (unsigned int i = 0; i < n; ++i) {
            o << i << ": [" << pvd[i].pv << "][" << pvd[i].pvAlias << "][" << pvd[i].device << "][" << pvd[i].attrib
              << "] " << pvd[i].alarmStatus << " " << pvd[i].alarmSeverity << " " << pvd[i].ts.secPastEpoch << "\n";
        }
        return o.str();
    };
    const std::string single = outcome(false);
    EXPECT_EQ(single, outcome(true));
    // the rules themselves, by the single reads' outcome
    EXPECT_NE(std::string::npos, single.find("No of additional ca_pend_io tries=1"));
    auto holderStatus = [&](unsigned int h) {
        std::vector<PVDataHolder> one(1);
        prepare();
        captureStdout([&] { zelk.getCache(&h, 1, one.data()); });
        return one[0].status;
    };
    EXPECT_EQ(EZELK_TIMEOUT, holderStatus(waited));
    EXPECT_EQ(IZELK_NORMAL, holderStatus(notWaited));
    EXPECT_EQ(IZELK_CS_NEVER_CONN, holderStatus(never));
    EXPECT_EQ(IZELK_CS_DISCONN, holderStatus(handles[170]));
}

TEST_F(ZelkManyLive, TypedManyCacheReadGivesWhatTheReadOfEachPositionGives) {
    std::vector<unsigned int> handles = openMany();
    unsigned int never = 0;
    zelk.open("pelmoMany:neverThere", never);
    const unsigned int wf = open("pelmoTest:wfDouble");
    const unsigned int longValue = open("pelmoTest:long");  // a buffer of another type: converted
    // a channel whose cache read checks its get: read by the single read at its position
    zelk.policyHelper.setChannelGetCacheWaitPolicy(handles[10], ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_WAIT));
    std::vector<unsigned int> list = {987654u};  // an unknown handle first
    list.insert(list.end(), handles.begin(), handles.end());
    list.insert(list.begin() + 200, {never, 5555u, handles[3], wf, longValue});
    const unsigned int n = static_cast<unsigned int>(list.size());
    auto outcome = [&](bool batch, chtype type) {
        // failed writes (cleaned up by the read), a failed read (kept), a client type the read changes
        const int statuses[] = {ECA_PUTFAIL, EZELK_NOWTACCESS, ECA_PUTCBINPROG, ECA_TIMEOUT};
        for (unsigned int k = 0; k < 4; ++k) {
            const int st = statuses[k];
            pelmoTest::modifyRecord(handles[5 + k], [st](Conduit& c) { c.status = st; });
        }
        pelmoTest::modifyRecord(handles[30], [](Conduit& c) { c.channelRequestMetaDataClient.dataType = DBR_LONG; });
        std::vector<double> val(n, -1);
        std::vector<int> st(n, 0);
        std::vector<dbr_short_t> as(n, 7), sev(n, 7);
        std::vector<epicsTimeStamp> ts(n, epicsTimeStamp{1, 1});
        Instant<double> engine;
        int result = 0;
        const std::string out = captureStdout([&] {
            result = batch ? engine.getCache(list.data(), n, type, val.data(), st.data(), as.data(), sev.data(), ts.data())
                           : pelmoTest::stepByStepTypedCacheRead(engine, list.data(), n, type, val.data(), st.data(),
                                                                 as.data(), sev.data(), ts.data());
        });
        std::ostringstream o;
        o << "result " << result << "\n" << out;
        for (unsigned int i = 0; i < n; ++i) {
            o << i << ": " << st[i] << " " << val[i] << " " << as[i] << " " << sev[i] << " " << ts[i].secPastEpoch
              << "." << ts[i].nsec;
            const Conduit c = record(list[i]);
            const ChannelRequestMetaDataClient& k = c.channelRequestMetaDataClient;
            const ChannelRequestMetaData& m = c.channelRequestMetaData;
            o << " | " << c.status << " " << k.dataType << " " << k.dbrDataType << " " << k.zelkDbrType << " " << k.nelem
              << " | " << m.nelem << " " << m.nelemCache << " " << m.offset << " "
              << c.channelRequestStatusGet.preRequestStatus << "\n";
        }
        return o.str();
    };
    for (chtype type : {DBR_TIME_DOUBLE, DBR_DOUBLE}) {
        SCOPED_TRACE(type);
        const std::string single = outcome(false, type);
        EXPECT_EQ(single, outcome(true, type));
        EXPECT_NE(std::string::npos, single.find("result " + std::to_string(EZELK_INVALID_HANDLE)));
    }
}

/// Per position the set's status, and the record's status, put request status, put policy and
/// timeout, client and put descriptions, and the first value in its put buffer.
std::string putPositionsText(const std::vector<unsigned int>& handles, const std::vector<int>& st) {
    std::ostringstream o;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        o << i << ": " << st[i];
        RegistryLock lock;
        const auto it = cs.find(handles[i]);
        if (it == cs.end()) {
            o << " no record\n";
            continue;
        }
        const Conduit& c = *it;
        const ChannelRequestStatus& p = c.channelRequestStatusPut;
        const ChannelRequestPolicy& pol = c.channelRequestPolicyPut;
        const ChannelRequestMetaDataClient& k = c.channelRequestMetaDataClient;
        const ChannelRequestMetaData& m = c.channelRequestMetaPrimitive;
        o << " | " << c.status << " " << p.preRequestStatus << " " << p.requestStatus << " " << p.pendStatus << " "
          << p.callbackStatus << " " << p.messageStatus << " " << p.messageKind << " " << p.hasCallbackInitiated
          << p.hasCallbackTriggered << " " << p.callbackProgressKind << " | " << pol.getWhenToFlushSendBuffer() << " "
          << pol.getWaitKind() << " " << pol.getMethodKind() << " " << pol.getCallbackStatus() << " "
          << c.channelTimeoutPolicyPut.getTimeout() << " | " << k.dataType << " " << k.dbrDataType << " " << k.nelem
          << " " << k.offset << " " << k.zelkDbrType << " | " << m.dataType << " " << m.dbrDataType << " " << m.nelem
          << " " << m.zelkDbrType << " " << m.byteSize;
        if (c.putBuffer != nullptr && m.dbrDataType == DBR_DOUBLE) {
            o << " v=" << c.putBuffer->doubleval;
        } else if (c.putBuffer != nullptr && m.dbrDataType == DBR_ENUM) {
            o << " v=" << c.putBuffer->enmval;
        } else if (c.putBuffer != nullptr && m.dbrDataType == DBR_LONG) {
            o << " v=" << c.putBuffer->longval;
        }
        o << "\n";
    }
    return o.str();
}

/// Channel access refuses the puts of one handle (the put calls' seam); the others are sent.
struct RefusingPuts {
    static unsigned int handle;
    static int putCallback(chtype type, unsigned long count, chid channel, const void* value, pCallback handler,
                           void* usr) {
        if (reinterpret_cast<std::uintptr_t>(usr) == handle) {
            return ECA_PUTFAIL;
        }
        return ca_array_put_callback(type, count, channel, value, handler, usr);
    }
};
unsigned int RefusingPuts::handle = 0;

TEST_F(ZelkManyLive, ManySetMixedOutcomesKeepPerChannelStatusAndTextInBatchAndSingly) {
    auto run = [&](bool batch) {
        std::vector<unsigned int> handles = openMany();
        const unsigned int readOnly = open("pelmoTest:readonly");
        const unsigned int two = open("pelmoTest:enum2");
        const unsigned int sixteen = open("pelmoTest:enum16");
        const unsigned int wf = open("pelmoTest:wfDouble");
        const unsigned int lowest = open("pelmoTest:long");
        unsigned int never = 0;
        zelk.open("pelmoMany:neverThere", never);
        EXPECT_TRUE(waitFor(
            [&] {
                return zelk.handleHelper.getEnumStrings(two).size() == 2 &&
                       zelk.handleHelper.getEnumStrings(sixteen).size() == 16;
            },
            5000ms));
        zelk.handleHelper.setNelem(wf, 3);  // narrowed to one element for the put, then put back
        ChannelRequestPolicy blockingPlain;
        blockingPlain.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::BLOCKING, ZELKNUM::WITHOUT_CALLBACK);
        zelk.policyHelper.setChannelRequestPolicyPut(handles[20], blockingPlain);
        zelk.policyHelper.setChannelRequestDataTypePolicy(lowest,
                                                          ChannelRequestDataTypePolicy(ZELKNUM::LOWEST_DATATYPE));
        // a put left pending (not yet sent) by a designated flush: the next one sends it first
        ChannelRequestPolicy designated;
        designated.setPolicy(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT, ZELKNUM::NON_BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
        zelk.policyHelper.setChannelRequestPolicyPut(handles[1], designated);
        EXPECT_EQ(ECA_NORMAL, zelk.set(handles[1], 1.0));
        RefusingPuts::handle = handles[500];

        std::vector<unsigned int> list = {987654u};  // an unknown handle first
        list.insert(list.end(), handles.begin(), handles.end());
        list.insert(list.begin() + 502, handles[500]);  // twice, refused both times
        list.insert(list.begin() + 302, handles[300]);  // twice, the second put finds the first pending
        list.insert(list.begin() + 200, {readOnly, two, sixteen, wf, never, lowest, 5555u});
        // each ao record is written the value it holds (the later tests read it), the others a
        // value of their own
        std::vector<double> values(list.size(), 1.25);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto k = std::find(handles.begin(), handles.end(), list[i]);
            if (k != handles.end()) {
                values[i] = static_cast<double>(k - handles.begin());
            } else if (list[i] == two) {
                values[i] = 5;
            } else if (list[i] == sixteen) {
                values[i] = 3;
            } else if (list[i] == lowest) {
                values[i] = 123456;
            }
        }
        std::vector<int> st(list.size(), 0);
        zelkTestSeams::PutCalls refusing = zelkTestSeams::channelAccessPutCalls();
        refusing.arrayPutCallback = RefusingPuts::putCallback;
        const zelkTestSeams::PutCalls saved = zelkTestSeams::replacePutCalls(refusing);
        int result = 0;
        const unsigned int n = static_cast<unsigned int>(list.size());
        const std::string out = captureStdout([&] {
            result = batch ? zelk.set(list.data(), n, values.data(), st.data())
                           : pelmoTest::stepByStepManySet(zelk, list.data(), n, values.data(), st.data());
        });
        zelkTestSeams::replacePutCalls(saved);
        int waitResult = 0;
        const std::string waitOut =
            captureStdout([&] { waitResult = zelk.waitForPut(list.data(), static_cast<unsigned int>(list.size())); });
        std::string text = "result " + std::to_string(result) + "\n" + out + "wait " + std::to_string(waitResult) +
                           "\n" + waitOut + putPositionsText(list, st);
        std::vector<unsigned int> alone = {987654u};
        std::vector<int> one(1, 0);
        const double v = 1;
        text += captureStdout([&] { result = zelk.set(alone.data(), 1, &v, one.data()); });
        text += "result " + std::to_string(result) + " " + std::to_string(one[0]) + "\n";
        zelk.terminate();
        return text;
    };
    const std::string single = run(false);
    const std::string batch = run(true);
    expectSameLines(single, batch);
    // the outcomes themselves, by the first run's lines
    EXPECT_NE(std::string::npos, single.find("result " + std::to_string(EZELK_INVALID_HANDLE)));
    EXPECT_NE(std::string::npos, single.find(": " + std::to_string(EZELK_NOWTACCESS) + " "));
    EXPECT_NE(std::string::npos, single.find(": " + std::to_string(EZELK_INVALID_ENUM_INDEX) + " "));
    EXPECT_NE(std::string::npos, single.find(": " + std::to_string(ECA_PUTFAIL) + " "));
    EXPECT_NE(std::string::npos, single.find(": " + std::to_string(IZELK_CS_NEVER_CONN) + " "));
    EXPECT_NE(std::string::npos, single.find("ZELK enabling early flush for previous, pending set method(s) "));
}

// Run under ThreadSanitizer (make test-tsan) this is the check of the many-channel paths against
// the callbacks: 1000 monitors at 10 Hz store their events while many-channel gets, cache reads
// and puts run, and the IOC restarts once meanwhile.
TEST_F(ZelkManyLive, ManyGetWhileMonitorsAndIocRestartHasNoRace) {
    const std::vector<unsigned int> ao = openMany();
    const std::vector<unsigned int> counters = openMany("pelmoMany:count");
    MonitorPolicy timeMonitor;
    timeMonitor.setZelkDbrType(ZELKNUM::DBR_TIME);
    for (unsigned int h : counters) {
        MonitorPolicy mp = timeMonitor;
        ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(h, mp));
    }
    std::vector<PVDataHolder> pvd(kMany), cached(kMany);
    std::vector<double> values(kMany, 1.5);
    std::vector<int> statuses(kMany);
    bool restarted = false;
    const auto start = std::chrono::steady_clock::now();
    captureStdout([&] {
        while (std::chrono::steady_clock::now() - start < 4s) {
            zelk.get(ao.data(), kMany, pvd.data());
            zelk.getCache(counters.data(), kMany, cached.data());
            zelk.set(ao.data(), kMany, values.data(), statuses.data());
            zelk.waitForPut(ao.data(), kMany);
            if (!restarted && std::chrono::steady_clock::now() - start > 1s) {
                TestIoc::instance().restart();
                restarted = true;
            }
        }
    });
    // the thousand channels back, then a get that succeeds
    EXPECT_EQ("", pelmoTest::waitForChannelsReady(ao));
    ASSERT_TRUE(waitFor([&] { return zelk.get(ao.data(), kMany, pvd.data()) == ECA_NORMAL; }, 20000ms));
    const double last = pvd[kMany - 1].val[0].d;  // written again after the restart, or not yet
    EXPECT_TRUE(last == 1.5 || last == kMany - 1) << last;
}

TEST_F(ZelkManyLive, PausedIocThousandChannelGetMarksEveryRecordTimedOut) {
    const std::vector<unsigned int> handles = openMany();
    // each record holds its index again (an earlier test may have written others), read once
    std::vector<double> index(kMany);
    std::vector<int> st(kMany);
    for (unsigned int i = 0; i < kMany; ++i) {
        index[i] = i;
    }
    ASSERT_EQ(ECA_NORMAL, zelk.set(handles.data(), kMany, index.data(), st.data()));
    ASSERT_EQ(ECA_NORMAL, zelk.waitForPut(handles.data(), kMany));
    std::vector<PVDataHolder> before(kMany);
    ASSERT_EQ(ECA_NORMAL, zelk.get(handles.data(), kMany, before.data()));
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

// A C++ program may close a handle on another thread while a many-channel wait runs: the wait
// reads its records without the lock, and must not read the closed one's freed record (under
// ASan a use-after-free) but give its position the closed handle's status. The IOC is paused
// so that the waits last.
TEST_F(ZelkManyLive, PausedIocHandleClosedOnAnotherThreadDuringAManyWaitGivesItsPositionTheClosedStatus) {
    for (const bool put : {false, true}) {
        SCOPED_TRACE(put ? "waitForPut" : "many-channel get");
        const std::vector<unsigned int> handles = openMany();
        ca_client_context* const context = ca_current_context();  // the open's
        ASSERT_NE(nullptr, context);
        const std::vector<unsigned int> list(handles.begin() + 100, handles.begin() + 140);
        ChannelTimeoutPolicy quick;
        quick.setTimeout(1.0);
        quick.setNtries(0);
        for (unsigned int h : list) {
            zelk.policyHelper.setChannelTimeoutPolicyGet(h, quick);
            zelk.policyHelper.setChannelTimeoutPolicyPut(h, quick);
        }
        const unsigned int closed = list[0];  // the first position: the wait looks at it on every pass
        auto pending = [&](unsigned int h) {
            RegistryLock lock;
            const auto it = cs.find(h);
            return it != cs.end() && (put ? it->channelRequestStatusPut : it->channelRequestStatusGet)
                                             .getCallbackProgressKind() == ZELKNUM::PENDING;
        };
        TestIoc::instance().pause();
        std::atomic<int> closeStatus{0};
        std::thread closer([&] {
            ca_attach_context(context);
            // every position is marked before the first request leaves: once all are, the issue
            // pass (microseconds) is long over when the close comes
            waitFor([&] { return std::all_of(list.begin(), list.end(), pending); }, 10000ms);
            std::this_thread::sleep_for(300ms);
            closeStatus = zelk.closeChannel(closed);
            ca_detach_context();
        });
        std::vector<PVDataHolder> pvd(list.size());
        std::vector<double> values(list.size(), 7.0);
        std::vector<int> st(list.size(), 0);
        int result = 0;
        captureStdout([&] {
            if (put) {
                zelk.set(list.data(), static_cast<unsigned int>(list.size()), values.data(), st.data());
                result = zelk.waitForPut(list.data(), static_cast<unsigned int>(list.size()));
            } else {
                result = zelk.get(list.data(), static_cast<unsigned int>(list.size()), pvd.data());
            }
        });
        closer.join();
        TestIoc::instance().resume();
        EXPECT_EQ(ECA_NORMAL, closeStatus.load());
        EXPECT_EQ(EZELK_INVALID_HANDLE, result);  // the first position's, as a closed handle's always is
        if (!put) {
            EXPECT_EQ(EZELK_INVALID_HANDLE, pvd[0].status);
            for (std::size_t i = 1; i < list.size(); ++i) {
                ASSERT_EQ(EZELK_TIMEOUT, pvd[i].status) << i;
            }
        }
        captureStdout([&] { zelk.terminate(); });
    }
}

// Channels that drop while their gets are awaited close in the batch's hold as the single cache
// pass closes them: each holder, record and line as with the batch switched off. The IOC is
// killed during the wait and started again for what follows.
TEST_F(ZelkManyLive, IocKilledDuringAManyGetGivesEveryChannelWhatTheSingleCachePassGives) {
    auto run = [&](bool batch) {
        TestIoc::instance().start();
        const std::vector<unsigned int> handles = openMany();
        ChannelTimeoutPolicy patient;  // the drop, not a timeout, ends the wait
        patient.setTimeout(10.0);
        for (unsigned int h : handles) {
            zelk.policyHelper.setChannelTimeoutPolicyGet(h, patient);
        }
        std::vector<unsigned int> list(handles.begin(), handles.begin() + 40);
        list.insert(list.begin() + 10, {987654u, handles[3]});  // an unknown handle, a handle twice
        TestIoc::instance().pause();
        std::thread killer(killPausedIoc, 300ms);
        const std::string outcome = manyGetOutcome(zelk, list, !batch);
        killer.join();
        zelk.terminate();
        return outcome;
    };
    const std::string single = run(false);
    const std::string batch = run(true);
    TestIoc::instance().start();
    // Channel access tells of a drop twice, on its own thread: each pending get completes with
    // the disconnect, then the connection handler runs. The get's own cache pass may come between
    // the two for the channel told last, in either path, and then meets the drop as the completion
    // gave it (604, the record's get settled) instead of as the handler did (807, the read
    // refused): that position's holder status and record request status are left out.
    auto eitherTelling = [](const std::string& text) {
        static const std::regex told("^([0-9]+): (604|807) ([^|]*)\\| [^|]*\\|");
        std::istringstream in(text);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            out += std::regex_replace(line, told, "$1: drop $3| drop |") + "\n";
        }
        return out;
    };
    EXPECT_EQ(eitherTelling(single), eitherTelling(batch));
    // the drop answers every get (604 in its policy); each holder and record has the failed check
    EXPECT_NE(std::string::npos, single.find("result " + std::to_string(IZELK_CA_OP_CONN_DOWN)));
    EXPECT_NE(std::string::npos, single.find("11: " + std::to_string(IZELK_CA_OP_CONN_DOWN) + " "));
    EXPECT_NE(std::string::npos, single.find("| " + std::to_string(IZELK_CS_DISCONN) + "\n"));
    EXPECT_NE(std::string::npos, single.find("bundleResponse insert failed due to duplicate handle"));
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
