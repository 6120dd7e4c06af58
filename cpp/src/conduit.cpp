///
/// \file    conduit.cpp
/// \brief   The channel record: construction, its channel-access requests, the fills of value
///          records from its buffers, and the function objects of the registry.
///
#include "conduit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "global.h"
#include "helper.h"
#include "zelkBounds.h"
#include "zelkPosition.h"
#include "zelkTestSeams.h"

// The rare branches of the fills stay out of their hot paths.
#if defined(__GNUC__)
#define ZELK_OUT_OF_LINE __attribute__((noinline))
#else
#define ZELK_OUT_OF_LINE
#endif

unsigned int Conduit::handleNext = 0;

const char* const Conduit::epicsAlarmSeverityStrings[ALARM_SEVERITY_STRING_LENGTH] = {"NO_ALARM", "MINOR", "MAJOR",
                                                                                     "INVALID"};
const char* const Conduit::epicsAlarmConditionStrings[ALARM_STATUS_STRING_LENGTH] = {
    "NO_ALARM", "READ",    "WRITE",   "HIHI",    "HIGH", "LOLO", "LOW",     "STATE",       "COS",         "COMM",
    "TIMEOUT",  "HWLIMIT", "CALC",    "SCAN",    "LINK", "SOFT", "BAD_SUB", "UDF",         "DISABLE",     "SIMM",
    "READ_ACCESS", "WRITE_ACCESS"};

namespace {

bool isDbrType(long t) { return t >= 0 && t <= LAST_BUFFER_TYPE; }

const char* dbrName(long t) { return zelkDbrTypeText(t); }

/// Address of element `i` of the value array of a buffer laid out as DBR type `t`.
const char* valueAt(const db_access_val* buf, long t, std::size_t i) {
    return reinterpret_cast<const char*>(buf) + dbr_value_offset[t] + i * dbr_value_size[t];
}

/// Alarm status and severity: the first two fields of every STS, TIME, GR and CTRL structure.
void readAlarm(const db_access_val* buf, short& st, short& sev) {
    dbr_short_t s[2];
    std::memcpy(s, buf, sizeof s);
    st = s[0];
    sev = s[1];
}

/// The time stamp follows status and severity in every TIME structure.
epicsTimeStamp readStamp(const db_access_val* buf) {
    epicsTimeStamp t;
    std::memcpy(&t, reinterpret_cast<const char*>(buf) + offsetof(dbr_time_double, stamp), sizeof t);
    return t;
}

/// Copies `n` values of type V from `src` into member `m` of each union in `out`.
template <typename V>
void copyPlain(const char* src, std::size_t n, ZELK_DATATYPE_UNION* out, V ZELK_DATATYPE_UNION::*m) {
    for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(&(out[k].*m), src + k * sizeof(V), sizeof(V));
    }
}

/// Strings of 40 bytes each, cut within their cell whatever the server sent.
ZELK_OUT_OF_LINE void copyStrings(const char* src, std::size_t n, ZELK_DATATYPE_UNION* out) {
    for (std::size_t k = 0; k < n; ++k) {
        zelkBounds::copyBounded(out[k].str, sizeof out[k].str, src + k * MAX_STRING_SIZE, MAX_STRING_SIZE);
    }
}

/// Copies `n` values of the primitive DBR type `plain` from `src` (the first value to copy) into
/// `out`, each into the union member of that type.
inline void copyPlainValues(const char* src, long plain, std::size_t n, ZELK_DATATYPE_UNION* out) {
    switch (plain) {
    case DBR_STRING:
        copyStrings(src, n, out);
        break;
    case DBR_SHORT:
        copyPlain(src, n, out, &ZELK_DATATYPE_UNION::s);
        break;
    case DBR_FLOAT:
        copyPlain(src, n, out, &ZELK_DATATYPE_UNION::f);
        break;
    case DBR_ENUM:
        copyPlain(src, n, out, &ZELK_DATATYPE_UNION::us);
        break;
    case DBR_CHAR:
        copyPlain(src, n, out, &ZELK_DATATYPE_UNION::ch);
        break;
    case DBR_LONG:
        copyPlain(src, n, out, &ZELK_DATATYPE_UNION::l);
        break;
    case DBR_DOUBLE:
        copyPlain(src, n, out, &ZELK_DATATYPE_UNION::d);
        break;
    default:
        break;
    }
}

/// Copies `n` values of DBR type `t` starting at element `first` into `out`, each into the union
/// member of the type's primitive type. The caller has bounded first + n by the buffer's size.
void copyValues(const db_access_val* buf, long t, std::size_t first, std::size_t n, ZELK_DATATYPE_UNION* out) {
    copyPlainValues(valueAt(buf, t, first), t % 7, n, out);
}

/// How many elements after `first` a buffer of DBR type `t` really holds, capped at `wanted`.
unsigned int boundedCount(const db_access_val* buf, long t, std::size_t byteSize, unsigned int first,
                          unsigned int wanted) {
    if (buf == nullptr || !isDbrType(t)) {
        return 0;
    }
    const std::size_t fit = zelkBuffers::elementsThatFit(t, byteSize);
    if (fit <= first) {
        return 0;
    }
    return static_cast<unsigned int>(std::min<std::size_t>(wanted, fit - first));
}

/// Only a GR or CTRL enum request leaves the state strings in the control buffer.
bool holdsEnumLayout(chtype t) { return t == DBR_GR_ENUM || t == DBR_CTRL_ENUM; }

/// Enumeration states from a control buffer in the GR/CTRL enum layout, the count clamped to 16.
void readEnumStates(const db_access_val* ctrl, std::size_t byteSize, short& noStr,
                    char (&strs)[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE]) {
    if (ctrl == nullptr || byteSize < offsetof(dbr_ctrl_enum, value)) {
        return;
    }
    const dbr_ctrl_enum& e = ctrl->cenmval;
    noStr = static_cast<short>(zelkBounds::clampCount(e.no_str, MAX_ENUM_STATES));
    for (int k = 0; k < MAX_ENUM_STATES; ++k) {
        zelkBounds::copyBounded(strs[k], MAX_ENUM_STRING_SIZE, e.strs[k], MAX_ENUM_STRING_SIZE);
    }
}

