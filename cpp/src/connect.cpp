///
/// \file    connect.cpp
/// \brief   Connect: the channel-access context, opening channels, closing and stopping, monitors,
///          channel queries, status printing and aliases.
///
/// Every change of a record goes through cs.modify under the registry lock; every channel-access
/// call (create, clear, subscribe, flush, pend) is made after the lock's scope has closed.
///
#include "connect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "conduitScratch.h"
#include "methodCallbacks.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "connect";

// The steady clock is not moved by changes of the system time, so a wait measured with
// secondsSince neither ends early nor stretches when the wall clock is set.
typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/// The position line that opens this unit's blocks: the unit, ":" and the source line. The
/// signature follows on a line of its own.
void positionLine(int line) { std::cout << kUnit << ":" << line << std::endl; }

void sleepMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The pointer holds the handle's number itself, not the address of a variable, so nothing has to
// outlive the request it is given to. The step through uintptr_t widens the number to pointer
// size. Whoever receives it must cast it back and must not dereference it.
void* handleAsUserArg(unsigned int h) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)); }

/// Handles sorted ascending without duplicates.
std::vector<unsigned int> distinctSorted(const unsigned int* handleArray, unsigned int nHandles) {
    // A null array gives an empty list, whatever nHandles says. Handles 7, 3, 7 come out as 3, 7,
    // so a caller that clears channels from the list meets a handle once, and works in ascending
    // order rather than in the order given.
    std::vector<unsigned int> v;
    if (handleArray != nullptr) {
        v.assign(handleArray, handleArray + nHandles);
    }
    std::sort(v.begin(), v.end());
    // std::unique drops only neighbouring equals, so the sort has to come first.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

/// A record that has a channel, as seen in one hold of the lock.
struct ChannelOf {
    unsigned int handle;
    chid channel;
};

/// Blanks (code 32) around `pv` removed, not cut.
std::string trimmedName(const char* pv) {
    // For "  AB C " b is 2 and e is 5, so substr(2, 4) gives "AB C": the inner blank stays. Tabs
    // are not blanks here and are kept. A name made of blanks alone becomes the empty string. The
    // pointer must not be null, since a std::string is built from it.
    std::string s(pv);
    const std::string::size_type b = s.find_first_not_of(' ');
    if (b == std::string::npos) {
        return std::string();
    }
    const std::string::size_type e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// The finite test is needed beside t > 0 because infinity passes the comparison. A NaN fails both.
bool isUsableTimeout(double t) { return std::isfinite(t) && t > 0; }

/// A policy's timeout as a bounded wait: ca_pend_io(0) blocks for ever, and a policy built with
/// 0, a negative or a non-finite time would make a wait without end.
double boundedSeconds(const ChannelOpenPolicy& p) {
    // The policy is read again at each call, so the polling loops that call this on every pass
    // follow a timeout that is changed while they wait.
    const double t = p.getTimeout();
    if (!isUsableTimeout(t)) {
        return 0.001;
    }
    return t;
}

}  // namespace

// --- ChannelOpenPolicy ---------------------------------------------------------------------------

void ChannelOpenPolicy::setWhenToFlushSendBuffer(ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind k) {
    // The cast to unsigned turns a negative kind into a very large number, so one comparison
    // refuses values on both sides of the range. A refused kind leaves the policy as it was.
    if (static_cast<unsigned int>(k) > ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT) {
        std::cout << k << " is an INVALID ChannelWhenToFlushSendBufferPolicyKind" << std::endl;
        return;
    }
    whenKind = k;
}

// Returns the timeout in force afterwards, which can differ from the one asked for: -1 or a NaN
// leaves and returns the old value, 0 becomes 0.001, and a value above TIMEOUT_PEND_IO_MAX becomes
// that maximum. The refusal of non-finite values has to stay ahead of the other tests, since a NaN
// compares false with everything and would pass them all and be stored.
double ChannelOpenPolicy::setTimeout(double t) {
    // A NaN or an infinity would make every wait on this policy unbounded: refused as negatives are.
    if (t < 0 || !std::isfinite(t)) {
        std::cout << "CHANNELOPENPOLICY:setTimeout " << t << " seconds is an illegal value!" << std::endl;
        return timeout;
    }
    if (t == 0) {
        std::cout << "CHANNELOPENPOLICY:setTimeout  " << " A value of zero would block the ioc for ever! "
                  << std::endl;
        std::cout << "CHANNELOPENPOLICY:setTimeout  " << " Setting timeout to " << 0.001 << std::endl;
        timeout = 0.001;
        return timeout;
    }
    // Opens wait within the same bound as gets and puts: a wait of days could not be interrupted.
    if (t > TIMEOUT_PEND_IO_MAX) {
        std::cout << "CHANNELOPENPOLICY:setTimeout " << t << " seconds exceeds the maximum of " << TIMEOUT_PEND_IO_MAX
                  << " seconds; setting timeout to " << TIMEOUT_PEND_IO_MAX << std::endl;
        timeout = TIMEOUT_PEND_IO_MAX;
        return timeout;
    }
    timeout = t;
    return timeout;
}

void ChannelOpenPolicy::flushSendBufferNow() {
    // Without a current context the calls below would make an implicit one, so nothing is sent
    // then.
    if (ca_current_context() != nullptr) {
        // ca_pend_*(0) blocks for ever: a timeout that is not positive waits the shortest time.
        const double t = isUsableTimeout(timeout) ? timeout : 0.001;
        switch (flushKind) {
        case ZELKNUM::WITH_FLUSH_IO:
            ca_flush_io();
            break;
        case ZELKNUM::WITH_PEND_IO:
            ca_pend_io(t);
            break;
        case ZELKNUM::WITH_POLL:
            // A wait of 1e-12 seconds is in effect none: the send buffer is flushed, whatever has
            // arrived is handled, and the call returns. It must not be written as 0, which would
            // block for ever.
            ca_pend_event(1e-12);
            break;
        // The default shares this branch, so a kind outside the list still flushes and still waits
        // a bounded time. ca_pend_event uses up the whole of t, while ca_pend_io above returns as
        // soon as the outstanding requests are done.
        case ZELKNUM::WITH_PEND_EVENT:
        default:
            ca_pend_event(t);
            break;
        }
    }
    whenKind = ZELKNUM::FLUSH_NOW;
}

// --- construction and context --------------------------------------------------------------------

// Servers send messages of error severity in ordinary faults (an unknown resource id, a monitor
// cancelled twice). Asked only with a context current: without one, channel access would make an
// implicit context without preemptive callbacks.
void Connect::installExceptionHandler() {
    if (ca_current_context() != nullptr) {
        ca_add_exception_event(Connect::callbackHandlerException, nullptr);
    }
}

// Sets the starting policies: opens flush with a poll, closes with ca_pend_io and monitors with a
// plain flush. The body makes no channel-access context. That is left to init, which open calls
// when it finds none current, so a caller may also create a context of its own first.
Connect::Connect()
    : deviceAttributeDeliminator(DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR),
      channelCreatePolicy(CA_PRIORITY_MAX, ChannelCreatePolicy::callbackHandlerCreate),
      channelOpenPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WITH_POLL, DEFAULT_TIMEOUT_PEND_IO, DEFAULT_TIMEOUT_PEND_IO),
      channelClosePolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WITH_PEND_IO, DEFAULT_TIMEOUT_PEND_IO,
                         DEFAULT_TIMEOUT_PEND_IO),
      channelMonitorPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WITH_FLUSH_IO, DEFAULT_TIMEOUT_PEND_IO,
                           DEFAULT_TIMEOUT_PEND_IO),
      channelOpenGroupPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WITH_POLL, DEFAULT_TIMEOUT_SG_PEND_EVENT,
                             DEFAULT_TIMEOUT_SG_PEND_EVENT),
      channelGetActionWhenMonitorPolicyMaster(ZELKNUM::GET_FROM_IOC) {
    // With this off, reportInvalidHandle and printStatus print nothing about unknown handles.
    // Their callers learn of one from the EZELK_INVALID_HANDLE result alone.
    printErrorPolicy.setInvalidHandle(false);
    printErrorPolicy.setInfo(true);
    printErrorPolicy.setWarn(true);
    printErrorPolicy.setError(true);
}

// Asks for a context with preemptive callbacks and judges the outcome by whether a context is
// current afterwards. ZELKException_init is printed and thrown on as a new object. Other
// exceptions are printed and swallowed, and the context test then decides between the status and
// EZELK_NULLCONTEXT.
int Connect::init() {
    int st = ECA_NORMAL;
    try {
        // Preemptive callbacks are essential: createChannel and waitForConnections sleep between
        // looks at the connect flag instead of calling into channel access. Without preemption no
        // callback would run during those sleeps, and the waits would run to their timeout.
        st = init(ca_enable_preemptive_callback);
    } catch (ZELKException_init& e) {
        positionLine(__LINE__);
        std::cout << "Connect::init()" << std::endl;
        std::cout << e.what() << std::endl;
        throw ZELKException_init();
    } catch (...) {
        positionLine(__LINE__);
        std::cout << "Connect::init()" << std::endl;
        std::cout << "UNKNOW EXCEPTION!" << std::endl;
        st = ECA_NORMAL;
    }
    // Success means a context to work in, whatever the creation call said.
    if (ca_current_context() == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    return st;
}

// Creates the context and reports a status other than ECA_NORMAL. Such a status is returned rather
// than thrown, except for lack of memory, so a caller must look at the result or, as the init
// without arguments does, at the current context.
int Connect::init(ca_preemptive_callback_select select) {
    const int st = ca_context_create(select);
    // Also after ECA_NOTTHREADED: the context already current is the one the library works in.
    installExceptionHandler();
    if (st == ECA_NORMAL) {
        return st;
    }
    positionLine(__LINE__);
    std::cout << "Connect::init(ca_preemptive_callback_select)" << std::endl;
    zelkStatus.report(st);
    // This is the one status that throws. ECA_NOTTHREADED means that a context without preemptive
    // callbacks is already current on this thread, so there is still something to work in and a
    // warning is enough.
    if (st == ECA_ALLOCMEM) {
        throw ZELKException_init();
    }
    if (st == ECA_NOTTHREADED) {
        positionLine(__LINE__);
        std::cout << "Connect::init(ca_preemptive_callback_select)" << std::endl;
        std::cout << "WARNING: ECA_NOTTHREADED " << std::endl;
        zelkStatus.report(st);
    } else {
        positionLine(__LINE__);
        std::cout << "Connect::init(ca_preemptive_callback_select)" << std::endl;
        std::cout << "THE GIVEN RETURN CODE DOES NOT MATCH THE EPICS DOCUMENTATION!" << std::endl;
        std::cout << "PLEASE REPORT THE ABOVE STATUS CODE TO THE AUTHOR. Thanks!   " << std::endl;
    }
    return st;
}

// Packs the three constants into one decimal number: 3 * 10000 + 14 * 100 + 12 = 31412. Numbers
// packed this way compare in version order as long as minor and patch stay below 100. The values
// are fixed here and are not asked of the linked library.
int Connect::epicsVersion(unsigned short& major, unsigned short& minor, unsigned short& patch) {
    major = 3;
    minor = 14;
    patch = 12;
    return major * 10000 + minor * 100 + patch;
}

// --- exceptions ------------------------------------------------------------------------------------

std::string Connect::openExceptionText(const ZELKException_pv& e) {
    // Joins the fields with commas, in the order name, handle, status code, code text, message.
    // The name is read with a length bounded by its array, so an array filled to the end without a
    // terminator is not overrun.
    std::ostringstream s;
    s << "ZELKException_open," << std::string(e.pv, zelkBounds::boundedLength(e.pv, sizeof e.pv)) << ","
      << e.handle << "," << e.statusCode << "," << e.statusCodeText << "," << e.statusMessage;
    return s.str();
}

// Turns the internal exception into the one that open and setPVAlias throw. The text serves
// printing, and pvEx carries the whole original so that a catcher can read the handle and the
// status code. openList catches this type alone, so an open failure that left as a
// ZELKException_pv would skip its clean-up.
ZELKException_open Connect::openException(const ZELKException_pv& e) const {
    ZELKException_open ex(openExceptionText(e));
    ex.pvEx = e;
    return ex;
}

// Prints only when the policy asks for it. The caller returns EZELK_INVALID_HANDLE either way, so
// the setting changes the output and no result.
void Connect::reportInvalidHandle(int line, const char* signature) {
    if (printErrorPolicy.getInvalidHandle()) {
        zelkPositionLine(kUnit, "//", line, signature);
        zelkStatus.report(EZELK_INVALID_HANDLE);
    }
}

// --- record removal and the closed state -------------------------------------------------------------

bool Connect::eraseRecord(unsigned int handle) {
    // Removes the record and leaves channel access alone: a caller must have cleared the channel
    // first. The return value is false when the handle has no record, for example because another
    // thread closed it in the meantime.
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return false;
    }
    zelkBeforeErase();  // a wait on another thread may be reading it without the lock
    // The buffers go while the record still exists. After the erase the iterator is invalid and
    // there is no record left to release them from.
    idx.modify(it, free_dataBuffers());
    idx.erase(it);
    return true;
}

