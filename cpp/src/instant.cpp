///
/// \file    instant.cpp
/// \brief   Instant<T>: typed get, cached reads, typed set, set-and-get and set-and-match, and
///          the engine's instances for the seven element types.
///
#include "instant.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "connect.h"
#include "global.h"
#include "zelkBounds.h"
#include "zelkPosition.h"

namespace {

// Printed as the first part of the location lines that the helpers below write to the console.
const char* const kUnit = "instant";

using Index = zelkConduit_set_by_handle;
using Clock = std::chrono::steady_clock;

// These texts are printed as they stand and nothing parses them, so changing one changes console
// output and nothing else.
const char* const kSigGet = "Instant::get(_handle, dbrType, _val, alarmStatus, alarmSeverity, ts) ";
const char* const kSigGetCache = "Instant::getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts) ";
const char* const kSigGetCacheArray = "Instant::getCache(handleArray, nelem, _dbrType, val, statusArray) ";
const char* const kSigSet = "Instant::set(_handle, _dbrType, _val)";
const char* const kSigClientGet = "Instant::clientRequests(*it_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts) ";
const char* const kSigClientPut = "Instant::clientRequests(*it_handle, _dbrType, _val)";
const char* const kSigSetAndGet =
    "Instant<CTYPE>::setAndGet(const unsigned int handleSet,const chtype dbrType, CTYPE valSet, CTYPE &valGet";
const char* const kSigSetAndGetString =
    "Instant<CTYPE>::setAndGetDbrString(const unsigned int handleSet, dbr_string_tvalSet, dbr_string_t &valGet";
const char* const kSigSetAndMatch =
    "Instant<CTYPE>::setAndMatchMany(std::vector<unsigned int>handleSet, chtype, std::vector<CTYPE>valSet, "
    "std::vector<unsigned int>handleMatch, tolerance, timeout, printFlag)";

/// Location lines: the unit, a separator, the line number, the separator, the signature.
void location(const char* sep, int line, const char* signature) { zelkPositionLine(kUnit, sep, line, signature); }

/// The value type (the DBR type modulo 7) whose converter takes arrays of T.
template <typename T>
struct valueType;
// The primary template is only declared, so an element type without a specialization here fails at
// compile time instead of picking a wrong converter. The seven codes run from 0 (DBR_STRING) to 6
// (DBR_DOUBLE), which is what makes the modulo 7 test in fitsEngine work.
template <>
struct valueType<dbr_string_t> : std::integral_constant<long, DBR_STRING> {};
template <>
struct valueType<dbr_short_t> : std::integral_constant<long, DBR_SHORT> {};
template <>
struct valueType<dbr_float_t> : std::integral_constant<long, DBR_FLOAT> {};
template <>
struct valueType<dbr_enum_t> : std::integral_constant<long, DBR_ENUM> {};
template <>
struct valueType<dbr_char_t> : std::integral_constant<long, DBR_CHAR> {};
template <>
struct valueType<dbr_long_t> : std::integral_constant<long, DBR_LONG> {};
template <>
struct valueType<dbr_double_t> : std::integral_constant<long, DBR_DOUBLE> {};

/// A value read (0 to 20) or written (0 to 6) into arrays of T: T's own value type only, since
/// the converter of another value type would read or write elements of another size.
template <typename T>
bool fitsEngine(chtype dbrType, chtype highest) {
    // The range is tested as well as the remainder, because graphic and control types share
    // remainders with the plain ones. For T = dbr_double_t and highest = DBR_TIME_DOUBLE (20),
    // type 20 passes since 20 % 7 is 6, type 19 fails since its remainder is 5, and type 27 fails
    // on the range although its remainder is 6.
    return dbrType >= DBR_STRING && dbrType <= highest && dbrType % 7 == valueType<T>::value;
}

/// The cached read of one element from a data buffer in T's own time type, read from its first
/// element: the value, alarm and stamp the converter's copy and alarm read give. False (nothing
/// written) for any other buffer.
template <typename T>
bool readOwnTimeValue(const Conduit& c, T& v, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                      epicsTimeStamp& ts) {
    const ChannelRequestMetaData& m = c.channelRequestMetaData;
    // The time types start at 14, so for dbr_double_t this is 14 + 6 = 20, DBR_TIME_DOUBLE.
    const long t = DBR_TIME_STRING + valueType<T>::value;
    // The size test covers the header up to the value plus one element, so the copies below stay
    // inside the buffer. A non-zero offset is refused because the copy takes the first element;
    // the caller then falls back to the converter.
    if (c.dataBuffer == nullptr || m.dbrDataType != t || m.offset != 0 ||
        m.byteSize < dbr_value_offset[t] + sizeof(T)) {
        return false;
    }
    // The value's position depends on the type, since padding after the stamp differs, so it comes
    // from dbr_value_offset. Status, severity and stamp lead every DBR_TIME structure in the same
    // layout, which lets the offsets of dbr_time_string serve for each T. Copying by memcpy needs
    // no cast to the matching structure.
    const char* base = reinterpret_cast<const char*>(c.dataBuffer);
    std::memcpy(&v, base + dbr_value_offset[t], sizeof v);
    std::memcpy(&alarmStatus, base + offsetof(dbr_time_string, status), sizeof alarmStatus);
    std::memcpy(&alarmSeverity, base + offsetof(dbr_time_string, severity), sizeof alarmSeverity);
    std::memcpy(&ts, base + offsetof(dbr_time_string, stamp), sizeof ts);
    return true;
}

// The caller must hold RegistryLock for the lookup and for as long as it uses the iterator,
// because another thread could otherwise change the registry in between. On false the iterator is
// the end and must not be dereferenced.
bool findRecord(unsigned int handle, Index::iterator& it) {
    it = zelkFindHandle(handle);
    return it != cs.get<by_handle>().end();
}

/// The "HOW DID THIS PERCULIAR DATA TYPE" and "NOT MEANT FOR THIS DATA TYPE" warnings.
void warnPeculiarType(chtype dbrType, int lineAbove34, int lineGrCtrl, const char* signature) {
    // Types above 34 get the first message and types 21 to 34 the second. A type within 0 to 20
    // that merely belongs to another engine prints nothing here, so the caller's return code is
    // then the sole sign of the refusal.
    if (dbrType > DBR_CTRL_DOUBLE) {
        location("//", lineAbove34, signature);
        std::cout << "INTERNAL ZELK ERROR: HOW DID THIS PERCULIAR DATA TYPE: " << zelkDbrTypeText(dbrType)
                  << " GET THROUGH!" << std::endl;
    } else if (dbrType >= DBR_GR_STRING) {
        location("//", lineGrCtrl, signature);
        std::cout << "INTERNAL ZELK ERROR: METHOD NOT MEANT FOR THIS DATA TYPE: " << zelkDbrTypeText(dbrType)
                  << std::endl;
        std::cout << "ZELK WILL THUS TAKE CONTROL OF ALLOCATING APPROPIATE DBR_TYPE" << std::endl;
    }
}

/// Restores a client element count narrowed for one call, also when the call ends by an
/// exception; only a count this guard narrowed is put back.
class NelemNarrowing {
public:
    // Construction changes nothing; the count is touched when toOne is called. The helper is kept
    // by reference and must outlive the guard.
    NelemNarrowing(HandleHelper& h, unsigned int handle) : helper(h), handle(handle) {}
    ~NelemNarrowing() {
        // Covers early returns and exceptions. After an explicit restore the flag is already down,
        // so the count is not set a second time.
        if (narrowed) {
            restored = helper.setNelem(handle, previous);
        }
    }
    /// Narrows to one element when the client count is above 1; the count accepted (1 when it
    /// was already 1 or less).
    unsigned int toOne() {
        previous = helper.getNelemClient(handle);
        if (previous <= 1) {
            // The flag stays down here, so a later restore leaves a channel alone whose count was
            // already 1 or less.
            return 1;
        }
        // Raised before the call, so that the previous count is put back even if setNelem throws
        // halfway.
        narrowed = true;
        return helper.setNelem(handle, 1);
    }
    bool isNarrowed() const { return narrowed; }
    unsigned int getPrevious() const { return previous; }
    /// Restores now; the count accepted.
    unsigned int restore() {
        // The flag is lowered first, which makes a second call, or the destructor, a no-op.
        // Without a narrowing the result is 0, not the current count, so callers must check
        // getPrevious() > 1 before comparing it: a count of 10 gives back what setNelem accepted
        // for 10, a count of 1 gives back 0.
        if (narrowed) {
            narrowed = false;
            restored = helper.setNelem(handle, previous);
        }
        return restored;
    }
    NelemNarrowing(const NelemNarrowing&) = delete;
    NelemNarrowing& operator=(const NelemNarrowing&) = delete;

private:
    HandleHelper& helper;
    unsigned int handle;
    unsigned int previous = 1;
    unsigned int restored = 0;
    bool narrowed = false;
};

/// A channel's put policy switched for one write and put back, also on an exception.
class PutPolicySwitch {
public:
    PutPolicySwitch(PolicyHelper& p, unsigned int handle) : policyHelper(p), handle(handle) {
        // When the policy can't be read, for instance because the lookup fails, saved stays false
        // and neither use nor the destructor writes anything. This keeps a default-constructed
        // policy from being stored as if it were the channel's own.
        saved = policyHelper.getChannelRequestPolicyPut(handle, original) == ECA_NORMAL;
    }
    ~PutPolicySwitch() {
        if (saved) {
            policyHelper.setChannelRequestPolicyPut(handle, original);
        }
    }
    const ChannelRequestPolicy& getOriginal() const { return original; }
    // May be called more than once; the policy read at construction stays untouched and is the one
    // put back.
    void use(const ChannelRequestPolicy& p) {
        if (saved) {
            policyHelper.setChannelRequestPolicyPut(handle, p);
        }
    }
    PutPolicySwitch(const PutPolicySwitch&) = delete;
    PutPolicySwitch& operator=(const PutPolicySwitch&) = delete;

private:
    PolicyHelper& policyHelper;
    unsigned int handle;
    ChannelRequestPolicy original;
    bool saved = false;
};

/// A text read as a formatted stream reads a double: blanks skipped, the longest numeric prefix
/// taken; false when no number starts it or it does not fit.
bool readNumber(const char* text, double& out) {
    std::istringstream is(text);
    // The classic locale fixes the decimal point to '.', whatever the global locale says. Text
    // after the number is ignored: "1.5 mm" gives 1.5, while "Open" gives false.
    is.imbue(std::locale::classic());
    is >> out;
    return !is.fail();
}

/// How set-and-get and set-and-match print a value: characters for the char engine's report,
/// numbers otherwise (floats in the stream's default format).
template <typename T>
void showValue(std::ostream& os, T v, bool charAsNumber) {
    if constexpr (std::is_same<T, dbr_char_t>::value) {
        // The flag matters for the char engine alone: the value 65 prints as 65 when it is set and
        // as the letter A when it is not. Set-and-get passes false and set-and-match passes true.
        if (charAsNumber) {
            os << static_cast<unsigned int>(v);
        } else {
            os << static_cast<char>(v);
        }
    } else if constexpr (std::is_same<T, dbr_float_t>::value) {
        os << static_cast<double>(v);
    } else {
        os << v;
    }
}

}  // namespace

