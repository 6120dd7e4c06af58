///
/// \file    zelk.cpp
/// \brief   The library's global registries, lists and flags, and the facade's core: its
///          construction, element-count narrowing, gets into value records (blocking, non-blocking
///          and over many channels) and writes from value records.
///
/// The globals are built in this order at load and destroyed in reverse at unload; destroying cs
/// neither clears channels nor frees request buffers (close-all does that).
///
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include "global.h"
#include "methodCallbacks.h"
#include "zelk.h"

std::vector<PVGroup> PVGroupV;
std::vector<PVGroup> PVGroupPseudo;
std::vector<deviceCollection> deviceCollectionV;
std::vector<std::string> globalChannelList;
std::map<std::vector<unsigned int>, std::string> groupPseudoMap;
zelkGroup_set gs;
zelkConduit_set cs;
std::atomic<unsigned long> zelkRecordErasures{0};
std::atomic<unsigned int> zelkRecordPeeks{0};
epicsMutex zelkMutex(__FILE__, __LINE__);

bool MUTEX = true;
bool CHECK_CONSISTENCY_CA_STATE = true;
bool VX_WITH_PULSE_ID = false;

namespace {

const char* const kUnit = "zelk";

/// The location line "zelk:<line>", with the signature on a line of its own when given.
void position(int line, const char* signature = nullptr) {
    // Some callers pass a fixed number and others pass __LINE__, so a printed location can't be
    // relied on to match the line in the source; search for the number or the signature text
    // instead.
    std::cout << kUnit << ":" << line << std::endl;
    if (signature != nullptr) {
        std::cout << signature << std::endl;
    }
}

/// The DBR type of field type t in the class that `classOffset` (0, 7, 14, 28) selects; -1 for a
/// field type outside DBF_STRING .. DBF_DOUBLE (a channel never connected has -1).
chtype dbrTypeOf(chtype t, int classOffset) {
    // With t = 6 (DBF_DOUBLE) and offset 14 the result is 20, DBR_TIME_DOUBLE. Without the range
    // test a never-connected -1 would become 13 at the same offset, which is DBR_STS_DOUBLE, a
    // valid type of the wrong class.
    return (t >= DBF_STRING && t <= DBF_DOUBLE) ? static_cast<chtype>(t + classOffset) : TYPENOTCONN;
}

// Sets the alarm fields to -1, outside the valid alarm range that starts at 0, and zeroes the
// time. The value and pvd.status stay as they are, so callers set the status themselves.
void markNoData(PVDataHolder& pvd) {
    pvd.alarmStatus = -1;
    pvd.alarmSeverity = -1;
    pvd.ts.secPastEpoch = 0;
    pvd.ts.nsec = 0;
}

/// Puts the client element count back when it leaves scope, on every return path.
class ClientCountRestore {
public:
    // With active false the destructor does nothing, so a caller can create the guard
    // unconditionally and let the flag say whether the count was changed at all.
    ClientCountRestore(unsigned int handle, bool active, unsigned int previous)
        : handle_(handle), active_(active), previous_(previous) {}
    // Looks the record up again by handle, because it may have gone since the guard was made. The
    // metadata is copied afresh under the lock and just its count is replaced, so other fields
    // changed in the meantime survive.
    ~ClientCountRestore() {
        if (!active_) {
            return;
        }
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        const zelkConduit_set_by_handle::iterator it = idx.find(handle_);
        if (it != idx.end()) {
            ChannelRequestMetaDataClient d = it->channelRequestMetaDataClient;
            d.setNelem(previous_);
            inPlace(*it, change_channelRequestMetaDataClient(d));
        }
    }
    // Not copyable: a second copy would restore the count too, and could do so before the put has
    // finished with the narrowed one.
    ClientCountRestore(const ClientCountRestore&) = delete;
    ClientCountRestore& operator=(const ClientCountRestore&) = delete;

private:
    unsigned int handle_;
    bool active_;
    unsigned int previous_;
};

}  // namespace

// --- construction ------------------------------------------------------------------------------

ZELK::ZELK() {
    vectorDbrType = ZELKNUM::DBR_NONE;
    // Through the facade a put returns once issued and flushed; the default put callback still
    // marks its completion for those who wait for it (waitForPut).
    channelRequestPolicyMasterPut.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::NON_BLOCKING,
                                            ZELKNUM::WITH_CALLBACK_DEFAULT);
}

ZELK::~ZELK() {}

// Returns the largest of the record's four element counts, for example 100 for counts of 5, 100, 5
// and 20. The start value of 1 is also the result for an unknown handle or when all four are 0, so
// the answer is never 0.
unsigned int ZELK::scratchCount(unsigned int handle) {
    unsigned int n = 1;
    readRecord(handle, [&](const Conduit& c) {
        n = std::max({n, c.channelRequestMetaDataClient.nelem, c.channelRegalia.nelem, c.channelRequestMetaData.nelem,
                      c.channelRequestMetaData.nelemCache});
    });
    return n;
}

