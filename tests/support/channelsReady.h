///
/// \file    channelsReady.h
/// \brief   The wait of the many-channel tests for their channels to connect and their
///          connection-time gets to complete: bounded by progress, not by a fixed time, and
///          telling what is missing when it gives up.
///
/// On a loaded host a thousand connections and their four thousand first replies can take far
/// longer than on an idle one, so a fixed limit either fails a healthy run or waits long for a
/// lost one. The wait goes on while the count of connected channels and completed gets grows,
/// and gives up only after a stretch with nothing new.
///
#ifndef PELMO_TEST_CHANNELS_READY_H
#define PELMO_TEST_CHANNELS_READY_H

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "global.h"

namespace pelmoTest {

/// What the registry holds for a list of handles: how far their connections and connection-time
/// gets have come, and (for a report) which ones are missing.
struct ChannelsProgress {
    unsigned int connected = 0;
    unsigned int getsDone = 0;  ///< of the four connection-time gets of each connected channel
    unsigned int missingRecords = 0;
    unsigned int notConnected = 0;
    std::vector<std::string> notConnectedFirst;  ///< "handle name (connection state)"
    unsigned int incomplete = 0;           ///< connected channels with a get not completed
    std::vector<std::string> incompleteFirst;  ///< "handle name: which gets, progress/request status"

    unsigned int units() const { return connected + getsDone; }
    bool ready(std::size_t n) const { return missingRecords == 0 && connected == n && getsDone == 4 * n; }
};

/// One look at the registry, in one hold of its lock; the lists keep only their first `keep`.
inline ChannelsProgress channelsProgress(const std::vector<unsigned int>& handles, std::size_t keep = 0) {
    ChannelsProgress p;
    struct Get {
        const char* name;
        ChannelRequestStatus Conduit::*field;
    };
    static const Get gets[] = {{"value", &Conduit::channelRequestStatusGet},
                               {"ctrl", &Conduit::channelRequestStatusGetCtrl},
                               {"stsack", &Conduit::channelRequestStatusGetSTSACK},
                               {"class", &Conduit::channelRequestStatusGetClassName}};
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    for (unsigned int h : handles) {
        const zelkConduit_set_by_handle::iterator it = idx.find(h);
        if (it == idx.end()) {
            ++p.missingRecords;
            continue;
        }
        if (!it->channelRegalia.connectFlag) {
            if (p.notConnected++ < keep) {
                p.notConnectedFirst.push_back(std::to_string(h) + " " + it->pv + " (state " +
                                              std::to_string(it->channelRegalia.zelkConnectionState) + ")");
            }
            continue;
        }
        ++p.connected;
        unsigned int done = 0;
        for (const Get& g : gets) {
            done += ((*it).*(g.field)).callbackProgressKind >= ZELKNUM::COMPLETE ? 1 : 0;
        }
        p.getsDone += done;
        if (done == 4 || p.incomplete++ >= keep) {
            continue;
        }
        std::string line = std::to_string(h) + " " + it->pv + ":";
        for (const Get& g : gets) {
            const ChannelRequestStatus& s = (*it).*(g.field);
            if (s.callbackProgressKind < ZELKNUM::COMPLETE) {
                line += std::string(" ") + g.name + " " + std::to_string(s.callbackProgressKind) + "/" +
                        std::to_string(s.requestStatus);
            }
        }
        p.incompleteFirst.push_back(line + " (record status " + std::to_string(it->status) + ")");
    }
    return p;
}

/// The report of a wait that gave up.
inline std::string describeMissing(const std::vector<unsigned int>& handles, const ChannelsProgress& p) {
    std::ostringstream o;
    o << handles.size() << " channels: " << p.connected << " connected, " << p.getsDone << " of "
      << 4 * p.connected << " connection-time gets of those completed";
    if (p.missingRecords != 0) {
        o << ", " << p.missingRecords << " handles without a record";
    }
    o << "\n";
    if (p.notConnected != 0) {
        o << p.notConnected << " not connected, first:";
        for (const std::string& h : p.notConnectedFirst) {
            o << " " << h << ",";
        }
        o << "\n";
    }
    if (p.incomplete != 0) {
        o << p.incomplete << " connected with gets not completed (progress/request status), first:\n";
        for (const std::string& line : p.incompleteFirst) {
            o << "  " << line << "\n";
        }
    }
    return o.str();
}

/// Waits until every handle's channel is connected and its four connection-time gets are
/// complete; gives up when `quiet` passes with no channel connecting and no get completing. An
/// empty string when ready, else what is missing.
inline std::string waitForChannelsReady(const std::vector<unsigned int>& handles,
                                        std::chrono::milliseconds quiet = std::chrono::milliseconds(20000)) {
    unsigned int best = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        // looked at every 10 ms, not every 1: each look holds the lock the replies need
        const ChannelsProgress p = channelsProgress(handles);
        if (p.ready(handles.size())) {
            return std::string();
        }
        const auto now = std::chrono::steady_clock::now();
        if (p.units() > best) {
            best = p.units();
            lastProgress = now;
        } else if (now - lastProgress >= quiet) {
            return describeMissing(handles, channelsProgress(handles, 10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace pelmoTest

#endif  // PELMO_TEST_CHANNELS_READY_H