/// Whether the first `n` bytes at `a` and `b` agree, read a word at a time and never past `n`
/// (the last word overlaps the one before it): a name is about twenty bytes, where a library
/// call costs more than the comparison.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
    const auto same = [a, b](std::size_t at, auto w) {
        decltype(w) x, y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        return x == y;
    };
    if (n >= 8) {
        for (std::size_t k = 0; k + 8 < n; k += 8) {
            if (!same(k, std::uint64_t{})) {
                return false;
            }
        }
        return same(n - 8, std::uint64_t{});
    }
    if (n >= 4) {
        return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
    }
    if (n >= 2) {
        return same(0, std::uint16_t{}) && same(n - 2, std::uint16_t{});
    }
    return n == 0 || a[0] == b[0];
}

ZELK_OUT_OF_LINE void writeText(char (&dst)[PVNAME_SIZE], const char* text, std::size_t n) {
    if (n > 0) {
        if (const void* end = std::memchr(text, '\0', n)) {
            n = static_cast<std::size_t>(static_cast<const char*>(end) - text);
        }
    }
    if (dst[n] == '\0' && std::memcmp(dst, text, n) == 0) {
        return;
    }
    std::memcpy(dst, text, n);
    dst[n] = '\0';
}

/// Names of the record into a value record's fixed-width fields: up to the text's first
/// terminator, cut to the field, always terminated; the bytes after the terminator are left as
/// they were. A field that holds these bytes already is not written again (a holder filled again
/// for its channel stays as it is, its memory untouched).
inline void copyText(char (&dst)[PVNAME_SIZE], const std::string& src) {
    const std::size_t cut = std::min<std::size_t>(src.size(), sizeof dst - 1);
    // A field holding the text cut to the field and a terminator holds it cut at an earlier
    // terminator too: the usual refill ends here, without searching the text.
    if (dst[cut] != '\0' || !sameBytes(dst, src.data(), cut)) {
        writeText(dst, src.data(), cut);
    }
}

void copyNamesInto(const Conduit& c, PVHolder& h) {
    copyText(h.pv, c.pv);
    copyText(h.pvAlias, c.pvAlias);
    copyText(h.device, c.channelDeviceAttribute.device);
    copyText(h.attrib, c.channelDeviceAttribute.attribute);
}

ZELK_DATATYPE asZelkType(chtype t) {
    const bool named = (t >= ZELK_TYPENOTCONN && t <= ZELK_INVALID_DATATYPE) || t == ZELK_NOT_REQUESTED ||
                       t == ZELK_NOT_SHOWN;
    return named ? static_cast<ZELK_DATATYPE>(t) : ZELK_INVALID_DATATYPE;
}

/// Count available after an offset: never the unsigned wrap of a larger offset.
unsigned int available(unsigned int nelem, unsigned int offset) { return nelem > offset ? nelem - offset : 0; }

template <typename S, typename V>
void copyLimits(const S& s, PVCtrlHolder& p, V ZELK_DATATYPE_UNION::*m) {
    p.upperDispLimit.*m = s.upper_disp_limit;
    p.lowerDispLimit.*m = s.lower_disp_limit;
    p.upperAlarmLimit.*m = s.upper_alarm_limit;
    p.upperWarningLimit.*m = s.upper_warning_limit;
    p.lowerWarningLimit.*m = s.lower_warning_limit;
    p.lowerAlarmLimit.*m = s.lower_alarm_limit;
    p.upperCtrlLimit.*m = s.upper_ctrl_limit;
    p.lowerCtrlLimit.*m = s.lower_ctrl_limit;
}

void clearLimits(PVCtrlHolder& p) {
    for (ZELK_DATATYPE_UNION* u : {&p.upperDispLimit, &p.lowerDispLimit, &p.upperAlarmLimit, &p.upperWarningLimit,
                                   &p.lowerWarningLimit, &p.lowerAlarmLimit, &p.upperCtrlLimit, &p.lowerCtrlLimit,
                                   &p.RISC_pad}) {
        std::memset(u, 0, sizeof *u);
    }
}

template <std::size_t N>
void copyUnits(PVCtrlHolder& p, const char (&units)[N]) {
    zelkBounds::copyBounded(p.units, sizeof p.units, units, N);
}

}  // namespace

// --- buffers ------------------------------------------------------------------------------

namespace zelkBuffers {

std::size_t dbrSize(long t, long long count) {
    if (!isDbrType(t)) {
        return 0;
    }
    const std::size_t n = count < 1 ? 1 : static_cast<std::size_t>(count);
    return dbr_size[t] + (n - 1) * static_cast<std::size_t>(dbr_value_size[t]);
}

std::size_t elementsThatFit(long t, std::size_t byteSize) {
    if (!isDbrType(t) || dbr_value_size[t] == 0 || byteSize < dbr_value_offset[t]) {
        return 0;
    }
    return (byteSize - dbr_value_offset[t]) / dbr_value_size[t];
}

db_access_val* allocate(std::size_t bytes) {
    return static_cast<db_access_val*>(std::calloc(bytes ? bytes : 1, 1));
}

}  // namespace zelkBuffers

// --- sub-records --------------------------------------------------------------------------

void ChannelRequestStatus::setCallbackKind(bool initiated, bool triggered) {
    hasCallbackInitiated = initiated;
    hasCallbackTriggered = triggered;
    if (initiated && !triggered) {
        callbackProgressKind = ZELKNUM::PENDING;
    } else if (!initiated && triggered) {
        callbackProgressKind = ZELKNUM::COMPLETE;
    } else if (!initiated && !triggered) {
        callbackProgressKind = ZELKNUM::NOT_INITIATED;
    } else {
        std::cout << "ZELK INTERNAL POLICY ERROR" << std::endl;
        std::cout << "ChannelRequestStatus::setCallbackKind gives an INVALID callbackProgressKind" << std::endl;
    }
}

// --- request descriptions ---------------------------------------------------------------

void ChannelRequestMetaData::setDbrTypesFromZelkDbrType(ZELKNUM::DBR_TYPE cdt) {
    const ZELKNUM::DBR_TYPE cls = (cdt == ZELKNUM::DBR_PRIMITIVE || cdt == ZELKNUM::DBR_STS) ? cdt : ZELKNUM::DBR_TIME;
    const long step = dbf_text_dim - 2;  // distance between the plain, status and time families
    const long t = dataType;
    zelkDbrType = cls;
    dbrDataType = (t >= 0 && t <= dbf_text_dim - 3) ? static_cast<chtype>(t + step * static_cast<long>(cls)) : -1;
}