// Puts a kept record into the state that reopenKeptRecord looks for when its channel is to be made
// again. The channel must have been cleared before the call, since its id is dropped here and
// could not be cleared afterwards. An unknown handle is ignored.
void Connect::markClosed(unsigned int handle) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return;
    }
    ChannelRequestStatus closed;  // every status 600, no message
    closed.setCallbackKind(false, true);  // COMPLETE: a waiter on an earlier request stops waiting
    // The regalia are changed on a copy and written back through modify, the way an element of the
    // container may be altered. Fields not set below, such as nelem and dataType, keep what the
    // last connection gave them.
    ChannelRegalia regalia = it->channelRegalia;
    regalia.channelID = nullptr;
    regalia.connectFlag = false;
    regalia.connectionState = CA_OP_CONN_DOWN;
    regalia.zelkConnectionState = IZELK_CS_CLOSED;
    idx.modify(it, change_status(IZELK_CS_CLOSED));
    idx.modify(it, free_plainGetLandings());  // the channel was cleared with its requests
    idx.modify(it, change_channelRequestStatusGet(closed));
    idx.modify(it, change_channelRequestStatusPut(closed));
    // The channel is gone: neither id may name it any longer (a new channel may get the address).
    idx.modify(it, change_channelID(nullptr));
    idx.modify(it, change_channelRegalia(regalia));
}

// --- opening -----------------------------------------------------------------------------------

int Connect::open(const char* pv, unsigned int& handle) {
    // Tidies the name, makes sure of a context, looks for a record that already has this name, and
    // only then creates one. Opening a name again therefore gives back the first handle and makes
    // no second channel. A normal return does not mean connected: createChannel also returns
    // ECA_NORMAL when its wait runs out, so a caller who needs the connection must ask
    // isChannelConnected.
    static const char* const kSource = "Connect::open(const char * _pv, unsigned int &handle)";
    // A name longer than a channel name is kept whole, so createHandle refuses it rather than
    // opening whatever channel its first 59 characters name.
    std::string name = pv != nullptr ? trimmedName(pv) : std::string();
    if (pv != nullptr && name.size() < PVNAME_SIZE) {
        char buf[PVNAME_SIZE];
        helper.removeLeadingAndTrailingSpaces(pv, buf);
        name = buf;
    }

    ca_client_context* ccc = ca_current_context();
    if (ccc != nullptr) {
        installExceptionHandler();  // a context the caller made, adopted by this open
    } else {
        try {
            // The status is not looked at, because the test for a current context below covers a
            // failure that is returned. The catch covers the one that is thrown, and both leave as
            // ZELKException_open.
            init();
        } catch (ZELKException_init&) {
            ZELKException_pv e = exceptionsHelper.prepareZELKException_pv(name.c_str(), name.c_str(), 0, nullptr,
                                                                          ECA_ALLOCMEM, kSource, __LINE__);
            throw openException(e);
        }
        ccc = ca_current_context();
        if (ccc == nullptr) {
            // Creating a channel now would make an implicit context without preemptive callbacks.
            ZELKException_pv e = exceptionsHelper.prepareZELKException_pv(name.c_str(), name.c_str(), 0, nullptr,
                                                                          EZELK_NULLCONTEXT, kSource, __LINE__);
            throw openException(e);
        }
    }

    // 0 stands for "no such record". The trimmed name is used, so " X " and "X" lead to the same
    // record. A null pointer skips the search and goes on to createHandle, which refuses it with
    // ECA_BADSTR.
    const unsigned int existing = pv != nullptr ? handleHelper.getHandleFromPV(name.c_str(), ccc) : 0;
    if (existing != 0) {
        handle = existing;
        return ECA_NORMAL;
    }

    // A failed open closes what this open made, never the caller's previous handle.
    handle = 0;
    try {
        createHandle(pv != nullptr ? name.c_str() : nullptr, ccc, handle);
    } catch (ZELKException_pv& e) {
        std::cout << kSource << " EXCEPTION " << std::endl;
        // The handle was set to 0 above, and createHandle assigns it only after its record is in
        // the registry. A value other than 0 therefore means a half-finished open whose record and
        // channel must go. After a clash of handles it is still 0 and nothing is closed.
        if (e.statusCode != ECA_BADSTR && handle != 0) {
            sleepMilliseconds(2);
            close(handle);
        }
        throw openException(e);
    }
    return ECA_NORMAL;
}

// Opens first and names afterwards. setPVAlias throws when the alias belongs to another record.
// The channel then stays open and the handle is already set, so the caller can go on with it or
// close it.
int Connect::open(const char* pv, const char* pvAlias, unsigned int& handle) {
    const int st = open(pv, handle);
    if (handle == 0) {
        return st;
    }
    return setPVAlias(handle, pvAlias);
}

int Connect::open(const std::string& pv, unsigned int& handle) { return open(pv.c_str(), handle); }

namespace {

/// The list opens: one flush and one wait for the whole list unless the caller prepared the open.
template <typename NameAt>
int openList(Connect& c, unsigned int count, NameAt nameAt, unsigned int* handles) {
    bool switched = false;
    // With the flush left to the client, createChannel returns right after asking for the channel,
    // and the requests of the whole list gather in the send buffer. With a timeout of 1 s, a
    // hundred names that do not answer then cost about 1 s together instead of 1 s each. When the
    // caller has used openPrepare the kind is already changed, and flushing and waiting stay the
    // caller's task.
    if (c.channelOpenPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
        c.channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
        switched = true;
    }
    for (unsigned int i = 0; i < count; ++i) {
        try {
            c.open(nameAt(i), handles[i]);
        } catch (ZELKException_open&) {
            // The names after the failing one are not opened, and their handles keep what they
            // held. The channels requested before it still get their flush and wait, and the call
            // also puts the policy back to automatic. Without that, later single opens would
            // neither flush nor wait.
            if (switched) {
                c.openNowAndWait(c.channelOpenPolicy.getTimeout());
            }
            throw;
        }
    }
    // Waits until the listed handles are connected or the time is up. The result is ECA_NORMAL in
    // both cases.
    if (switched) {
        c.openNowAndWaitHandles(handles, count, c.channelOpenPolicy.getTimeout());
    }
    return ECA_NORMAL;
}

}  // namespace

int Connect::open(const char** pvArray, unsigned int* handleArray, const unsigned int nHandles) {
    return openList(*this, nHandles, [pvArray](unsigned int i) { return pvArray[i]; }, handleArray);
}

int Connect::open(const std::string* pvArray, unsigned int* handleArray, const unsigned int nHandles) {
    return openList(*this, nHandles, [pvArray](unsigned int i) { return pvArray[i].c_str(); }, handleArray);
}

// The handles are set to 0 before the first open, so after an exception the entries that were not
// reached read 0. The names arrive by value, so the pointers from c_str() stay valid for the whole
// call.
int Connect::open(std::vector<std::string> pvV, std::vector<unsigned int>& handleV) {
    handleV.assign(pvV.size(), 0);
    return openList(*this, static_cast<unsigned int>(pvV.size()),
                    [&pvV](unsigned int i) { return pvV[i].c_str(); }, handleV.data());
}

int Connect::open(std::vector<const char*> pvV, std::vector<unsigned int>& handleV) {
    handleV.assign(pvV.size(), 0);
    return openList(*this, static_cast<unsigned int>(pvV.size()), [&pvV](unsigned int i) { return pvV[i]; },
                    handleV.data());
}

// Begins a batch: from here open requests channels without flushing or waiting. The batch has to
// be ended by openNow or one of its variants, which flush, wait and set the policy back to
// automatic.
void Connect::openPrepare() {
    channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
    channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
}

int Connect::openNow() { return openNowAndWait(channelOpenPolicy.getTimeout()); }

// The flush sends everything that was prepared, but the wait covers just the listed handles.
// openNow, by contrast, waits on the connection of all channels, including ones opened earlier.
int Connect::openNowHandles(unsigned int* handleArray, unsigned int nHandles) {
    return openNowAndWaitHandles(handleArray, nHandles, channelOpenPolicy.getTimeout());
}

int Connect::openNowHandleV(std::vector<unsigned int> handleV) {
    return openNowAndWaitHandleV(handleV, channelOpenPolicy.getTimeout());
}

