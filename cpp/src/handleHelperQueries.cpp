///
/// \file    handleHelperQueries.cpp
/// \brief   HandleHelper record queries (one field or sub-record of one channel record by handle)
///          and the reports that print records. Every record is read under the registry lock;
///          nothing here changes a record.
///
#include <algorithm>
#include <cstdint>
#include <iostream>

#include "handleHelper.h"
#include "policyHelper.h"
#include "zelkPosition.h"

namespace {

const char* const kRule = "--------------------------------------------------";
// Handed to reportInvalidHandle as its last argument by the element-count queries, getOffset and
// getOffsetLast. Other calls in this file leave that argument out.
const char* const kEndingBang = " either never existed or no longer exists! ";

/// Finds the record by handle and runs `read` on it while the registry lock is held.
template <typename F>
bool readRecord(zelkConduit_set::iterator& cursor, unsigned int handle, F&& read) {
    // The lookup, the end test and the callback run under one hold of the lock, so another thread
    // that takes the lock cannot remove the record between being found and being read. The lock
    // goes when the function returns, so messages for an unknown handle are printed by the callers
    // after its release.
    RegistryLock lock;
    // The cursor belongs to the caller; the queries in this file pass itcs, so a lookup moves that
    // shared cursor. It is written under the lock, and after a lookup of an unknown handle it
    // stands at cs.end() and must not be dereferenced.
    cursor = zelkFindHandle(handle);
    if (cursor == cs.end()) {
        return false;
    }
    // The callback runs once for a known handle and not at all for an unknown one. Callers rely on
    // this: they preset a local to the not-found answer and let the callback overwrite it, as
    // getStatus does with EZELK_INVALID_HANDLE.
    read(*cursor);
    return true;
}

/// What one record block shows, copied under one hold of the lock.
struct BlockFacts {
    unsigned int handle = 0;
    unsigned int groupHandle = 0;
    bool groupOpen = false;
    std::string pv;
    std::string pvAlias;
    // The start value -1 equals TYPENOTCONN, the type channel access gives for a channel that is
    // not connected.
    chtype dataType = -1;
    std::string className;
    // Both pointers are kept as plain addresses for printing and are not followed, so a channel
    // closed after the copy was taken does not disturb the report.
    const void* context = nullptr;
    const void* channelID = nullptr;
    bool connected = false;
    std::vector<unsigned int> monitorIDs;
    std::size_t waiting = 0;
};

/// Called with the registry lock held (it also looks the group up).
void fillFacts(const Conduit& c, BlockFacts& f) {
    f.handle = c.handle;
    f.groupHandle = c.groupHandle;
    // True needs a nonzero group handle and a group of that handle still present in gs. With
    // groupHandle 7 and no group 7 in gs, the block still shows "groupHandle= 7" but leaves out
    // the group timeouts, which printBlock asks for only when this flag is set.
    f.groupOpen = c.groupHandle != 0 && gs.find(c.groupHandle) != gs.end();
    f.pv = c.pv;
    f.pvAlias = c.pvAlias;
    f.dataType = c.channelRegalia.getDataType();
    f.className = c.channelRegalia.getClassNameAsString();
    f.context = c.ccc;
    f.channelID = c.channelRegalia.getChannelID();
    f.connected = c.channelRegalia.getConnectFlag();
    // Emptied first because the ids are appended below; without it a BlockFacts filled twice would
    // list the ids of both records.
    f.monitorIDs.clear();
    for (const MonitorPolicy& mp : c.mpV) {
        f.monitorIDs.push_back(mp.getID());
    }
    f.waiting = c.mpInWaitingV.size();
}

// Separates copying from printing: the facts are gathered under the lock and printBlock works on
// the copy after the lock is released, so slow console output does not hold up threads that want
// the registry.
bool readFacts(zelkConduit_set::iterator& cursor, unsigned int handle, BlockFacts& f) {
    return readRecord(cursor, handle, [&](const Conduit& c) { fillFacts(c, f); });
}

enum BlockStyle {
    COLON_BLOCK,          // one record by handle or from a handle array
    COLON_BLOCK_VECTOR,   // from a handle vector: the closing rule comes before the monitor lines
    EQUALS_BLOCK,         // all records
    EQUALS_BLOCK_MONITOR  // records with monitors: no group timeouts, the monitor line always
};

// Used by printBlock and printDisconnectedHandles, so both show the group in the same way. A group
// handle of 0 means the record belongs to no group, and the line then ends after the record's own
// handle.
void printHandleLine(const BlockFacts& f) {
    std::cout << "HANDLE=            " << f.handle << "   ";
    if (f.groupHandle != 0) {
        std::cout << "groupHandle= " << f.groupHandle;
    }
    std::cout << std::endl;
}

// Prints from the copy, apart from the timeouts: those are asked from PolicyHelper by handle at
// print time, after the lock was released. They can therefore be newer than the rest of the block
// if another thread changes them in between.
void printBlock(const BlockFacts& f, BlockStyle style, ZELKDataTypeCode& typeNames) {
    // Both COLON styles share the labels and differ only in where the closing rule falls. The
    // EQUALS styles use the other set of labels, so a change to a label usually has two texts to
    // keep in step.
    const bool colon = style == COLON_BLOCK || style == COLON_BLOCK_VECTOR;
    PolicyHelper policyHelper;
    double put = 0;
    double get = 0;
    policyHelper.getTimeout(f.handle, put, get);

    std::cout << kRule << std::endl;
    printHandleLine(f);
    std::cout << (colon ? "PV Name:           " : "PV Name=           ") << f.pv << std::endl;
    // The alias gets a line of its own only when it differs from the PV name, so a block without
    // this line means that both texts are equal.
    if (f.pvAlias != f.pv) {
        std::cout << "PV Alias=          " << f.pvAlias << std::endl;
    }
    std::cout << (colon ? "Data Type:         " : "Data Type =        ") << typeNames.message(static_cast<int>(f.dataType))
              << std::endl;
    std::cout << (colon ? "Class Name:        " : "Class Name=        ") << f.className << std::endl;
    std::cout << (colon ? "cxt/chid:          " : "cxt/chid: ") << f.context << "/" << f.channelID << std::endl;
    std::cout << (colon ? "Timeouts put/get:  " : "Timeouts put/get=  ") << put << "/" << get << " sec. " << std::endl;
    // Two conditions: the group must have been open when the facts were copied, and the report
    // must not be the monitor report, which leaves group timeouts out even for an open group.
    if (f.groupOpen && style != EQUALS_BLOCK_MONITOR) {
        double groupPut = 0;
        double groupGet = 0;
        policyHelper.getSGTimeout(f.groupHandle, groupPut, groupGet);
        std::cout << (colon ? "Syn. Grp put/get:  " : "Syc. Grp timeouts put/get:  ") << groupPut << "/" << groupGet
                  << " sec. " << std::endl;
    }
    std::cout << "isConnected?:      " << (f.connected ? "Yes" : "No") << std::endl;
    // In this style the rule follows the connection line, and the monitor lines come after it. A
    // record with monitors 4 and 5 gives the rule, then "Monitor ID:        4 5 ", and no second
    // rule at the end.
    if (style == COLON_BLOCK_VECTOR) {
        std::cout << kRule << std::endl;
    }
    // The monitor report prints this line even without ids, because printMonitors also picks
    // records whose monitors are all still waiting. Such a record shows an empty "Monitor ID:"
    // line followed by the count of monitors to start.
    if (!f.monitorIDs.empty() || style == EQUALS_BLOCK_MONITOR) {
        std::cout << "Monitor ID:        ";
        for (unsigned int id : f.monitorIDs) {
            std::cout << id << " ";
        }
        std::cout << std::endl;
    }
    if (f.waiting > 0) {
        std::cout << "Monitors to start: " << f.waiting << std::endl;
    }
    // The vector style has already printed its closing rule above the monitor lines, so it is
    // skipped here to keep one closing rule per block.
    if (style != COLON_BLOCK_VECTOR) {
        std::cout << kRule << std::endl;
    }
}

void printBanner(const char* text) {
    std::cout << kRule << std::endl;
    std::cout << text << std::endl;
    std::cout << kRule << std::endl;
}

}  // namespace

