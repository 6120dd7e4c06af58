///
/// \file    policyHelper.h
/// \brief   PolicyHelper: reads and changes the request, cache, data-type and timeout policies of
///          channel records by handle (or for all channels) and the timeouts of open groups.
///
/// Every change goes through the registry's modify operation under the registry lock; the getters
/// copy under the same lock, since channel-access threads change the same records. An object
/// carries its own status tables and registry cursors: one object serves one thread, and none is
/// used from a channel-access thread.
///
#ifndef ZELK_POLICY_HELPER_H
#define ZELK_POLICY_HELPER_H

#include <string>
#include <vector>

#include "conduit.h"
#include "conduitGroup.h"
#include "helper.h"
#include "policies.h"
#include "zelkStatus.h"

class PolicyHelper : public Helper {
public:
    PolicyHelper();

    // --- policy records of one channel (1, or 1017 silently with the output untouched) -------
    int getChannelGetCacheWaitPolicy(unsigned int handle, ChannelGetCacheWaitPolicy& cwp);
    int getChannelGetActionWhenMonitorPolicy(unsigned int handle, ChannelGetActionWhenMonitorPolicy& awmp);
    int getChannelRequestDataTypePolicy(unsigned int handle, ChannelRequestDataTypePolicy& crdtp);
    int getChannelRequestPolicyGet(unsigned int handle, ChannelRequestPolicy& crpg);
    int getChannelRequestPolicyPut(unsigned int handle, ChannelRequestPolicy& crpp);
    int getChannelTimeoutPolicyGet(unsigned int handle, ChannelTimeoutPolicy& ctpg);
    int getChannelTimeoutPolicyPut(unsigned int handle, ChannelTimeoutPolicy& ctpp);

    int setChannelTimeoutPolicyGet(unsigned int handle, ChannelTimeoutPolicy ctpg);
    int setChannelTimeoutPolicyPut(unsigned int handle, ChannelTimeoutPolicy ctpp);

    /// A kind outside the enumeration is refused with EZELK_INVALID_ZELKNUM_POLICY_TYPE and a
    /// message; the forms without a handle apply to every channel and return the first failure.
    int setChannelGetCacheWaitPolicy(unsigned int handle, ChannelGetCacheWaitPolicy cwp);
    int setChannelGetCacheWaitPolicy(ChannelGetCacheWaitPolicy cwp);
    int setChannelGetActionWhenMonitorPolicy(unsigned int handle, ChannelGetActionWhenMonitorPolicy awmp);
    int setChannelGetActionWhenMonitorPolicy(ChannelGetActionWhenMonitorPolicy awmp);
    int setChannelRequestDataTypePolicy(unsigned int handle, ChannelRequestDataTypePolicy crdtp);
    int setChannelRequestDataTypePolicy(ChannelRequestDataTypePolicy crdtp);

    /// Stores the whole policy; a user-supplied-callback policy without a handler is stored with
    /// the default callback and answered IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT. A policy whose
    /// kinds lie outside their enumerations is refused (EZELK_INVALID_ZELKNUM_POLICY_TYPE).
    int setChannelRequestPolicyGet(unsigned int handle, ChannelRequestPolicy crpg);
    int setChannelRequestPolicyGet(ChannelRequestPolicy crpg);
    int setChannelRequestPolicyPut(unsigned int handle, ChannelRequestPolicy crpp);
    int setChannelRequestPolicyPut(ChannelRequestPolicy crpp);

    // --- channel timeouts ------------------------------------------------------------------
    int getTimeout(unsigned int handle, double& timeoutPut, double& timeoutGet);
    /// The longer of the put and get timeouts.
    int getTimeout(unsigned int handle, double& timeout);
    int getTimeoutPut(unsigned int handle, double& timeout);
    int getTimeoutGet(unsigned int handle, double& timeout);
    int getSelfGoverningTimeout(unsigned int handle, bool& sgPut, bool& sgGet);
    int getTimeoutMin(double& timeoutPut, double& timeoutGet);
    int getTimeoutMax(double& timeoutPut, double& timeoutGet);
    int getTimeoutRange(double& minPut, double& maxPut, double& minGet, double& maxGet);
    int printTimeout();
    int printTimeout(unsigned int handle);