// Lends the given time to the open policy, flushes, and polls the condition every millisecond
// until it holds or the time is up. The time passes through setTimeout and its rules: a negative
// value is refused, so the policy's own timeout serves, and 0 becomes 0.001. The return value
// tells whether the condition was met.
bool Connect::waitForConnections(const std::function<bool()>& allConnected, double timeout) {
    const double saved = channelOpenPolicy.getTimeout();
    channelOpenPolicy.setTimeout(timeout);
    const Clock::time_point t0 = Clock::now();
    channelOpenPolicy.flushSendBufferNow();
    bool all = false;
    for (;;) {
        all = allConnected();
        // The condition is evaluated before the clock is tested, so even the shortest timeout gets
        // one look after the flush. The time spent in the flush counts, because t0 was taken
        // before it.
        if (all || secondsSince(t0) > boundedSeconds(channelOpenPolicy)) {
            break;
        }
        sleepMilliseconds(1);
    }
    // This ends a batch begun by openPrepare or openList. flushSendBufferNow has left the kind at
    // FLUSH_NOW, and createChannel flushes and waits by itself only when it finds FLUSH_AUTOMATIC.
    // The saved timeout goes back last, so the borrowed one does not outlive this call.
    channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
    channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
    channelOpenPolicy.setTimeout(saved);
    return all;
}

// The result of the wait is dropped: ECA_NORMAL comes back although some channels may still be
// unconnected. A caller who must know asks allChannelsConnected afterwards.
int Connect::openNowAndWait(double timeout) {
    waitForConnections([this] { return handleHelper.allChannelsConnected(); }, timeout);
    return ECA_NORMAL;
}

int Connect::openNowAndWaitHandles(unsigned int* handleArray, unsigned int nHandles, double timeout) {
    waitForConnections(
        [this, handleArray, nHandles] { return handleHelper.areChannelsConnected(handleArray, nHandles); }, timeout);
    return ECA_NORMAL;
}

int Connect::openNowAndWaitHandleV(std::vector<unsigned int> handleV, double timeout) {
    waitForConnections([this, &handleV] { return handleHelper.areChannelsConnectedV(handleV); }, timeout);
    return ECA_NORMAL;
}

// Makes the record first and the channel second, because the channel carries the record's handle
// as its user argument and a connection event can arrive before ca_create_channel has returned.
// Failures leave as ZELKException_pv. The handle is assigned as soon as a record exists, so that
// open can remove it after a later failure.
int Connect::createHandle(const char* pv, ca_client_context* ccc, unsigned int& handle) {
    static const char* const kSource = "Connect::createHandle()";
    if (pv == nullptr || std::strlen(pv) >= PVNAME_SIZE) {
        ZELKException_pv e =
            exceptionsHelper.prepareZELKException_pv("empty", "empty", 0, nullptr, ECA_BADSTR, kSource, __LINE__);
        throw e;
    }

    // Built in place under the lock (records are built there, and advance the handle counter): a
    // record carries status tables, so a temporary and its copy would cost twice.
    unsigned int issued = 0;
    bool inserted = false;
    {
        RegistryLock lock;
        // The second part of the result is false when a unique key is already taken. Nothing is
        // inserted then, but the counter has moved on, which is why the handle is read back in the
        // same hold of the lock, before another thread can advance it.
        inserted = cs.emplace(pv, ccc, channelRequestPolicyMasterPut, channelRequestPolicyMasterGet,
                              channelGetActionWhenMonitorPolicyMaster, pyZelkFlag)
                       .second;
        issued = Conduit::handleNext;  // the handle the record took, inserted or not
    }
    if (!inserted) {
        // The free handle is found before the lock below is taken, so another thread may use it
        // first. That is why the second insertion is tested again. With 8 as the free handle the
        // counter is set to 7, and building the record advances it to 8.
        const unsigned int freeHandle = handleHelper.getNextFreeHandle();
        positionLine(__LINE__);
        std::cout << "Connect::createHandle()" << std::endl;
        std::cout << "HANDLE ALREADY IN USE! " << std::endl;
        std::cout << "ISSUING NEW HANDLE FOR PV= " << pv << std::endl;
        std::cout << "Next free handle is " << freeHandle << std::endl;
        {
            RegistryLock lock;
            Conduit::handleNext = freeHandle - 1;  // 0 wraps, so the record takes handle 1
            inserted = cs.emplace(pv, ccc, channelRequestPolicyMasterPut, channelRequestPolicyMasterGet,
                                  channelGetActionWhenMonitorPolicyMaster, pyZelkFlag)
                           .second;
            issued = Conduit::handleNext;
        }
        if (!inserted) {
            positionLine(__LINE__);
            std::cout << "Connect::createHandle()" << std::endl;
            std::cout << "FAILED AGAIN TO CREATE A HANDLE!!" << std::endl;
            std::string holderPv, holderAlias;
            chid holderChid = nullptr;
            {
                // The exception names the record that holds the handle, not the one that was
                // refused. Its data are copied out, so the exception is prepared without the lock.
                // If the holder has just gone, the strings stay empty.
                RegistryLock lock;
                zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(issued);
                if (it != cs.get<by_handle>().end()) {
                    holderPv = it->pv;
                    holderAlias = it->pvAlias;
                    holderChid = it->channelRegalia.channelID;
                }
            }
            ZELKException_pv e = exceptionsHelper.prepareZELKException_pv(
                holderPv.c_str(), holderAlias.c_str(), issued, holderChid, EZELK_HASH_UNIQUEID_EXISTS, kSource,
                __LINE__);
            throw e;
        }
    }

    // Assigned after both insertion attempts, so a failure above leaves the caller's 0 in place
    // and open does not close a record that belongs to somebody else.
    handle = issued;
    chid pCh = nullptr;
    const int st = createChannel(handle, pv, pCh);

    if (st == ECA_BADSTR) {
        ZELKException_pv e =
            exceptionsHelper.prepareZELKException_pv("empty", "empty", handle, pCh, ECA_BADSTR, kSource, __LINE__);
        throw e;
    }
    // Looked up afresh, as createChannel ran without a lasting hold of the lock and the record may
    // have been closed by another thread. The names are then empty in the exception.
    std::string name, alias;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it != cs.get<by_handle>().end()) {
            name = it->pv;
            alias = it->pvAlias;
        }
    }
    // A timeout is accepted like success as long as a channel id came back, since the connection
    // may still be made later. A good status without an id is an error of its own.
    if (st == ECA_NORMAL || st == ECA_TIMEOUT) {
        if (pCh == nullptr) {
            ZELKException_pv e = exceptionsHelper.prepareZELKException_pv(name.c_str(), alias.c_str(), handle, pCh,
                                                                          EZELK_NULLCHID, kSource, __LINE__);
            throw e;
        }
        return st;
    }
    ZELKException_pv e =
        exceptionsHelper.prepareZELKException_pv(name.c_str(), alias.c_str(), handle, pCh, st, kSource, __LINE__);
    throw e;
}

// Returns false for an unknown handle, which stops createChannel before it makes a channel that no
// record would own. A record that is not marked closed passes through unchanged, so a first open
// and a reopen take the same way.
bool Connect::reopenKeptRecord(unsigned int handle) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return false;
    }
    // A kept handle gets its channel again: its next connection counts as a first one. Done
    // before the channel exists, so a connection event cannot come first and be undone.
    if (it->channelRegalia.zelkConnectionState == IZELK_CS_CLOSED) {
        ChannelRegalia regalia = it->channelRegalia;
        regalia.zelkConnectionState = IZELK_CS_NEVER_CONN;
        regalia.connectFlag = false;
        idx.modify(it, change_channelRegalia(regalia));
        idx.modify(it, change_status(IZELK_CA_OP_CONN_DOWN));
    }
    return true;
}

// Requests the channel, stores its id in the record and, under the automatic policy, waits for the
// connection and then for the first get. pCh must be null on entry: the test after the call uses
// it to tell whether a channel was made, even when the status is a failure.
int Connect::createChannel(unsigned int handle, const char* pv, chid& pCh) {
    static const char* const kSignature = "Connect::createChannel(unsigned int handle, const char * pv, chid &pCh)";
    if (!reopenKeptRecord(handle)) {
        return EZELK_INVALID_HANDLE;
    }

    // The handle travels as the user argument, which gives callbacks a way to the record that does
    // not depend on the id being stored yet.
    const int st = ca_create_channel(pv, channelCreatePolicy.getHandler(), handleAsUserArg(handle),
                                     channelCreatePolicy.getPriority(), &pCh);
    if (pCh != nullptr) {
        {
            RegistryLock lock;
            zelkConduit_set_by_handle& idx = cs.get<by_handle>();
            zelkConduit_set_by_handle::iterator it = idx.find(handle);
            if (it != idx.end()) {
                idx.modify(it, change_channelID(pCh));
            }
        }
        ca_replace_access_rights_event(pCh, Connect::callbackHandlerAccessRights);
    }

    if (st != ECA_NORMAL) {
        positionLine(__LINE__);
        std::cout << kSignature << std::endl;
        std::cout << " ca_create_channel failed: " << std::endl;
        if (st == ECA_EVDISALLOW) {
            std::cout << " due to inappropriate function " << std::endl;
        }
        zelkStatus.report(st);
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            idx.modify(it, change_status(st));
        }
        return st;
    }

    if (channelOpenPolicy.getWhenToFlushSendBuffer() != ZELKNUM::FLUSH_AUTOMATIC) {
        return ECA_NORMAL;  // the caller flushes and waits for the whole list
    }

    // Taken before the flush, so the time the flush itself uses counts towards the timeout.
    const Clock::time_point t0 = Clock::now();
    channelOpenPolicy.flushSendBufferNow();

    // Both reads of one poll come from one hold of the lock; a record closed meanwhile ends the wait.
    auto look = [handle](bool& connected, ZELKNUM::CallbackProgressKind& progress, std::string& name) {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it == cs.get<by_handle>().end()) {
            return false;
        }
        connected = it->channelRegalia.connectFlag;
        progress = it->channelRequestStatusGet.callbackProgressKind;
        name = it->pv;
        return true;
    };
    bool connected = false;
    ZELKNUM::CallbackProgressKind progress = ZELKNUM::NOT_INITIATED;
    std::string name;
    // Ends when the record is gone, when the connect flag is set, or when the time is up. The
    // clock is read after the record, so there is one look even with a very short timeout. Running
    // out of time is no error here: the channel stays requested and can connect later.
    while (look(connected, progress, name) && !connected && secondsSince(t0) <= boundedSeconds(channelOpenPolicy)) {
        sleepMilliseconds(1);
    }
    sleepMilliseconds(1);

    // The connection handler marks the first get pending in the same step that sets the connect
    // flag, so a connected channel is never seen here before its first get was asked for.
    const int kMaxPolls = 200;
    int nPoll = 0;
    bool present = look(connected, progress, name);
    // A second, separately bounded wait of at most 200 sleeps of 2 ms, about 0.4 s, for the first
    // get. It ends as soon as the progress is no longer PENDING or the record has gone.
    while (present && progress == ZELKNUM::PENDING && nPoll < kMaxPolls) {
        sleepMilliseconds(2);
        ++nPoll;
        present = look(connected, progress, name);
    }
    // Waits are reported from 141 polls on, about 0.28 s. After 150 polls the line reads 0.3 sec.
    // Sleeps can last longer than asked, so the printed time is a lower bound. The first block is
    // added when the limit of 200 was reached on a connected channel.
    if (nPoll > 140) {
        if (nPoll >= kMaxPolls && connected) {
            std::cout << "==================================" << std::endl;
            std::cout << kUnit << ":" << __LINE__ << " pv = " << name << std::endl;
            std::cout << kSignature << std::endl;
            std::cout << name << " with handle " << handle << std::endl;
            std::cout << "Value of 1 is pending, Value of 2 is complete" << std::endl;
            std::cout << "Get Callback PENDING for createChannel?: " << progress << std::endl;
            std::cout << "==================================" << std::endl;
        }
        std::cout << "==================================" << std::endl;
        std::cout << kUnit << ":" << __LINE__ << " pv = " << name << std::endl;
        std::cout << kSignature << std::endl;
        std::cout << "nPoll = " << nPoll << std::endl;
        std::cout << "Wait time for all callbacks for pv to complete = " << nPoll * 0.002 << " sec" << std::endl;
        std::cout << "==================================" << std::endl;
    }
    return ECA_NORMAL;
}

