///
/// \file    transpose.h
/// \brief   Transpose<T>: copies values between a channel record's request buffers (EPICS DBR
///          layouts) and a caller's flat array, in both directions: numeric T (short, float,
///          unsigned short, unsigned char, int, double), 40-character strings (dbr_string_t) and,
///          for reads, ZELK_DATATYPE_UNION.
///
/// Every operation finds the record, reads its request descriptions and copies to or from its
/// buffer under one hold of the registry lock: a completion or monitor callback may enlarge and
/// replace a buffer at any moment, and the count read before such a change would no longer fit.
/// No copy goes beyond what the buffer holds (its recorded byte size), beyond the caller's count
/// or beyond a 40-byte string or 26-byte state text; every text written is terminated.
///
/// A converter keeps per-operation working state in its fields, so one object serves one
/// operation at a time; the facade and each request engine own their own set.
///
#ifndef ZELK_TRANSPOSE_H
#define ZELK_TRANSPOSE_H

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <type_traits>

#include <cadef.h>
#include <db_access.h>

#include "global.h"
#include "handleHelper.h"
#include "helper.h"
#include "zelkBounds.h"
#include "zelkDataTypes.h"
#include "zelkPosition.h"
#include "zelkStatus.h"

/// The element rules shared by every direction and element type: numeric conversion (with a
/// defined result for NaN and out-of-range floating values), text parsing and formatting within
/// the 40-byte string field, enumeration states within 16 texts of 26 bytes, and counts bounded
/// by what a buffer really holds.
namespace zelkElement {

/// This header's path as the build records it; the put diagnostics name it.
inline const char* headerPath() { return __FILE__; }

/// The data-type code of each numeric element type.
template <typename T>
struct code;
template <>
struct code<dbr_short_t> : std::integral_constant<long, DBR_SHORT> {};
template <>
struct code<dbr_float_t> : std::integral_constant<long, DBR_FLOAT> {};
template <>
struct code<dbr_enum_t> : std::integral_constant<long, DBR_ENUM> {};
template <>
struct code<dbr_char_t> : std::integral_constant<long, DBR_CHAR> {};
template <>
struct code<dbr_long_t> : std::integral_constant<long, DBR_LONG> {};
template <>
struct code<dbr_double_t> : std::integral_constant<long, DBR_DOUBLE> {};

/// Double to float rounded to nearest, as the hardware does, without the undefined behaviour of
/// casting a value beyond the float range: beyond it the result is the infinity (or FLT_MAX
/// where rounding still reaches it).
inline float toFloat(double v) {
    const double overflowAt = 340282356779733661637539395458142568448.0;  // FLT_MAX + half an ulp
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
        const float big = std::fabs(v) >= overflowAt ? HUGE_VALF : FLT_MAX;
        return v < 0 ? -big : big;
    }
    return static_cast<float>(v);
}

/// One value to element type To by the library's rules: integers widen with their sign (unsigned
/// ones with zeros) and narrow to their low bits; a floating value becomes an integer by
/// truncation toward zero to a 32-bit int (NaN 0, beyond the range saturated), narrowed to the
/// low bits; double to float rounds; integer to floating gives the nearest value.
template <typename To, typename From>
inline To convert(From v) {
    static_assert(std::is_arithmetic<To>::value && std::is_arithmetic<From>::value, "numeric values");
    if constexpr (std::is_floating_point<From>::value && std::is_integral<To>::value) {
        return zelkBounds::viaInt32<To>(static_cast<double>(v));
    } else if constexpr (std::is_same<To, float>::value && std::is_same<From, double>::value) {
        return toFloat(v);
    } else {
        return static_cast<To>(v);
    }
}

/// A 40-byte text field as T: integers through strtoll with base 0 (0x hexadecimal, leading 0
/// octal), the 64-bit value narrowed to its low bits (a 64-bit parse on every platform: where
/// long has 32 bits, strtol would saturate at 2^31-1); floating targets through strtod. The
/// field may lack a terminator, so it is parsed from a terminated local copy.
template <typename T>
inline T fromText(const char* field) {
    char text[MAX_STRING_SIZE + 1];
    zelkBounds::terminatedCopy(text, field, MAX_STRING_SIZE);
    if constexpr (std::is_integral<T>::value) {
        return static_cast<T>(std::strtoll(text, nullptr, 0));
    } else {
        return convert<T>(std::strtod(text, nullptr));
    }
}

template <typename E>
inline E load(const char* values, std::size_t i) {
    E e;
    std::memcpy(&e, values + i * sizeof(E), sizeof(E));
    return e;
}

template <typename E>
inline void store(char* values, std::size_t i, E e) {
    std::memcpy(values + i * sizeof(E), &e, sizeof(E));
}

/// Element i of a value array of primitive type p (0 to 6) as T.
template <typename T>
inline T fromBuffer(const char* values, long p, std::size_t i) {
    switch (p) {
    case DBR_STRING:
        return fromText<T>(values + i * MAX_STRING_SIZE);
    case DBR_SHORT:
        return convert<T>(load<dbr_short_t>(values, i));
    case DBR_FLOAT:
        return convert<T>(load<dbr_float_t>(values, i));
    case DBR_ENUM:
        return convert<T>(load<dbr_enum_t>(values, i));
    case DBR_CHAR:
        return convert<T>(load<dbr_char_t>(values, i));
    case DBR_LONG:
        return convert<T>(load<dbr_long_t>(values, i));
    case DBR_DOUBLE:
        return convert<T>(load<dbr_double_t>(values, i));
    default:
        return T();
    }
}

