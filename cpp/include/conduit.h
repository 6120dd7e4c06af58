///
/// \file    conduit.h
/// \brief   The channel record `Conduit`, its sub-records, the channel registry type
///          `zelkConduit_set` and the function objects through which registry records change.
///
/// Registry elements are const inside the container, so a record changes through
/// `cs.modify(it, change_<field>(...))`, taken under the registry lock; the hot paths (completions,
/// many-channel requests) write the members that are no index key in place through `inPlace`,
/// under the same lock. Every function object
/// here is noexcept and catches what its body may throw: a modify whose functor throws erases
/// the record and leaks its request buffers.
///
/// Copies of a record share the raw request-buffer pointers; only the registry's record owns
/// the buffers (the destructor frees nothing). A pointer read from a copy is valid only while
/// the registry lock is held, so readers copy buffer contents under the same hold.
///
#ifndef ZELK_CONDUIT_H
#define ZELK_CONDUIT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cadef.h>
#include <db_access.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "PVHolder.h"
#include "channelRegalia.h"
#include "defines.h"
#include "policies.h"
#include "zelkDataTypes.h"
#include "zelkStatus.h"

/// Element 0 of a channel's value as a fresh one-element value record holds it after a read,
/// without the rest of the record: enough for a row of first values in any class. The states
/// are meaningful only when `hasStates` is set; otherwise the record's would be its defaults.
struct FirstElement {
    ZELK_DATATYPE_UNION value;
    ZELK_DATATYPE dataType;
    ZELK_DATATYPE dataTypeNative;
    int status;
    bool hasStates;
    short noStr;
    char strs[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];
};

/// A member that is allocated only when it is first written: an empty one costs a pointer (an
/// empty std::deque allocates its map and a first node at once). Copies are deep.
template <typename T>
class OnDemand {
public:
    OnDemand() = default;
    OnDemand(const OnDemand& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
    OnDemand& operator=(const OnDemand& o) {
        if (this != &o) {
            p_.reset(o.p_ ? new T(*o.p_) : nullptr);
        }
        return *this;
    }
    OnDemand(OnDemand&&) noexcept = default;
    OnDemand& operator=(OnDemand&&) noexcept = default;
    /// Whether the first write has happened.
    bool held() const { return p_ != nullptr; }
    /// The value, or an empty one before the first write.
    const T& get() const {
        static const T empty{};
        return p_ ? *p_ : empty;
    }
    /// The value to write, allocated now if it is not yet.
    T& edit() {
        if (!p_) {
            p_.reset(new T());
        }
        return *p_;
    }

private:
    std::unique_ptr<T> p_;
};

/// A value that waiters read without the registry lock: stored under the lock right after the
/// field it mirrors, with release order, and read with acquire order, so a waiter that sees it
/// change finds the field's data under the lock. Copies take the value, so a record copies as
/// its fields do.
template <typename T>
class ProgressMirror {
public:
    ProgressMirror() = default;
    ProgressMirror(const ProgressMirror& o) : v_(o.load()) {}
    ProgressMirror& operator=(const ProgressMirror& o) {
        store(o.load());
        return *this;
    }
    void store(T v) const { v_.store(v, std::memory_order_release); }
    T load() const { return v_.load(std::memory_order_acquire); }

private:
    mutable std::atomic<T> v_{};
};

/// Progress of one request kind (put, get, control get, alarm-acknowledge get, class-name get).
class ChannelRequestStatus {
public:
    int getPreRequestStatus() const { return preRequestStatus; }
    int getRequestStatus() const { return requestStatus; }
    int getPendStatus() const { return pendStatus; }
    int getCallbackStatus() const { return callbackStatus; }
    int getMessageStatus() const { return messageStatus; }
    ZELKNUM::StatusMessageKind getMessageKind() const { return messageKind; }
    bool getHasCallbackInitiated() const { return hasCallbackInitiated; }
    bool getHasCallbackTriggered() const { return hasCallbackTriggered; }
    ZELKNUM::CallbackProgressKind getCallbackProgressKind() const { return callbackProgressKind; }

    void setPreRequestStatus(int s) { preRequestStatus = note(s, ZELKNUM::PRE_REQUEST); }
    void setRequestStatus(int s) { requestStatus = note(s, ZELKNUM::FROM_REQUEST); }
    void setPendStatus(int s) { pendStatus = note(s, ZELKNUM::FROM_PEND); }
    void setCallbackStatus(int s) { callbackStatus = note(s, ZELKNUM::FROM_CALLBACK); }
    /// (true, false) PENDING, (false, true) COMPLETE, (false, false) NOT_INITIATED; (true, true)
    /// is reported and keeps the previous progress.
    void setCallbackKind(bool initiated, bool triggered);

    int preRequestStatus = IZELK_CS_NEVER_CONN;
    int requestStatus = IZELK_CS_NEVER_CONN;
    int pendStatus = IZELK_CS_NEVER_CONN;
    int callbackStatus = IZELK_CS_NEVER_CONN;
    int messageStatus = IZELK_CS_NEVER_CONN;
    ZELKNUM::StatusMessageKind messageKind = ZELKNUM::NO_MESSAGE;
    bool hasCallbackInitiated = false;
    bool hasCallbackTriggered = false;
    ZELKNUM::CallbackProgressKind callbackProgressKind = ZELKNUM::NOT_INITIATED;

private:
    int note(int s, ZELKNUM::StatusMessageKind k) {
        messageStatus = s;
        messageKind = k;
        return s;
    }
};

/// One DBR request: what is asked of the server (or handed to the caller, in the Client form).
class ChannelRequestMetaData {
public:
    chid getChannelID() const { return channelID; }
    unsigned int getNelem() const { return nelem; }
    unsigned int getNelemCache() const { return nelemCache; }
    chtype getDataType() const { return dataType; }
    chtype getDbrDataType() const { return dbrDataType; }
    ZELKNUM::DBR_TYPE getZelkDbrType() const { return zelkDbrType; }
    void* getUsrArg() const { return usrArg; }
    unsigned int getByteSize() const { return byteSize; }
    unsigned int getOffset() const { return offset; }

