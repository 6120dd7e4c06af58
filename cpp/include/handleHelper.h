///
/// \file    handleHelper.h
/// \brief   HandleHelper: finds its way around the channel registry `cs` and the group registry
///          `gs`: records by handle, handles by name and alias, group handles by name, lists of
///          handles by connection state, group and monitor, and connection checks.
///
/// Objects share nothing but the global registries; each carries its own tables, working copies
/// and cursors, so one object serves one thread at a time. Every operation that reads records
/// holds the registry lock while it reads; what it returns is a snapshot, except the iterator of
/// getIterFromHandle and the member array of getHandlesFromWithinGroup, which are valid only
/// until that record is erased. The constructor touches neither registry nor the lock.
///
/// The record queries and reports and the record settings are members of this class too; they
/// live in units of their own (declared in the sections marked below).
///
#ifndef ZELK_HANDLE_HELPER_H
#define ZELK_HANDLE_HELPER_H

#include <string>
#include <vector>

#include <cadef.h>

#include "PVHolder.h"
#include "global.h"
#include "helper.h"
#include "policies.h"
#include "zelkDataTypes.h"
#include "zelkStatus.h"

class HandleHelper : public Helper {
public:
    HandleHelper() = default;
    HandleHelper(const HandleHelper&) = default;
    HandleHelper& operator=(const HandleHelper&) = default;
    ~HandleHelper() = default;

    // --- lookups by handle and by name (print nothing) -----------------------------------
    /// The record's iterator in the handle index, or the index's end.
    zelkConduit_set_by_handle::iterator getIterFromHandle(unsigned int handle);
    zelkConduit_set_by_handle& getcsHandleIndex();
    ca_client_context* getContextFromHandle(unsigned int handle);
    /// A channel opened in `ccc` outside any group whose name, or else whose alias, is `pv`
    /// (blanks around it ignored). A name longer than 59 characters is no channel's name: 0.
    unsigned int getHandleFromPV(const char* pv, ca_client_context* ccc);
    unsigned int getHandleFromPV(const char* pv);
    unsigned int getHandleFromPVAlias(const char* pv, ca_client_context* ccc);
    unsigned int getHandleFromPVAlias(const char* pv);
    unsigned int getHandleFromPVWithinGroup(const char* pv, ca_client_context* ccc, unsigned int gh);
    unsigned int getHandleFromPVWithinGroup(const char* pv, unsigned int gh);
    /// What getHandleFromPVWithinGroup gives for each of `n` names within group `gh`, in the
    /// current context: member j's handle from the open group itself when its record bears the
    /// name and is that name's only record in the group, the lookup by name otherwise.
    void getHandlesFromPVsWithinGroup(const char* const* pvs, unsigned int n, unsigned int gh,
                                      unsigned int* handles);
    ca_client_context* getContextFromPV(const char* pv);
    std::vector<unsigned int> getHandlesFromPVs(std::vector<std::string> pvV, ca_client_context* ccc);
    std::vector<unsigned int> getHandlesFromPVs(std::vector<std::string> pvV);

    // --- group lookups ---------------------------------------------------------------------
    unsigned int getGroupHandleFromGroupName(const char* groupName, ca_client_context* ccc);
    unsigned int getGroupHandleFromGroupName(const char* groupName);
    unsigned int getGroupNPV(const char* groupName, ca_client_context* ccc);
    unsigned int getGroupNPV(const char* groupName);
    unsigned int getGroupNPV(unsigned int groupHandle);
    std::string getGroupNameFromGroupHandle(unsigned int groupHandle);
    /// The group record's own member array (not a copy); null for an unknown group.
    unsigned int* getHandlesFromWithinGroup(unsigned int groupHandle);
    std::vector<unsigned int> getHandlesFromWithinGroupV(unsigned int groupHandle);
    std::vector<unsigned int> getDisconnectedHandlesFromWithinGroupV(unsigned int groupHandle);

    // --- handle lists (every context, group members included, ascending handle) ------------
    unsigned int getNoHandles();
    unsigned int getHandles(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV);
    unsigned int getConnectedHandles(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV);
    unsigned int getDisconnectedHandles(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV);
    unsigned int getHandleStates(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV,
                                 std::vector<unsigned short>& connV);
    std::vector<unsigned int> getHandlesWithMonitors();
    int getMonitorHandlesAndActions(std::vector<unsigned int>& handleV, std::vector<std::string>& actionV);

    // --- connection checks -----------------------------------------------------------------
    bool isChannelConnected(unsigned int handle);
    bool areChannelsConnected(unsigned int* handleArray, const unsigned int nHandles);
    bool areChannelsConnectedV(std::vector<unsigned int> handleV);
    bool allChannelsConnected();
    bool allChannelsWithinGroupConnected();
    bool allChannelsWithinGroupConnectedV(std::vector<unsigned int> grpID);

