///
/// \file    policies.h
/// \brief   Policy records that govern a channel's requests (flushing, waiting, callbacks,
///          timeouts, cache reads, data types, error printing) and the monitor description
///          `MonitorPolicy`. Plain values: records, the connection manager and open groups hold
///          copies; the copies inside registry records change only under the registry lock.
///
#ifndef ZELK_POLICIES_H
#define ZELK_POLICIES_H

#include <cmath>
#include <cstdint>

#include <cadef.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "zelkDataTypes.h"
#include "zelkStatus.h"

/// A channel-access event handler (completion and monitor callbacks).
typedef void (*pCallback)(struct event_handler_args handlerArgs);

// Defaults and bounds of the timeout policies (seconds unless noted).
const bool           DEFAULT_SELF_GOVERNING_TIMEOUT = true;
const double         DEFAULT_TIMEOUT_PEND_IO        = 0.4;
const double         DEFAULT_PEND_IO_INCREMENT_TIME = 2.0;
const unsigned short DEFAULT_PEND_IO_NO_TRIES       = 2;
const double         TIMEOUT_PEND_IO_MIN            = 0.0001;
const double         TIMEOUT_PEND_IO_MAX            = 20;
const double         PEND_IO_INCREMENT_TIME_MIN     = 0.05;
const double         PEND_IO_INCREMENT_TIME_MAX     = 10.0;
const unsigned short PEND_IO_MAX_TRIES              = 10;
const double         DEFAULT_TIMEOUT_SG_PEND_IO     = 5.0;
const double         DEFAULT_TIMEOUT_PEND_EVENT     = 0.4;
const double         DEFAULT_TIMEOUT_PEND_IO_WF     = 5.0;
const double         DEFAULT_TIMEOUT_SG_PEND_EVENT  = 0.5;
const unsigned int   NMEMBER_PER_SEC_SG_PEND_EVENT  = 400;

/// First monitor id is idNext + 1.
const unsigned int MONITOR_ID_BASE = 4095;

// Stored as int: any int a caller passes is a value of the type, so a validating setter can
// look at it (an out-of-range value of an enum without a fixed type is undefined).
namespace ZELKNUM {

enum ChannelWhenToFlushSendBufferPolicyKind : int {
    FLUSH_AUTOMATIC                       = 0,  // flush as soon as a request is queued
    FLUSH_NOW                             = 0,
    FLUSH_AFTER_EACH_CHANNEL_CREATION     = 0,
    FLUSH_AFTER_EACH_CHANNEL_SUBSCRIPTION = 0,
    FLUSH_AFTER_EACH_MESSAGE              = 0,
    FLUSH_AFTER_EACH_GROUP_CREATION       = 0,
    FLUSH_DESIGNATED_TO_CLIENT            = 1   // the caller flushes
};

enum ChannelFlushSendBufferPolicyKind : int {
    WITH_FLUSH_IO   = 0,  // ca_flush_io
    WITH_PEND_IO    = 1,  // ca_pend_io
    WITH_PEND_EVENT = 2,  // ca_pend_event
    WITH_POLL       = 3   // a short ca_poll
};

enum ChannelWaitForResponsePolicyKind : int {
    BLOCKING     = 0,  // the request waits for its completion
    WAIT         = 0,
    NON_BLOCKING = 1,  // the request returns once issued
    NO_WAIT      = 1
};

enum ChannelRequestPolicyKind : int {
    WITHOUT_CALLBACK            = 0,  // plain request, completed by a pend
    WITH_CALLBACK_DEFAULT       = 1,  // the library's completion handler
    WITH_CALLBACK_USER_SUPPLIED = 2   // a handler the caller supplies
};

enum ChannelGetCacheWaitPolicyKind : int {
    GET_CACHE_NO_CHECK = 0,  // copy the record at once
    GET_CACHE_NO_WAIT  = 1,  // verify the channel first
    GET_CACHE_NOW      = 1,
    GET_CACHE_WAIT     = 2   // also wait for a pending get
};

enum ChannelGetActionWhenMonitorPolicyKind : int {
    GET_FROM_CACHE = 0,  // a monitored channel is read from the record
    GET_FROM_IOC   = 1   // a monitored channel is still read from the server
};

enum ChannelRequestDataTypePolicyKind : int {
    NATIVE_DATATYPE = 0,  // requests use the channel's native type
    LOWEST_DATATYPE = 1   // requests use the lowest type that holds the caller's
};

enum StatusMessageKind : int {
    NO_MESSAGE    = 0,  // nothing recorded yet
    PRE_REQUEST   = 1,  // status before the request was issued
    FROM_REQUEST  = 2,  // result of issuing it
    FROM_PEND     = 3,  // result of the pend or flush
    FROM_CALLBACK = 4,  // status delivered by the callback
    FROM_MESSAGE  = 5
};

enum CallbackProgressKind : int {
    NOT_INITIATED = 0,  // no request with callback outstanding
    PENDING       = 1,  // request issued, completion not yet seen
    COMPLETE      = 2   // completion (or disconnection) seen
};

}  // namespace ZELKNUM

