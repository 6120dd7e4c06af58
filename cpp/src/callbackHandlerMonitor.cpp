///
/// \file    callbackHandlerMonitor.cpp
/// \brief   The monitor handlers: each event is stored into the record of the channel whose user
///          value (the handle given at channel creation) names it, and marks it as holding new
///          data. No request status changes: a monitor event is no request.
///
#include <cstdint>

#include "global.h"
#include "policies.h"
#include "zelkPosition.h"
#include "zelkWall.h"

namespace {

const char* const kUnit = "callbackHandlerMonitor";

unsigned int handleOf(void* userValue) {
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(userValue));
}

/// The record of `handle`, under the registry lock, or null; the lines that a store touches are
/// asked for at once (events visit a thousand records in turn, each one cold).
const Conduit* findAndPrefetch(unsigned int handle) {
    const zelkConduit_set_by_hash& idx = cs.get<4>();
    const zelkConduit_set_by_hash::const_iterator it = idx.find(handle);
    if (it == idx.end()) {
        return nullptr;
    }
    change_eventHandlerArgs::prefetch(*it);
    return &*it;
}

void storeMonitorEvent(const event_handler_args& args, const char* method) {
    // Channel access is asked for the name of a failed event's channel before the registry lock
    // is taken.
    if (args.status != ECA_NORMAL) {
        const char* name = args.chid ? ca_name(args.chid) : nullptr;
        ZELK_POSITION(kUnit, "//", method);
        std::cout << "Status=" << args.status << " for channel " << (name ? name : "") << std::endl;
    }
    change_eventHandlerArgs event(args);
    if (args.chid != nullptr && args.usr != nullptr) {
        // The subscription's argument is the handle unless its caller chose another (or none, for
        // a monitor asked for before its channel connected). Every channel is created with its
        // record's handle as user value, and a closed record lets go of its channel, so a record
        // that holds this very channel is the one that user value names: channel access need not
        // be asked for it (under its own lock, on a line of its own).
        RegistryLock lock;
        const Conduit* c = findAndPrefetch(handleOf(args.usr));
        if (c != nullptr && c->channelRegalia.channelID == args.chid) {
            inPlace(*c, event);  // the store changes no key: nothing for modify to re-check
            return;
        }
    }
    // Otherwise the channel's own user value, asked outside the registry lock.
    const unsigned int handle = args.chid ? handleOf(ca_puser(args.chid)) : 0;
    RegistryLock lock;
    const Conduit* c = findAndPrefetch(handle);
    if (c == nullptr) {
        ZELK_POSITION(kUnit, "/", method);
        std::cout << " Internal ZELK ERROR! Unknown Handle! handle=" << handle << std::endl;
        return;
    }
    inPlace(*c, event);
}

}  // namespace

void MonitorPolicy::callbackHandlerMonitor(struct event_handler_args args) {
    const char* method = "MonitorPolicy::callbackHandlerMonitor";
    zelkCallbackWall(method, [&] { storeMonitorEvent(args, method); });
}

void MonitorPolicy::PyCallbackHandlerMonitor(struct event_handler_args args) {
    const char* method = "MonitorPolicy::PyCallbackHandlerMonitor";
    zelkCallbackWall(method, [&] { storeMonitorEvent(args, method); });
}

void MonitorPolicy::PyCallbackHandlerMonitorData(struct event_handler_args args) {
    const char* method = "MonitorPolicy::PyCallbackHandlerMonitorData";
    zelkCallbackWall(method, [&] { storeMonitorEvent(args, method); });
}