    // --- record queries and reports (their own unit) ---------------------------------------
    // Queries answer 1 (or the value) for a known handle and, for an unknown one, 1017 (or 0,
    // false, an empty string or list) with their outputs left as they were unless said otherwise.
    /// The record's own name text (valid until it is closed); "" for an unknown handle. The
    /// context is not compared.
    const char* getPVFromHandle(unsigned int handle, ca_client_context* ccc);
    const char* getPVFromHandle(unsigned int handle);
    /// The record's own alias text (valid until it is closed or re-aliased); "" when unknown.
    const char* getPVAlias(unsigned int handle, ca_client_context* ccc);
    const char* getPVAlias(unsigned int handle);
    int getChannelDevice(unsigned int _handle, std::string& device);
    int getChannelAttribute(unsigned int _handle, std::string& attribute);
    int getDescription(unsigned int _handle, std::string& desc);
    /// False for a channel that never connected, else the record's description flag.
    bool hasDescription(unsigned int _handle);
    int getUnits(unsigned int _handle, std::string& units);
    int getPrecision(unsigned int _handle, short& precision);
    int getChannelRegalia(unsigned int _handle, ChannelRegalia& channelInfo);
    int getWidgets(unsigned int _handle, std::vector<void*>& widgetV);

    int getDataTypeNative(unsigned int _handle, chtype& ndt);
    int getDataTypeRequest(unsigned int _handle, chtype& rdt);
    int getZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE& cdt);
    /// Fields of the latest successful completion or monitor event.
    chtype getDataTypeCB(unsigned int _handle);
    chtype getDbrDataTypeCB(unsigned int _handle);
    ZELKNUM::DBR_TYPE getZelkDbrTypeCB(unsigned int _handle);
    unsigned int getUsrArgsAsUInt(unsigned int _handle);

    int getChannelRequestStatusGet(unsigned int _handle, ChannelRequestStatus& crs);
    int getChannelRequestStatusGetCtrl(unsigned int _handle, ChannelRequestStatus& crsCtrl);
    int getChannelRequestStatusGetSTSACK(unsigned int _handle, ChannelRequestStatus& crsSTSACK);
    int getChannelRequestStatusGetClassName(unsigned int _handle, ChannelRequestStatus& crsClassName);

    int getStatus(unsigned int _handle);
    /// An unknown handle also sets `ts` to zero.
    int getTimeStamp(unsigned int _handle, epicsTimeStamp& ts);
    /// `as` holds two entries: alarm status, alarm severity.
    int getAlarmStatusSeverity(unsigned int _handle, dbr_short_t* as);
    /// `asas` holds two entries: condition name, severity name (ALARM_UNKNOWN / SEVERITY_UNKNOWN
    /// outside the tables).
    int getAlarmStatusSeverityAsString(unsigned int _handle, std::string* asas);

    unsigned int getNelemNative(unsigned int _handle);
    unsigned int getNelemClient(unsigned int _handle);
    unsigned int getNelemRequest(unsigned int _handle);
    unsigned int getNelemClientCtrl(unsigned int _handle);
    unsigned int getNelemRequestCtrl(unsigned int _handle);
    int getNelem(unsigned int _handle, unsigned int& c, unsigned int& n, unsigned int& r);
    unsigned int getNelemToRetrieveFromCache(unsigned int _handle);
    unsigned int getNelemToRetrieveFromCtrlCache(unsigned int _handle);
    unsigned int getOffset(unsigned int _handle);
    unsigned int getOffsetLast(unsigned int _handle);

    int getMonitorPolicyVector(unsigned int _handle, std::vector<MonitorPolicy>& mpV);
    int getMonitorPolicyInWaitingVector(unsigned int _handle, std::vector<MonitorPolicy>& mpV);
    int getNmonitor(unsigned int _handle);
    int getNmonitorData(unsigned int _handle);
    int getNmonitorCtrl(unsigned int _handle);
    std::vector<unsigned int> getMonitorIDs(unsigned int _handle);
    std::vector<unsigned int> getMonitorIDsInWaiting(unsigned int _handle);
    int getMonitorAction(unsigned int _handle, std::vector<std::string>& msV);

    /// Record blocks on standard output.
    int printHandle(unsigned int _handle);
    int printHandles(unsigned int* handleArray, unsigned int nHandles);
    int printHandlesV(std::vector<unsigned int> handleV);
    unsigned int printHandles();
    unsigned int printMonitors();
    unsigned int printDisconnectedHandles();


    // --- record settings (their own unit) --------------------------------------------------
    // Setters of one record find it by handle and apply one change under the registry lock.
    /// Lowest handle no record bears; 0 when none is left.
    unsigned int getNextFreeHandle();
    int addWidget(unsigned int _handle, void* widget);
    int removeWidget(unsigned int _handle, void* widget);
    /// Brings the record's connection facts in line with channel access: 1, 1036 when corrected,
    /// 1007 without a channel id, 1017 for an unknown handle.
    int checkConsistency(unsigned int _handle);
    int checkConsistency();
    int setChannelDeviceAttribute(unsigned int _handle, std::string deliminator);
    int setChannelDeviceAttribute(std::string deliminator);
    int modifyHandleIndexStatus(unsigned int _handle, long status);
    int modifyChannelTimeoutPolicyGet(unsigned int _handle, ChannelTimeoutPolicy ctp);
    int modifyChannelRequestStatusGet(unsigned int _handle, ChannelRequestStatus crs);
    int modifyChannelRequestMetaDataClient(unsigned int _handle, ChannelRequestMetaDataClient crmdc);
    int setSTS(unsigned int _handle, dbr_short_t alarmStatus, dbr_short_t alarmSeverity, epicsTimeStamp ts);
    /// Value gets use the plain, STS or TIME request of the class (any other class counts as TIME).
    int setZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE cdt);
    int setZelkDbrTypeV(std::vector<unsigned int> handleV, ZELKNUM::DBR_TYPE cdt);
    /// setZelkDbrType of record `c`, found under the caller's hold of the registry lock, in place;
    /// `client` and `request` get the descriptions as written.
    static void setZelkDbrTypeHeld(const Conduit& c, ZELKNUM::DBR_TYPE cdt, ChannelRequestMetaDataClient& client,
                                   ChannelRequestMetaData& request);

    int addMonitorAction(unsigned int _handle, std::string action);
    int eraseMonitorAction(unsigned int _handle);
    int clearMonitorAction(unsigned int _handle);
    int clearMonitorAction();
    /// The distinct actions (first occurrence first) of every record holding new data (of every
    /// record when `onlyIfNewData` is false); clears the new-data marks of the records visited.
    std::vector<std::string> getMonitorAction(bool onlyIfNewData);
    int updateMonitorPolicyDeltaMS(unsigned int _handle, unsigned int monitorId, unsigned short milliSeconds);

    // Counts and offsets are bounded by the channel's native count (and, for cache counts, by what
    // lies after the offset); each returns what it stored, 0 for an unknown handle.
    unsigned int setNelem(unsigned int _handle, unsigned int nelem);
    /// setNelem of record `c`, found under the caller's hold of the registry lock, in place;
    /// `client` gets the description as written.
    static unsigned int setNelemHeld(const Conduit& c, unsigned int nelem, ChannelRequestMetaDataClient& client);
    unsigned int setNelem(unsigned int _handle);
    unsigned int setNelem();
    unsigned int setNelemCtrl(unsigned int _handle, unsigned int nelem);
    unsigned int setNelemToRetrieveFromCache(unsigned int _handle, unsigned int nelem);
    unsigned int setNelemToRetrieveFromCache(unsigned int _handle);
    unsigned int setNelemToRetrieveFromCtrlCache(unsigned int _handle, unsigned int nelem);
    unsigned int setNelemToRetrieveFromCtrlCache(unsigned int _handle);
    unsigned int setOffset(unsigned int _handle, unsigned int offset);

    /// Enumeration questions answered from the cached control data.
    bool isEnum(unsigned int _handle);
    /// isEnum for `n` handles at once, in one hold and without a message: a handle whose question
    /// prints (an unknown handle, a complaining control read) is left undecided, for the caller
    /// to ask isEnum(handle) at its own position.
    void isEnum(const unsigned int* handles, unsigned int n, bool* answers, bool* decided);
    int getEnumFromString(unsigned int _handle, std::string enumString);
    std::string getStringFromEnum(unsigned int _handle, unsigned short enumValue);
    std::vector<std::string> getEnumStrings(unsigned int _handle);

    int setMapPulseIDBufferSize(unsigned int _handle, unsigned short size);
    int setMapPulseIDBufferSizeAll(unsigned short size);
    /// Whether the channel's record supports alarm status and severity.
    bool hasAlarmStatusSeverity(unsigned int _handle);


