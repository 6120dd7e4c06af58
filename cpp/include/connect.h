///
/// \file    connect.h
/// \brief   The connection manager `Connect`: the channel-access context, opening channels by name,
///          the connection and access-rights handlers, monitors, closing and stopping. Also the two
///          small policies it applies to new channels: `ChannelCreatePolicy` (priority and
///          connection handler) and `ChannelOpenPolicy` (when and how the send buffer is flushed,
///          and how long opening waits).
///
/// Connect runs on the caller's thread; channel access runs the handlers on its own threads and
/// they reach only the registry. No member of Connect takes the registry lock across a
/// channel-access call: channel access runs our callbacks under its own lock and they take it.
/// The constructor touches neither registry nor the lock (the facade object is built before them).
///
/// Threads: the calls are made from one thread at a time (see zelk.h). The closes (close,
/// closeChannel, closeChannels and their kin) may also come from a second thread attached to the
/// channels' context (ca_attach_context) while the first waits for requests of the handles they
/// close: the waiting call then gives each closed handle EZELK_INVALID_HANDLE, as it would for a
/// handle closed before the call (the many-channel waits, in RequestBatch, find their records
/// again when a close has taken one). A close while the other thread is still sending that handle's
/// request (before its wait begins) is not covered: channel access may not be handed a channel
/// it has already cleared.
///
#ifndef ZELK_CONNECT_H
#define ZELK_CONNECT_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cadef.h>

#include "channelRegalia.h"
#include "conduit.h"
#include "conduitGroup.h"
#include "exceptions.h"
#include "exceptionsHelper.h"
#include "global.h"
#include "handleHelper.h"
#include "helper.h"
#include "policies.h"
#include "policyHelper.h"
#include "zelkDataTypes.h"
#include "zelkStatus.h"

/// A channel-access connection handler.
typedef void (*pCallbackConnection)(struct connection_handler_args args);

/// Priority and connection handler given to every new channel.
class ChannelCreatePolicy {
public:
    ChannelCreatePolicy() : priority(CA_PRIORITY_MAX), handler(callbackHandlerCreate) {}
    ChannelCreatePolicy(unsigned short p, pCallbackConnection h) : priority(p), handler(h) {}

    pCallbackConnection getHandler() const { return handler; }
    void setHandler(pCallbackConnection h) { handler = h; }
    unsigned short getPriority() const { return priority; }
    void setPriority(unsigned short p) { priority = p; }
    void* getPyConnectHandler() const { return pyConnectHandler; }
    void setPyConnectHandler(void* h) { pyConnectHandler = h; }
    bool getPyCallbackFlag() const { return pyCallbackFlag; }
    void setPyCallbackFlag(bool b) { pyCallbackFlag = b; }

    /// Keeps the channel's record current at every connection and disconnection (runs on a
    /// channel-access thread; finds the record by the channel's user value, its handle).
    static void callbackHandlerCreate(struct connection_handler_args args);

private:
    unsigned short priority;
    pCallbackConnection handler;
    bool pyCallbackFlag = false;
    void* pyConnectHandler = nullptr;  // a script binding's handler; stored and handed back only
};

/// When and how the channel-access send buffer is flushed for opening, closing, monitor starts
/// and group opening, and the time given to the flush or to the wait that follows it.
class ChannelOpenPolicy {
public:
    ChannelOpenPolicy() {}
    ChannelOpenPolicy(ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                      ZELKNUM::ChannelFlushSendBufferPolicyKind flush, double t, double defaultT)
        : whenKind(when), flushKind(flush), timeout(t), defaultTimeout(defaultT) {}

    ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind getWhenToFlushSendBuffer() const { return whenKind; }
    ZELKNUM::ChannelFlushSendBufferPolicyKind getFlushSendBufferKind() const { return flushKind; }
    double getTimeout() const { return timeout; }
    double getDefaultTimeout() const { return defaultTimeout; }

    void setFlushSendBufferKind(ZELKNUM::ChannelFlushSendBufferPolicyKind k) { flushKind = k; }
    /// Stores 0 or 1; any other value is reported and the old kind kept.
    void setWhenToFlushSendBuffer(ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind k);
    /// Negative (or not a finite number): reported, the old timeout kept. 0 would block for ever:
    /// reported and 0.001 stored. Above TIMEOUT_PEND_IO_MAX: reported and that maximum stored.
    /// Returns the stored timeout.
    double setTimeout(double t);
    /// Flushes by the flush kind (ca_flush_io, ca_pend_io(timeout), a poll, ca_pend_event(timeout))
    /// and leaves the when-kind at FLUSH_NOW. Without a current context nothing is flushed: any
    /// channel-access call would make an implicit non-preemptive context on this thread.
    void flushSendBufferNow();

private:
    ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind whenKind = ZELKNUM::FLUSH_AUTOMATIC;
    ZELKNUM::ChannelFlushSendBufferPolicyKind flushKind = ZELKNUM::WITH_FLUSH_IO;
    double timeout = DEFAULT_TIMEOUT_PEND_IO;
    double defaultTimeout = DEFAULT_TIMEOUT_PEND_IO;
};