/// Writes v as element i of a value array of numeric primitive type p (1 to 6).
template <typename T>
inline void toBuffer(char* values, long p, std::size_t i, T v) {
    switch (p) {
    case DBR_SHORT:
        store(values, i, convert<dbr_short_t>(v));
        break;
    case DBR_FLOAT:
        store(values, i, convert<dbr_float_t>(v));
        break;
    case DBR_ENUM:
        store(values, i, convert<dbr_enum_t>(v));
        break;
    case DBR_CHAR:
        store(values, i, convert<dbr_char_t>(v));
        break;
    case DBR_LONG:
        store(values, i, convert<dbr_long_t>(v));
        break;
    case DBR_DOUBLE:
        store(values, i, convert<dbr_double_t>(v));
        break;
    default:
        break;
    }
}

/// Copies a text into a 40-byte field: at most 39 characters of a source field of 40 bytes
/// (which may lack its terminator), always terminated.
inline void copyString(char* slot, const char* field) {
    zelkBounds::copyBounded(slot, MAX_STRING_SIZE, field, MAX_STRING_SIZE);
}

/// A value printed into a 40-byte field the way puts write string buffers; a text longer than
/// 39 characters ("%f" of 1e31, "%.15f" of 1e22) is cut to the field.
inline void printInto(char* slot, dbr_short_t v) { std::snprintf(slot, MAX_STRING_SIZE, "%d", v); }
inline void printInto(char* slot, dbr_float_t v) {
    std::snprintf(slot, MAX_STRING_SIZE, "%f", static_cast<double>(v));
}
inline void printInto(char* slot, dbr_enum_t v) { std::snprintf(slot, MAX_STRING_SIZE, "%u", v); }
inline void printInto(char* slot, dbr_char_t v) { std::snprintf(slot, MAX_STRING_SIZE, "%c", v); }
inline void printInto(char* slot, dbr_long_t v) { std::snprintf(slot, MAX_STRING_SIZE, "%d", v); }
inline void printInto(char* slot, dbr_double_t v) { std::snprintf(slot, MAX_STRING_SIZE, "%.15f", v); }

/// An element as diagnostics show it: numbers in decimal, floating values in the stream's
/// default format, an unsigned char as the character itself.
inline void show(std::ostream& os, dbr_short_t v) { os << v; }
inline void show(std::ostream& os, dbr_float_t v) { os << static_cast<double>(v); }
inline void show(std::ostream& os, dbr_enum_t v) { os << v; }
inline void show(std::ostream& os, dbr_char_t v) { os << static_cast<char>(v); }
inline void show(std::ostream& os, dbr_long_t v) { os << v; }
inline void show(std::ostream& os, dbr_double_t v) { os << v; }

/// Enumeration states as a control buffer holds them, in the GR/CTRL enum layout.
typedef char StateTexts[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];

/// Copies the state texts of a control buffer of `bytes` bytes into `out` (each bounded to 25
/// characters and terminated) and returns the state count clamped to 0..16. A buffer too short
/// for the enum layout gives no states.
inline int readStates(const db_access_val* ctrl, std::size_t bytes, StateTexts& out) {
    std::memset(out, 0, sizeof out);
    if (ctrl == nullptr || bytes < offsetof(dbr_ctrl_enum, value)) {
        return 0;
    }
    const dbr_ctrl_enum& e = ctrl->cenmval;
    for (int k = 0; k < MAX_ENUM_STATES; ++k) {
        zelkBounds::copyBounded(out[k], MAX_ENUM_STRING_SIZE, e.strs[k], MAX_ENUM_STRING_SIZE);
    }
    return zelkBounds::clampCount(e.no_str, MAX_ENUM_STATES);
}

/// The state count readStates gives, without copying the texts.
inline int stateCount(const db_access_val* ctrl, std::size_t bytes) {
    if (ctrl == nullptr || bytes < offsetof(dbr_ctrl_enum, value)) {
        return 0;
    }
    return zelkBounds::clampCount(ctrl->cenmval.no_str, MAX_ENUM_STATES);
}

/// The buffer layout a DBR type is read with: the type itself up to DBR_TIME_DOUBLE, the
/// DBR_TIME_STRING layout above it; -1 for a negative (not connected) type.
inline long readLayout(long t) {
    if (t < 0) {
        return -1;
    }
    return t > DBR_TIME_DOUBLE ? DBR_TIME_STRING : t;
}

/// How many of `wanted` elements starting at `first` a buffer of `bytes` bytes holds in layout t.
inline unsigned int fitAfter(const db_access_val* buf, long t, std::size_t bytes, unsigned int first,
                             unsigned int wanted) {
    if (buf == nullptr || t < 0 || t > LAST_BUFFER_TYPE) {
        return 0;
    }
    const std::size_t fit = zelkBuffers::elementsThatFit(t, bytes);
    if (fit <= first) {
        return 0;
    }
    return static_cast<unsigned int>(std::min<std::size_t>(wanted, fit - first));
}

/// Start of the value array of a buffer in layout t.
inline const char* valuesOf(const db_access_val* buf, long t) {
    return reinterpret_cast<const char*>(buf) + dbr_value_offset[t];
}
inline char* valuesOf(db_access_val* buf, long t) { return reinterpret_cast<char*>(buf) + dbr_value_offset[t]; }

/// Which elements a read takes from a buffer.
struct ReadSpan {
    unsigned int first = 0;      // first element of the buffer's value array
    unsigned int count = 0;      // elements to copy (before the buffer bound)
    bool shifted = false;        // the zero-count rule moved the offset
    unsigned int oldOffset = 0;  // the offset before that move
};