template <typename T>
Instant<T>::Instant() {}

template <typename T>
Instant<T>::~Instant() {}

// --- client requests ------------------------------------------------------------------------------

template <typename T>
int Instant<T>::clientRequests(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                               dbr_short_t& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest) {
    // UINT_MAX means that the caller sets no bound of its own, so _val must have room for as many
    // elements as the converter delivers for this channel.
    return readInto(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, UINT_MAX);
}

// The common exit for values: get and both cached reads end here. It picks the outputs that the
// type carries, then hands over to the converter of T. Types 0 to 6 leave the alarm pair at -1 and
// the stamp at zero, types 7 to 13 fill the alarm pair, and types 14 to 20 fill the stamp too. It
// does not touch the member status, so callers can run it on an error path and still return their
// own code.
template <typename T>
int Instant<T>::readInto(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                         dbr_short_t& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest,
                         unsigned int maxElements, const Conduit* held) {
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    alarmStatus = -1;
    alarmSeverity = -1;
    // Checked before a converter runs, because a mismatched type would be copied with the wrong
    // element size into _val. The outputs keep the -1 and zero set just above.
    if (!fitsEngine<T>(_dbrType, DBR_TIME_DOUBLE)) {
        location("/", 1478, kSigClientGet);
        std::cout << "Method does not support this DBR_TYPE: " << zelkDbrTypeText(_dbrType)
                  << " This line should never appear!" << std::endl;
        return EZELK_INVALID_SWITCH_CASE;
    }
    // The converters take all three outputs by reference, so the ones the caller's type does not
    // carry are caught in these locals and dropped.
    dbr_short_t localStatus = 0;
    dbr_short_t localSeverity = 0;
    epicsTimeStamp localTs = {0, 0};
    dbr_short_t* as = &localStatus;
    dbr_short_t* sev = &localSeverity;
    epicsTimeStamp* stamp = &localTs;
    // Switched from -1 to 0 once the type is known to carry an alarm. The pointers are then
    // redirected to the caller's variables, in two steps because a time type carries the alarm
    // pair as well as the stamp.
    if (_dbrType >= DBR_STS_STRING) {
        alarmStatus = 0;
        alarmSeverity = 0;
        as = &alarmStatus;
        sev = &alarmSeverity;
    }
    if (_dbrType >= DBR_TIME_STRING) {
        stamp = &ts;
    }
    if constexpr (std::is_same<T, dbr_string_t>::value) {
        return renderString.get(_handle, _val, *as, *sev, *stamp, isCacheRequest, maxElements);
    } else {
        Transpose<T>& render = numericRender();
        // A batch read that already has the record in hand passes it here, which avoids looking
        // the handle up again. The text branch above does not use it and goes by the handle.
        if (held != nullptr) {
            return render.getFrom(*held, _val, *as, *sev, *stamp, isCacheRequest, maxElements);
        }
        return render.get(_handle, _val, *as, *sev, *stamp, isCacheRequest, maxElements);
    }
}

// Chosen at compile time, so the returned reference has the element type of the engine and no cast
// is needed. The last branch gives the string engine a valid return; its own read and write paths
// call renderString directly.
template <typename T>
Transpose<T>& Instant<T>::numericRender() {
    if constexpr (std::is_same<T, dbr_short_t>::value) {
        return renderShort;
    } else if constexpr (std::is_same<T, dbr_float_t>::value) {
        return renderFloat;
    } else if constexpr (std::is_same<T, dbr_enum_t>::value) {
        return renderEnum;
    } else if constexpr (std::is_same<T, dbr_char_t>::value) {
        return renderChar;
    } else if constexpr (std::is_same<T, dbr_long_t>::value) {
        return renderLong;
    } else if constexpr (std::is_same<T, dbr_double_t>::value) {
        return renderDouble;
    } else {
        return renderString;
    }
}

// The write-side counterpart of the read above: it converts the caller's values for the put but
// sends nothing. set calls it between channelPreparePut and channelExecutePut. An unknown handle
// is reported first, and an unsuitable type after that.
template <typename T>
int Instant<T>::clientRequests(const unsigned int _handle, const chtype _dbrType, const T* _val) {
    status = IZELK_NORMAL;
    {
        // The lock covers the lookup alone and is released before the reporting below, so console
        // output does not hold up other users of the registry.
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(_handle, it)) {
            status = EZELK_INVALID_HANDLE;
        }
    }
    if (status == EZELK_INVALID_HANDLE) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return status;
    }
    if (!fitsEngine<T>(_dbrType, DBR_DOUBLE)) {
        std::cout << "ERROR: ";
        location("/", 1550, kSigClientPut);
        zelkStatus.report(EZELK_INVALID_SWITCH_CASE);
        std::cout << "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=" << _dbrType << std::endl;
        std::cout << "ABORTING DATA CONVERTION TO LOCAL putBuffer" << std::endl;
        return status = EZELK_INVALID_SWITCH_CASE;
    }
    // With a highest type of DBR_DOUBLE the check above leaves one possible value for _dbrType,
    // T's own code from 0 to 6. The constants passed here therefore equal the caller's type.
    if constexpr (std::is_same<T, dbr_string_t>::value) {
        status = renderString.putString(_handle, _val);
    } else if constexpr (std::is_same<T, dbr_short_t>::value) {
        status = renderShort.put(_handle, _val, DBR_SHORT);
    } else if constexpr (std::is_same<T, dbr_float_t>::value) {
        status = renderFloat.put(_handle, _val, DBR_FLOAT);
    } else if constexpr (std::is_same<T, dbr_enum_t>::value) {
        status = renderEnum.put(_handle, _val, DBR_ENUM);
    } else if constexpr (std::is_same<T, dbr_char_t>::value) {
        status = renderChar.put(_handle, _val, DBR_CHAR);
    } else if constexpr (std::is_same<T, dbr_long_t>::value) {
        status = renderLong.put(_handle, _val, DBR_LONG);
    } else {
        status = renderDouble.put(_handle, _val, DBR_DOUBLE);
    }
    return status;
}