private:
    /// The "handleHelper//<line>//<signature>" head of this class's diagnostics.
    static void printHead(int line, const char* signature);
    /// The unknown-handle report: head (when `signature` is given), the EZELK_INVALID_HANDLE status
    /// report and the "Handle=" line ending in `ending`. Gated reports print only while
    /// printErrorPolicy.invalidHandle is set.
    void reportInvalidHandle(unsigned int handle, int line, const char* signature, bool gated,
                             const char* ending = " either never existed or no longer exists ");
    /// Group operations by handle report an unknown group with this alone.
    void reportUnknownGroup() { zelkStatus.report(EZELK_UNKNOWN_GROUP); }
    /// Trims blanks into `out`; false when the name is longer than a channel name can be.
    bool trimName(const char* pv, std::string& out) const;
    /// The group record of a group handle (under the caller's lock), or null.
    const ConduitGroup* findGroup(unsigned int groupHandle);

    ZELKStatus zelkStatus;
    zelkConduit_set::iterator itcs{};
    zelkGroup_set::iterator itgs{};
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    ChannelRequestMetaData channelRequestMetaData;
    ChannelRequestMetaDataClient channelRequestMetaCtrlClient;
    ChannelRequestMetaData channelRequestMetaCtrl;
    ChannelDeviceAttribute channelDeviceAttribute;
    ZELKDataTypeCode zelkDataTypeCode;
    PrintErrorPolicy printErrorPolicy;

public:
    etsNorm _etsNorm{};
    etsDate _etsDate{};
    TMwdayText tmDay;
    TMmonthpText tmMonth;
};

#endif  // ZELK_HANDLE_HELPER_H