int ChannelDeviceAttribute::init(const std::string& pvName, const std::string& delim) {
    pv = pvName;
    deliminator = delim;
    device.clear();
    attribute.clear();
    if (pv.empty() || deliminator.empty()) {
        return EZELK_DEVICE_ATTRIB_NOT_FOUND;
    }
    const std::string::size_type p = pv.find_first_of(deliminator);
    if (p == std::string::npos) {
        return EZELK_DEVICE_ATTRIB_NOT_FOUND;
    }
    device = pv.substr(0, p);
    attribute = pv.substr(p + 1);
    // A field suffix such as ".VAL" is not part of the attribute.
    const std::string::size_type dot = attribute.find('.');
    if (dot != std::string::npos) {
        attribute.erase(dot);
    }
    return ECA_NORMAL;
}

// --- the record ---------------------------------------------------------------------------

void Conduit::setRequestClasses() {
    channelRequestMetaData.setZelkDbrType(ZELKNUM::DBR_TIME);
    channelRequestMetaDataClient.setZelkDbrType(ZELKNUM::DBR_TIME);
    channelRequestMetaCtrl.setZelkDbrType(ZELKNUM::DBR_CTRL);
    channelRequestMetaCtrlClient.setZelkDbrType(ZELKNUM::DBR_CTRL);
    channelRequestMetaPrimitive.setZelkDbrType(ZELKNUM::DBR_PRIMITIVE);
}

Conduit::Conduit() {
    setRequestClasses();
    publishProgress();
}

Conduit::Conduit(const char* pvName, ca_client_context* context, ChannelRequestPolicy policyPut,
                 ChannelRequestPolicy policyGet, ChannelGetActionWhenMonitorPolicy policyGetActionWhenMonitor,
                 bool pyZelk)
    : ccc(context), pyZelkFlag(pyZelk), pv(pvName ? pvName : ""), pvAlias(pv) {
    // 0 is never issued: it means "no handle".
    handleNext = (handleNext == std::numeric_limits<unsigned int>::max()) ? 1 : handleNext + 1;
    handle = handleNext;
    setRequestClasses();

    deviceAttributeDeliminator = DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR;
    channelDeviceAttribute.init(pv, deviceAttributeDeliminator);

    hasNewData = true;

    channelRequestPolicyPut.setPolicy(policyPut.getWhenToFlushSendBuffer(), policyPut.getWaitKind(),
                                      policyPut.getMethodKind());
    channelRequestPolicyGet.setPolicy(policyGet.getWhenToFlushSendBuffer(), policyGet.getWaitKind(),
                                      policyGet.getMethodKind());
    channelRequestPolicyGetCtrl.setPolicy(policyGet.getWhenToFlushSendBuffer(), policyGet.getWaitKind(),
                                          policyGet.getMethodKind());

    const ZELKNUM::ChannelGetActionWhenMonitorPolicyKind k = policyGetActionWhenMonitor.getActionKind();
    // Checked as unsigned, as the request policies are: a negative kind is invalid too.
    if (static_cast<unsigned int>(k) > ZELKNUM::GET_FROM_IOC) {
        std::cout << k << " is an INVALID ChannelGetActionWhenMonitorKind" << std::endl;
        channelGetActionWhenMonitorPolicy = ChannelGetActionWhenMonitorPolicy(ZELKNUM::GET_FROM_IOC);
    } else {
        channelGetActionWhenMonitorPolicy = ChannelGetActionWhenMonitorPolicy(k);
    }
    publishProgress();
}

std::string Conduit::getAlarmStatusAsString() const {
    if (alarmStatus >= 0 && alarmStatus < ALARM_STATUS_STRING_LENGTH) {
        return epicsAlarmConditionStrings[alarmStatus];
    }
    std::cout << "Conduit::getAlarmStatusAsString: alarmStatus " << alarmStatus
              << " is not a valid alarm condition" << std::endl;
    return "ALARM_UNKNOWN";
}

std::string Conduit::getAlarmSeverityAsString() const {
    if (alarmSeverity >= 0 && alarmSeverity < ALARM_SEVERITY_STRING_LENGTH) {
        return epicsAlarmSeverityStrings[alarmSeverity];
    }
    std::cout << "Conduit::getAlarmSeverityAsString: alarmSeverity " << alarmSeverity
              << " is not a valid alarm severity" << std::endl;
    return "SEVERITY_UNKNOWN";
}

bool Conduit::hasAlarmSeverity() const {
    if (!hasAlarmSevStruct) {
        return false;
    }
    for (short s : {aSevStruct.hhsv, aSevStruct.hsv, aSevStruct.lsv, aSevStruct.llsv}) {
        if (s >= SEV_MINOR && s <= SEV_INVALID) {
            return true;
        }
    }
    return false;
}

// --- channel-access requests ----------------------------------------------------------------
// Made on a copy of the registry record after the lock is released: channel access runs our
// callbacks under its own lock and they take the registry lock.

namespace {
void* handleAsUserArg(unsigned int h) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)); }

/// How many elements channel access may read from the record's buffer for request `m`: the
/// request's count (0 counts as the native count) or, when the buffer holds fewer in the
/// request's layout, as many as it holds. A buffer whose allocation failed keeps its old size,
/// so the request's count alone could make channel access read past the block. -1: not even one
/// element fits.
long fittingCount(const db_access_val* buf, const ChannelRequestMetaData& m, unsigned int native) {
    if (buf == nullptr) {
        return -1;
    }
    if (!isDbrType(m.dbrDataType)) {
        return m.nelem;  // channel access refuses the type itself
    }
    const std::size_t fit = zelkBuffers::elementsThatFit(m.dbrDataType, m.byteSize);
    if (fit == 0) {
        return -1;
    }
    const std::size_t asked = m.nelem != 0 ? m.nelem : std::max(native, 1u);
    return static_cast<long>(asked <= fit ? m.nelem : fit);
}
}  // namespace

// A put sends nothing but what was prepared: one whose buffer cannot hold it is refused.
int Conduit::put() const {
    const long n = fittingCount(putBuffer, channelRequestMetaPrimitive, channelRegalia.nelem);
    if (n < 0 || static_cast<unsigned long>(n) != channelRequestMetaPrimitive.nelem) {
        return ECA_ALLOCMEM;
    }
    return zelkTestSeams::putCalls().arrayPut(channelRequestMetaPrimitive.dbrDataType, n, channelRegalia.channelID,
                                              putBuffer);
}