    void setChannelID(chid id) { channelID = id; }
    void setNelem(unsigned int n) { nelem = n ? n : 1; }
    void setNelemCache(unsigned int n) { nelemCache = n ? n : 1; }
    void setUsrArg(void* u) { usrArg = u; }
    void setDataType(chtype t) { dataType = t; }
    void setDbrDataType(chtype t) { dbrDataType = t; }
    void setZelkDbrType(ZELKNUM::DBR_TYPE c) { zelkDbrType = c; }
    void setByteSize(unsigned int b) { byteSize = b; }
    void setOffset(unsigned int o) { offset = o; }
    /// Sets the DBR class of a value get and derives its DBR request type from `dataType`: the
    /// plain, status or time request of that field type (-1 for a type outside DBF_STRING ..
    /// DBF_DOUBLE). Value gets are never more than time requests: any other class counts as time.
    void setDbrTypesFromZelkDbrType(ZELKNUM::DBR_TYPE cdt);

    chid channelID = nullptr;
    unsigned int nelem = 1;
    unsigned int nelemCache = 1;
    chtype dataType = DBF_NO_ACCESS;
    chtype dbrDataType = TYPENOTCONN;
    ZELKNUM::DBR_TYPE zelkDbrType = ZELKNUM::DBR_PRIMITIVE;
    void* usrArg = nullptr;
    unsigned int byteSize = 0;  // bytes held by the buffer this description belongs to
    unsigned int offset = 0;
};

/// Kept apart from ChannelRequestMetaData so what the caller receives never mixes with what is
/// asked of the server.
class ChannelRequestMetaDataClient : public ChannelRequestMetaData {};

/// A channel name split at the first delimiter character into device and attribute.
class ChannelDeviceAttribute {
public:
    /// Stores both texts and splits; EZELK_DEVICE_ATTRIB_NOT_FOUND (empty device and attribute)
    /// when no delimiter character occurs in the name.
    int init(const std::string& pvName, const std::string& delim);

    const char* getDeliminator() const { return deliminator.c_str(); }
    const char* getDevice() const { return device.c_str(); }
    const char* getAttribute() const { return attribute.c_str(); }
    const char* getAttrib() const { return attribute.c_str(); }
    std::string getDeliminatorAsString() const { return deliminator; }
    std::string getDeviceAsString() const { return device; }
    std::string getAttributeAsString() const { return attribute; }

    std::string pv;
    std::string device;
    std::string attribute;
    std::string deliminator;
};

/// Enumeration state names as the control data delivered them.
class ChannelEnumStrings {
public:
    short getNoOptions() const { return noOptions; }
    const char (*getOptions() const)[MAX_ENUM_STRING_SIZE] { return options; }

    char options[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE] = {};
    short noOptions = 0;
};

/// The block one plain get (ca_array_get, no callback) was handed. Channel access copies the
/// reply into it from its receive thread whenever the reply comes, until the channel disconnects
/// or is cleared, and tells of it only through the ca_pend_io that follows. So a plain get never
/// gets one of the record's buffers (which the event store replaces and readers read under the
/// registry lock); its block is read only once a pend saw the reply in, and a block whose pend
/// timed out is kept, unread, until channel access can no longer write into it.
struct PlainGetLanding {
    db_access_val* block = nullptr;  // null: no plain get of this kind outstanding
    chtype type = TYPENOTCONN;       // the DBR type asked for
    unsigned long count = 0;         // the elements asked for
};

/// Severities configured for the LOLO, LOW, HIGH and HIHI limits; -1 until read.
struct alarmSeverityStruct {
    short llsv = -1;
    short lsv = -1;
    short hsv = -1;
    short hhsv = -1;
};

/// The record of one open channel in the registry `cs`.
class Conduit {
public:
    /// A channel's record with a new handle (the counter advances even if the record is never
    /// inserted). Only the three kinds of each request policy are taken, through setPolicy.
    Conduit(const char* pvName, ca_client_context* context, ChannelRequestPolicy policyPut,
            ChannelRequestPolicy policyGet, ChannelGetActionWhenMonitorPolicy policyGetActionWhenMonitor,
            bool pyZelk);
    /// A scratch record with every field at its default; takes no handle (handle 0).
    Conduit();
    Conduit(const Conduit&) = default;
    Conduit& operator=(const Conduit&) = default;
    /// Frees nothing: the request buffers belong to the registry's record (see free_dataBuffers).
    virtual ~Conduit() {}

    /// Last handle issued; wraps from 0xFFFFFFFF to 1, so 0 is never issued. Records are built
    /// under the registry lock; close-all sets it back to 0.
    static unsigned int handleNext;