// --- closing ---------------------------------------------------------------------------------------

namespace {

/// The handle, context and channel of one record, read in one hold of the lock.
struct RecordView {
    bool found = false;
    ca_client_context* ccc = nullptr;
    chid channel = nullptr;
};

// Copies out what the closing methods need, so that they can call channel access without the lock.
// The copy can be out of date by the time it is used. `found` separates an unknown handle from a
// record that has no channel.
RecordView viewOf(unsigned int handle) {
    RecordView v;
    RegistryLock lock;
    zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
    if (it != cs.get<by_handle>().end()) {
        v.found = true;
        v.ccc = it->ccc;
        v.channel = it->channelRegalia.channelID;
    }
    return v;
}

/// Records (in handle order) that pass `keep`, with their channels.
template <typename Pred>
std::vector<ChannelOf> recordsWhere(Pred keep) {
    // The predicate runs under the registry lock, so it must be quick and must not call channel
    // access. A null channel is passed on as it is, and the caller decides what to do with such a
    // record.
    std::vector<ChannelOf> out;
    RegistryLock lock;
    for (const Conduit& c : cs.get<by_handle>()) {
        if (keep(c)) {
            out.push_back(ChannelOf{c.handle, c.channelRegalia.channelID});
        }
    }
    return out;
}

/// The records of the listed handles that are in the registry, with their channels.
std::vector<ChannelOf> recordsOf(const std::vector<unsigned int>& handles) {
    // Handles without a record are dropped without a message, so the result can be shorter than
    // the list and cannot be matched to it by position.
    std::vector<ChannelOf> out;
    RegistryLock lock;
    for (unsigned int h : handles) {
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(h);
        if (it != cs.get<by_handle>().end()) {
            out.push_back(ChannelOf{h, it->channelRegalia.channelID});
        }
    }
    return out;
}

/// Clears the channel of every listed record that has one; `status` takes each failing clear.
/// Returns the handles that may be removed: a record whose clear failed still has a live
/// channel, whose callbacks would write into the next record to take its handle.
/// Not under the lock: ca_clear_channel waits for running callbacks, which take it.
std::vector<unsigned int> clearChannels(const std::vector<ChannelOf>& records, int& status, bool flushEach,
                                        unsigned int& nCleared) {
    // Take three records: one without a channel, one whose clear fails and one whose clear
    // succeeds. nCleared becomes 2, the first and the third are returned as removable, and
    // `status` holds the failure. When several clears fail, the last one stays in `status`. On
    // success `status` is not touched, so the caller must set it beforehand.
    std::vector<unsigned int> removable;
    removable.reserve(records.size());
    nCleared = 0;
    for (const ChannelOf& r : records) {
        if (r.channel == nullptr) {
            removable.push_back(r.handle);
            continue;
        }
        const int st = ca_clear_channel(r.channel);
        // Counts attempts, failed ones included. The callers use the number to decide whether a
        // ca_pend_io is worth making.
        ++nCleared;
        if (flushEach && ca_current_context() != nullptr) {
            ca_flush_io();
        }
        if (st != ECA_NORMAL) {
            status = st;
            continue;
        }
        removable.push_back(r.handle);
    }
    return removable;
}

/// Removes the listed records in one hold, their buffers released first.
void eraseRecords(const std::vector<unsigned int>& handles) {
    // A handle whose record has gone since the list was made is skipped. The clears were made
    // without the lock, so another thread may have removed it.
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    for (unsigned int h : handles) {
        zelkConduit_set_by_handle::iterator it = idx.find(h);
        if (it != idx.end()) {
            zelkBeforeErase();  // a wait on another thread may be reading it without the lock
            idx.modify(it, free_dataBuffers());
            idx.erase(it);
        }
    }
}

/// The failing clear status is kept as the record's status.
void storeStatus(unsigned int handle, int st) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it != idx.end()) {
        inPlace(*it, change_status(st));
    }
}

}  // namespace