// --- names, texts and connection facts ---------------------------------------------------------

const char* HandleHelper::getPVFromHandle(unsigned int handle) { return getPVFromHandle(handle, ca_current_context()); }

const char* HandleHelper::getPVFromHandle(unsigned int handle, ca_client_context*) {
    const char* name = nullptr;
    // The pointer leads into the record's own string, not to a copy. It is good only while the
    // record exists and its pv text is unchanged, so it must not be stored for later use.
    if (readRecord(itcs, handle, [&](const Conduit& c) { name = c.pv.c_str(); })) {
        return name;
    }
    // The policy decides about the message alone. The answer for an unknown handle is the empty
    // string whether or not anything is printed, so a caller detects the failure from the text.
    if (printErrorPolicy.getInvalidHandle()) {
        printHead(__LINE__, "HandleHelper::getPVFromHandle(unsigned int _handle, ca_client_context * ccc)");
        std::cout << "PV for Handle=" << handle << " not found " << std::endl;
    }
    return "";  // never null: callers copy the text at once
}

const char* HandleHelper::getPVAlias(unsigned int handle) { return getPVAlias(handle, ca_current_context()); }

// Works as getPVFromHandle does, for the alias: the handle alone selects the record, and the
// returned pointer has the same limited life because it leads into the record's pvAlias.
const char* HandleHelper::getPVAlias(unsigned int handle, ca_client_context*) {
    const char* alias = nullptr;
    if (readRecord(itcs, handle, [&](const Conduit& c) { alias = c.pvAlias.c_str(); })) {
        return alias;
    }
    if (printErrorPolicy.getInvalidHandle()) {
        printHead(__LINE__, "HandleHelper::getPVAlias(unsigned int _handle, ca_client_context * ccc)");
        std::cout << "PVAlias for Handle=" << handle << " not found " << std::endl;
    }
    return "";
}