// --- element-count narrowing -------------------------------------------------------------------

unsigned int ZELK::setNelemToOne(unsigned int handle) {
    // The count found here is the return value, which a caller can keep and later hand to
    // setNelemToPrevious. Counts of 0 and 1 are left alone.
    const unsigned int c = handleHelper.getNelemClient(handle);
    if (c > 1) {
        // setNelem answers with a count that may differ from the one asked for, so the result is
        // compared and a mismatch is printed; the caller still gets the old count, not an error.
        const unsigned int got = handleHelper.setNelem(handle, 1);
        if (got != 1) {
            position(3866, "int ZELK::setNelemToOne(const unsigned int handle)");
            std::cout << "Internal ZELK FUNNY: Wanted to set the no. elements from: " << c << std::endl;
            std::cout << "to: " << 1 << " but got instead: " << got << std::endl;
        }
    }
    return c;
}

unsigned int ZELK::setNelemToPrevious(unsigned int handle, unsigned int nelemPrevious) {
    const unsigned int c = handleHelper.getNelemClient(handle);
    // Nothing to write when the count already stands, as after setNelemToOne on a channel whose
    // count was 1.
    if (nelemPrevious == c) {
        return c;
    }
    const unsigned int got = handleHelper.setNelem(handle, nelemPrevious);
    if (got != nelemPrevious) {
        // Landing on the native count is accepted silently: with a previous count of 50 and a
        // native count of 10, a result of 10 prints nothing, while a result of 7 does.
        const unsigned int native = handleHelper.getNelemNative(handle);
        if (got != native) {
            position(3899, "int ZELK::setNelemToPrevious(unsigned int handle, unsigned int nelemPrevious)");
            std::cout << "Internal ZELK FUNNY: Wanted to re-set the no. elements " << std::endl;
            std::cout << "to the previous: " << nelemPrevious << " but got instead: " << got << std::endl;
            std::cout << "No of native elements is " << native << std::endl;
        }
    }
    return got;
}

unsigned int ZELK::setNelemToRetrieveFromCacheToOne(unsigned int handle) {
    // This request count is what the function returns, whatever the cache count turns out to be.
    // With a request count of 1 and a cache count of 8, the cache count is set to 1 and 1 is
    // returned.
    const unsigned int r = handleHelper.getNelemRequest(handle);
    // The raw cache count decides, not the count bounded by the request: a monitor may leave more
    // elements in the buffer than the last request asked for, and a cache read takes the raw count.
    unsigned int k = 1;
    if (!readRecord(handle, [&](const Conduit& c) { k = c.channelRequestMetaData.nelemCache; })) {
        return r;
    }
    if (k != 1) {
        const unsigned int got = handleHelper.setNelemToRetrieveFromCache(handle, 1);
        if (got != 1) {
            position(3803, "int ZELK::setNelemToRetrieveFromCacheToOne(const unsigned int handle)");
            std::cout << "Internal ZELK FUNNY: Wanted to set the no. elements from: " << r << std::endl;
            std::cout << "to: " << 1 << " but got instead: " << got << std::endl;
        }
    }
    return r;
}

unsigned int ZELK::setNelemToRetrieveFromCacheToPrevious(unsigned int handle, unsigned int nelemPrevious) {
    // A previous count of 0 is not applied, so the cache count keeps its present value and 0 goes
    // back to the caller.
    if (nelemPrevious == 0) {
        return 0;
    }
    const unsigned int got = handleHelper.setNelemToRetrieveFromCache(handle, nelemPrevious);
    if (got == nelemPrevious) {
        return nelemPrevious;
    }
    position(3835, "int ZELK::setNelemToRetrieveFromCacheToPrevious(unsigned int handle, unsigned int nelemPrevious)");
    std::cout << "Internal ZELK FUNNY: Wanted to re-set the no. elements from: " << 1 << std::endl;
    std::cout << "to the previous: " << nelemPrevious << " but got instead: " << got << std::endl;
    return got;
}

// --- blocking get and control get into value records -------------------------------------------

