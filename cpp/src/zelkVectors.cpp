///
/// \file    zelkVectors.cpp
/// \brief   The facade's reads into standard vectors (fresh and from the cache, one channel or
///          one element of each of many channels), their 64-bit integer forms, and its writes from
///          standard vectors (one channel, one value per channel, value records).
///
/// Every read goes through one zero-filled scratch buffer sized for the most the engine may
/// write (the native, client, request and cache counts): the engine answers from the cache with
/// the cache count, which can exceed what the caller asked for, and nothing uninitialised may
/// reach a caller. Element counts changed for a write are put back by a scope guard.
///
#include <algorithm>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "global.h"
#include "zelk.h"
#include "zelkBounds.h"

namespace {

// Moves channel values between the engines' raw arrays and standard vectors: one channel through
// readVector and writeVector, a list of channels through readCacheMany and writeMany. The
// single-channel short reads leave their class in vectorDbrType and call the full form, where a
// guard puts it back to DBR_NONE on return. The element types share these paths and differ in the
// function object that moves one element. The 64-bit forms first pick an engine or a target type,
// except over channel lists. A failed single read leaves its vector empty, while a cached list
// read keeps one entry per handle, so its statuses must be checked.
const std::string kRule(64, '-');

/// `vectorDbrType` back at rest on every return of a full vector read.
class VectorClassReset {
public:
    // Keeps a reference to the member, not a copy of its value, so the object that owns the member
    // has to outlive the guard.
    explicit VectorClassReset(ZELKNUM::DBR_TYPE& member) : member_(member) {}
    ~VectorClassReset() { member_ = ZELKNUM::DBR_NONE; }
    // A copy would run the destructor a second time and could clear the class while a read still
    // needs it.
    VectorClassReset(const VectorClassReset&) = delete;
    VectorClassReset& operator=(const VectorClassReset&) = delete;

private:
    ZELKNUM::DBR_TYPE& member_;
};

/// The client element count changed for one write, put back when the write leaves scope.
class ClientCountGuard {
public:
    // A new guard is unarmed: unless restoreTo is called, its destructor leaves the element count
    // alone.
    ClientCountGuard(HandleHelper& helper, unsigned int handle) : helper_(helper), handle_(handle) {}
    // Runs after the return value of the write has been formed, and also when an exception leaves
    // the write, so a changed count is put back on those paths too.
    ~ClientCountGuard() {
        if (restore_) {
            helper_.setNelem(handle_, previous_);
        }
    }
    void restoreTo(unsigned int previous) {
        previous_ = previous;
        restore_ = true;
    }
    ClientCountGuard(const ClientCountGuard&) = delete;
    ClientCountGuard& operator=(const ClientCountGuard&) = delete;

private:
    HandleHelper& helper_;
    unsigned int handle_;
    // Has a meaning only once restore_ is true. A separate flag is needed because 0 is also a
    // possible earlier count.
    unsigned int previous_ = 0;
    bool restore_ = false;
};

/// The text of a 40-byte slot: up to its terminator, never past the slot.
std::string slotText(const char* slot) { return std::string(slot, zelkBounds::boundedLength(slot, MAX_STRING_SIZE)); }

// Matches the (slot, value) shape that writeVector and writeMany expect of a fill function. The
// text goes over as a C string without its length, so characters after an embedded NUL are not
// seen.
void toSlot(dbr_string_t& slot, const std::string& text) {
    zelkBounds::copyBounded(slot, MAX_STRING_SIZE, text.c_str());
}

/// Scratch of n engine elements, zero-filled (empty slots for strings).
template <typename E>
std::unique_ptr<E[]> scratch(std::size_t n) {
    // At least one element is allocated, so a count of 0 still gives the engine a valid pointer.
    // The trailing parentheses do the zero-filling; without them numeric elements would start with
    // indeterminate values.
    return std::unique_ptr<E[]>(new E[std::max<std::size_t>(n, 1)]());
}

/// Element takers: numeric elements as they are, slots as their text.
struct TakeAsIs {
    // The unnamed index is there because readVector and readCacheMany call every taker with the
    // same three arguments. The text to integer conversion needs it for its warnings.
    template <typename E>
    void operator()(const E& e, unsigned int, std::vector<E>& out) const {
        out.push_back(e);
    }
};
struct TakeText {
    void operator()(const dbr_string_t& e, unsigned int, std::vector<std::string>& out) const {
        // Each slot yields exactly one string, an empty slot an empty string, so positions in the
        // vector match positions in the engine's array.
        out.push_back(slotText(e));
    }
};
struct TakeWidened {
    template <typename E>
    void operator()(const E& e, unsigned int, std::vector<long long>& out) const {
        out.push_back(static_cast<long long>(e));
    }
};

// These two signatures head the conversion warnings, so that the output names the public call the
// user made and not the shared helper that found the bad text.
const char* const kSigVectorLongLong =
    "int ZELK::get(const unsigned int handle, std::vector<long long> & V, dbr_short_t & alarmStatus, "
    "dbr_short_t & alarmSeverity, epicsTimeStamp & ts)";
const char* const kSigVectorLongLongCache =
    "int ZELK::getCache(const unsigned int handle, std::vector<long long> & V, dbr_short_t & alarmStatus, "
    "dbr_short_t & alarmSeverity, epicsTimeStamp & ts)";

}  // namespace