// Writes a status to the record under the lock, through the helper or straight into the record
// depending on useHandleHelper. On the direct route a handle that has disappeared in the meantime
// is ignored.
template <typename T>
void Instant<T>::storeStatus(const unsigned int _handle, int s) {
    RegistryLock lock;
    if (useHandleHelper) {
        helper.modifyHandleIndexStatus(_handle, s);
        return;
    }
    Index::iterator it;
    if (findRecord(_handle, it)) {
        inPlace(*it, change_status(s));
    }
}

// --- typed get --------------------------------------------------------------------------------------

template <typename T>
int Instant<T>::get(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                    dbr_short_t& alarmSeverity, epicsTimeStamp& ts) {
    // The request runs as lookup, type check, optional detour to the cache, then verify, prepare,
    // execute and convert. If a step before the conversion fails, the method returns that step's
    // code and has not written to the caller's value, alarm or stamp.
    status = IZELK_NORMAL;
    bool found = false;
    bool fromCache = false;
    unsigned int clientCount = 1;
    {
        RegistryLock lock;
        Index::iterator it;
        found = findRecord(_handle, it);
        if (found) {
            // The policy and the client count are read in one hold of the lock, so they describe
            // the same moment. The count is kept as the bound for the copy, because it is the size
            // the caller's array is expected to have.
            fromCache = it->channelGetActionWhenMonitorPolicy.getActionKind() == ZELKNUM::GET_FROM_CACHE;
            clientCount = it->channelRequestMetaDataClient.nelem;
        }
    }
    if (!found) {
        std::cout << "Value of MUTEX " << (MUTEX ? 1 : 0) << std::endl;
        location("/", 660, kSigGet);
        std::cout << "Failed to find handle " << _handle << std::endl;
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    if (!fitsEngine<T>(_dbrType, DBR_TIME_DOUBLE)) {
        warnPeculiarType(_dbrType, 593, 599, kSigGet);
        return status = EZELK_INVALID_SWITCH_CASE;
    }
    // The policy alone does not divert the read: a monitor must exist on the channel, otherwise
    // the value is fetched by a real get. With a client count of 10 and 100 elements in the cache,
    // at most 10 are to be copied.
    if (fromCache && helper.getNmonitorData(_handle) > 0) {
        // The caller's array holds the client count; the cache count may be larger.
        return getCacheBounded(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, clientCount);
    }
    // These three steps must stay in this order, and each one depends on the success of the one
    // before. The registry lock is not held here while they run.
    status = zelkGranules.channelVerifyGet(_handle, _dbrType);
    if (status != IZELK_NORMAL) {
        return status;
    }
    status = zelkGranules.channelPrepareGet(_handle);
    if (status != IZELK_NORMAL) {
        return status;
    }
    status = zelkGranules.channelExecuteGet(_handle);
    if (status != IZELK_NORMAL) {
        return status;
    }
    {
        RegistryLock lock;
        Index::iterator it;
        // The description is read again from the record because the steps above may have updated
        // it. The conversion then follows the type recorded for the client instead of the
        // argument.
        if (findRecord(_handle, it)) {
            channelRequestMetaDataClient = it->channelRequestMetaDataClient;
        }
    }
    status = readInto(_handle, channelRequestMetaDataClient.dbrDataType, _val, alarmStatus, alarmSeverity, ts, false,
                      clientCount);
    // The result of the conversion is stored as well, so the record's status agrees with what the
    // caller gets.
    storeStatus(_handle, status);
    return status;
}

// --- cached reads ---------------------------------------------------------------------------------

template <typename T>
int Instant<T>::getCache(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                         dbr_short_t& alarmSeverity, epicsTimeStamp& ts) {
    // No bound is applied, so the caller's array must have room for the number of elements set to
    // be read from the cache.
    return getCacheBounded(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, UINT_MAX);
}

// True when a cached read would return data that a get still under way is about to replace. It
// needs a pending get, no user-supplied callback, a policy that asks for waiting, a live
// connection and no monitor. An unknown handle gives false, so callers can ask without checking
// the handle first.
template <typename T>
bool Instant<T>::mustWaitForPendingGet(const unsigned int _handle) {
    bool pending = false;
    bool userSupplied = false;
    bool waitPolicy = false;
    bool connected = false;
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(_handle, it)) {
            return false;
        }
        channelRequestStatusGet = it->channelRequestStatusGet;
        pending = channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING;
        userSupplied = it->channelRequestPolicyGet.getMethodKind() == ZELKNUM::WITH_CALLBACK_USER_SUPPLIED;
        waitPolicy = it->channelGetCacheWaitPolicy.getWaitKind() == ZELKNUM::GET_CACHE_WAIT;
        connected = it->channelRegalia.connectFlag;
    }
    // The monitor count comes last, so the helper is called only if the flags copied under the
    // lock already call for a wait.
    return pending && !userSupplied && waitPolicy && connected && helper.getNmonitorData(_handle) == 0;
}

// Waits for a get under way, first for the configured timeout and then, if the policy is
// self-governing, in growing steps. The policy that results is written back to the record, so
// later gets on this channel start from what was learned here. Callers treat any result but
// IZELK_NORMAL as a failed wait and call finishFailedWait.
template <typename T>
int Instant<T>::waitForPendingGet(const unsigned int _handle, int line, const char* signature) {
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(_handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        // A copy is taken so that the waits below run without this method holding the registry
        // lock.
        channelTimeoutPolicyGet = it->channelTimeoutPolicyGet;
    }
    ChannelTimeoutPolicy& tp = channelTimeoutPolicyGet;
    // Channel Access queues requests in a send buffer. Without this flush the get might still be
    // sitting there and the wait could run out for nothing.
    ca_flush_io();
    status = zelkGranules.waitForGetEvent(_handle, tp.getTimeout());
    // Success, an error other than a timeout, or a policy with a fixed timeout ends the matter
    // here, and the stored policy stays as it was.
    if (status != EZELK_TIMEOUT || !tp.getSelfGoverningTimeout()) {
        return status;
    }
    unsigned int n = 0;
    // With a timeout of 2 s, a step of 1 s and 3 tries, the first wait of 2 s is followed by waits
    // of 3, 4 and 5 s. The base timeout is not changed inside the loop, so the steps do not
    // compound.
    while (n < tp.getNtries()) {
        status = zelkGranules.waitForGetEvent(_handle, tp.getTimeout() + (n + 1) * tp.getDeltaTimeout());
        ++n;
        if (status != EZELK_TIMEOUT) {
            break;
        }
    }
    location("//", line, signature);
    std::cout << "No of waitForGetEvent tries=" << n << std::endl;
    if (status == EZELK_TIMEOUT) {
        std::cout << "is the MAXIMUM allowed as configured through TimeoutPolicy! " << std::endl;
        std::cout << "TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL" << std::endl;
        // Once every try has failed, later gets use the plain timeout and do not go through the
        // growing waits again. The start value needs no resetting because tp still holds it. With
        // 0 tries configured, the first timeout leads straight here.
        tp.setSelfGoverningTimeout(false);
        std::cout << "AND TIMEOUT RESTORED TO START VALUE OF " << tp.getTimeout() << std::endl;
    } else {
        // n counts the completed tries, so this equals the wait that succeeded: with 2 s and steps
        // of 1 s, success on the second extra try gives 2 + 2 * 1 = 4 s. The next get starts with
        // that timeout.
        const double longer = tp.getTimeout() + n * tp.getDeltaTimeout();
        std::cout << "Changing timeout for handle/pv " << _handle << "/" << helper.getPVFromHandle(_handle)
                  << " to: " << longer << " seconds" << std::endl;
        tp.setTimeout(longer);
    }
    {
        RegistryLock lock;
        helper.modifyChannelTimeoutPolicyGet(_handle, tp);
    }
    if (status == EZELK_TIMEOUT) {
        std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
        helper.printHandle(_handle);
    }
    return status;
}

