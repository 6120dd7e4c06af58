///
/// \file    zelkBounds.h
/// \brief   The one place where fixed-width text is copied and where floating values are narrowed
///          to integers. Texts from the network or a caller may arrive without a terminator, and a
///          NaN or out-of-range double cast straight to an integer is undefined behaviour.
///
#ifndef ZELK_BOUNDS_H
#define ZELK_BOUNDS_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zelkBounds {

/// Length of a text stored in a field of `width` bytes: stops at the terminator or at the width.
inline std::size_t boundedLength(const char* src, std::size_t width) {
    if (src == nullptr) {
        return 0;
    }
    const void* end = std::memchr(src, '\0', width);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - src) : width;
}

/// Copies the first `n` bytes of `src` into `dst` of `dstSize` bytes, cut to `dstSize - 1`;
/// `dst` is always terminated. Overlap is allowed.
inline void copyBoundedN(char* dst, std::size_t dstSize, const char* src, std::size_t n) {
    if (dst == nullptr || dstSize == 0) {
        return;
    }
    if (n > dstSize - 1) {
        n = dstSize - 1;
    }
    if (n > 0) {
        std::memmove(dst, src, n);
    }
    dst[n] = '\0';
}

/// Copies at most `srcWidth` bytes of `src` (stopping at its terminator) into `dst` of `dstSize`
/// bytes, cutting to `dstSize - 1` characters; `dst` is always terminated. Overlap is allowed.
inline void copyBounded(char* dst, std::size_t dstSize, const char* src, std::size_t srcWidth) {
    copyBoundedN(dst, dstSize, src, src ? boundedLength(src, srcWidth) : 0);
}

/// The same for a source known to be terminated (a std::string's text, a literal).
inline void copyBounded(char* dst, std::size_t dstSize, const char* src) {
    copyBoundedN(dst, dstSize, src, src ? std::strlen(src) : 0);
}

/// Copies a field of `srcWidth` bytes into a local array, terminated, for parsing with the C
/// library (strtod and strtol read until a terminator).
template <std::size_t N>
inline void terminatedCopy(char (&dst)[N], const char* src, std::size_t srcWidth) {
    copyBounded(dst, N, src, srcWidth);
}

/// Double to a 32-bit int with a defined result: NaN gives 0, values beyond the range saturate.
/// In range it truncates toward zero, as a plain cast would.
inline int toInt32(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return std::numeric_limits<int>::max();
    }
    if (v <= -2147483648.0) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(v);
}

/// Double to any integer type with a defined result: NaN gives 0, values beyond the target range
/// saturate at its limits, values in range truncate toward zero.
template <typename I>
inline I toInteger(double v) {
    static_assert(std::is_integral<I>::value, "integer target");
    if (std::isnan(v)) {
        return 0;
    }
    // The limits as doubles: max of a 64-bit type rounds up to 2^63 (or 2^64), so compare with >=.
    const double lo = static_cast<double>(std::numeric_limits<I>::min());
    const double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (v >= hi) {
        return std::numeric_limits<I>::max();
    }
    if (v <= lo) {
        return std::numeric_limits<I>::min();
    }
    return static_cast<I>(v);
}

/// Double to a narrow integer "by way of a 32-bit int": first the checked int conversion above,
/// then the modulo narrowing of int to the target (keeps the low bits, as the C casts do).
template <typename I>
inline I viaInt32(double v) {
    static_assert(std::is_integral<I>::value, "integer target");
    return static_cast<I>(toInt32(v));
}

/// Clamps a state count to the 0..limit range before it indexes a fixed table.
inline int clampCount(long n, int limit) {
    if (n < 0) {
        return 0;
    }
    return n > limit ? limit : static_cast<int>(n);
}

}  // namespace zelkBounds

#endif  // ZELK_BOUNDS_H