// --- the text to 64-bit integer rule ----------------------------------------------------------

bool ZELK::parseLongLong(const char* slot, unsigned int index, unsigned int count, const char* signature,
                         LongLongOmission omission, long long& out) {
    // The slot is copied with its bound first, because a text that fills all 40 bytes has no
    // terminator and could not be read as a C string.
    const std::string text = slotText(slot);
    std::istringstream is;
    // The classic locale has no digit grouping, so the same text gives the same number whatever
    // global locale the application has set.
    is.imbue(std::locale::classic());
    is.clear();
    is.str(text);
    long long v = 0;
    is >> v;
    // Covers text that does not start with a number, empty text and values outside the 64-bit
    // range. For 99999999999999999999 the extraction stores the largest long long and sets the
    // fail bit, so the clamped value is dropped here and not returned.
    if (is.fail() || is.bad()) {
        std::cout << signature << "//" << __LINE__ << std::endl;
        std::cout << "***WARNING*** NO STRING TO LONG LONG  CONVERSION for ELEMENT " << index << " of " << count
                  << " !! " << std::endl;
        std::cout << "***WARNING*** COULD NOT CONVERT: " << text << " TO LONG LONG ; CONVERSION NOT MADE!"
                  << std::endl;
        // The omission mode only selects the wording. The caller does the omitting or the zero
        // filling, guided by the false return and by out being 0.
        if (omission == OMIT_FROM_VECTOR) {
            std::cout << " DATA POINT OMITTED. LENGTH OF RETURNING VECTOR WILL BE DIFFERENT TO EXPECTED "
                      << std::endl;
        } else {
            std::cout << "Returning value 0 for element " << index << std::endl;
            if (omission == ZERO_IN_ARRAY) {
                std::cout << "Status value is EZELK_NO_CONVERT for element " << index << std::endl;
            }
        }
        out = 0;
        return false;
    }
    out = v;
    const std::string back = std::to_string(v);
    // Extraction stops at the first character that does not fit, so the number is written back and
    // compared with the text. "12.7" gives 12 and "+5" gives 5: both print this warning, yet both
    // count as converted and return true.
    if (back != text) {
        std::cout << signature << "//" << __LINE__ << std::endl;
        std::cout << "***WARNING*** STRING TO LONG LONG CONVERSION REPORTS: " << std::endl;
        std::cout << "STRING VALUE: " << text << " CONVERTED TO: " << back << std::endl;
    }
    return true;
}

// --- one channel into a vector ------------------------------------------------------------------