// Clears the channel, waits for the request to be sent, then removes the record. The order
// matters: once the clear has returned, no callback of this channel runs any more and its buffers
// can go. A failing clear leaves the record in place. A failing ca_pend_io is returned, but the
// record is removed all the same.
int Connect::close(unsigned int handle) {
    ca_client_context* current = ca_current_context();
    if (current == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    const RecordView v = viewOf(handle);
    if (!v.found) {
        return EZELK_INVALID_HANDLE;
    }
    // A record without a context gives EZELK_NULLCONTEXT even when it has been removed, so this
    // result does not say whether the handle still exists.
    if (v.ccc == nullptr) {
        if (v.channel != nullptr && ca_clear_channel(v.channel) != ECA_NORMAL) {
            return EZELK_NULLCONTEXT;  // the channel lives on: the record stays with it
        }
        eraseRecord(handle);
        return EZELK_NULLCONTEXT;
    }
    // This method works for a record of the context current on this thread. closeHandle makes no
    // such test and clears the channel in whichever context it belongs to.
    if (v.ccc != current) {
        return EZELK_WRONG_CA_CONTEXT;
    }
    if (v.channel == nullptr) {
        eraseRecord(handle);
        return ECA_NORMAL;
    }
    const int st = ca_clear_channel(v.channel);
    if (st != ECA_NORMAL) {
        return st;
    }
    const int pend = ca_pend_io(boundedSeconds(channelClosePolicy));
    eraseRecord(handle);
    return pend;
}

// The variant for threads that may have no context, or another one than the record's. As in close,
// the record goes only after its channel has been cleared.
int Connect::closeHandle(unsigned int handle) {
    const RecordView v = viewOf(handle);
    if (!v.found) {
        return EZELK_INVALID_HANDLE;
    }
    if (v.channel == nullptr) {
        eraseRecord(handle);
        return ECA_NORMAL;
    }
    // Cleared even without a current context (the channel's own context serves): removed with a
    // live channel, the record's callbacks would reach whichever record takes its handle next.
    const int st = ca_clear_channel(v.channel);
    if (st != ECA_NORMAL) {
        return st;
    }
    int pend = ECA_NORMAL;
    // Without a current context ca_pend_io would make an implicit one, so the wait is left out and
    // the result stays ECA_NORMAL.
    if (ca_current_context() != nullptr) {
        pend = ca_pend_io(boundedSeconds(channelClosePolicy));
    }
    eraseRecord(handle);
    return pend;
}

int Connect::closeChannel(unsigned int handle) { return close(handle); }

int Connect::close() { return closeChannels(); }

int Connect::closeChannels() {
    ca_client_context* current = ca_current_context();
    if (current == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    return closeChannels(current);
}

// Takes just the records of this context that have a channel. Records without one stay in the
// registry, unlike in closeHandles. When there was nothing to clear, it returns before the wait.
int Connect::closeChannels(ca_client_context* context) {
    if (context == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    const std::vector<ChannelOf> records =
        recordsWhere([context](const Conduit& c) { return c.ccc == context && c.channelRegalia.channelID != nullptr; });
    int st = ECA_NORMAL;
    unsigned int nCleared = 0;
    const std::vector<unsigned int> removable = clearChannels(records, st, false, nCleared);
    if (nCleared == 0) {
        return st;
    }
    if (ca_current_context() != nullptr) {
        const int pend = ca_pend_io(boundedSeconds(channelClosePolicy));
        // A failing wait replaces an earlier clear failure in the result. Whichever is reported,
        // the records erased below are those that clearChannels found removable.
        if (pend != ECA_NORMAL) {
            st = pend;
        }
    }
    eraseRecords(removable);
    return st;
}

// Duplicates in the array are removed first, because a second clear of the same channel would use
// an id that is no longer valid. Handles without a record are ignored and do not show in the
// result. Listed records without a channel are removed as well.
int Connect::closeChannels(unsigned int* handleArray, unsigned int nHandles) {
    ca_client_context* current = ca_current_context();
    if (current == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    const std::vector<unsigned int> handles = distinctSorted(handleArray, nHandles);
    const std::vector<ChannelOf> records = recordsOf(handles);
    // A record of another context is removed too, so its channel is cleared (in its own context)
    // before that.
    int st = ECA_NORMAL;
    unsigned int nCleared = 0;
    const std::vector<unsigned int> removable = clearChannels(records, st, false, nCleared);
    if (nCleared > 0) {
        const int pend = ca_pend_io(boundedSeconds(channelClosePolicy));
        if (pend != ECA_NORMAL) {
            st = pend;
        }
    }
    eraseRecords(removable);
    return st;
}

// Removes the records of all contexts, with or without a channel. Records whose clear fails are
// the exception and stay.
int Connect::closeHandles() {
    const std::vector<ChannelOf> records = recordsWhere([](const Conduit&) { return true; });
    if (ca_current_context() == nullptr) {
        // Each channel is cleared in its own context, as closeHandle does: buffers freed under a
        // live channel would take its next get or monitor event. A record whose clear failed
        // keeps its channel and its buffers.
        int st = ECA_NORMAL;
        unsigned int nCleared = 0;
        eraseRecords(clearChannels(records, st, false, nCleared));
        return ECA_NORMAL;
    }
    if (records.empty()) {
        return ECA_NORMAL;
    }
    int st = ECA_NORMAL;
    unsigned int nCleared = 0;
    // Here the send buffer is flushed after each clear, and one ca_pend_io then covers the whole
    // list, so the wait is bounded once and not per record.
    const std::vector<unsigned int> removable = clearChannels(records, st, true, nCleared);
    if (nCleared > 0) {
        const int pend = ca_pend_io(boundedSeconds(channelClosePolicy));
        // A failed clear takes precedence over the result of the wait, the reverse of
        // closeChannels.
        if (st == ECA_NORMAL) {
            st = pend;
        }
    }
    eraseRecords(removable);
    return st;
}

// Like closeHandles for the listed handles. Without a current context the result is ECA_NORMAL
// even if a clear failed. A caller can then tell only from the handle still being known that its
// record was kept.
int Connect::closeHandles(unsigned int* handleArray, unsigned int nHandles) {
    const bool withContext = ca_current_context() != nullptr;
    const std::vector<unsigned int> handles = distinctSorted(handleArray, nHandles);
    if (handles.empty()) {
        return ECA_NORMAL;
    }
    const std::vector<ChannelOf> records = recordsOf(handles);
    int st = ECA_NORMAL;
    unsigned int nCleared = 0;
    // Cleared also without a current context (each in its own): see closeHandle.
    const std::vector<unsigned int> removable = clearChannels(records, st, false, nCleared);
    if (withContext && !records.empty()) {
        const int pend = ca_pend_io(boundedSeconds(channelClosePolicy));
        if (st == ECA_NORMAL) {
            st = pend;
        }
    }
    for (unsigned int h : removable) {
        eraseRecord(h);
    }
    return withContext ? st : ECA_NORMAL;
}

// Gives up the channel and keeps the record, so that the same handle can be reopened by
// openChannelsWithHandles. Without a current context, or when there is no channel, nothing is
// changed and the result is ECA_NORMAL.
int Connect::closeChannelKeepHandle(unsigned int handle) {
    const RecordView v = viewOf(handle);
    if (!v.found) {
        return EZELK_INVALID_HANDLE;
    }
    if (ca_current_context() == nullptr || v.channel == nullptr) {
        return ECA_NORMAL;
    }
    // Has to come before the clear: clearing a channel ends its subscriptions, and their event ids
    // must not be used after that. It also empties the record's monitor lists, which markClosed
    // does not do. If the clear then fails, the channel lives on without its monitors.
    monitorStop(handle);
    const int st = ca_clear_channel(v.channel);
    if (st != ECA_NORMAL) {
        storeStatus(handle, st);
        return st;
    }
    // The clear request is sent before the record is marked, so a reopen that sees the closed
    // state comes after the old channel's request in the send buffer.
    channelClosePolicy.flushSendBufferNow();
    markClosed(handle);
    return ECA_NORMAL;
}

// The list form makes one flush for all channels and then marks the records closed. Unknown
// handles are skipped. A record that has no channel is marked closed too, so it is treated as a
// kept one when it is reopened.
int Connect::closeChannelsKeepHandles(unsigned int* handleArray, unsigned int nHandles) {
    const std::vector<unsigned int> handles = distinctSorted(handleArray, nHandles);
    if (ca_current_context() == nullptr || handles.empty()) {
        return ECA_NORMAL;
    }
    int st = ECA_NORMAL;
    std::vector<unsigned int> marked;
    for (unsigned int h : handles) {
        const RecordView v = viewOf(h);
        if (!v.found) {
            continue;
        }
        if (v.channel != nullptr) {
            monitorStop(h);
            const int cleared = ca_clear_channel(v.channel);
            if (cleared != ECA_NORMAL) {
                // Still alive: marked closed, its id gone, it would be reopened beside itself.
                st = cleared;
                storeStatus(h, cleared);
                continue;
            }
        }
        marked.push_back(h);
    }
    if (!marked.empty()) {
        channelClosePolicy.flushSendBufferNow();
        for (unsigned int h : marked) {
            markClosed(h);
        }
    }
    return st;
}

// Makes channels again for records kept by closeChannelKeepHandle or its list form. Unknown
// handles are skipped. A failure is thrown as ZELKException_pv, not as the ZELKException_open of
// open, and stops the list: handles above the failing one get no channel in this call.
int Connect::openChannelsWithHandles(unsigned int* handleArray, unsigned int nHandles) {
    static const char* const kSource = "Connect::openChannelsWithHandles(unsigned int *, unsigned int) ";
    const std::vector<unsigned int> handles = distinctSorted(handleArray, nHandles);
    if (ca_current_context() == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    int st = ECA_NORMAL;
    bool created = false;
    for (unsigned int h : handles) {
        // Copied under the lock because createChannel runs without it and takes a plain pointer.
        // The record's own string could go away under that pointer.
        std::string name, alias;
        chid alive = nullptr;
        {
            RegistryLock lock;
            zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(h);
            if (it == cs.get<by_handle>().end()) {
                continue;
            }
            name = it->pv;
            alias = it->pvAlias;
            alive = it->channelRegalia.channelID;
        }
        if (alive != nullptr) {
            continue;  // a second channel would feed the same record twice
        }
        chid pCh = nullptr;
        st = createChannel(h, name.c_str(), pCh);
        created = true;
        if (st == ECA_BADSTR) {
            throw exceptionsHelper.prepareZELKException_pv("empty", "empty", h, pCh, ECA_BADSTR, kSource, __LINE__);
        }
        if (st == ECA_NORMAL || st == ECA_TIMEOUT) {
            if (pCh == nullptr) {
                throw exceptionsHelper.prepareZELKException_pv(name.c_str(), alias.c_str(), h, nullptr,
                                                               EZELK_NULLCHID, kSource, __LINE__);
            }
            continue;
        }
        throw exceptionsHelper.prepareZELKException_pv(name.c_str(), alias.c_str(), h, pCh, st, kSource, __LINE__);
    }
    if (created && channelOpenPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
        channelOpenPolicy.flushSendBufferNow();
    }
    return st;
}

namespace {

unsigned int countOf(const std::vector<unsigned int>& v) { return static_cast<unsigned int>(v.size()); }

}  // namespace

int Connect::closeChannels(std::vector<unsigned int> handleV) {
    return closeChannels(handleV.data(), countOf(handleV));
}

int Connect::closeChannelsV(std::vector<unsigned int> handleV) {
    return closeChannels(handleV.data(), countOf(handleV));
}

int Connect::closeHandles(std::vector<unsigned int> handleV) { return closeHandles(handleV.data(), countOf(handleV)); }

int Connect::closeHandlesV(std::vector<unsigned int> handleV) { return closeHandles(handleV.data(), countOf(handleV)); }

int Connect::closeChannelsKeepHandles(std::vector<unsigned int> handleV) {
    return closeChannelsKeepHandles(handleV.data(), countOf(handleV));
}

int Connect::closeChannelsKeepHandlesV(std::vector<unsigned int> handleV) {
    return closeChannelsKeepHandles(handleV.data(), countOf(handleV));
}

int Connect::openChannelsWithHandles(std::vector<unsigned int> handleV) {
    return openChannelsWithHandles(handleV.data(), countOf(handleV));
}

int Connect::openChannelsWithHandlesV(std::vector<unsigned int> handleV) {
    return openChannelsWithHandles(handleV.data(), countOf(handleV));
}

// Closes and reopens the same records, so the handles stay valid for the caller. A failure to
// close is reported ahead of the result of the reopen. Stopped monitors are not started again
// here. An exception of the reopen passes through to the caller.
int Connect::reconnect(std::vector<unsigned int> handleV) {
    // A record whose clear failed keeps its live channel and is skipped by the reopen.
    const int closed = closeChannelsKeepHandles(handleV.data(), countOf(handleV));
    const int opened = openChannelsWithHandles(handleV.data(), countOf(handleV));
    return closed != ECA_NORMAL ? closed : opened;
}

int Connect::groupHandleErase() {
    RegistryLock lock;
    // The arrays are released while the groups can still be walked, because clear() takes away the
    // only list of them.
    for (const ConduitGroup& g : gs) {
        releaseGroupArrays(g);
    }
    gs.clear();
    return ECA_NORMAL;
}

int Connect::groupHandleErase(ca_client_context* context) {
    RegistryLock lock;
    zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
    for (zelkGroup_set_by_groupHandle::iterator it = idx.begin(); it != idx.end();) {
        if (it->getClientContext() == context) {
            releaseGroupArrays(*it);
            // erase returns the iterator after the removed element. Advancing the old iterator
            // would be undefined, so ++it stands in the other branch alone.
            it = idx.erase(it);
        } else {
            ++it;
        }
    }
    return ECA_NORMAL;
}

// Shuts down the library's state for all contexts: monitors, then channels with their records,
// then groups, then lists and counters. Monitors go first because their event ids are valid only
// while the channels live. The contexts themselves are not destroyed. That takes contextDestroy or
// the overload with a context.
int Connect::terminate() {
    monitorStop();
    sleepMilliseconds(30);
    closeHandles();
    groupHandleErase();
    sleepMilliseconds(30);
    sleepMilliseconds(30);
    // Member arrays of erased definitions live on in callers' copies (they are shared).
    PVGroupV.clear();
    PVGroupPseudo.clear();
    deviceCollectionV.clear();
    groupPseudoMap.clear();
    globalChannelList.clear();
    ConduitGroup::groupHandleNext = 0;
    {
        RegistryLock lock;  // records are built under the lock, and they advance the counter
        // Numbering starts again. A record that stayed because its clear failed keeps its old
        // handle. When the counter reaches that number the insertion is refused, and createHandle
        // asks for a free one.
        Conduit::handleNext = 0;
    }
    MonitorPolicy::idNext = MONITOR_ID_BASE;
    return ECA_NORMAL;
}

// Releases what belongs to one context and leaves the counters and the global lists alone, since
// records of other contexts may still use them. The order is the same: monitors, channels, groups,
// and the context last.
int Connect::terminate(ca_client_context* context) {
    if (context == nullptr) {
        std::cout << "Aborting attempt at releasing channel access resources due to:" << std::endl;
        zelkStatus.report(EZELK_NULLCONTEXT);
        return EZELK_NULLCONTEXT;
    }
    monitorStop(context);
    sleepMilliseconds(20);
    closeChannels(context);
    groupHandleErase(context);
    sleepMilliseconds(30);
    // Clears once more any channel that is left, and destroys the context if it is the one current
    // on this thread. The result is not passed on, so ECA_NORMAL does not prove that the context
    // is gone.
    contextDestroy(context);
    std::cout << "Channel Access Resources Released" << std::endl;
    sleepMilliseconds(30);
    return ECA_NORMAL;
}

namespace {

/// After the context is destroyed its channels are gone with their callbacks: a record of it
/// that kept a channel (its clear failed) can go now.
void eraseRecordsWithChannelOf(ca_client_context* context) {
    // The inner function gathers the handles and returns before eraseRecords starts. The context
    // pointer is just compared here, not followed, which matters because the context has been
    // destroyed by then.
    eraseRecords([context] {
        std::vector<unsigned int> v;
        for (const ChannelOf& r : recordsWhere([context](const Conduit& c) {
                 return c.ccc == context && c.channelRegalia.channelID != nullptr;
             })) {
            v.push_back(r.handle);
        }
        return v;
    }());
}

}  // namespace

// Clears the channels while the context still exists, destroys it, and then removes the records
// that had to be kept because their clear failed. The context has to be the one current on this
// thread.
int Connect::contextDestroy() {
    ca_client_context* current = ca_current_context();
    if (current == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    closeChannels(current);
    ca_context_destroy();
    eraseRecordsWithChannelOf(current);
    return ECA_NORMAL;
}

int Connect::contextDestroy(ca_client_context* context) {
    if (context == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    const int st = closeChannels(context);
    // ca_context_destroy takes no argument and destroys the current context, so calling it for
    // another one would destroy the wrong context. In that case only the channels are closed, and
    // records whose clear failed stay.
    if (context == ca_current_context()) {
        ca_context_destroy();
        eraseRecordsWithChannelOf(context);
    }
    return st;
}

// --- queries ---------------------------------------------------------------------------------------

bool Connect::allChannelsConnected() {
    // Stops at the first unconnected record. An empty registry gives true. Records kept after
    // closeChannelKeepHandle count as unconnected, so a single one of them makes the answer false.
    RegistryLock lock;
    for (const Conduit& c : cs.get<by_handle>()) {
        if (!c.channelRegalia.connectFlag) {
            return false;
        }
    }
    return true;
}

// False means either unconnected or unknown. The two differ only in the printed line, which is
// written after the lock's scope has ended.
bool Connect::isChannelConnected(unsigned int handle) {
    {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it != cs.get<by_handle>().end()) {
            return it->channelRegalia.connectFlag;
        }
    }
    std::cout << "Input handle " << handle << " does not exist! " << std::endl;
    return false;
}

namespace {

/// The record's read or write right; false with the message for an unknown handle.
bool accessOf(unsigned int handle, bool write) {
    {
        // Tests the stored right against 0, so a flag of another integer type becomes a plain
        // bool. The value is the one last stored in the record. The server is not asked.
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it != cs.get<by_handle>().end()) {
            return (write ? it->channelRegalia.accessWrite : it->channelRegalia.accessRead) != 0;
        }
    }
    std::cout << "Input handle " << handle << " does not exists! " << std::endl;
    return false;
}

}  // namespace

bool Connect::getReadAccess(unsigned int handle) { return accessOf(handle, false); }

bool Connect::getWriteAccess(unsigned int handle) { return accessOf(handle, true); }

// Copies the whole structure in one hold of the lock, so its fields belong together. For an
// unknown handle channelInfo keeps what it held.
int Connect::getChannelInfo(unsigned int handle, ChannelRegalia& channelInfo) {
    RegistryLock lock;
    zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
    if (it == cs.get<by_handle>().end()) {
        return EZELK_INVALID_HANDLE;
    }
    channelInfo = it->channelRegalia;
    return ECA_NORMAL;
}

// Tells whether the four kinds of first get are finished for the listed channels. Unconnected and
// unknown handles are passed over, so a list without a connected channel gives true, as does a
// null array. A caller must therefore test the connection separately.
bool Connect::initCallbackComplete(unsigned int* handleArray, unsigned int nHandles) {
    for (unsigned int i = 0; i < nHandles && handleArray != nullptr; ++i) {
        const unsigned int h = handleArray[i];
        if (!handleHelper.isChannelConnected(h)) {
            continue;
        }
        // The lock is taken per handle, after the helper's own look at the connection. The answer
        // is put together from several moments and is not one snapshot of the list.
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(h);
        if (it == cs.get<by_handle>().end()) {
            continue;
        }
        for (const ChannelRequestStatus* s : {&it->channelRequestStatusGetCtrl, &it->channelRequestStatusGetSTSACK,
                                              &it->channelRequestStatusGet, &it->channelRequestStatusGetClassName}) {
            // By the values printed in createChannel, pending is 1 and complete is 2, so a get
            // still under way makes the whole answer false.
            if (s->callbackProgressKind < ZELKNUM::COMPLETE) {
                return false;
            }
        }
    }
    return true;
}

bool Connect::initCallbackComplete(std::vector<unsigned int> handleV) {
    return initCallbackComplete(handleV.data(), static_cast<unsigned int>(handleV.size()));
}

bool Connect::initCallbackCompleteV(std::vector<unsigned int> handleV) { return initCallbackComplete(handleV); }

bool Connect::initCallbackCompleteHandle(unsigned int handle) { return initCallbackComplete(&handle, 1); }

// --- status printing ---------------------------------------------------------------------------

int Connect::printStatus(unsigned int handle, int st) {
    // Copies the names under the lock and prints without it, so slow output does not hold up
    // callbacks that need the registry. The result tells whether the handle was known and not what
    // st was: a failing st printed for a good handle still gives ECA_NORMAL.
    std::string name, alias;
    bool found = false;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it != cs.get<by_handle>().end()) {
            found = true;
            name = it->pv;
            alias = it->pvAlias;
        }
    }
    if (!found) {
        if (printErrorPolicy.getInvalidHandle()) {
            std::cout << handle << " is an invalid handle " << std::endl;
            zelkStatus.report(st);
        }
        return EZELK_INVALID_HANDLE;
    }
    std::cout << "====================================" << std::endl;
    std::cout << "Handle=" << handle << " PV=" << name << std::endl;
    if (alias != name) {
        std::cout << "PVAlias=" << alias << std::endl;
    }
    zelkStatus.report(st);
    std::cout << "====================================" << std::endl;
    return ECA_NORMAL;
}

// A good status returns before the handle is looked at, so an unknown handle passes here without
// being noticed.
int Connect::printStatusIfError(unsigned int handle, int st) {
    return st == ECA_NORMAL ? ECA_NORMAL : printStatus(handle, st);
}

// Finds the record by its name. A null pointer and a name that is not open both count as handle 0,
// which gives EZELK_INVALID_HANDLE without output.
int Connect::printStatus(const char* pv, int st) {
    const unsigned int h = pv != nullptr ? handleHelper.getHandleFromPV(pv) : 0;
    if (h == 0) {
        return EZELK_INVALID_HANDLE;
    }
    return printStatus(h, st);
}

int Connect::printStatusIfError(const char* pv, int st) {
    return st == ECA_NORMAL ? ECA_NORMAL : printStatus(pv, st);
}

namespace {

/// The first result other than 1 of a printing batch, else 1.
template <typename Print>
int printBatch(std::size_t n, Print print) {
    // Goes through the whole batch even after a failure, so one unknown handle does not hide the
    // statuses behind it. If entries 2 and 5 fail, the result of entry 2 is returned.
    int first = ECA_NORMAL;
    for (std::size_t i = 0; i < n; ++i) {
        const int r = print(i);
        if (r != ECA_NORMAL && first == ECA_NORMAL) {
            first = r;
        }
    }
    return first;
}

}  // namespace

int Connect::printStatus(unsigned int* handleArray, unsigned int nHandles, int* statusArray) {
    return printBatch(nHandles, [&](std::size_t i) { return printStatus(handleArray[i], statusArray[i]); });
}

int Connect::printStatusIfError(unsigned int* handleArray, unsigned int nHandles, int* statusArray) {
    return printBatch(nHandles, [&](std::size_t i) { return printStatusIfError(handleArray[i], statusArray[i]); });
}

int Connect::printStatus(const char** pvArray, unsigned int nelem, int* statusArray) {
    return printBatch(nelem, [&](std::size_t i) { return printStatus(pvArray[i], statusArray[i]); });
}

int Connect::printStatusIfError(const char** pvArray, unsigned int nelem, int* statusArray) {
    return printBatch(nelem, [&](std::size_t i) { return printStatusIfError(pvArray[i], statusArray[i]); });
}

// The shorter of the two vectors sets the length: three handles with two statuses print two
// entries, and the third is left out without a message.
int Connect::printStatus(std::vector<unsigned int> handleV, std::vector<int> statusV) {
    return printBatch(std::min(handleV.size(), statusV.size()),
                      [&](std::size_t i) { return printStatus(handleV[i], statusV[i]); });
}

int Connect::printStatusIfError(std::vector<unsigned int> handleV, std::vector<int> statusV) {
    return printBatch(std::min(handleV.size(), statusV.size()),
                      [&](std::size_t i) { return printStatusIfError(handleV[i], statusV[i]); });
}

int Connect::printStatus(std::vector<std::string> pvV, std::vector<int> statusV) {
    return printBatch(std::min(pvV.size(), statusV.size()),
                      [&](std::size_t i) { return printStatus(pvV[i].c_str(), statusV[i]); });
}

int Connect::printStatusIfError(std::vector<std::string> pvV, std::vector<int> statusV) {
    return printBatch(std::min(pvV.size(), statusV.size()),
                      [&](std::size_t i) { return printStatusIfError(pvV[i].c_str(), statusV[i]); });
}

// --- aliases -----------------------------------------------------------------------------------

int Connect::setPVAlias(unsigned int handle, const char* pvAlias) {
    // An alias has to be unique among names and aliases, otherwise a search by it could reach the
    // wrong record. A clash throws ZELKException_open, while a null alias or an unknown handle is
    // told by the return value.
    static const char* const kSource = "Connect::setPVAlias(unsigned int  * _handle, const char * _pv)";
    if (pvAlias == nullptr) {
        return ECA_BADSTR;
    }
    char alias[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(pvAlias, alias);

    std::string name;
    chid channel = nullptr;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it == cs.get<by_handle>().end()) {
            return EZELK_INVALID_HANDLE;
        }
        name = it->pv;
        channel = it->channelRegalia.channelID;
    }

    int refusal = ECA_NORMAL;
    // A hit on the record itself is allowed, so setting the same alias again, or the channel's own
    // name, is no error. Names are tested before aliases, so a text that is both is refused as
    // EZELK_PVALIAS_INVALID.
    const unsigned int byName = handleHelper.getHandleFromPV(alias);
    if (byName != 0 && byName != handle) {
        refusal = EZELK_PVALIAS_INVALID;
    } else {
        const unsigned int byAlias = handleHelper.getHandleFromPVAlias(alias);
        if (byAlias != 0 && byAlias != handle) {
            refusal = EZELK_PVALIAS_PREV_DEF;
        }
    }
    if (refusal != ECA_NORMAL) {
        ZELKException_pv e =
            exceptionsHelper.prepareZELKException_pv(name.c_str(), alias, handle, channel, refusal, kSource, __LINE__);
        throw openException(e);
    }

    // The lock was given up for the searches above, so the record may have gone in the meantime.
    // The first iterator must not be used again, and the record is looked up anew.
    RegistryLock lock;
    zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
    if (it == cs.get<by_handle>().end()) {
        return EZELK_INVALID_HANDLE;
    }
    cs.get<by_handle>().modify(it, change_pvAlias(alias));
    return ECA_NORMAL;
}

// --- monitors --------------------------------------------------------------------------------------

namespace {

// Policies are matched by id and not by address, because the lists hold copies of what the caller
// passed.
bool hasMonitor(const std::vector<MonitorPolicy>& v, unsigned int id) {
    return std::any_of(v.begin(), v.end(), [id](const MonitorPolicy& m) { return m.getID() == id; });
}

void reportTooManyActive() {
    std::cout << " HEY DUDE, YOU ALREADY HAVE " << MAX_NO_MONITORS_PER_CHANNEL << " MONITORS ON THIS CHANNEL "
              << std::endl;
    std::cout << " I AM NOT GOING TO START ANOTHER ONE FOR YOU!! " << std::endl;
}

void reportTooManyWaiting() {
    std::cout << " HEY DUDE, YOU ALREADY HAVE " << MAX_NO_MONITORS_PER_CHANNEL
              << " MONITORS WAITING TO START FOR THIS CHANNEL " << std::endl;
    std::cout << " I AM NOT GOING TO ADD ANOTHER ONE FOR YOU!! " << std::endl;
}

/// Whether a channel-access call may be made on this thread without making an implicit context.
bool haveContext() { return ca_current_context() != nullptr; }

}  // namespace

// Works in three steps: decide under the lock, subscribe without it, then list the policy under
// the lock again. mp is the caller's object and is altered on the way: element count, data type,
// user argument, status and event id may all be filled in. When the start is put off, the waiting
// list takes the policy as it came, before any of that.
int Connect::monitorStart(unsigned int handle, MonitorPolicy& mp) {
    static const char* const kSignature = "monitorStart(unsigned int handle, MonitorPolicy &mp)";
    enum class Decision {
        UNKNOWN_HANDLE,  // no record
        IN_USE,          // this id is active already
        IN_WAITING,      // this id waits already
        TOO_MANY,        // four active
        TOO_MANY_WAITING,  // disconnected and four waiting
        WAITING,         // disconnected: appended to the waiting list
        SUBSCRIBE        // connected: subscribe now
    };
    Decision d = Decision::SUBSCRIBE;
    unsigned int nativeCount = 0;
    chtype nativeType = -1;
    ConduitScratch scratch;  // the requests are issued from it after the lock's scope
    // Points into scratch, which therefore has to live as long as it is used. It stays null unless
    // the decision is SUBSCRIBE, and the switch returns in all other cases.
    Conduit* req = nullptr;
    {
        // Deciding "connected or waiting" and appending to the waiting list in one hold: the
        // connection handler takes the waiting list only after it has set the connect flag.
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it == idx.end()) {
            d = Decision::UNKNOWN_HANDLE;
        } else if (hasMonitor(it->mpV, mp.getID())) {
            d = Decision::IN_USE;
        } else if (hasMonitor(it->mpInWaitingV, mp.getID())) {
            d = Decision::IN_WAITING;
        } else if (it->mpV.size() > MAX_NO_MONITORS_PER_CHANNEL - 1u) {
            d = Decision::TOO_MANY;
        } else if (!it->channelRegalia.connectFlag) {
            if (it->mpInWaitingV.size() > MAX_NO_MONITORS_PER_CHANNEL - 1u) {
                d = Decision::TOO_MANY_WAITING;
            } else {
                idx.modify(it, change_monitorPolicyInWaitingInsert(mp));
                d = Decision::WAITING;
            }
        } else {
            nativeCount = it->channelRegalia.nelem;
            nativeType = it->channelRegalia.dataType;
            req = &scratch.copyOf(*it);
        }
    }
    switch (d) {
    case Decision::UNKNOWN_HANDLE:
        reportInvalidHandle(__LINE__, kSignature);
        return EZELK_INVALID_HANDLE;
    case Decision::IN_USE:
        zelkPositionLine(kUnit, "//", __LINE__, kSignature);
        std::cout << "MONITOR POLICY OBJECT ALREADY IN USE!! " << std::endl;
        zelkStatus.report(EZELK_NULLEVID);
        return EZELK_NULLEVID;
    case Decision::IN_WAITING:
        zelkPositionLine(kUnit, "//", __LINE__, kSignature);
        std::cout << "MONITOR POLICY OBJECT ALREADY IN WAITING!! " << std::endl;
        zelkStatus.report(EZELK_NULLEVID);
        return EZELK_NULLEVID;
    case Decision::TOO_MANY:
        reportTooManyActive();
        return EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED;
    case Decision::TOO_MANY_WAITING:
        reportTooManyWaiting();
        return EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED;
    case Decision::WAITING:
        return IZELK_MONITOR_DELAYED_AS_CONN_DOWN;
    case Decision::SUBSCRIBE:
        break;
    }

    // A count of 0 asks for the full native length, and a larger request is cut to it. With 10
    // native elements, 0 becomes 10, 4 stays 4 and 50 becomes 10.
    mp.setNelem(mp.getNelem() == 0 ? nativeCount : std::min(mp.getNelem(), nativeCount));
    if (mp.getDataType() == ZELK_NOT_REQUESTED) {
        mp.setDataType(nativeType);
    }
    // Gives the handler a way back to the record. An argument set by the caller is left alone, so
    // a handler used with such a policy must not expect a handle in it.
    if (mp.getUserArgs() == nullptr) {
        mp.setUserArgs(handleAsUserArg(handle));
    }
    const int st = req->monitorStart(mp);
    mp.setStatus(st);
    // The policy has not been added to the record at this point, so a failed subscription leaves
    // nothing to undo. The status stays in mp for the caller.
    if (st != ECA_NORMAL) {
        return st;
    }
    if (channelMonitorPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
        channelMonitorPolicy.flushSendBufferNow();
    }
    if (mp.getEventID() == nullptr) {
        zelkPositionLine(kUnit, "//", __LINE__, kSignature);
        zelkStatus.report(EZELK_NULLEVID);
        return EZELK_NULLEVID;
    }
    bool kept = false;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            idx.modify(it, change_monitorPolicyInsert(mp));
            kept = true;
        }
    }
    if (!kept) {
        // The record went while subscribing: a subscription nobody lists would run for ever.
        ca_clear_subscription(mp.getEventID());
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

// Starts a monitor with a default policy and hands back its id for a later monitorStop. The tests
// here are an early way out. The called overload repeats them in the hold in which it acts, so a
// change between the two is still caught.
int Connect::monitorStart(unsigned int handle, unsigned int& monitorID) {
    static const char* const kSignature = "monitorStart(unsigned int handle, unsigned int  & monitorID)";
    monitorID = 0;
    bool found = false, tooMany = false, tooManyWaiting = false;
    int state = IZELK_CS_NEVER_CONN;
    chtype nativeType = -1;
    unsigned int nativeCount = 0;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it != cs.get<by_handle>().end()) {
            found = true;
            tooMany = it->mpV.size() > MAX_NO_MONITORS_PER_CHANNEL - 1u;
            tooManyWaiting =
                !it->channelRegalia.connectFlag && it->mpInWaitingV.size() > MAX_NO_MONITORS_PER_CHANNEL - 1u;
            state = it->channelRegalia.zelkConnectionState;
            nativeType = it->channelRegalia.dataType;
            nativeCount = it->channelRegalia.nelem;
        }
    }
    if (!found) {
        reportInvalidHandle(__LINE__, kSignature);
        return EZELK_INVALID_HANDLE;
    }
    if (tooMany) {
        reportTooManyActive();
        return EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED;
    }
    if (tooManyWaiting) {
        reportTooManyWaiting();
        return EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED;
    }
    MonitorPolicy mp;
    // The native type and length are meaningful once the channel has connected. Before that the
    // policy keeps its defaults. A channel that is down but was connected earlier uses the values
    // of its last connection.
    if (state != IZELK_CS_NEVER_CONN && state != IZELK_CS_CLOSED) {
        mp.setDataType(nativeType);
        mp.setNelem(nativeCount);
    }
    mp.setUserArgs(handleAsUserArg(handle));
    const int st = monitorStart(handle, mp);
    // Set whatever the status was, so a monitor put on the waiting list can also be stopped by its
    // id. The early returns above leave it at 0.
    monitorID = mp.getID();
    if (st == ECA_NORMAL && mp.getEventID() == nullptr) {
        return EZELK_NULLEVID;
    }
    return st;
}