bool ZELK::monitorsServeTime(unsigned int handle, int line, const char* signature, const char* attempt,
                             bool emptyServes) {
    // Decides whether the channel's monitors can stand in for a get that needs timestamps. They
    // can when all of them are of class DBR_TIME; a single other one is enough for false, since an
    // update from it would bring no time.
    std::vector<MonitorPolicy> mpV;
    handleHelper.getMonitorPolicyVector(handle, mpV);
    if (mpV.empty()) {
        // The caller chooses the answer for an empty list: get into one record passes true and
        // then reads the cache, the many-channel step passes false and issues a request.
        return emptyServes;
    }
    bool serves = true;
    for (const MonitorPolicy& mp : mpV) {
        if (mp.getZelkDbrType() == ZELKNUM::DBR_TIME) {
            continue;
        }
        // The loop goes on after the first mismatch so that each unsuitable monitor gets its own
        // message.
        serves = false;
        position(line, signature);
        std::cout << "***INFO*** YOU HAVE A MONITOR STARTED OM THIS CHANNEL " << std::endl;
        std::cout << "THAT DOES NOT RETRIEVE THE REQUESTED TIMESTAMPS " << std::endl;
        std::cout << attempt << std::endl;
        std::cout << "WE ADVICE THAT YOU MODIFY YOUR CODE TO START YOUR MONITOR WITH DRB_TIME" << std::endl;
        std::cout << "Handle= " << handle << " PV= " << handleHelper.getPVFromHandle(handle) << std::endl;
        mp.print();
    }
    return serves;
}

// Answers from the cache when policy and monitors allow it, otherwise asks the server and waits.
// The result is returned and left in the member status as well, which later calls on the same
// object overwrite.
int ZELK::get(unsigned int handle, PVDataHolder& pvd) {
    static const char* const kSignature = "ZELK::get(unsigned int handle, PVDataHolder & pvd)";
    status = IZELK_NORMAL;
    ChannelGetActionWhenMonitorPolicy actionWhenMonitor;
    chtype nativeType = TYPENOTCONN;
    if (!readRecord(handle, [&](const Conduit& c) {
            actionWhenMonitor = c.channelGetActionWhenMonitorPolicy;
            nativeType = c.channelRegalia.dataType;
        })) {
        // printed whatever the invalid-handle policy says
        position(1005, kSignature);
        zelkStatus.report(EZELK_INVALID_HANDLE);
        pvd.status = EZELK_INVALID_HANDLE;
        return EZELK_INVALID_HANDLE;
    }

    // The order of the tests matters: monitorsServeTime prints messages, so it comes last and runs
    // only when the policy asks for the cache and a monitor exists.
    if (actionWhenMonitor.getActionKind() == ZELKNUM::GET_FROM_CACHE && handleHelper.getNmonitorData(handle) > 0 &&
        monitorsServeTime(handle, 930, kSignature,
                          "WE WILL THEREFORE ATTEMPT A GET WITH DRB_TIME (RATHER THAN FROM CACHE)", true)) {
        return getCache(handle, pvd);
    }

    // The record's flags choose the class. hasTS is tested first because the DBR_TIME structures
    // carry alarm status and severity too, so a record wanting both is served by one request.
    ZELKNUM::DBR_TYPE cls = ZELKNUM::DBR_PRIMITIVE;
    int classOffset = VALUE_ONLY;
    if (pvd.hasTS) {
        cls = ZELKNUM::DBR_TIME;
        classOffset = WITH_TIME;
    } else if (pvd.hasAlarm) {
        cls = ZELKNUM::DBR_STS;
        classOffset = WITH_ALARM;
    }
    handleHelper.setZelkDbrType(handle, cls);

    // Verify, prepare and execute must run in this order, and each step is skipped once an earlier
    // one has failed, so status keeps the first failure.
    status = zelkGranules.channelVerifyGet(handle, dbrTypeOf(nativeType, classOffset));
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelPrepareGet(handle);
    }
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelExecuteGet(handle);
    }
    if (status == IZELK_NORMAL) {
        // The data goes from the record to the caller first; alarm, time and element count are
        // then taken from pvd and written back to the handle, so these calls can't be moved ahead
        // of the read.
        readRecord(handle, [&](const Conduit& c) { c.getPVDataHolder(pvd); });
        handleHelper.setSTS(handle, pvd.alarmStatus, pvd.alarmSeverity, pvd.ts);
        handleHelper.setNelemToRetrieveFromCache(handle, pvd.nelem);
        storeStatus(handle, status);
        return status;
    }
    // The holder is filled even after a failure. markNoData has to follow, otherwise the alarm and
    // time copied from the record could pass for the result of this get.
    readRecord(handle, [&](const Conduit& c) { c.getPVDataHolder(pvd); });
    markNoData(pvd);
    pvd.status = status;
    return status;
}

int ZELK::get(const char* pv, PVDataHolder& pvd) {
    return byName(pv, [&](unsigned int handle) { return get(handle, pvd); });
}