template <typename E, typename Elem, typename Take>
int ZELK::readVector(Instant<E>& engine, chtype plain, unsigned int handle, bool cached, std::vector<Elem>& out,
                     dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Take take) {
    // Comes before the first return, so an unknown handle also clears the class a short form has
    // set. Otherwise the next direct call of a full form would read with that leftover class.
    const VectorClassReset reset(vectorDbrType);
    out.clear();
    unsigned int native = 0, client = 0, cacheCount = 0, request = 0;
    // The counts are copied out in one visit to the record, and the sizing below works on these
    // copies. The read itself can change the request count, which is why a fresh read looks it up
    // again afterwards.
    if (!readRecord(handle, [&](const Conduit& c) {
            native = c.channelRegalia.nelem;
            client = c.channelRequestMetaDataClient.nelem;
            cacheCount = c.channelRequestMetaData.nelemCache;
            request = c.channelRequestMetaData.nelem;
        })) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    unsigned int n = native;
    // With a native count of 100, a client count of 10 gives n = 10 and a client count of 500
    // gives n = 100. A native count of 0 or 1 is used as it is.
    if (native > 1 && client != native) {
        n = std::min(client, native);
    }
    // a cached read delivers what lies in the cache, never more than the last request
    const unsigned int cachedCount = std::min(cacheCount, request);
    out.reserve(cached ? cachedCount : n);
    // The buffer is sized by what the engine may write, the vector by what the caller is due.
    // Using n alone would let a cache answer longer than the client count run past the buffer.
    const unsigned int room = std::max(n, scratchCount(handle));
    const std::unique_ptr<E[]> buffer = scratch<E>(room);

    // Stand in for the caller's alarm and time arguments in the classes that do not carry them, so
    // those arguments keep what they held.
    dbr_short_t localStatus = 0, localSeverity = 0;
    epicsTimeStamp localTs = {0, 0};
    dbr_short_t* as = &alarmStatus;
    dbr_short_t* sev = &alarmSeverity;
    epicsTimeStamp* stamp = &ts;
    // The request types lie in blocks of seven in the same element order, so adding the block's
    // first type selects the class. DBR_DOUBLE is 6 and DBR_TIME_STRING is 14, which gives 20,
    // DBR_TIME_DOUBLE; with DBR_STS_STRING, 7, it gives 13, DBR_STS_DOUBLE.
    chtype type = plain + DBR_TIME_STRING;
    switch (vectorDbrType) {
    case ZELKNUM::DBR_PRIMITIVE:
        type = plain;
        as = &localStatus;
        sev = &localSeverity;
        stamp = &localTs;
        break;
    case ZELKNUM::DBR_STS:
        type = plain + DBR_STS_STRING;
        stamp = &localTs;
        break;
    // No short form has chosen a class, so this is a direct call of the full form. The member is
    // set to the class in use for the length of the engine call, and the guard clears it again.
    case ZELKNUM::DBR_NONE:
        vectorDbrType = ZELKNUM::DBR_TIME;
        break;
    default:
        break;
    }
    const int s = cached ? engine.getCache(handle, type, buffer.get(), *as, *sev, *stamp)
                         : engine.get(handle, type, buffer.get(), *as, *sev, *stamp);
    status = s;
    // The vector was cleared at the start, so a failed read returns it empty, without old values
    // or zero padding.
    if (s != IZELK_NORMAL) {
        return s;
    }
    unsigned int count = cachedCount;
    if (!cached) {
        // Signed 64-bit arithmetic keeps the difference from wrapping. A request count of 10 with
        // an offset of 4 gives 6 elements; 2 with an offset of 5 gives -3 and so no elements,
        // where unsigned arithmetic would give over four billion. It stays 0 if the record can no
        // longer be read.
        long long delivered = 0;
        readRecord(handle, [&](const Conduit& c) {
            delivered = static_cast<long long>(c.channelRequestMetaData.nelem) -
                        static_cast<long long>(c.channelRequestMetaDataClient.offset);
        });
        // A read the engine served from a monitor's cache leaves the request count as it was and
        // fills only the sized count: the rest would be padding, so it is dropped.
        count = delivered > 0 ? std::min(static_cast<unsigned int>(delivered), n) : 0;
    }
    // Last bound before the buffer is indexed. It matters for the cached count, which was worked
    // out apart from room; the fresh count is already at most n.
    count = std::min(count, room);
    for (unsigned int i = 0; i < count; ++i) {
        // A taker may add nothing for an element, as the text to integer one does, so the final
        // length of out can be below count.
        take(buffer[i], i, out);
    }
    return s;
}

