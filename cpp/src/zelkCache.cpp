///
/// \file    zelkCache.cpp
/// \brief   The facade's cache reads: what a channel's record holds from the last completed get or
///          monitor event, into value records and typed scalars, and its cached control data,
///          waiting for a pending get where the channel's cache-wait policy asks for it.
///
/// A cache read sends nothing to the server. Copies out of a record are made under the registry
/// lock (callbacks rewrite and regrow the buffers under it); waits poll without it.
///
#include <algorithm>
#include <climits>
#include <iostream>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "global.h"
#include "zelk.h"
#include "zelkBounds.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "zelkCache";

// Prefixes a report with the unit name, source line and signature, so a message printed after it
// can be traced to the call that raised it.
void header(int line, const char* signature) { zelkPositionLine(kUnit, "//", line, signature); }

/// What a cache read decides on, copied under one hold of the lock.
struct CacheFacts {
    // These defaults describe a record that was not found. Callers leave when the record lookup
    // fails, so decisions are taken on values copied from a real record.
    int status = IZELK_NORMAL;
    ZELKNUM::ChannelGetCacheWaitPolicyKind waitKind = ZELKNUM::GET_CACHE_NO_CHECK;
    int connectionState = IZELK_CS_NEVER_CONN;
    bool connected = false;
    chtype dbrType = TYPENOTCONN;
    ZELKNUM::CallbackProgressKind progress = ZELKNUM::NOT_INITIATED;
    ZELKNUM::ChannelRequestPolicyKind method = ZELKNUM::WITH_CALLBACK_DEFAULT;
    ChannelTimeoutPolicy timeoutPolicy;
};

// Reads the record by reference, so it has to run inside the lock hold, as the callers do through
// readRecord. `control` switches the request status and the request policy to their control-data
// versions. The wait policy, connection data and timeout policy come from the same fields for both
// kinds of read.
CacheFacts factsOf(const Conduit& c, bool control) {
    CacheFacts f;
    f.status = c.status;
    f.waitKind = c.channelGetCacheWaitPolicy.getWaitKind();
    f.connectionState = c.channelRegalia.zelkConnectionState;
    f.connected = c.channelRegalia.getConnectFlag();
    f.dbrType = c.channelRequestMetaData.dbrDataType;
    f.progress = (control ? c.channelRequestStatusGetCtrl : c.channelRequestStatusGet).getCallbackProgressKind();
    f.method = (control ? c.channelRequestPolicyGetCtrl : c.channelRequestPolicyGet).getMethodKind();
    f.timeoutPolicy = c.channelTimeoutPolicyGet;
    return f;
}

// Looks the record up again under a short hold of its own. Callers use it after a wait, when the
// connected flag in their CacheFacts may be out of date. A handle without a record counts as not
// connected, and the answer describes only the moment of the call.
bool isConnected(unsigned int handle) {
    bool connected = false;
    RegistryLock lock;
    const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    const zelkConduit_set_by_handle::const_iterator it = idx.find(handle);
    if (it != idx.end()) {
        connected = it->channelRegalia.getConnectFlag();
    }
    return connected;
}

/// A handle without a record: reported when the policy asks for it, and the status to return.
int invalidHandle(Connect& conn, int line, const char* signature) {
    // The policy decides only about printing; the code returned is the same either way. It is
    // returned and not stored in the facade's status here.
    if (conn.printErrorPolicy.getInvalidHandle()) {
        header(line, signature);
        conn.zelkStatus.report(EZELK_INVALID_HANDLE);
    }
    return EZELK_INVALID_HANDLE;
}

/// Marks a record's request finished with `finished(record)`, one change under the lock; false
/// when the handle has no record.
template <typename Finished>
bool finishRequest(unsigned int handle, Finished finished) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    const zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return false;
    }
    // The new request status is computed from the record inside the same hold that writes it, so
    // no callback can change the record between the reading and the writing.
    inPlace(*it, finished(*it));
    return true;
}

// Passes the value through a throwaway policy and hands back what its setter returns. The message
// in waitForPendingGet can so show the value the policy will take without touching a record.
double clampedTimeout(double t) {
    ChannelTimeoutPolicy p;
    return p.setTimeout(t);
}

}  // namespace

// A null name becomes handle 0 without a lookup. The by-handle overload that receives the handle
// decides what comes of it, so the by-name forms need no error path of their own.
unsigned int ZELK::cacheHandle(const char* pv) { return pv == nullptr ? 0 : handleHelper.getHandleFromPV(pv); }

// --- into value records ------------------------------------------------------------------------

int ZELK::waitForPendingGet(unsigned int handle, int line, const char* signature) {
    // Waits for the get in progress and returns the last wait's status. The policy is copied out
    // first because the waits run without the lock. A first wait uses the configured timeout; if
    // it times out and the policy governs itself, longer waits follow and their outcome is written
    // back for later gets.
    ChannelTimeoutPolicy policy;
    readRecord(handle, [&](const Conduit& c) { policy = c.channelTimeoutPolicyGet; });
    const double timeout = policy.getTimeout();
    const double delta = policy.getDeltaTimeout();
    ca_pend_event(1e-12);  // callbacks already queued are handled first
    int s = zelkGranules.waitForGetEvent(handle, timeout);
    // An answer of any other kind, or a policy that does not govern itself, ends the matter here
    // and the record's policy stays as it was.
    if (s != EZELK_TIMEOUT || !policy.getSelfGoverningTimeout()) {
        return s;
    }
    unsigned int count = 0;
    for (unsigned int n = 1; n <= policy.getNtries(); ++n) {
        ++count;
        // The wait grows with the try number. With a timeout of 2.0, a delta of 0.5 and 3 tries,
        // the first wait above asks for 2.0 and the loop for 2.5, 3.0 and 3.5. If the second try
        // gets an answer, count is 2.
        s = zelkGranules.waitForGetEvent(handle, timeout + n * delta);
        if (s != EZELK_TIMEOUT) {
            break;
        }
    }
    // Timeouts on a channel that went down say nothing about how long a get needs, so neither the
    // report nor the policy change is made for it.
    if (!isConnected(handle)) {
        return s;
    }
    header(line, signature);
    std::cout << "No of additional ca_pend_io tries=" << count << std::endl;
    if (s == EZELK_TIMEOUT) {
        std::cout << "is the MAXIMUM allowed as configured through TimeoutPolicy! " << std::endl;
        std::cout << "TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL" << std::endl;
        std::cout << "AND TIMEOUT RESTORED TO START VALUE OF " << clampedTimeout(timeout) << std::endl;
        // All tries were used up, so later reads of this channel make the first wait only, with
        // the timeout they started from.
        policy.setSelfGoverningTimeout(false);
        policy.setTimeout(timeout);
    } else {
        // This is the wait that ended the loop: with 2.0, 0.5 and an answer on try 2 it is 2.0 + 2
        // * 0.5 = 3.0. The next read starts from there and need not repeat the shorter waits.
        const double longer = timeout + count * delta;
        std::cout << "Changing timeout for handle/pv " << handle << "/" << handleHelper.getPVFromHandle(handle)
                  << " to: " << longer << std::endl;
        policy.setTimeout(longer);
    }
    // Up to here the edits were on the local copy. This line puts them into the record, for the
    // timed-out and the answered case alike.
    changeRecord(handle, change_channelTimeoutPolicyGet(policy));
    return s;
}