/// A live read takes the request count less the client offset, starting at the client offset,
/// and never more than the client count (the caller's array). An offset at or beyond the request
/// count leaves no element: the read then falls back to the request's last element. A cache read
/// takes the cache count from the request offset; a cache count of 0 copies nothing.
inline ReadSpan readSpan(const ChannelRequestMetaData& request, const ChannelRequestMetaData& client,
                         bool isCacheRequest) {
    ReadSpan s;
    const unsigned int requestCount = request.nelem;
    if (isCacheRequest) {
        s.first = request.offset;
        s.count = request.nelemCache;
    } else {
        s.first = client.offset;
        s.count = requestCount > client.offset ? requestCount - client.offset : 0;
    }
    if (s.count == 0) {
        s.shifted = true;
        s.oldOffset = s.first;
        s.first = requestCount > 0 ? requestCount - 1 : 0;
        s.count = (!isCacheRequest && requestCount > 0) ? 1 : 0;
    }
    if (!isCacheRequest) {
        s.count = std::min(s.count, client.nelem);
    }
    return s;
}

/// Which outputs a buffer's class carries.
enum class AlarmRule {
    TIME_ABOVE_20,  // types above DBR_TIME_DOUBLE are read as DBR_TIME_STRING and carry all three
    NONE_ABOVE_20   // types above DBR_TIME_DOUBLE carry nothing
};

/// Alarm status and severity of an STS or TIME buffer and the stamp of a TIME buffer, when the
/// buffer holds the structure's fixed part.
inline void readAlarm(const db_access_val* buf, long t, std::size_t bytes, dbr_short_t& alarmStatus,
                      dbr_short_t& alarmSeverity, epicsTimeStamp& ts, AlarmRule rule) {
    if (buf == nullptr || t < DBR_STS_STRING || (t > DBR_TIME_DOUBLE && rule == AlarmRule::NONE_ABOVE_20)) {
        return;
    }
    const long layout = readLayout(t);
    if (bytes < dbr_value_offset[layout]) {
        return;
    }
    const char* base = reinterpret_cast<const char*>(buf);
    std::memcpy(&alarmStatus, base + offsetof(dbr_time_string, status), sizeof alarmStatus);
    std::memcpy(&alarmSeverity, base + offsetof(dbr_time_string, severity), sizeof alarmSeverity);
    if (layout >= DBR_TIME_STRING) {
        std::memcpy(&ts, base + offsetof(dbr_time_string, stamp), sizeof ts);
    }
}

/// Copies `count` elements from element `first` of a buffer in layout t into out (numeric T),
/// converting from the buffer's primitive type; one block when it is T's own type. Returns the
/// number copied, bounded by what the buffer holds.
template <typename T>
inline unsigned int copyOut(const db_access_val* buf, long t, std::size_t bytes, unsigned int first,
                            unsigned int count, T* out) {
    const long layout = readLayout(t);
    count = fitAfter(buf, layout, bytes, first, count);
    if (count == 0) {
        return 0;
    }
    const char* values = valuesOf(buf, layout);
    const long p = layout % 7;
    if (p == code<T>::value) {
        std::memcpy(out, values + static_cast<std::size_t>(first) * sizeof(T), count * sizeof(T));
    } else {
        for (unsigned int k = 0; k < count; ++k) {
            out[k] = fromBuffer<T>(values, p, static_cast<std::size_t>(first) + k);
        }
    }
    return count;
}

/// Size in bytes of one element of a plain DBR type 0 to 6.
inline std::size_t elementSize(long p) { return dbr_value_size[p]; }

/// The put buffer holds `nelem` elements of plain type p.
inline bool putBufferHolds(const db_access_val* buf, long p, std::size_t bytes, unsigned int nelem) {
    if (nelem == 0) {
        return true;
    }
    return buf != nullptr && zelkBuffers::elementsThatFit(p, bytes) >= nelem;
}

/// One input stream for the texts of one put, in the classic locale.
class TextReader {
public:
    TextReader() { is.imbue(std::locale::classic()); }
    /// Loads a text (a field of 40 bytes, read up to its terminator) and clears the state.
    void load(const char* text, std::size_t width = MAX_STRING_SIZE) {
        char local[MAX_STRING_SIZE + 1];
        zelkBounds::copyBounded(local, sizeof local, text, std::min<std::size_t>(width, MAX_STRING_SIZE));
        is.str(local);
        is.clear();
    }
    /// Formatted extraction; false when the stream fails (no number, or one beyond the range).
    template <typename N>
    bool extract(N& out) {
        is >> out;
        return !is.fail() && !is.bad();
    }

private:
    std::istringstream is;
};

/// A text trimmed of leading and trailing blanks into a 40-byte field; an empty or all-blank text
/// becomes "isEmpty".
inline void trimmed(const char* field, char (&out)[PVNAME_SIZE]) {
    char local[MAX_STRING_SIZE + 1];
    zelkBounds::terminatedCopy(local, field, MAX_STRING_SIZE);
    Helper().removeLeadingAndTrailingSpaces(local, out);
}

/// What the numeric and the string converters' text puts word or rule differently.
struct TextPutForm {
    const char* longFirst;    ///< first line of a long element's warning, up to the index
    bool emptyCharWarns;      ///< an empty text into a char buffer is warned of (else it writes 0)
    const char* enumLast;     ///< the enumeration warning after the quoted text
    const char* enumOptions;  ///< the heading of the state list under it
};

/// Which warning a position line opens: that of an empty text into a char buffer, or any other.
enum class TextWarning { ELEMENT, EMPTY_CHAR };

struct TextPutResult {
    bool allConverted;
    bool enumIndexBeyond;  ///< an enumeration element was a number at or beyond the states
};