// Records a failed wait in two places, the status of the get request and the status of the record.
// Both changes are made in one hold of the lock, so other holders of the lock do not see one
// without the other.
template <typename T>
void Instant<T>::finishFailedWait(const unsigned int _handle, int waitStatus) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(_handle, it)) {
        return;
    }
    channelRequestStatusGet = it->channelRequestStatusGet;
    channelRequestStatusGet.setCallbackStatus(waitStatus);
    channelRequestStatusGet.setCallbackKind(false, false);
    helper.modifyChannelRequestStatusGet(_handle, channelRequestStatusGet);
    helper.modifyHandleIndexStatus(_handle, waitStatus);
}

// The single cached read, used by get, getCache, the batch's fallback and set-and-match. It
// refuses bad handles and types, returns the state of a channel that never connected or was
// closed, and otherwise copies the cached value out. Depending on the wait policy it first
// verifies the request and waits for a pending get. After a failed verification or wait the last
// value is still handed out, together with the error code.
template <typename T>
int Instant<T>::getCacheBounded(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                                dbr_short_t& alarmSeverity, epicsTimeStamp& ts, unsigned int maxElements) {
    status = IZELK_NORMAL;
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    alarmStatus = -1;
    alarmSeverity = -1;
    // Its result is separate from the member status. The error paths below ignore it on purpose
    // and return their own code, while the normal paths assign it.
    auto copyOut = [&]() { return readInto(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, maxElements); };

    int recordStatus = IZELK_NORMAL;
    int state = IZELK_CS_NEVER_CONN;
    bool connected = false;
    ZELKNUM::ChannelGetCacheWaitPolicyKind waitKind = ZELKNUM::GET_CACHE_NO_CHECK;
    ZELKNUM::DBR_TYPE requestClass = ZELKNUM::DBR_PRIMITIVE;
    // These locals carry what is needed out of the lock, so the record is not touched by the
    // decisions that follow.
    chtype requestType = -1;
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(_handle, it)) {
            status = EZELK_INVALID_HANDLE;
        } else if (fitsEngine<T>(_dbrType, DBR_TIME_DOUBLE)) {
            const chtype plain = _dbrType % 7;
            // Updated only if the value type changes, not for a change of class. A client last
            // described as DBR_LONG (5) that now asks for type 20 is rewritten, since 20 % 7 is 6;
            // one described as DBR_DOUBLE (6) is left as it is.
            if (it->channelRequestMetaDataClient.dataType != plain) {
                channelRequestMetaDataClient = it->channelRequestMetaDataClient;
                channelRequestMetaDataClient.dataType = plain;
                channelRequestMetaDataClient.dbrDataType = _dbrType;
                channelRequestMetaDataClient.zelkDbrType = helper.convertToZELKDbrTypeClass(_dbrType);
                helper.modifyChannelRequestMetaDataClient(_handle, channelRequestMetaDataClient);
            }
            recordStatus = it->status;
            if (recordStatus == EZELK_NOWTACCESS || recordStatus == ECA_PUTFAIL || recordStatus == ECA_PUTCBINPROG) {
                // a write's failure says nothing about the cached value
                inPlace(*it, change_status(IZELK_NORMAL));
            }
            state = it->channelRegalia.zelkConnectionState;
            connected = it->channelRegalia.getConnectFlag();
            waitKind = it->channelGetCacheWaitPolicy.getWaitKind();
            requestClass = it->channelRequestMetaData.zelkDbrType;
            requestType = it->channelRequestMetaData.dbrDataType;
        }
    }
    if (status == EZELK_INVALID_HANDLE) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return status;
    }
    if (!fitsEngine<T>(_dbrType, DBR_TIME_DOUBLE)) {
        warnPeculiarType(_dbrType, 847, 853, kSigGetCache);
        return status = EZELK_INVALID_SWITCH_CASE;
    }
    // There is no cached value to give in these states, so _val stays unwritten, the alarm pair
    // stays at -1 and the state itself is returned as the status.
    if (state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED) {
        return status = state;
    }
    if (waitKind == ZELKNUM::GET_CACHE_NO_CHECK) {
        // A conversion error takes precedence over the lost connection: the connection code
        // replaces IZELK_NORMAL and no other result.
        status = copyOut();
        // the last value is handed out, but a channel that is down says so, as the record reads do
        if (status == IZELK_NORMAL && !connected) {
            status = IZELK_CA_OP_CONN_DOWN;
        }
        return status;
    }

    // Verified for the caller's value type in the class the data buffer was requested in.
    const chtype v = _dbrType % 7;
    chtype verifyType = -1;
    // If the caller asks for DBR_DOUBLE (6) and the buffer was requested with time stamps, the
    // type verified is 6 + 14 = 20. Verifying the bare 6 would describe a request of a different
    // class from the one the buffer was filled by.
    switch (requestClass) {
        case ZELKNUM::DBR_PRIMITIVE:
            verifyType = v;
            break;
        case ZELKNUM::DBR_STS:
            verifyType = v + DBR_STS_STRING;
            break;
        case ZELKNUM::DBR_TIME:
            verifyType = v + DBR_TIME_STRING;
            break;
        default:
            std::cout << kSigGetCache << "/" << 881 << std::endl;
            std::cout << "ZELK INTERNAL FUNNY: This line should not appear!" << std::endl;
            verifyType = requestType;
            break;
    }
    status = zelkGranules.channelVerifyGet(_handle, verifyType);
    if (status != IZELK_NORMAL) {
        copyOut();
        return status;
    }
    // Reached only with a policy other than GET_CACHE_NO_CHECK. The wait comes before the copy, so
    // that a successful get is what the caller sees.
    if (mustWaitForPendingGet(_handle)) {
        status = waitForPendingGet(_handle, 935, kSigGetCache);
        if (status != IZELK_NORMAL) {
            finishFailedWait(_handle, status);
            std::cout << kSigGetCache << " status= " << status << std::endl;
            std::cout << "Returning IZELK_WAITING_FOR_PREV_CALLBACK " << std::endl;
            copyOut();
            return IZELK_WAITING_FOR_PREV_CALLBACK;
        }
        // The get has arrived, so a status left on the record from before the wait no longer
        // applies.
        storeStatus(_handle, IZELK_NORMAL);
    }
    {
        RegistryLock lock;
        Index::iterator it;
        if (findRecord(_handle, it)) {
            // Read again after the wait, because the copy taken by mustWaitForPendingGet was made
            // while the get was still pending.
            channelRequestStatusGet = it->channelRequestStatusGet;
        }
    }
    status = channelRequestStatusGet.getMessageStatus();
    // An error delivered with the last get is reported and returned, yet the cached value is
    // copied out, so the caller has to look at the status before relying on it.
    if (status != IZELK_NORMAL) {
        zelkStatus.report(status);
        copyOut();
        return status;
    }
    return status = copyOut();
}

