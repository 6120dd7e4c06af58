///
/// \file    granules.h
/// \brief   Granules: the request engine's working object for one get, control get or put on one
///          channel: verify, prepare, issue and wait, always in that order.
///
/// A Granules holds no channel of its own. Each operation looks the record up by handle, copies
/// the request sub-records it needs into its members, works on the copies and writes the changed
/// sub-records back through the registry's modify operation under the registry lock; the record
/// is the only lasting state. Copies that are changed and written back are taken under the same
/// hold as the write, so a callback's change in between is not lost.
///
/// The lock is never held while a request is issued, flushed, waited for or printed: channel
/// access runs the completion callbacks under its own lock and they take the registry lock.
///
/// One object serves one request at a time (its members belong to the running operation).
///
#ifndef ZELK_GRANULES_H
#define ZELK_GRANULES_H

#include <atomic>
#include <map>
#include <vector>

#include <cadef.h>

#include "conduit.h"
#include "handleHelper.h"
#include "policies.h"
#include "zelkStatus.h"

/// Poll interval of the get waits and the many-channel wait (microseconds).
const unsigned int GRANULES_POLL_MICROSECONDS = 20;
/// The first part of a single-channel wait polls without sleeping (microseconds).
const unsigned int GRANULES_SPIN_MICROSECONDS = 500;

/// One position of a many-channel get whose request the batch makes itself (see markManyGets).
struct BatchGet {
    unsigned int handle = 0;
    bool fast = false;   // verified, marked and closed in the batch's hold
    bool issue = false;  // to be sent by the caller (false: a get of it is pending already)
    chid channel = nullptr;
    chtype dbrType = 0;
    unsigned long count = 0;
    unsigned int prevOffset = 0;  // the request's offset before the closing step
};

class Granules {
public:
    Granules();
    Granules(const Granules&) = delete;
    Granules& operator=(const Granules&) = delete;

    // --- the progress mirrors' check (tests switch it on) ----------------------------------------
    /// When true, the many-channel get and the put wait compare, at their end, every record's
    /// progress mirrors with their fields and count the records that disagree.
    static bool checkMirrorsAtBatchEnd;
    static std::atomic<unsigned int> mirrorMismatches;
    static void checkMirrors(const unsigned int* handles, unsigned int n);

    // --- verification ------------------------------------------------------------------------
    // IZELK_NORMAL, EZELK_INVALID_HANDLE, IZELK_CS_NEVER_CONN, IZELK_CS_CLOSED,
    // IZELK_CA_OP_CONN_DOWN or the missing access right (EZELK_NORDACCESS / EZELK_NOWTACCESS).
    int channelVerifyGet(const unsigned int handle, const chtype dbrType);
    int channelVerifyPut(const unsigned int handle, const chtype dbrType);
    int channelVerifyGetCtrl(const unsigned int handle, const chtype dbrType);
    /// channelVerifyGet of the record at `it`, found under the caller's hold of the registry lock,
    /// its result in `code`; false, nothing written, when the channel is down and the consistency
    /// check is due, which asks channel access and so is left to channelVerifyGet after the hold.
    bool channelVerifyGetHeld(zelkConduit_set_by_handle::iterator it, const chtype dbrType, int& code);
    /// channelVerifyPut in the same way.
    bool channelVerifyPutHeld(zelkConduit_set_by_handle::iterator it, const chtype dbrType, int& code);

    /// Whether the record's request is no longer PENDING; an unknown handle counts as done.
    bool isGetCallbackDone(const unsigned int handle);
    bool isPutCallbackDone(const unsigned int handle);
    bool isGetCtrlCallbackDone(const unsigned int handle);

    // --- preparation -------------------------------------------------------------------------
    /// The field type to request under LOWEST_DATATYPE for a native and a client field type.
    chtype convertMatrix(const chtype nativeType, const chtype clientType);
    /// IZELK_NORMAL or EZELK_INVALID_HANDLE.
    int channelPrepareGet(const unsigned int handle);
    int channelPreparePut(const unsigned int handle);
    int channelPrepareGetCtrl(const unsigned int handle);

    // --- issuing gets and waiting --------------------------------------------------------------
    /// Issues the prepared get and, for callback gets, waits under the get timeout policy.
    int channelExecuteGet(const unsigned int handle);
    /// Issues a get with callback unless one is pending; the caller flushes.
    int channelExecuteGetNoWait(const unsigned int handle);
    int channelExecuteGetCtrl(const unsigned int handle);
    /// IZELK_WAITING_FOR_PREV_CALLBACK when a control get is still pending.
    int channelExecuteGetCtrlNoWait(const unsigned int handle);
    /// IZELK_NORMAL once the get is no longer PENDING, EZELK_TIMEOUT, EZELK_INVALID_HANDLE.
    int waitForGetEvent(const unsigned int handle, const double timeout);
    int waitForGetCtrlEvent(const unsigned int handle, const double timeout);
    /// Flushes once and waits for the gets of all handles; one result per distinct handle.
    int waitForManyGetEvents(const unsigned int* handleArray, const unsigned int nHandles,
                             std::map<unsigned int, int>& bundleResponse);

    /// The first steps of a many-channel get in one hold of the lock: for each handle whose get
    /// needs no step that prints, asks channel access or changes a request description (a
    /// connected, readable channel with the default get callback, already in the time class,
    /// under the native request-type policy, with a count its preparation keeps, and a client
    /// description its verification keeps), the writes of the single get's verification, its
    /// pending mark and its closing step, in position order. `out` gets one entry per position;
    /// the others (`fast` false) are left to the single get.
    void markManyGets(const unsigned int* handles, unsigned int n, std::vector<BatchGet>& out);
    /// The issue-failed write of a batch get that channel access refused, its old offset back.
    void refuseManyGet(const BatchGet& slot, int c);

    // --- issuing puts --------------------------------------------------------------------------
    /// Issues the put prepared (and filled) in the record under its put policy.
    int channelExecutePut(const unsigned int handle);
    /// IZELK_NORMAL once the put is no longer PENDING, EZELK_TIMEOUT, EZELK_INVALID_HANDLE.
    int waitForPutEvent(const unsigned int handle, const double timeout);

private:
    HandleHelper helper;
    ZELKStatus zelkStatus;
    ChannelRequestDataTypePolicy channelRequestDataTypePolicy;
    ZELKNUM::ChannelRequestPolicyKind methodKind = ZELKNUM::WITH_CALLBACK_DEFAULT;
    ChannelRequestPolicy channelRequestPolicyPut;
    ChannelRequestStatus channelRequestStatusPut;
    ChannelRequestPolicy channelRequestPolicyGet;
    ChannelRequestStatus channelRequestStatusGet;
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    ChannelRequestMetaData channelRequestMetaData;
    ChannelRequestMetaData channelRequestMetaPrimitive;
    ChannelRequestPolicy channelRequestPolicyGetCtrl;
    ChannelRequestStatus channelRequestStatusGetCtrl;
    ChannelRequestMetaDataClient channelRequestMetaCtrlClient;
    ChannelRequestMetaData channelRequestMetaCtrl;
    ChannelTimeoutPolicy channelTimeoutPolicyGet;
    ChannelTimeoutPolicy channelTimeoutPolicyPut;
    int status = IZELK_NORMAL;
    Conduit request;  // scratch copy of what a request is issued from, outside the lock
    std::vector<double> putCopy;  // what a put sends: the record's put buffer, copied under the lock
};

#endif  // ZELK_GRANULES_H
