///
/// \file    zelkStatus.h
/// \brief   Status codes of the library and the tables that turn a code into its text, its
///          severity word and its explanation; ZELKStatus bundles the three and prints reports.
///
#ifndef ZELK_STATUS_H
#define ZELK_STATUS_H

#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cadef.h>
#include <caerr.h>

#include "zelkDataTypes.h"

const unsigned short IZELK_STATUS_BASE = 600;
const unsigned short IZELK_STATUS_CS = 600;
const unsigned short IZELK_STATUS_CFT = 700;
const unsigned short IZELK_STATUS_CA_OP = 800;
const unsigned short IZELK_STATUS_DAQ = 900;
const unsigned short IZELK_STATUS_ERROR = 1000;
const unsigned short IZELK_FILE_ERROR = 1100;
const unsigned short IZELK_SERVICE_ERROR = 1200;
const unsigned short IZELK_BITSHUFFLE_ERROR = 1300;
const unsigned short IZELK_KELVO_BASE = 1500;
const unsigned short IZELK_ERRNO_BASE = 5000;
const unsigned short IZELK_SUCCESS = 1;
const unsigned short IZELK_NORMAL = 1;  // equal to ECA_NORMAL

/// Channel states.
enum ZELK_CS_STATE {
    IZELK_CS_NEVER_CONN = IZELK_STATUS_CS,  // valid chid, server not found or unavailable
    IZELK_CS_PREV_CONN,                     // valid chid, previously connected
    IZELK_CS_CONN,                          // valid chid, connected
    IZELK_CS_CLOSED,                        // closed by the user
    IZELK_CS_DISCONN,                       // disconnected
    IZELK_CS_UNKNOWN                        // state not known
};

/// Informational codes.
enum ZELK_CFT_STATE {
    IZELK_TYPENOTCONN = IZELK_STATUS_CFT,    // field type asked of a disconnected channel
    IZELK_RULE_FALSE,                        // collection rule switched off by the user
    IZELK_BADCOUNT,                          // client count above native count, cut to it
    IZELK_CALLBACK_NOT_YET_INVOKED,          // request issued, callback not seen yet
    IZELK_WAITING_FOR_PREV_CALLBACK,         // previous request's callback still outstanding
    IZELK_CACHE_EMPTY,                       // no get has filled the data buffer yet
    IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT,  // user callback expected but not given
    IZELK_MONITOR_DELAYED_AS_CONN_DOWN,      // monitor waits for the connection
    IZELK_HAS_MONITOR_GET_DONE_FROM_CACHE,   // monitored channel read from the cache
    IZELK_SET_AND_GET_MISMATCH               // readback differs from the value set
};

/// Channel-access operations and connection events.
enum ZELK_CC_STATE {
    IZELK_CA_OP_GET = IZELK_STATUS_CA_OP,  // get
    IZELK_CA_OP_PUT,                       // put
    IZELK_CA_OP_CREATE_CHANNEL,            // channel creation
    IZELK_CA_OP_ADD_EVENT,                 // subscription
    IZELK_CA_OP_CLEAR_EVENT,               // subscription cleared
    IZELK_CA_OP_OTHER,                     // any other operation
    IZELK_CA_OP_CONN_UP,                   // connection came up
    IZELK_CA_OP_CONN_DOWN                  // connection went down
};