namespace {

/// The batch starts: no single start flushes, one flush at the end; the first failure is the result.
template <typename StartOne>
int startBatch(Connect& c, std::size_t n, StartOne startOne) {
    // monitorStart flushes by itself only under FLUSH_AUTOMATIC, so with this kind the
    // subscriptions gather in the send buffer until the one flush after the loop. A failing start
    // does not end the loop. A start that was put off because the channel is down counts as a
    // result other than ECA_NORMAL too.
    c.channelMonitorPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
    int first = ECA_NORMAL;
    for (std::size_t i = 0; i < n; ++i) {
        const int st = startOne(i);
        if (st != ECA_NORMAL && first == ECA_NORMAL) {
            first = st;
        }
    }
    c.channelMonitorPolicy.flushSendBufferNow();
    return first;
}

}  // namespace

int Connect::monitorStart(unsigned int handle) {
    unsigned int monitorID = 0;
    return monitorStart(handle, monitorID);
}

// The statuses and ids are thrown away. Monitors started this way are stopped with
// monitorStop(handle), which needs no id.
int Connect::monitorStart(unsigned int* handleArray, unsigned int nHandles) {
    std::vector<int> statusV(nHandles);
    std::vector<unsigned int> monitorIDV(nHandles);
    return monitorStart(handleArray, nHandles, statusV.data(), monitorIDV.data());
}

