///
/// \file    zelkConvert.h
/// \brief   ZELKConvert<T>: how one element of a ZELK_DATATYPE_UNION array, held in a given
///          ZELK_DATATYPE, reads as another numeric type or as text. The value records build their
///          element accessors on it.
///
#ifndef ZELK_CONVERT_H
#define ZELK_CONVERT_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <type_traits>

#include <db_access.h>

#include "zelkBounds.h"
#include "zelkDataTypes.h"

namespace zelkConvertDetail {

/// A floating value (or a parsed text) as the integer or floating target T. Narrow targets go by
/// way of a 32-bit int and keep its low bits; int and long long truncate toward zero; the unsigned
/// 32- and 64-bit targets take the bits of the signed 64-bit truncation below 2^63 and the unsigned
/// truncation above it. NaN and values beyond a target's range go through the checked helpers.
template <typename T>
inline T fromFloating(double v) {
    if constexpr (std::is_floating_point<T>::value) {
        return static_cast<T>(v);
    } else if constexpr (sizeof(T) < sizeof(int)) {
        return zelkBounds::viaInt32<T>(v);
    } else if constexpr (std::is_signed<T>::value) {
        return zelkBounds::toInteger<T>(v);
    } else {
        unsigned long long bits;
        if (v < 9223372036854775808.0) {
            bits = static_cast<unsigned long long>(zelkBounds::toInteger<long long>(v));
        } else {
            bits = zelkBounds::toInteger<unsigned long long>(v);
        }
        return static_cast<T>(bits);  // for unsigned int: the low 32 bits
    }
}

/// Clamps a state count to the 16 state strings an EPICS enumeration can carry.
inline int clampStates(long noStr) {
    return zelkBounds::clampCount(noStr, MAX_ENUM_STATES);
}

}  // namespace zelkConvertDetail

/// One-element converter. The result lives in `returnVal` and stays valid until the next call on
/// the same object, so one converter belongs to one thread at a time; nothing is allocated.
template <typename CTYPE>
class ZELKConvert {
public:
    CTYPE returnVal[1];

    ZELKConvert() : returnVal() {}

    /// Element `index` of `val`, read as type `dt`, as CTYPE (numeric CTYPE only).
    CTYPE* get(unsigned int index, int dt, const ZELK_DATATYPE_UNION* val) {
        static_assert(std::is_arithmetic<CTYPE>::value, "get converts to numeric types only");
        const ZELK_DATATYPE_UNION& e = val[index];
        switch (dt) {
        case ZELK_STRING: {
            // strtod reads to a terminator, which a 40-byte field from the network may lack.
            char text[MAX_STRING_SIZE + 1];
            zelkBounds::terminatedCopy(text, e.str, MAX_STRING_SIZE);
            returnVal[0] = zelkConvertDetail::fromFloating<CTYPE>(std::strtod(text, nullptr));
            break;
        }
        case ZELK_SHORT:
            returnVal[0] = static_cast<CTYPE>(e.s);
            break;
        case ZELK_FLOAT:
            returnVal[0] = zelkConvertDetail::fromFloating<CTYPE>(e.f);
            break;
        case ZELK_ENUM:
            returnVal[0] = static_cast<CTYPE>(e.us);
            break;
        case ZELK_CHAR:
            returnVal[0] = static_cast<CTYPE>(e.ch);
            break;
        case ZELK_LONG:
            returnVal[0] = static_cast<CTYPE>(e.l);
            break;
        case ZELK_DOUBLE:
            returnVal[0] = zelkConvertDetail::fromFloating<CTYPE>(e.d);
            break;
        case ZELK_NO_ACCESS:
        case ZELK_INVALID_DATATYPE:
        case ZELK_NOT_REQUESTED:
        case ZELK_NOT_SHOWN:
        case ZELK_TYPENOTCONN:
            returnVal[0] = 0;
            break;
        default:
            std::cout << "zelkConvert" << "/" << __LINE__ << "/"
                      << "ZELKConvert<CTYPE>::get(index, dt, val[])"
                      << " ZELK INTERNAL ERROR: Unknown dataType: " << dt << " " << std::endl;
            returnVal[0] = 0;
            break;
        }
        return returnVal;
    }