int Conduit::putWithCallback(pCallback handler) const {
    const long n = fittingCount(putBuffer, channelRequestMetaPrimitive, channelRegalia.nelem);
    if (n < 0 || static_cast<unsigned long>(n) != channelRequestMetaPrimitive.nelem) {
        return ECA_ALLOCMEM;
    }
    return zelkTestSeams::putCalls().arrayPutCallback(channelRequestMetaPrimitive.dbrDataType, n,
                                                      channelRegalia.channelID, putBuffer, handler, handleAsUserArg(handle));
}

namespace {

/// Hands the record `c` (the caller's copy) a plain-get block for its landing of `kind`: the
/// block that was outstanding is retired, since channel access may still write into it. Without
/// the record, whose channel was cleared before it left the registry, the block is freed.
void holdLanding(unsigned int handle, PlainGetLanding Conduit::*kind, const PlainGetLanding& fresh) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        std::free(fresh.block);
        return;
    }
    idx.modify(it, [kind, &fresh](Conduit& r) {
        const PlainGetLanding earlier = r.*kind;
        r.*kind = fresh;
        if (earlier.block == nullptr) {
            return;
        }
        try {
            r.landingsRetired.push_back(earlier.block);
        } catch (...) {
            // Never freed: channel access may still write into it. A lost block is the lesser harm.
            std::printf("Conduit: no memory to keep a plain-get block of handle %u; it is left allocated\n", r.handle);
        }
    });
}

/// Issues one plain get of request `m` into a fresh block (see PlainGetLanding).
/// The record's own buffers play no part, so a scratch copy that carries only the handle, the
/// channel and the request descriptions serves.
int issuePlainGet(const Conduit& c, const ChannelRequestMetaData& m, PlainGetLanding Conduit::*kind) {
    const chid ch = c.channelRegalia.channelID;
    if (ch == nullptr) {
        return ECA_BADCHID;  // no channel made, or closed with its handle kept
    }
    const chtype t = m.dbrDataType;
    if (!isDbrType(t)) {
        return ECA_BADTYPE;
    }
    const unsigned long n = m.nelem;
    // Refused before a block is allocated for it, as channel access would refuse it.
    if (n == 0 || (ca_state(ch) == cs_conn && n > ca_element_count(ch))) {
        return ECA_BADCOUNT;
    }
    const std::size_t bytes = zelkBuffers::dbrSize(t, static_cast<long long>(n));
    PlainGetLanding fresh;
    fresh.block = bytes <= std::numeric_limits<unsigned int>::max() ? zelkBuffers::allocate(bytes) : nullptr;
    fresh.type = t;
    fresh.count = n;
    if (fresh.block == nullptr) {
        return ECA_ALLOCMEM;
    }
    const int st = ca_array_get(t, n, ch, fresh.block);
    if (st != ECA_NORMAL) {
        std::free(fresh.block);  // refused: channel access kept no hold of it
        return st;
    }
    holdLanding(c.handle, kind, fresh);
    return ECA_NORMAL;
}

/// The reply of the outstanding plain get of `kind` into the record, or the block retired.
int landPlainGet(const Conduit& c, PlainGetLanding Conduit::*kind, int pendStatus) {
    // Built before the lock, without the channel: the copy's channel may have been cleared
    // since, and the event store only names the channel in its messages.
    event_handler_args a{};
    a.usr = handleAsUserArg(c.handle);
    a.chid = nullptr;
    a.status = ECA_NORMAL;
    change_eventHandlerArgs event(a);
    event.caName = c.pv.c_str();

    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(c.handle);
    if (it == idx.end()) {
        return EZELK_INVALID_HANDLE;
    }
    const PlainGetLanding landing = (*it).*kind;
    if (landing.block == nullptr) {
        return pendStatus;
    }
    if (pendStatus != ECA_NORMAL) {
        // The reply may still come: the block leaves the landing unread, and stays.
        idx.modify(it, [kind](Conduit& r) {
            const PlainGetLanding timedOut = r.*kind;
            r.*kind = PlainGetLanding();
            try {
                r.landingsRetired.push_back(timedOut.block);
            } catch (...) {
                std::printf("Conduit: no memory to keep a plain-get block of handle %u; it is left allocated\n",
                            r.handle);
            }
        });
        return pendStatus;
    }
    event.new_eventHandlerArgs.type = landing.type;
    event.new_eventHandlerArgs.count = static_cast<long>(landing.count);
    event.new_eventHandlerArgs.dbr = landing.block;
    idx.modify(it, event);
    // The pend saw the reply in: channel access is done with the block.
    idx.modify(it, [kind](Conduit& r) {
        std::free((r.*kind).block);
        r.*kind = PlainGetLanding();
    });
    return it->status;
}

double pendSeconds(double timeout) { return std::isfinite(timeout) && timeout > 0 ? timeout : 0.001; }

}  // namespace

int Conduit::get() const { return issuePlainGet(*this, channelRequestMetaData, &Conduit::landingGet); }

int Conduit::getCtrl() const { return issuePlainGet(*this, channelRequestMetaCtrl, &Conduit::landingGetCtrl); }

int Conduit::landGet(int pendStatus) const { return landPlainGet(*this, &Conduit::landingGet, pendStatus); }

int Conduit::landGetCtrl(int pendStatus) const { return landPlainGet(*this, &Conduit::landingGetCtrl, pendStatus); }

int Conduit::pendGet(double timeout) const { return landGet(ca_pend_io(pendSeconds(timeout))); }

int Conduit::pendGetCtrl(double timeout) const { return landGetCtrl(ca_pend_io(pendSeconds(timeout))); }

int Conduit::getWithCallback(pCallback handler) const {
    return ca_array_get_callback(channelRequestMetaData.dbrDataType, channelRequestMetaData.nelem,
                                 channelRegalia.channelID, handler, handleAsUserArg(handle));
}

int Conduit::getCtrlWithCallback(pCallback handler) const {
    return ca_array_get_callback(channelRequestMetaCtrl.dbrDataType, channelRequestMetaCtrl.nelem,
                                 channelRegalia.channelID, handler, handleAsUserArg(handle));
}