    // --- channel-access requests (no flush, no wait; callers hold no registry lock) ------
    // Puts send the record's put buffer (channel access copies it before returning); one the
    // buffer cannot hold, or a record without a put buffer, is refused with ECA_ALLOCMEM.
    int put() const;
    int putWithCallback(pCallback handler) const;
    // Plain gets. get() and getCtrl() ask for `nelem` elements of the DBR type of
    // channelRequestMetaData (channelRequestMetaCtrl) into a block of their own, which the
    // registry record holds (see PlainGetLanding); the reply reaches the record only through
    // landGet/landGetCtrl. They read the handle, the channel id and the request description
    // only, so a scratch copy carrying those serves. Without a channel: ECA_BADCHID; a count of
    // 0 or beyond the channel's: ECA_BADCOUNT. A caller's plain get is therefore:
    //
    //     const Conduit copy = <the registry record, copied under the lock>;
    //     int st = copy.get();             // no lock held
    //     if (st == ECA_NORMAL) {
    //         st = copy.pendGet(timeout);  // ca_pend_io, then the reply into the record
    //     }
    //
    // or, for many channels under one pend: get() on each, st = ca_pend_io(timeout), then
    // landGet(st) on each. landGet must be given the result of the first ca_pend_io after the
    // get: only that pend tells whether its reply is in. A get issued again (a retry after a
    // timeout) supersedes the earlier one, whose block stays with the record, unread.
    int get() const;
    int getCtrl() const;
    /// Given the result of the ca_pend_io that followed get(): when that pend saw the reply in
    /// (ECA_NORMAL), stores it into the registry record under the registry lock as a completion
    /// event is stored (the event store, which grows the record's buffer as needed) and returns
    /// the record's status after it (ECA_NORMAL, or ECA_ALLOCMEM when the buffer could not
    /// grow); otherwise keeps the block from being read or reused and returns `pendStatus`.
    /// `pendStatus` when no plain get is outstanding, EZELK_INVALID_HANDLE without a record.
    int landGet(int pendStatus) const;
    int landGetCtrl(int pendStatus) const;
    /// ca_pend_io(timeout) (a timeout that is not positive waits the shortest time, never for
    /// ever), then landGet / landGetCtrl with its result.
    int pendGet(double timeout) const;
    int pendGetCtrl(double timeout) const;
    int getWithCallback(pCallback handler) const;
    int getCtrlWithCallback(pCallback handler) const;
    int getSTSACKWithCallback(pCallback handler) const;
    int getClassNameWithCallback(pCallback handler) const;
    /// Resolves the policy's DBR type when it is still -1, subscribes, stores the event id.
    int monitorStart(MonitorPolicy& mp) const;
    int monitorStop(evid eventID) const;

    // --- fills of value records (caller holds the registry lock for registry records) ----
    /// copyNames, then fillData.
    int getPVDataHolder(PVDataHolder& pvd) const;
    /// The record's four names (pv, alias, device, attribute) into the value record.
    void copyNames(PVDataHolder& pvd) const;
    /// Everything getPVDataHolder writes but the names: value, counts, types, status, alarm, stamp.
    int fillData(PVDataHolder& pvd) const;
    /// What fillData would leave in a fresh one-element value record that a row of first values
    /// reads: element 0, the two types, the status and an enumeration's states. Only for the
    /// value reads (request types DBR_STRING to DBR_TIME_DOUBLE).
    void fillFirstElement(FirstElement& e) const;
    int getPVCtrlHolder(PVCtrlHolder& pvc) const;
    short getPrecision() const;
    std::string getUnits() const;

    // --- accessors ------------------------------------------------------------------------
    const char* getPV() const { return pv.c_str(); }
    std::string getPVAsString() const { return pv; }
    const char* getPVAlias() const { return pvAlias.c_str(); }
    std::string getPVAliasAsString() const { return pvAlias; }
    unsigned int getHandle() const { return handle; }
    unsigned int getGroupHandle() const { return groupHandle; }
    chid getChannelID() const { return channelID; }
    ca_client_context* getClientContext() const { return ccc; }
    int getStatus() const { return status; }
    void* getUsrArgs() const { return usrArgs; }
    chtype getDataType() const { return dataType; }
    chtype getDbrDataType() const { return dbrDataType; }
    ZELKNUM::DBR_TYPE getZelkDbrType() const { return zelkDbrType; }
    db_access_val* getDataBuffer() const { return dataBuffer; }
    db_access_val* getCtrlBuffer() const { return ctrlBuffer; }
    db_access_val* getPutBuffer() const { return putBuffer; }
    db_access_val* getSTSACKBuffer() const { return stsackBuffer; }
    const char* getDevice() const { return channelDeviceAttribute.getDevice(); }
    const char* getAttribute() const { return channelDeviceAttribute.getAttribute(); }
    const char* getClassName() const { return channelRegalia.getClassName(); }
    const char* getHostName() const { return channelRegalia.getHostName(); }
    bool isConnected() const { return channelRegalia.getConnectFlag(); }
    unsigned short getAccessRead() const { return channelRegalia.getAccessRead(); }
    unsigned short getAccessWrite() const { return channelRegalia.getAccessWrite(); }
    std::string getDescription() const { return desc; }
    bool hasDescription() const { return hasDesc; }
    epicsTimeStamp getTimeStamp() const { return ts; }
    short getAlarmStatus() const { return alarmStatus; }
    short getAlarmSeverity() const { return alarmSeverity; }
    std::string getAlarmStatusAsString() const;
    std::string getAlarmSeverityAsString() const;
    short getHHSV() const { return aSevStruct.hhsv; }
    short getHSV() const { return aSevStruct.hsv; }
    short getLSV() const { return aSevStruct.lsv; }
    short getLLSV() const { return aSevStruct.llsv; }
    alarmSeverityStruct getAlarmSeverityStruct() const { return aSevStruct; }
    bool hasAlarmSeverityStruct() const { return hasAlarmSevStruct; }
    /// True when the limit severities were read and one of them is MINOR, MAJOR or INVALID.
    bool hasAlarmSeverity() const;
    unsigned long long getBeamEventNo() const { return beamEventNo; }
    unsigned long long getPulseID() const { return beamEventNo; }
    std::map<unsigned long long, PVDataHolder> getPulsePVDataMap() const { return mapPulseID; }
    std::deque<PVDataHolder> getPulsePVData() const { return dequePulseID.get(); }
    unsigned short getMapPulseIDBufferSize() const { return mapPulseIDBufferSize; }
    bool getPyZelk() const { return pyZelkFlag; }
    ChannelRegalia getChannelRegalia() const { return channelRegalia; }
    ChannelDeviceAttribute getChannelDeviceAttribute() const { return channelDeviceAttribute; }
    ChannelEnumStrings getChannelEnumStrings() const { return channelEnumStrings.get(); }