// Status queries of one field: 1 with the output set, or the gated report and 1017.
#define ZELK_FIELD_QUERY(NAME, TYPE, ARG, SIGNATURE, EXPR)                                  \
    int HandleHelper::NAME(unsigned int _handle, TYPE ARG) {                                \
        if (readRecord(itcs, _handle, [&](const Conduit& c) { ARG = EXPR; })) {             \
            return ECA_NORMAL;                                                              \
        }                                                                                   \
        reportInvalidHandle(_handle, __LINE__, SIGNATURE, true);                            \
        return EZELK_INVALID_HANDLE;                                                        \
    }

// Each use of the macro becomes a whole member function. EXPR is evaluated and assigned to the
// output inside the callback, under the lock, and must call the record `c` since that is the
// callback's parameter. For an unknown handle the output keeps the value the caller gave it.
// __LINE__ takes its value where the macro is used, so reports from different queries show
// different lines.
ZELK_FIELD_QUERY(getChannelDevice, std::string&, device,
                 "HandleHelper::getChannelDevice(unsigned int _handle, std::string & device)",
                 c.channelDeviceAttribute.getDeviceAsString())
ZELK_FIELD_QUERY(getChannelAttribute, std::string&, attribute,
                 "HandleHelper::getChannelAttribute(unsigned int _handle, std::string & attribute)",
                 c.channelDeviceAttribute.getAttributeAsString())
ZELK_FIELD_QUERY(getDescription, std::string&, desc,
                 "HandleHelper::getDescription(unsigned int _handle, std::string & desc)", c.desc)
ZELK_FIELD_QUERY(getUnits, std::string&, units, "HandleHelper::getUnits(unsigned int _handle, std::string & units)",
                 c.getUnits())
ZELK_FIELD_QUERY(getPrecision, short&, precision,
                 "HandleHelper::getPrecision(unsigned int _handle, short & precision)", c.getPrecision())
ZELK_FIELD_QUERY(getChannelRegalia, ChannelRegalia&, channelInfo,
                 "HandleHelper::getChannelRegalia(unsigned int _handle, ChannelRegalia & channelInfo)",
                 c.channelRegalia)
ZELK_FIELD_QUERY(getDataTypeNative, chtype&, ndt, "HandleHelper::getDataTypeNative(unsigned int _handle, chtype & ndt)",
                 c.channelRegalia.getDataType())
ZELK_FIELD_QUERY(getChannelRequestStatusGet, ChannelRequestStatus&, crs,
                 "HandleHelper::getChannelRequestStatusGet(unsigned int _handle, ChannelRequestStatus & crs)",
                 c.channelRequestStatusGet)
ZELK_FIELD_QUERY(getChannelRequestStatusGetCtrl, ChannelRequestStatus&, crsCtrl,
                 "HandleHelper::getChannelRequestStatusGetCtrl(unsigned int _handle, ChannelRequestStatus & crsCtrl)",
                 c.channelRequestStatusGetCtrl)
ZELK_FIELD_QUERY(getChannelRequestStatusGetSTSACK, ChannelRequestStatus&, crsSTSACK,
                 "HandleHelper::getChannelRequestStatusGetSTSACK(unsigned int _handle, ChannelRequestStatus & "
                 "crsSTSACK)",
                 c.channelRequestStatusGetSTSACK)