int Conduit::getSTSACKWithCallback(pCallback handler) const {
    return ca_array_get_callback(DBR_STSACK_STRING, channelRequestMetaSTSACK.nelem, channelRegalia.channelID,
                                 handler, handleAsUserArg(handle));
}

int Conduit::getClassNameWithCallback(pCallback handler) const {
    return ca_array_get_callback(DBR_CLASS_NAME, 1, channelRegalia.channelID, handler, handleAsUserArg(handle));
}

int Conduit::monitorStart(MonitorPolicy& mp) const {
    if (mp.getDbrDataType() == -1) {
        const chtype native = channelRegalia.dataType;
        if (native > DBR_CTRL_DOUBLE) {
            std::cout << "monitorPolicy FUNNY! " << native << " is an INVALID DATATYPE! " << std::endl;
        } else {
            mp.setDataType(native);  // derives the DBR type in the policy's class, -1 outside 0..6
        }
    }
    evid id = nullptr;
    const int st = ca_create_subscription(mp.getDbrDataType(), mp.getNelem(), channelRegalia.channelID, mp.getMask(),
                                          mp.getHandler(), mp.getUserArgs(), &id);
    mp.setEventID(id);
    return st;
}

int Conduit::monitorStop(evid eventID) const { return ca_clear_subscription(eventID); }

// --- fills ------------------------------------------------------------------------------------

namespace {

/// The fill for a request type other than the value reads (never connected, or a type this fill
/// does not read): everything but the values, alarm and stamp, and the diagnostics.
ZELK_OUT_OF_LINE int fillOtherTypes(const Conduit& c, PVDataHolder& pvd) {
    const chtype t = c.channelRequestMetaData.dbrDataType;
    const Helper helper;
    const ZELKNUM::DBR_TYPE cls = helper.convertToZELKDbrTypeClass(t);
    const int state = c.channelRegalia.zelkConnectionState;
    const bool quiet = state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED;

    if (!quiet && cls > ZELKNUM::DBR_TIME) {
        ZELK_POSITION("conduit", "/", "Conduit::getPVDataHolder(PVDataHolder & _pvd) ");
        std::cout << "ZELK INTERNAL FUNNY: dbrTypeClass = " << cls << " is NOT appropriate for this method"
                  << std::endl;
        std::cout << "Method does not deal with this DBR_TYPE: " << dbrName(t) << std::endl;
    }

    pvd.alarmStatus = -1;
    pvd.alarmSeverity = -1;
    pvd.ts.secPastEpoch = 0;
    pvd.ts.nsec = 0;
    const unsigned int offset = c.channelRequestMetaData.offset;
    pvd.nelem = std::min({pvd.nelem, pvd.size, available(c.channelRequestMetaData.nelem, offset)});

    pvd.beamEventNo = c.beamEventNo;
    pvd.status = c.status;
    pvd.dataTypeNative = asZelkType(c.channelRegalia.dataType);
    pvd.dataType = asZelkType(c.channelRequestMetaData.dataType);
    pvd.dbrDataType = t;

    if (c.channelRegalia.dataType == DBF_ENUM && holdsEnumLayout(c.channelRequestMetaCtrl.dbrDataType)) {
        readEnumStates(c.ctrlBuffer, c.channelRequestMetaCtrl.byteSize, pvd.noStr, pvd.strs);
    }

    if (t == TYPENOTCONN) {
        if (!quiet) {
            ZELK_POSITION("conduit", "/", "Conduit::getPVDataHolder(PVDataHolder & _pvd) ");
            std::cout << "ERROR ZELK_TYPENOTCONN: dataType: " << t << " : " << dbrName(t) << std::endl;
        }
    } else {
        ZELK_POSITION("conduit", "/", "Conduit::getPVDataHolder(PVDataHolder & _pvd) ");
        std::cout << "The switch case does not support this channelType: " << t << " : " << dbrName(t) << std::endl;
    }
    return ECA_NORMAL;
}

}  // namespace

int Conduit::getPVDataHolder(PVDataHolder& pvd) const {
    copyNames(pvd);
    return fillData(pvd);
}

void Conduit::copyNames(PVDataHolder& pvd) const { copyNamesInto(*this, pvd); }

int Conduit::fillData(PVDataHolder& pvd) const {
    const chtype t = channelRequestMetaData.dbrDataType;
    if (t >= DBR_STRING && t <= DBR_TIME_DOUBLE) {
        // The value reads (plain, STS, TIME): no diagnostic applies, the class is the family.
        const long cls = t / (DBR_STS_STRING - DBR_STRING);  // DBR_PRIMITIVE, DBR_STS, DBR_TIME
        const unsigned int offset = channelRequestMetaData.offset;
        const std::size_t bytes = channelRequestMetaData.byteSize;
        const db_access_val* const buf = dataBuffer;
        unsigned int n = std::min({pvd.nelem, pvd.size, available(channelRequestMetaData.nelem, offset)});
        short st = -1;
        short sev = -1;
        epicsTimeStamp stamp = {0, 0};
        const std::size_t head = dbr_value_offset[t];
        const std::size_t each = dbr_value_size[t];
        if (buf != nullptr && bytes >= head) {
            // Never past what the buffer holds for the layout read, whatever the descriptions say
            // (the count is divided out only when the window does not fit).
            if (bytes - head < (std::size_t{offset} + n) * each) {
                const std::size_t fit = (bytes - head) / each;
                n = fit <= offset ? 0 : static_cast<unsigned int>(std::min<std::size_t>(n, fit - offset));
            }
            if (n > 0) {
                const long plain = t - cls * (DBR_STS_STRING - DBR_STRING);
                copyPlainValues(reinterpret_cast<const char*>(buf) + head + offset * each, plain, n, pvd.val.get());
            }
            if (cls != ZELKNUM::DBR_PRIMITIVE) {
                readAlarm(buf, st, sev);
            }
            if (cls == ZELKNUM::DBR_TIME) {
                stamp = zelkNormalisedTimeStamp(readStamp(buf));
            }
        } else {
            n = 0;
        }
        pvd.dataTypeNative = asZelkType(channelRegalia.dataType);
        pvd.dataType = asZelkType(channelRequestMetaData.dataType);
        pvd.dbrDataType = t;
        pvd.nelem = n;
        pvd.alarmStatus = st;
        pvd.alarmSeverity = sev;
        pvd.beamEventNo = beamEventNo;
        pvd.status = status;
        if (channelRegalia.dataType == DBF_ENUM && holdsEnumLayout(channelRequestMetaCtrl.dbrDataType)) {
            readEnumStates(ctrlBuffer, channelRequestMetaCtrl.byteSize, pvd.noStr, pvd.strs);
        }
        pvd.ts = stamp;
        return ECA_NORMAL;
    }
    return fillOtherTypes(*this, pvd);
}