    /// A single element of type `dt`, converted as element 0.
    CTYPE* get(int dt, ZELK_DATATYPE_UNION val) { return get(0, dt, &val); }

    /// Element `index` of `val`, read as type `dt`, as text (CTYPE = dbr_string_t only). Numbers
    /// that need more than 39 characters ("%f" of 1e300) are cut to the field.
    CTYPE* getString(unsigned int index, int dt, const ZELK_DATATYPE_UNION* val) {
        static_assert(std::is_same<CTYPE, dbr_string_t>::value, "getString writes dbr_string_t");
        const ZELK_DATATYPE_UNION& e = val[index];
        char* out = returnVal[0];
        switch (dt) {
        case ZELK_STRING:
            zelkBounds::copyBounded(out, MAX_STRING_SIZE, e.str, MAX_STRING_SIZE);
            break;
        case ZELK_SHORT:
            std::snprintf(out, MAX_STRING_SIZE, "%d", e.s);
            break;
        case ZELK_FLOAT:
            std::snprintf(out, MAX_STRING_SIZE, "%f", static_cast<double>(e.f));
            break;
        case ZELK_ENUM:
            std::snprintf(out, MAX_STRING_SIZE, "%u", static_cast<unsigned int>(e.us));
            break;
        case ZELK_CHAR:
            std::snprintf(out, MAX_STRING_SIZE, "%u", static_cast<unsigned int>(e.ch));
            break;
        case ZELK_LONG:
            std::snprintf(out, MAX_STRING_SIZE, "%d", static_cast<int>(e.l));
            break;
        case ZELK_DOUBLE:
            std::snprintf(out, MAX_STRING_SIZE, "%.15f", e.d);
            break;
        default:
            std::snprintf(out, MAX_STRING_SIZE, "0");
            break;
        }
        return returnVal;
    }

    /// A single element of type `dt` as text.
    CTYPE* getString(int dt, ZELK_DATATYPE_UNION val) { return getString(0, dt, &val); }

    /// Element `index`, an enumeration value, as its state string from `stig` (the channel's
    /// `noStr` states, 26 bytes each). A value outside the states, or states that are all empty,
    /// give the number instead; a value outside the states also prints a warning.
    CTYPE* getStringFromEnum(unsigned int index, long noStr, const ZELK_DATATYPE_UNION* val,
                             const char stig[][MAX_ENUM_STRING_SIZE]) {
        static_assert(std::is_same<CTYPE, dbr_string_t>::value,
                      "getStringFromEnum writes dbr_string_t");
        // A count from a server or a caller beyond 16 would index past the state table.
        const int n = zelkConvertDetail::clampStates(noStr);
        const unsigned short v = val[index].us;
        char* out = returnVal[0];

        int empty = 0;
        for (int k = 0; k < n; ++k) {
            if (stig[k][0] == '\0') {
                ++empty;
            }
        }
        if (v < n && empty < n) {
            zelkBounds::copyBounded(out, MAX_STRING_SIZE, stig[v], MAX_ENUM_STRING_SIZE);
            return returnVal;
        }
        std::snprintf(out, MAX_STRING_SIZE, "%d", static_cast<int>(v));
        if (v < n) {
            return returnVal;
        }
        std::cout << "*** WARNING FROM " << "ZELKConvert<CTYPE>::getStringFromEnum(indx, noStr, val, stig)"
                  << " *** " << std::endl;
        std::cout << "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES" << std::endl;
        std::cout << "VALUE (unsigned short) = " << v << std::endl;
        std::cout << "NO OF ENUMERATED STRINGS = " << n << " WITH VALUES: " << std::endl;
        for (int k = 0; k < n; ++k) {
            char state[MAX_ENUM_STRING_SIZE + 1];
            zelkBounds::terminatedCopy(state, stig[k], MAX_ENUM_STRING_SIZE);
            std::cout << state << " [" << k << "]  ";
        }
        std::cout << std::endl;
        return returnVal;
    }
};

#endif  // ZELK_CONVERT_H