// Blocking control get. The holder's nelem is an input: it becomes the client's control element
// count on the record before the request is verified.
int ZELK::getCtrl(unsigned int handle, PVCtrlHolder& pvc) {
    status = IZELK_NORMAL;
    chtype nativeType = TYPENOTCONN;
    bool known = false;
    {
        // copy and write-back under one hold, so no callback's change falls in between
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        const zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            known = true;
            nativeType = it->channelRegalia.dataType;
            channelRequestMetaCtrlClient = it->channelRequestMetaCtrlClient;
            // The record is written only when the count differs. The member
            // channelRequestMetaCtrlClient serves as the working copy, so it holds this channel's
            // values after the call.
            if (channelRequestMetaCtrlClient.nelem != pvc.nelem) {
                channelRequestMetaCtrlClient.setNelem(pvc.nelem);
                inPlace(*it, change_channelRequestMetaCtrlClient(channelRequestMetaCtrlClient));
            }
        }
    }
    // Reported only here, after the lock's scope has ended, so no console output happens while the
    // registry is held.
    if (!known) {
        if (printErrorPolicy.getInvalidHandle()) {
            position(1361, "ZELK::getCtrl(unsigned int handle, PVCtrlHolder & pvc)");
            zelkStatus.report(EZELK_INVALID_HANDLE);
        }
        pvc.status = EZELK_INVALID_HANDLE;
        return EZELK_INVALID_HANDLE;
    }

    // DBR_CTRL_STRING (28) is used as the class offset: a native DBF_LONG, 5, gives 33,
    // DBR_CTRL_LONG.
    status = zelkGranules.channelVerifyGetCtrl(handle, dbrTypeOf(nativeType, DBR_CTRL_STRING));
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelPrepareGetCtrl(handle);
    }
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelExecuteGetCtrl(handle);
    }
    // Runs on success and failure alike, so pvc.status must be set after it for a failure to be
    // seen by the caller.
    readRecord(handle, [&](const Conduit& c) { c.getPVCtrlHolder(pvc); });
    if (status == IZELK_NORMAL) {
        handleHelper.setNelemToRetrieveFromCtrlCache(handle, pvc.nelem);
        storeStatus(handle, status);
        return status;
    }
    pvc.status = status;
    return status;
}

int ZELK::getCtrl(const char* pv, PVCtrlHolder& pvc) {
    return byName(pv, [&](unsigned int handle) { return getCtrl(handle, pvc); });
}

int ZELK::waitForGetEvent(unsigned int handle) {
    // The timeout comes from the channel's own get policy. It is copied out first so that the wait
    // itself runs outside readRecord.
    double timeout = 0;
    if (!readRecord(handle, [&](const Conduit& c) { timeout = c.channelTimeoutPolicyGet.getTimeout(); })) {
        return EZELK_INVALID_HANDLE;
    }
    return zelkGranules.waitForGetEvent(handle, timeout);
}

int ZELK::wfExpress(unsigned int handle, unsigned int nelem, dbr_char_t* /*chval: never written*/) {
    // Works on a copy of the whole record, so that the get can be issued after readRecord has
    // returned.
    Conduit copy;
    if (!readRecord(handle, [&](const Conduit& c) { copy = c; })) {
        return IZELK_NORMAL;
    }
    std::cout << "Initiate Callback =============" << std::endl;
    // not under the lock: channel access runs the completion callback, which takes it
    const int issued = copy.getWithCallback(CALLBACK_ZELK::handlerGet);
    ca_flush_io();  // a record with a channel: a context exists
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(0));
    }
    std::vector<dbr_char_t> local;
    readRecord(handle, [&](const Conduit& c) {
        // byteSize counts the dbr_time_char header as well as the values, so the header is
        // subtracted before the count is bounded. With the value at offset 15, 20 bytes in the
        // buffer and nelem = 10, min(10, 5) copies 5 characters. A missing buffer or one with no
        // room past the header leaves local empty.
        const std::size_t bytes = c.channelRequestMetaData.byteSize;
        const std::size_t valueAt = offsetof(dbr_time_char, value);
        if (c.dataBuffer == nullptr || bytes <= valueAt) {
            return;
        }
        const std::size_t n = std::min<std::size_t>(nelem, bytes - valueAt);
        const unsigned char* from = reinterpret_cast<const unsigned char*>(c.dataBuffer) + valueAt;
        local.assign(from, from + n);
    });
    // Prints at most the first two characters, each also as a number, and nothing when no data was
    // copied.
    for (std::size_t i = 0; i < local.size() && i < 2; ++i) {
        std::cout << static_cast<char>(local[i]) << (i == 0 ? " //0//==> " : " //1//==> ")
                  << static_cast<unsigned int>(local[i]) << std::endl;
    }
    // This is the outcome of issuing the request, not of its completion.
    return issued;
}

// --- non-blocking and multi-channel gets -------------------------------------------------------

void ZELK::reportRequest(int line, const char* signature, unsigned int handle, int s, bool withStatusLine) {
    position(line);
    std::cout << signature << " for handle/pv=" << handle << "/" << handleHelper.getPVFromHandle(handle) << std::endl;
    if (withStatusLine) {
        std::cout << "has status = " << s << std::endl;
    }
    zelkStatus.report(s);
}