// The shortened form of getCacheBounded for one element of a record the batch already holds. False
// means that it is not handled here and must go through the single read; true means that s holds
// the outcome, which may itself be an error. Both refusals come before an output or the record is
// changed, so the fallback starts from the same state.
template <typename T>
bool Instant<T>::getCacheHeld(const Conduit& c, const unsigned int _handle, const chtype _dbrType, T* _val, int& s,
                              dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts) {
    if (c.channelRegalia.getNelem() != 1) {
        return false;  // an array channel's read narrows its cache count first
    }
    const int state = c.channelRegalia.zelkConnectionState;
    const bool unusable = state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED;
    // A channel that never connected or was closed skips this test, since its answer is its state
    // and needs no converter, verification or wait.
    if (!unusable && (c.channelGetCacheWaitPolicy.getWaitKind() != ZELKNUM::GET_CACHE_NO_CHECK ||
                      zelkElement::readSpan(c.channelRequestMetaData, c.channelRequestMetaDataClient, true).shifted)) {
        return false;  // a verification or a wait, or the converter's offset notice
    }
    const chtype plain = _dbrType % 7;
    // The same change of the client's description, and the same clearing of a write failure, as in
    // the single read, so a batch leaves the record as single reads would.
    if (c.channelRequestMetaDataClient.dataType != plain) {
        ChannelRequestMetaDataClient k = c.channelRequestMetaDataClient;
        k.dataType = plain;
        k.dbrDataType = _dbrType;
        k.zelkDbrType = helper.convertToZELKDbrTypeClass(_dbrType);
        inPlace(c, change_channelRequestMetaDataClient(k));
    }
    if (c.status == EZELK_NOWTACCESS || c.status == ECA_PUTFAIL || c.status == ECA_PUTCBINPROG) {
        inPlace(c, change_status(IZELK_NORMAL));  // a write's failure says nothing about the cached value
    }
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    alarmStatus = -1;
    alarmSeverity = -1;
    if (unusable) {
        s = state;
        return true;
    }
    // The direct copy yields alarm and stamp whatever the caller asked for, so they go into locals
    // first. For a plain type such as 6 the caller then sees -1, -1 and a zero stamp, just as the
    // converter route gives.
    dbr_short_t as = -1;
    dbr_short_t sev = -1;
    epicsTimeStamp stamp = {0, 0};
    if (readOwnTimeValue(c, *_val, as, sev, stamp)) {
        // the alarm and stamp outputs the caller's type carries
        if (_dbrType >= DBR_STS_STRING) {
            alarmStatus = as;
            alarmSeverity = sev;
        }
        if (_dbrType >= DBR_TIME_STRING) {
            ts = stamp;
        }
        s = IZELK_NORMAL;
    } else {
        // The buffer is in another type or offset, so the converter does the work on the held
        // record, limited to the one element that _val has room for.
        s = readInto(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, 1, &c);
    }
    if (s == IZELK_NORMAL && !c.channelRegalia.getConnectFlag()) {
        s = IZELK_CA_OP_CONN_DOWN;  // the last value is handed out, but a channel that is down says so
    }
    return true;
}

// Reads one element for each handle: position i of the handles matches position i of the values,
// statuses, alarms and stamps. With no handles the result is IZELK_NORMAL and no output is
// written.
template <typename T>
int Instant<T>::getCache(const unsigned int* handleArray, const unsigned int nelem, const chtype _dbrType, T* val,
                         int* statusArray, dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity, epicsTimeStamp* ts) {
    if (nelem == 0 || handleArray == nullptr) {
        return IZELK_NORMAL;
    }
    ManyCacheSteps steps(*this, handleArray, _dbrType, val, statusArray, alarmStatus, alarmSeverity, ts);
    // Scalar channels read without a check or a wait are read in the batch's holds; every other
    // position (and every position of the text engine) takes the single read at its position.
    const bool inHolds = !std::is_same<T, dbr_string_t>::value && fitsEngine<T>(_dbrType, DBR_TIME_DOUBLE);
    return requestBatch.readCache(handleArray, nelem, nullptr, inHolds, steps);
}

// Stores the side results of position i as far as the requested type carries them. For types 0 to
// 6 neither the alarm arrays nor ts is touched, and for types 7 to 13 ts is not, so a caller may
// pass null for those. The status array is written for each type.
template <typename T>
void Instant<T>::ManyCacheSteps::keep(unsigned int i, int s, dbr_short_t as, dbr_short_t sev,
                                      const epicsTimeStamp& stamp) {
    statusArray[i] = s;
    if (dbrType >= DBR_TIME_STRING && dbrType <= DBR_TIME_DOUBLE) {
        ts[i] = stamp;
    }
    if (dbrType >= DBR_STS_STRING && dbrType <= DBR_TIME_DOUBLE) {
        alarmStatus[i] = as;
        alarmSeverity[i] = sev;
    }
}

// Runs while the batch holds the registry. On false nothing has been kept for position i, and the
// batch has to use single for it.
template <typename T>
bool Instant<T>::ManyCacheSteps::readHeld(zelkConduit_set_by_handle::iterator it, unsigned int i, int& s,
                                          bool& names) {
    names = false;
    s = IZELK_NORMAL;
    dbr_short_t as = -1;
    dbr_short_t sev = -1;
    epicsTimeStamp stamp = {0, 0};
    if (!engine.getCacheHeld(*it, handles[i], dbrType, &val[i], s, as, sev, stamp)) {
        return false;
    }
    keep(i, s, as, sev, stamp);
    return true;
}

// The full read for positions that readHeld can't take. An array channel is set to deliver one
// element from its cache for the duration of the read, because val has room for one element per
// handle, and is set back afterwards.
template <typename T>
bool Instant<T>::ManyCacheSteps::single(unsigned int i, int& s) {
    const unsigned int h = handles[i];
    const bool arrayChannel = callHelper.getNelemNative(h) != 1;
    unsigned int nelemPrevious = 1;
    if (arrayChannel) {
        // The pending get is waited for before the cache count is changed, so the count is still
        // unaltered while that get completes.
        if (engine.mustWaitForPendingGet(h)) {  // false for a handle with no record
            const int w = engine.waitForPendingGet(h, 1152, kSigGetCacheArray);
            if (w != IZELK_NORMAL) {
                engine.finishFailedWait(h, w);
                std::cout << kSigGetCacheArray << " status " << w << std::endl;
                std::cout << "Returning IZELK_WAITING_FOR_PREV_CALLBACK " << std::endl;
                // This path leaves before keep, so val[i] and the alarm and stamp at i are not
                // written; the code goes out through s.
                s = IZELK_WAITING_FOR_PREV_CALLBACK;
                return false;
            }
            engine.storeStatus(h, IZELK_NORMAL);
        }
        // Taken after the wait and before the narrowing, so this is the count to put back below.
        nelemPrevious = callHelper.getNelemNative(h);
        callHelper.setNelemToRetrieveFromCache(h, 1);
    }
    dbr_short_t as = -1;
    dbr_short_t sev = -1;
    epicsTimeStamp stamp = {0, 0};
    s = engine.getCacheBounded(h, dbrType, &val[i], as, sev, stamp, 1);  // val[i] holds one element
    keep(i, s, as, sev, stamp);
    // Put back after the results are stored. Channels with one element were not narrowed and are
    // skipped.
    if (callHelper.getNelemNative(h) != 1) {
        callHelper.setNelemToRetrieveFromCache(h, nelemPrevious);
    }
    return true;
}

// --- typed set ------------------------------------------------------------------------------------

template <typename T>
int Instant<T>::set(const unsigned int _handle, const chtype _dbrType, const T* _val) {
    status = IZELK_NORMAL;
    // This prints a notice and does not return. The refusal itself follows further down, after the
    // handle has been checked, so an unknown handle is reported first.
    if (_dbrType > DBR_DOUBLE) {
        location("//", 490, kSigSet);
        std::cout << "INTERNAL ZELK ERROR: HOW DID THIS PERCULIAR DATA TYPE: " << zelkDbrTypeText(_dbrType)
                  << " GET THROUGH!" << std::endl;
    }
    bool found = false;
    {
        RegistryLock lock;
        Index::iterator it;
        found = findRecord(_handle, it);
    }
    if (!found) {
        location("/", 532, kSigSet);
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return status = EZELK_INVALID_HANDLE;
    }
    if (!fitsEngine<T>(_dbrType, DBR_DOUBLE)) {
        // Refused before verification, so the record keeps its descriptions and nothing is sent.
        return clientRequests(_handle, _dbrType, _val);
    }
    // Verify, prepare, convert, execute: the conversion fills what channelPreparePut has set up,
    // and channelExecutePut sends what the conversion wrote. A failure at one step returns at
    // once, so a value that could not be converted is not sent.
    status = zelkGranules.channelVerifyPut(_handle, _dbrType);
    if (status != IZELK_NORMAL) {
        return status;
    }
    status = zelkGranules.channelPreparePut(_handle);
    if (status != IZELK_NORMAL) {
        return status;
    }
    status = clientRequests(_handle, _dbrType, _val);
    if (status != IZELK_NORMAL) {
        return status;
    }
    status = zelkGranules.channelExecutePut(_handle);
    if (status != IZELK_NORMAL) {
        return status;
    }
    storeStatus(_handle, IZELK_NORMAL);
    return IZELK_NORMAL;
}

// One write within a group. It does not wait for completion and leaves the flush to the caller, so
// a group of channels can go out together; without a later flush the value may stay in the send
// buffer. Both guards undo their change when the call ends, the policy first and the element count
// second.
template <typename T>
int Instant<T>::setOneOfMany(const unsigned int _handle, const chtype _dbrType, const T* _val) {
    NelemNarrowing narrowing(helper, _handle);
    if (helper.getNelemNative(_handle) > 1) {
        narrowing.toOne();  // the put carries exactly one value
    }
    PutPolicySwitch policy(policyHelper, _handle);
    // A copy of the channel's own policy is altered, so settings other than the wait and flush
    // kinds, such as the method, stay as the client chose them.
    ChannelRequestPolicy pol = policy.getOriginal();
    pol.setWaitKind(ZELKNUM::NON_BLOCKING);
    pol.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
    policy.use(pol);
    return set(_handle, _dbrType, _val);
}

