// A program of the library's users, written against the facade `ZELK` alone: it opens the
// channels named on the command line by name (by default a few of the demo IOC's), writes the
// values given as NAME=VALUE and reads each back with a typed get, then reads every channel in one
// many-channel get into value records and prints value, units, precision, alarm and time stamp
// (UTC), and closes the channels.
//   example_openAndRead [NAME | NAME=VALUE ...]
// A VALUE is text, which the library converts to the channel's own type. Exit status: 0 when
// every channel connected and every write and read succeeded, 1 when one did not, 2 without a
// channel-access context. The channels are found through the usual EPICS_CA_* environment
// (tests/ioc/run-with-ioc sets it for a test IOC).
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

#include "zelk.h"

namespace {

const char* const kDemoArguments[] = {"pelmoTest:double", "pelmoTest:long",   "pelmoTest:enum16",
                                      "pelmoTest:string", "pelmoTest:wfDouble", "pelmoTest:setpoint=2.5"};
const unsigned int kMaxValuesShown = 8;

struct Write {
    std::string name;
    std::string value;
};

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

/// Writes the text and reads the channel back in a type of the caller's: a double for a numeric
/// channel, text otherwise. A put and a get of one channel travel in order on its circuit, so the
/// get sees the value even though the put does not wait (the default), once the gets the library
/// sends at connection have been answered (see main).
bool writeAndReadBack(ZELK& zelk, unsigned int handle, const Write& w) {
    int s = zelk.set(handle, w.value);
    if (s != ECA_NORMAL) {
        std::fprintf(stderr, "%s: write of %s failed: %s\n", w.name.c_str(), w.value.c_str(), zelk.zelkStatus.asString(s).c_str());
        return false;
    }
    ChannelRegalia info;
    zelk.getChannelInfo(handle, info);
    std::string back;
    if (info.getDataType() == DBF_STRING || info.getDataType() == DBF_ENUM) {
        s = zelk.get(handle, back);
    } else {
        dbr_double_t v = 0;
        s = zelk.get(handle, v);
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        back = text;
    }
    if (s != ECA_NORMAL) {
        std::fprintf(stderr, "%s: read-back failed: %s\n", w.name.c_str(), zelk.zelkStatus.asString(s).c_str());
        return false;
    }
    std::printf("%s <- %s, read back %s\n", w.name.c_str(), w.value.c_str(), back.c_str());
    return true;
}

void printChannel(PVDataHolder& pvd, const PVCtrlHolder& ctrl) {
    std::printf("%s\n", pvd.getPV());
    std::printf("  value     :");
    const unsigned int shown = std::min(pvd.getNelem(), kMaxValuesShown);
    const bool floating = pvd.getDataType() == ZELK_DOUBLE || pvd.getDataType() == ZELK_FLOAT;
    const short precision = ctrl.getPrecision();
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
    const std::string units = ctrl.getUnits();
    std::printf("\n  units     : %s\n", units.empty() ? "(none)" : units.c_str());
    std::printf("  precision : %d\n", precision);
    std::printf("  alarm     : %s / %s\n", pvd.getAlarmStatusAsString().c_str(),
                pvd.getAlarmSeverityAsString().c_str());
    std::printf("  time stamp: %s\n", utcText(pvd.getEpicsTimeStamp()).c_str());
}

int run(const std::vector<std::string>& arguments) {
    std::vector<std::string> names;
    std::vector<Write> writes;
    for (const std::string& a : arguments) {
        // '=' is not a character of channel names
        const std::string::size_type eq = a.find('=');
        names.push_back(a.substr(0, eq));
        if (eq != std::string::npos) {
            writes.push_back({a.substr(0, eq), a.substr(eq + 1)});
        }
    }

    ZELK zelk;
    if (zelk.init() != ECA_NORMAL) {
        std::fprintf(stderr, "no channel-access context\n");
        return 2;
    }
    std::vector<unsigned int> handles;
    try {
        zelk.open(names, handles);  // one wait for all of them, up to the open timeout
    } catch (const std::exception& e) {
        std::fprintf(stderr, "open failed: %s\n", e.what());
        zelk.terminate();
        return 1;
    }

    // The library asks each channel for its value and control data when it connects; a get of a
    // channel whose first reply is still on its way is answered by that reply, from before any
    // write below. A list open does not wait for them (a single open does): wait here, briefly.
    for (int tries = 0; tries < 1000 && !zelk.initCallbackComplete(handles); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    bool allGood = true;
    std::vector<unsigned int> connected;
    std::vector<PVDataHolder> values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!zelk.isChannelConnected(handles[i])) {
            std::fprintf(stderr, "%s: not connected (is its IOC running, and EPICS_CA_ADDR_LIST set?)\n",
                         names[i].c_str());
            allGood = false;
            continue;
        }
        ChannelRegalia info;
        zelk.getChannelInfo(handles[i], info);
        connected.push_back(handles[i]);
        values.emplace_back(std::max(1u, info.getNelem()));  // room for the whole waveform
    }

    for (const Write& w : writes) {
        const auto at = std::find(names.begin(), names.end(), w.name);
        const unsigned int h = handles[static_cast<std::size_t>(at - names.begin())];
        if (zelk.isChannelConnected(h) && !writeAndReadBack(zelk, h, w)) {
            allGood = false;
        }
    }

    if (!connected.empty()) {
        // One request per channel, all sent before the one wait: value, alarm and time stamp.
        zelk.get(connected.data(), static_cast<unsigned int>(connected.size()), values.data());
    }
    for (std::size_t i = 0; i < connected.size(); ++i) {
        PVCtrlHolder ctrl;  // units and precision
        zelk.getCtrl(connected[i], ctrl);
        if (values[i].getStatus() != ECA_NORMAL) {
            std::fprintf(stderr, "%s: get failed: %s\n", values[i].getPV(),
                         zelk.zelkStatus.asString(values[i].getStatus()).c_str());
            allGood = false;
            continue;
        }
        printChannel(values[i], ctrl);
    }

    zelk.closeChannels(handles);
    zelk.terminate();
    return allGood ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        arguments.assign(std::begin(kDemoArguments), std::end(kDemoArguments));
    }
    try {
        return run(arguments);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example_openAndRead: %s\n", e.what());
        return 2;
    }
}