/// Library errors.
enum ZELK_ERROR_STATE {
    EZELK_NODATA = IZELK_STATUS_ERROR,        // zero-length transfer
    EZELK_INVALID_TYPE,                       // invalid data type
    EZELK_BADCOUNT,                           // client count above native count
    EZELK_BADSTR,                             // empty channel name
    EZELK_BADTYPE,                            // invalid data type
    EZELK_NO_CONVERT,                         // no conversion to/from the native type
    EZELK_NULLCONTEXT,                        // no channel-access context
    EZELK_NULLCHID,                           // null channel id
    EZELK_NULLEVID,                           // null event id
    EZELK_UNKNOWN_COLLECTION,                 // collection not registered
    EZELK_EMPTY_COLLECTION,                   // collection without members
    EZELK_COLLECTION_PREV_DEF,                // collection name taken
    EZELK_COLLECTION_INVALID_MEMBER,          // device not in the collection
    EZELK_RULE_FALSE,                         // rule switched off by the user
    EZELK_UNKNOWN_GROUP,                      // group not registered
    EZELK_EMPTY_GROUP,                        // group without members
    EZELK_GROUP_PREV_DEF,                     // group name taken
    EZELK_INVALID_HANDLE,                     // handle not in the registry
    EZELK_INVALID_GROUP_HANDLE,               // group handle not in the registry
    EZELK_NORDACCESS,                         // no read access
    EZELK_NOWTACCESS,                         // no write access
    EZELK_TIMEOUT,                            // callback not seen within the timeout
    EZELK_CANNOT_OPEN_FILE,                   // file cannot be opened
    EZELK_INVALID_SWITCH_CASE,                // internal: unexpected case
    EZELK_PVALIAS_PREV_DEF,                   // alias taken
    EZELK_PVALIAS_INVALID,                    // alias is another handle's name
    EZELK_PVNAME_PREV_DEF_AS_PVALIAS,         // name clashes with an alias
    EZELK_DEVICE_ATTRIB_NOT_FOUND,            // no delimiter in the name
    EZELK_HASH_UNIQUEID_EXISTS,               // handle already in the registry
    EZELK_WRONG_CA_CONTEXT,                   // record of another context
    EZELK_INVALID_ZELKNUM_POLICY_TYPE,        // value not valid for this policy
    EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED,     // monitor limit reached
    EZELK_INVALID_ENUM_INDEX,                 // enum value beyond the states
    EZELK_PVGROUP_GROUPHANDLE_MISMATCH,       // group record belongs to another handle
    EZELK_TIMEOUT_SET_AND_MATCH,              // readback did not reach the set value
    EZELK_HANDLE_MISMATCH_SET_AND_MATCH,      // set and readback counts differ
    EZELK_INCONSISTENT_CONTAINER_CORRECTED    // registry record corrected after a check
};

/// XML loading errors.
enum ZELK_FILE_ERROR {
    EZELK_LOAD_COLLECTION = IZELK_FILE_ERROR,  // collection file not loaded
    EZELK_LOAD_GROUP                           // group file not loaded
};