// Writes val[i] to handleArray[i]. Numeric engines use the shared batch; the text engine, or a
// type that does not fit, goes channel by channel. One failing channel does not stop the others.
template <typename T>
int Instant<T>::set(const unsigned int* handleArray, const unsigned int nelem, const chtype _dbrType, const T* val,
                    int* statusArray) {
    if constexpr (!std::is_same<T, dbr_string_t>::value) {
        // texts convert through parsers that print; a type of another engine prints per channel
        if (fitsEngine<T>(_dbrType, DBR_DOUBLE)) {
            return setInBatch(handleArray, nelem, _dbrType, val, statusArray);
        }
    }
    int overallStatus = IZELK_NORMAL;
    bool isGood = true;
    for (unsigned int i = 0; i < nelem; ++i) {
        statusArray[i] = setOneOfMany(handleArray[i], _dbrType, &val[i]);
        // The first failure decides the overall result and later ones appear in statusArray alone.
        // Statuses of normal, A, B give A.
        if (statusArray[i] != IZELK_NORMAL && isGood) {
            overallStatus = statusArray[i];
            isGood = false;
        }
    }
    ca_flush_io();  // one flush sends the whole batch
    return overallStatus;
}

// The steps object holds references and pointers into the caller's arrays, so it lives on the
// stack for this one call. The batch drives it and calls back for the conversions.
template <typename T>
int Instant<T>::setInBatch(const unsigned int* handleArray, const unsigned int nelem, const chtype _dbrType,
                           const T* val, int* statusArray) {
    ManySetSteps steps(*this, handleArray, _dbrType, val);
    return requestBatch.set(handleArray, nelem, _dbrType, statusArray, zelkGranules, steps);
}

// Tells the batch whether this value can be converted without console output, by asking the
// converter about the concrete value and record. Where it can't, single performs the complete
// write for that position.
template <typename T>
bool Instant<T>::ManySetSteps::convertsQuietly(const Conduit& c, const ChannelRequestMetaData& request,
                                               unsigned int i) {
    if constexpr (std::is_same<T, dbr_string_t>::value) {
        return false;  // texts convert through parsers that print
    } else {
        return Transpose<T>::putsOneQuietly(c, request, val[i]);
    }
}

// Converts one element for the held record, using T's own type code. It is empty for the text
// engine, for which convertsQuietly is false at each position.
template <typename T>
void Instant<T>::ManySetSteps::fill(const Conduit& c, unsigned int i) {
    if constexpr (!std::is_same<T, dbr_string_t>::value) {
        engine.numericRender().putInto(c, &val[i], static_cast<chtype>(zelkElement::code<T>::value));
    }
}

// The ordinary write of one position, with the same temporary count and policy as the unbatched
// loop.
template <typename T>
int Instant<T>::ManySetSteps::single(unsigned int i) {
    return engine.setOneOfMany(handles[i], dbrType, &val[i]);
}

// --- set-and-get ----------------------------------------------------------------------------------

namespace {

/// The one-element rule's narrowing with its notice.
void narrowToOne(NelemNarrowing& narrowing, const char* signature) {
    // A mismatch is reported and the work goes on. The notice depends on isNarrowed, so a channel
    // that already had one element prints nothing.
    const unsigned int got = narrowing.toOne();
    if (narrowing.isNarrowed() && got != 1) {
        location("//", __LINE__, signature);
        std::cout << "Internal ZELK FUNNY: Wanted to set the no. elements from: " << narrowing.getPrevious()
                  << std::endl;
        std::cout << "to: " << 1 << " but got instead: " << got << std::endl;
    }
}

}  // namespace

// Writes one value, reads it back with a get and compares the two exactly. A difference returns
// IZELK_SET_AND_GET_MISMATCH with the value read in valGet, while the member status keeps the
// result of the get. If the write or the read fails, valGet stays 0 and that failure's code is
// returned.
template <typename T>
int Instant<T>::setAndGet(const unsigned int handleSet, const chtype dbrType, T valSet, T& valGet) {
    if constexpr (std::is_same<T, dbr_string_t>::value) {
        (void)handleSet;
        (void)dbrType;
        (void)valSet;
        (void)valGet;
        return status = EZELK_INVALID_SWITCH_CASE;  // the string engine compares through setAndGetDbrString
    } else {
        valGet = 0;
        T v = 0;
        // One narrowing spans both the write and the read, since valSet and v each have room for a
        // single element. An early return restores the count through the destructor.
        NelemNarrowing narrowing(helper, handleSet);
        narrowToOne(narrowing, kSigSetAndGet);
        status = set(handleSet, dbrType, &valSet);
        if (status != IZELK_NORMAL) {
            return status;
        }
        dbr_short_t as = 0;
        dbr_short_t sev = 0;
        epicsTimeStamp ts = {0, 0};
        status = get(handleSet, dbrType, &v, as, sev, ts);
        narrowing.restore();
        if (status != IZELK_NORMAL) {
            return status;  // nothing was read back to compare
        }
        valGet = v;
        // There is no tolerance. Writing the double 0.1 to a channel that stores it in single
        // precision reads back as about 0.1000000015 and counts as a mismatch; set-and-match is
        // the method for such channels.
        if (v == valSet) {  // a NaN equals nothing
            return IZELK_NORMAL;
        }
        location("//", __LINE__, kSigSetAndGet);
        std::cout << "Process Variable = " << helper.getPVFromHandle(handleSet) << std::endl;
        std::cout << "Set Value: ";
        showValue(std::cout, valSet, false);
        std::cout << " Get Value: ";
        showValue(std::cout, valGet, false);
        std::cout << std::endl;
        return IZELK_SET_AND_GET_MISMATCH;
    }
}

// The text form of setAndGet. The texts are compared first; if they differ, they are compared as
// numbers, or as the index of a state name against a number. A failure before the value has been
// read back leaves "0" in valGet.
template <typename T>
int Instant<T>::setAndGetDbrString(const unsigned int handleSet, const char* valSet, dbr_string_t& valGet) {
    if constexpr (!std::is_same<T, dbr_string_t>::value) {
        (void)handleSet;
        (void)valSet;
        (void)valGet;
        return status = EZELK_INVALID_SWITCH_CASE;  // numeric engines compare through setAndGet
    } else {
        std::memset(valGet, 0, sizeof(dbr_string_t));
        std::strcpy(valGet, "0");
        if (valSet == nullptr) {
            return status = ECA_BADSTR;
        }
        // Only blanks (code 32) are trimmed; an empty text is written as "isEmpty".
        std::string text(valSet);
        const std::size_t first = text.find_first_not_of(' ');
        // For "  on " the first non-blank is at 2 and the last at 3, so the length is 3 - 2 + 1 =
        // 2 and the text written is "on". A tab is not trimmed.
        text = first == std::string::npos ? std::string("isEmpty")
                                          : text.substr(first, text.find_last_not_of(' ') - first + 1);
        // The value string has 40 characters including its terminator, so 39 characters pass and
        // 40 are refused.
        if (text.size() > MAX_STRING_SIZE - 1) {
            return status = ECA_BADSTR;  // would not fit the value string: nothing is written
        }
        // Starting from zeros supplies the terminator, as the copy below takes the characters
        // alone.
        dbr_string_t trimmed = {};
        std::memcpy(trimmed, text.c_str(), text.size());
        dbr_string_t g = {};
        std::strcpy(g, "0");

        NelemNarrowing narrowing(helper, handleSet);
        narrowToOne(narrowing, kSigSetAndGetString);
        status = set(handleSet, DBR_STRING, &trimmed);
        if (status != IZELK_NORMAL) {
            return status;
        }
        dbr_short_t as = 0;
        dbr_short_t sev = 0;
        epicsTimeStamp ts = {0, 0};
        status = get(handleSet, DBR_STRING, &g, as, sev, ts);
        narrowing.restore();
        if (status != IZELK_NORMAL) {
            return status;
        }
        std::memcpy(valGet, g, sizeof(dbr_string_t));
        // The read is not relied on to have ended the text within the array, and readNumber, the
        // enum lookup and the printing below need a terminated string.
        valGet[MAX_STRING_SIZE - 1] = '\0';
        if (std::strncmp(trimmed, g, MAX_STRING_SIZE) == 0) {
            return IZELK_NORMAL;
        }
        // Reached when the texts differ, which need not mean different values: "1.50" written and
        // "1.5" read back are equal as numbers. If the readback is a number and the text written
        // is not, or if neither is, the result is a mismatch.
        double gNum = 0;
        double sNum = 0;
        const bool gIsNumber = readNumber(valGet, gNum);
        const bool sIsNumber = readNumber(trimmed, sNum);
        if (!gIsNumber && sIsNumber) {
            // The channel answered with a state name: compare its index with the number written.
            const int idx = helper.getEnumFromString(handleSet, std::string(valGet));
            // valGet is replaced by the index whether or not it matches. If "1" was written and
            // the channel answers with a state name of index 1, the caller gets "1" and
            // IZELK_NORMAL.
            std::snprintf(valGet, MAX_STRING_SIZE, "%d", idx);
            if (zelkBounds::viaInt32<short>(sNum) == idx) {
                return IZELK_NORMAL;
            }
        } else if (gIsNumber && sIsNumber && gNum == sNum) {
            return IZELK_NORMAL;
        }
        location("//", __LINE__, kSigSetAndGetString);
        std::cout << "Process Variable = " << helper.getPVFromHandle(handleSet) << std::endl;
        std::cout << "Set Value: " << trimmed << " Get Value: " << valGet << std::endl;
        return IZELK_SET_AND_GET_MISMATCH;
    }
}