void Conduit::fillFirstElement(FirstElement& e) const {
    // fillData's value branch for a record of one element, zeroed: the same window and bounds,
    // so element 0 stays zero exactly where fillData leaves it so
    const chtype t = channelRequestMetaData.dbrDataType;
    const long cls = t / (DBR_STS_STRING - DBR_STRING);
    const unsigned int offset = channelRequestMetaData.offset;
    const std::size_t bytes = channelRequestMetaData.byteSize;
    const db_access_val* const buf = dataBuffer;
    std::memset(&e.value, 0, sizeof e.value);
    const std::size_t head = dbr_value_offset[t];
    const std::size_t each = dbr_value_size[t];
    if (buf != nullptr && bytes >= head && available(channelRequestMetaData.nelem, offset) > 0 &&
        (bytes - head) / each > offset) {
        const long plain = t - cls * (DBR_STS_STRING - DBR_STRING);
        copyPlainValues(reinterpret_cast<const char*>(buf) + head + offset * each, plain, 1, &e.value);
    }
    e.dataTypeNative = asZelkType(channelRegalia.dataType);
    e.dataType = asZelkType(channelRequestMetaData.dataType);
    e.status = status;
    e.hasStates = channelRegalia.dataType == DBF_ENUM && holdsEnumLayout(channelRequestMetaCtrl.dbrDataType);
    if (e.hasStates) {
        static const PVDataHolder pristine;  // the states a record starts with, for what a read leaves
        e.noStr = pristine.noStr;
        std::memcpy(e.strs, pristine.strs, sizeof e.strs);
        readEnumStates(ctrlBuffer, channelRequestMetaCtrl.byteSize, e.noStr, e.strs);
    }
}

int Conduit::getPVCtrlHolder(PVCtrlHolder& pvc) const {
    const Helper helper;
    const chtype t = channelRequestMetaCtrl.dbrDataType;
    const ZELKNUM::DBR_TYPE cls = helper.convertToZELKDbrTypeClass(t);
    const int state = channelRegalia.zelkConnectionState;
    const bool quiet = state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED;

    if (!quiet && cls != ZELKNUM::DBR_GR && cls != ZELKNUM::DBR_CTRL) {
        ZELK_POSITION("conduit", "/", " Conduit::getPVCtrlHolder(PVCtrlHolder & _pvc) ");
        std::cout << "ZELK INTERNAL FUNNY: dbrTypeClass = " << cls << " is NOT appropriate for this method"
                  << std::endl;
        std::cout << "Method does not deal with this DBR_TYPE: " << dbrName(t) << std::endl;
    }

    pvc.alarmStatus = -1;
    pvc.alarmSeverity = -1;
    const unsigned int offset = channelRequestMetaCtrlClient.offset;
    pvc.nelem = std::min({pvc.nelem, pvc.size, available(channelRequestMetaCtrl.nelem, offset)});
    pvc.dataType = asZelkType(channelRequestMetaCtrl.dataType);
    pvc.dataTypeNative = asZelkType(channelRegalia.dataType);
    pvc.dbrDataType = t;
    pvc.status = status;
    copyNamesInto(*this, pvc);

    const std::size_t bytes = channelRequestMetaCtrl.byteSize;
    if ((channelRegalia.dataType == DBF_ENUM || t == DBR_CTRL_ENUM) && holdsEnumLayout(t)) {
        readEnumStates(ctrlBuffer, bytes, pvc.noStr, pvc.strs);
    }
    if (t < DBR_CTRL_STRING || t > DBR_CTRL_DOUBLE) {
        return ECA_NORMAL;  // the GR types among them: nothing more, alarm stays -1
    }

    pvc.nelem = boundedCount(ctrlBuffer, t, bytes, offset, pvc.nelem);
    if (ctrlBuffer == nullptr || bytes < dbr_value_offset[t]) {
        return ECA_NORMAL;  // no control data to read
    }
    if (pvc.nelem > 0) {
        copyValues(ctrlBuffer, t, offset, pvc.nelem, pvc.val.get());
    }
    readAlarm(ctrlBuffer, pvc.alarmStatus, pvc.alarmSeverity);
    clearLimits(pvc);
    pvc.precision = 0;
    const db_access_val& b = *ctrlBuffer;
    switch (t) {
    case DBR_CTRL_STRING:
        pvc.units[0] = '\0';
        break;
    case DBR_CTRL_SHORT:
        copyUnits(pvc, b.cshrtval.units);
        copyLimits(b.cshrtval, pvc, &ZELK_DATATYPE_UNION::s);
        break;
    case DBR_CTRL_FLOAT:
        pvc.precision = b.cfltval.precision;
        pvc.RISC_pad.s = b.cfltval.RISC_pad;
        copyUnits(pvc, b.cfltval.units);
        copyLimits(b.cfltval, pvc, &ZELK_DATATYPE_UNION::f);
        break;
    case DBR_CTRL_ENUM:
        pvc.units[0] = '\0';
        break;
    case DBR_CTRL_CHAR:
        pvc.RISC_pad.ch = b.cchrval.RISC_pad;
        copyUnits(pvc, b.cchrval.units);
        copyLimits(b.cchrval, pvc, &ZELK_DATATYPE_UNION::ch);
        break;
    case DBR_CTRL_LONG:
        copyUnits(pvc, b.clngval.units);
        copyLimits(b.clngval, pvc, &ZELK_DATATYPE_UNION::l);
        break;
    case DBR_CTRL_DOUBLE:
        pvc.precision = b.cdblval.precision;
        pvc.RISC_pad.s = b.cdblval.RISC_pad0;
        copyUnits(pvc, b.cdblval.units);
        copyLimits(b.cdblval, pvc, &ZELK_DATATYPE_UNION::d);
        break;
    default:
        break;
    }
    return ECA_NORMAL;
}