/// Parses nelem texts (textAt(i)) into values, the put buffer's elements of primitive type p
/// (DBR_STRING..DBR_DOUBLE); an enumeration takes one of the noStates states by its text or its
/// index. An element that fails keeps its content and is warned of: position(line, kind) opens
/// the block, printStates() ends an enumeration's.
template <typename TextAt, typename Position, typename PrintStates>
TextPutResult putTextElements(char* values, long p, unsigned int nelem, TextAt textAt, const StateTexts& states,
                              int noStates, const TextPutForm& form, Position position, PrintStates printStates) {
    TextReader reader;
    TextPutResult result = {true, false};

    // The warning of one numeric element; the text as given, not trimmed.
    auto warn = [&](int line, unsigned int i, const char* text, const char* first, const char* last) {
        char shown[MAX_STRING_SIZE + 1];
        zelkBounds::terminatedCopy(shown, text, MAX_STRING_SIZE);
        position(line, TextWarning::ELEMENT);
        std::cout << first << i << " of " << nelem << " !! " << std::endl;
        std::cout << "***WARNING*** COULD NOT CONVERT: " << shown << last << std::endl;
        result.allConverted = false;
    };
    // Extracts one number of the tag's type and writes it to slot i, or warns.
    auto number = [&](auto tag, unsigned int i, const char* text, const char* first, const char* last) {
        decltype(tag) v{};
        reader.load(text);
        if (reader.extract(v)) {
            store(values, i, v);
        } else {
            warn(__LINE__, i, text, first, last);
        }
    };

    for (unsigned int i = 0; i < nelem; ++i) {
        const char* text = textAt(i);
        switch (p) {
        case DBR_STRING:
            copyString(values + static_cast<std::size_t>(i) * MAX_STRING_SIZE, text);
            break;
        case DBR_SHORT:
            number(dbr_short_t(), i, text, "***WARNING*** NO STRING TO DBR_SHORT CONVERSION for ELEMENT ",
                   " TO SHORT; PUT REQUEST NOT MADE!");
            break;
        case DBR_FLOAT:
            number(dbr_float_t(), i, text, "***WARNING*** NO STRING TO DBR_FLOAT CONVERSION for ELEMENT ",
                   " TO FLOAT; PUT REQUEST NOT MADE!");
            break;
        case DBR_LONG:
            number(dbr_long_t(), i, text, form.longFirst, " TO LONG; PUT REQUEST NOT MADE!");
            break;
        case DBR_DOUBLE:
            number(dbr_double_t(), i, text, "***WARNING*** NO STRING TO DBR_DOUBLE CONVERSION for ELEMENT ",
                   " TO DOUBLE; PUT REQUEST NOT MADE!");
            break;
        case DBR_CHAR: {
            char ch = 0;
            reader.load(text);
            if (reader.extract(ch)) {
                store(values, i, static_cast<dbr_char_t>(ch));
            } else if (!form.emptyCharWarns || text[0] != '\0') {
                store(values, i, static_cast<dbr_char_t>(text[0]));  // a text of blanks: the blank
            } else {
                // An empty element: its text, printed below, is empty too.
                position(__LINE__, TextWarning::EMPTY_CHAR);
                std::cout << "***WARNING*** NO STRING TO DBR_CHAR CONVERSION for ELEMENT index " << i
                          << " in array of length " << nelem << ", i.e., with index range [0-" << nelem - 1 << "] "
                          << " !! " << std::endl;
                std::cout << "***WARNING*** COULD NOT CONVERT: " << " TO UNSIGNED CHAR; PUT REQUEST NOT MADE!"
                          << std::endl;
                result.allConverted = false;
            }
            break;
        }
        case DBR_ENUM: {
            char name[PVNAME_SIZE];
            trimmed(text, name);
            int match = -1;
            for (int k = 0; k < noStates; ++k) {
                if (std::strcmp(name, states[k]) == 0) {
                    match = k;
                    break;
                }
            }
            if (match >= 0) {
                store(values, i, static_cast<dbr_enum_t>(match));
                break;
            }
            dbr_enum_t index = 0;
            reader.load(name, sizeof name);
            const bool isNumber = reader.extract(index);
            if (isNumber && (index == 0 || index < noStates)) {
                store(values, i, index);
                break;
            }
            if (isNumber) {
                result.enumIndexBeyond = true;
            }
            position(__LINE__, TextWarning::ELEMENT);
            std::cout << "***WARNING*** NO STRING TO DBR_ENUM MATCHING for ELEMENT " << i << " of " << nelem << " !! "
                      << std::endl;
            std::cout << "***WARNING*** COULD NOT CONVERT: '" << name << form.enumLast << std::endl;
            std::cout << form.enumOptions << std::endl;
            printStates();
            result.allConverted = false;
            break;
        }
        default:
            break;
        }
    }
    return result;
}

/// The short read forms of converter D into elements E: the stamp, and the alarm outputs, that
/// the caller does not ask for are read into locals.
template <typename D, typename E>
class ShortReads {
public:
    int get(unsigned int handle, E* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, bool isCacheRequest) {
        epicsTimeStamp ts;
        return static_cast<D*>(this)->get(handle, val, alarmStatus, alarmSeverity, ts, isCacheRequest);
    }
    int get(unsigned int handle, E* val, bool isCacheRequest) {
        dbr_short_t alarmStatus;
        dbr_short_t alarmSeverity;
        epicsTimeStamp ts;
        return static_cast<D*>(this)->get(handle, val, alarmStatus, alarmSeverity, ts, isCacheRequest);
    }
};

}  // namespace zelkElement

/// Converter between a channel record's request buffers and an array of numeric CTYPE.
template <typename CTYPE>
class Transpose : public zelkElement::ShortReads<Transpose<CTYPE>, CTYPE> {
    static_assert(std::is_arithmetic<CTYPE>::value, "numeric element types; dbr_string_t has its own class");

public:
    using zelkElement::ShortReads<Transpose<CTYPE>, CTYPE>::get;
    Transpose() : useHandleHelper(true) {}
    ~Transpose() {}