ZELK_FIELD_QUERY(getChannelRequestStatusGetClassName, ChannelRequestStatus&, crsClassName,
                 "HandleHelper::getChannelRequestStatusGetClassName(unsigned int _handle, ChannelRequestStatus & "
                 "crsClassName)",
                 c.channelRequestStatusGetClassName)

#undef ZELK_FIELD_QUERY

bool HandleHelper::hasDescription(unsigned int _handle) {
    bool has = false;
    if (readRecord(itcs, _handle, [&](const Conduit& c) {
            // Both parts are needed. A channel that has never been connected answers false
            // whatever hasDesc holds, while one that was connected and then dropped has another
            // status and still answers with its stored hasDesc.
            const bool neverConnected = !c.channelRegalia.getConnectFlag() && c.status == IZELK_CS_NEVER_CONN;
            has = neverConnected ? false : c.hasDesc;
        })) {
        return has;
    }
    reportInvalidHandle(_handle, __LINE__, "HandleHelper::hasDescription(unsigned int _handle)", true);
    return false;
}

// The caller's vector is replaced by a copy of the record's list. The widget pointers in it are
// the same ones the record holds, so the copy gives the caller no ownership of the widgets. For an
// unknown handle the vector is left as it was.
int HandleHelper::getWidgets(unsigned int _handle, std::vector<void*>& widgetV) {
    if (readRecord(itcs, _handle, [&](const Conduit& c) { widgetV = c.widgetV; })) {
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__, nullptr, true);
    return EZELK_INVALID_HANDLE;
}

// --- types and the latest callback -----------------------------------------------------------------

int HandleHelper::getDataTypeRequest(unsigned int _handle, chtype& rdt) {
    // The whole request description is copied into the member channelRequestMetaData under the
    // lock, and the type is then taken from that member. As a side effect the member describes
    // this handle afterwards; for an unknown handle both the member and rdt stay unchanged.
    if (readRecord(itcs, _handle, [&](const Conduit& c) { channelRequestMetaData = c.channelRequestMetaData; })) {
        rdt = channelRequestMetaData.getDataType();
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__, "HandleHelper::getDataTypeRequest(unsigned int _handle, chtype & rdt)", true);
    return EZELK_INVALID_HANDLE;
}

int HandleHelper::getZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE& cdt) {
    if (readRecord(itcs, _handle, [&](const Conduit& c) { channelRequestMetaData = c.channelRequestMetaData; })) {
        cdt = channelRequestMetaData.getZelkDbrType();
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__, "HandleHelper::getZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE &cdt)",
                        false);
    return EZELK_INVALID_HANDLE;
}

// An unknown handle answers 0, which is also the code of DBR_STRING in channel access. The value
// alone therefore does not tell an unknown handle from a string callback.
chtype HandleHelper::getDataTypeCB(unsigned int _handle) {
    chtype t = 0;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { t = c.dataType; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getDataTypeCB(unsigned int _handle)", true);
    }
    return t;
}

chtype HandleHelper::getDbrDataTypeCB(unsigned int _handle) {
    chtype t = 0;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { t = c.dbrDataType; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getDbrDataTypeCB(unsigned int _handle)", true);
    }
    return t;
}

// Unlike the two numeric queries above, this one has a value of its own for an unknown handle:
// DBR_NONE, set before the lookup.
ZELKNUM::DBR_TYPE HandleHelper::getZelkDbrTypeCB(unsigned int _handle) {
    ZELKNUM::DBR_TYPE t = ZELKNUM::DBR_NONE;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { t = c.zelkDbrType; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getZelkDbrTypeCB(unsigned int _handle)", true);
    }
    return t;
}

unsigned int HandleHelper::getUsrArgsAsUInt(unsigned int _handle) {
    unsigned int u = 0;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) {
            // The pointer goes through uintptr_t because a direct cast to a narrower integer is
            // not allowed. Where pointers have 64 bits the upper half is dropped: 0x100000005
            // comes out as 5, so only values that fit an unsigned int return whole.
            u = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(c.usrArgs));
        })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getUsrArgsAsUInt(unsigned int _handle)", true);
    }
    return u;
}

// --- status, alarm and time stamp --------------------------------------------------------------------

int HandleHelper::getStatus(unsigned int _handle) {
    // The stored status and the unknown-handle code share the return value, so
    // EZELK_INVALID_HANDLE is the preset answer that the record's status replaces.
    int s = EZELK_INVALID_HANDLE;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { s = c.status; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getStatus(unsigned int _handle)", true);
    }
    return s;
}