// Reads one channel's cache into the holder in stages: the no-check policy copies at once, a
// channel that is down gets only a status, a failed verification gets values with the failure
// code, and a pending get may be waited for. Where the outcome is a failed wait, the returned code
// and the holder's status differ, so callers who need the cause look in the holder.
int ZELK::getCache(const unsigned int handle, PVDataHolder& pvd) {
    static const char* const kSignature = "ZELK::getCache(unsigned int  handle, PVDataHolder & pvd)";
    status = IZELK_NORMAL;
    CacheFacts f;
    // One hold copies the facts that the steps below decide on. The steps that follow may print or
    // wait, which is why they work on the copy and not on the record.
    if (!readRecord(handle, [&](const Conduit& c) { f = factsOf(c, false); })) {
        pvd.status = invalidHandle(*this, __LINE__, kSignature);
        return pvd.status;
    }
    // Takes the lock anew for each copy, so it delivers what the record holds at that moment,
    // including what a callback wrote during a wait. If the record has gone, the holder is left
    // unchanged.
    auto fill = [&] { readRecord(handle, [&](const Conduit& c) { c.getPVDataHolder(pvd); }); };

    // The record's status is reset before the fill, so the copy below is made from the record as
    // corrected.
    if (f.status == EZELK_NOWTACCESS || f.status == ECA_PUTFAIL || f.status == ECA_PUTCBINPROG) {
        // a failed write does not make the cached value bad
        storeStatus(handle, IZELK_NORMAL);
        pvd.status = IZELK_NORMAL;
    }
    // Under this policy neither the connection nor a pending get is looked at, and the result is
    // whatever status the holder has after the copy.
    if (f.waitKind == ZELKNUM::GET_CACHE_NO_CHECK) {
        fill();
        return pvd.status;
    }
    // In these three states the holder gets the state as its status and no values are copied into
    // it.
    if (f.connectionState == IZELK_CS_NEVER_CONN || f.connectionState == IZELK_CS_CLOSED ||
        f.connectionState == IZELK_CS_DISCONN) {
        pvd.status = f.connectionState;
        status = f.connectionState;
        return status;
    }
    status = zelkGranules.channelVerifyGet(handle, f.dbrType);
    if (status != IZELK_NORMAL) {
        // The values are copied even though the verification failed. The status is set after the
        // fill so that the verification code stands, whatever the copy brought with it.
        fill();
        pvd.status = status;
        return status;
    }
    // A wait is due only when all of these hold: the get is pending, no data monitor runs on the
    // handle, the callback is not the user's own, the policy asks for waiting, and the channel was
    // connected. If one is missing, status is still normal and the cache is read as it stands.
    if (f.progress == ZELKNUM::PENDING && handleHelper.getNmonitorData(handle) == 0 &&
        f.method != ZELKNUM::WITH_CALLBACK_USER_SUPPLIED && f.waitKind == ZELKNUM::GET_CACHE_WAIT && f.connected) {
        status = waitForPendingGet(handle, __LINE__, kSignature);
    }
    // Asked again because the wait ran without the lock, and the channel may have dropped or its
    // record gone in the meantime.
    const bool connected = isConnected(handle);
    if (status == IZELK_NORMAL && connected) {
        fill();
        pvd.status = IZELK_NORMAL;
        storeStatus(handle, IZELK_NORMAL);
        return IZELK_NORMAL;
    }
    {
        // the next get is issued afresh
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        const zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            // The request is marked finished with the wait's status. Were it left pending, the
            // next cache read under the waiting policy would wait for the same get again.
            inPlace(*it, change_channelRequestStatusGet(finishedRequest(it->channelRequestStatusGet, status)));
            // Both changes share one hold, so no other thread sees a finished request beside the
            // old record status. A lost connection outranks the wait's own code.
            inPlace(*it, change_status(connected ? status : static_cast<int>(IZELK_CS_DISCONN)));
        }
    }
    // The last values are still handed out for a channel that dropped. The copy comes after the
    // record was marked disconnected.
    if (!connected) {
        fill();
        status = IZELK_CS_DISCONN;
        return IZELK_CS_DISCONN;
    }
    header(__LINE__, kSignature);
    zelkStatus.report(status);
    fill();
    // The holder and the facade's status keep the cause, for instance EZELK_TIMEOUT, while the
    // caller gets the general waiting code from the return value.
    pvd.status = status;
    return IZELK_WAITING_FOR_PREV_CALLBACK;
}

// Tells whether a checked read of this record can be completed without giving up the lock; the
// caller holds it. Monitors and the request method are not looked at, so a false answer may send a
// record to the full read that then does not wait after all. That costs the shorter path and
// leaves the result alone.
bool ZELK::checksWithinHold(const Conduit& c) {
    const int state = c.channelRegalia.zelkConnectionState;
    // For a channel that is down, checkedReadHeld only copies the state and returns, so nothing
    // could need the lock released.
    if (state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED || state == IZELK_CS_DISCONN) {
        return true;
    }
    if (CHECK_CONSISTENCY_CA_STATE && !c.channelRegalia.getConnectFlag()) {
        return false;  // the consistency check asks channel access
    }
    // a pending get under the waiting policy may be waited for, with its lines
    return c.channelGetCacheWaitPolicy.getWaitKind() != ZELKNUM::GET_CACHE_WAIT ||
           c.channelRequestStatusGet.getCallbackProgressKind() != ZELKNUM::PENDING;
}