    /// Copies the record's data into val: a live read (isCacheRequest false) takes the request
    /// count less the client offset from the client offset, at most the client count; a cache
    /// read takes the cache count from the request offset. The alarm outputs and stamp come from
    /// the buffer's class (-1, -1 and 0 where it carries none) and a live read stores them in the
    /// record. IZELK_NORMAL, EZELK_INVALID_HANDLE, or EZELK_INVALID_SWITCH_CASE for a client type
    /// outside DBR_STRING..DBR_DOUBLE. No more than maxElements (the room in val) are written.
    int get(unsigned int handle, CTYPE* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts, bool isCacheRequest, unsigned int maxElements = UINT_MAX);
    /// get's copy from the record found, under the caller's hold of the registry lock; the
    /// alarm outputs are not stored in the record.
    int getFrom(const Conduit& c, CTYPE* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                epicsTimeStamp& ts, bool isCacheRequest, unsigned int maxElements = UINT_MAX);

    /// Writes the put's element count of val into the put buffer in the put's DBR type (as text
    /// for a string buffer). cdt is CTYPE's own code, or ZELK_STRING when val holds 40-byte
    /// strings. An enumeration buffer takes only indices below its state count (else nothing is
    /// written: EZELK_INVALID_ENUM_INDEX). EZELK_INVALID_SWITCH_CASE for an unknown client or
    /// buffer type, EZELK_BADCOUNT when the put buffer cannot hold the put's count.
    int put(unsigned int handle, const CTYPE* val, const chtype cdt);
    /// put on the record found, under the caller's hold of the registry lock.
    int putInto(const Conduit& c, const CTYPE* val, const chtype cdt);
    /// Whether putInto of the one element v, into the put buffer of record c as the put
    /// description `request` has it, writes it without a line and without a failure: a numeric
    /// buffer that holds it and, for an enumeration, an index below the state count. Under the
    /// caller's hold.
    static bool putsOneQuietly(const Conduit& c, const ChannelRequestMetaData& request, CTYPE v);

    /// The same from a union array whose values are of type cdt. Into an enumeration buffer
    /// every value is written and each is checked: EZELK_INVALID_ENUM_INDEX when any fails.
    int put(unsigned int handle, const ZELK_DATATYPE_UNION* val, const chtype cdt);

    /// Parses the put's element count of strings into the put buffer in its DBR type; an
    /// enumeration buffer takes a state's text or its index. Elements that fail are reported and
    /// keep their earlier content: EZELK_INVALID_ENUM_INDEX when one was a number beyond the
    /// states, else EZELK_NO_CONVERT; IZELK_NORMAL when all converted.
    int putString(unsigned int handle, const dbr_string_t* val);

private:
    /// The record by handle, under the caller's hold of the registry lock.
    zelkConduit_set_by_handle::iterator findRecord(unsigned int handle) {
        return useHandleHelper ? handleHelper.getIterFromHandle(handle) : zelkFindHandle(handle);
    }
    bool found(zelkConduit_set_by_handle::iterator it) const { return it != cs.get<by_handle>().end(); }
    /// The record of a put, under the caller's hold of the registry lock, with its put buffer,
    /// count and type taken into the members; nullptr (reported) for an unknown handle.
    const Conduit* openPut(unsigned int handle) {
        const zelkConduit_set_by_handle::iterator it = findRecord(handle);
        if (!found(it)) {
            zelkStatus.report(EZELK_INVALID_HANDLE);
            return nullptr;
        }
        const Conduit& c = *it;
        PVDataL = c.putBuffer;
        nelem = c.channelRequestMetaPrimitive.nelem;
        dbrTypeRequest_DataBuffer = c.channelRequestMetaPrimitive.dbrDataType;
        return &c;
    }

    /// The six lines of an unknown client type (client true) or buffer type.
    void reportSwitch(int line, const char* signature, bool client, long type);
    /// Prints the state list "'<text>' [k]; " of n states on one line.
    void printStates(int n) const;
    /// The put's text elements, each a 40-byte field, parsed into the record's put buffer.
    template <typename TextAt>
    int putTexts(unsigned int handle, TextAt textAt);
    /// Element i of the put into the numeric put buffer (type p); one block when p is CTYPE's own.
    void writeNumbers(long p, const CTYPE* val, unsigned int n);

    HandleHelper handleHelper;
    CTYPE* val = nullptr;
    int status = IZELK_NORMAL;
    ZELKStatus zelkStatus;
    ZELKDataTypeCode zelkDataTypeCode;
    db_access_val* PVDataL = nullptr;
    unsigned int nelem = 0;
    unsigned int offset = 0;
    chtype dbrTypeRequest_DataBuffer = TYPENOTCONN;
    chtype dbrTypeRequest_CtrlBuffer = TYPENOTCONN;
    chtype _dataTypeClient = TYPENOTCONN;
    zelkElement::StateTexts stig = {};
    bool useHandleHelper;
};

/// Converter between a channel record's request buffers and arrays of 40-character strings.
template <>
class Transpose<dbr_string_t> : public zelkElement::ShortReads<Transpose<dbr_string_t>, dbr_string_t> {
public:
    using zelkElement::ShortReads<Transpose<dbr_string_t>, dbr_string_t>::get;
    Transpose() {}
    ~Transpose() {}

    /// One text per element of the data buffer ("%d", "%f", "%u" for char, "%.15f", an
    /// enumeration as its state text), counted as the numeric read counts; alarm outputs and
    /// stamp from the buffer's class (0, 0 and 0 where it carries none), stored in the record for
    /// a live read. IZELK_NORMAL or EZELK_INVALID_HANDLE. At most maxElements texts are written.
    int get(unsigned int handle, dbr_string_t* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts, bool isCacheRequest, unsigned int maxElements = UINT_MAX);

    /// String control data (DBR_CTRL_STRING only) with its alarm status and severity; nothing is
    /// stored in the record. IZELK_NORMAL or EZELK_INVALID_HANDLE.
    int getCtrl(unsigned int handle, dbr_string_t* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                bool isCacheRequest);