namespace zelkStatusDetail {

inline std::string invalidCode(int code) { return "INVALID ERROR CODE: " + std::to_string(code); }

/// The EPICS codes the tables hold. Their severity word and text prefix follow the severity bits
/// that channel access keeps in the three low bits of each code.
struct EpicsCode {
    int code;
    const char* name;
};
inline const std::vector<EpicsCode>& epicsCodes() {
    static const std::vector<EpicsCode> codes = {
        {1, "IZELK_NORMAL"},        {48, "ECA_ALLOCMEM"},        {72, "ECA_TOLARGE"},
        {80, "ECA_TIMEOUT"},        {114, "ECA_BADTYPE"},        {142, "ECA_INTERNAL"},
        {152, "ECA_GETFAIL"},       {160, "ECA_PUTFAIL"},        {176, "ECA_BADCOUNT"},
        {186, "ECA_BADSTR"},        {192, "ECA_DISCONN"},        {200, "ECA_DBLCHNL"},
        {210, "ECA_EVDISALLOW"},    {242, "ECA_BADMONID"},       {330, "ECA_BADMASK"},
        {339, "ECA_IODONE "},       {347, "ECA_IOINPROGRESS"},   {354, "ECA_BADSYNCGRP"},
        {362, "ECA_PUTCBINPROG"},   {368, "ECA_NORDACCESS"},     {376, "ECA_NOWTACCESS"},
        {386, "ECA_ANACHRONISM"},   {392, "ECA_NOSEARCHADDR"},   {400, "ECA_NOCONVERT"},
        {410, "ECA_BADCHID"},       {418, "ECA_BADFUNCPTR"},     {424, "ECA_ISATTACHED"},
        {432, "ECA_UNAVAILINSERV"}, {440, "ECA_CHANDESTROY"},    {450, "ECA_BADPRIORITY"},
        {458, "ECA_NOTTHREADED"},   {464, "ECA_16KARRAYCLIENT"}, {472, "ECA_CONNSEQTMO"},
        {480, "ECA_UNRESPTMO"},
    };
    return codes;
}

/// Severity word and text prefix of an EPICS code, from its severity bits.
inline const char* epicsSeverityWord(int code) {
    switch (code & 7) {
        case 1:
        case 3:
            return "INFO";
        case 2:
            return "ERROR";
        case 6:
            return "FATAL";
        default:
            return "WARN";
    }
}
inline const char* epicsPrefix(int code) {
    switch (code & 7) {
        case 1:
            return "SUCCESS: ";
        case 3:
            return "INFO: ";
        case 2:
            return "ERROR: ";
        case 6:
            return "FATAL: ";
        default:
            return "WARNING: ";
    }
}

/// Library codes with their full code texts, in insertion order.
inline const std::vector<std::pair<int, const char*>>& libraryCodeTexts() {
    static const std::vector<std::pair<int, const char*>> texts = {
        {600, "CHANNEL STATE: IZELK_CS_NEVER_CONN"},
        {601, "CHANNEL STATE: IZELK_CS_PREV_CONN "},
        {602, "CHANNEL STATE: IZELK_CS_CONN"},
        {603, "CHANNEL STATE: IZELK_CS_CLOSED"},
        {604, "CHANNEL STATE: IZELK_CS_DISCONN"},
        {605, "CHANNEL STATE: IZELK_CS_UNKNOWN"},
        {700, "CHANNEL FIELD TYPE: IZELK_CFT_TYPENOTCONN"},
        {701, "ZELK INFO: IZELK_RULE_FALSE"},
        {702, "ZELK INFO: IZELK_BADCOUNT"},
        {703, "ZELK INFO: IZELK_CALLBACK_NOT_YET_INVOKED"},
        {704, "ZELK INFO: IZELK_WAITING_FOR_PREV_CALLBACK"},
        {705, "ZELK INFO:IZELK_CACHE_EMPTY"},
        {706, "ZELK INFO: IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT"},
        {707, "CHANNEL CONNECTION: IZELK_MONITOR_DELAYED_AS_CONN_DOWN"},
        {708, "ZELK INFO: IZELK_HAS_MONITOR_GET_DONE_FROM_CACHE"},
        {709, "ZELK INFO: IZELK_SET_AND_GET_MISMATCH"},
        {806, "CHANNEL CONNECTION: IZELK_CA_OP_CONN_UP"},
        {807, "CHANNEL CONNECTION: IZELK_CA_OP_CONN_DOWN"},
        {900, "ZELK INFO: IZELK_DAQ_RUN"},
        {901, "ZELK INFO: IZELK_DAQ_PAUSED"},
        {902, "ZELK INFO: IZELK_DAQ_STOPPED"},
        {1000, "ZELK ERROR: EZELK_NODATA"},
        {1002, "ZELK ERROR: EZELK_BADCOUNT"},
        {1003, "ZELK ERROR: EZELK_BADSTR"},
        {1004, "ZELK ERROR: EZELK_BADTYPE"},
        {1005, "ZELK ERROR: EZELK_NO_CONVERT"},
        {1006, "ZELK ERROR: EZELK_NULLCONTEXT"},
        {1007, "ZELK ERROR: EZELK_NULLCHID"},
        {1008, "ZELK ERROR: EZELK_NULLEVID"},
        {1009, "ZELK ERROR: EZELK_UNKNOWN_COLLECTION"},
        {1010, "ZELK ERROR: EZELK_EMPTY_COLLECTION"},
        {1011, "ZELK ERROR: EZELK_COLLECTION_PREV_DEF"},
        {1012, "ZELK ERROR: EZELK_COLLECTION_INVALID_MEMBER"},
        {1013, "ZELK ERROR/INFO: EZELK_RULE_FALSE"},
        {1014, "ZELK ERROR: EZELK_UNKNOWN_GROUP"},
        {1015, "ZELK ERROR: EZELK_EMPTY_GROUP"},
        {1016, "ZELK ERROR: EZELK_GROUP_PREV_DEF"},
        {1017, "ZELK ERROR: EZELK_INVALID_HANDLE"},
        {1018, "ZELK ERROR: EZELK_INVALID_GROUP_HANDLE"},
        {1019, "ZELK ERROR: EZELK_NORDACCESS"},
        {1020, "ZELK ERROR: EZELK_NOWTACCESS"},
        {1021, "ZELK ERROR: EZELK_TIMEOUT"},
        {1022, "ZELK ERROR: EZELK_CANNOT_OPEN_FILE"},
        {1023, "ZELK ERROR: EZELK_INVALID_SWITCH_CASE"},
        {1024, "ZELK ERROR: EZELK_PVALIAS_PREV_DEF"},
        {1025, "ZELK ERROR: EZELK_PVALIAS_INVALID"},
        {1026, "ZELK ERROR: EZELK_PVNAME_PREV_DEF_AS_PVALIAS"},
        {1027, "ZELK ERROR: EZELK_DEVICE_ATTRIB_NOT_FOUND"},
        {1028, "ZELK ERROR: EZELK_HASH_UNIQUEID_EXISTS"},
        {1029, "ZELK ERROR: EZELK_WRONG_CA_CONTEXT"},
        {1030, "ZELK ERROR: EZELK_INVALID_ZELKNUM_POLICY_TYPE"},
        {1031, "ZELK_ERROR: EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED"},
        {1032, "ZELK_ERROR: EZELK_INVALID_ENUM_INDEX"},
        {1033, "ZELK ERROR:EZELK_PVGROUP_GROUPHANDLE_MISMATCH"},
        {1034, "ZELK ERROR: ZELK_TIMEOUT_SET_AND_MATCH"},
        {1035, "ZELK ERROR: ZELK_HANDLE_MISMATCH_SET_AND_MATCH"},
        {1036, "ZELK ERROR: EZELK_INCONSISTENT_CONTAINER_CORRECTED"},
        {1100, "ZELK ERROR: EZELK_LOAD_COLLECTION"},
        {1101, "ZELK ERROR: EZELK_LOAD_GROUP"},
        {1200, "ZELK_ERROR: EZELK_BPM_DATA_IS_INVALID"},
        {1300, "ZELK_ERROR: EZELK_BITSHUF_DECOMPRESS"},
        {1301, "ZELK_ERROR: EZELK_BITSHUFF_ALLOCMEM"},
        {1302, "ZELK_WARN: EZELK_BITSHUFF_REALLOCMEM"},
        {1303, "ZELK_ERROR: EZELK_BITSHUFF_BADCOUNT"},
        {1500, "ZELK_WARN: EZELK_KELVO_MULTIPART_MESS_NODATA"},
        {1501, "ZELK_ERROR: EZELK_KELVO_PARSEFAIL_MAINHEADER"},
        {1502, "ZELK_ERROR: EZELK_KELVO_PARSEFAIL_DATAHEADER"},
        {1503, "ZELK_WARN: EZELK_KELVO_ZMQSTREAM_NULL"},
        {5004, "ZELK_ERROR: ERRNO_EINTR"},
        {5011, "ZELK_WARN: ERRNO_EAGAIN"},
        {5014, "ZELK_ERROR: ERRNO_EFAULT"},
        {5022, "ZELK_ERROR: ERRNO_EINVAL"},
        {5088, "ZELK_ERROR: ERRNO_ENOTSOCK"},
        {5093, "ZELK_ERROR: ERRNO_EPROTONOSUPPORT"},
    };
    return texts;
}

/// Severity words of the library codes, in insertion order.
inline const std::vector<std::pair<int, const char*>>& librarySeverities() {
    static const std::vector<std::pair<int, const char*>> words = [] {
        std::vector<std::pair<int, const char*>> w;
        auto add = [&w](std::initializer_list<int> codes, const char* word) {
            for (int c : codes) {
                w.emplace_back(c, word);
            }
        };
        auto addRange = [&w](int first, int last, const char* word) {
            for (int c = first; c <= last; ++c) {
                w.emplace_back(c, word);
            }
        };
        add({601, 602, 603, 701, 708, 806, 900, 901, 902}, "INFO");
        add({605, 1003, 1004}, "ERROR");
        addRange(1006, 1012, "ERROR");
        addRange(1014, 1018, "ERROR");
        addRange(1022, 1033, "ERROR");
        add({1035, 1100, 1101, 1300, 1301, 1303, 1501, 1502, 5004, 5014, 5022, 5088, 5093}, "ERROR");
        add({600, 604, 700}, "WARN");
        addRange(702, 707, "WARN");
        add({709, 807, 1000, 1002, 1005, 1013, 1019, 1020, 1021, 1034, 1036, 1200, 1302, 1500, 1503, 5011},
            "WARN");
        return w;
    }();
    return words;
}

/// Explanations of the library codes (and of 1001, which has no code text), in insertion order.
inline const std::vector<std::pair<int, const char*>>& libraryExplanations() {
    static const char* const badCount =
        "nelemClient exceeds nelemNative (max. allowed)! Set nelemClient/nelemRequest to nelemNative ";
    static const std::vector<std::pair<int, const char*>> texts = {
        {600, "Valid chid; server not found or unavailable "},
        {601, "Valid chid; previously connected to server "},
        {602, "Valid chid; connected to server "},
        {603, "Channel closed by user "},
        {604, "Channel disconnected "},
        {605, "Unknown state!!! "},
        {700, "ca_field_type() channel is disconnected "},
        {701, "ZELK collection rule for channel set to false by user "},
        {702, badCount},
        {703, "Callback for get/set operation has not yet been invoked "},
        {704, "Callback for previous get/set operation not yet invoked "},
        {705, "Data buffer is empty; get message to IOC not yet invoked"},
        {706, "User supplied callback function not provided when expected "},
        {707, "Channel disconnected. Monitor will be started on connection "},
        {708, "Handle has monitor, hence data retrieved from cache "},
        {709, "Set and Get values from SetAndGetMethod do not match "},
        {806, "Status of channel connection: channel UP "},
        {807, "Status of channel connection: channel DOWN! "},
        {900, "HLA DAQ in progress "},
        {901, "HLA DAQ has been paused "},
        {902, "HLA DAQ has been stopped "},
        {1000, "Requested data transfer is of zero length! "},
        {1001, "Invalid data type! "},
        {1002, badCount},
        {1003, "Empty string for process variable name! "},
        {1004, "Invalid datatype! "},
        {1005, "set()/get() cannot convert to/from native datatype! "},
        {1006, "Error: current context is null; CA not initialized. "},
        {1007, "Error: chid is null!!  "},
        {1008, "Monitor() evid is null! "},
        {1009, "ZELK collection is unknown/unregistered or invalid! "},
        {1010, "ZELK collection is empty; has no members! "},
        {1011, "ZELK collection with this name already exists! "},
        {1012, "Device is not a member of the ZELK collection! "},
        {1013, "ZELK rule for channel set to false by user "},
        {1014, "ZELK group is unknown/unregistered or invalid! "},
        {1015, "ZELK group is empty; has no members! "},
        {1016, "ZELK group with this name already exists! "},
        {1017, "Handle does not exist! "},
        {1018, "Group handle does not exist! "},
        {1019, "Channel does not have READ access!  "},
        {1020, "Channel does not have WRITE access! "},
        {1021, "Callback function not activated within specified timeout period "},
        {1022, "Cannot open file! "},
        {1023, "Internal ZELK Error: Invalid option for switch case "},
        {1024, "Requested PVAlias already exists! "},
        {1025, "Requested PVAlias is another handle's PV name. Bizarre! "},
        {1026, "PVName clashes with previously defined PVAlias!"},
        {1027, "Deliminator - hence dev/attrib - not found in PV name"},
        {1028, "zelkConduit object already inserted (handle exists) "},
        {1029, "Operation cannot be carried out for this ca_client_context "},
        {1030, "Not a valid ZELKNUM type for this policy. See policies.h "},
        {1031, "See define.sh to change the allowed maximum "},
        {1032, "DBR_ENUM value exceeds the number of enum string options "},
        {1033, "PVGroup previously assigned to another group handle "},
        {1034, "Readback channel did not reach set value within specified timeout period "},
        {1035, "Number of set/readback handles do not match"},
        {1036, "Boost container required update after consistency check"},
        {1100, "ZELK collection could not be loaded from xml configuration file "},
        {1101, "ZELK group could not be loaded from group xml configuration file "},
        {1200, "ZELK BPM Service: Data Validity channel reports BPM data is INVALID "},
        {1300, "Bitshuffle decompress failed within ZELK Kelvo"},
        {1301, "Bitshuffle memory allocation failed within ZELK Kelvo"},
        {1302, "Bitshuffle memory reallocation failed within ZELK Kelvo"},
        {1303, "Bitshuffle data size is too small (<KELVO_PREBLOB_BYTES)"},
        {1500, "No data for this channel from Kelvo"},
        {1501, "Main header in Kelvo could not be parsed"},
        {1502, "Data header in Kelvo could not be parsed"},
        {1503, "ZMQ stream not created. Check configuration parameters"},
        {5004, "C ERRNO CODE: Interrupted system call"},
        {5011, "C ERRNO CODE: Try again"},
        {5014, "C ERRNO CODE: Bad address"},
        {5022, "C ERROR CODE: Invalid argument"},
        {5088, "C ERRNO CODE: Socket operation on non-socket"},
        {5093, "C ERRNO CODE: Protocol not supported"},
    };
    return texts;
}

// The three tables, each built once per process and shared read only (see zelkDataTypes.h).
inline const mapLongString& codeTable() {
    static const mapLongString* const table = [] {
        mapLongString* m = new mapLongString;
        for (const EpicsCode& e : epicsCodes()) {
            m->insert(mapLongString::value_type(e.code, std::string(epicsPrefix(e.code)) + e.name));
        }
        for (const auto& t : libraryCodeTexts()) {
            m->insert(mapLongString::value_type(t.first, t.second));
        }
        return m;
    }();
    return *table;
}

inline const mapLongString& severityTable() {
    static const mapLongString* const table = [] {
        mapLongString* m = new mapLongString;
        for (const EpicsCode& e : epicsCodes()) {
            m->insert(mapLongString::value_type(e.code, epicsSeverityWord(e.code)));
        }
        for (const auto& w : librarySeverities()) {
            m->insert(mapLongString::value_type(w.first, w.second));
        }
        return m;
    }();
    return *table;
}

inline const mapLongString& infoTable() {
    static const mapLongString* const table = new mapLongString(zelkTableOf<mapLongString>(libraryExplanations()));
    return *table;
}

/// Text of `code` in `m`, storing the position in the cursor, or the fallback for unknown codes.
inline std::string lookup(const mapLongString& m, zelkTableCursor<mapLongString>& pos, int code) {
    pos = m.find(code);
    if (pos != m.end()) {
        return pos->second;
    }
    return invalidCode(code);
}

inline void printAll(const mapLongString& m, zelkTableCursor<mapLongString>& pos, const char* title) {
    std::cout << "------------------------------------" << std::endl;
    std::cout << title << std::endl;
    std::cout << "------------------------------------" << std::endl;
    for (pos = m.begin(); pos != m.end(); ++pos) {
        std::cout << pos->first << " " << pos->second << std::endl;
    }
    std::cout << "------------------------------------" << std::endl;
}

}  // namespace zelkStatusDetail