int ZELK::get(unsigned int handle) {
    static const char* const kSignature = "ZELK::get(unsigned int handle)";
    // Unlike the get into a PVDataHolder, which derives the DBR type from the native type, this
    // one uses the type already stored in the client's request metadata.
    status = IZELK_NORMAL;
    chtype dbrType = TYPENOTCONN;
    if (!readRecord(handle, [&](const Conduit& c) { dbrType = c.channelRequestMetaDataClient.dbrDataType; })) {
        if (printErrorPolicy.getInvalidHandle()) {
            position(__LINE__, kSignature);
            zelkStatus.report(EZELK_INVALID_HANDLE);
        }
        return EZELK_INVALID_HANDLE;
    }
    status = zelkGranules.channelVerifyGet(handle, dbrType);
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelPrepareGet(handle);
    }
    // A request refused here was never issued. It is stored and reported without the status line,
    // whereas a failure to issue goes through closeGet, which prints that line.
    if (status != IZELK_NORMAL) {
        storeStatus(handle, status);
        reportRequest(__LINE__, kSignature, handle, status, false);
        return status;
    }
    // A normal status means that the request was issued; the value has to be fetched later, for
    // instance by a cache read or after waitForGetEvent.
    status = closeGet(handle, zelkGranules.channelExecuteGetNoWait(handle));
    return status;
}

int ZELK::closeGet(unsigned int handle, int s) {
    // Stored before the test, so a success replaces the status of an earlier failed get. The
    // many-channel get comes here too, through ManyGetSteps::refused, which is why the signature
    // printed is that of the single get.
    storeStatus(handle, s);
    if (s != IZELK_NORMAL) {
        reportRequest(__LINE__, "ZELK::get(unsigned int handle)", handle, s, true);
    }
    return s;
}

int ZELK::get(const char* pv) {
    return byName(pv, [&](unsigned int handle) { return get(handle); });
}

int ZELK::getCtrl(unsigned int handle) {
    static const char* const kSignature = "ZELK::getCtrl(unsigned int handle)";
    status = IZELK_NORMAL;
    chtype nativeType = TYPENOTCONN;
    if (!readRecord(handle, [&](const Conduit& c) { nativeType = c.channelRegalia.dataType; })) {
        if (printErrorPolicy.getInvalidHandle()) {
            position(__LINE__, kSignature);
            zelkStatus.report(EZELK_INVALID_HANDLE);
        }
        return EZELK_INVALID_HANDLE;
    }
    status = zelkGranules.channelVerifyGetCtrl(handle, dbrTypeOf(nativeType, DBR_CTRL_STRING));
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelPrepareGetCtrl(handle);
    }
    if (status != IZELK_NORMAL) {
        storeStatus(handle, status);
        reportRequest(__LINE__, kSignature, handle, status, false);
        return status;
    }
    status = zelkGranules.channelExecuteGetCtrlNoWait(handle);
    // The pending status 704 is stored on the record and returned like any other; it is only left
    // out of the report.
    storeStatus(handle, status);
    // a control get still pending (704) was reported by the engine already
    if (status != IZELK_NORMAL && status != IZELK_WAITING_FOR_PREV_CALLBACK) {
        reportRequest(__LINE__, kSignature, handle, status, true);
    }
    return status;
}

int ZELK::getCtrl(const char* pv) {
    return byName(pv, [&](unsigned int handle) { return getCtrl(handle); });
}