int HandleHelper::getTimeStamp(unsigned int _handle, epicsTimeStamp& ts) {
    if (readRecord(itcs, _handle, [&](const Conduit& c) { ts = c.ts; })) {
        return ECA_NORMAL;
    }
    // Both parts are zeroed so that a caller who ignores the result sees the start of the EPICS
    // epoch and not whatever the structure held before the call.
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    reportInvalidHandle(_handle, __LINE__, "HandleHelper::getTimeStamp(unsigned int _handle, epicsTimeStamp & ts)", true);
    return EZELK_INVALID_HANDLE;
}

// The array must have room for two values: the status goes to as[0] and the severity to as[1],
// both read under one hold so they belong together. Neither is written for an unknown handle.
int HandleHelper::getAlarmStatusSeverity(unsigned int _handle, dbr_short_t* as) {
    if (readRecord(itcs, _handle, [&](const Conduit& c) {
            as[0] = c.alarmStatus;
            as[1] = c.alarmSeverity;
        })) {
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__, "HandleHelper::getAlarmStatusSeverity(unsigned int _handle, dbr_short_t * as)",
                        true);
    return EZELK_INVALID_HANDLE;
}

// The array must hold two strings. The codes and their texts are copied under the lock, and the
// range messages are printed after its release. That is why the range tests appear twice: once to
// guard the table lookup, once to choose between text and message.
int HandleHelper::getAlarmStatusSeverityAsString(unsigned int _handle, std::string* asas) {
    short status = 0;
    short severity = 0;
    std::string conditionName;
    std::string severityName;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) {
            status = c.alarmStatus;
            severity = c.alarmSeverity;
            // Compared as unsigned so that a negative value counts as out of range.
            if (static_cast<unsigned short>(status) < ALARM_STATUS_STRING_LENGTH) {
                conditionName = c.epicsAlarmConditionStrings[static_cast<unsigned short>(status)];
            }
            if (static_cast<unsigned short>(severity) < ALARM_SEVERITY_STRING_LENGTH) {
                severityName = c.epicsAlarmSeverityStrings[static_cast<unsigned short>(severity)];
            }
        })) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::getAlarmStatusSeverityAsString(unsigned int _handle, std::string * asas)",
                            true);
        return EZELK_INVALID_HANDLE;
    }
    // A status of -1 becomes 65535 as unsigned short, fails this test and yields "ALARM_UNKNOWN",
    // while the message still prints the signed -1. Status and severity are judged separately, so
    // one can be named while the other is unknown.
    if (static_cast<unsigned short>(status) < ALARM_STATUS_STRING_LENGTH) {
        asas[0] = conditionName;
    } else {
        std::cout << "alarmStatusValue=" << status << " is out of range; the valid range is 0 to "
                  << ALARM_STATUS_STRING_LENGTH - 1 << std::endl;
        asas[0] = "ALARM_UNKNOWN";
    }
    if (static_cast<unsigned short>(severity) < ALARM_SEVERITY_STRING_LENGTH) {
        asas[1] = severityName;
    } else {
        std::cout << "alarmStatusSeverity=" << severity << " is out of range; the valid range is 0 to "
                  << ALARM_SEVERITY_STRING_LENGTH - 1 << std::endl;
        asas[1] = "SEVERITY_UNKNOWN";
    }
    // A code out of range still answers ECA_NORMAL because the record was found; the caller sees
    // the problem in the UNKNOWN text.
    return ECA_NORMAL;
}

// --- element counts and offsets -------------------------------------------------------------------------

#define ZELK_COUNT_QUERY(NAME, EXPR, ENDING)                                                        \
    unsigned int HandleHelper::NAME(unsigned int _handle) {                                         \
        unsigned int n = 0;                                                                         \
        if (!readRecord(itcs, _handle, [&](const Conduit& c) { n = EXPR; })) {                      \
            reportInvalidHandle(_handle, __LINE__, "HandleHelper::" #NAME "(unsigned int _handle)", \
                                true, ENDING);                                                      \
        }                                                                                           \
        return n;                                                                                   \
    }