int ZELK::readLongLongVector(unsigned int handle, bool cached, std::vector<long long>& V, dbr_short_t& alarmStatus,
                             dbr_short_t& alarmSeverity, epicsTimeStamp& ts) {
    // Needed for the returns below that never reach readVector. Once readVector has run, the class
    // is already DBR_NONE and clearing it again changes nothing.
    const VectorClassReset reset(vectorDbrType);  // the inner read takes the class before this runs
    V.clear();
    ChannelRegalia info;
    chtype lastType = TYPENOTCONN;
    unsigned int request = 0;
    if (!readRecord(handle, [&](const Conduit& c) {
            info = c.channelRegalia;
            lastType = c.channelRequestMetaData.dataType;
            request = c.channelRequestMetaData.nelem;
        })) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    // A channel that is not connected has no native type to choose an engine by, so its connection
    // state is returned and nothing is requested. A cached read skips this test, as it goes by the
    // type of the last request.
    if (!cached &&
        (info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED)) {
        return info.zelkConnectionState;
    }
    // fresh reads come in the native type; the cache holds the type of the last request
    const chtype type = cached ? lastType : info.dataType;
    const char* const signature = cached ? kSigVectorLongLongCache : kSigVectorLongLong;
    int s = IZELK_NORMAL;
    switch (type) {
    case DBF_DOUBLE:
        s = readVector(zelkInstantDouble, DBR_DOUBLE, handle, cached, V, alarmStatus, alarmSeverity, ts,
                       [](dbr_double_t e, unsigned int, std::vector<long long>& out) {
                           // A plain cast from floating point to integer is undefined when the
                           // value does not fit, so the conversion goes through the helper in both
                           // floating cases.
                           out.push_back(zelkBounds::toInteger<long long>(e));
                       });
        break;
    case DBF_FLOAT:
        s = readVector(zelkInstantFloat, DBR_FLOAT, handle, cached, V, alarmStatus, alarmSeverity, ts,
                       [](dbr_float_t e, unsigned int, std::vector<long long>& out) {
                           out.push_back(zelkBounds::toInteger<long long>(e));
                       });
        break;
    case DBF_STRING: {
        unsigned int omitted = 0;
        if (!cached) {
            // Zero means not known yet. The taker then fetches the count at its first element,
            // after the engine call has updated it; a cached read keeps the count copied above.
            request = 0;  // the warnings name the request count as the read leaves it
        }
        s = readVector(zelkInstantString, DBR_STRING, handle, cached, V, alarmStatus, alarmSeverity, ts,
                       [&](const dbr_string_t& e, unsigned int i, std::vector<long long>& out) {
                           if (request == 0) {
                               request = handleHelper.getNelemRequest(handle);
                           }
                           long long v = 0;
                           // A slot that cannot be converted is left out and the later ones move
                           // up: "1", "x", "3" gives {1, 3}. A position in V therefore need not be
                           // the element's index in the channel.
                           if (parseLongLong(e, i, request, signature, OMIT_FROM_VECTOR, v)) {
                               out.push_back(v);
                           } else {
                               ++omitted;
                           }
                       });
        // Omissions do not change the returned status, so a caller learns of them only from this
        // output or from the length of V.
        if (omitted > 0) {
            std::cout << kRule << std::endl;
            std::cout << "NOT ALL ELEMENTS OF STRING ARRAY COULD BE CONVERTED TO LONG LONG " << std::endl;
            std::cout << kRule << std::endl;
        }
        break;
    }
    // Every remaining type is requested as a 32-bit long, so the shorter integers and enums need
    // no engine of their own here.
    default:
        s = readVector(zelkInstantLong, DBR_LONG, handle, cached, V, alarmStatus, alarmSeverity, ts, TakeWidened());
        break;
    }
    return s;
}

// --- one element of each of many channels from the cache ------------------------------------------