    /// Parses the put's element count of texts into the put buffer in its own type, an
    /// enumeration by state text or index. IZELK_NORMAL, EZELK_NO_CONVERT when an element did not
    /// convert (it keeps its earlier content), or EZELK_INVALID_HANDLE.
    int putString(unsigned int handle, const dbr_string_t* val);
    /// The same with the texts in the `str` members of a union array.
    int putString(unsigned int handle, const ZELK_DATATYPE_UNION* val);

private:
    template <typename TextAt>
    int putTexts(unsigned int handle, TextAt textAt, bool unionForm);

    int status = IZELK_NORMAL;
    ZELKStatus zelkStatus;
    db_access_val* PVDataL = nullptr;
    unsigned int nelem = 0;
    unsigned int offset = 0;
    chtype dbrTypeRequest_DataBuffer = TYPENOTCONN;
    chtype dbrTypeRequest_CtrlBuffer = TYPENOTCONN;
    chtype _dataTypeClient = TYPENOTCONN;
    zelkElement::StateTexts stig = {};
};

/// Reads a channel record's data buffer into a union array without conversion.
template <>
class Transpose<ZELK_DATATYPE_UNION> {
public:
    Transpose() {}
    ~Transpose() {}

    /// Element k of val receives buffer element offset + k in the member of the buffer's
    /// primitive type (counted as the numeric read counts); alarm outputs and stamp by class, for
    /// buffer types up to DBR_TIME_DOUBLE. IZELK_NORMAL or EZELK_INVALID_HANDLE.
    int get(unsigned int handle, ZELK_DATATYPE_UNION* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts, bool isCacheRequest);

private:
    int status = IZELK_NORMAL;
    ZELKStatus zelkStatus;
    db_access_val* PVDataL = nullptr;
    unsigned int nelem = 0;
    unsigned int offset = 0;
    chtype dbrTypeRequest_DataBuffer = TYPENOTCONN;
    chtype _dataTypeClient = TYPENOTCONN;
    zelkElement::StateTexts stig = {};
};

// --- the numeric converter --------------------------------------------------------------------

template <typename CTYPE>
int Transpose<CTYPE>::get(unsigned int handle, CTYPE* _val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                          epicsTimeStamp& ts, bool isCacheRequest, unsigned int maxElements) {
    {
        RegistryLock lock;
        const zelkConduit_set_by_handle::iterator it = findRecord(handle);
        if (!found(it)) {
            zelkStatus.report(EZELK_INVALID_HANDLE);
            return EZELK_INVALID_HANDLE;
        }
        const int s = getFrom(*it, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, maxElements);
        if (s != IZELK_NORMAL) {
            return s;
        }
    }
    // After the copy, outside its hold: setSTS takes the lock for its own store.
    if (!isCacheRequest) {
        handleHelper.setSTS(handle, alarmStatus, alarmSeverity, ts);
    }
    return IZELK_NORMAL;
}

template <typename CTYPE>
int Transpose<CTYPE>::getFrom(const Conduit& c, CTYPE* _val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                              epicsTimeStamp& ts, bool isCacheRequest, unsigned int maxElements) {
    {
        PVDataL = c.dataBuffer;
        const zelkElement::ReadSpan span =
            zelkElement::readSpan(c.channelRequestMetaData, c.channelRequestMetaDataClient, isCacheRequest);
        offset = span.first;
        nelem = std::min(span.count, maxElements);
        if (span.shifted) {
            ZELK_POSITION("transpose", "//", "Transpose<CTYPE>::get()");
            std::cout << "Something funny with the offset; hence will read last element only!" << std::endl;
            std::cout << "Changing offset from=" << span.oldOffset << " to=" << offset << std::endl;
        }
        dbrTypeRequest_DataBuffer = c.channelRequestMetaData.dbrDataType;
        _dataTypeClient = c.channelRequestMetaDataClient.dataType;

        ts.secPastEpoch = 0;
        ts.nsec = 0;
        alarmStatus = -1;
        alarmSeverity = -1;

        if (_dataTypeClient < DBR_STRING || _dataTypeClient > DBR_DOUBLE) {
            ZELK_POSITION("transpose", "/", "Transpose<CTYPE>::get()");
            std::cout << "Datatype requested " << zelkDbrTypeText(_dataTypeClient)
                      << " is not within allowed range: " << std::endl;
            std::cout << "DBR_STRING <= dataType <= DBR_DOUBLE" << std::endl;
            std::cout << "ZELK ERROR: EZELK_INVALID_SWITCH_CASE" << std::endl;
            return EZELK_INVALID_SWITCH_CASE;
        }

        const std::size_t bytes = c.channelRequestMetaData.byteSize;
        nelem = zelkElement::copyOut(PVDataL, dbrTypeRequest_DataBuffer, bytes, offset, nelem, _val);
        zelkElement::readAlarm(PVDataL, dbrTypeRequest_DataBuffer, bytes, alarmStatus, alarmSeverity, ts,
                               zelkElement::AlarmRule::TIME_ABOVE_20);
    }
    return IZELK_NORMAL;
}

template <typename CTYPE>
void Transpose<CTYPE>::reportSwitch(int line, const char* signature, bool client, long type) {
    std::cout << "ERROR: " << zelkElement::headerPath() << "/" << line << "/" << signature << std::endl;
    zelkStatus.report(EZELK_INVALID_SWITCH_CASE);
    std::cout << (client ? "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=" : "SWITCH STATMENT NOT MEANT FOR DATATYPE=")
              << type << std::endl;
    std::cout << zelkDataTypeCode.message(static_cast<int>(type)) << std::endl;
    std::cout << "ABORTING DATA CONVERTION TO LOCAL putBuffer" << std::endl;
    std::cout << "LIKELY THAT THE DATA_TYPE WAS NOT MADE KNOWN IN THE INPUT PARAMETERS" << std::endl;
}