// The client counts are the ones setNelem and setNelemCtrl write, the request counts come from the
// request descriptions, and the native count comes from the channel's own data. An unknown handle
// answers 0, which those two setters do not store, as they raise 0 to 1.
ZELK_COUNT_QUERY(getNelemNative, c.channelRegalia.getNelem(), kEndingBang)
ZELK_COUNT_QUERY(getNelemClient, c.channelRequestMetaDataClient.getNelem(), kEndingBang)
ZELK_COUNT_QUERY(getNelemRequest, c.channelRequestMetaData.getNelem(), kEndingBang)
ZELK_COUNT_QUERY(getNelemClientCtrl, c.channelRequestMetaCtrlClient.getNelem(), kEndingBang)
ZELK_COUNT_QUERY(getNelemRequestCtrl, c.channelRequestMetaCtrl.getNelem(), kEndingBang)

#undef ZELK_COUNT_QUERY

int HandleHelper::getNelem(unsigned int _handle, unsigned int& c, unsigned int& n, unsigned int& r) {
    // The three counts are read under one hold, so they describe the same moment; three separate
    // queries could straddle a change. The record is named `rec` here because `c` is already an
    // output parameter.
    if (readRecord(itcs, _handle, [&](const Conduit& rec) {
            c = rec.channelRequestMetaDataClient.getNelem();
            n = rec.channelRegalia.getNelem();
            r = rec.channelRequestMetaData.getNelem();
        })) {
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__,
                        "HandleHelper::getNelem(unsigned int _handle, unsigned int & c, unsigned int & n, unsigned int & r)",
                        true, kEndingBang);
    return EZELK_INVALID_HANDLE;
}

// The cache counts are what a read of the cached buffer returns: at most what lies after the
// offset (the difference taken in unsigned arithmetic, so an offset past the count leaves the
// cache count standing; the converters bound their reads by the buffer themselves).
unsigned int HandleHelper::getNelemToRetrieveFromCache(unsigned int _handle) {
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { channelRequestMetaData = c.channelRequestMetaData; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getNelemToRetrieveFromCache(unsigned int _handle)", true);
        return 0;
    }
    // With 10 elements requested, offset 4 and a cache count of 8, six elements lie after the
    // offset and the answer is 6. With a cache count of 3 the answer is 3.
    const unsigned int after = channelRequestMetaData.getNelem() - channelRequestMetaData.getOffset();
    return std::min(channelRequestMetaData.getNelemCache(), after);
}

unsigned int HandleHelper::getNelemToRetrieveFromCtrlCache(unsigned int _handle) {
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { channelRequestMetaCtrl = c.channelRequestMetaCtrl; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getNelemToRetrieveFromCtrlCache(unsigned int _handle)",
                            true);
        return 0;
    }
    // Same calculation on the control description, so the control and value caches can have
    // different counts and offsets for one handle.
    const unsigned int after = channelRequestMetaCtrl.getNelem() - channelRequestMetaCtrl.getOffset();
    return std::min(channelRequestMetaCtrl.getNelemCache(), after);
}

unsigned int HandleHelper::getOffset(unsigned int _handle) {
    if (!readRecord(itcs, _handle,
                    [&](const Conduit& c) { channelRequestMetaDataClient = c.channelRequestMetaDataClient; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getOffset(unsigned int _handle)", true, kEndingBang);
        return 0;
    }
    // This is the client's offset, the one setOffset writes, so a new setting shows here at once.
    // getOffsetLast reads the request description instead, which setOffset leaves alone.
    return channelRequestMetaDataClient.getOffset();
}

unsigned int HandleHelper::getOffsetLast(unsigned int _handle) {
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { channelRequestMetaData = c.channelRequestMetaData; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getOffsetLast(unsigned int _handle)", true, kEndingBang);
        return 0;
    }
    return channelRequestMetaData.getOffset();
}

// --- monitors -------------------------------------------------------------------------------------------

int HandleHelper::getMonitorPolicyVector(unsigned int _handle, std::vector<MonitorPolicy>& mpV) {
    // The policies are copied with their ids, so an id from the copy still names the same monitor
    // in the record. Changes to the copy do not reach the record.
    if (readRecord(itcs, _handle, [&](const Conduit& c) { mpV = c.mpV; })) {
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__, nullptr, true);
    return EZELK_INVALID_HANDLE;
}

// Returns the policies that printBlock counts under "Monitors to start"; they are held apart from
// mpV and do not enter the getNmonitor counts.
int HandleHelper::getMonitorPolicyInWaitingVector(unsigned int _handle, std::vector<MonitorPolicy>& mpV) {
    if (readRecord(itcs, _handle, [&](const Conduit& c) { mpV = c.mpInWaitingV; })) {
        return ECA_NORMAL;
    }
    reportInvalidHandle(_handle, __LINE__, nullptr, true);
    return EZELK_INVALID_HANDLE;
}

int HandleHelper::getNmonitor(unsigned int _handle) {
    int n = 0;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) { n = static_cast<int>(c.mpV.size()); })) {
        reportInvalidHandle(_handle, __LINE__, nullptr, true);
    }
    return n;
}

