///
/// \file    transpose.cpp
/// \brief   The numeric converters' instances, the string converter Transpose<dbr_string_t> and the
///          union reader Transpose<ZELK_DATATYPE_UNION>.
///
#include "transpose.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>

// Reads channel buffers into strings or unions, writes strings into put buffers, and instantiates
// the converters for six numeric types. Each operation finds the record by handle under the
// registry lock, takes buffer, type and element range from its metadata, and converts element by
// element before the lock is released. The two data reads also fetch alarm and time stamp from the
// same buffer and, unless it is a cache request, hand them to setSTS afterwards. Buffer pointer,
// offset, count and type are kept in members, so an object describes its latest call and nelem
// tells how many elements that call covered.
template class Transpose<dbr_short_t>;
template class Transpose<dbr_float_t>;
template class Transpose<dbr_enum_t>;
template class Transpose<dbr_char_t>;
template class Transpose<dbr_long_t>;
template class Transpose<dbr_double_t>;

namespace {

const char* const kGetString = "Transpose<dbr_string_t>::get()";

/// The record by handle in the registry's handle index, under the caller's hold of the lock.
bool findByHandle(unsigned int handle, zelkConduit_set_by_handle::iterator& it) {
    // On failure the iterator is the end position and must not be dereferenced; callers test the
    // result first.
    it = zelkFindHandle(handle);
    return it != cs.get<by_handle>().end();
}

// Only reports: the span already carries the changed offset when this is called.
void printOffsetChange(int line, const char* signature, const zelkElement::ReadSpan& span) {
    zelkPositionLine("transpose", "//", line, signature);
    std::cout << "Something funny with the offset; just read last element! " << std::endl;
    std::cout << "Changing offset from=" << span.oldOffset << " to=" << span.first << std::endl;
}

/// What a data read starts from: the record's data buffer, the span it reads and the buffer type.
struct DataRead {
    // References to the calling object's own members, so startDataRead fills them directly. The
    // callers bind them by position in a brace list, so the field order matters.
    db_access_val*& buffer;
    unsigned int& offset;
    unsigned int& nelem;
    chtype& type;
};

/// Opens a data read of record c into r (an offset change reported under signature, at the
/// caller's line) and sets the stamp to 0 and the alarm outputs to noAlarm until the buffer
/// gives them.
void startDataRead(const Conduit& c, bool isCacheRequest, int line, const char* signature, const DataRead& r,
                   dbr_short_t noAlarm, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts) {
    r.buffer = c.dataBuffer;
    const zelkElement::ReadSpan span =
        zelkElement::readSpan(c.channelRequestMetaData, c.channelRequestMetaDataClient, isCacheRequest);
    r.offset = span.first;
    r.nelem = span.count;
    if (span.shifted) {
        printOffsetChange(line, signature, span);
    }
    r.type = c.channelRequestMetaData.dbrDataType;
    // Set before the buffer is looked at, so the outputs are defined even when its type is not one
    // the read handles. The string read passes 0 as noAlarm, the union read -1.
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    alarmStatus = noAlarm;
    alarmSeverity = noAlarm;
}

/// Element i of a numeric value array of primitive type p as the string read writes it.
void textOfNumber(char* out, const char* values, long p, std::size_t i) {
    using zelkElement::load;
    // Strings and enums are absent because the string read handles them itself. snprintf ends
    // every text within MAX_STRING_SIZE, cutting longer ones.
    switch (p) {
    case DBR_SHORT:
        std::snprintf(out, MAX_STRING_SIZE, "%d", load<dbr_short_t>(values, i));
        break;
    case DBR_FLOAT:
        // Six decimals: 0.1 becomes "0.100000".
        std::snprintf(out, MAX_STRING_SIZE, "%f", static_cast<double>(load<dbr_float_t>(values, i)));
        break;
    case DBR_CHAR:
        // Written as a number, not as a character: the byte 65 becomes "65", not "A".
        std::snprintf(out, MAX_STRING_SIZE, "%u", load<dbr_char_t>(values, i));
        break;
    case DBR_LONG:
        std::snprintf(out, MAX_STRING_SIZE, "%d", load<dbr_long_t>(values, i));
        break;
    case DBR_DOUBLE:
        // Fifteen decimals, so 0.1 becomes "0.100000000000000".
        std::snprintf(out, MAX_STRING_SIZE, "%.15f", load<dbr_double_t>(values, i));
        break;
    default:
        out[0] = '\0';
        break;
    }
}

}  // namespace

