///
/// \file    connectCallbacks.cpp
/// \brief   The access-rights handler installed on every channel, and the channel-access exception
///          handler kept ready for installation. Both run on channel-access threads.
///
#include <cstdint>
#include <cstdio>
#include <iostream>

#include <db_access.h>

#include "connect.h"
#include "zelkDataTypes.h"
#include "zelkWall.h"

namespace {

void storeAccessRights(const access_rights_handler_args& args) {
    // Every channel is created with its handle as user value.
    const unsigned int handle = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(ca_puser(args.chid)));
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return;  // the record was removed meanwhile
    }
    idx.modify(it, change_accessRightsHandlerArgs(args));
}

void printException(const exception_handler_args& args);

}  // namespace

void Connect::callbackHandlerAccessRights(struct access_rights_handler_args args) {
    zelkCallbackWall("Connect::callbackHandlerAccessRights", [&] { storeAccessRights(args); });
}

void Connect::callbackHandlerException(struct exception_handler_args args) {
    zelkCallbackWall("Connect::callbackHandlerException", [&] { printException(args); });
}

namespace {

void printException(const exception_handler_args& args) {
    static const char* const kHint = "Possibly an IOC has been switched off or is rebooting.";
    char text[512];
    const char* context = args.ctx != nullptr ? args.ctx : "";
    if (args.chid != nullptr) {
        const unsigned int handle =
            static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(ca_puser(args.chid)));
        const char* name = ca_name(args.chid);
        std::snprintf(text, sizeof text, "%s with request handle=%u, channel=%s, op=%ld, datatype=%s, count=%ld. %s",
                      context, handle, name != nullptr ? name : "", args.op, zelkDbrTypeText(args.type), args.count,
                      kHint);
    } else {
        std::snprintf(text, sizeof text, "%s with channel=%s, op=%ld, datatype=%s, count=%ld. %s\n", context,
                      "unknown", args.op, zelkDbrTypeText(args.type), args.count, kHint);
    }
    // Printed, not handed to ca_signal: for an error severity that aborts the host process.
    std::cout << "CA.Client.Exception..............................................." << std::endl;
    std::cout << "    Status: \"" << ca_message(args.stat) << "\"" << std::endl;
    std::cout << "    Context: \"" << text << "\"" << std::endl;
    std::cout << ".................................................................." << std::endl;
}

}  // namespace