// --- set-and-match --------------------------------------------------------------------------------

template <typename T>
int Instant<T>::setAndMatchMany(std::vector<unsigned int> handleSet, const chtype dbrType, std::vector<T> valSet,
                                std::vector<unsigned int> handleMatch, T tolerance, double timeout, bool printFlag) {
    if constexpr (std::is_same<T, dbr_string_t>::value) {
        return EZELK_INVALID_SWITCH_CASE;  // never instantiated: the string engine has no set-and-match
    } else {
        status = IZELK_NORMAL;
        // The temporary monitors are started and stopped through this same object.
        Connect connect;
        ZELKStatus reporter;
        auto report = [&](int line, int code) {
            location("//", line, kSigSetAndMatch);
            reporter.report(code);
        };
        // The three vectors are read by one common index: valSet[i] goes to handleSet[i] and is
        // expected back on handleMatch[i]. Unequal lengths are refused before anything is written.
        if (handleSet.size() != handleMatch.size() || handleSet.size() != valSet.size()) {
            return EZELK_HANDLE_MISMATCH_SET_AND_MATCH;
        }
        const std::size_t n = handleSet.size();

        // The loop does not stop at the first channel that is down, so each one is printed. The
        // status returned is that of the last one found, and in that case no channel has been set.
        for (std::size_t i = 0; i < n; ++i) {
            const bool setUp = helper.isChannelConnected(handleSet[i]);
            const bool matchUp = helper.isChannelConnected(handleMatch[i]);
            if (setUp && matchUp) {
                continue;
            }
            location("//", __LINE__, kSigSetAndMatch);
            std::cout << "NOT ALL CHANNELS CONNECTED: " << std::endl;
            if (!setUp) {
                helper.printHandle(handleSet[i]);
                status = helper.getStatus(handleSet[i]);
            }
            if (!matchUp) {
                helper.printHandle(handleMatch[i]);
                status = helper.getStatus(handleMatch[i]);
            }
        }
        if (status != IZELK_NORMAL) {
            return status;
        }

        const double absTolerance = std::fabs(static_cast<double>(tolerance));
        // Readbacks are held as double, so integer types are converted for printing; otherwise
        // 1234567 would appear as 1.23457e+06.
        auto printValue = [](double x) {
            if constexpr (std::is_integral<T>::value) {
                std::cout << static_cast<long long>(x);
            } else {
                std::cout << x;
            }
        };
        if (printFlag) {
            location("//", __LINE__, kSigSetAndMatch);
            for (std::size_t i = 0; i < n; ++i) {
                std::cout << "SETTING  PV=" << helper.getPVFromHandle(handleSet[i]) << " to ";
                showValue(std::cout, valSet[i], true);
                std::cout << std::endl;
                std::cout << "READBACK PV=" << helper.getPVFromHandle(handleMatch[i]) << " tolerance= " << absTolerance
                          << std::endl;
                std::cout << "TIME ALLOWED FOR MATCH IS " << timeout << " (sec) " << std::endl;
            }
        }

        // Band rule: bounds in double hold every value of the integer types exactly, so they never
        // wrap at the ends of T's range; float bounds are rounded to float.
        const bool asChar = dbrType == DBR_CHAR;
        // The set value and the readbacks pass through the same mapping, so both sides of the
        // comparison are on one scale.
        auto asCompared = [asChar](double x) {
            return asChar ? static_cast<double>(zelkBounds::viaInt32<unsigned short>(x)) : x;
        };
        double t = absTolerance;
        // Only the size of the tolerance counts for these types, so -3 works like 3.
        if (dbrType == DBR_SHORT || dbrType == DBR_ENUM || dbrType == DBR_LONG) {
            t = std::fabs(std::trunc(static_cast<double>(tolerance)));
        } else if (asChar) {
            t = static_cast<double>(zelkBounds::viaInt32<unsigned short>(static_cast<double>(tolerance)));
        }
        std::vector<double> lower(n), upper(n), readback(n, 0.0);
        std::vector<std::size_t> monitorCount(n);
        std::vector<unsigned int> monitorID(n, 0);
        std::vector<int> monitorStatus(n, IZELK_NORMAL);
        std::vector<unsigned int> previousCount(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            // A short set to 32767 with a tolerance of 5 gets the band 32762 to 32772. The upper
            // end lies beyond the short range and is still correct, because it is held as a
            // double.
            const double s = asCompared(static_cast<double>(valSet[i]));
            lower[i] = s - t;
            upper[i] = s + t;
            if constexpr (std::is_same<T, dbr_float_t>::value) {
                lower[i] = static_cast<float>(lower[i]);
                upper[i] = static_cast<float>(upper[i]);
            }
            std::vector<MonitorPolicy> mpV;
            helper.getMonitorPolicyVector(handleMatch[i], mpV);
            // Counted for all readback channels before any monitor is started below. The zero
            // entries later decide which monitors to start and which to stop. A readback handle
            // listed twice counts zero both times, so each entry starts a monitor of its own and
            // stops it by its own ID.
            monitorCount[i] = mpV.size();
        }
        auto matches = [&](std::size_t i) {
            const double r = readback[i];
            return !std::isnan(r) && lower[i] <= r && r <= upper[i];  // a NaN never matches
        };
        auto readCache = [&](std::size_t i) {
            T v = 0;
            dbr_short_t as;
            dbr_short_t sev;
            epicsTimeStamp ts;
            // Overwrites the member status with each call, so after a loop over the channels
            // status describes the last read. The bound of 1 matches the single element v.
            status = getCacheBounded(handleMatch[i], dbrType, &v, as, sev, ts, 1);
            readback[i] = asCompared(static_cast<double>(v));
        };

        for (std::size_t i = 0; i < n; ++i) {
            const unsigned int hm = handleMatch[i];
            const unsigned int hs = handleSet[i];
            // Without a monitor nothing would bring new readback values into the cache during the
            // polling, so one is put in place for the duration. The get before it supplies a first
            // value.
            if (monitorCount[i] == 0) {
                {
                    // The inner block ends before monitorStart, so the channel has its own element
                    // count back when the monitor is set up.
                    NelemNarrowing narrowing(helper, hm);
                    narrowToOne(narrowing, kSigSetAndMatch);
                    T v = 0;
                    dbr_short_t as;
                    dbr_short_t sev;
                    epicsTimeStamp ts;
                    status = get(hm, dbrType, &v, as, sev, ts);
                    readback[i] = asCompared(static_cast<double>(v));
                }
                if (status != IZELK_NORMAL) {
                    report(__LINE__, status);
                }
                const ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind when =
                    connect.channelMonitorPolicy.getWhenToFlushSendBuffer();
                // Has the monitor request sent at once. The previous setting is put back
                // afterwards if it was a different one.
                connect.channelMonitorPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
                monitorStatus[i] = connect.monitorStart(hm, monitorID[i]);
                if (when != ZELKNUM::FLUSH_AUTOMATIC) {
                    connect.channelMonitorPolicy.setWhenToFlushSendBuffer(when);
                }
                if (monitorStatus[i] == IZELK_NORMAL) {
                    if (printFlag) {
                        std::cout << "MONITOR NOW IN PLACE FOR READBACK CHANNEL " << helper.getPVFromHandle(hm)
                                  << " WITH ID=" << monitorID[i] << std::endl;
                    }
                } else {
                    // A monitor that could not be started is reported and the write still goes
                    // ahead; the polling then shows whether the readback arrives.
                    report(__LINE__, monitorStatus[i]);
                }
            }
            {
                NelemNarrowing narrowing(helper, hs);
                narrowToOne(narrowing, kSigSetAndMatch);
                PutPolicySwitch policy(policyHelper, hs);
                ChannelRequestPolicy plain;
                // The write is a blocking one without callback whatever policy the channel has, so
                // it has finished or failed before the next channel is handled. The guard puts the
                // channel's own policy back at the end of the block.
                plain.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::BLOCKING, ZELKNUM::WITHOUT_CALLBACK);
                plain.setHandler(nullptr);
                plain.setCallbackStatus(IZELK_NORMAL);
                policy.use(plain);
                status = set(hs, dbrType, &valSet[i]);
                // A failed write is reported but does not end the call. The remaining channels are
                // still set, and the readback decides whether the target was reached.
                if (status != IZELK_NORMAL) {
                    report(__LINE__, status);
                }
                const unsigned int wanted = narrowing.getPrevious();
                // Restored explicitly so that the count accepted can be checked. The test for more
                // than 1 is needed because restore gives 0 when nothing was narrowed.
                const unsigned int got = narrowing.restore();
                if (narrowing.getPrevious() > 1 && got != wanted) {
                    location("//", __LINE__, kSigSetAndMatch);
                    std::cout << "Internal ZELK FUNNY: Wanted to re-set the no. elements from: " << 1 << std::endl;
                    std::cout << "to the previous: " << wanted << " but got instead: " << got << std::endl;
                }
            }
            previousCount[i] = helper.getNelemRequest(hm);
            // The polling reads one element per channel, so an array channel is set to deliver one
            // from the cache. The count saved here is put back in the closing loop.
            if (previousCount[i] != 0 && helper.getNelemNative(hm) > 1) {
                const unsigned int got = helper.setNelemToRetrieveFromCache(hm, 1);
                if (got != 1) {
                    location("//", __LINE__, kSigSetAndMatch);
                    std::cout << "Internal ZELK FUNNY: Wanted to set the no. elements from: " << previousCount[i]
                              << std::endl;
                    std::cout << "to: " << 1 << " but got instead: " << got << std::endl;
                }
            }
        }

        // Started after all writes are done, so the time they took does not count against the
        // timeout. The steady clock is not affected by changes of the system time.
        const Clock::time_point start = Clock::now();
        auto elapsedNow = [&]() { return std::chrono::duration<double>(Clock::now() - start).count(); };
        for (std::size_t i = 0; i < n; ++i) {
            readCache(i);
            if (status != IZELK_NORMAL) {
                report(__LINE__, status);
            }
            if (printFlag) {
                std::cout << "Current Cached Value = ";
                printValue(readback[i]);
                std::cout << std::endl;
                std::cout << "Lower/Upper Target Values = ";
                printValue(lower[i]);
                std::cout << " and ";
                printValue(upper[i]);
                std::cout << std::endl;
            }
        }
        double elapsed = elapsedNow();
        double lastReport = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // The pairs are waited for one after the other on a common clock. With a timeout of 5
            // s, a first pair that needs 3 s leaves 2 s for all the others. A pair that has
            // matched is not waited for again, so success means that each one was seen inside its
            // band, not that all were inside at the same moment.
            while (!matches(i) && elapsed < timeout) {
                readCache(i);
                elapsed = elapsedNow();
                // Lists at intervals the pairs still outside their bands. Reading them all again
                // refreshes their readbacks, including that of the pair being waited for, which
                // the loop condition then uses.
                if (printFlag && elapsed - lastReport > SET_AND_MATCH_REPORT_INTERVAL && status == IZELK_NORMAL) {
                    for (std::size_t j = 0; j < n; ++j) {
                        readCache(j);
                        if (!matches(j)) {
                            std::cout << "REPORTING " << helper.getPVFromHandle(handleSet[j]) << " SET VALUE=";
                            showValue(std::cout, valSet[j], true);
                            std::cout << "; READBACK " << helper.getPVFromHandle(handleMatch[j])
                                      << " HAS CURRENT VALUE=";
                            printValue(readback[j]);
                            std::cout << " TimeElapsed " << elapsed << " (sec) " << std::endl;
                        }
                    }
                    lastReport = elapsed;
                }
                // The pause keeps the polling from occupying a processor while the monitors
                // deliver their values.
                std::this_thread::sleep_for(std::chrono::microseconds(SET_AND_MATCH_POLL_MICROSECONDS));
            }
        }
        // The elapsed time alone decides. A match seen in a read that ends past the limit still
        // counts as a timeout, and a timeout of 0 gives one even if all values are already in
        // their bands.
        if (!(elapsed < timeout)) {
            std::cout << "*****TIMEOUT REACHED****** AFTER " << timeout << " (sec) " << std::endl;
            std::cout << "*****NOT ALL READBACK CHANNELS REACHED THEIR DESIRED VALUES WITHIN THE GIVEN TOLERANCE AND "
                         "TIME PERIOD*****"
                      << std::endl;
            status = EZELK_TIMEOUT_SET_AND_MATCH;
        } else if (printFlag) {
            for (std::size_t i = 0; i < n; ++i) {
                readCache(i);
                std::cout << "GAME SET AND MATCH: " << helper.getPVFromHandle(handleSet[i]) << " SET VALUE= ";
                showValue(std::cout, valSet[i], true);
                std::cout << " // " << helper.getPVFromHandle(handleMatch[i]) << " READBACK VALUE= ";
                printValue(readback[i]);
                std::cout << " TimeElapsed " << elapsed << " (sec) " << std::endl;
            }
        }

        // Runs after a match and after a timeout alike, so the cache counts and the temporary
        // monitors are dealt with in both cases.
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned int hm = handleMatch[i];
            // Counts of 0 and 1 need no restoring: 0 was not narrowed and 1 is what the narrowing
            // sets.
            if (previousCount[i] > 1) {
                const unsigned int got = helper.setNelemToRetrieveFromCache(hm, previousCount[i]);
                if (got != previousCount[i]) {
                    location("//", __LINE__, kSigSetAndMatch);
                    std::cout << "Internal ZELK FUNNY: Wanted to re-set the no. elements from: " << 1 << std::endl;
                    std::cout << "to the previous: " << previousCount[i] << " but got instead: " << got << std::endl;
                }
            }
            // A monitor delayed by a lost connection (707) waits in the record: it is ours too.
            const bool temporary = monitorCount[i] == 0 && (monitorStatus[i] == IZELK_NORMAL ||
                                                             monitorStatus[i] == IZELK_MONITOR_DELAYED_AS_CONN_DOWN);
            if (temporary) {
                if (printFlag) {
                    std::cout << "MONITOR NOW STOPPED FOR READBACK CHANNEL " << helper.getPVFromHandle(hm)
                              << " WITH ID =" << monitorID[i] << std::endl;
                }
                const int stopped = connect.monitorStop(hm, monitorID[i]);
                // A failed stop shows up only if everything before it went well, so it does not
                // hide a timeout or a read error.
                if (status == IZELK_NORMAL) {
                    status = stopped;
                }
            }
        }
        return status;
    }
}

// --- instances ------------------------------------------------------------------------------------

template class Instant<dbr_short_t>;
// The member templates are defined in this source file, so code elsewhere can link only to the
// element types instantiated here. Instantiating a class compiles its member bodies for that type,
// which is why they branch with if constexpr where the string engine differs. A further type also
// needs a valueType specialization and a converter in numericRender.
template class Instant<dbr_float_t>;
template class Instant<dbr_enum_t>;
template class Instant<dbr_char_t>;
template class Instant<dbr_long_t>;
template class Instant<dbr_double_t>;
template class Instant<dbr_string_t>;