    /// 0 keeps a side unchanged; other values are clamped to TIMEOUT_PEND_IO_MIN ..
    /// TIMEOUT_PEND_IO_MAX and reported when changed; a NaN keeps the side and is reported.
    int setTimeout(unsigned int handle, double timeoutPut, double timeoutGet);
    int setTimeout(double timeoutPut, double timeoutGet);
    int setTimeout(unsigned int handle, double timeout);
    int setTimeout(double timeout);
    int setTimeoutPut(unsigned int handle, double timeout);
    int setTimeoutPut(double timeout);
    int setTimeoutGet(unsigned int handle, double timeout);
    int setTimeoutGet(double timeout);
    int setTimeoutToDefault(unsigned int handle);
    int setTimeoutToDefault();
    int setSelfGoverningTimeout(unsigned int handle, bool sg);
    int setSelfGoverningTimeout(bool sg);
    int setSelfGoverningTimeoutPut(unsigned int handle, bool sg);
    int setSelfGoverningTimeoutGet(unsigned int handle, bool sg);

    // --- synchronous-group timeouts ----------------------------------------------------------
    int getSGTimeout(unsigned int groupHandle, double& timeoutPut, double& timeoutGet);
    /// The longer of the group's put and get timeouts.
    int getSGTimeout(unsigned int groupHandle, double& timeout);
    int getSGTimeoutPut(unsigned int groupHandle, double& timeout);
    int getSGTimeoutGet(unsigned int groupHandle, double& timeout);
    int getSGSelfGoverningTimeout(unsigned int groupHandle, bool& sgPut, bool& sgGet);
    int getSGTimeoutMin(double& timeoutPut, double& timeoutGet);
    int getSGTimeoutMax(double& timeoutPut, double& timeoutGet);
    int getSGTimeoutRange(double& minPut, double& maxPut, double& minGet, double& maxGet);
    int printSGTimeout();
    int printSGTimeout(unsigned int groupHandle);

    int setSGTimeout(unsigned int groupHandle, double timeoutPut, double timeoutGet);
    int setSGTimeout(double timeoutPut, double timeoutGet);
    int setSGTimeout(unsigned int groupHandle, double timeout);
    int setSGTimeout(double timeout);
    int setSGTimeoutPut(unsigned int groupHandle, double timeout);
    int setSGTimeoutPut(double timeout);
    int setSGTimeoutGet(unsigned int groupHandle, double timeout);
    int setSGTimeoutGet(double timeout);
    int setSGTimeoutToDefault(unsigned int groupHandle);
    int setSGTimeoutToDefault();
    int setSGSelfGoverningTimeout(unsigned int groupHandle, bool sg);
    int setSGSelfGoverningTimeout(bool sg);
    int setSGSelfGoverningTimeoutPut(unsigned int groupHandle, bool sg);
    int setSGSelfGoverningTimeoutGet(unsigned int groupHandle, bool sg);

private:
    ZELKStatus zelkStatus;
    zelkConduit_set_by_handle::iterator itcs;
    zelkGroup_set_by_groupHandle::iterator itgs;

    // Handles in ascending order, taken in one hold of the lock, so that a walk that calls a
    // per-handle form (which locks and looks up on its own) never follows a stale cursor.
    std::vector<unsigned int> channelHandles();
    std::vector<unsigned int> groupHandles();

    template <typename F>
    bool readChannel(unsigned int handle, F&& read);
    template <typename M>
    bool modifyChannel(unsigned int handle, M&& change);
    template <typename F>
    bool readGroup(unsigned int groupHandle, F&& read);
    template <typename M>
    bool modifyGroup(unsigned int groupHandle, M&& change);

    template <typename Change>
    int setKind(unsigned int handle, unsigned int kind, unsigned int maxKind, const char* signature,
                const char* validTypes, Change&& change);
    template <typename Set>
    int forAllChannels(Set&& set);
    template <typename Set>
    int forAllGroups(Set&& set);
    int setTimeoutSides(bool group, unsigned int handle, double timeoutPut, double timeoutGet);
    int setRequestPolicy(unsigned int handle, ChannelRequestPolicy crp, bool isPut);
    int setRequestPolicyAll(ChannelRequestPolicy crp, bool isPut);
    int printTimeoutTable(bool groups, bool one, unsigned int handle);
};

#endif  // ZELK_POLICY_HELPER_H