// --- Transpose<dbr_string_t> --------------------------------------------------------------------

int Transpose<dbr_string_t>::get(unsigned int handle, dbr_string_t* _val, dbr_short_t& alarmStatus,
                                 dbr_short_t& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest,
                                 unsigned int maxElements) {
    {
        RegistryLock lock;  // metadata and buffer in one hold: a callback may replace the buffer
        zelkConduit_set_by_handle::iterator it;
        if (!findByHandle(handle, it)) {
            zelkStatus.report(EZELK_INVALID_HANDLE);
            return EZELK_INVALID_HANDLE;
        }
        const Conduit& c = *it;
        startDataRead(c, isCacheRequest, __LINE__, kGetString, {PVDataL, offset, nelem, dbrTypeRequest_DataBuffer}, 0,
                      alarmStatus, alarmSeverity, ts);
        // The caller's array holds maxElements strings, so the count is capped before anything is
        // written to _val.
        nelem = std::min(nelem, maxElements);

        const long t = dbrTypeRequest_DataBuffer;
        const std::size_t bytes = c.channelRequestMetaData.byteSize;
        // Covers the plain, status and time types, 0 to 20. They repeat the same seven primitives
        // in the same order, so t % 7 gives the primitive: DBR_TIME_ENUM is 17, and 17 % 7 is 3,
        // DBR_ENUM.
        if (t >= DBR_STRING && t <= DBR_TIME_DOUBLE) {
            // The byte size goes in so that the count fits what the buffer holds behind the
            // offset. The loops below rely on this count and make no further check.
            nelem = zelkElement::fitAfter(PVDataL, t, bytes, offset, nelem);
            const char* values = zelkElement::valuesOf(PVDataL, t);
            const long p = t % 7;
            if (p == DBR_STRING) {
                for (unsigned int k = 0; k < nelem; ++k) {
                    // Strings lie MAX_STRING_SIZE bytes apart. The offset is widened before the
                    // addition so that index and byte position are not computed in unsigned int.
                    zelkElement::copyString(_val[k], values + (static_cast<std::size_t>(offset) + k) * MAX_STRING_SIZE);
                }
            } else if (p == DBR_ENUM) {
                // The state texts come from the control buffer, not from the data buffer being
                // read, so labels depend on control data having arrived.
                const int noStrings = zelkElement::readStates(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize, stig);
                int empty = 0;
                for (int j = 0; j < noStrings; ++j) {
                    empty += stig[j][0] == '\0' ? 1 : 0;
                }
                // Also true when there are no states at all, as 0 equals 0; every value is then
                // written as a number.
                const bool allEmpty = empty == noStrings;
                if (allEmpty) {
                    std::cout << "*** WARNING FROM " << kGetString << " *** " << std::endl;
                    std::cout << "ENUM STRING OPTIONS ARE ALL EMPTY! " << std::endl;
                    std::cout << "BADLY CONFIGURED EPICS " << c.getClassName() << " RECORD. " << std::endl;
                    std::cout << "CHANNEL:  " << c.pv << " (handle=" << handle << ") " << std::endl;
                }
                for (unsigned int k = 0; k < nelem; ++k) {
                    const dbr_enum_t e = zelkElement::load<dbr_enum_t>(values, static_cast<std::size_t>(offset) + k);
                    // With the states "Off" and "On", 1 becomes "On" and 5 becomes "5". If only
                    // some states are empty, a value naming an empty one gives an empty text, not
                    // its number.
                    if (e < noStrings && !allEmpty) {
                        zelkBounds::copyBounded(_val[k], MAX_STRING_SIZE, stig[e], MAX_ENUM_STRING_SIZE);
                        continue;
                    }
                    std::snprintf(_val[k], MAX_STRING_SIZE, "%d", e);
                    // Only an index outside the table is reported here; the case of all states
                    // empty was already reported once, before the loop.
                    if (e >= noStrings) {
                        std::cout << "*** WARNING FROM " << kGetString << " *** " << std::endl;
                        std::cout << "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES"
                                  << std::endl;
                        std::cout << "VALUE (unsigned short) = " << e << std::endl;
                        std::cout << "NO OF ENUMERATED STRINGS = " << noStrings << " WITH VALUES: " << std::endl;
                        for (int j = 0; j < noStrings; ++j) {
                            std::cout << stig[j] << " [" << j << "]  ";
                        }
                        std::cout << std::endl;
                    }
                }
            } else {
                for (unsigned int k = 0; k < nelem; ++k) {
                    textOfNumber(_val[k], values, p, static_cast<std::size_t>(offset) + k);
                }
            }
        } else {
            // Other types convert nothing: _val stays untouched, and the zero count is the only
            // sign, since the result is still IZELK_NORMAL.
            nelem = 0;
        }
        // Read under the same hold as the values, so alarm and stamp belong to the data just
        // copied.
        zelkElement::readAlarm(PVDataL, t, bytes, alarmStatus, alarmSeverity, ts, zelkElement::AlarmRule::NONE_ABOVE_20);
    }
    // After the copy, outside its hold: setSTS takes the lock for its own store.
    if (!isCacheRequest) {
        HandleHelper helper;
        helper.setSTS(handle, alarmStatus, alarmSeverity, ts);
    }
    return IZELK_NORMAL;
}