int HandleHelper::getNmonitorData(unsigned int _handle) {
    int n = 0;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) {
            for (const MonitorPolicy& mp : c.mpV) {
                // Plain, status and time data: the classes below the graphic one.
                if (static_cast<unsigned int>(mp.getZelkDbrType()) < ZELKNUM::DBR_GR) {
                    ++n;
                }
            }
        })) {
        reportInvalidHandle(_handle, __LINE__, nullptr, true);
    }
    return n;
}

int HandleHelper::getNmonitorCtrl(unsigned int _handle) {
    int n = 0;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) {
            for (const MonitorPolicy& mp : c.mpV) {
                // A monitor whose class is neither below DBR_GR nor one of these two is counted
                // here and in getNmonitorData not at all, so the two results need not add up to
                // getNmonitor.
                if (mp.getZelkDbrType() == ZELKNUM::DBR_GR || mp.getZelkDbrType() == ZELKNUM::DBR_CTRL) {
                    ++n;
                }
            }
        })) {
        reportInvalidHandle(_handle, __LINE__, nullptr, true);
    }
    return n;
}

// The ids come in the order of the record's policy vector. An empty result stands both for a
// record without monitors and for an unknown handle, which is reported.
std::vector<unsigned int> HandleHelper::getMonitorIDs(unsigned int _handle) {
    std::vector<unsigned int> ids;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) {
            ids.reserve(c.mpV.size());
            for (const MonitorPolicy& mp : c.mpV) {
                ids.push_back(mp.getID());
            }
        })) {
        reportInvalidHandle(_handle, __LINE__, nullptr, true);
    }
    return ids;
}

std::vector<unsigned int> HandleHelper::getMonitorIDsInWaiting(unsigned int _handle) {
    std::vector<unsigned int> ids;
    if (!readRecord(itcs, _handle, [&](const Conduit& c) {
            ids.reserve(c.mpInWaitingV.size());
            for (const MonitorPolicy& mp : c.mpInWaitingV) {
                ids.push_back(mp.getID());
            }
        })) {
        reportInvalidHandle(_handle, __LINE__, nullptr, true);
    }
    return ids;
}

int HandleHelper::getMonitorAction(unsigned int _handle, std::vector<std::string>& msV) {
    // Cleared before the lookup, so an unknown handle leaves the list empty; the policy-vector
    // queries above leave their output untouched in that case.
    msV.clear();
    msV.reserve(2);
    if (readRecord(itcs, _handle, [&](const Conduit& c) { msV = c.monitorAction; })) {
        return ECA_NORMAL;
    }
    std::cout << "Handle=" << _handle << " either never existed or no longer exists " << std::endl;
    return EZELK_INVALID_HANDLE;
}

// --- reports ----------------------------------------------------------------------------------------------

int HandleHelper::printHandle(unsigned int _handle) {
    BlockFacts f;
    if (!readFacts(itcs, _handle, f)) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::printHandle(unsigned int)", false);
        return EZELK_INVALID_HANDLE;
    }
    printBlock(f, COLON_BLOCK, zelkDataTypeCode);
    return ECA_NORMAL;
}

// An unknown handle does not stop the loop. For handles 3, 99 and 5 with 99 unknown, the blocks of
// 3 and 5 are printed, 99 is reported, and the result is EZELK_INVALID_HANDLE.
int HandleHelper::printHandles(unsigned int* handleArray, unsigned int nHandles) {
    if (handleArray == nullptr) {
        return ECA_NORMAL;  // no list: nothing to print
    }
    int result = ECA_NORMAL;
    for (unsigned int i = 0; i < nHandles; ++i) {
        // Made anew in each pass so that no field of the previous record can show up in this
        // block.
        BlockFacts f;
        if (readFacts(itcs, handleArray[i], f)) {
            printBlock(f, COLON_BLOCK, zelkDataTypeCode);
        } else {
            reportInvalidHandle(handleArray[i], __LINE__, "HandleHelper::printHandle(unsigned int)", false);
            result = EZELK_INVALID_HANDLE;
        }
    }
    return result;
}