// The counterpart of the single getCache for a caller that already holds the lock and has had a
// true from checksWithinHold. It takes no lock and waits for nothing. The return value tells
// whether the holder was filled: false for a channel that is down, true otherwise, even when the
// verification failed.
bool ZELK::checkedReadHeld(zelkConduit_set_by_handle::iterator it, PVDataHolder& pvd) {
    const int state = it->channelRegalia.zelkConnectionState;
    if (state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED || state == IZELK_CS_DISCONN) {
        pvd.status = state;  // the holder is left as it is
        status = state;
        return false;
    }
    const chtype dbrType = it->channelRequestMetaData.dbrDataType;
    int code = IZELK_NORMAL;
    zelkGranules.channelVerifyGetHeld(it, dbrType, code);  // within the hold: checksWithinHold said so
    status = code;
    // The copy comes before the status is set on either path below, so the verification's verdict
    // is what remains in the holder.
    it->fillData(pvd);
    if (code != IZELK_NORMAL) {
        pvd.status = code;
        return true;
    }
    // verified, so connected; no wait is due
    pvd.status = IZELK_NORMAL;
    // The record is modified only when its status differs, which spares the container an update on
    // the usual read.
    if (it->status != IZELK_NORMAL) {
        inPlace(*it, change_status(IZELK_NORMAL));
    }
    return true;
}

// Hands the batch a steps object with two ways to read an entry: readHeld inside a lock hold, and
// single for entries that need the full read. Null arrays are accepted when nelem is 0 and
// otherwise end in EZELK_NODATA before a record is touched.
int ZELK::getCache(const unsigned int* handleArray, unsigned int nelem, PVDataHolder* pvdArray) {
    if (nelem > 0 && (handleArray == nullptr || pvdArray == nullptr)) {
        status = EZELK_NODATA;
        return status;
    }
    ManyCacheSteps steps(*this, handleArray, pvdArray);
    return requestBatch.readCache(handleArray, nelem, pvdArray, true, steps);
}

// Reads entry i under the caller's hold. A false return comes before anything is written, so the
// entry can be given to single with the record and the holder unchanged. After a true return, `s`
// carries the holder's status and `names` tells whether the holder was filled.
bool ZELK::ManyCacheSteps::readHeld(zelkConduit_set_by_handle::iterator it, unsigned int i, int& s, bool& names) {
    // In the hold as long as no step of the read waits, prints or asks channel access: the
    // default policy checks nothing, and a checking policy is read here too while no get is
    // pending under the waiting policy and the consistency check is not due.
    const ZELKNUM::ChannelGetCacheWaitPolicyKind waitKind = it->channelGetCacheWaitPolicy.getWaitKind();
    if (waitKind != ZELKNUM::GET_CACHE_NO_CHECK && !checksWithinHold(*it)) {
        return false;
    }
    PVDataHolder& pvd = pvdArray[i];
    zelk.status = IZELK_NORMAL;
    if (it->status == EZELK_NOWTACCESS || it->status == ECA_PUTFAIL || it->status == ECA_PUTCBINPROG) {
        // The reset precedes the copy for the same reason as in the single read: the values are
        // then taken from the corrected record.
        inPlace(*it, change_status(IZELK_NORMAL));  // a failed write does not make the value bad
        pvd.status = IZELK_NORMAL;
    }
    if (waitKind == ZELKNUM::GET_CACHE_NO_CHECK) {
        it->fillData(pvd);
        names = true;
    } else {
        // The down states make this false, as the holder received a status and no data.
        names = zelk.checkedReadHeld(it, pvd);
    }
    s = pvd.status;
    return true;
}

// Runs the full read, which may wait, print and ask channel access, so it belongs outside a lock
// hold. Its return value is dropped on purpose in favour of the holder's status.
bool ZELK::ManyCacheSteps::single(unsigned int i, int& s) {
    zelk.getCache(handles[i], pvdArray[i]);
    // the records' statuses count: a failed wait returns 704 with the timeout in the record
    s = pvdArray[i].status;
    return true;
}

// Reads the cache without regard to the wait policy: the channel is verified even under the
// no-check policy, and a pending get is neither waited for nor marked finished while the channel
// is connected.
int ZELK::getCacheNoWait(const unsigned int handle, PVDataHolder& pvd) {
    static const char* const kSignature = "ZELK::getCacheNoWait(unsigned int  handle, PVDataHolder & pvd)";
    status = IZELK_NORMAL;
    CacheFacts f;
    if (!readRecord(handle, [&](const Conduit& c) { f = factsOf(c, false); })) {
        pvd.status = invalidHandle(*this, __LINE__, kSignature);
        return pvd.status;
    }
    auto fill = [&] { readRecord(handle, [&](const Conduit& c) { c.getPVDataHolder(pvd); }); };
    status = zelkGranules.channelVerifyGet(handle, f.dbrType);
    if (status != IZELK_NORMAL) {
        fill();
        // Set after the copy, so the verification code is the one the caller finds beside the
        // cached values.
        pvd.status = status;
        return status;
    }
    {
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        const zelkConduit_set_by_handle::iterator it = idx.find(handle);
        // The connection test and the copy share one hold, so the values cannot come from a
        // channel that dropped between the two.
        if (it != idx.end() && it->channelRegalia.getConnectFlag()) {
            // a get still pending is not waited for: the cache holds the previous value
            it->getPVDataHolder(pvd);
            pvd.status = IZELK_NORMAL;
            if (it->status != IZELK_NORMAL) {
                inPlace(*it, change_status(IZELK_NORMAL));
            }
            return IZELK_NORMAL;
        }
        if (it != idx.end()) {
            // On a dropped channel the outstanding get is closed, so that a later read does not
            // wait for it. The record is marked disconnected before the holder is filled from it.
            inPlace(*it,
                       change_channelRequestStatusGet(finishedRequest(it->channelRequestStatusGet, IZELK_NORMAL)));
            inPlace(*it, change_status(IZELK_CS_DISCONN));
            it->getPVDataHolder(pvd);
        }
    }
    // Reporting happens after the hold has ended. A record that vanished since the first lookup
    // also arrives here; its holder was not filled.
    header(__LINE__, kSignature);
    zelkStatus.report(IZELK_CS_DISCONN);
    status = IZELK_CS_DISCONN;
    return IZELK_CS_DISCONN;
}