template <typename E, typename Elem, typename Take>
int ZELK::readCacheMany(Instant<E>& engine, chtype timeType, std::vector<unsigned int>& handleV,
                        std::vector<Elem>& out, std::vector<int>& statusV, std::vector<dbr_short_t>& alarmStatusV,
                        std::vector<dbr_short_t>& alarmSeverityV, std::vector<epicsTimeStamp>& tsV, Take take) {
    // Unlike readVector this neither reads nor resets vectorDbrType: the time class is always
    // requested, and the short forms just drop the vectors they do not return.
    const std::size_t n = handleV.size();
    out.clear();
    statusV.clear();
    alarmStatusV.clear();
    alarmSeverityV.clear();
    tsV.clear();
    out.reserve(n);
    statusV.reserve(n);
    alarmStatusV.reserve(n);
    alarmSeverityV.reserve(n);
    tsV.reserve(n);
    // The engine stops at a failed wait and leaves the rest unwritten: those entries keep the
    // no-data mark.
    const std::unique_ptr<E[]> values = scratch<E>(n);
    // Filled in advance so that an entry the engine never reached cannot pass for a reading: its
    // value is 0 or empty text, its status EZELK_NODATA and its alarm fields -1.
    std::vector<int> statuses(n, EZELK_NODATA);
    std::vector<dbr_short_t> alarmStatus(n, -1);
    std::vector<dbr_short_t> alarmSeverity(n, -1);
    std::vector<epicsTimeStamp> stamps(n, epicsTimeStamp{0, 0});
    const int s = engine.getCache(handleV.data(), static_cast<unsigned int>(n), timeType, values.get(),
                                  statuses.data(), alarmStatus.data(), alarmSeverity.data(), stamps.data());
    // Runs whatever s says, so that channels read before a failure are still delivered. The five
    // vectors end with n entries each, and entry i belongs to handleV[i].
    for (std::size_t i = 0; i < n; ++i) {
        // A taker used here must add exactly one element per call. Leaving one out, as the
        // conversion in readLongLongVector does, would shift the later values against their
        // statuses.
        take(values[i], static_cast<unsigned int>(i), out);
        statusV.push_back(statuses[i]);
        alarmStatusV.push_back(alarmStatus[i]);
        alarmSeverityV.push_back(alarmSeverity[i]);
        tsV.push_back(stamps[i]);
    }
    return s;
}

// --- the read families ------------------------------------------------------------------------------

/// The short forms of one element type: the class goes to the full form through vectorDbrType.
#define ZELK_DEFINE_VECTOR_SHORT_FORMS(T)                                                                        \
    int ZELK::get(const unsigned int handle, std::vector<T>& V) {                                                \
        dbr_short_t as = 0, asv = 0;                                                                             \
        epicsTimeStamp ts = {0, 0};                                                                              \
        vectorDbrType = ZELKNUM::DBR_PRIMITIVE;                                                                  \
        return get(handle, V, as, asv, ts);                                                                      \
    }                                                                                                            \
    int ZELK::get(const unsigned int handle, std::vector<T>& V, dbr_short_t& as, dbr_short_t& asv) {             \
        as = 0;                                                                                                  \
        asv = 0;                                                                                                 \
        epicsTimeStamp ts = {0, 0};                                                                              \
        vectorDbrType = ZELKNUM::DBR_STS;                                                                        \
        return get(handle, V, as, asv, ts);                                                                      \
    }                                                                                                            \
    int ZELK::getCache(const unsigned int handle, std::vector<T>& V) {                                           \
        dbr_short_t as = 0, asv = 0;                                                                             \
        epicsTimeStamp ts = {0, 0};                                                                              \
        vectorDbrType = ZELKNUM::DBR_PRIMITIVE;                                                                  \
        return getCache(handle, V, as, asv, ts);                                                                 \
    }                                                                                                            \
    int ZELK::getCache(const unsigned int handle, std::vector<T>& V, dbr_short_t& as, dbr_short_t& asv) {        \
        as = 0;                                                                                                  \
        asv = 0;                                                                                                 \
        epicsTimeStamp ts = {0, 0};                                                                              \
        vectorDbrType = ZELKNUM::DBR_STS;                                                                        \
        return getCache(handle, V, as, asv, ts);                                                                 \
    }                                                                                                            \
    int ZELK::getCache(std::vector<unsigned int> handleV, std::vector<T>& V, std::vector<int>& statusV,          \
                       std::vector<dbr_short_t>& alarmStatusV, std::vector<dbr_short_t>& alarmSeverityV) {       \
        std::vector<epicsTimeStamp> tsV;                                                                         \
        return getCache(handleV, V, statusV, alarmStatusV, alarmSeverityV, tsV);                                 \
    }                                                                                                            \
    int ZELK::getCache(std::vector<unsigned int> handleV, std::vector<T>& V, std::vector<int>& statusV) {        \
        std::vector<dbr_short_t> alarmStatusV, alarmSeverityV;                                                   \
        std::vector<epicsTimeStamp> tsV;                                                                         \
        return getCache(handleV, V, statusV, alarmStatusV, alarmSeverityV, tsV);                                 \
    }
