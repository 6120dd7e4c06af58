///
/// \file    methodCallbacks.cpp
/// \brief   Completion handlers of gets and puts issued with the library's default callback, the
///          connection-time gets and the pulse-id monitor.
///
#include "methodCallbacks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "global.h"
#include "zelkPosition.h"
#include "zelkWall.h"

namespace {

const char* const kUnit = "methodCallbacks";

/// The channel-access name for messages; read before the registry lock is taken.
const char* channelName(chid ch) {
    const char* n = ch ? ca_name(ch) : nullptr;
    return n ? n : "";
}

unsigned int handleOf(const event_handler_args& args) {
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(args.usr));
}

/// The record of `handle`, by the index or, should the index miss, by walking the registry.
/// Called under the registry lock.
zelkConduit_set_by_handle::iterator findRecord(unsigned int handle, const char* method, const char* walkText,
                                               bool& found) {
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    const zelkConduit_set_by_hash& hashed = cs.get<4>();
    const zelkConduit_set_by_hash::iterator h = hashed.find(handle);  // no tree walk per completion
    found = h != hashed.end();
    if (found) {
        return cs.project<by_handle>(h);
    }
    if (walkText == nullptr) {
        return idx.end();
    }
    for (zelkConduit_set_by_handle::iterator w = idx.begin(); w != idx.end(); ++w) {
        if (w->handle == handle) {
            ZELK_POSITION(kUnit, "/", method);
            std::cout << " INFORMATION to author: MATCHed Handle= " << handle << " to PV= " << w->pv << std::endl;
            std::cout << " by looping through " << walkText
                      << "::iterator, since the by_handle::iterator was NOT found! " << std::endl;
            found = true;
            return w;
        }
    }
    return idx.end();
}

void reportUnknownHandle(const char* method, unsigned int handle) {
    ZELK_POSITION(kUnit, "/", method);
    std::cout << " Internal ZELK ERROR! Unknown Handle! handle=" << handle << std::endl;
}

void reportStatus(const char* method, const event_handler_args& args, const char* name) {
    if (args.status != ECA_NORMAL) {
        ZELK_POSITION(kUnit, "/", method);
        std::cout << "Status=" << args.status << " for channel " << name << std::endl;
    }
}

/// The request status `field` names, to write in place: a member pointer reaches a const
/// record's member as const, mutable or not.
ChannelRequestStatus& requestStatusOf(const Conduit& c, ChannelRequestStatus Conduit::*field) {
    if (field == &Conduit::channelRequestStatusGet) {
        return c.channelRequestStatusGet;
    }
    if (field == &Conduit::channelRequestStatusPut) {
        return c.channelRequestStatusPut;
    }
    if (field == &Conduit::channelRequestStatusGetCtrl) {
        return c.channelRequestStatusGetCtrl;
    }
    if (field == &Conduit::channelRequestStatusGetSTSACK) {
        return c.channelRequestStatusGetSTSACK;
    }
    return c.channelRequestStatusGetClassName;
}

enum class Store {
    EVENT,        // the event store applies the event
    STATUS_ONLY   // a put completion stores only a failure, as the record's status
};

/// The common body of the completion handlers, under the registry lock: find, store, mark.
void completeHeld(const event_handler_args& args, change_eventHandlerArgs& event, const char* method, Store store,
                  ChannelRequestStatus Conduit::*field, const char* walkText) {
    const unsigned int handle = handleOf(args);
    bool found = false;
    zelkConduit_set_by_handle::iterator it = findRecord(handle, method, walkText, found);
    if (!found) {
        reportUnknownHandle(method, handle);
        return;
    }
    const int eventStatus = args.status;
    if (store == Store::STATUS_ONLY && eventStatus == ECA_NORMAL && field == nullptr) {
        return;
    }
    // The data and the completion mark in place: neither is an index key, so there is nothing
    // for modify to re-check, and the hold stays short for the next completion.
    inPlace(*it, [&](const Conduit& c) {
        if (store == Store::EVENT) {
            event(c);
        } else if (eventStatus != ECA_NORMAL) {
            c.status = eventStatus;
        }
        if (field != nullptr) {
            // A request that completed with a failure is complete too (initiated false, triggered
            // true), so the callback status is where its caller finds the failure.
            ChannelRequestStatus& s = requestStatusOf(c, field);
            s.setCallbackStatus(eventStatus);
            s.setCallbackKind(false, true);
        }
    });
}