/// What channel access says of a channel when it connects, read outside the registry lock (the
/// queries take channel access's own lock).
struct ChannelConnectionFacts {
    short fieldType = -1;        // ca_field_type
    unsigned long elementCount = 0;  // ca_element_count
    char hostName[CHANNEL_HOSTNAME_SIZE] = {};  // ca_get_host_name, into our own storage
    unsigned short readAccess = 0;
    unsigned short writeAccess = 0;
};

/// Applies one connection event to a record: on CA_OP_CONN_UP the channel facts, the request
/// descriptions, the array timeouts and the pending mark of the connection-time value get (set
/// with the connect flag, so an open that sees the channel connected also sees its first get
/// pending); on any other operation the disconnected state, releasing waiters on get and put.
/// The recorded byte sizes of the four buffer descriptions are kept: they describe the buffers,
/// which the buffer functors size afterwards.
struct change_connectionHandlerArgs {
    change_connectionHandlerArgs(const connection_handler_args& args, const ChannelConnectionFacts& facts)
        : new_connectionHandlerArgs(args), new_facts(facts) {}
    void operator()(Conduit& c) noexcept;
    connection_handler_args new_connectionHandlerArgs;
    ChannelConnectionFacts new_facts;
};

class Connect {
public:
    Connect();
    ~Connect() {}

    // --- context ----------------------------------------------------------------------------
    /// init(ca_enable_preemptive_callback); success only when a context exists afterwards,
    /// else EZELK_NULLCONTEXT.
    int init();
    int init(ca_preemptive_callback_select select);
    /// 3.14.12 and 31412; fixed numbers, not read from the linked library.
    int epicsVersion(unsigned short& major, unsigned short& minor, unsigned short& patch);

    // --- opening ------------------------------------------------------------------------------
    /// One channel by name (blanks around it ignored); 1 whether opened now or open already.
    /// A trimmed name longer than 59 characters is refused (ECA_BADSTR): cut, it could name
    /// another channel. Throws ZELKException_open when the channel cannot be set up.
    int open(const char* pv, unsigned int& handle);
    int open(const char* pv, const char* pvAlias, unsigned int& handle);
    int open(const std::string& pv, unsigned int& handle);
    int open(const char** pvArray, unsigned int* handleArray, const unsigned int nHandles);
    int open(const std::string* pvArray, unsigned int* handleArray, const unsigned int nHandles);
    int open(std::vector<std::string> pvV, std::vector<unsigned int>& handleV);
    int open(std::vector<const char*> pvV, std::vector<unsigned int>& handleV);

    /// Following opens only queue their requests until openNow.
    void openPrepare();
    int openNow();
    int openNowHandles(unsigned int* handleArray, unsigned int nHandles);
    int openNowHandleV(std::vector<unsigned int> handleV);
    int openNowAndWait(double timeout);
    int openNowAndWaitHandles(unsigned int* handleArray, unsigned int nHandles, double timeout);
    int openNowAndWaitHandleV(std::vector<unsigned int> handleV, double timeout);

    int createHandle(const char* pv, ca_client_context* ccc, unsigned int& handle);
    int createChannel(unsigned int handle, const char* pv, chid& pCh);

    // --- closing one channel ------------------------------------------------------------------
    int close(unsigned int handle);
    int closeHandle(unsigned int handle);
    /// close(handle).
    int closeChannel(unsigned int handle);
    /// Every channel of the current context: closeChannels().
    int close();