/// How one kind of request (put, get, control get) is sent and waited for.
class ChannelRequestPolicy {
public:
    ChannelRequestPolicy() = default;
    explicit ChannelRequestPolicy(ZELKNUM::ChannelRequestPolicyKind kind) : methodKind(kind) {}
    explicit ChannelRequestPolicy(pCallback h)
        : methodKind(h ? ZELKNUM::WITH_CALLBACK_USER_SUPPLIED : ZELKNUM::WITH_CALLBACK_DEFAULT),
          handler(h) {}

    ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind getWhenToFlushSendBuffer() const { return whenKind; }
    ZELKNUM::ChannelWaitForResponsePolicyKind getWaitKind() const { return waitKind; }
    ZELKNUM::ChannelRequestPolicyKind getMethodKind() const { return methodKind; }
    pCallback getHandler() const { return handler; }
    int getCallbackStatus() const { return callbackStatus; }
    void* getCyCallback() const { return cyCallback; }

    void setWhenToFlushSendBuffer(ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind k) { whenKind = k; }
    void setWaitKind(ZELKNUM::ChannelWaitForResponsePolicyKind k) { waitKind = k; }
    void setMethodKind(ZELKNUM::ChannelRequestPolicyKind k) { methodKind = k; }
    void setHandler(pCallback h) { handler = h; }
    void setCallbackStatus(int s) { callbackStatus = s; }

    /// Stores the three kinds; an invalid kind (checked as unsigned, so negatives too) is
    /// reported and the field keeps its value.
    void setPolicy(ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                   ZELKNUM::ChannelWaitForResponsePolicyKind wait,
                   ZELKNUM::ChannelRequestPolicyKind method);

private:
    ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind whenKind = ZELKNUM::FLUSH_AUTOMATIC;
    ZELKNUM::ChannelWaitForResponsePolicyKind waitKind = ZELKNUM::WAIT;
    ZELKNUM::ChannelRequestPolicyKind methodKind = ZELKNUM::WITH_CALLBACK_DEFAULT;
    pCallback handler = nullptr;
    int callbackStatus = ECA_NORMAL;
    void* cyCallback = nullptr;  // kept for script bindings; never set here
};

/// Get or put timeout with the self-governing lengthening of Instant<T>::get.
class ChannelTimeoutPolicy {
public:
    bool getSelfGoverningTimeout() const { return selfGoverningTimeout; }
    double getTimeout() const { return timeout; }
    double getDefaultTimeout() const { return defaultTimeout; }
    double getDeltaTimeout() const { return deltaTimeout; }
    unsigned short getNtries() const { return ntries; }

    bool setSelfGoverningTimeout(bool b) { return selfGoverningTimeout = b; }
    /// Clamped to TIMEOUT_PEND_IO_MIN .. TIMEOUT_PEND_IO_MAX. A NaN passes every comparison, so it
    /// is refused: the current timeout stays.
    double setTimeout(double t) { return std::isnan(t) ? timeout : (timeout = clampTimeout(t)); }
    double setDeltaTimeout(double d) {
        if (!(d >= PEND_IO_INCREMENT_TIME_MIN)) d = PEND_IO_INCREMENT_TIME_MIN;
        if (d > PEND_IO_INCREMENT_TIME_MAX) d = PEND_IO_INCREMENT_TIME_MAX;
        return deltaTimeout = d;
    }
    unsigned short setNtries(unsigned short n) {
        return ntries = (n > PEND_IO_MAX_TRIES) ? PEND_IO_MAX_TRIES : n;
    }
    double setDefaultTimeout(double t) {
        return std::isnan(t) ? defaultTimeout : (defaultTimeout = clampTimeout(t));
    }
    double setTimeoutToDefault() { return timeout = defaultTimeout; }