// A type added to this list also needs the full forms that these bodies call. The numeric types
// get them from the next macro, while strings and 64-bit integers have them written out below.
ZELK_VECTOR_ELEMENT_TYPES(ZELK_DEFINE_VECTOR_SHORT_FORMS)
#undef ZELK_DEFINE_VECTOR_SHORT_FORMS

/// The full forms of the numeric types, each through its own engine.
#define ZELK_DEFINE_VECTOR_FULL_FORMS(T, ENGINE, PLAIN)                                                         \
    int ZELK::get(const unsigned int handle, std::vector<T>& V, dbr_short_t& as, dbr_short_t& asv,              \
                  epicsTimeStamp& ts) {                                                                          \
        return readVector(ENGINE, PLAIN, handle, false, V, as, asv, ts, TakeAsIs());                             \
    }                                                                                                            \
    int ZELK::getCache(const unsigned int handle, std::vector<T>& V, dbr_short_t& as, dbr_short_t& asv,         \
                       epicsTimeStamp& ts) {                                                                     \
        return readVector(ENGINE, PLAIN, handle, true, V, as, asv, ts, TakeAsIs());                              \
    }                                                                                                            \
    int ZELK::getCache(std::vector<unsigned int> handleV, std::vector<T>& V, std::vector<int>& statusV,          \
                       std::vector<dbr_short_t>& alarmStatusV, std::vector<dbr_short_t>& alarmSeverityV,         \
                       std::vector<epicsTimeStamp>& tsV) {                                                       \
        return readCacheMany(ENGINE, PLAIN + DBR_TIME_STRING, handleV, V, statusV, alarmStatusV, alarmSeverityV, \
                             tsV, TakeAsIs());                                                                   \
    }
ZELK_NUMERIC_TYPES(ZELK_DEFINE_VECTOR_FULL_FORMS)
#undef ZELK_DEFINE_VECTOR_FULL_FORMS

int ZELK::get(const unsigned int handle, std::vector<std::string>& V, dbr_short_t& as, dbr_short_t& asv,
              epicsTimeStamp& ts) {
    return readVector(zelkInstantString, DBR_STRING, handle, false, V, as, asv, ts, TakeText());
}
int ZELK::getCache(const unsigned int handle, std::vector<std::string>& V, dbr_short_t& as, dbr_short_t& asv,
                   epicsTimeStamp& ts) {
    return readVector(zelkInstantString, DBR_STRING, handle, true, V, as, asv, ts, TakeText());
}
int ZELK::getCache(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV,
                   std::vector<dbr_short_t>& alarmStatusV, std::vector<dbr_short_t>& alarmSeverityV,
                   std::vector<epicsTimeStamp>& tsV) {
    // DBR_STRING is 0, so this is the same sum of plain type and time block that the numeric forms
    // make.
    return readCacheMany(zelkInstantString, DBR_TIME_STRING, handleV, V, statusV, alarmStatusV, alarmSeverityV, tsV,
                         TakeText());
}

int ZELK::get(const unsigned int handle, std::vector<long long>& V, dbr_short_t& as, dbr_short_t& asv,
              epicsTimeStamp& ts) {
    return readLongLongVector(handle, false, V, as, asv, ts);
}
// Elements of a cached string request are parsed one by one, whereas the channel-list form below
// asks the long engine for every handle and never parses text itself.
int ZELK::getCache(const unsigned int handle, std::vector<long long>& V, dbr_short_t& as, dbr_short_t& asv,
                   epicsTimeStamp& ts) {
    return readLongLongVector(handle, true, V, as, asv, ts);
}
int ZELK::getCache(std::vector<unsigned int> handleV, std::vector<long long>& V, std::vector<int>& statusV,
                   std::vector<dbr_short_t>& alarmStatusV, std::vector<dbr_short_t>& alarmSeverityV,
                   std::vector<epicsTimeStamp>& tsV) {
    // one engine for every handle: the 32-bit long, widened with its sign
    return readCacheMany(zelkInstantLong, DBR_TIME_LONG, handleV, V, statusV, alarmStatusV, alarmSeverityV, tsV,
                         TakeWidened());
}

