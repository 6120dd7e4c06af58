///
/// \file    helper.cpp
/// \brief   Helper: trimming, request classes, byte joining and name numbers.
///
#include "helper.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "zelkBounds.h"

namespace {

/// Trims blanks from `in` into `out` of `outSize` bytes. The copy goes through copyBounded,
/// which moves overlapping bytes safely, so the callers may trim a buffer in place.
void trimInto(const char* in, char* out, std::size_t outSize, const char* allBlank, const char* who) {
    if (in == nullptr) {
        throw std::logic_error(std::string("Helper::") + who + ": input is a null pointer");
    }
    const std::size_t len = std::strlen(in);
    std::size_t first = 0;
    while (first < len && in[first] == ' ') {
        ++first;
    }
    if (first == len) {
        zelkBounds::copyBounded(out, outSize, allBlank, std::strlen(allBlank));
        return;
    }
    std::size_t last = len - 1;
    while (in[last] == ' ') {
        --last;
    }
    zelkBounds::copyBounded(out, outSize, in + first, last - first + 1);
}

/// Characters that take part in a weighted run: digits, upper-case letters and 'b' to 'z'.
bool inWeightedSet(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'b' && c <= 'z');
}

std::uint32_t nameSum(const char* pv) {
    static const std::uint32_t weights[4] = {1u, 42u, 1764u, 74088u};
    std::uint32_t sum = 0;
    std::uint32_t k = 0;
    std::uint32_t i = 1;
    for (const char* p = pv; *p != '\0'; ++p, ++i) {
        std::uint32_t weight = 1;
        if (inWeightedSet(*p)) {
            weight = weights[k % 4];
            ++k;
        } else {
            k = 0;
        }
        // Each character counts as a signed 8-bit value; unsigned arithmetic wraps as intended.
        const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
        sum += c * i * weight;
    }
    return sum;
}

std::uint32_t contextNumber(ca_client_context* context) {
    // The pointer's value in decimal read back in base 10 is the value itself; keep its low 32 bits.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context));
}

}  // namespace

void Helper::removeLeadingAndTrailingSpaces(const char* in, char* out) const {
    trimInto(in, out, PVNAME_SIZE, "isEmpty", "removeLeadingAndTrailingSpaces");
}

void Helper::removeLeadingAndTrailingSpacesPseudo(const char* in, char* out) const {
    trimInto(in, out, PVGROUP_PSEUDO_SIZE, "isEmpty", "removeLeadingAndTrailingSpacesPseudo");
}

void Helper::removeLeadingAndTrailingSpacesDbrString(const char* in, char* out) const {
    trimInto(in, out, MAX_STRING_SIZE, "", "removeLeadingAndTrailingSpacesDbrString");
}

ZELKNUM::DBR_TYPE Helper::convertToZELKDbrTypeClass(chtype dbrType) const {
    if (dbrType < DBR_STRING) {
        return ZELKNUM::DBR_NONE;
    }
    if (dbrType <= DBR_DOUBLE) {
        return ZELKNUM::DBR_PRIMITIVE;
    }
    if (dbrType <= DBR_STS_DOUBLE) {
        return ZELKNUM::DBR_STS;
    }
    if (dbrType <= DBR_TIME_DOUBLE) {
        return ZELKNUM::DBR_TIME;
    }
    if (dbrType <= DBR_GR_DOUBLE) {
        return ZELKNUM::DBR_GR;
    }
    if (dbrType <= DBR_CTRL_DOUBLE) {
        return ZELKNUM::DBR_CTRL;
    }
    if (dbrType == DBR_PUT_ACKT || dbrType == DBR_PUT_ACKS) {
        return ZELKNUM::DBR_PUT;
    }
    if (dbrType == DBR_STSACK_STRING) {
        return ZELKNUM::DBR_STSACK;
    }
    if (dbrType == DBR_CLASS_NAME) {
        return ZELKNUM::DBR_CLASS;
    }
    return ZELKNUM::DBR_NONE;
}

std::string Helper::concatToString(dbr_char_t* in, unsigned int n) const {
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        if (in[i] != 0) {
            s.push_back(static_cast<char>(in[i]));
        }
    }
    return s;
}

unsigned int Helper::convertToUniqueNumber(const char* pv, ca_client_context* context) const {
    if (pv == nullptr) {
        throw std::logic_error("Helper::convertToUniqueNumber: channel name is a null pointer");
    }
    return contextNumber(context) + nameSum(pv);
}

unsigned int Helper::convertToUniqueNumber(const char* pv, ca_client_context* context,
                                           unsigned int groupHandle) const {
    return convertToUniqueNumber(pv, context) + 10001u * groupHandle + 10000u;
}
