// Opens the channels named on the command line (by default a few of the demo IOC's), waits for the
// values the library reads when a channel connects, and prints each channel's value, units,
// precision, alarm and time stamp (UTC).
//   example_openAndRead [NAME ...]
// Exit status: 0 when every channel connected, 1 when one did not, 2 without a channel-access
// context. The channels are found through the usual EPICS_CA_* environment (tests/ioc/run-with-ioc
// sets it for a test IOC).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <epicsTime.h>

#include "PVHolder.h"
#include "connect.h"
#include "global.h"
#include "handleHelper.h"

namespace {

const char* const kDemoNames[] = {"pelmoTest:double", "pelmoTest:long", "pelmoTest:enum16", "pelmoTest:string",
                                  "pelmoTest:wfDouble"};
const unsigned int kMaxValuesShown = 8;
const double kValueWaitSeconds = 3.0;

/// The record's value, alarm and time stamp, copied under the registry lock: channel-access
/// threads change the record's buffers under it.
PVDataHolder valueOf(unsigned int handle, unsigned int n) {
    PVDataHolder pvd(n);
    pvd.hasAlarm = true;
    pvd.hasTS = true;
    RegistryLock lock;
    auto it = cs.get<by_handle>().find(handle);
    if (it != cs.get<by_handle>().end()) {
        it->getPVDataHolder(pvd);
    }
    return pvd;
}

/// "2026-12-26 16:31:48.123456789 UTC", or "none" for a record no value reached.
std::string utcText(const epicsTimeStamp& ts) {
    if (ts.secPastEpoch == 0 && ts.nsec == 0) {
        return "none";
    }
    const std::time_t seconds = static_cast<std::time_t>(ts.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
    std::tm utc{};
    char text[64] = "";
    // epicsTime_gmtime: gmtime_r where there is one, the Windows form elsewhere.
    if (epicsTime_gmtime(&seconds, &utc) != epicsTimeOK || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) {
        return "invalid";
    }
    char full[96];
    std::snprintf(full, sizeof full, "%s.%09u UTC", text, static_cast<unsigned>(ts.nsec));
    return full;
}

void printChannel(HandleHelper& helper, const std::string& name, unsigned int handle) {
    const unsigned int n = std::max(1u, helper.getNelemNative(handle));
    PVDataHolder pvd = valueOf(handle, n);
    std::string units;
    short precision = 0;
    helper.getUnits(handle, units);
    helper.getPrecision(handle, precision);

    std::printf("%s\n", name.c_str());
    std::printf("  value     :");
    const unsigned int shown = std::min(pvd.getNelem(), kMaxValuesShown);
    const bool floating = pvd.getDataType() == ZELK_DOUBLE || pvd.getDataType() == ZELK_FLOAT;
    for (unsigned int i = 0; i < shown; ++i) {
        // A record without a precision (0) would round away its fraction: shortest form then.
        if (floating && precision > 0) {
            std::printf(" %.*f", std::min<int>(precision, 17), pvd.getAsDouble(i));
        } else if (floating) {
            std::printf(" %g", pvd.getAsDouble(i));
        } else {
            std::printf(" %s", pvd.getAsString(i).c_str());
        }
    }
    if (pvd.getNelem() > shown) {
        std::printf(" ... (%u elements)", pvd.getNelem());
    }
    std::printf("\n  units     : %s\n", units.empty() ? "(none)" : units.c_str());
    std::printf("  precision : %d\n", precision);
    std::printf("  alarm     : %s / %s\n", pvd.getAlarmStatusAsString().c_str(),
                pvd.getAlarmSeverityAsString().c_str());
    std::printf("  time stamp: %s\n", utcText(pvd.getEpicsTimeStamp()).c_str());
}

int run(const std::vector<std::string>& names) {
    Connect zelk;
    if (zelk.init() != ECA_NORMAL) {
        std::fprintf(stderr, "no channel-access context\n");
        return 2;
    }
    std::vector<unsigned int> handles;
    try {
        zelk.open(names, handles);  // waits for the connections, up to the open timeout
    } catch (const std::exception& e) {
        std::fprintf(stderr, "open failed: %s\n", e.what());
        zelk.terminate();
        return 1;
    }

    HandleHelper helper;
    std::vector<unsigned int> connected;
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (helper.isChannelConnected(handles[i])) {
            connected.push_back(handles[i]);
        } else {
            missing.push_back(names[i]);
        }
    }
    // The connection-time gets (value, units and precision) complete shortly after connecting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kValueWaitSeconds);
    while (!zelk.initCallbackComplete(connected)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "some values did not arrive within %.0f s\n", kValueWaitSeconds);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    for (std::size_t i = 0; i < names.size(); ++i) {
        if (helper.isChannelConnected(handles[i])) {
            printChannel(helper, names[i], handles[i]);
        }
    }
    for (const std::string& name : missing) {
        std::fprintf(stderr, "%s: not connected (is its IOC running, and EPICS_CA_ADDR_LIST set?)\n", name.c_str());
    }
    zelk.terminate();
    return missing.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names(argv + 1, argv + argc);
    if (names.empty()) {
        names.assign(std::begin(kDemoNames), std::end(kDemoNames));
    }
    try {
        return run(names);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example_openAndRead: %s\n", e.what());
        return 2;
    }
}
