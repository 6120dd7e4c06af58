///
/// \file    channelRegalia.cpp
/// \brief   The process-wide table of server host names that ChannelRegalia records point into.
///
#include "channelRegalia.h"

#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

// Constant-initialised, so a connection handler running while the program loads or ends finds it.
std::mutex hostNamesMutex;

/// Never destroyed: a callback thread may still store a host name while the process ends.
std::unordered_set<std::string>& hostNames() {
    static auto* table = new std::unordered_set<std::string>();
    return *table;
}

}  // namespace

const char* ChannelRegalia::internHostName(const char* h) noexcept {
    if (h == nullptr || *h == '\0') {
        return "";
    }
    std::size_t n = zelkBounds::boundedLength(h, CHANNEL_HOSTNAME_SIZE);
    if (n > CHANNEL_HOSTNAME_SIZE - 1u) {
        n = CHANNEL_HOSTNAME_SIZE - 1u;
    }
    try {
        const std::lock_guard<std::mutex> hold(hostNamesMutex);
        // Elements of a node-based set never move, so the text stays where it is for good.
        return hostNames().emplace(h, n).first->c_str();
    } catch (const std::exception&) {  // memory exhausted: the host is then not known
        return "";
    }
}