    ChannelTimeoutPolicy getChannelTimeoutPolicyGet() const { return channelTimeoutPolicyGet; }
    ChannelTimeoutPolicy getChannelTimeoutPolicyPut() const { return channelTimeoutPolicyPut; }
    ChannelRequestPolicy getChannelRequestPolicyGet() const { return channelRequestPolicyGet; }
    ChannelRequestPolicy getChannelRequestPolicyGetCtrl() const { return channelRequestPolicyGetCtrl; }
    ChannelRequestPolicy getChannelRequestPolicyPut() const { return channelRequestPolicyPut; }
    ChannelRequestStatus getChannelRequestStatusGet() const { return channelRequestStatusGet; }
    ChannelRequestStatus getChannelRequestStatusGetCtrl() const { return channelRequestStatusGetCtrl; }
    ChannelRequestStatus getChannelRequestStatusGetSTSACK() const { return channelRequestStatusGetSTSACK; }
    ChannelRequestStatus getChannelRequestStatusGetClassName() const { return channelRequestStatusGetClassName; }
    ChannelRequestStatus getChannelRequestStatusPut() const { return channelRequestStatusPut; }
    ChannelRequestDataTypePolicy getChannelRequestDataTypePolicy() const { return channelRequestDataTypePolicy; }
    ChannelGetCacheWaitPolicy getChannelGetCacheWaitPolicy() const { return channelGetCacheWaitPolicy; }
    ChannelGetActionWhenMonitorPolicy getChannelGetActionWhenMonitorPolicy() const {
        return channelGetActionWhenMonitorPolicy;
    }
    ChannelRequestMetaData getChannelRequestMetaData() const { return channelRequestMetaData; }
    ChannelRequestMetaDataClient getChannelRequestMetaDataClient() const { return channelRequestMetaDataClient; }
    ChannelRequestMetaData getChannelRequestMetaCtrl() const { return channelRequestMetaCtrl; }
    ChannelRequestMetaDataClient getChannelRequestMetaCtrlClient() const { return channelRequestMetaCtrlClient; }
    ChannelRequestMetaData getChannelRequestMetaSTSACK() const { return channelRequestMetaSTSACK; }
    ChannelRequestMetaData getChannelRequestMetaPrimitive() const { return channelRequestMetaPrimitive; }
    std::vector<MonitorPolicy> getMonitorPolicyVector() const { return mpV; }
    std::vector<MonitorPolicy> getMonitorPolicyInWaitingVector() const { return mpInWaitingV; }
    std::vector<std::string> getMonitorAction() const { return monitorAction; }
    std::vector<void*> getWidgetV() const { return widgetV; }
    bool getHasNewData() const { return hasNewData; }

    // --- fields ---------------------------------------------------------------------------
    // Public so that the function objects (and those later units add) reach them; the registry
    // hands out const records, so they change through cs.modify, or, for the mutable ones (no
    // index key among them), in place through inPlace below.
    // The alarm names, the same for every record: one table, constant-initialised.
    static const char* const epicsAlarmSeverityStrings[ALARM_SEVERITY_STRING_LENGTH];
    static const char* const epicsAlarmConditionStrings[ALARM_STATUS_STRING_LENGTH];

    // What every completion, monitor event and many-channel pass touches comes first, in a few
    // adjacent cache lines: the receive thread stores events into a thousand records back to
    // back, and each line of a record it touches is a miss.
    mutable int status = IZELK_CS_NEVER_CONN;
    mutable short alarmStatus = -1;
    mutable short alarmSeverity = -1;
    mutable epicsTimeStamp ts = {0, 0};
    mutable bool hasNewData = true;
    mutable ZELKNUM::DBR_TYPE zelkDbrType = ZELKNUM::DBR_NONE;
    mutable chtype dataType = 0;
    mutable chtype dbrDataType = 0;
    mutable void* usrArgs = nullptr;
    mutable db_access_val* dataBuffer = nullptr;    // TIME-sized value buffer (plain, STS, TIME events)
    mutable ChannelRequestMetaData channelRequestMetaData;
    // Mirrors of the get, put and control-get progress kinds and of the connect flag, which the
    // waits poll without the lock (see publishProgress).
    ProgressMirror<std::uint8_t> getProgress;
    ProgressMirror<std::uint8_t> putProgress;
    ProgressMirror<std::uint8_t> ctrlProgress;
    ProgressMirror<bool> connected;
    mutable ChannelRequestStatus channelRequestStatusGet;
    mutable ChannelRequestStatus channelRequestStatusPut;
    mutable ChannelRequestStatus channelRequestStatusGetCtrl;
    // What a cached read takes beside the value and its description, in the line before the
    // regalia's head (the policy fills the padding after the request statuses).
    ChannelGetCacheWaitPolicy channelGetCacheWaitPolicy;
    unsigned long long beamEventNo = 0;
    mutable ChannelRegalia channelRegalia;
    mutable ChannelRequestPolicy channelRequestPolicyGet;
    mutable ChannelTimeoutPolicy channelTimeoutPolicyGet;
    mutable ChannelRequestMetaDataClient channelRequestMetaDataClient;
    mutable ChannelRequestPolicy channelRequestPolicyPut;
    mutable ChannelTimeoutPolicy channelTimeoutPolicyPut;
    ChannelGetActionWhenMonitorPolicy channelGetActionWhenMonitorPolicy;
    ChannelRequestDataTypePolicy channelRequestDataTypePolicy;
    unsigned int groupHandle = 0;
    chid channelID = nullptr;
    mutable db_access_val* ctrlBuffer = nullptr;    // CTRL-sized control buffer (GR, CTRL events)
    mutable db_access_val* putBuffer = nullptr;     // plain native buffer that puts send
    mutable db_access_val* stsackBuffer = nullptr;  // DBR_STSACK_STRING, kept in DBR_STS_STRING layout
    mutable ChannelRequestMetaData channelRequestMetaPrimitive;