template <typename CTYPE>
void Transpose<CTYPE>::printStates(int n) const {
    for (int k = 0; k < n; ++k) {
        std::cout << "'" << stig[k] << "' " << "[" << k << "]" << "; ";
    }
    std::cout << std::endl;
}

template <typename CTYPE>
void Transpose<CTYPE>::writeNumbers(long p, const CTYPE* _val, unsigned int n) {
    char* values = reinterpret_cast<char*>(PVDataL);
    if (n == 0) {
        return;  // an empty put may come with no array at all
    }
    if (p == zelkElement::code<CTYPE>::value) {
        std::memcpy(values, _val, n * sizeof(CTYPE));
        return;
    }
    for (unsigned int i = 0; i < n; ++i) {
        zelkElement::toBuffer(values, p, i, _val[i]);
    }
}

template <typename CTYPE>
int Transpose<CTYPE>::put(unsigned int handle, const CTYPE* _val, const chtype cdt) {
    RegistryLock lock;  // until the last element is written: a reconnection may replace the buffers
    const Conduit* const record = openPut(handle);
    if (record == nullptr) {
        status = IZELK_NORMAL;
        return EZELK_INVALID_HANDLE;
    }
    return putInto(*record, _val, cdt);
}

template <typename CTYPE>
bool Transpose<CTYPE>::putsOneQuietly(const Conduit& c, const ChannelRequestMetaData& request, CTYPE v) {
    const long p = request.dbrDataType;
    if (p < DBR_SHORT || p > DBR_DOUBLE || request.nelem != 1) {
        return false;
    }
    if (p == DBR_ENUM) {
        const int n = zelkElement::stateCount(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize);
        if (n > 0 && zelkElement::convert<dbr_enum_t>(v) >= n) {
            return false;
        }
    }
    return zelkElement::putBufferHolds(c.putBuffer, p, request.byteSize, 1);
}

template <typename CTYPE>
int Transpose<CTYPE>::putInto(const Conduit& c, const CTYPE* _val, const chtype cdt) {
    static const char* const signature = "Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)";
    status = IZELK_NORMAL;
    const unsigned int handle = c.handle;
    PVDataL = c.putBuffer;
    nelem = c.channelRequestMetaPrimitive.nelem;
    dbrTypeRequest_DataBuffer = c.channelRequestMetaPrimitive.dbrDataType;
    const long p = dbrTypeRequest_DataBuffer;

    if (p == DBR_ENUM) {
        const int n = zelkElement::readStates(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize, stig);
        if (n > 0) {
            for (unsigned int i = 0; i < nelem; ++i) {
                const dbr_enum_t index = zelkElement::convert<dbr_enum_t>(_val[i]);
                if (index >= n) {
                    std::cout << zelkElement::headerPath() << "//" << __LINE__ << "//" << signature << std::endl;
                    zelkStatus.report(EZELK_INVALID_ENUM_INDEX);
                    zelkElement::show(std::cout, _val[i]);
                    std::cout << " is not a a valid enum index " << std::endl;
                    std::cout << "VALID STRING [ENUM] OPTIONS ARE: " << std::endl;
                    printStates(n);
                    return EZELK_INVALID_ENUM_INDEX;
                }
            }
        }
    }
    if (p < DBR_STRING || p > DBR_DOUBLE) {
        reportSwitch(__LINE__, signature, false, p);
        return EZELK_INVALID_SWITCH_CASE;
    }
    if (cdt < DBR_STRING || cdt > DBR_DOUBLE) {
        reportSwitch(__LINE__, signature, true, cdt);
        return EZELK_INVALID_SWITCH_CASE;
    }
    if (cdt == ZELK_STRING && p != DBR_STRING) {
        // val holds 40-byte strings here (the caller's declaration), parsed by the buffer's type.
        status = putString(handle, reinterpret_cast<const dbr_string_t*>(_val));
        return status;
    }
    if (!zelkElement::putBufferHolds(PVDataL, p, c.channelRequestMetaPrimitive.byteSize, nelem)) {
        return EZELK_BADCOUNT;
    }
    if (p == DBR_STRING) {
        char* slots = reinterpret_cast<char*>(PVDataL);
        if (cdt == ZELK_STRING) {
            const dbr_string_t* texts = reinterpret_cast<const dbr_string_t*>(_val);
            for (unsigned int i = 0; i < nelem; ++i) {
                zelkElement::copyString(slots + i * MAX_STRING_SIZE, texts[i]);
            }
        } else {
            for (unsigned int i = 0; i < nelem; ++i) {
                zelkElement::printInto(slots + i * MAX_STRING_SIZE, _val[i]);
            }
        }
        return status;
    }
    writeNumbers(p, _val, nelem);
    return status;
}