// Treats unknown handles as the array version does: the rest are still printed and one unknown
// handle is enough for an error result. An empty vector prints nothing and answers ECA_NORMAL.
int HandleHelper::printHandlesV(std::vector<unsigned int> handleV) {
    int result = ECA_NORMAL;
    for (unsigned int h : handleV) {
        BlockFacts f;
        if (readFacts(itcs, h, f)) {
            printBlock(f, COLON_BLOCK_VECTOR, zelkDataTypeCode);
        } else {
            reportInvalidHandle(h, __LINE__, "HandleHelper::printHandle(unsigned int)", false);
            result = EZELK_INVALID_HANDLE;
        }
    }
    return result;
}

unsigned int HandleHelper::printHandles() {
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    // Takes a list of handles first and then looks each up again, so the lock is free between
    // blocks. The result counts printed blocks: if 10 handles are listed and one closes before its
    // turn, it is 9.
    getHandles(handles, names);
    if (handles.empty()) {
        printBanner("          THERE ARE NO HANDLES TO PRINT           ");
        return 0;
    }
    std::cout << std::endl;
    printBanner("              PRINTING ALL HANDLES                ");
    unsigned int printed = 0;
    for (unsigned int h : handles) {
        BlockFacts f;
        if (readFacts(itcs, h, f)) {  // records may close between two blocks
            printBlock(f, EQUALS_BLOCK, zelkDataTypeCode);
            ++printed;
        }
    }
    printBanner("          END PRINTING ALL HANDLES                ");
    std::cout << std::endl;
    return printed;
}

unsigned int HandleHelper::printMonitors() {
    std::vector<unsigned int> handles;
    {
        // The inner scope ends the hold before anything is printed. It is needed for the whole
        // walk because itcs moves through the live set, and a removal by another thread could
        // invalidate it.
        RegistryLock lock;
        for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
            // A record qualifies with active monitors, waiting monitors or both. One with waiting
            // monitors alone gives a block with an empty id line.
            if (!itcs->mpV.empty() || !itcs->mpInWaitingV.empty()) {
                handles.push_back(itcs->handle);
            }
        }
    }
    if (handles.empty()) {
        printBanner("          THERE ARE NO HANDLES TO PRINT           ");
        return 0;
    }
    std::cout << std::endl;
    printBanner("        PRINTING ALL HANDLES WITH MONITORS                ");
    unsigned int printed = 0;
    for (unsigned int h : handles) {
        BlockFacts f;
        // The facts are read again for the block, so a record whose monitors stopped since the
        // walk is still printed, with no ids.
        if (readFacts(itcs, h, f)) {
            printBlock(f, EQUALS_BLOCK_MONITOR, zelkDataTypeCode);
            ++printed;
        }
    }
    printBanner("          END PRINTING ALL HANDLES                ");
    std::cout << std::endl;
    return printed;
}

unsigned int HandleHelper::printDisconnectedHandles() {
    // Whole facts are collected here, not just handles as in printMonitors. The report thus shows
    // one moment: a channel that reconnects or closes during printing still appears, and the
    // result equals the number of blocks.
    std::vector<BlockFacts> found;
    {
        RegistryLock lock;
        for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
            if (!itcs->channelRegalia.getConnectFlag()) {
                found.emplace_back();
                fillFacts(*itcs, found.back());
            }
        }
    }
    if (found.empty()) {
        printBanner("   GOOD NEWS: THERE ARE NO DISCONNECTED HANDLES   ");
        return 0;
    }
    std::cout << std::endl;
    printBanner("              DISCONNECTED HANDLES                ");
    for (const BlockFacts& f : found) {
        std::cout << kRule << std::endl;
        printHandleLine(f);
        std::cout << "PV Name=           " << f.pv << std::endl;
        if (f.pvAlias != f.pv) {
            std::cout << "PV Alias=          " << f.pvAlias << std::endl;
        }
        std::cout << "cxt/chid: " << f.context << "/" << f.channelID << std::endl;
        // The text can be fixed because the walk above collected only records whose connect flag
        // was false.
        std::cout << "isConnected?:      " << "No" << std::endl;
        if (!f.monitorIDs.empty()) {
            std::cout << "Monitor ID:       ";
            for (unsigned int id : f.monitorIDs) {
                std::cout << id << " " << std::endl;
            }
        }
        std::cout << kRule << std::endl;
    }
    printBanner("          END DISCONNECTED HANDLES                ");
    std::cout << std::endl;
    return static_cast<unsigned int>(found.size());
}