int ZELK::get(const unsigned int* handleArray, unsigned int nelem, PVDataHolder* pvdArray) {
    // An empty list is not an error and still flushes, which sends requests queued earlier. The
    // test stands before the null test so that null pointers are accepted with a count of 0.
    if (nelem == 0) {
        flushIfContext();
        status = IZELK_NORMAL;
        return status;
    }
    if (handleArray == nullptr || pvdArray == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    // The batch runs the whole sequence; steps gives it access to this object's per-channel
    // actions (single, refused, readBack, storeStatus), which therefore act on this object's
    // policies and member status.
    ManyGetSteps steps(*this);
    status = requestBatch.get(handleArray, nelem, pvdArray, zelkGranules, steps);
    return status;
}

int ZELK::get(const unsigned int* handleArray, unsigned int nelem, FirstElement* firstArray) {
    if (nelem == 0) {
        flushIfContext();
        status = IZELK_NORMAL;
        return status;
    }
    if (handleArray == nullptr || firstArray == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    // The same steps object serves here, so the checks before each request are those of the
    // PVDataHolder overload; the difference is the element type the results go to.
    ManyGetSteps steps(*this);
    status = requestBatch.get(handleArray, nelem, firstArray, zelkGranules, steps);
    return status;
}

int ZELK::ManyGetSteps::single(unsigned int h, bool& replaces) {
    static const char* const kSignature =
        "ZELK::get(unsigned int * handleArray, unsigned int nelem, PVDataHolder * pvdArray)";
    // The flag is cleared first and raised on one path alone, the unknown handle. The helper is
    // asked only after readRecord has failed, so a known handle costs a single hold for both
    // values.
    replaces = false;
    ZELKNUM::DBR_TYPE cdt = ZELKNUM::DBR_NONE;
    ChannelGetActionWhenMonitorPolicy actionWhenMonitor;
    // one hold for both: thousands of gets in a row each pay for every hold
    if (!readRecord(h, [&](const Conduit& c) {
            cdt = c.channelRequestMetaData.getZelkDbrType();
            actionWhenMonitor = c.channelGetActionWhenMonitorPolicy;
        }) &&
        zelk.handleHelper.getZelkDbrType(h, cdt) == EZELK_INVALID_HANDLE) {  // the helper reports it
        replaces = true;
        return EZELK_INVALID_HANDLE;
    }
    // Many-channel gets work in the time class. The record is written only when its class differs,
    // which spares another hold per channel in long runs.
    if (cdt != ZELKNUM::DBR_TIME) {
        zelk.handleHelper.setZelkDbrType(h, ZELKNUM::DBR_TIME);
    }
    if (actionWhenMonitor.getActionKind() == ZELKNUM::GET_FROM_CACHE && zelk.handleHelper.getNmonitorData(h) > 0 &&
        zelk.monitorsServeTime(h, __LINE__, kSignature, "WE WILL THEREFORE ATTEMPT AN ASYNCHRONOUS GET WITH DRB_TIME ",
                               false)) {
        return IZELK_NORMAL;  // its time monitor keeps the cache current
    }
    return zelk.get(h);
}

int ZELK::ManyGetSteps::refused(unsigned int h, int c) { return zelk.closeGet(h, c); }

void ZELK::ManyGetSteps::readBack(unsigned int h, PVDataHolder& pvd) {
    // A cache read with any status but normal is followed by the same callback reset that
    // waitForBundledEvents applies to its failed handles.
    if (zelk.getCacheNoWait(h, pvd) != IZELK_NORMAL) {
        zelk.resetCallbackGet(h);
    }
}

void ZELK::ManyGetSteps::storeStatus(unsigned int h, int s) { zelk.storeStatus(h, s); }

int ZELK::get(const unsigned int* handleArray, unsigned int nHandles, std::vector<int>& statusV) {
    statusV.clear();
    if (nHandles > 0 && handleArray == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    statusV.reserve(nHandles);
    // Keeps the first failure while the loop goes on, so one bad channel doesn't stop the rest.
    // statusV gets one entry per handle, in the caller's order.
    int first = IZELK_NORMAL;
    for (unsigned int i = 0; i < nHandles; ++i) {
        // a value monitor keeps the cache current, whatever the get-action policy
        const int s = handleHelper.getNmonitorData(handleArray[i]) > 0 ? IZELK_NORMAL : get(handleArray[i]);
        statusV.push_back(s);
        if (s != IZELK_NORMAL && first == IZELK_NORMAL) {
            first = s;
        }
    }
    return first;
}

int ZELK::get(const unsigned int* handleArray, unsigned int nelem, int* statusArray) {
    if (nelem > 0 && statusArray == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    std::vector<int> statusV;
    const int s = get(handleArray, nelem, statusV);
    // Copies as many entries as were produced: nelem normally, none when the other overload
    // refused a null handleArray, in which case statusArray is left untouched.
    std::copy(statusV.begin(), statusV.end(), statusArray);
    return s;
}

int ZELK::get(std::vector<unsigned int> handleV, std::vector<int>& statusV) {
    return get(handleV.data(), static_cast<unsigned int>(handleV.size()), statusV);
}

int ZELK::getCtrl(const unsigned int* handleArray, unsigned int nelem, PVCtrlHolder* pvcArray) {
    if (nelem == 0) {
        flushIfContext();
        return IZELK_NORMAL;
    }
    if (handleArray == nullptr || pvcArray == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    // Two passes: all requests are issued and flushed before the first result is read, so the
    // channels' round trips overlap instead of adding up.
    FirstFailure failure;
    for (unsigned int i = 0; i < nelem; ++i) {
        failure.note(getCtrl(handleArray[i]));
    }
    flushIfContext();
    if (failure.overall == IZELK_WAITING_FOR_PREV_CALLBACK) {
        // a control get still pending from an earlier call: read below like the others
        failure = FirstFailure();
    }
    // Each slot is read even if its request failed, so every pvcArray entry goes through
    // getCtrlCache.
    for (unsigned int i = 0; i < nelem; ++i) {
        failure.note(getCtrlCache(handleArray[i], pvcArray[i]));
    }
    status = failure.overall;
    return failure.overall;
}

int ZELK::waitForBundledEvents(const unsigned int* handleArray, unsigned int nHandles, std::vector<int>& vRB) {
    static const char* const kSignature =
        "int ZELK::waitForBundledEvents(unsigned int * handleArray, unsigned int nHandles, vector<unsigned int> vRB)";
    vRB.clear();
    if (nHandles == 0) {
        flushIfContext();
        status = IZELK_NORMAL;
        return status;
    }
    if (handleArray == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    vRB.reserve(nHandles);
    // Keeps the caller's order and duplicates for building vRB, because work may be rearranged
    // below.
    const std::vector<unsigned int> given(handleArray, handleArray + nHandles);
    // The engine waits on distinct handles; it works on a copy so the caller's order stays.
    std::vector<unsigned int> work(given);
    // For the handles 7, 3, 7 the set is {3, 7} and count becomes 2. The engine waits on those
    // two, and vRB still gets three entries, for 7, 3 and 7.
    const std::set<unsigned int> distinct(given.begin(), given.end());
    unsigned int count = nHandles;
    if (distinct.size() < given.size()) {
        count = static_cast<unsigned int>(distinct.size());
        position(__LINE__);
        std::cout << kSignature << "\t" << std::endl;
        std::cout << "For information purposes only: " << std::endl;
        std::cout << "Removed " << (nHandles - count) << " duplicate handles from the given " << nHandles
                  << "; bundleResponse in waitForManyGetEvents will return with reduced length: " << count
                  << std::endl;
        std::cout << "This is not an error, but user might like to be aware that duplicate handles were submitted "
                  << std::endl;
        // Overwrites just the front of work: 7, 3, 7 becomes 3, 7, 7. The stale tail is never used
        // because count, not the vector's size, is passed on. Without duplicates the caller's
        // order is kept.
        std::copy(distinct.begin(), distinct.end(), work.begin());
    }
    std::map<unsigned int, int> bundleResponse;
    const int statusBundle = zelkGranules.waitForManyGetEvents(work.data(), count, bundleResponse);
    if (statusBundle != IZELK_NORMAL) {
        position(__LINE__, kSignature);
        zelkStatus.report(statusBundle);
    }
    // Since a handle without a response is skipped, vRB can be shorter than the input; entry i
    // belongs to handle i only when all handles were answered.
    for (const unsigned int h : given) {
        const std::map<unsigned int, int>::const_iterator b = bundleResponse.find(h);
        if (b == bundleResponse.end()) {
            continue;  // an unknown handle adds nothing
        }
        vRB.push_back(b->second);
        if (b->second != IZELK_NORMAL) {
            // Runs once per occurrence, so a failed handle given twice is reset twice.
            resetCallbackGet(h);
        }
    }
    status = statusBundle;
    return statusBundle;
}

int ZELK::waitForBundledEvents(std::vector<unsigned int> handleV, std::vector<int>& vRB) {
    return waitForBundledEvents(handleV.data(), static_cast<unsigned int>(handleV.size()), vRB);
}

int ZELK::waitForPut(const unsigned int* h, const unsigned int nelem) {
    // Puts may still sit in the send buffer, as after a set with a flush left to the client;
    // waiting before sending them would only run into the timeout.
    flushIfContext();
    status = IZELK_NORMAL;
    if (nelem > 0 && h == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    status = requestBatch.waitForPuts(h, nelem, zelkGranules);
    return status;
}

// --- writing from value records ----------------------------------------------------------------

int ZELK::putFromRecord(unsigned int handle, PVDataHolder& pvd, chtype putType) {
    // Two types are in play: dataType says how the record holds its values, putType what is sent.
    // The putType picks the renderer, which is told dataType to convert from; a record of doubles
    // written as DBR_LONG goes through renderLong. The pointer stays owned by pvd.
    const ZELK_DATATYPE_UNION* val = pvd.val.get();
    const chtype dataType = pvd.dataType;
    switch (putType) {
    case DBR_STRING:
        // Only a string record holds texts; the numeric union put formats numbers into the cells.
        return dataType == ZELK_STRING ? renderString.putString(handle, val) : renderDouble.put(handle, val, dataType);
    case DBR_SHORT:
        return renderShort.put(handle, val, dataType);
    case DBR_FLOAT:
        return renderFloat.put(handle, val, dataType);
    case DBR_ENUM:
        return renderEnum.put(handle, val, dataType);
    case DBR_CHAR:
        return renderChar.put(handle, val, dataType);
    case DBR_LONG:
        return renderLong.put(handle, val, dataType);
    default:
        // Reached for DBR_DOUBLE: set has already refused types beyond it, and the other primitive
        // types have their own cases.
        return renderDouble.put(handle, val, dataType);
    }
}

int ZELK::set(const unsigned int handle, PVDataHolder& pvd) {
    static const char* const kSignature = "ZELK::set(unsigned int handle, PVDataHolder & pvd)";
    status = IZELK_NORMAL;
    // A put brings back no alarm or time, so values left in the record from an earlier get are
    // wiped.
    markNoData(pvd);
    pvd.status = IZELK_NORMAL;

    bool known = false;
    bool countChanged = false;
    unsigned int previous = 1;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        const zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it != idx.end()) {
            known = true;
            channelRequestMetaDataClient = it->channelRequestMetaDataClient;
            // The put count is the client count: the offset only shifts reads. A count beyond the
            // record's array would have the put read past it.
            const unsigned int count = std::min(pvd.nelem, pvd.size);
            // With pvd.nelem = 10, pvd.size = 4 and a client count of 1, count is 4, the channel
            // is set to 4 for this put and 1 is remembered for the restore.
            if (channelRequestMetaDataClient.nelem != count) {
                previous = channelRequestMetaDataClient.nelem;
                countChanged = true;
                channelRequestMetaDataClient.setNelem(count);
                inPlace(*it, change_channelRequestMetaDataClient(channelRequestMetaDataClient));
            }
        }
    }
    if (!known) {
        if (printErrorPolicy.getInvalidHandle()) {
            position(__LINE__, kSignature);
            zelkStatus.report(EZELK_INVALID_HANDLE);
        }
        pvd.status = EZELK_INVALID_HANDLE;
        return EZELK_INVALID_HANDLE;
    }
    // Has to be a named object that lives to the end of the function: verify, prepare, conversion
    // and execute all need the adjusted count. A temporary would put the old count back at once.
    const ClientCountRestore restore(handle, countChanged, previous);

    status = zelkGranules.channelVerifyPut(handle, pvd.dataType);
    if (status == IZELK_NORMAL) {
        status = zelkGranules.channelPreparePut(handle);
    }
    if (status == IZELK_NORMAL) {
        chtype putType = TYPENOTCONN;
        // Read after the prepare step has succeeded, from the channel's primitive request
        // metadata; the caller's own type is pvd.dataType and may differ.
        readRecord(handle, [&](const Conduit& c) { putType = c.channelRequestMetaPrimitive.dbrDataType; });
        pvd.dbrDataType = putType;
        // The cast turns a negative type such as -1 into a huge number, so one comparison refuses
        // both ends: 0 to 6 pass, -1 and 7 do not.
        if (static_cast<unsigned long>(putType) > DBR_DOUBLE) {
            position(__LINE__, kSignature);
            zelkStatus.report(EZELK_INVALID_SWITCH_CASE);
            std::cout << "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=" << pvd.dataType << std::endl;
            std::cout << "ABORTING DATA CONVERTION TO LOCAL putBuffer" << std::endl;
            status = EZELK_INVALID_SWITCH_CASE;
            return status;
        }
        status = putFromRecord(handle, pvd, putType);
        // A failed conversion stops here, so nothing is sent to the server from a buffer that was
        // not properly filled.
        if (status == IZELK_NORMAL) {
            status = zelkGranules.channelExecutePut(handle);
        }
    }
    // On success pvd.status keeps the normal value set at the start.
    if (status != IZELK_NORMAL) {
        pvd.status = status;
    }
    storeStatus(handle, status);
    return status;
}

int ZELK::set(const char* pv, PVDataHolder& pvd) {
    return byName(pv, [&](unsigned int handle) { return set(handle, pvd); });
}

int ZELK::set(const unsigned int* handleArray, const unsigned int nelem, PVDataHolder* pvdArray) {
    if (nelem > 0 && (handleArray == nullptr || pvdArray == nullptr)) {
        status = EZELK_NODATA;
        return status;
    }
    PolicyHelper policies;
    int overall = IZELK_NORMAL;
    for (unsigned int i = 0; i < nelem; ++i) {
        const unsigned int h = handleArray[i];
        PVDataHolder& pvd = pvdArray[i];
        pvd.status = IZELK_NORMAL;
        markNoData(pvd);
        // The start value is the result for an unknown handle; the known branch replaces it with
        // what set returns.
        int s = EZELK_INVALID_HANDLE;
        if (!isKnown(h)) {
            pvd.status = EZELK_INVALID_HANDLE;
        } else {
            ChannelRequestPolicy saved;
            policies.getChannelRequestPolicyPut(h, saved);
            // Starts from the channel's own policy, so settings other than the wait and flush
            // kinds, such as the callback kind, stay in force for the queued put.
            ChannelRequestPolicy queued = saved;
            // issued without waiting and without a flush: the one flush below sends them all
            queued.setWaitKind(ZELKNUM::NON_BLOCKING);
            queued.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
            policies.setChannelRequestPolicyPut(h, queued);
            s = set(h, pvd);
            // Put back whether or not the put succeeded, and before the next entry, so a handle
            // listed twice saves its real policy again and not the queued one.
            policies.setChannelRequestPolicyPut(h, saved);
        }
        if (s != IZELK_NORMAL && overall == IZELK_NORMAL) {
            overall = s;
        }
    }
    // Also runs after failures and for an empty list. A normal result means that all puts were
    // issued, not that they completed; waitForPut is there for that.
    flushIfContext();
    status = overall;
    return overall;
}
