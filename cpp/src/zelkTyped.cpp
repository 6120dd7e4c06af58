///
/// \file    zelkTyped.cpp
/// \brief   The facade's typed reads and writes by handle and by name, one family per value type
///          (generated from the type table in zelk.h), the 64-bit integer reads and writes that go
///          through the engine of the channel's native type, and set-and-match with text values.
///
/// Scalar forms narrow the channel's client element count to one around their engine call and
/// put it back. Every engine call goes through a scratch buffer sized for what the engine may
/// deliver (a monitored array served from the cache delivers its cache count); only what the
/// caller has room for is copied out.
///
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "global.h"
#include "zelk.h"
#include "zelkBounds.h"

namespace {

// Turns the facade's typed reads and writes into calls on one engine per value type, by handle
// directly and by name through byName, which supplies a handle to the same routines. Array reads
// go through readWithinClientCount or readLongLong. Scalars set the channel's shared client count
// to one, call the engine and then put the count back, in that order. Texts travel as fixed-size
// string cells, and 64-bit integers are converted here to or from the channel's native type. Reads
// copy values out only when the engine reports IZELK_NORMAL.
const char* const kUnit = "zelk";

void position(int line) { std::cout << kUnit << ":" << line << std::endl; }

// Copies one element for types that support plain assignment. The overload below is needed because
// dbr_string_t is a char array, which C++ can't assign; as a non-template it is preferred for
// string cells.
template <typename T>
void assignOne(T& dst, const T& src) {
    dst = src;
}
void assignOne(dbr_string_t& dst, const dbr_string_t& src) {
    zelkBounds::copyBounded(dst, MAX_STRING_SIZE, src, MAX_STRING_SIZE);
}

// The length is searched for only within MAX_STRING_SIZE characters, so a full cell without a
// terminator isn't read past its end.
std::string cellText(const char* cell) { return std::string(cell, zelkBounds::boundedLength(cell, MAX_STRING_SIZE)); }

/// Elements a fresh read delivers: the request count less the client offset, none when that is
/// not positive (computed signed: an offset beyond the count must not wrap).
unsigned int deliveredCount(unsigned int handle) {
    // Stays zero for an unknown handle, so readers then copy nothing out. A request count of 10
    // with offset 3 gives 7; offset 12 gives -2 and so 0, where unsigned arithmetic would give
    // 4294967294.
    long long delivered = 0;
    // Held until the return, since the iterator and its entry are still used after the lookup.
    RegistryLock lock;
    const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    const zelkConduit_set_by_handle::const_iterator it = idx.find(handle);
    if (it != idx.end()) {
        delivered = static_cast<long long>(it->channelRequestMetaData.nelem) -
                    static_cast<long long>(it->channelRequestMetaDataClient.offset);
    }
    return delivered > 0 ? static_cast<unsigned int>(delivered) : 0;
}

// Tells in a conversion warning which read form was called. readLongLong indexes this with outputs
// divided by WITH_ALARM, so the order must stay value only, with alarm, with time stamp. The last
// entry is two adjacent literals joined into one string.
const char* const kLongLongSignatures[] = {
    "ZELK::get(const unsigned int handle, long long * _val)",
    "ZELK::get(unsigned int handle, long long * _val, dbr_short_t &alarmStatus, dbr_short_t &alarmSeverity)",
    "ZELK::get(const unsigned int handle, long long * _val,                 dbr_short_t &alarmStatus, "
    "dbr_short_t &alarmSeverity, epicsTimeStamp &ts)",
};

/// One string cell as a 64-bit integer, with the warnings of a text that is no number (0) or
/// that reads as a number written differently.
long long textToLongLong(const char* cell, unsigned int i, unsigned int nativeCount, const char* signature) {
    const std::string text = cellText(cell);
    std::istringstream is(text);
    // The classic locale keeps parsing independent of the program's global locale, which might
    // accept grouping characters inside a number.
    is.imbue(std::locale::classic());
    long long v = 0;
    // Extraction fails on text that doesn't start with an integer, on an empty cell and on a value
    // beyond 64 bits. In the last case the stream leaves the nearest limit in v, so 0 is returned
    // explicitly.
    if (!(is >> v)) {
        position(__LINE__);
        std::cout << signature << std::endl;
        std::cout << "***WARNING*** NO STRING TO LONG LONG  CONVERSION for ELEMENT " << i << " of " << nativeCount
                  << " !! " << std::endl;
        std::cout << "***WARNING*** COULD NOT CONVERT: " << text << " TO LONG LONG ; CONVERSION NOT MADE!"
                  << std::endl;
        std::cout << "Returning value 0 for element " << i << std::endl;
        return 0;
    }
    // Extraction stops at the first character that doesn't fit, so the number is printed back and
    // compared. "3.7" gives 3 and "12abc" gives 12, both reported; "007" is reported too although
    // 7 is exact. The converted value is still returned.
    if (std::to_string(v) != text) {
        position(__LINE__);
        std::cout << signature << std::endl;
        std::cout << "***WARNING*** STRING TO LONG LONG CONVERSION REPORTS: " << std::endl;
        std::cout << "STRING VALUE: " << text << " CONVERTED TO: " << std::to_string(v) << std::endl;
    }
    return v;
}

// The longest result, -9223372036854775808, has 20 characters and fits a cell with its terminator,
// so no digits are lost.
void decimalCell(dbr_string_t& cell, long long v) {
    zelkBounds::copyBounded(cell, MAX_STRING_SIZE, std::to_string(v).c_str());
}

/// A read of up to the client's count: the scratch holds whatever `read` may deliver (at least
/// `scratchCount`, the record's count can be larger), and `take(i, cell)` hands on each element
/// delivered within the client's count.
template <typename Cell, typename Read, typename Take>
int readWithinClientCount(unsigned int handle, unsigned int clientCount, unsigned int scratchCount, Read read,
                          Take take) {
    // Because of the minimum of one, a client count of 0 can still hand on one element; the
    // caller's array has to hold max(1, client count) elements.
    const unsigned int room = std::max(1u, clientCount);
    const unsigned int n = std::max(room, scratchCount);
    // The trailing parentheses zero the buffer, so cells the engine leaves unwritten are still
    // defined.
    const std::unique_ptr<Cell[]> scratch(new Cell[n]());
    const int st = read(scratch.get());
    if (st == IZELK_NORMAL) {
        // With room 5 and a request count of 100, offset 0 hands on 5 elements and offset 98 hands
        // on 2. The caller's elements beyond that keep their old content, as all of them do after
        // a failed read.
        const unsigned int delivered = std::min(room, deliveredCount(handle));
        for (unsigned int i = 0; i < delivered; ++i) {
            take(i, scratch[i]);
        }
    }
    return st;
}

/// Low 32 bits, as a channel-access long carries them.
dbr_long_t low32(long long v) { return static_cast<dbr_long_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

// --- the shared templates -------------------------------------------------------------------------

template <typename T>
int ZELK::typedRead(Instant<T>& engine, chtype plain, unsigned int handle, T* val, dbr_short_t& alarmStatus,
                    dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs) {
    if (val == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    // Adding outputs to the plain type code selects the variant that also carries alarm or time;
    // in EPICS, DBR_DOUBLE is 6, DBR_STS_DOUBLE 13 and DBR_TIME_DOUBLE 20. Only values go through
    // the scratch; alarm and time stamp are handed to the engine by reference.
    status = readWithinClientCount<T>(
        handle, handleHelper.getNelemClient(handle), scratchCount(handle),
        [&](T* scratch) { return engine.get(handle, plain + outputs, scratch, alarmStatus, alarmSeverity, ts); },
        [&](unsigned int i, const T& cell) { assignOne(val[i], cell); });
    return status;
}

// The client count belongs to the channel and outlives this call, so a path that has narrowed it
// must restore it before returning. checkHandle is true for calls by handle, where a previous
// count of 0 is taken as an unknown handle and returned without a restore. By name the handle
// comes from byName and 0 isn't tested. On failure val keeps its old content.
template <typename T>
int ZELK::typedReadOne(Instant<T>& engine, chtype plain, unsigned int handle, T& val, dbr_short_t& alarmStatus,
                       dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs, bool checkHandle) {
    const unsigned int nelemPrevious = setNelemToOne(handle);
    if (checkHandle && nelemPrevious == 0) {
        status = EZELK_INVALID_HANDLE;
        return status;
    }
    // Sized by scratchCount although one element is wanted: a cached array of 100 may be delivered
    // whole and would overrun a single T.
    const std::unique_ptr<T[]> scratch(new T[scratchCount(handle)]());
    status = engine.get(handle, plain + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
    if (status == IZELK_NORMAL) {
        assignOne(val, scratch[0]);
    }
    setNelemToPrevious(handle, nelemPrevious);
    return status;
}

// Follows the same narrow, call, restore sequence as typedReadOne, with the same meaning of
// checkHandle. The value goes out under the plain type code, without the outputs offset that reads
// add.
template <typename T>
int ZELK::typedWriteOne(Instant<T>& engine, chtype plain, unsigned int handle, const T& val, bool checkHandle) {
    const unsigned int nelemPrevious = setNelemToOne(handle);
    if (checkHandle && nelemPrevious == 0) {
        status = EZELK_INVALID_HANDLE;
        return status;
    }
    // The put takes the client count, one now; the scratch covers any count the registry kept.
    const std::unique_ptr<T[]> scratch(new T[scratchCount(handle)]());
    assignOne(scratch[0], val);
    status = engine.set(handle, plain, scratch.get());
    setNelemToPrevious(handle, nelemPrevious);
    return status;
}

// --- the typed families ------------------------------------------------------------------------------

#define ZELK_DEFINE_TYPED_READS(T, ENGINE, PLAIN)                                                                \
    int ZELK::get(const unsigned int handle, T* val) {                                                           \
        dbr_short_t as, asv;                                                                                     \
        epicsTimeStamp ts;                                                                                       \
        return typedRead(ENGINE, PLAIN, handle, val, as, asv, ts, VALUE_ONLY);                                   \
    }                                                                                                            \
    int ZELK::get(const unsigned int handle, T* val, dbr_short_t& as, dbr_short_t& asv) {                        \
        epicsTimeStamp ts;                                                                                       \
        return typedRead(ENGINE, PLAIN, handle, val, as, asv, ts, WITH_ALARM);                                   \
    }                                                                                                            \
    int ZELK::get(const unsigned int handle, T* val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {    \
        return typedRead(ENGINE, PLAIN, handle, val, as, asv, ts, WITH_TIME);                                    \
    }                                                                                                            \
    int ZELK::get(const unsigned int handle, T& val) {                                                           \
        dbr_short_t as, asv;                                                                                     \
        epicsTimeStamp ts;                                                                                       \
        return typedReadOne(ENGINE, PLAIN, handle, val, as, asv, ts, VALUE_ONLY, true);                          \
    }                                                                                                            \
    int ZELK::get(const unsigned int handle, T& val, dbr_short_t& as, dbr_short_t& asv) {                        \
        epicsTimeStamp ts;                                                                                       \
        return typedReadOne(ENGINE, PLAIN, handle, val, as, asv, ts, WITH_ALARM, true);                          \
    }                                                                                                            \
    int ZELK::get(const unsigned int handle, T& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {    \
        return typedReadOne(ENGINE, PLAIN, handle, val, as, asv, ts, WITH_TIME, true);                           \
    }                                                                                                            \
    int ZELK::get(const char* pv, T* val) {                                                                      \
        return byName(pv, [&](unsigned int h) { return get(h, val); });                                          \
    }                                                                                                            \
    int ZELK::get(const char* pv, T* val, dbr_short_t& as, dbr_short_t& asv) {                                   \
        return byName(pv, [&](unsigned int h) { return get(h, val, as, asv); });                                 \
    }                                                                                                            \
    int ZELK::get(const char* pv, T* val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {               \
        return byName(pv, [&](unsigned int h) { return get(h, val, as, asv, ts); });                             \
    }                                                                                                            \
    int ZELK::get(const char* pv, T& val) {                                                                      \
        dbr_short_t as, asv;                                                                                     \
        epicsTimeStamp ts;                                                                                       \
        return byName(                                                                                           \
            pv, [&](unsigned int h) { return typedReadOne(ENGINE, PLAIN, h, val, as, asv, ts, VALUE_ONLY, false); }); \
    }                                                                                                            \
    int ZELK::get(const char* pv, T& val, dbr_short_t& as, dbr_short_t& asv) {                                   \
        epicsTimeStamp ts;                                                                                       \
        return byName(                                                                                           \
            pv, [&](unsigned int h) { return typedReadOne(ENGINE, PLAIN, h, val, as, asv, ts, WITH_ALARM, false); }); \
    }                                                                                                            \
    int ZELK::get(const char* pv, T& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {               \
        return byName(                                                                                           \
            pv, [&](unsigned int h) { return typedReadOne(ENGINE, PLAIN, h, val, as, asv, ts, WITH_TIME, false); }); \
    }                                                                                                            \
    int ZELK::set(const unsigned int handle, const T* val) {                                                     \
        if (val == nullptr) {                                                                                    \
            status = EZELK_NODATA;                                                                               \
            return status;                                                                                       \
        }                                                                                                        \
        status = ENGINE.set(handle, PLAIN, val);                                                                 \
        return status;                                                                                           \
    }                                                                                                            \
    int ZELK::set(const char* pv, const T* val) {                                                                \
        return byName(pv, [&](unsigned int h) { return set(h, val); });                                          \
    }                                                                                                            \
    int ZELK::set(const unsigned int* handleArray, const unsigned int nelem, const T* val, int* statusArray) {    \
        if (nelem > 0 && (handleArray == nullptr || val == nullptr || statusArray == nullptr)) {                 \
            status = EZELK_NODATA;                                                                               \
            return status;                                                                                       \
        }                                                                                                        \
        status = ENGINE.set(handleArray, nelem, PLAIN, val, statusArray);                                        \
        return status;                                                                                           \
    }
// Expands for each row of the type table (element type, engine, plain DBR code) to twelve reads
// and three writes. Forms without alarm or time pass throwaway locals, because the shared
// templates take them by reference. Array reads by name reuse the handle form; scalar reads by
// name call typedReadOne directly, to pass false for checkHandle. Array writes hand val to the
// engine without a scratch, so it must hold as many elements as the put takes. The batch write
// accepts null arrays only when nelem is 0.
ZELK_VALUE_TYPES(ZELK_DEFINE_TYPED_READS)
#undef ZELK_DEFINE_TYPED_READS

#define ZELK_DEFINE_SCALAR_WRITE(T, ENGINE, PLAIN)                                                   \
    int ZELK::set(const unsigned int handle, const T val) {                                          \
        return typedWriteOne(ENGINE, PLAIN, handle, val, true);                                      \
    }                                                                                                \
    int ZELK::set(const char* pv, const T val) {                                                     \
        return byName(pv, [&](unsigned int h) { return typedWriteOne(ENGINE, PLAIN, h, val, false); }); \
    }
ZELK_NUMERIC_TYPES(ZELK_DEFINE_SCALAR_WRITE)
#undef ZELK_DEFINE_SCALAR_WRITE

// --- texts -----------------------------------------------------------------------------------------

int ZELK::writeText(unsigned int handle, const char* text, std::size_t length, bool checkHandle) {
    // Zeroing leaves the unused tail of the cell defined. Taking a length lets C strings and
    // std::string share this routine; a text of 45 characters is sent as its first 39.
    dbr_string_t cell = {};
    // at most 39 characters and the terminator, as the gateway hands them over
    zelkBounds::copyBoundedN(cell, MAX_STRING_SIZE, text, length);
    // Sent as DBR_STRING whatever the channel's native type is; the text isn't checked or
    // converted here.
    return typedWriteOne(zelkInstantString, DBR_STRING, handle, cell, checkHandle);
}

int ZELK::set(const unsigned int handle, const char* val) {
    if (val == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    return writeText(handle, val, std::strlen(val), true);
}

// Null is tested before byName, so it is refused without the name being looked up, and before
// strlen, which is undefined for a null pointer.
int ZELK::set(const char* pv, const char* val) {
    if (val == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    return byName(pv, [&](unsigned int h) { return writeText(h, val, std::strlen(val), false); });
}

int ZELK::set(const unsigned int handle, std::string val) { return writeText(handle, val.data(), val.size(), true); }

int ZELK::set(const char* pv, std::string val) {
    return byName(pv, [&](unsigned int h) { return writeText(h, val.data(), val.size(), false); });
}

// Counterpart of typedRead for std::string targets: the engine fills fixed-size cells, and each is
// turned into a string on the way out. valStr has to point to at least max(1, client count)
// constructed strings, since they are assigned to.
int ZELK::readStrings(unsigned int handle, std::string* valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                      epicsTimeStamp& ts, Outputs outputs) {
    if (valStr == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    status = readWithinClientCount<dbr_string_t>(
        handle, handleHelper.getNelemClient(handle), scratchCount(handle),
        [&](dbr_string_t* scratch) {
            return zelkInstantString.get(handle, DBR_STRING + outputs, scratch, alarmStatus, alarmSeverity, ts);
        },
        [&](unsigned int i, const dbr_string_t& cell) { valStr[i] = cellText(cell); });
    return status;
}

int ZELK::get(const unsigned int handle, std::string* valStr) {
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return readStrings(handle, valStr, as, asv, ts, VALUE_ONLY);
}
int ZELK::get(const unsigned int handle, std::string* valStr, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return readStrings(handle, valStr, as, asv, ts, WITH_ALARM);
}
int ZELK::get(const unsigned int handle, std::string* valStr, dbr_short_t& as, dbr_short_t& asv,
              epicsTimeStamp& ts) {
    return readStrings(handle, valStr, as, asv, ts, WITH_TIME);
}
int ZELK::get(const char* pv, std::string* valStr) {
    return byName(pv, [&](unsigned int h) { return get(h, valStr); });
}
int ZELK::get(const char* pv, std::string* valStr, dbr_short_t& as, dbr_short_t& asv) {
    return byName(pv, [&](unsigned int h) { return get(h, valStr, as, asv); });
}
int ZELK::get(const char* pv, std::string* valStr, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return byName(pv, [&](unsigned int h) { return get(h, valStr, as, asv, ts); });
}

// The parameter byName hides the member function of that name inside this body. Its sense is the
// opposite of checkHandle, hence the negation in the call. A failed read by handle leaves valStr
// as it was.
int ZELK::readStringOne(unsigned int handle, std::string& valStr, dbr_short_t& alarmStatus,
                        dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs, bool byName) {
    dbr_string_t cell = {};
    const int s = typedReadOne(zelkInstantString, DBR_STRING, handle, cell, alarmStatus, alarmSeverity, ts, outputs,
                               !byName);
    if (s == IZELK_NORMAL) {
        valStr = cellText(cell);
    } else if (byName) {
        valStr.clear();  // by name a failed read leaves the string empty
    }
    return s;
}

int ZELK::get(const unsigned int handle, std::string& valStr) {
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return readStringOne(handle, valStr, as, asv, ts, VALUE_ONLY, false);
}
int ZELK::get(const unsigned int handle, std::string& valStr, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return readStringOne(handle, valStr, as, asv, ts, WITH_ALARM, false);
}
int ZELK::get(const unsigned int handle, std::string& valStr, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return readStringOne(handle, valStr, as, asv, ts, WITH_TIME, false);
}
// Calls readStringOne itself rather than the handle form, because the true flag both drops the
// handle test and has the string cleared when the read fails.
int ZELK::get(const char* pv, std::string& valStr) {
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return byName(pv, [&](unsigned int h) { return readStringOne(h, valStr, as, asv, ts, VALUE_ONLY, true); });
}
int ZELK::get(const char* pv, std::string& valStr, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return byName(pv, [&](unsigned int h) { return readStringOne(h, valStr, as, asv, ts, WITH_ALARM, true); });
}
int ZELK::get(const char* pv, std::string& valStr, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return byName(pv, [&](unsigned int h) { return readStringOne(h, valStr, as, asv, ts, WITH_TIME, true); });
}

// --- 64-bit integers ---------------------------------------------------------------------------------

int ZELK::readLongLong(unsigned int handle, long long* val, unsigned int room, dbr_short_t& alarmStatus,
                       dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs) {
    if (val == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    // The native type decides which engine reads, so a value doesn't have to pass through a 32-bit
    // DBR_LONG: 5e9 held by a double channel comes back as 5000000000.
    ChannelRegalia info;
    getChannelInfo(handle, info);
    // In these two states the connection state itself becomes the returned status and no engine is
    // called. Other states go on, and the engine's status decides.
    if (info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED) {
        status = info.zelkConnectionState;
        return status;
    }
    // Covers the native count as well as scratchCount. This is only the buffer size; copyOut
    // settles how many elements are handed out.
    const unsigned int n = std::max(info.nelem, scratchCount(handle));
    const char* const signature = kLongLongSignatures[outputs / WITH_ALARM];
    int s = IZELK_NORMAL;
    // Captures s by reference and tests it when called, so each case must store the engine's
    // status first. convert reads the scratch of its own case, so the call has to stay inside that
    // block.
    auto copyOut = [&](auto convert) {
        if (s == IZELK_NORMAL) {
            // The limits are the caller's space, the scratch size and what the read delivered:
            // room 10, n 100 and 4 delivered give 4. Unlike in readWithinClientCount, a room of 0
            // isn't raised to 1 and copies nothing.
            const unsigned int delivered = std::min({room, n, deliveredCount(handle)});
            for (unsigned int i = 0; i < delivered; ++i) {
                val[i] = convert(i);
            }
        }
    };
    switch (info.dataType) {
    case DBF_STRING: {
        const std::unique_ptr<dbr_string_t[]> scratch(new dbr_string_t[n]());
        s = zelkInstantString.get(handle, DBR_STRING + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        // Each element is parsed separately, so an unreadable text becomes 0 with a warning while
        // the status stays that of the read.
        copyOut([&](unsigned int i) { return textToLongLong(scratch[i], i, info.nelem, signature); });
        break;
    }
    case DBF_DOUBLE: {
        const std::unique_ptr<dbr_double_t[]> scratch(new dbr_double_t[n]());
        s = zelkInstantDouble.get(handle, DBR_DOUBLE + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        // Goes through toInteger because a plain cast is undefined in C++ for NaN or a value
        // outside the 64-bit range, such as 1e19.
        copyOut([&](unsigned int i) { return zelkBounds::toInteger<long long>(scratch[i]); });
        break;
    }
    case DBF_FLOAT: {
        const std::unique_ptr<dbr_float_t[]> scratch(new dbr_float_t[n]());
        s = zelkInstantFloat.get(handle, DBR_FLOAT + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        copyOut([&](unsigned int i) { return zelkBounds::toInteger<long long>(scratch[i]); });
        break;
    }
    // Takes the remaining native types, char, short, enum and long, as DBR_LONG. They fit in 32
    // bits, so widening to 64 loses nothing.
    default: {
        const std::unique_ptr<dbr_long_t[]> scratch(new dbr_long_t[n]());
        s = zelkInstantLong.get(handle, DBR_LONG + outputs, scratch.get(), alarmStatus, alarmSeverity, ts);
        copyOut([&](unsigned int i) { return static_cast<long long>(scratch[i]); });
        break;
    }
    }
    status = s;
    return s;
}

int ZELK::readLongLongOne(unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                          epicsTimeStamp& ts, Outputs outputs, bool checkHandle) {
    const unsigned int nelemPrevious = setNelemToOne(handle);
    if (checkHandle && nelemPrevious == 0) {
        status = EZELK_INVALID_HANDLE;
        return status;
    }
    // A local, so that a failed read leaves val alone. A read that succeeds but delivers no
    // element still sets val, to this initial 0.
    long long one = 0;
    const int s = readLongLong(handle, &one, 1, alarmStatus, alarmSeverity, ts, outputs);
    if (s == IZELK_NORMAL) {
        val = one;
    }
    setNelemToPrevious(handle, nelemPrevious);
    // Stored again after the restore, so status holds the read's outcome whatever the restoring
    // call did to it.
    status = s;
    return s;
}

// The client count is taken as the size of the caller's array, so val must hold at least that many
// elements.
int ZELK::get(const unsigned int handle, long long* val) {
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return readLongLong(handle, val, handleHelper.getNelemClient(handle), as, asv, ts, VALUE_ONLY);
}
int ZELK::get(const unsigned int handle, long long* val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return readLongLong(handle, val, handleHelper.getNelemClient(handle), as, asv, ts, WITH_ALARM);
}
int ZELK::get(const unsigned int handle, long long* val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return readLongLong(handle, val, handleHelper.getNelemClient(handle), as, asv, ts, WITH_TIME);
}
int ZELK::get(const char* pv, long long* val) {
    return byName(pv, [&](unsigned int h) { return get(h, val); });
}
int ZELK::get(const char* pv, long long* val, dbr_short_t& as, dbr_short_t& asv) {
    return byName(pv, [&](unsigned int h) { return get(h, val, as, asv); });
}
int ZELK::get(const char* pv, long long* val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return byName(pv, [&](unsigned int h) { return get(h, val, as, asv, ts); });
}
int ZELK::get(const unsigned int handle, long long& val) {
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return readLongLongOne(handle, val, as, asv, ts, VALUE_ONLY, true);
}
int ZELK::get(const unsigned int handle, long long& val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return readLongLongOne(handle, val, as, asv, ts, WITH_ALARM, true);
}
int ZELK::get(const unsigned int handle, long long& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return readLongLongOne(handle, val, as, asv, ts, WITH_TIME, true);
}
int ZELK::get(const char* pv, long long& val) {
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    return byName(pv, [&](unsigned int h) { return readLongLongOne(h, val, as, asv, ts, VALUE_ONLY, false); });
}
int ZELK::get(const char* pv, long long& val, dbr_short_t& as, dbr_short_t& asv) {
    epicsTimeStamp ts;
    return byName(pv, [&](unsigned int h) { return readLongLongOne(h, val, as, asv, ts, WITH_ALARM, false); });
}
int ZELK::get(const char* pv, long long& val, dbr_short_t& as, dbr_short_t& asv, epicsTimeStamp& ts) {
    return byName(pv, [&](unsigned int h) { return readLongLongOne(h, val, as, asv, ts, WITH_TIME, false); });
}

// Converts to the native type and writes through that type's engine, the reverse of readLongLong.
// The two connection states that end a read there end the write here as well.
int ZELK::set(const unsigned int handle, const long long* val) {
    if (val == nullptr) {
        status = EZELK_NODATA;
        return status;
    }
    ChannelRegalia info;
    getChannelInfo(handle, info);
    if (info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED) {
        status = info.zelkConnectionState;
        return status;
    }
    // With a native count of 10, a scratch count no larger and a client count of 3, ten cells are
    // allocated, three are converted and the rest stay zero.
    const unsigned int n = std::max(info.nelem, scratchCount(handle));
    // the put takes the client count, which the count setter keeps at or below the native count
    const unsigned int count = std::min(n, std::max(1u, handleHelper.getNelemClient(handle)));
    switch (info.dataType) {
    case DBF_STRING: {
        const std::unique_ptr<dbr_string_t[]> scratch(new dbr_string_t[n]());
        for (unsigned int i = 0; i < count; ++i) {
            decimalCell(scratch[i], val[i]);
        }
        status = zelkInstantString.set(handle, DBR_STRING, scratch.get());
        break;
    }
    case DBF_DOUBLE: {
        const std::unique_ptr<dbr_double_t[]> scratch(new dbr_double_t[n]());
        // Exact up to 2^53 in magnitude; beyond that a neighbouring double is sent, so
        // 9007199254740993 becomes 9007199254740992.
        std::transform(val, val + count, scratch.get(), [](long long v) { return static_cast<dbr_double_t>(v); });
        status = zelkInstantDouble.set(handle, DBR_DOUBLE, scratch.get());
        break;
    }
    case DBF_FLOAT: {
        const std::unique_ptr<dbr_float_t[]> scratch(new dbr_float_t[n]());
        // A float has 24 significant bits, so 16777217 is already sent as 16777216.
        std::transform(val, val + count, scratch.get(), [](long long v) { return static_cast<dbr_float_t>(v); });
        status = zelkInstantFloat.set(handle, DBR_FLOAT, scratch.get());
        break;
    }
    default: {
        const std::unique_ptr<dbr_long_t[]> scratch(new dbr_long_t[n]());
        // Keeps the low 32 bits instead of clamping: -1 stays -1, but 3000000000 becomes
        // -1294967296 and 5000000000 becomes 705032704.
        std::transform(val, val + count, scratch.get(), low32);
        status = zelkInstantLong.set(handle, DBR_LONG, scratch.get());
        break;
    }
    }
    return status;
}

int ZELK::set(const char* pv, const long long* val) {
    return byName(pv, [&](unsigned int h) { return set(h, val); });
}

// The count must be narrowed before set is called: the array form reads as many elements from the
// pointer as the client count says, and &val has just one.
int ZELK::writeLongLongOne(unsigned int handle, long long val, bool checkHandle) {
    const unsigned int nelemPrevious = setNelemToOne(handle);
    if (checkHandle && nelemPrevious == 0) {
        status = EZELK_INVALID_HANDLE;
        return status;
    }
    // through the native type, as the array write: 5e9 reaches a double channel as 5e9
    const int s = set(handle, &val);
    setNelemToPrevious(handle, nelemPrevious);
    status = s;
    return s;
}

int ZELK::set(const unsigned int handle, const long long val) { return writeLongLongOne(handle, val, true); }

int ZELK::set(const char* pv, const long long val) {
    return byName(pv, [&](unsigned int h) { return writeLongLongOne(h, val, false); });
}

// Writes one value per handle in a single engine call, with one type for all of them. Null arrays
// are let through only for an empty batch.
int ZELK::set(const unsigned int* handleArray, const unsigned int nelem, const long long* val, int* statusArray) {
    if (nelem > 0 && (handleArray == nullptr || val == nullptr || statusArray == nullptr)) {
        status = EZELK_NODATA;
        return status;
    }
    // One conversion serves the batch: a string channel decides at once, else the widest type.
    chtype chosen = DBF_CHAR;
    // Starts at the smallest size, so a wider type replaces it and a batch with no connected
    // channel falls to the DBR_LONG case.
    unsigned int chosenSize = 1;
    for (unsigned int i = 0; i < nelem; ++i) {
        ChannelRegalia info;
        getChannelInfo(handleArray[i], info);
        // A channel in these states has no say in the type but stays in the batch; its handle goes
        // to the engine with the others.
        if (info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED) {
            continue;
        }
        // Ends the search even after a wider numeric type was found, as decimal text can carry
        // each value in full.
        if (info.dataType == DBF_STRING) {
            chosen = DBF_STRING;
            break;
        }
        // Bytes per element, indexed by the DBF code from DBF_STRING (0) to DBF_DOUBLE (6). The
        // range test keeps other codes from indexing outside the table; they count as 1 byte.
        static const unsigned int sizes[] = {0, 2, 4, 2, 1, 4, 8};
        const unsigned int size =
            (info.dataType >= DBF_SHORT && info.dataType <= DBF_DOUBLE) ? sizes[info.dataType] : 1;
        // Strictly greater, so a tie keeps the earlier type: LONG then FLOAT gives LONG, FLOAT
        // then LONG gives FLOAT. For SHORT, DOUBLE, LONG the sizes 2, 8, 4 end at DOUBLE, and the
        // whole batch is sent as doubles.
        if (size > chosenSize) {
            chosen = info.dataType;
            chosenSize = size;
        }
    }
    switch (chosen) {
    case DBF_STRING: {
        const std::unique_ptr<dbr_string_t[]> scratch(new dbr_string_t[std::max(1u, nelem)]());
        for (unsigned int i = 0; i < nelem; ++i) {
            decimalCell(scratch[i], val[i]);
        }
        status = zelkInstantString.set(handleArray, nelem, DBR_STRING, scratch.get(), statusArray);
        break;
    }
    case DBF_DOUBLE: {
        std::vector<dbr_double_t> scratch(val, val + nelem);
        status = zelkInstantDouble.set(handleArray, nelem, DBR_DOUBLE, scratch.data(), statusArray);
        break;
    }
    case DBF_FLOAT: {
        std::vector<dbr_float_t> scratch(nelem);
        std::transform(val, val + nelem, scratch.begin(), [](long long v) { return static_cast<dbr_float_t>(v); });
        status = zelkInstantFloat.set(handleArray, nelem, DBR_FLOAT, scratch.data(), statusArray);
        break;
    }
    // Reached for CHAR, SHORT, ENUM and LONG and for an empty batch. Values are cut to their low
    // 32 bits, as in the array write.
    default: {
        std::vector<dbr_long_t> scratch(nelem);
        std::transform(val, val + nelem, scratch.begin(), low32);
        status = zelkInstantLong.set(handleArray, nelem, DBR_LONG, scratch.data(), statusArray);
        break;
    }
    }
    return status;
}

// --- set-and-match with text values ----------------------------------------------------------------

int ZELK::setAndMatchMany(std::vector<unsigned int> handleSetV, std::vector<std::string> valSetV,
                          std::vector<unsigned int> handleMatchV, std::string tolerance, double timeout,
                          bool printFlag) {
    // A leading number is enough: "1.5 mm" gives 1.5 with the rest ignored, while "" and "abc"
    // fail. The classic locale fixes the decimal point as a dot.
    auto toDouble = [](const std::string& text, double& out) {
        std::istringstream is(text);
        is.imbue(std::locale::classic());
        return static_cast<bool>(is >> out);
    };
    // Returns the error code so that the caller can report and leave in one statement. The line is
    // passed in, which tells a bad value from a bad tolerance in the output.
    auto refuse = [](int line, const std::string& text) {
        std::cout << "setAndMatchMany (std::vector<unsigned int> handleSetV, std::vector<string> valSetV, "
                     "std::vector<unsigned int> handleMatchV,                 string tolerance, double timeout, "
                     "bool printFlag)"
                  << line << std::endl;
        std::cout << "***WARNING*** NO STRING TO DBR_DOUBLE CONVERSION " << std::endl;
        std::cout << "***WARNING*** COULD NOT CONVERT: " << text << " TO DOUBLE!" << std::endl;
        return EZELK_NO_CONVERT;
    };
    std::vector<double> values;
    values.reserve(valSetV.size());
    // The texts are all converted before the engine is called, so one bad entry means nothing is
    // written: {"1", "x", "3"} stops at "x" without a put of 1. The order is kept, so values[i]
    // still belongs to valSetV[i].
    for (const std::string& text : valSetV) {
        double d = 0;
        if (!toDouble(text, d)) {
            return refuse(__LINE__, text);
        }
        values.push_back(d);
    }
    double tol = 0;
    // An empty tolerance is refused like other text without a number; no default is assumed.
    if (!toDouble(tolerance, tol)) {
        return refuse(__LINE__, tolerance);
    }
    return zelkInstantDouble.setAndMatchMany(handleSetV, DBR_DOUBLE, values, handleMatchV, tol, timeout, printFlag);
}