// Declares the channel's get finished in the registry only; nothing is sent to the server and
// nothing is awaited. Afterwards a getCache under the waiting policy no longer finds the get
// pending. An unknown handle yields EZELK_INVALID_HANDLE.
int ZELK::resetCallbackGet(const unsigned int handle) {
    status = IZELK_NORMAL;
    const bool known = finishRequest(handle, [](const Conduit& c) {
        return change_channelRequestStatusGet(finishedRequest(c.channelRequestStatusGet, IZELK_NORMAL));
    });
    return known ? IZELK_NORMAL : invalidHandle(*this, __LINE__, "ZELK::resetCallbackGet(unsigned int)");
}

// Does the same for the put request. The get's progress is left alone, so cache reads that depend
// on it behave as before.
int ZELK::resetCallbackPut(const unsigned int handle) {
    status = IZELK_NORMAL;
    const bool known = finishRequest(handle, [](const Conduit& c) {
        return change_channelRequestStatusPut(finishedRequest(c.channelRequestStatusPut, IZELK_NORMAL));
    });
    return known ? IZELK_NORMAL : invalidHandle(*this, __LINE__, "ZELK::resetCallbackPut(unsigned int)");
}

// --- typed scalar cache reads ------------------------------------------------------------------

template <typename T>
int ZELK::cacheScalar(Instant<T>& engine, chtype plain, unsigned int handle, T& val, dbr_short_t& alarmStatus,
                      dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs) {
    // The read is framed by two calls: the record's cache count is narrowed to one here and
    // restored at the end. An early return added between them would leave the channel narrowed for
    // later array reads.
    const unsigned int nelemPrevious = setNelemToRetrieveFromCacheToOne(handle);
    // The engine takes the record's cache count, which can stay above one (a monitored array):
    // the scratch holds whatever it may deliver and only the first element is handed on.
    const std::unique_ptr<T[]> scratch(new T[scratchCount(handle)]());
    // `outputs` is an offset that turns the plain type into its alarm or time form. In Channel
    // Access numbering DBR_DOUBLE is 6, DBR_STS_DOUBLE 13 and DBR_TIME_DOUBLE 20, so the steps are
    // 0, 7 and 14.
    status = engine.getCache(handle, plain + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
    // After any other status the caller's variable keeps the value it had before the call.
    if (status == IZELK_NORMAL || status == IZELK_CA_OP_CONN_DOWN) {  // a channel that is down keeps its last value
        val = scratch[0];
    }
    setNelemToRetrieveFromCacheToPrevious(handle, nelemPrevious);
    return status;
}

// Follows the same narrow, read and restore sequence as cacheScalar. It is separate because
// dbr_string_t is a character array, which cannot be assigned, and so the value is handed on by a
// bounded copy.
int ZELK::cacheScalarString(unsigned int handle, dbr_string_t& val, dbr_short_t& alarmStatus,
                            dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs) {
    const unsigned int nelemPrevious = setNelemToRetrieveFromCacheToOne(handle);
    const std::unique_ptr<dbr_string_t[]> scratch(new dbr_string_t[scratchCount(handle)]());
    status = zelkInstantString.getCache(handle, DBR_STRING + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
    if (status == IZELK_NORMAL || status == IZELK_CA_OP_CONN_DOWN) {
        zelkBounds::copyBounded(val, MAX_STRING_SIZE, scratch[0], MAX_STRING_SIZE);
    }
    setNelemToRetrieveFromCacheToPrevious(handle, nelemPrevious);
    return status;
}

// Defines six overloads for a type: by handle and by name, each with the value alone, with alarm
// data, and with alarm data and time stamp. The shorter forms give cacheScalar local variables for
// what the caller did not ask for. The by-name forms resolve the name and call the matching
// by-handle form, so the reading itself exists once.
#define ZELK_DEFINE_CACHE_SCALAR(T, ENGINE, PLAIN)                                                           \
    int ZELK::getCache(const unsigned int handle, T& val) {                                                   \
        dbr_short_t as, asv;                                                                                  \
        epicsTimeStamp ts;                                                                                    \
        return cacheScalar(ENGINE, PLAIN, handle, val, as, asv, ts, VALUE_ONLY);                              \
    }                                                                                                         \
    int ZELK::getCache(const unsigned int handle, T& val, dbr_short_t& as, dbr_short_t& asv) {               \
        epicsTimeStamp ts;                                                                                    \
        return cacheScalar(ENGINE, PLAIN, handle, val, as, asv, ts, WITH_ALARM);                              \
    }                                                                                                         \
    int ZELK::getCache(const unsigned int handle, T& val, dbr_short_t& as, dbr_short_t& asv,                 \
                       epicsTimeStamp& ts) {                                                                  \
        return cacheScalar(ENGINE, PLAIN, handle, val, as, asv, ts, WITH_TIME);                               \
    }                                                                                                         \
    int ZELK::getCache(const char* pv, T& val) { return getCache(cacheHandle(pv), val); }                     \
    int ZELK::getCache(const char* pv, T& val, dbr_short_t& as, dbr_short_t& asv) {                          \
        return getCache(cacheHandle(pv), val, as, asv);                                                       \
    }                                                                                                         \
    int ZELK::getCache(const char* pv, T& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {      \
        return getCache(cacheHandle(pv), val, as, asv, ts);                                                   \
    }
// The list macro supplies type, engine and plain DBR type for each expansion. An engine must match
// its type, since cacheScalar takes an Instant<T> for the same T as the value.
ZELK_CACHE_SCALAR_TYPES(ZELK_DEFINE_CACHE_SCALAR)
#undef ZELK_DEFINE_CACHE_SCALAR

int ZELK::getCache(const unsigned int handle, dbr_string_t& val) {
    // Placeholders for outputs the engine's interface requires; they are dropped on return.
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return cacheScalarString(handle, val, as, asv, ts, VALUE_ONLY);
}
int ZELK::getCache(const unsigned int handle, dbr_string_t& val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return cacheScalarString(handle, val, as, asv, ts, WITH_ALARM);
}
int ZELK::getCache(const unsigned int handle, dbr_string_t& val, dbr_short_t& as, dbr_short_t& asv,
                   epicsTimeStamp& ts) {
    return cacheScalarString(handle, val, as, asv, ts, WITH_TIME);
}
// The text forms by name resolve the handle and leave the rest to the by-handle overloads, as the
// macro's forms do.
int ZELK::getCache(const char* pv, dbr_string_t& val) { return getCache(cacheHandle(pv), val); }
int ZELK::getCache(const char* pv, dbr_string_t& val, dbr_short_t& as, dbr_short_t& asv) {
    return getCache(cacheHandle(pv), val, as, asv);
}
int ZELK::getCache(const char* pv, dbr_string_t& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return getCache(cacheHandle(pv), val, as, asv, ts);
}

// A failed by-name text read leaves the string empty.
int ZELK::getCache(const char* pv, std::string& val) {
    // Alarm data and time are read along and dropped, so the three std::string forms share the
    // conversion in the last one.
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return getCache(pv, val, as, asv, ts);
}
int ZELK::getCache(const char* pv, std::string& val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return getCache(pv, val, as, asv, ts);
}
int ZELK::getCache(const char* pv, std::string& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    // Zeroed because a failed read may leave the cell unwritten.
    dbr_string_t cell = {};
    const int s = getCache(cacheHandle(pv), cell, as, asv, ts);
    // The length is bounded because a text that fills the whole cell has no terminating zero. Only
    // a normal status passes the text on: a channel that is down gives an empty string here,
    // whereas the dbr_string_t forms give its last value.
    val = s == IZELK_NORMAL ? std::string(cell, zelkBounds::boundedLength(cell, MAX_STRING_SIZE)) : std::string();
    return s;
}

// --- cached control data -----------------------------------------------------------------------

int ZELK::getCtrlCache(unsigned int handle, PVCtrlHolder& pvc) {
    // Control data take a different route from values: the channel is verified whatever the wait
    // policy says, with no shortcut for the no-check policy or for a channel that is down. Only
    // the wait depends on that policy.
    static const char* const kSignature = "ZELK::getCtrlCache(unsigned int  handle, PVCtrlHolder & pvc)";
    status = IZELK_NORMAL;
    CacheFacts f;
    // `true` selects the control request's progress and method, so a pending value get does not
    // cause a wait here.
    if (!readRecord(handle, [&](const Conduit& c) { f = factsOf(c, true); })) {
        pvc.status = invalidHandle(*this, __LINE__, kSignature);
        return pvc.status;
    }
    // the control callback writes the buffer under the lock: fill under it too
    auto fill = [&] { readRecord(handle, [&](const Conduit& c) { c.getPVCtrlHolder(pvc); }); };

    int s = zelkGranules.channelVerifyGetCtrl(handle, f.dbrType);
    status = s;
    if (s != IZELK_NORMAL) {
        // What the cache holds is delivered even with a failed verification, and the code is
        // written over the holder's status afterwards.
        fill();
        pvc.status = s;
        return s;
    }
    // The same conditions as for a value read, asked of the control request and of the control
    // monitors. If one fails, the control data are copied as they are.
    if (f.progress == ZELKNUM::PENDING && handleHelper.getNmonitorCtrl(handle) == 0 &&
        f.method != ZELKNUM::WITH_CALLBACK_USER_SUPPLIED && f.waitKind == ZELKNUM::GET_CACHE_WAIT && f.connected) {
        // There is one timeout policy for both kinds of get; this copy was taken with the facts,
        // before the waiting began.
        ChannelTimeoutPolicy policy = f.timeoutPolicy;
        const double timeout = policy.getTimeout();
        const double delta = policy.getDeltaTimeout();
        // Gives callbacks that are already queued a chance to run, so that a finished get is
        // noticed before the timed wait.
        ca_pend_event(1e-12);
        s = zelkGranules.waitForGetCtrlEvent(handle, timeout);
        status = s;
        // The connection is tested before the longer waits begin, so a dropped channel costs no
        // more than the first timeout.
        if (s == EZELK_TIMEOUT && policy.getSelfGoverningTimeout() && isConnected(handle)) {
            unsigned int count = 0;
            for (unsigned int n = 1; n <= policy.getNtries(); ++n) {
                ++count;
                // The waits lengthen by delta with each try: 1.5, 2.0 and 2.5 for a timeout of
                // 1.0, a delta of 0.5 and 3 tries.
                s = zelkGranules.waitForGetCtrlEvent(handle, timeout + n * delta);
                status = s;
                if (s != EZELK_TIMEOUT) {
                    break;
                }
            }
            if (isConnected(handle)) {
                header(__LINE__, kSignature);
                std::cout << "No of waitForGetCtrlEvent tries=" << count << std::endl;
                if (s == EZELK_TIMEOUT) {
                    std::cout << "is the MAXIMUM allowed as configured through TimeoutPolicy! " << std::endl;
                }
                // Calculated from the tries made, also when the last one timed out: with 1.0, 0.5
                // and 3 unanswered tries the timeout becomes 2.5. Self-governing stays on, unlike
                // in waitForPendingGet.
                const double longer = timeout + count * delta;
                std::cout << "Changing timeout for handle/pv " << handle << "/" << handleHelper.getPVFromHandle(handle)
                          << " to: " << longer << " seconds" << std::endl;
                policy.setTimeout(longer);
                // The policy written back is the one value gets use too, so a slow control get
                // also lengthens their waits.
                changeRecord(handle, change_channelTimeoutPolicyGet(policy));
            }
        }
    }
    // Read afresh, as the waits above ran without the lock.
    const bool connected = isConnected(handle);
    if (s == IZELK_NORMAL && connected) {
        fill();
        storeStatus(handle, status);
        return status;
    }
    {
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        const zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            // The facade's own member receives the finished request status as well, and the record
            // is given the same one within this hold.
            channelRequestStatusGetCtrl = finishedRequest(it->channelRequestStatusGetCtrl, s);
            inPlace(*it, change_channelRequestStatusGetCtrl(channelRequestStatusGetCtrl));
            inPlace(*it, change_status(connected ? s : static_cast<int>(IZELK_CS_DISCONN)));
        }
    }
    // Neither of the two exits from here on fills the holder, so a caller has to go by the
    // returned code before using it.
    if (!connected) {
        return IZELK_CS_DISCONN;
    }
    header(__LINE__, kSignature);
    zelkStatus.report(s);
    std::cout << "Method returning IZELK_WAITING_FOR_PREV_CALLBACK " << std::endl;
    return IZELK_WAITING_FOR_PREV_CALLBACK;
}

// Reads the entries one after another, each with its own verification and possible wait, so waits
// can add up over the array. A failure does not stop the loop.
int ZELK::getCtrlCache(const unsigned int* handleArray, unsigned int nelem, PVCtrlHolder* pvcArray) {
    if (nelem > 0 && (handleArray == nullptr || pvcArray == nullptr)) {
        status = EZELK_NODATA;
        return status;
    }
    int first = IZELK_NORMAL;
    for (unsigned int i = 0; i < nelem; ++i) {
        status = getCtrlCache(handleArray[i], pvcArray[i]);
        // The first failure is what the caller gets back, while the status member ends with the
        // last entry's result. If three entries give normal, IZELK_CS_DISCONN and normal, the call
        // returns IZELK_CS_DISCONN and status is normal.
        if (status != IZELK_NORMAL && first == IZELK_NORMAL) {
            first = status;
        }
    }
    return first;
}

// --- pulse-id cache ------------------------------------------------------------------------------

int ZELK::getCacheFromPulseID(const unsigned int handle, const unsigned long long globalPulseID, PVDataHolder& pvd) {
    // Looks for the buffered record whose beamEventNo equals the pulse id asked for. The buffer is
    // copied whole under the lock and searched afterwards, so callbacks are held up for the copy
    // and not for the search or the printing.
    static const char* const kSignature =
        "ZELK::getCacheFromPulseID (const unsigned int  handle, const unsigned long long globalPulseID, "
        "PVDataHolder & pvd)";
    status = IZELK_NORMAL;
    std::deque<PVDataHolder> pulses;
    std::string pv;
    unsigned short depth = 0;
    bool known = false;
    try {
        known = readRecord(handle, [&](const Conduit& c) {
            // Copying the deque allocates memory inside the hold, which is why the lookup as a
            // whole stands in the try block.
            pulses = c.dequePulseID.get();
            pv = c.pv;
            depth = c.mapPulseIDBufferSize;
        });
    } catch (const std::bad_alloc& e) {
        // the host process is not ended for want of memory: the read fails instead
        std::cout << kUnit << "//" << kSignature << " Force exit!! " << std::endl;
        std::cout << e.what() << std::endl;
        status = ECA_ALLOCMEM;
        return status;
    }
    if (!known) {
        status = invalidHandle(*this, __LINE__, kSignature);
        return status;
    }
    if (pulses.empty()) {
        // nothing fills the buffer: the channel's current cached value record
        readRecord(handle, [&](const Conduit& c) { c.getPVDataHolder(pvd); });
        return IZELK_NORMAL;
    }
    // Searches from the front and takes the first equal entry.
    for (std::size_t pos = 0; pos < pulses.size(); ++pos) {
        if (pulses[pos].beamEventNo == globalPulseID) {
            std::cout << "key: EQUAL" << pulses[pos].beamEventNo << " pid  " << globalPulseID << " " << pos
                      << std::endl;
            pvd = pulses[pos];
            return IZELK_NORMAL;
        }
    }
    // Only an id below the last entry's brings the warning. With a last entry of 102 and no exact
    // match, asking for 98 warns and asking for 105 does not; both calls then deliver the entry
    // 102.
    if (VX_WITH_PULSE_ID && globalPulseID < pulses.back().beamEventNo) {
        header(__LINE__, kSignature);
        std::cout << pv << " " << handle << std::endl;
        std::cout << "WARNING: mapPulseIDBufferSize is too shallow to match data to pulseID. " << std::endl;
        std::cout << "WARNING: Current IDBufferSize= " << depth << " and can be expanded by user if required. "
                  << std::endl;
        std::cout << "key: pulseID " << pulses.back().beamEventNo << " is > global pid  " << globalPulseID
                  << std::endl;
    }
    pvd = pulses.back();  // no exact match: the latest the buffer holds
    // The status is normal with or without an exact match. A caller that needs the exact pulse
    // compares the holder's beamEventNo with the id it asked for.
    return IZELK_NORMAL;
}

// --- 64-bit integer cached reads -------------------------------------------------------------------

namespace {

// Indexed by outputs / WITH_ALARM in cacheLongLong, so the order must stay value only, with alarm,
// with time. Offsets of 0, 7 and 14 give the entries 0, 1 and 2.
const char* const kSigCacheLongLong[] = {
    "int ZELK::getCache(const unsigned int handle, long long * val)",
    "int ZELK::getCache(const unsigned int handle, long long * val, dbr_short_t & alarmStatus, "
    "dbr_short_t & alarmSeverity)",
    "int ZELK::getCache(const unsigned int handle, long long * val, dbr_short_t & alarmStatus, "
    "dbr_short_t & alarmSeverity, epicsTimeStamp & ts)",
};
const char* const kSigCacheLongLongArray =
    "int ZELK::getCache(const unsigned int * handleArray, unsigned int nelem, long long * val, int * statusArray, "
    "dbr_short_t * alarmStatus, dbr_short_t * alarmSeverity, epicsTimeStamp * ts)";

/// Width in bytes of each native type for the widest-type choice; any other type counts 1.
unsigned int nativeWidth(chtype t) {
    // The position is the Channel Access DBF number, from DBF_STRING at 0 to DBF_DOUBLE at 6, so
    // the entries must keep that order. The range test below keeps other type codes from indexing
    // outside the table.
    static const unsigned int widths[] = {40, 2, 4, 2, 1, 4, 8};
    return (t >= DBF_STRING && t <= DBF_DOUBLE) ? widths[t] : 1;
}

/// Cache counts narrowed to one for a read, put back to what was remembered on every return.
class CacheCountsToOne {
public:
    // Keeps its own copy of the handles, so restoring does not depend on the caller's array.
    // remembered_ runs parallel to handles_: entry i is the earlier count of handle i.
    CacheCountsToOne(ZELK& zelk, const unsigned int* handles, unsigned int n) : zelk_(zelk), handles_(handles, handles + n) {
        // Memory is obtained before the first count is narrowed. If it fails, no record has been
        // changed, and later push_backs need no allocation.
        remembered_.reserve(n);
        for (unsigned int h : handles_) {
            remembered_.push_back(zelk_.setNelemToRetrieveFromCacheToOne(h));
        }
    }
    // Runs when the reading method is left, by a return or by an exception, and so also covers the
    // early exits.
    ~CacheCountsToOne() {
        for (std::size_t i = 0; i < handles_.size(); ++i) {
            zelk_.setNelemToRetrieveFromCacheToPrevious(handles_[i], remembered_[i]);
        }
    }
    // A copy would restore the counts a second time, possibly after someone else had changed them.
    CacheCountsToOne(const CacheCountsToOne&) = delete;
    CacheCountsToOne& operator=(const CacheCountsToOne&) = delete;

private:
    ZELK& zelk_;
    std::vector<unsigned int> handles_;
    std::vector<unsigned int> remembered_;
};

}  // namespace

// Reads a channel's cache as 64-bit integers. It picks the engine nearest to the native type,
// reads into a scratch buffer and converts from there. `room` is the number of elements the
// caller's memory can take, and no more than that is written to `val`.
int ZELK::cacheLongLong(unsigned int handle, long long* val, unsigned int room, dbr_short_t& alarmStatus,
                        dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs) {
    ChannelRegalia info;  // a handle not in the registry leaves it never connected
    unsigned int count = 0;
    readRecord(handle, [&](const Conduit& c) {
        info = c.channelRegalia;
        // The smaller of the cache count and the channel's own element count, so a cache count
        // above the channel's size does not lead to converting elements that do not exist.
        count = std::min(c.channelRequestMetaData.nelemCache, c.channelRequestMetaData.nelem);
    });
    // Only these two states end the read here. A channel that is disconnected after an earlier
    // connection goes on to the engine, whose status then decides.
    if (info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED) {
        return info.zelkConnectionState;
    }
    if (val == nullptr) {
        return EZELK_NODATA;
    }
    // the engine writes the cache count, which the narrowing to one may not have reached
    const unsigned int n = scratchCount(handle);
    // Two sizes are in play: the scratch holds n elements for the engine, and count is what gets
    // converted. With a cache count of 10, an element count of 8 and n = 10, count is 8 for an
    // unlimited room and 1 for a room of 1.
    count = std::min({count, room, n});
    const char* const signature = kSigCacheLongLong[outputs / WITH_ALARM];
    // the alarm forms convert what came with a failure too: the cached values travel with it
    const bool convertAlways = outputs != VALUE_ONLY;
    int s = IZELK_NORMAL;
    switch (info.dataType) {
    case DBF_STRING: {
        const std::unique_ptr<dbr_string_t[]> scratch(new dbr_string_t[n]());
        s = zelkInstantString.getCache(handle, DBR_STRING + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        // Text is converted only after a normal read, in the alarm forms too, so `val` stays as it
        // was when the engine reports a failure.
        if (s == IZELK_NORMAL) {
            const unsigned int request = handleHelper.getNelemRequest(handle);  // named in the warnings
            for (unsigned int i = 0; i < count; ++i) {
                parseLongLong(scratch[i], i, request, signature, ZERO_IN_POINTER, val[i]);
            }
        }
        break;
    }
    case DBF_DOUBLE: {
        const std::unique_ptr<dbr_double_t[]> scratch(new dbr_double_t[n]());
        s = zelkInstantDouble.getCache(handle, DBR_DOUBLE + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        // The value-only form leaves `val` untouched on a failure; the forms with alarm data
        // convert regardless.
        if (s == IZELK_NORMAL || convertAlways) {
            std::transform(scratch.get(), scratch.get() + count, val, zelkBounds::toInteger<long long>);
        }
        break;
    }
    case DBF_FLOAT: {
        const std::unique_ptr<dbr_float_t[]> scratch(new dbr_float_t[n]());
        s = zelkInstantFloat.getCache(handle, DBR_FLOAT + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        if (s == IZELK_NORMAL || convertAlways) {
            std::transform(scratch.get(), scratch.get() + count, val,
                           [](dbr_float_t f) { return zelkBounds::toInteger<long long>(f); });
        }
        break;
    }
    // The remaining types, such as short, enum, char and long, are requested as 32-bit DBR_LONG.
    // Widening that to long long changes no value.
    default: {
        const std::unique_ptr<dbr_long_t[]> scratch(new dbr_long_t[n]());
        s = zelkInstantLong.getCache(handle, DBR_LONG + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        if (s == IZELK_NORMAL || convertAlways) {
            std::transform(scratch.get(), scratch.get() + count, val,
                           [](dbr_long_t l) { return static_cast<long long>(l); });
        }
        break;
    }
    }
    return s;
}

int ZELK::cacheLongLongOne(unsigned int handle, long long& val, dbr_short_t& alarmStatus,
                           dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs) {
    // The counts are narrowed while this object lives, which covers the whole read and ends after
    // the result has been stored in status.
    const CacheCountsToOne narrowed(*this, &handle, 1);
    // exactly one element, whatever cache count the registry kept
    status = cacheLongLong(handle, &val, 1, alarmStatus, alarmSeverity, ts, outputs);
    return status;
}

// UINT_MAX sets no limit from the caller's side: `val` must have room for as many elements as the
// smaller of the channel's cache count and its element count.
int ZELK::getCache(const unsigned int handle, long long* val) {
    dbr_short_t as = 0, asv = 0;
    epicsTimeStamp ts = {0, 0};
    return cacheLongLong(handle, val, UINT_MAX, as, asv, ts, VALUE_ONLY);
}
int ZELK::getCache(const unsigned int handle, long long* val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts = {0, 0};
    return cacheLongLong(handle, val, UINT_MAX, as, asv, ts, WITH_ALARM);
}
int ZELK::getCache(const unsigned int handle, long long* val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return cacheLongLong(handle, val, UINT_MAX, as, asv, ts, WITH_TIME);
}
// A reference names a single element, so these forms go through cacheLongLongOne and its room of
// one, unlike the pointer forms above.
int ZELK::getCache(const unsigned int handle, long long& val) {
    dbr_short_t as = 0, asv = 0;
    epicsTimeStamp ts = {0, 0};
    return cacheLongLongOne(handle, val, as, asv, ts, VALUE_ONLY);
}
int ZELK::getCache(const unsigned int handle, long long& val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts = {0, 0};
    return cacheLongLongOne(handle, val, as, asv, ts, WITH_ALARM);
}
int ZELK::getCache(const unsigned int handle, long long& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return cacheLongLongOne(handle, val, as, asv, ts, WITH_TIME);
}

// Reads one element from each of many channels through a single engine, then converts to 64 bits.
// An nelem of 0 is a success before the pointers are looked at; with entries present, a missing
// array ends in EZELK_NODATA and nothing is written.
int ZELK::getCache(const unsigned int* handleArray, unsigned int nelem, long long* val, int* statusArray,
                   dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity, epicsTimeStamp* ts) {
    if (nelem == 0) {
        status = IZELK_NORMAL;
        return status;
    }
    if (handleArray == nullptr || val == nullptr || statusArray == nullptr || alarmStatus == nullptr ||
        alarmSeverity == nullptr || ts == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    const CacheCountsToOne narrowed(*this, handleArray, nelem);

    // One engine for all: a string channel decides at once, else the widest native type wins.
    chtype chosen = DBF_CHAR;
    // Starts at the narrowest width, so a list in which no channel qualifies stays with DBF_CHAR
    // and is read through the long engine in the default case.
    unsigned int width = 1;
    for (unsigned int i = 0; i < nelem; ++i) {
        ChannelRegalia info;
        // Channels without information or a first connection have no usable native type. They are
        // left out of the choice only; the engine still receives their handles.
        if (getChannelInfo(handleArray[i], info) != ECA_NORMAL ||
            info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED) {
            continue;
        }
        if (info.dataType == DBF_STRING) {
            chosen = DBF_STRING;
            // No other type can displace text, so the remaining channels need not be looked at.
            // They are then read as strings as well and parsed.
            break;
        }
        // Strictly wider, so the earlier type wins a tie. Short, float and long in this order give
        // widths 2, 4 and 4, and float is chosen; a double anywhere in a list without strings wins
        // with 8.
        if (nativeWidth(info.dataType) > width) {
            chosen = info.dataType;
            width = nativeWidth(info.dataType);
        }
    }
    // entries the engine does not reach (it stops at a failed wait) carry the no-data mark
    std::fill(statusArray, statusArray + nelem, static_cast<int>(EZELK_NODATA));
    // An alarm status or severity of -1 and a zero time stamp go with the no-data mark, so an
    // entry that was not reached can be told from one that reported no alarm.
    std::fill(alarmStatus, alarmStatus + nelem, static_cast<dbr_short_t>(-1));
    std::fill(alarmSeverity, alarmSeverity + nelem, static_cast<dbr_short_t>(-1));
    std::fill(ts, ts + nelem, epicsTimeStamp{0, 0});
    // The time form of the DBR type is used in all branches, because this overload delivers alarm
    // data and time stamps for its entries.
    switch (chosen) {
    case DBF_STRING: {
        const std::unique_ptr<dbr_string_t[]> scratch(new dbr_string_t[nelem]());
        status = zelkInstantString.getCache(handleArray, nelem, DBR_TIME_STRING, scratch.get(), statusArray,
                                            alarmStatus, alarmSeverity, ts);
        // Conversion depends on the overall status. After a failure `val` is not written, while
        // statusArray shows how far the engine got.
        if (status == IZELK_NORMAL) {
            for (unsigned int i = 0; i < nelem; ++i) {
                if (!parseLongLong(scratch[i], i, nelem, kSigCacheLongLongArray, ZERO_IN_ARRAY, val[i])) {
                    // A text that is not a number marks its own entry only. The overall status
                    // remains normal, so callers have to check statusArray as well.
                    statusArray[i] = EZELK_NO_CONVERT;
                }
            }
        }
        break;
    }
    case DBF_DOUBLE: {
        const std::unique_ptr<dbr_double_t[]> scratch(new dbr_double_t[nelem]());
        status = zelkInstantDouble.getCache(handleArray, nelem, DBR_TIME_DOUBLE, scratch.get(), statusArray,
                                            alarmStatus, alarmSeverity, ts);
        if (status == IZELK_NORMAL) {
            std::transform(scratch.get(), scratch.get() + nelem, val, zelkBounds::toInteger<long long>);
        }
        break;
    }
    case DBF_FLOAT: {
        const std::unique_ptr<dbr_float_t[]> scratch(new dbr_float_t[nelem]());
        status = zelkInstantFloat.getCache(handleArray, nelem, DBR_TIME_FLOAT, scratch.get(), statusArray,
                                           alarmStatus, alarmSeverity, ts);
        if (status == IZELK_NORMAL) {
            std::transform(scratch.get(), scratch.get() + nelem, val,
                           [](dbr_float_t f) { return zelkBounds::toInteger<long long>(f); });
        }
        break;
    }
    // Covers char, short, enum and long as the chosen type; all of them are read as 32-bit
    // integers and widened.
    default: {
        const std::unique_ptr<dbr_long_t[]> scratch(new dbr_long_t[nelem]());
        status = zelkInstantLong.getCache(handleArray, nelem, DBR_TIME_LONG, scratch.get(), statusArray, alarmStatus,
                                          alarmSeverity, ts);
        if (status == IZELK_NORMAL) {
            std::transform(scratch.get(), scratch.get() + nelem, val,
                           [](dbr_long_t l) { return static_cast<long long>(l); });
        }
        break;
    }
    }
    return status;
}

int ZELK::getCache(const unsigned int* handleArray, unsigned int nelem, long long* val, int* statusArray,
                   dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity) {
    // Supplies the time stamps the full form insists on. For an nelem of 0 data() may be null,
    // which does no harm because that form returns before its pointer check.
    std::vector<epicsTimeStamp> ts(nelem, epicsTimeStamp{0, 0});
    status = getCache(handleArray, nelem, val, statusArray, alarmStatus, alarmSeverity, ts.data());
    return status;
}

int ZELK::getCache(const unsigned int* handleArray, unsigned int nelem, long long* val, int* statusArray) {
    std::vector<dbr_short_t> alarmStatus(nelem, -1);
    std::vector<dbr_short_t> alarmSeverity(nelem, -1);
    std::vector<epicsTimeStamp> ts(nelem, epicsTimeStamp{0, 0});
    status = getCache(handleArray, nelem, val, statusArray, alarmStatus.data(), alarmSeverity.data(), ts.data());
    return status;
}