// The elements are constructed one by one and are not copies of a single prototype. This matters
// because monitorStart refuses a policy whose id the record already lists.
std::vector<MonitorPolicy> Connect::createMonitorPolicyArray(unsigned int count) {
    return std::vector<MonitorPolicy>(count);
}

// The caller provides statusArray and mpArray with at least nHandles elements each. There is no
// test for null or for the length. The policies are altered in place, as in the single start.
int Connect::monitorStart(unsigned int* handleArray, unsigned int nHandles, int* statusArray,
                          MonitorPolicy* mpArray) {
    return startBatch(*this, nHandles, [&](std::size_t i) {
        return statusArray[i] = monitorStart(handleArray[i], mpArray[i]);
    });
}

int Connect::monitorStart(unsigned int* handleArray, unsigned int nHandles, int* statusArray,
                          unsigned int* monitorIDArray) {
    return startBatch(*this, nHandles, [&](std::size_t i) {
        return statusArray[i] = monitorStart(handleArray[i], monitorIDArray[i]);
    });
}

int Connect::monitorStart(std::vector<unsigned int> handleV, std::vector<int>& statusV,
                          std::vector<MonitorPolicy>& mpV) {
    if (mpV.size() < handleV.size()) {
        std::cout << kUnit << "//"
                  << "monitorStart(vector<unsigned int> handleV, vector<int> &statusV, vector<MonitorPolicy> &mpV) "
                  << "//" << __LINE__ << std::endl;
        std::cout << "WARNING VECTOR SIZE MISMATCH! vector<MonitorPolicy> has size " << mpV.size()
                  << " while handle vector size is " << handleV.size() << std::endl;
        std::cout << "Adding default MonitorPolicy to handles: ";
        // One handle vector of three and one policy give two added defaults, and the line lists
        // the positions 1 and 2, not the handles. Surplus policies, when mpV is the longer vector,
        // are left unused.
        for (std::size_t i = mpV.size(); i < handleV.size(); ++i) {
            mpV.push_back(MonitorPolicy());
            std::cout << i << " ";
        }
        std::cout << std::endl;
    }
    statusV.clear();
    statusV.reserve(handleV.size());
    return startBatch(*this, handleV.size(), [&](std::size_t i) {
        statusV.push_back(monitorStart(handleV[i], mpV[i]));
        return statusV.back();
    });
}