// Reads string values from control data only. For another type it returns IZELK_NORMAL with _val
// untouched; unlike get, it yields no time stamp and does not call setSTS.
int Transpose<dbr_string_t>::getCtrl(unsigned int handle, dbr_string_t* _val, dbr_short_t& alarmStatus,
                                     dbr_short_t& alarmSeverity, bool isCacheRequest) {
    RegistryLock lock;  // metadata and buffer in one hold: a callback may replace the buffer
    zelkConduit_set_by_handle::iterator it;
    if (!findByHandle(handle, it)) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    const Conduit& c = *it;
    PVDataL = c.ctrlBuffer;
    const zelkElement::ReadSpan span =
        zelkElement::readSpan(c.channelRequestMetaCtrl, c.channelRequestMetaCtrlClient, isCacheRequest);
    offset = span.first;
    nelem = span.count;
    if (span.shifted) {
        printOffsetChange(__LINE__, "Transpose<dbr_string_t>::getCtrl", span);
    }
    dbrTypeRequest_CtrlBuffer = c.channelRequestMetaCtrl.dbrDataType;
    // -1 means that no alarm was read; it stays on each early return below.
    alarmStatus = -1;
    alarmSeverity = -1;
    if (dbrTypeRequest_CtrlBuffer != DBR_CTRL_STRING) {
        return IZELK_NORMAL;
    }
    const std::size_t bytes = c.channelRequestMetaCtrl.byteSize;
    // The values start at this offset and the alarm fields lie before it, so passing this test
    // also makes status and severity readable further down.
    if (PVDataL == nullptr || bytes < dbr_value_offset[DBR_CTRL_STRING]) {
        return IZELK_NORMAL;  // no control data to read
    }
    nelem = zelkElement::fitAfter(PVDataL, DBR_CTRL_STRING, bytes, offset, nelem);
    const char* values = zelkElement::valuesOf(PVDataL, DBR_CTRL_STRING);
    for (unsigned int k = 0; k < nelem; ++k) {
        zelkElement::copyString(_val[k], values + (static_cast<std::size_t>(offset) + k) * MAX_STRING_SIZE);
    }
    alarmStatus = PVDataL->cstrval.status;
    alarmSeverity = PVDataL->cstrval.severity;
    return IZELK_NORMAL;
}