    // The rest: control, alarm-acknowledge and class-name requests, names, monitors, pulse ids.
    ca_client_context* ccc = nullptr;
    mutable ChannelRequestMetaData channelRequestMetaCtrl;
    mutable ChannelRequestMetaDataClient channelRequestMetaCtrlClient;
    mutable ChannelRequestMetaData channelRequestMetaSTSACK;
    ChannelRequestPolicy channelRequestPolicyGetCtrl;
    mutable ChannelRequestStatus channelRequestStatusGetSTSACK;
    mutable ChannelRequestStatus channelRequestStatusGetClassName;
    PlainGetLanding landingGet;             // the latest plain value get
    PlainGetLanding landingGetCtrl;         // the latest plain control get
    std::vector<db_access_val*> landingsRetired;  // blocks of superseded or timed-out plain gets (and
                                                  // group gets whose reset failed)
    std::string desc;
    alarmSeverityStruct aSevStruct;
    bool hasDesc = false;
    bool hasAlarmSevStruct = false;
    unsigned short mapPulseIDBufferSize = VX_PULSE_ID_BUFFER_SIZE;
    bool pyZelkFlag = false;
    OnDemand<std::deque<PVDataHolder>> dequePulseID;
    std::map<unsigned long long, PVDataHolder> mapPulseID;
    std::map<unsigned long long, PVDataHolder>::iterator mpos{};
    mutable OnDemand<ChannelEnumStrings> channelEnumStrings;  // held from the first GR/CTRL enumeration event
    std::string deviceAttributeDeliminator = DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR;
    std::vector<MonitorPolicy> mpV;           // active monitors
    std::vector<MonitorPolicy> mpInWaitingV;  // monitors waiting for the connection
    std::vector<std::string> monitorAction;
    std::vector<void*> widgetV;
    // The four names a value record receives, side by side: a fill of many records copies (or
    // finds in place) the names of each in a pass of its own.
    std::string pv;
    std::string pvAlias;
    ChannelDeviceAttribute channelDeviceAttribute;
    // Last, next to the hashed index's link that the container places right after the record: a
    // lookup by handle reads both, in one line.
    unsigned int handle = 0;