    // --- closing many, keeping handles, stopping -----------------------------------------------
    int closeChannels();
    int closeChannels(ca_client_context* context);
    int closeChannels(unsigned int* handleArray, unsigned int nHandles);
    int closeHandles();
    int closeHandles(unsigned int* handleArray, unsigned int nHandles);
    int closeChannelKeepHandle(unsigned int handle);
    int closeChannelsKeepHandles(unsigned int* handleArray, unsigned int nHandles);
    /// Reopens records kept by the two above; a record whose channel is still alive is skipped.
    int openChannelsWithHandles(unsigned int* handleArray, unsigned int nHandles);
    // The vector forms are the array forms over the vector's handles.
    int closeChannels(std::vector<unsigned int> handleV);
    int closeChannelsV(std::vector<unsigned int> handleV);
    int closeHandles(std::vector<unsigned int> handleV);
    int closeHandlesV(std::vector<unsigned int> handleV);
    int closeChannelsKeepHandles(std::vector<unsigned int> handleV);
    int closeChannelsKeepHandlesV(std::vector<unsigned int> handleV);
    int openChannelsWithHandles(std::vector<unsigned int> handleV);
    int openChannelsWithHandlesV(std::vector<unsigned int> handleV);
    /// New channels under the same handles: closed keeping the handles, then reopened. The close's
    /// failing status, else the reopen's; throws ZELKException_pv as the reopen does.
    int reconnect(std::vector<unsigned int> handleV);
    int terminate();
    int terminate(ca_client_context* context);
    int contextDestroy();
    int contextDestroy(ca_client_context* context);
    /// Open-group records leave the group registry (the synchronous groups are not deleted).
    int groupHandleErase();
    int groupHandleErase(ca_client_context* context);

    // --- opening and closing groups (unit connectGroup) ------------------------------------------
    /// Opens the definition of exactly that name in the current context (made when there is none),
    /// or finds it open there: 1, or EZELK_UNKNOWN_GROUP when nothing has that name. Members of
    /// equal names share the first one's handle. Throws ZELKException_groupOpen when the group
    /// cannot be set up, having taken back its member records, channels and synchronous group.
    int groupOpen(const char* groupName, unsigned int& groupHandle);
    /// groupOpen of the record's name; `status` receives the result.
    int groupOpen(PVGroup& pvgroup, unsigned int& groupHandle);
    /// A member's own record and channel (no wait); throws ZELKException_pv when either cannot be
    /// made (the record stays: the group open takes it back).
    int createHandleWithinGroup(const char* pv, ca_client_context* ccc, unsigned int& handle);
    int createChannelWithinGroup(unsigned int handle, const char* pv, chid& pCh);
    /// Flushes by the group-open policy and waits until every group member of the current context
    /// (of the listed groups) is connected or `timeout` has passed; the policy's timeout is kept.
    void openGroupNowAndWait(double timeout);
    void openGroupNowAndWaitForInputGroups(double timeout, std::vector<unsigned int> gHandles);
    /// Closes the member channels (keeping their records with `keepHandles`), deletes the
    /// synchronous group, removes the open group and, unless kept, its definition: the status of
    /// deleting the synchronous group, or EZELK_INVALID_GROUP_HANDLE.
    int groupClose(unsigned int groupHandle, bool keepGroupName, bool keepHandles);
    int groupClose(unsigned int groupHandle);
    /// Every open group of the current context that has a definition: 1 or the first failure.
    int groupClose();

    // --- access rights, queries, status printing, aliases --------------------------------------
    static void callbackHandlerAccessRights(struct access_rights_handler_args args);
    /// Prints the exception (never ca_signal: that aborts the process for error severities).
    static void callbackHandlerException(struct exception_handler_args args);

    bool allChannelsConnected();
    bool isChannelConnected(unsigned int handle);
    bool getReadAccess(unsigned int handle);
    bool getWriteAccess(unsigned int handle);
    int getChannelInfo(unsigned int handle, ChannelRegalia& channelInfo);
    bool initCallbackComplete(unsigned int* handleArray, unsigned int nHandles);
    bool initCallbackComplete(std::vector<unsigned int> handleV);
    bool initCallbackCompleteV(std::vector<unsigned int> handleV);
    bool initCallbackCompleteHandle(unsigned int handle);

    int printStatus(unsigned int handle, int status);
    int printStatusIfError(unsigned int handle, int status);
    int printStatus(const char* pv, int status);
    int printStatusIfError(const char* pv, int status);
    int printStatus(unsigned int* handleArray, unsigned int nHandles, int* statusArray);
    int printStatusIfError(unsigned int* handleArray, unsigned int nHandles, int* statusArray);
    int printStatus(const char** pvArray, unsigned int nelem, int* statusArray);
    int printStatusIfError(const char** pvArray, unsigned int nelem, int* statusArray);
    int printStatus(std::vector<unsigned int> handleV, std::vector<int> statusV);
    int printStatusIfError(std::vector<unsigned int> handleV, std::vector<int> statusV);
    int printStatus(std::vector<std::string> pvV, std::vector<int> statusV);
    int printStatusIfError(std::vector<std::string> pvV, std::vector<int> statusV);