/// Code texts: a level prefix followed by the code's name.
class ZELKStatusCode {
public:
    /// The process-wide table.
    const mapLongString& mapStatusCode = zelkStatusDetail::codeTable();
    zelkTableCursor<mapLongString> pos;

    ZELKStatusCode() {}
    ZELKStatusCode(const ZELKStatusCode&) = default;
    ZELKStatusCode& operator=(const ZELKStatusCode& other) {
        pos = other.pos;
        return *this;
    }

    std::string message(int code) { return zelkStatusDetail::lookup(mapStatusCode, pos, code); }

    /// The name: the text after the first ": ", or the whole text when it holds none.
    std::string msgIDAsString(int code) {
        pos = mapStatusCode.find(code);
        if (pos == mapStatusCode.end()) {
            return zelkStatusDetail::invalidCode(code);
        }
        return nameOf(pos->second);
    }

    void getStates(std::vector<int>& codes, std::vector<std::string>& names) {
        codes.clear();
        names.clear();
        codes.reserve(mapStatusCode.size());
        names.reserve(mapStatusCode.size());
        for (pos = mapStatusCode.begin(); pos != mapStatusCode.end(); ++pos) {
            codes.push_back(pos->first);
            names.push_back(nameOf(pos->second));
        }
    }

    bool isTimeout(int code) const { return code == ECA_TIMEOUT || code == EZELK_TIMEOUT; }

