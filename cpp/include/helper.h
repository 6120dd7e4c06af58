///
/// \file    helper.h
/// \brief   Small text and number utilities: trimming names and values into fixed-width buffers,
///          the request class of a DBR type, joining bytes into a string, and a number derived
///          from a channel name and a context.
///
#ifndef ZELK_HELPER_H
#define ZELK_HELPER_H

#include <string>

#include <cadef.h>

#include "defines.h"
#include "zelkDataTypes.h"

class Helper {
public:
    Helper() {}

    /// Writes `in` without leading and trailing blanks (code 32 only) to `out` of PVNAME_SIZE
    /// bytes, cut to 59 characters; an empty or all-blank `in` gives "isEmpty". `in` and `out`
    /// may be the same buffer. A null `in` throws std::logic_error.
    void removeLeadingAndTrailingSpaces(const char* in, char* out) const;
    /// As above for group names: `out` of PVGROUP_PSEUDO_SIZE bytes, at most 1023 characters.
    void removeLeadingAndTrailingSpacesPseudo(const char* in, char* out) const;
    /// As above for string values: `out` of MAX_STRING_SIZE bytes, at most 39 characters; an
    /// empty or all-blank `in` gives the empty string.
    void removeLeadingAndTrailingSpacesDbrString(const char* in, char* out) const;

    /// Request class of an EPICS DBR request type number; DBR_NONE for anything outside 0..38.
    ZELKNUM::DBR_TYPE convertToZELKDbrTypeClass(chtype dbrType) const;

    /// The non-zero bytes among the first `n` bytes of `in`, in order.
    std::string concatToString(dbr_char_t* in, unsigned int n) const;

    /// A number from a channel name and a context (and a group handle), 32-bit wrap-around
    /// arithmetic. A null `pv` throws std::logic_error.
    unsigned int convertToUniqueNumber(const char* pv, ca_client_context* context) const;
    unsigned int convertToUniqueNumber(const char* pv, ca_client_context* context,
                                       unsigned int groupHandle) const;
};

#endif  // ZELK_HELPER_H