    /// Throws ZELKException_open when the alias names another open channel.
    int setPVAlias(unsigned int handle, const char* pvAlias);

    // --- monitors -------------------------------------------------------------------------------
    int monitorStart(unsigned int handle, MonitorPolicy& mp);
    int monitorStart(unsigned int handle, unsigned int& monitorID);
    int monitorStart(unsigned int* handleArray, unsigned int nHandles, int* statusArray, MonitorPolicy* mpArray);
    int monitorStart(unsigned int* handleArray, unsigned int nHandles, int* statusArray,
                     unsigned int* monitorIDArray);
    int monitorStart(std::vector<unsigned int> handleV, std::vector<int>& statusV, std::vector<MonitorPolicy>& mpV);
    int monitorStart(std::vector<unsigned int> handleV, std::vector<int>& statusV,
                     std::vector<unsigned int>& monitorIDV);
    /// A default description; its id is not handed back.
    int monitorStart(unsigned int handle);
    /// The batch start with default descriptions, statuses and ids not handed back.
    int monitorStart(unsigned int* handleArray, unsigned int nHandles);
    /// `count` default descriptions, each with the next monitor id.
    std::vector<MonitorPolicy> createMonitorPolicyArray(unsigned int count);
    int monitorStop(unsigned int handle, unsigned int monitorID);
    /// monitorStop(handle, monitorID).
    int monitorStopWithID(unsigned int handle, unsigned int monitorID);
    int monitorStop(unsigned int handle, MonitorPolicy mp);
    int monitorStop(unsigned int handle);
    int monitorStop();
    int monitorStop(ca_client_context* context);
    int monitorStop(unsigned int* handleArray, unsigned int nHandles, int* statusArray);
    int monitorStop(std::vector<unsigned int> handleV, std::vector<int>& statusV);
    /// The batch stop, statuses not handed back.
    int monitorStop(unsigned int* handleArray, unsigned int nHandles);
    /// monitorStop(): every monitor of every record.
    int monitorStopAll();
    int monitorStopPulseID();
    /// Opens the facility's pulse-id channel and monitors it; throws ZELKException_open.
    int monitorPulseID();

    // --- group definitions (names trimmed of blanks, cut to 59, compared exactly) ---------------
    /// The core form: one member per cell, in order. A member name longer than 59 characters
    /// after trimming (or a cell without a terminator) refuses the whole definition with
    /// ECA_BADSTR: cut, it would name another channel.
    int groupDefine(const char* groupName, const pv_string_t* pvArray, unsigned int npv);
    int groupDefine(const char* groupName, std::vector<std::string> pvArrayV);
    int groupDefine(const char* groupName, std::vector<const char*> pvArrayV);
    /// Devices crossed with attributes, attribute-major: D1:A, D2:A, D1:B, D2:B.
    int groupDefine(const char* groupName, const pv_string_t* deviceArray, unsigned int nDevice,
                    const pv_string_t* attributeArray, unsigned short nAttribute);
    int groupDefine(const char* groupName, std::vector<const char*> deviceV, std::vector<const char*> attributeV);
    int groupDefine(const char* groupName, std::vector<std::string> deviceV, std::vector<std::string> attributeV);
    /// The devices of a collection crossed with the attributes; the collection's fetch status
    /// (1009, 1010) when it is not 1, nothing defined.
    int groupDefine(const char* groupName, const char* collectionName, std::vector<const char*> attributeV);
    int groupDefine(const char* groupName, const char* collectionName, std::vector<std::string> attributeV);
    int groupDefine(const char* groupName, const char* collectionName, const pv_string_t* attributeArray,
                    unsigned short nAttribute);
    /// The members of the named groups, group after group; checks come after all messages.
    int groupCombine(const char* newGroupName, std::vector<char*> groupNameV);
    int groupCombine(const char* newGroupName, const char* groupName1, const char* groupName2);

    bool isGroup(const char* groupName);
    int groupList(std::vector<std::string>& glist);
    /// One cell per definition, names cut to 59 characters.
    int groupList(PVStringArray& glist, unsigned int& listLength);
    int groupMemberList(const char* groupName, std::vector<std::string>& list);
    int groupMemberList(const char* groupName, PVStringArray& list, unsigned int& listLength);
    int fetchIndexOfGroupMember(const char* groupName, const char* pv);
    /// The member array of the pseudo group of this handle list, made (and filled from the channel
    /// records) on first use and never refreshed; null for an empty list. The pointer stays valid
    /// as long as the pseudo group's list entry (close-all removes it).
    PVDataHolder* getPVData(std::vector<unsigned int> handleArray);
    std::vector<std::string> getFromGlobalChannelList(std::vector<std::string> searchList);