// Both overloads share putTexts and differ in how the text of element i is reached; the flag
// selects the messages and the treatment of empty texts.
int Transpose<dbr_string_t>::putString(unsigned int handle, const dbr_string_t* _val) {
    return putTexts(handle, [_val](unsigned int i) { return _val[i]; }, false);
}

// Takes the str field of each union, so the elements must hold strings, whatever the channel's own
// type is.
int Transpose<dbr_string_t>::putString(unsigned int handle, const ZELK_DATATYPE_UNION* _val) {
    return putTexts(handle, [_val](unsigned int i) { return _val[i].str; }, true);
}

// Converts the texts to the channel's primitive type and stores them in the put buffer. It only
// fills the buffer; sending the request is left to the caller.
template <typename TextAt>
int Transpose<dbr_string_t>::putTexts(unsigned int handle, TextAt textAt, bool unionForm) {
    const char* const method = unionForm ? "Transpose<CTYPE>::putString " : "Transpose<CTYPE>::putString";
    RegistryLock lock;  // until the last element is written: a reconnection may replace the buffers
    zelkConduit_set_by_handle::iterator it;
    if (!findByHandle(handle, it)) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    const Conduit& c = *it;
    PVDataL = c.putBuffer;
    // The count comes from the channel, not from the caller, so textAt must be able to supply a
    // text for each of these elements.
    nelem = c.channelRequestMetaPrimitive.nelem;
    dbrTypeRequest_DataBuffer = c.channelRequestMetaPrimitive.dbrDataType;
    const long p = dbrTypeRequest_DataBuffer;
    // Only the seven primitive types can be written. Anything else returns IZELK_NORMAL with the
    // buffer unchanged.
    if (p < DBR_STRING || p > DBR_DOUBLE) {
        return IZELK_NORMAL;  // converts nothing
    }
    // Checked before the first write, so a missing or too small buffer gives EZELK_BADCOUNT and
    // nothing is stored.
    if (!zelkElement::putBufferHolds(PVDataL, p, c.channelRequestMetaPrimitive.byteSize, nelem)) {
        return EZELK_BADCOUNT;
    }
    zelkElement::StateTexts states;  // a local table: the member stig keeps what get copied last
    // State texts matter only when the channel is an enum; for other types the count is 0 and the
    // table is not consulted by printStates.
    const int noStrings = p == DBR_ENUM ? zelkElement::readStates(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize, states) : 0;

    const zelkElement::TextPutForm form = {
        unionForm ? "***WARNING*** NO STRING TO DBR_int  CONVERSION for ELEMENT "
                  : "***WARNING*** NO STRING TO DBR_LONG  CONVERSION for ELEMENT ",
        unionForm,  // the plain form writes 0 for an empty text
        unionForm ? "' TO UNSIGNED SHORT; PUT REQUEST NOT MADE!" : "' TO A VALID ENUM INDEX; PUT REQUEST NOT MADE!",
        "VALID ENUM OPTIONS ARE: "};
    // The kind of warning is ignored: each one gets the same position line, which names the method
    // form in use.
    auto position = [method](int line, zelkElement::TextWarning) {
        std::cout << "transpose" << "//" << method << "//" << line << std::endl;
    };
    auto printStates = [&] {
        for (int j = 0; j < noStrings; ++j) {
            std::cout << (unionForm ? "Index=" : "Index= ") << j << " '" << states[j] << "';  ";
        }
        std::cout << std::endl;
    };
    // The buffer is passed as raw bytes together with p, which decides the element type written.
    // The lambdas are called while the lock is held and read the local state table.
    const bool allStringsAreValid = zelkElement::putTextElements(reinterpret_cast<char*>(PVDataL), p, nelem, textAt,
                                                                 states, noStrings, form, position, printStates)
                                        .allConverted;
    // One result for the whole array: a single text that does not convert gives EZELK_NO_CONVERT,
    // even if the others did.
    return allStringsAreValid ? static_cast<int>(IZELK_NORMAL) : static_cast<int>(EZELK_NO_CONVERT);
}