    static double clampTimeout(double t) {
        if (!(t >= TIMEOUT_PEND_IO_MIN)) return TIMEOUT_PEND_IO_MIN;
        return t > TIMEOUT_PEND_IO_MAX ? TIMEOUT_PEND_IO_MAX : t;
    }

private:
    bool selfGoverningTimeout = DEFAULT_SELF_GOVERNING_TIMEOUT;
    double timeout = DEFAULT_TIMEOUT_PEND_IO;
    double deltaTimeout = DEFAULT_PEND_IO_INCREMENT_TIME;
    unsigned short ntries = DEFAULT_PEND_IO_NO_TRIES;
    double defaultTimeout = DEFAULT_TIMEOUT_PEND_IO;
};

class ChannelGetCacheWaitPolicy {
public:
    ChannelGetCacheWaitPolicy() = default;
    explicit ChannelGetCacheWaitPolicy(ZELKNUM::ChannelGetCacheWaitPolicyKind k) : getCacheWaitKind(k) {}
    void setWaitKind(ZELKNUM::ChannelGetCacheWaitPolicyKind k) { getCacheWaitKind = k; }
    ZELKNUM::ChannelGetCacheWaitPolicyKind getWaitKind() const { return getCacheWaitKind; }

private:
    ZELKNUM::ChannelGetCacheWaitPolicyKind getCacheWaitKind = ZELKNUM::GET_CACHE_NO_CHECK;
};

class ChannelGetActionWhenMonitorPolicy {
public:
    ChannelGetActionWhenMonitorPolicy() = default;
    /// Stores the kind as given: the channel record validates it when built from it.
    explicit ChannelGetActionWhenMonitorPolicy(ZELKNUM::ChannelGetActionWhenMonitorPolicyKind k)
        : getActionWhenMonitorKind(k) {}
    /// Stores 0 or 1; any other value is reported and the old kind kept.
    void setActionKind(ZELKNUM::ChannelGetActionWhenMonitorPolicyKind k);
    ZELKNUM::ChannelGetActionWhenMonitorPolicyKind getActionKind() const { return getActionWhenMonitorKind; }

private:
    ZELKNUM::ChannelGetActionWhenMonitorPolicyKind getActionWhenMonitorKind = ZELKNUM::GET_FROM_IOC;
};

class ChannelRequestDataTypePolicy {
public:
    ChannelRequestDataTypePolicy() = default;
    explicit ChannelRequestDataTypePolicy(ZELKNUM::ChannelRequestDataTypePolicyKind k) : requestKind(k) {}
    void setRequestKind(ZELKNUM::ChannelRequestDataTypePolicyKind k) { requestKind = k; }
    ZELKNUM::ChannelRequestDataTypePolicyKind getRequestKind() const { return requestKind; }

private:
    ZELKNUM::ChannelRequestDataTypePolicyKind requestKind = ZELKNUM::NATIVE_DATATYPE;
};

/// Switches diagnostics; only `invalidHandle` is consulted (the full unknown-handle report).
class PrintErrorPolicy {
public:
    bool setInvalidHandle(bool b) { return invalidHandle = b; }
    bool setInfo(bool b) { return info = b; }
    bool setWarn(bool b) { return warn = b; }
    bool setError(bool b) { return error = b; }
    bool setAll(bool b) { invalidHandle = info = warn = error = b; return b; }
    bool getInvalidHandle() const { return invalidHandle; }
    bool getInfo() const { return info; }
    bool getWarn() const { return warn; }
    bool getError() const { return error; }

private:
    bool invalidHandle = false;
    bool info = true;
    bool warn = true;
    bool error = true;
};