/// The find, store and mark of completeHeld, all in one hold of the lock.
void completeWithin(const event_handler_args& args, const char* method, bool withStatusReport, Store store,
                    ChannelRequestStatus Conduit::*field, const char* walkText) {
    if (withStatusReport && args.status != ECA_NORMAL) {
        reportStatus(method, args, channelName(args.chid));  // the name only for the line
    }
    change_eventHandlerArgs event(args);
    RegistryLock lock;
    completeHeld(args, event, method, store, field, walkText);
}

void complete(const event_handler_args& args, const char* method, bool withStatusReport, Store store,
              ChannelRequestStatus Conduit::*field, const char* walkText) {
    zelkCallbackWall(method, [&] { completeWithin(args, method, withStatusReport, store, field, walkText); });
}

}  // namespace

namespace {

/// The usual get completion, under the registry lock: a value event (its writes `v` worked out
/// before the hold), a record the hashed index finds with its get pending and a value buffer
/// that holds the data. Makes the writes of completeHeld in a straight line: the event store's
/// value path, the callback status, the completion mark, then the get mirror (the other
/// mirrors' fields are not written). False, nothing written, for any other reply, which
/// completeHeld then takes in the same hold.
bool completeGetInLine(const event_handler_args& args, const change_eventHandlerArgs::ValueEvent& v) noexcept {
    const zelkConduit_set_by_hash& hashed = cs.get<4>();
    const zelkConduit_set_by_hash::iterator h = hashed.find(handleOf(args));
    if (h == hashed.end()) {
        return false;
    }
    const Conduit& c = *h;
    // The receive thread meets each record cold: its lines are asked for together, before the
    // first of them is read.
    change_eventHandlerArgs::prefetch(c);
    ChannelRequestStatus& s = c.channelRequestStatusGet;
    if (s.callbackProgressKind != ZELKNUM::PENDING || !change_eventHandlerArgs::storeValueEvent(c, args, v)) {
        return false;
    }
    s.setCallbackStatus(ECA_NORMAL);
    s.hasCallbackInitiated = false;  // setCallbackKind(false, true), without its checks
    s.hasCallbackTriggered = true;
    s.callbackProgressKind = ZELKNUM::COMPLETE;
    c.getProgress.store(static_cast<std::uint8_t>(ZELKNUM::COMPLETE));
    return true;
}

const char* const kGetMethod = "CALLBACK_ZELK::handlerGet";

void completeGet(const event_handler_args& args) {
    // Decoding the reply needs no record: it is done before the hold, which then stays short for
    // the waits and the next completion.
    change_eventHandlerArgs::ValueEvent v;
    const bool value = change_eventHandlerArgs::planValueEvent(args, v);
    RegistryLock lock;
    if (!value || !completeGetInLine(args, v)) {
        change_eventHandlerArgs event(args);
        completeHeld(args, event, kGetMethod, Store::EVENT, &Conduit::channelRequestStatusGet, "tcs");
    }
}

}  // namespace

void CALLBACK_ZELK::handlerGet(struct event_handler_args args) {
    // The receive thread runs this back to back for every reply of a many-channel get, so the
    // usual case takes a straight line. No status report here: the event store prints its own
    // lines for a failed event.
    zelkCallbackWall(kGetMethod, [&] { completeGet(args); });
    requestEnds::note();  // after the lock: a woken wait does not queue behind it
}

// --- the ends of requests --------------------------------------------------------------------------

namespace {

/// The longest sleep of a wait: the safety net for an end no one counts.
constexpr std::chrono::milliseconds kLongestSleep(2);

std::atomic<unsigned long> endsCounted{0};
/// The lowest count a sleeper waits for (the largest value while none sleeps); written only under
/// sleepMutex, read by note() without it.
std::atomic<unsigned long> wakeAt{std::numeric_limits<unsigned long>::max()};
std::mutex sleepMutex;
std::condition_variable sleepDone;
unsigned int sleepers = 0;  // under sleepMutex

}  // namespace