// --- writes from vectors ------------------------------------------------------------------------------

template <typename E, typename Elem, typename Fill>
int ZELK::writeVector(Instant<E>& engine, chtype type, unsigned int handle, const std::vector<Elem>& values,
                      CountAfterWrite after, Fill fill) {
    if (!isKnown(handle)) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    // Tested before the client count is touched, so an empty vector leaves the channel's settings
    // as they were.
    if (values.empty()) {
        // the count cannot go below one: there is nothing to write
        status = EZELK_NODATA;
        return status;
    }
    const unsigned int previous = handleHelper.getNelemClient(handle);
    // Element counts are 32-bit, so the size is capped before the cast; a plain cast of 4294967297
    // would give 1.
    const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(values.size(), 0xFFFFFFFFu));
    // Declared before the count changes and armed only where it has to be put back, so its
    // destructor runs after the engine call that needs the temporary count.
    ClientCountGuard guard(handleHelper, handle);
    if (n != previous) {
        handleHelper.setNelem(handle, n);
        // With a client count of 10 and a vector of 3, the write runs with 3. RESTORE_COUNT then
        // puts 10 back and KEEP_COUNT leaves 3. RESTORE_NONZERO_COUNT acts like the first, except
        // that an earlier 0 is not put back and the vector's length stays.
        if (after == RESTORE_COUNT || (after == RESTORE_NONZERO_COUNT && previous != 0)) {
            guard.restoreTo(previous);
        }
    }
    // the put converts the prepared put count, never more than the client or native count
    const std::unique_ptr<E[]> array = scratch<E>(std::max(n, scratchCount(handle)));
    for (unsigned int i = 0; i < n; ++i) {
        fill(array[i], values[i]);
    }
    status = engine.set(handle, type, array.get());
    return status;
}

// One value goes to each handle, with no change to element counts, so no guard is needed. Surplus
// values are ignored: 2 handles and 3 values write the first two.
template <typename E, typename Elem, typename Fill>
int ZELK::writeMany(Instant<E>& engine, chtype type, const std::vector<unsigned int>& handleV,
                    const std::vector<Elem>& values, std::vector<int>& statusV, Fill fill) {
    const std::size_t n = handleV.size();
    statusV.clear();
    if (n == 0 || values.size() < n) {
        // nothing to write, or channels without a value: refused before any request
        statusV.assign(n, EZELK_NODATA);
        return EZELK_NODATA;
    }
    statusV.reserve(n);
    const std::unique_ptr<E[]> array = scratch<E>(n);
    for (std::size_t i = 0; i < n; ++i) {
        fill(array[i], values[i]);
    }
    // Preset so that a channel the engine sets no status for reports EZELK_NODATA instead of 0.
    std::vector<int> statuses(n, EZELK_NODATA);
    const int s = engine.set(handleV.data(), static_cast<unsigned int>(n), type, array.get(), statuses.data());
    statusV.assign(statuses.begin(), statuses.end());
    return s;
}

namespace {
// Both parameters share one T, so a vector type paired with an engine of another element type
// fails to compile and is not converted silently.
template <typename T>
void fillAsIs(T& slot, const T& v) {
    slot = v;
}
}  // namespace

// Byte arrays keep the vector's length as their client count after the write, and the other
// numeric types get the earlier count back. The choice hangs on the plain request type, so a new
// type in the list restores its count by default.
#define ZELK_DEFINE_VECTOR_WRITES(T, ENGINE, PLAIN)                                                             \
    int ZELK::set(const unsigned int handle, std::vector<T> V) {                                                 \
        return writeVector(ENGINE, PLAIN, handle, V, PLAIN == DBR_CHAR ? KEEP_COUNT : RESTORE_COUNT, fillAsIs<T>); \
    }                                                                                                            \
    int ZELK::set(std::vector<unsigned int> handleV, std::vector<T> V, std::vector<int>& statusV) {              \
        return writeMany(ENGINE, PLAIN, handleV, V, statusV, fillAsIs<T>);                                       \
    }