// --- Transpose<ZELK_DATATYPE_UNION> -------------------------------------------------------------

int Transpose<ZELK_DATATYPE_UNION>::get(unsigned int handle, ZELK_DATATYPE_UNION* _val, dbr_short_t& alarmStatus,
                                        dbr_short_t& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest) {
    {
        RegistryLock lock;  // metadata and buffer in one hold: a callback may replace the buffer
        zelkConduit_set_by_handle::iterator it;
        if (!findByHandle(handle, it)) {
            zelkStatus.report(EZELK_INVALID_HANDLE);
            return EZELK_INVALID_HANDLE;
        }
        const Conduit& c = *it;
        // Here -1 stands for an alarm not read, where the string read uses 0.
        startDataRead(c, isCacheRequest, __LINE__, "Transpose<ZELK_DATATYPE_UNION_SEQ>::get()",
                      {PVDataL, offset, nelem, dbrTypeRequest_DataBuffer}, -1, alarmStatus, alarmSeverity, ts);

        const long t = dbrTypeRequest_DataBuffer;
        const std::size_t bytes = c.channelRequestMetaData.byteSize;
        if (t >= DBR_STRING && t <= DBR_TIME_DOUBLE) {
            // There is no maximum parameter, so _val must have room for the count found here.
            nelem = zelkElement::fitAfter(PVDataL, t, bytes, offset, nelem);
            const char* values = zelkElement::valuesOf(PVDataL, t);
            const long p = t % 7;
            for (unsigned int k = 0; k < nelem; ++k) {
                const std::size_t i = static_cast<std::size_t>(offset) + k;
                ZELK_DATATYPE_UNION& u = _val[k];
                // Sets one field per element, chosen by the primitive type. The caller must read
                // that same field, which dbrTypeRequest_DataBuffer identifies after the call.
                switch (p) {
                case DBR_STRING:
                    zelkElement::copyString(u.str, values + i * MAX_STRING_SIZE);
                    break;
                case DBR_SHORT:
                    u.s = zelkElement::load<dbr_short_t>(values, i);
                    break;
                case DBR_FLOAT:
                    u.f = zelkElement::load<dbr_float_t>(values, i);
                    break;
                case DBR_ENUM:
                    // The index is kept as it is; unlike the string read, no state text is looked
                    // up.
                    u.us = zelkElement::load<dbr_enum_t>(values, i);
                    break;
                case DBR_CHAR:
                    u.ch = zelkElement::load<dbr_char_t>(values, i);
                    break;
                case DBR_LONG:
                    u.l = zelkElement::load<dbr_long_t>(values, i);
                    break;
                // Only DBR_DOUBLE gets here: t % 7 lies between 0 and 6, and the other six values
                // have their own cases.
                default:
                    u.d = zelkElement::load<dbr_double_t>(values, i);
                    break;
                }
            }
            zelkElement::readAlarm(PVDataL, t, bytes, alarmStatus, alarmSeverity, ts,
                                   zelkElement::AlarmRule::NONE_ABOVE_20);
        } else {
            // The alarm is not read in this branch, so both outputs stay -1 and the stamp stays 0.
            nelem = 0;
        }
    }
    // After the copy, outside its hold: setSTS takes the lock for its own store.
    if (!isCacheRequest) {
        HandleHelper helper;
        helper.setSTS(handle, alarmStatus, alarmSeverity, ts);
    }
    return IZELK_NORMAL;
}