unsigned long requestEnds::seen() { return endsCounted.load(std::memory_order_seq_cst); }

void requestEnds::note() {
    // The count before the sleepers' mark, the mark after the count in the sleeper: one of the two
    // sides sees the other (sequentially consistent), so no end that reaches a target is missed.
    const unsigned long n = endsCounted.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (n >= wakeAt.load(std::memory_order_seq_cst)) {
        // taken so that the notice cannot fall between a sleeper's check and its sleep
        std::lock_guard<std::mutex> hold(sleepMutex);
        sleepDone.notify_all();
    }
}

bool requestEnds::sleepUntil(unsigned long target, std::chrono::steady_clock::time_point until) {
    until = std::min(until, std::chrono::steady_clock::now() + kLongestSleep);
    std::unique_lock<std::mutex> hold(sleepMutex);
    ++sleepers;
    // With several sleepers the lowest target stands until all have left: a sleeper is woken
    // early at worst, never late.
    if (target < wakeAt.load(std::memory_order_seq_cst)) {
        wakeAt.store(target, std::memory_order_seq_cst);
    }
    const bool reached =
        sleepDone.wait_until(hold, until, [target] { return endsCounted.load(std::memory_order_seq_cst) >= target; });
    if (--sleepers == 0) {
        wakeAt.store(std::numeric_limits<unsigned long>::max(), std::memory_order_seq_cst);
    }
    return reached;
}

void CALLBACK_ZELK::handlerGetCtrl(struct event_handler_args args) {
    complete(args, "CALLBACK_ZELK::handlerGetCtrl", true, Store::EVENT, &Conduit::channelRequestStatusGetCtrl, "itcs");
}

void CALLBACK_ZELK::handlerGetCtrlAtConnect(struct event_handler_args args) {
    complete(args, "CALLBACK_ZELK::handlerGetCtrlAtConnect", true, Store::EVENT, &Conduit::channelRequestStatusGetCtrl,
             "itcs");
}

void CALLBACK_ZELK::handlerGetSTSACK(struct event_handler_args args) {
    complete(args, "CALLBACK_ZELK::handlerGetSTSACK", true, Store::EVENT, &Conduit::channelRequestStatusGetSTSACK,
             "itcs");
}

void CALLBACK_ZELK::handlerGetClassName(struct event_handler_args args) {
    complete(args, "CALLBACK_ZELK::handlerGetClassName", true, Store::EVENT, &Conduit::channelRequestStatusGetClassName,
             "tcs");
}

void CALLBACK_ZELK::handlerPut(struct event_handler_args args) {
    // No data come with a put: its completion status is kept as the put's callback status and,
    // when it failed, as the record's status (the buffers and the new-data mark stay).
    complete(args, "CALLBACK_ZELK::handlerPut", true, Store::STATUS_ONLY, &Conduit::channelRequestStatusPut, "itcs");
    requestEnds::note();
}

void CALLBACK_ZELK::handlerGetDescription(struct event_handler_args args) {
    complete(args, "CALLBACK_ZELK::handlerGetDescription", true, Store::EVENT, nullptr, "tcs");
}

namespace {

void storePulseID(const event_handler_args& args, const char* method) {
    if (args.status != ECA_NORMAL) {
        reportStatus(method, args, channelName(args.chid));
    }
    const unsigned int handle = handleOf(args);
    change_eventHandlerArgs event(args);
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        reportUnknownHandle(method, handle);
        return;
    }
    idx.modify(it, event);
    // After a failed event the buffer is unchanged, so the number comes from the last value.
    try {
        PVDataHolder pvd;
        it->getPVDataHolder(pvd);
        const unsigned long long pulse = pvd.getAsULongLong();
        idx.modify(it, change_beamEventNo(pulse));
    } catch (const std::exception& ex) {
        ZELK_POSITION(kUnit, "/", method);
        std::cout << "pulse number not read: " << ex.what() << std::endl;
    }
}

}  // namespace

void CALLBACK_ZELK::handlerPulseID(struct event_handler_args args) {
    const char* method = "CALLBACK_ZELK::handlerPulseID";
    zelkCallbackWall(method, [&] { storePulseID(args, method); });
}
