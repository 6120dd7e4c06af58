///
/// \file    methodCallbacks.h
/// \brief   The library's completion handlers. Channel access runs them on its own threads; each
///          finds the channel's record by the handle in the event's user argument, stores the
///          event under the registry lock and marks its request kind complete.
///
#ifndef ZELK_METHOD_CALLBACKS_H
#define ZELK_METHOD_CALLBACKS_H

#include <cadef.h>

#include <chrono>

class CALLBACK_ZELK {
public:
    static void handlerPulseID(struct event_handler_args args);
    static void handlerPut(struct event_handler_args args);
    static void handlerGet(struct event_handler_args args);
    static void handlerGetCtrlAtConnect(struct event_handler_args args);
    static void handlerGetCtrl(struct event_handler_args args);
    static void handlerGetSTSACK(struct event_handler_args args);
    static void handlerGetClassName(struct event_handler_args args);
    static void handlerGetDescription(struct event_handler_args args);
};

/// The ends of requests, which let a wait sleep instead of polling. Every get or put completion
/// and every disconnection (which ends a channel's get and put) counts one end, after its state
/// is published; a wait reads the count before it looks at its records, and asks to sleep until
/// the count has grown by the number it still waits for: the last of its ends wakes it. Ends of
/// other requests wake it early (it looks again and sleeps again); the sleep is bounded, so an
/// end it is not told of (a close on another thread) costs at most the bound.
namespace requestEnds {
/// Ends counted so far.
unsigned long seen();
/// Counts one end, and wakes the sleepers whose count it reaches. Never under a lock a sleeper takes.
void note();
/// Sleeps until `target` ends have been counted, until `until`, or the bound from now, whichever
/// comes first; whether the target was reached. Never call it holding the registry lock.
bool sleepUntil(unsigned long target, std::chrono::steady_clock::time_point until);
}  // namespace requestEnds

#endif  // ZELK_METHOD_CALLBACKS_H