    // --- device collections ---------------------------------------------------------------------
    /// The name is stored and compared as given (untrimmed).
    int collectionDefine(const char* collectionName, std::vector<const char*> deviceV);
    int collectionDefine(const char* collectionName, const pv_string_t* deviceArray, unsigned int nDevice);
    int collectionDefine(const char* collectionName, std::vector<std::string> deviceV);
    int collectionFetch(const char* collectionName, std::vector<std::string>& deviceListV);
    /// Pointers to the names stored in the collection: valid as long as its list entry, i.e. until
    /// deviceCollectionV next changes (a definition, a file load or close-all).
    int collectionFetch(const char* collectionName, std::vector<const char*>& deviceListV);
    int collectionFetch(const char* collectionName, deviceCollection& dC);
    int collectionList(std::vector<std::string>& clist);
    /// One cell per collection, names cut to 59 characters.
    int collectionList(PVStringArray& clist, unsigned int& listLength);
    int collectionMemberList(const char* collectionName, std::vector<std::string>& list);
    int collectionMemberList(const char* collectionName, PVStringArray& list, unsigned int& listLength);
    bool isCollection(const char* collectionName);
    int fetchIndexOfCollectionMember(const char* collectionName, const char* deviceName);
    int devicePositionV(const char* collectionName, std::vector<std::string>& deviceV, std::vector<float>& positionV);
    /// One device per position, the first listed.
    int devicePositionMap(const char* collectionName, std::map<float, std::string>& posDev);
    /// Ordered by position, equal positions in device-name order, each device once (its first position).
    int devicePositionOrderedMultiMap(const char* collectionName, std::multimap<float, std::string>& posDev);

    // --- members --------------------------------------------------------------------------------
    int status = ECA_NORMAL;
    ZELKStatus zelkStatus;
    ZELKStatusSeverity zelkStatusSeverity;
    ZELKGlobalAlarmSeverity epicsAlarmSeverity;
    ZELKGlobalAlarmCondition epicsAlarmStatus;
    zelkConduit_set::iterator itcs{};
    zelkGroup_set::iterator itgs{};
    ZELKDataTypeCode zelkDataTypeCode;
    ExceptionsHelper exceptionsHelper;
    PolicyHelper policyHelper;
    HandleHelper handleHelper;
    Helper helper;
    std::string deviceAttributeDeliminator;
    bool pyZelkFlag = false;
    PrintErrorPolicy printErrorPolicy;
    ChannelCreatePolicy channelCreatePolicy;
    ChannelOpenPolicy channelOpenPolicy;
    ChannelOpenPolicy channelClosePolicy;
    ChannelOpenPolicy channelMonitorPolicy;
    ChannelOpenPolicy channelOpenGroupPolicy;
    ChannelRequestPolicy channelRequestPolicyMasterPut;
    ChannelRequestPolicy channelRequestPolicyMasterGet;
    ChannelRequestPolicy channelRequestPolicyMasterGetCtrl;
    ChannelGetActionWhenMonitorPolicy channelGetActionWhenMonitorPolicyMaster;

private:
    /// The print-only exception handler on the current context, one the library created or one
    /// it adopts: channel access's own aborts the process on any server message of error or
    /// fatal severity. Does nothing without a current context.
    static void installExceptionHandler();
    /// The text of a ZELKException_open: "ZELKException_open," and the fields joined by ",".
    static std::string openExceptionText(const ZELKException_pv& e);
    ZELKException_open openException(const ZELKException_pv& e) const;
    /// The unknown-handle report of the monitor operations (only with printErrorPolicy.invalidHandle).
    void reportInvalidHandle(int line, const char* signature);
    /// Under the lock: buffers released, record removed. false when no record bears the handle.
    static bool eraseRecord(unsigned int handle);
    /// Under the lock: a closed record is made never-connected again before its channel is made
    /// anew. false when no record bears the handle.
    static bool reopenKeptRecord(unsigned int handle);
    /// Under the lock: the record's status, its get and put request statuses and its channel facts
    /// in the closed form of a kept handle.
    static void markClosed(unsigned int handle);
    /// Flushes the queued opens and waits (bounded) until `allConnected` holds; then the open
    /// policy is back at rest. True when it held.
    bool waitForConnections(const std::function<bool()>& allConnected, double timeout);
};

#endif  // ZELK_CONNECT_H
