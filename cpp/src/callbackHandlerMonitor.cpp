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

void storeMonitorEvent(const event_handler_args& args, const char* method) {
    // Channel access is asked for the user value (and the name, for a failed event's line) before
    // the registry lock is taken.
    if (args.status != ECA_NORMAL) {
        const char* name = args.chid ? ca_name(args.chid) : nullptr;
        ZELK_POSITION(kUnit, "//", method);
        std::cout << "Status=" << args.status << " for channel " << (name ? name : "") << std::endl;
    }
    const unsigned int handle =
        args.chid ? static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(ca_puser(args.chid))) : 0;
    change_eventHandlerArgs event(args);
    RegistryLock lock;
    const zelkConduit_set_by_hash& idx = cs.get<4>();
    const zelkConduit_set_by_hash::iterator it = idx.find(handle);
    if (it == idx.end()) {
        ZELK_POSITION(kUnit, "/", method);
        std::cout << " Internal ZELK ERROR! Unknown Handle! handle=" << handle << std::endl;
        return;
    }
    inPlace(*it, event);  // the store changes no key: nothing for modify to re-check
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