ZELK_NUMERIC_TYPES(ZELK_DEFINE_VECTOR_WRITES)
#undef ZELK_DEFINE_VECTOR_WRITES

int ZELK::set(const unsigned int handle, std::vector<std::string> V) {
    // An earlier client count of 0 is not put back here: after the write the count stays at the
    // number of strings written.
    return writeVector(zelkInstantString, DBR_STRING, handle, V, RESTORE_NONZERO_COUNT, toSlot);
}

int ZELK::set(std::vector<unsigned int> handleV, std::vector<std::string> V, std::vector<int>& statusV) {
    return writeMany(zelkInstantString, DBR_STRING, handleV, V, statusV, toSlot);
}

int ZELK::set(const unsigned int handle, std::vector<long long> V) {
    ChannelRegalia info;
    // Any failure to get the channel's facts is returned as never connected. The type switch below
    // relies on this test and the next, since info.dataType means something only for a connected
    // channel.
    if (getChannelInfo(handle, info) != ECA_NORMAL) {
        return IZELK_CS_NEVER_CONN;
    }
    if (info.zelkConnectionState == IZELK_CS_NEVER_CONN || info.zelkConnectionState == IZELK_CS_CLOSED) {
        return info.zelkConnectionState;
    }
    // integer targets keep the low bits of their width; floating targets take the nearest value
    switch (info.dataType) {
    // Each case hands a converted copy to the set overload of that type, which brings its own
    // count rule and its refusal of an empty vector. For a short, 70000 becomes 4464, that is
    // 70000 - 65536.
    case DBF_SHORT:
        return set(handle, std::vector<dbr_short_t>(V.begin(), V.end()));
    case DBF_FLOAT:
        return set(handle, std::vector<dbr_float_t>(V.begin(), V.end()));
    case DBF_ENUM:
        return set(handle, std::vector<dbr_enum_t>(V.begin(), V.end()));
    // The element is an unsigned byte, so 300 is written as 44 and -1 as 255. This case also takes
    // the byte-array rule of leaving the client count at the vector's length.
    case DBF_CHAR:
        return set(handle, std::vector<dbr_char_t>(V.begin(), V.end()));
    case DBF_LONG:
        return set(handle, std::vector<dbr_long_t>(V.begin(), V.end()));
    // A double holds integers exactly up to 2^53, so 9007199254740993 is written as
    // 9007199254740992. The float case above starts rounding past 2^24.
    case DBF_DOUBLE:
        return set(handle, std::vector<dbr_double_t>(V.begin(), V.end()));
    // String channels, and any type not listed, are written as decimal text. The longest,
    // -9223372036854775808, has 20 characters and fits a 40-byte slot.
    default: {
        std::vector<std::string> texts;
        texts.reserve(V.size());
        for (long long v : V) {
            texts.push_back(std::to_string(v));
        }
        return set(handle, texts);
    }
    }
}

int ZELK::set(std::vector<unsigned int> handleV, std::vector<long long> V, std::vector<int>& statusV) {
    const std::size_t n = handleV.size();
    statusV.clear();
    // Repeats the refusal of writeMany, since this form calls the pointer overload directly. That
    // overload gets only the handle count, so a shorter V would be read past its end.
    if (n == 0 || V.size() < n) {
        statusV.assign(n, EZELK_NODATA);
        return EZELK_NODATA;
    }
    std::vector<int> statuses(n, EZELK_NODATA);
    const int s = set(handleV.data(), static_cast<unsigned int>(n), V.data(), statuses.data());
    statusV.assign(statuses.begin(), statuses.end());
    return s;
}

int ZELK::setPVArray(std::vector<unsigned int> handleV, PVDataHolder* pvdArray) {
    // The length passed is that of the handle list, and pvdArray carries none of its own, so it
    // must hold at least one entry per handle, in the same order.
    return set(handleV.data(), static_cast<unsigned int>(handleV.size()), pvdArray);
}