    /// Code of a name or of a full code text; -1 (no code of the table) when neither matches.
    int enumIs(std::string text) {
        for (pos = mapStatusCode.begin(); pos != mapStatusCode.end(); ++pos) {
            if (pos->second == text || nameOf(pos->second) == text) {
                return pos->first;
            }
        }
        return -1;
    }

    void printAll() { zelkStatusDetail::printAll(mapStatusCode, pos, "ZELK STATUS CODE LIST"); }

private:
    static std::string nameOf(const std::string& text) {
        const std::string::size_type colon = text.find(": ");
        return colon == std::string::npos ? text : text.substr(colon + 2);
    }
};

/// Severity words: INFO, WARN, ERROR or FATAL.
class ZELKStatusSeverity {
public:
    /// The process-wide table.
    const mapLongString& mapStatusSeverity = zelkStatusDetail::severityTable();
    zelkTableCursor<mapLongString> pos;

    ZELKStatusSeverity() {}
    ZELKStatusSeverity(const ZELKStatusSeverity&) = default;
    ZELKStatusSeverity& operator=(const ZELKStatusSeverity& other) {
        pos = other.pos;
        return *this;
    }

    std::string message(int code) { return zelkStatusDetail::lookup(mapStatusSeverity, pos, code); }

    /// The lowest code with the given severity word; -1 when no code has it.
    int enumIs(std::string word) {
        for (pos = mapStatusSeverity.begin(); pos != mapStatusSeverity.end(); ++pos) {
            if (pos->second == word) {
                return pos->first;
            }
        }
        return -1;
    }

