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

    // --- record settings (their own unit) --------------------------------------------------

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