short Conduit::getPrecision() const {
    PVCtrlHolder pvc;
    getPVCtrlHolder(pvc);
    return pvc.precision;
}

std::string Conduit::getUnits() const {
    PVCtrlHolder pvc;
    getPVCtrlHolder(pvc);
    return pvc.getUnitsAsString();
}

// --- function objects ----------------------------------------------------------------------

namespace {
/// The message of a function object whose body could not allocate: the record stays as it was.
void reportNoMemory(const char* functor, const Conduit& c) {
    std::cout << functor << ": out of memory, record of handle " << c.handle << " left unchanged" << std::endl;
}

/// Monitors, monitor actions and widgets get room for two entries with their first one, not
/// with the record: most channels never have any, and the room would cost each record ~300 bytes.
template <typename V>
void appendWithRoomForTwo(V& v, const typename V::value_type& x) {
    if (v.capacity() == 0) {
        v.reserve(2);
    }
    v.push_back(x);
}
}  // namespace

void change_accessRead::operator()(Conduit& c) noexcept {
    c.channelRegalia.setAccessRead(static_cast<unsigned short>(new_accessRead));
}

void change_accessWrite::operator()(Conduit& c) noexcept {
    c.channelRegalia.setAccessWrite(static_cast<unsigned short>(new_accessWrite));
}

void change_accessRightsHandlerArgs::operator()(Conduit& c) noexcept {
    c.channelRegalia.setAccessRead(new_accessRightsHandlerArgs.ar.read_access ? 1 : 0);
    c.channelRegalia.setAccessWrite(new_accessRightsHandlerArgs.ar.write_access ? 1 : 0);
}

void change_channelDeviceAttribute::operator()(Conduit& c) noexcept {
    try {
        c.channelDeviceAttribute = new_channelDeviceAttribute;
    } catch (...) {
        reportNoMemory("change_channelDeviceAttribute", c);
    }
}

void change_channelID::operator()(Conduit& c) noexcept {
    c.channelID = new_channelID;
    c.channelRegalia.channelID = new_channelID;
}

void change_channelRegalia::operator()(Conduit& c) noexcept {
    try {
        c.channelRegalia = new_channelRegalia;
    } catch (...) {
        reportNoMemory("change_channelRegalia", c);
    }
    c.publishProgress();  // the connect flag
}

void change_mapPulseIDBufferSize::operator()(Conduit& c) noexcept {
    if (new_mapPulseIDBufferSize < c.mapPulseIDBufferSize && c.mapPulseID.size() > new_mapPulseIDBufferSize) {
        ipos = c.mapPulseID.begin();
        std::advance(ipos, new_mapPulseIDBufferSize);
        c.mapPulseID.erase(ipos, c.mapPulseID.end());
    }
    c.mapPulseIDBufferSize = new_mapPulseIDBufferSize;
    c.mpos = c.mapPulseID.end();
}

void change_monitorAction::operator()(Conduit& c) noexcept {
    try {
        appendWithRoomForTwo(c.monitorAction, new_monitorAction);
    } catch (...) {
        reportNoMemory("change_monitorAction", c);
    }
}

void change_monitorActionErase::operator()(Conduit& c) noexcept {
    const auto end = std::remove(c.monitorAction.begin(), c.monitorAction.end(), new_monitorAction);
    if (end == c.monitorAction.end()) {
        std::cout << "monitorAction " << new_monitorAction << " NOT FOUND! " << std::endl;
        std::cout << "Could not delete entry!" << std::endl;
        return;
    }
    c.monitorAction.erase(end, c.monitorAction.end());
}

namespace {
std::vector<MonitorPolicy>::iterator findMonitor(std::vector<MonitorPolicy>& v, unsigned int id) {
    return std::find_if(v.begin(), v.end(), [id](const MonitorPolicy& m) { return m.getID() == id; });
}

void reportMonitorMissing(unsigned int id, const char* what) {
    std::cout << "mpid " << id << " NOT FOUND! " << std::endl;
    std::cout << what << std::endl;
}
}  // namespace

void change_monitorPolicy::operator()(Conduit& c) noexcept {
    const auto it = findMonitor(c.mpV, new_monitorPolicy.getID());
    if (it == c.mpV.end()) {
        reportMonitorMissing(new_monitorPolicy.getID(), "Could not modify entry!");
        return;
    }
    *it = new_monitorPolicy;
}

void change_monitorPolicyErase::operator()(Conduit& c) noexcept {
    const auto it = findMonitor(c.mpV, new_mpid);
    if (it == c.mpV.end()) {
        reportMonitorMissing(new_mpid, "Could not delete entry!");
        return;
    }
    c.mpV.erase(it);
}

void change_monitorPolicyInsert::operator()(Conduit& c) noexcept {
    try {
        appendWithRoomForTwo(c.mpV, new_monitorPolicy);
    } catch (...) {
        reportNoMemory("change_monitorPolicyInsert", c);
        return;
    }
    if (c.mpV.size() > 2) {
        std::cout << "HEY DUDE - YOU NOW HAVE " << c.mpV.size() << " MONITORS " << std::endl;
        std::cout << "for channel " << c.pv << " with handle " << c.handle << std::endl;
    }
}

void change_monitorPolicyInWaitingErase::operator()(Conduit& c) noexcept {
    const auto it = findMonitor(c.mpInWaitingV, new_mpid);
    if (it == c.mpInWaitingV.end()) {
        reportMonitorMissing(new_mpid, "Could not delete entry!");
        return;
    }
    c.mpInWaitingV.erase(it);
}

void change_monitorPolicyInWaitingInsert::operator()(Conduit& c) noexcept {
    try {
        c.mpInWaitingV.push_back(new_monitorPolicy);
    } catch (...) {
        reportNoMemory("change_monitorPolicyInWaitingInsert", c);
        return;
    }
    if (c.mpInWaitingV.size() > MAX_NO_MONITORS_PER_CHANNEL) {
        std::cout << "HEY DUDE - YOU NOW HAVE " << c.mpInWaitingV.size() << " MONITORS IN WAITING" << std::endl;
        std::cout << "for channel " << c.pv << " with handle " << c.handle << std::endl;
    }
}

void change_pvAlias::operator()(Conduit& c) noexcept {
    try {
        c.pvAlias = new_pvAlias;
    } catch (...) {
        reportNoMemory("change_pvAlias", c);
    }
}

