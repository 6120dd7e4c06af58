///
/// \file    methodCallbacks.h
/// \brief   The library's completion handlers. Channel access runs them on its own threads; each
///          finds the channel's record by the handle in the event's user argument, stores the
///          event under the registry lock and marks its request kind complete.
///
#ifndef ZELK_METHOD_CALLBACKS_H
#define ZELK_METHOD_CALLBACKS_H

#include <cadef.h>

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

#endif  // ZELK_METHOD_CALLBACKS_H