// The output vectors are emptied and refilled in step with the handles, so position i belongs to
// handleV[i] in both. A failed start still adds its entry, which keeps the positions aligned.
int Connect::monitorStart(std::vector<unsigned int> handleV, std::vector<int>& statusV,
                          std::vector<unsigned int>& monitorIDV) {
    statusV.clear();
    monitorIDV.clear();
    statusV.reserve(handleV.size());
    monitorIDV.reserve(handleV.size());
    return startBatch(*this, handleV.size(), [&](std::size_t i) {
        unsigned int id = 0;
        statusV.push_back(monitorStart(handleV[i], id));
        monitorIDV.push_back(id);
        return statusV.back();
    });
}

// Ends one monitor, whether it is active or still waiting for a connection. A waiting one has no
// subscription to clear and is removed on the spot. For an active one the event id is copied out,
// the subscription is cleared without the lock, and the policy then leaves the list.
int Connect::monitorStop(unsigned int handle, unsigned int monitorID) {
    static const char* const kSignature = "monitorStop(unsigned int handle, unsigned int  monitorID)";
    enum class Found {
        NO_RECORD,   // unknown handle
        WAITING,     // was waiting: removed in the same hold
        NOT_LISTED,  // neither active nor waiting
        NO_EVENT_ID, // active without a subscription
        ACTIVE       // active: clear its subscription
    };
    Found f = Found::ACTIVE;
    evid event = nullptr;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it == idx.end()) {
            f = Found::NO_RECORD;
        } else if (hasMonitor(it->mpInWaitingV, monitorID)) {
            // Found and erased in one hold: the connection handler then finds it gone and clears
            // the subscription it may just have made.
            idx.modify(it, change_monitorPolicyInWaitingErase(monitorID));
            f = Found::WAITING;
        } else {
            const auto m = std::find_if(it->mpV.begin(), it->mpV.end(),
                                        [monitorID](const MonitorPolicy& p) { return p.getID() == monitorID; });
            if (m == it->mpV.end()) {
                f = Found::NOT_LISTED;
            } else if (m->getEventID() == nullptr) {
                f = Found::NO_EVENT_ID;
            } else {
                event = m->getEventID();
            }
        }
    }
    switch (f) {
    case Found::NO_RECORD:
        reportInvalidHandle(__LINE__, kSignature);
        return EZELK_INVALID_HANDLE;
    case Found::WAITING:
        return ECA_NORMAL;
    case Found::NOT_LISTED:
        zelkPositionLine(kUnit, "//", __LINE__, kSignature);
        std::cout << "Monitor never started or previously stopped " << std::endl;
        zelkStatus.report(EZELK_NULLEVID);
        return EZELK_NULLEVID;
    case Found::NO_EVENT_ID:
        zelkPositionLine(kUnit, "//", __LINE__, kSignature);
        zelkStatus.report(EZELK_NULLEVID);
        return EZELK_NULLEVID;
    case Found::ACTIVE:
        break;
    }
    // When this fails the policy stays listed with its event id, so the stop can be tried again.
    const int st = ca_clear_subscription(event);
    if (st != ECA_NORMAL) {
        return st;
    }
    if (channelMonitorPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
        channelMonitorPolicy.flushSendBufferNow();
    }
    // The iterator from the first hold is not reused, because the record may have been erased
    // while the lock was open.
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it != idx.end()) {
        idx.modify(it, change_monitorPolicyErase(monitorID));
    }
    return ECA_NORMAL;
}

int Connect::monitorStop(unsigned int handle, MonitorPolicy mp) { return monitorStop(handle, mp.getID()); }

int Connect::monitorStopWithID(unsigned int handle, unsigned int monitorID) { return monitorStop(handle, monitorID); }

int Connect::monitorStop(unsigned int handle) {
    static const char* const kSignature = "monitorStop(unsigned int  _handle)";
    std::vector<MonitorPolicy> active;
    bool found = false;
    {
        // The waiting list is emptied in the same hold that copies the active list, so a monitor
        // the connection handler moves between the two is seen in one of them, never in neither.
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            found = true;
            active = it->mpV;
            // A copy is walked because each erase changes the record's own waiting list, and with
            // it the iterators of a loop over that list.
            const std::vector<MonitorPolicy> waiting = it->mpInWaitingV;
            for (const MonitorPolicy& w : waiting) {
                idx.modify(it, change_monitorPolicyInWaitingErase(w.getID()));
            }
        }
    }
    if (!found) {
        reportInvalidHandle(__LINE__, kSignature);
        return EZELK_INVALID_HANDLE;
    }
    int st = ECA_NORMAL;
    // Works on the copy of the active list. A monitor whose clear fails or that has no event id
    // stays in the record, and the loop goes on with the next one.
    for (const MonitorPolicy& m : active) {
        if (m.getEventID() == nullptr) {
            zelkPositionLine(kUnit, "//", __LINE__, kSignature);
            std::cout << "Monitor never started or previously stopped " << std::endl;
            zelkStatus.report(EZELK_NULLEVID);
            st = EZELK_NULLEVID;
            continue;
        }
        st = ca_clear_subscription(m.getEventID());
        if (st != ECA_NORMAL) {
            continue;
        }
        if (channelMonitorPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
            channelMonitorPolicy.flushSendBufferNow();
        }
        // This hold ends with the pass, so the lock is open again before the next
        // ca_clear_subscription, which may have to wait for a running callback that needs it.
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            idx.modify(it, change_monitorPolicyErase(m.getID()));
        }
    }
    return st;
}

namespace {

// The handles are gathered first and worked on afterwards, so the lock is not held while
// monitorStop runs. A record that disappears in between gives EZELK_INVALID_HANDLE for its handle.
std::vector<unsigned int> handlesWhere(const std::function<bool(const Conduit&)>& keep) {
    std::vector<unsigned int> v;
    for (const ChannelOf& r : recordsWhere(keep)) {
        v.push_back(r.handle);
    }
    return v;
}

}  // namespace

// Stops the monitors of all records, whichever context they belong to. Without a current context
// on this thread it does nothing and returns ECA_NORMAL.
int Connect::monitorStop() {
    if (!haveContext()) {
        return ECA_NORMAL;
    }
    const std::vector<unsigned int> handles = handlesWhere([](const Conduit&) { return true; });
    if (handles.empty()) {
        return ECA_NORMAL;
    }
    int failing = ECA_NORMAL;
    for (unsigned int h : handles) {
        const int st = monitorStop(h);
        if (st != ECA_NORMAL) {
            failing = st;
        }
    }
    // Waits with the timeout of the close policy, not of the monitor policy. A failure from the
    // loop, the last one if there were several, is returned ahead of the result of this wait.
    const int pend = ca_pend_io(boundedSeconds(channelClosePolicy));
    return failing != ECA_NORMAL ? failing : pend;
}

// Stops the monitors of one context. That context need not be current on the calling thread: the
// event ids lead to their subscriptions.
int Connect::monitorStop(ca_client_context* context) {
    if (context == nullptr) {
        return EZELK_NULLCONTEXT;
    }
    const std::vector<unsigned int> handles = handlesWhere([context](const Conduit& c) { return c.ccc == context; });
    if (handles.empty()) {
        return ECA_NORMAL;
    }
    int failing = ECA_NORMAL;
    for (unsigned int h : handles) {
        const int st = monitorStop(h);
        if (st != ECA_NORMAL) {
            failing = st;
        }
    }
    // Without a current context the wait is left out, since ca_pend_io would make an implicit one.
    const int pend = haveContext() ? ca_pend_io(boundedSeconds(channelClosePolicy)) : ECA_NORMAL;
    return failing != ECA_NORMAL ? failing : pend;
}

// Returns the first failure, with the single results in statusArray, which must have room for
// nHandles entries. The flush at the end sends whatever the single stops left in the buffer.
int Connect::monitorStop(unsigned int* handleArray, unsigned int nHandles, int* statusArray) {
    int first = ECA_NORMAL;
    for (unsigned int i = 0; i < nHandles; ++i) {
        statusArray[i] = monitorStop(handleArray[i]);
        if (statusArray[i] != ECA_NORMAL && first == ECA_NORMAL) {
            first = statusArray[i];
        }
    }
    if (haveContext()) {
        ca_flush_io();
    }
    return first;
}

int Connect::monitorStop(std::vector<unsigned int> handleV, std::vector<int>& statusV) {
    statusV.clear();
    statusV.reserve(handleV.size());
    int first = ECA_NORMAL;
    for (unsigned int h : handleV) {
        statusV.push_back(monitorStop(h));
        if (statusV.back() != ECA_NORMAL && first == ECA_NORMAL) {
            first = statusV.back();
        }
    }
    if (haveContext()) {
        ca_flush_io();
    }
    return first;
}

int Connect::monitorStop(unsigned int* handleArray, unsigned int nHandles) {
    std::vector<int> statusV(nHandles);
    return monitorStop(handleArray, nHandles, statusV.data());
}

int Connect::monitorStopAll() { return monitorStop(); }

// Stops every monitor on that channel, not just the one started by monitorPulseID. When the
// channel is not open the search gives 0, and the result is EZELK_INVALID_HANDLE.
int Connect::monitorStopPulseID() { return monitorStop(handleHelper.getHandleFromPV(VX_PULSE_ID_PV)); }

// Opens the pulse-id channel, or takes the handle it already has, and starts a monitor with its
// own handler. If the open throws, the flag below is not set.
int Connect::monitorPulseID() {
    unsigned int handle = 0;
    open(VX_PULSE_ID_PV, handle);
    MonitorPolicy mp;
    mp.setUserArgs(handleAsUserArg(handle));
    mp.setHandler(CALLBACK_ZELK::handlerPulseID);
    mp.setZelkDbrType(ZELKNUM::DBR_TIME);
    // The type is fixed, so monitorStart does not replace it by the channel's native type and the
    // server converts the values to double.
    mp.setDataType(DBF_DOUBLE);
    mp.setMask(DBE_VALUE | DBE_LOG | DBE_ALARM);
    const int st = monitorStart(handle, mp);
    // Set after the start attempt, whatever its status. A start that waits for the connection also
    // returns something other than ECA_NORMAL, and its monitor begins later.
    VX_WITH_PULSE_ID = true;
    return st;
}