/// Description of one monitor. Every description made takes the next monitor id, whether it is
/// ever started or not; copies keep the id.
class MonitorPolicy {
public:
    MonitorPolicy();

    /// Last id handed out; reset to MONITOR_ID_BASE by close-all. Descriptions are made on the
    /// caller's thread only.
    static unsigned int idNext;

    /// The default event handler of every monitor: stores the event into the channel's record.
    static void callbackHandlerMonitor(struct event_handler_args args);
    /// Script-binding variants; they store the event like the default.
    static void PyCallbackHandlerMonitor(struct event_handler_args args);
    static void PyCallbackHandlerMonitorData(struct event_handler_args args);

    /// Native type (0..34, reduced modulo 7) and the DBR type derived in the current class.
    void setDataType(long dt);
    /// Sets the class and derives the DBR type from the data type.
    void setZelkDbrType(ZELKNUM::DBR_TYPE cdt);
    /// The DBR type of plain type `t` in class `cdt` (classes above CTRL count as TIME), -1 when
    /// `t` is not a plain type.
    static chtype dbrTypeOf(long t, ZELKNUM::DBR_TYPE cdt);
    void print() const;

    chtype getDataType() const { return dataType; }
    chtype getDbrDataType() const { return dbrDataType; }
    ZELKNUM::DBR_TYPE getZelkDbrType() const { return zelkDbrType; }
    unsigned int getNelem() const { return nelem; }
    unsigned int getMask() const { return mask; }
    void* getCyCallback() const { return cyCallback; }
    unsigned short getNoCyCallbackParameters() const { return nCyCallbackParameters; }
    pCallback getHandler() const { return handler; }
    void* getUserArgs() const { return userArgs; }
    unsigned int getUserArgsAsInt() const {
        return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(userArgs));
    }
    evid getEventID() const { return eventID; }
    unsigned int getID() const { return id; }
    unsigned int getMonitorID() const { return id; }
    boost::posix_time::ptime getLastUpdate() const { return lastUpdate; }
    unsigned short getNotifyDeltaMilliSeconds() const { return notifyDeltaMilliSeconds; }
    int getStatus() const { return status; }

    bool maskHasDBE_VALUE() const { return (mask & DBE_VALUE) != 0; }
    bool maskHasDBE_LOG() const { return (mask & DBE_LOG) != 0; }
    bool maskHasDBE_ALARM() const { return (mask & DBE_ALARM) != 0; }
    bool maskHasDBE_PROPERTY() const { return (mask & DBE_PROPERTY) != 0; }

    void setMask(unsigned int m) { mask = m; }
    void setNelem(unsigned int n) { nelem = n; }
    void setUserArgs(void* u) { userArgs = u; }
    void setStatus(int s) { status = s; }
    void setEventID(evid e) { eventID = e; }
    void setNotifyDeltaMilliSeconds(unsigned short ms) { notifyDeltaMilliSeconds = ms; }
    void setLastUpdate(boost::posix_time::ptime t) { lastUpdate = t; }
    void setCyCallback(void* c) { cyCallback = c; }
    void setNoCyCallbackParameters(unsigned short n) { nCyCallbackParameters = n; }
    void setHandler(pCallback h) { handler = h; }
    void setDefaultHandler() { handler = callbackHandlerMonitor; }
    void setPyHandler() { handler = PyCallbackHandlerMonitor; }
    void setPyHandlerData() { handler = PyCallbackHandlerMonitorData; }
    void setPyCyHandler(void* c) { cyCallback = c; handler = PyCallbackHandlerMonitor; }
    void setPyCyHandlerData(void* c) { cyCallback = c; handler = PyCallbackHandlerMonitorData; }

private:
    chtype dataType;
    chtype dbrDataType;
    ZELKNUM::DBR_TYPE zelkDbrType;
    unsigned int nelem;
    unsigned int mask;
    pCallback handler;
    void* cyCallback;
    unsigned short nCyCallbackParameters;
    void* userArgs;
    evid eventID;
    int status;
    unsigned int id;
    unsigned short notifyDeltaMilliSeconds;
    boost::posix_time::ptime lastUpdate;
};

#endif  // ZELK_POLICIES_H