void change_supplementHandle::operator()(Conduit& c) noexcept {
    try {
        c.desc = new_desc;
    } catch (...) {
        reportNoMemory("change_supplementHandle", c);
        return;
    }
    c.aSevStruct = new_alarmSeverity;
    c.hasDesc = true;
    c.hasAlarmSevStruct = true;
}

void change_supplementDescription::operator()(Conduit& c) noexcept {
    try {
        c.desc = new_desc;
    } catch (...) {
        reportNoMemory("change_supplementDescription", c);
        return;
    }
    c.hasDesc = true;
}

void change_widgetInsert::operator()(Conduit& c) noexcept {
    try {
        appendWithRoomForTwo(c.widgetV, new_widget);
    } catch (...) {
        reportNoMemory("change_widgetInsert", c);
    }
}

void change_widgetErase::operator()(Conduit& c) noexcept {
    const auto it = std::find(c.widgetV.begin(), c.widgetV.end(), new_widget);
    if (it == c.widgetV.end()) {
        std::cout << "widget " << new_widget << " NOT FOUND! " << std::endl;
        std::cout << "Could not delete entry from std::vector widgetV!" << std::endl;
        return;
    }
    c.widgetV.erase(it);
}

namespace {

/// Makes `buf` hold at least `need` bytes of a fresh zero-filled block; a buffer already large
/// enough is kept. The new block is taken before the old one is freed, so exhausted memory leaves
/// the record with its old buffer and size and the status ECA_ALLOCMEM.
enum class GrowthNote {
    NAME_ONLY,       // "... already exists= ..." alone
    REALLOCATING,    // and "Freeing and reallocating ..."
    WITH_SIZES       // and the needed versus recorded size
};

void sizeBuffer(Conduit& c, db_access_val*& buf, ChannelRequestMetaData& meta, std::size_t need, const char* name,
                const char* functor, GrowthNote note) {
    if (buf != nullptr && meta.byteSize >= need) {
        return;
    }
    if (buf != nullptr) {
        std::cout << name << " already exists= " << static_cast<const void*>(buf) << " for channel " << c.pv
                  << " with handle " << c.handle << std::endl;
        if (note != GrowthNote::NAME_ONLY) {
            std::cout << "Freeing and reallocating " << name << std::endl;
        }
        if (note == GrowthNote::WITH_SIZES) {
            std::cout << need << " VERSUS " << meta.byteSize << std::endl;
        }
    }
    db_access_val* fresh = need <= std::numeric_limits<unsigned int>::max() ? zelkBuffers::allocate(need) : nullptr;
    if (fresh == nullptr) {
        // The report names the connection handler's buffer sizing, where these functors belong.
        ZELK_POSITION(".././include/conduitConnectionHandlerArgs", "/", functor);
        std::printf("Virtual memory exhausted for channel %s \n", c.pv.c_str());
        std::fflush(stdout);
        c.status = ECA_ALLOCMEM;
        return;
    }
    std::free(buf);
    buf = fresh;
    meta.byteSize = static_cast<unsigned int>(need);
}

long fieldTypeOf(chtype t) { return (t >= 0 && t <= LAST_BUFFER_TYPE) ? t % 7 : -1; }

}  // namespace

void change_dataBufferSize_PRIMITIVE::operator()(Conduit& c) noexcept {
    const long ft = fieldTypeOf(new_dataTypeBufferNative);
    if (ft < 0) return;
    sizeBuffer(c, c.putBuffer, c.channelRequestMetaPrimitive, zelkBuffers::dbrSize(ft, c.channelRequestMetaPrimitive.nelem),
               "putBuffer", "change_dataBufferSize_PRIMITIVE", GrowthNote::REALLOCATING);
}

void change_dataBufferSize_TIME::operator()(Conduit& c) noexcept {
    const long ft = fieldTypeOf(new_dataTypeBuffer);
    if (ft < 0) return;
    sizeBuffer(c, c.dataBuffer, c.channelRequestMetaData,
               zelkBuffers::dbrSize(ft + DBR_TIME_STRING, c.channelRegalia.nelem), "dataBuffer",
               "change_dataBufferSize_TIME", GrowthNote::WITH_SIZES);
}

void change_dataBufferSize_CTRL::operator()(Conduit& c) noexcept {
    const long ft = fieldTypeOf(new_ctrlTypeBuffer);
    if (ft < 0) return;
    sizeBuffer(c, c.ctrlBuffer, c.channelRequestMetaCtrl,
               zelkBuffers::dbrSize(ft + DBR_CTRL_STRING, c.channelRequestMetaCtrl.nelem), "ctrlBuffer",
               "change_dataBufferSize_CTRL", GrowthNote::REALLOCATING);
}

void change_dataBufferSize_STSACK::operator()(Conduit& c) noexcept {
    sizeBuffer(c, c.stsackBuffer, c.channelRequestMetaSTSACK,
               zelkBuffers::dbrSize(DBR_STSACK_STRING, c.channelRequestMetaSTSACK.nelem), "stsackBuffer",
               "change_dataBufferSize_STSACK", GrowthNote::NAME_ONLY);
}

void free_plainGetLandings::operator()(Conduit& c) noexcept {
    std::free(c.landingGet.block);
    c.landingGet = PlainGetLanding();
    std::free(c.landingGetCtrl.block);
    c.landingGetCtrl = PlainGetLanding();
    free_plainGetLandingsRetired()(c);
}

void free_plainGetLandingsRetired::operator()(Conduit& c) noexcept {
    for (db_access_val* b : c.landingsRetired) {
        std::free(b);
    }
    c.landingsRetired.clear();
}

void free_dataBuffers::operator()(Conduit& c) noexcept {
    free_plainGetLandings()(c);
    std::free(c.dataBuffer);
    c.dataBuffer = nullptr;
    c.channelRequestMetaData.byteSize = 0;
    std::free(c.ctrlBuffer);
    c.ctrlBuffer = nullptr;
    c.channelRequestMetaCtrl.byteSize = 0;
    std::free(c.stsackBuffer);
    c.stsackBuffer = nullptr;
    c.channelRequestMetaSTSACK.byteSize = 0;
    std::free(c.putBuffer);
    c.putBuffer = nullptr;
    c.channelRequestMetaPrimitive.byteSize = 0;
}