template <typename CTYPE>
int Transpose<CTYPE>::put(unsigned int handle, const ZELK_DATATYPE_UNION* _val, const chtype cdt) {
    static const char* const signature = "Transpose<CTYPE>::put()";
    status = IZELK_NORMAL;
    RegistryLock lock;  // until the last element is written: a reconnection may replace the buffers
    const Conduit* const record = openPut(handle);
    if (record == nullptr) {
        return EZELK_INVALID_HANDLE;
    }
    const Conduit& c = *record;
    const long p = dbrTypeRequest_DataBuffer;

    if (p < DBR_STRING || p > DBR_DOUBLE) {
        reportSwitch(__LINE__, signature, false, p);
        return EZELK_INVALID_SWITCH_CASE;
    }
    if (cdt < ZELK_STRING || cdt > ZELK_DOUBLE) {
        reportSwitch(__LINE__, signature, true, cdt);
        return EZELK_INVALID_SWITCH_CASE;
    }
    if (cdt == ZELK_STRING && p != DBR_STRING) {
        status = putTexts(handle, [_val](unsigned int i) { return _val[i].str; });
        return status;
    }
    int n = 0;
    if (p == DBR_ENUM) {
        n = zelkElement::readStates(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize, stig);
    }
    if (!zelkElement::putBufferHolds(PVDataL, p, c.channelRequestMetaPrimitive.byteSize, nelem)) {
        return EZELK_BADCOUNT;
    }
    char* values = reinterpret_cast<char*>(PVDataL);

    if (p == DBR_STRING) {
        for (unsigned int i = 0; i < nelem; ++i) {
            char* slot = values + i * MAX_STRING_SIZE;
            const ZELK_DATATYPE_UNION& e = _val[i];
            switch (cdt) {
            case ZELK_STRING:
                zelkElement::copyString(slot, e.str);
                break;
            case ZELK_SHORT:
                zelkElement::printInto(slot, e.s);
                break;
            case ZELK_FLOAT:
                zelkElement::printInto(slot, e.f);
                break;
            case ZELK_ENUM:
                zelkElement::printInto(slot, e.us);
                break;
            case ZELK_CHAR:
                zelkElement::printInto(slot, e.ch);
                break;
            case ZELK_LONG:
                zelkElement::printInto(slot, e.l);
                break;
            default:
                zelkElement::printInto(slot, e.d);
                break;
            }
        }
        return IZELK_NORMAL;
    }

    for (unsigned int i = 0; i < nelem; ++i) {
        const ZELK_DATATYPE_UNION& e = _val[i];
        CTYPE v = CTYPE();
        bool fails = false;  // the enumeration index check, by the member's type
        switch (cdt) {
        case ZELK_SHORT:
            v = zelkElement::convert<CTYPE>(e.s);
            fails = e.s < 0 || e.s >= n;
            break;
        case ZELK_FLOAT:
            v = zelkElement::convert<CTYPE>(e.f);
            fails = e.f < 0 || zelkElement::convert<dbr_enum_t>(e.f) >= n;
            break;
        case ZELK_ENUM:
            v = zelkElement::convert<CTYPE>(e.us);
            fails = e.us >= n;
            break;
        case ZELK_CHAR:
            v = zelkElement::convert<CTYPE>(e.ch);
            fails = e.ch >= n;
            break;
        case ZELK_LONG:
            v = zelkElement::convert<CTYPE>(e.l);
            fails = e.l < 0 || static_cast<dbr_enum_t>(e.l) >= n;
            break;
        default:
            v = zelkElement::convert<CTYPE>(e.d);
            fails = e.d < 0 || zelkElement::convert<dbr_enum_t>(e.d) >= n;
            break;
        }
        zelkElement::toBuffer(values, p, i, v);
        if (p == DBR_ENUM && fails) {
            status = EZELK_INVALID_ENUM_INDEX;
        }
    }
    return status;
}

template <typename CTYPE>
int Transpose<CTYPE>::putString(unsigned int handle, const dbr_string_t* _val) {
    // The result reads `status` for an index beyond the states; a 1032 left by an earlier call
    // must not turn a plain text failure of this one into 1032.
    status = IZELK_NORMAL;
    return putTexts(handle, [_val](unsigned int i) { return _val[i]; });
}

template <typename CTYPE>
template <typename TextAt>
int Transpose<CTYPE>::putTexts(unsigned int handle, TextAt textAt) {
    RegistryLock lock;  // until the last element is written: a reconnection may replace the buffers
    const Conduit* const record = openPut(handle);
    if (record == nullptr) {
        return EZELK_INVALID_HANDLE;
    }
    const Conduit& c = *record;
    const long p = dbrTypeRequest_DataBuffer;

    int n = 0;
    if (p == DBR_ENUM) {
        n = zelkElement::readStates(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize, stig);
    }
    if (p < DBR_STRING || p > DBR_DOUBLE) {
        return IZELK_NORMAL;  // no caller passes such a buffer; nothing to convert
    }
    if (!zelkElement::putBufferHolds(PVDataL, p, c.channelRequestMetaPrimitive.byteSize, nelem)) {
        return EZELK_BADCOUNT;
    }
    static const zelkElement::TextPutForm form = {
        "***WARNING*** NO STRING TO DBR_LONG CONVERSION for ELEMENT ", true,
        "' TO A VALID ENUM; PUT REQUEST NOT MADE!", "VALID STRING [ENUM] OPTIONS ARE: "};
    auto position = [](int line, zelkElement::TextWarning kind) {
        if (kind == zelkElement::TextWarning::EMPTY_CHAR) {
            std::cout << zelkElement::headerPath() << "//" << "Transpose<CTYPE>::putString" << "//" << line
                      << std::endl;
        } else {
            std::cout << "Transpose<CTYPE>::putString" << line << std::endl;
        }
    };
    const zelkElement::TextPutResult r = zelkElement::putTextElements(
        reinterpret_cast<char*>(PVDataL), p, nelem, textAt, stig, n, form, position, [this, n] { printStates(n); });
    if (r.enumIndexBeyond) {
        status = EZELK_INVALID_ENUM_INDEX;
    }
    const bool allConverted = r.allConverted;
    if (allConverted) {
        return IZELK_NORMAL;
    }
    return status == EZELK_INVALID_ENUM_INDEX ? EZELK_INVALID_ENUM_INDEX : EZELK_NO_CONVERT;
}

extern template class Transpose<dbr_short_t>;
extern template class Transpose<dbr_float_t>;
extern template class Transpose<dbr_enum_t>;
extern template class Transpose<dbr_char_t>;
extern template class Transpose<dbr_long_t>;
extern template class Transpose<dbr_double_t>;

#endif  // ZELK_TRANSPOSE_H