    void printAll() { zelkStatusDetail::printAll(mapStatusSeverity, pos, "ZELK STATUS SEVERITY LIST"); }
};

/// Explanations of the library's codes; codes below 600 are explained by channel access itself.
class ZELKStatusInfo {
public:
    /// The process-wide table.
    const mapLongString& mapStatusInfo = zelkStatusDetail::infoTable();
    zelkTableCursor<mapLongString> posStatusInfo;

    ZELKStatusInfo() {}
    ZELKStatusInfo(const ZELKStatusInfo&) = default;
    ZELKStatusInfo& operator=(const ZELKStatusInfo& other) {
        posStatusInfo = other.posStatusInfo;
        return *this;
    }

    std::string message(int code) {
        if (code < IZELK_STATUS_BASE) {
            return ca_message(code);
        }
        return zelkStatusDetail::lookup(mapStatusInfo, posStatusInfo, code);
    }

    void printAll() { zelkStatusDetail::printAll(mapStatusInfo, posStatusInfo, "ZELK STATUS INFO LIST"); }
};

/// The three status tables together. Every object reads the same process-wide maps; lookups move
/// the object's own cursors, so one object serves one thread at a time.
class ZELKStatus {
public:
    ZELKStatusSeverity css;
    ZELKStatusInfo csi;
    ZELKStatusCode csc;

    ZELKStatus() {}
    ZELKStatus(const ZELKStatus&) = default;
    ZELKStatus& operator=(const ZELKStatus&) = default;
    ~ZELKStatus() {}

    std::string severity(int code) { return css.message(code); }
    std::string asString(int code) { return csc.message(code); }
    std::string msgID(int code) { return csc.msgIDAsString(code); }
    std::string info(int code) { return csi.message(code); }
    /// The code's text (prefix and name).
    std::string code(int code) { return csc.message(code); }
    /// The code's explanation.
    std::string message(int code) { return csi.message(code); }
    bool isTimeout(int code) const { return csc.isTimeout(code); }

    void report(int code) {
        std::cout << "------------------------------------" << std::endl;
        std::cout << csc.message(code) << std::endl;
        std::cout << csi.message(code) << std::endl;
        std::cout << "------------------------------------" << std::endl;
    }
};

#endif  // ZELK_STATUS_H