    /// Stores the mirrors from their fields; under the registry lock, after every write of those
    /// fields (the progress and regalia function objects, the connection handler and inPlace do).
    void publishProgress() const {
        getProgress.store(static_cast<std::uint8_t>(channelRequestStatusGet.callbackProgressKind));
        putProgress.store(static_cast<std::uint8_t>(channelRequestStatusPut.callbackProgressKind));
        ctrlProgress.store(static_cast<std::uint8_t>(channelRequestStatusGetCtrl.callbackProgressKind));
        connected.store(channelRegalia.connectFlag);
    }
    /// Whether every mirror holds its field's value; under the registry lock.
    bool mirrorsAgree() const {
        return getProgress.load() == channelRequestStatusGet.callbackProgressKind &&
               putProgress.load() == channelRequestStatusPut.callbackProgressKind &&
               ctrlProgress.load() == channelRequestStatusGetCtrl.callbackProgressKind &&
               connected.load() == channelRegalia.connectFlag;
    }
    ZELKNUM::CallbackProgressKind getProgressKind() const {
        return static_cast<ZELKNUM::CallbackProgressKind>(getProgress.load());
    }
    ZELKNUM::CallbackProgressKind putProgressKind() const {
        return static_cast<ZELKNUM::CallbackProgressKind>(putProgress.load());
    }
    ZELKNUM::CallbackProgressKind ctrlProgressKind() const {
        return static_cast<ZELKNUM::CallbackProgressKind>(ctrlProgress.load());
    }

private:
    /// The DBR class of each request description, as a new record has them.
    void setRequestClasses();
};

// --- the registry type ----------------------------------------------------------------------

struct by_handle {};
struct by_channelID {};
struct by_pv {};
struct by_pvAlias {};

typedef boost::multi_index_container<
    Conduit,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<by_handle>,
                                           boost::multi_index::member<Conduit, unsigned int, &Conduit::handle>>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_channelID>,
                                               boost::multi_index::member<Conduit, chid, &Conduit::channelID>>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_pv>,
                                               boost::multi_index::member<Conduit, std::string, &Conduit::pv>>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_pvAlias>,
                                               boost::multi_index::member<Conduit, std::string, &Conduit::pvAlias>>,
        boost::multi_index::hashed_unique<boost::multi_index::member<Conduit, unsigned int, &Conduit::handle>>>>
    zelkConduit_set;

typedef zelkConduit_set::index<by_handle>::type zelkConduit_set_by_handle;
typedef zelkConduit_set::index<by_channelID>::type zelkConduit_set_by_channelID;
typedef zelkConduit_set::index<by_pv>::type zelkConduit_set_by_pv;
typedef zelkConduit_set::index<by_pvAlias>::type zelkConduit_set_by_pvAlias;
typedef zelkConduit_set::nth_index<4>::type zelkConduit_set_by_hash;

/// The one entry point for writing a registry record in place, under the registry lock: `write`
/// gets the record const, so it reaches only the mutable members. None of them is an index key;
/// the keys (handle, channelID, pv, pvAlias) are not mutable, so an in-place write of a key does
/// not compile, and without a key change there is nothing for modify to re-check. Used where
/// modify's re-check of every index costs more than the write itself. The progress mirrors are
/// published after the write.
template <typename Write>
inline void inPlace(const Conduit& c, Write&& write) {
    write(c);
    c.publishProgress();
}

// --- request buffers --------------------------------------------------------------------------

namespace zelkBuffers {

/// Bytes of `count` elements of DBR type `t` by the EPICS rule (a count below 1 counts as one),
/// in 64 bits so that no count wraps (a long long count: where long has 32 bits, an unsigned
/// count above 2^31-1 would turn negative); 0 for a type outside the EPICS tables.
std::size_t dbrSize(long t, long long count);

/// How many elements of DBR type `t` a buffer of `byteSize` bytes holds at the type's value
/// position; 0 when not even the fixed part fits.
std::size_t elementsThatFit(long t, std::size_t byteSize);

/// A zero-filled block of `bytes` (at least one), or null when memory is exhausted.
db_access_val* allocate(std::size_t bytes);

}  // namespace zelkBuffers

// --- function objects ------------------------------------------------------------------------

/// Nanoseconds beyond one second are not a time: such a stamp is kept with 0 nanoseconds
/// (exactly 1e9 is kept as it is).
inline epicsTimeStamp zelkNormalisedTimeStamp(epicsTimeStamp t) {
    if (t.nsec > 1000000000u) {
        t.nsec = 0;
    }
    return t;
}

#define ZELK_CHANGE_FIELD(NAME, TYPE, MEMBER, FIELD) \
    struct NAME {                                    \
        explicit NAME(const TYPE& v) : MEMBER(v) {}  \
        void operator()(Conduit& c) noexcept {       \
            c.FIELD = MEMBER;                        \
        }                                            \
        TYPE MEMBER;                                 \
    };

// The change of a mutable member: usable through modify and in place (inPlace).
#define ZELK_CHANGE_MUTABLE(NAME, TYPE, MEMBER, FIELD)     \
    struct NAME {                                          \
        explicit NAME(const TYPE& v) : MEMBER(v) {}        \
        void operator()(const Conduit& c) const noexcept { \
            c.FIELD = MEMBER;                              \
        }                                                  \
        TYPE MEMBER;                                       \
    };

// The change of a request status whose progress the waits poll: publishes the mirrors too.
#define ZELK_CHANGE_PROGRESS(NAME, TYPE, MEMBER, FIELD)    \
    struct NAME {                                          \
        explicit NAME(const TYPE& v) : MEMBER(v) {}        \
        void operator()(const Conduit& c) const noexcept { \
            c.FIELD = MEMBER;                              \
            c.publishProgress();                           \
        }                                                  \
        TYPE MEMBER;                                       \
    };

ZELK_CHANGE_MUTABLE(change_alarmStatus, short, new_alarmStatus, alarmStatus)
ZELK_CHANGE_MUTABLE(change_alarmSeverity, short, new_alarmSeverity, alarmSeverity)
ZELK_CHANGE_FIELD(change_beamEventNo, unsigned long long, new_beamEventNo, beamEventNo)
ZELK_CHANGE_FIELD(change_channelGetActionWhenMonitorPolicy, ChannelGetActionWhenMonitorPolicy,
                  new_channelGetActionWhenMonitorPolicy, channelGetActionWhenMonitorPolicy)
ZELK_CHANGE_FIELD(change_channelGetCacheWaitPolicy, ChannelGetCacheWaitPolicy, new_channelGetCacheWaitPolicy,
                  channelGetCacheWaitPolicy)
ZELK_CHANGE_FIELD(change_channelRequestDataTypePolicy, ChannelRequestDataTypePolicy,
                  new_channelRequestDataTypePolicy, channelRequestDataTypePolicy)
ZELK_CHANGE_MUTABLE(change_channelRequestMetaCtrl, ChannelRequestMetaData, new_channelData, channelRequestMetaCtrl)
ZELK_CHANGE_MUTABLE(change_channelRequestMetaCtrlClient, ChannelRequestMetaDataClient, new_channelData,
                  channelRequestMetaCtrlClient)
ZELK_CHANGE_MUTABLE(change_channelRequestMetaData, ChannelRequestMetaData, new_channelData, channelRequestMetaData)
ZELK_CHANGE_MUTABLE(change_channelRequestMetaDataClient, ChannelRequestMetaDataClient, new_channelData,
                  channelRequestMetaDataClient)
ZELK_CHANGE_MUTABLE(change_channelRequestMetaPrimitive, ChannelRequestMetaData, new_channelData,
                  channelRequestMetaPrimitive)
ZELK_CHANGE_MUTABLE(change_channelRequestPolicyGet, ChannelRequestPolicy, new_ChannelRequestPolicy,
                  channelRequestPolicyGet)
ZELK_CHANGE_MUTABLE(change_channelRequestPolicyPut, ChannelRequestPolicy, new_ChannelRequestPolicy,
                  channelRequestPolicyPut)
ZELK_CHANGE_PROGRESS(change_channelRequestStatusGet, ChannelRequestStatus, new_ChannelRequestStatus,
                  channelRequestStatusGet)
ZELK_CHANGE_PROGRESS(change_channelRequestStatusGetCtrl, ChannelRequestStatus, new_ChannelRequestStatus,
                  channelRequestStatusGetCtrl)
ZELK_CHANGE_MUTABLE(change_channelRequestStatusGetSTSACK, ChannelRequestStatus, new_ChannelRequestStatus,
                  channelRequestStatusGetSTSACK)
ZELK_CHANGE_MUTABLE(change_channelRequestStatusGetClassName, ChannelRequestStatus, new_ChannelRequestStatus,
                  channelRequestStatusGetClassName)
ZELK_CHANGE_PROGRESS(change_channelRequestStatusPut, ChannelRequestStatus, new_ChannelRequestStatus,
                  channelRequestStatusPut)
ZELK_CHANGE_MUTABLE(change_channelTimeoutPolicyGet, ChannelTimeoutPolicy, new_channelTimeoutPolicy,
                  channelTimeoutPolicyGet)
ZELK_CHANGE_MUTABLE(change_channelTimeoutPolicyPut, ChannelTimeoutPolicy, new_channelTimeoutPolicy,
                  channelTimeoutPolicyPut)
ZELK_CHANGE_FIELD(change_groupHandle, unsigned int, new_groupHandle, groupHandle)
ZELK_CHANGE_MUTABLE(change_hasNewData, bool, new_hasNewData, hasNewData)
ZELK_CHANGE_MUTABLE(change_status, int, new_status, status)

#undef ZELK_CHANGE_FIELD
#undef ZELK_CHANGE_MUTABLE
#undef ZELK_CHANGE_PROGRESS

// Function objects whose fields may allocate (texts, containers, whole sub-records with status
// tables) or search: their bodies live in conduit.cpp and catch everything.

struct change_epicsTimeStamp {
    explicit change_epicsTimeStamp(const epicsTimeStamp& t) : new_epicsTimeStamp(t) {}
    void operator()(const Conduit& c) const noexcept { c.ts = zelkNormalisedTimeStamp(new_epicsTimeStamp); }
    epicsTimeStamp new_epicsTimeStamp;
};

struct change_accessRead {
    explicit change_accessRead(unsigned int r) : new_accessRead(r) {}
    void operator()(Conduit& c) noexcept;
    unsigned int new_accessRead;
};

struct change_accessWrite {
    explicit change_accessWrite(unsigned int w) : new_accessWrite(w) {}
    void operator()(Conduit& c) noexcept;
    unsigned int new_accessWrite;
};

struct change_accessRightsHandlerArgs {
    explicit change_accessRightsHandlerArgs(const access_rights_handler_args& a)
        : new_accessRightsHandlerArgs(a) {}
    void operator()(Conduit& c) noexcept;
    access_rights_handler_args new_accessRightsHandlerArgs;
};

struct change_channelDeviceAttribute {
    explicit change_channelDeviceAttribute(const ChannelDeviceAttribute& d) : new_channelDeviceAttribute(d) {}
    void operator()(Conduit& c) noexcept;
    ChannelDeviceAttribute new_channelDeviceAttribute;
};

struct change_channelID {
    explicit change_channelID(chid id) : new_channelID(id) {}
    void operator()(Conduit& c) noexcept;
    chid new_channelID;
};

struct change_channelRegalia {
    explicit change_channelRegalia(const ChannelRegalia& r) : new_channelRegalia(r) {}
    void operator()(Conduit& c) noexcept;
    ChannelRegalia new_channelRegalia;
};

struct change_mapPulseIDBufferSize {
    explicit change_mapPulseIDBufferSize(unsigned short n) : new_mapPulseIDBufferSize(n) {}
    void operator()(Conduit& c) noexcept;
    unsigned short new_mapPulseIDBufferSize;
    std::map<unsigned long long, PVDataHolder>::iterator ipos{};
};

struct change_monitorAction {
    explicit change_monitorAction(const std::string& a) : new_monitorAction(a) {}
    void operator()(Conduit& c) noexcept;
    std::string new_monitorAction;
};

struct change_monitorActionClear {
    void operator()(Conduit& c) noexcept { c.monitorAction.clear(); }
};

struct change_monitorActionErase {
    explicit change_monitorActionErase(const std::string& a) : new_monitorAction(a) {}
    void operator()(Conduit& c) noexcept;
    std::string new_monitorAction;
};

struct change_monitorPolicy {
    explicit change_monitorPolicy(const MonitorPolicy& mp) : new_monitorPolicy(mp) {}
    void operator()(Conduit& c) noexcept;
    MonitorPolicy new_monitorPolicy;
};

struct change_monitorPolicyErase {
    explicit change_monitorPolicyErase(unsigned int id) : new_mpid(id) {}
    void operator()(Conduit& c) noexcept;
    unsigned int new_mpid;
};

struct change_monitorPolicyInsert {
    explicit change_monitorPolicyInsert(const MonitorPolicy& mp) : new_monitorPolicy(mp) {}
    void operator()(Conduit& c) noexcept;
    MonitorPolicy new_monitorPolicy;
};

struct change_monitorPolicyInWaitingErase {
    explicit change_monitorPolicyInWaitingErase(unsigned int id) : new_mpid(id) {}
    void operator()(Conduit& c) noexcept;
    unsigned int new_mpid;
};

struct change_monitorPolicyInWaitingInsert {
    explicit change_monitorPolicyInWaitingInsert(const MonitorPolicy& mp) : new_monitorPolicy(mp) {}
    void operator()(Conduit& c) noexcept;
    MonitorPolicy new_monitorPolicy;
};

struct change_pvAlias {
    explicit change_pvAlias(const char* a) : new_pvAlias(a ? a : "") {}
    void operator()(Conduit& c) noexcept;
    std::string new_pvAlias;
};

struct change_supplementHandle {
    change_supplementHandle(const alarmSeverityStruct& s, const std::string& d)
        : new_alarmSeverity(s), new_desc(d) {}
    void operator()(Conduit& c) noexcept;
    alarmSeverityStruct new_alarmSeverity;
    std::string new_desc;
};

struct change_supplementAlarmSeverity {
    explicit change_supplementAlarmSeverity(const alarmSeverityStruct& s) : new_alarmSeverity(s) {}
    void operator()(Conduit& c) noexcept {
        c.aSevStruct = new_alarmSeverity;
        c.hasAlarmSevStruct = true;
    }
    alarmSeverityStruct new_alarmSeverity;
};

struct change_supplementDescription {
    explicit change_supplementDescription(const std::string& d) : new_desc(d) {}
    void operator()(Conduit& c) noexcept;
    std::string new_desc;
};

struct change_widgetInsert {
    explicit change_widgetInsert(void* w) : new_widget(w) {}
    void operator()(Conduit& c) noexcept;
    void* new_widget;
};

struct change_widgetErase {
    explicit change_widgetErase(void* w) : new_widget(w) {}
    void operator()(Conduit& c) noexcept;
    void* new_widget;
};

/// (Re)allocation of one request buffer, sized by the record's own request description: the put
/// buffer for `nelem` of channelRequestMetaPrimitive, the data buffer for the native count, the
/// control buffer for `nelem` of channelRequestMetaCtrl, the alarm-acknowledge buffer for `nelem`
/// of channelRequestMetaSTSACK. A buffer already large enough is kept. A new block is zero-filled
/// and taken before the old one is released, so when memory is exhausted the record keeps its
/// old buffer and size and its status becomes ECA_ALLOCMEM (the host process is not ended).
struct change_dataBufferSize_PRIMITIVE {
    explicit change_dataBufferSize_PRIMITIVE(chtype t) : new_dataTypeBufferNative(t) {}
    void operator()(Conduit& c) noexcept;
    chtype new_dataTypeBufferNative;  // plain DBR type of the put buffer
};

struct change_dataBufferSize_TIME {
    explicit change_dataBufferSize_TIME(chtype t) : new_dataTypeBuffer(t) {}
    void operator()(Conduit& c) noexcept;
    chtype new_dataTypeBuffer;  // TIME DBR type of the data buffer
};

struct change_dataBufferSize_CTRL {
    explicit change_dataBufferSize_CTRL(chtype t) : new_ctrlTypeBuffer(t) {}
    void operator()(Conduit& c) noexcept;
    chtype new_ctrlTypeBuffer;  // CTRL DBR type of the control buffer
};

struct change_dataBufferSize_STSACK {
    void operator()(Conduit& c) noexcept;
};

/// Frees the four buffers (data, control, alarm acknowledge, put) and zeroes their recorded
/// sizes, so no later reader trusts a size for a buffer that is gone; frees the plain-get blocks
/// too. Applied only once channel access can no longer write into them: the channel cleared (or
/// never made), or its context destroyed.
struct free_dataBuffers {
    void operator()(Conduit& c) noexcept;
};

/// Frees every plain-get block of the record, outstanding or retired: for a channel just
/// cleared, whose requests channel access has dropped.
struct free_plainGetLandings {
    void operator()(Conduit& c) noexcept;
};

/// Frees the retired plain-get blocks only: at a disconnection, when channel access has dropped
/// the channel's outstanding requests. The latest block of each kind stays, since a pend may
/// still have seen its reply in before the disconnection.
struct free_plainGetLandingsRetired {
    void operator()(Conduit& c) noexcept;
};

/// The event store: applies one channel-access event (completion or monitor) to the record of
/// its channel, through modify or in place (it writes mutable members only).
struct change_eventHandlerArgs {
    explicit change_eventHandlerArgs(const event_handler_args& args);
    /// storeValueEvent when it takes the event, else storeAnyEvent.
    void operator()(const Conduit& c) noexcept;
    /// Asks at once for the lines of `c` that a store touches (a hint: reads nothing but the
    /// value buffer's address, writes nothing).
    static void prefetch(const Conduit& c) noexcept;
    /// The common value event (status 1, a plain, STS or TIME type, a value buffer that holds the
    /// data): the writes of storeAnyEvent in a straight line. False, nothing written, for others.
    bool storeValueEvent(const Conduit& c) const noexcept;
    /// What a value event writes, worked out from the event alone: a completion works it out
    /// before it takes the registry lock, and the hold only checks the buffer and writes. Left
    /// unset until planValueEvent accepts an event (the completion would clear it for nothing).
    struct ValueEvent {
        std::size_t bytes;  // copied: the event type's size of the delivered count
        std::size_t need;   // the buffer must hold the TIME size of that count
        unsigned int n;
        long type;
        long fieldType;
        ZELKNUM::DBR_TYPE cls;
        short alarmStatus;
        short alarmSeverity;
        epicsTimeStamp ts;
    };
    /// Whether `e` is a value event (status 1, a plain, STS or TIME type, data, a count of 1 or
    /// more), with its writes in `v`. Reads the event only.
    static bool planValueEvent(const event_handler_args& e, ValueEvent& v) noexcept;
    /// The writes of `v`, the plan of `e`, when the record's value buffer holds them; false,
    /// nothing written, when it does not.
    static bool storeValueEvent(const Conduit& c, const event_handler_args& e, const ValueEvent& v) noexcept;
    /// Any event, by the general rules.
    void storeAnyEvent(const Conduit& c) const noexcept;
    event_handler_args new_eventHandlerArgs;
    const char* caName;  // the name in messages: "" without a channel; nullptr, the record's own
};

#endif  // ZELK_CONDUIT_H
