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
/// A request over many channels is the unit RequestBatch's (requestBatch.h): it asks this engine
/// for the rules it shares with the single request (the preparations, the quiet verifications),
/// for the held verification writes and for the single steps at the positions it leaves.
///
#ifndef ZELK_GRANULES_H
#define ZELK_GRANULES_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <cadef.h>

#include "conduit.h"
#include "handleHelper.h"
#include "policies.h"
#include "zelkStatus.h"

/// Poll interval of the single-channel get waits (microseconds); the many-channel and put waits
/// sleep until an end of a request wakes them (see requestEnds).
const unsigned int GRANULES_POLL_MICROSECONDS = 20;
/// The first part of a single-channel wait polls without sleeping (microseconds).
const unsigned int GRANULES_SPIN_MICROSECONDS = 500;

/// What a preparation makes of a request description (see prepareGetDescription).
struct Preparation {
    bool writes = false;         // the description changes; false: the request is prepared already
    bool classUnserved = false;  // a class the request does not serve: its lines are due
    bool nativeUnknown = false;  // LOWEST_DATATYPE on a native type outside the matrix: its line is due
};

/// The get preparation's rule (channelPrepareGet) on r, a copy of record c's get description:
/// the type to request under LOWEST_DATATYPE, the class the client grows into, the count the
/// client reads (after its offset) within the native count. Pure: it prints and writes nothing,
/// so the single get, the many-channel batch and the group get all ask it.
Preparation prepareGetDescription(const Conduit& c, ChannelRequestMetaData& r);
/// The put preparation's rule (channelPreparePut) on r, a copy of c's put description: the
/// client's count (its offset does not enter) within the native count, in the client's class
/// when it is higher.
Preparation preparePutDescription(const Conduit& c, ChannelRequestMetaData& r);
/// The same rule for a client description other than the record's (a many-channel set narrows
/// the client count to one element and takes its own request type).
Preparation preparePutDescription(const Conduit& c, const ChannelRequestMetaDataClient& client,
                                  ChannelRequestMetaData& r);
/// Whether the verification of a get (a put) of record c passes with no step that prints or
/// asks channel access: a channel connected as its record says, with read (write) access.
bool verifiesGetQuietly(const Conduit& c);
bool verifiesPutQuietly(const Conduit& c);

/// The finished request state (the next request is issued afresh) with `s` as its status.
ChannelRequestStatus finishedRequest(ChannelRequestStatus crs, int s);

/// A registry record that a wait polls without the lock, with the erasure count of the hold that
/// found it (see RecordPeek in global.h): while the count stays, the record is still there.
struct WatchedRecord {
    const Conduit* record = nullptr;
    unsigned long seen = 0;
};

class Granules {
public:
    Granules();
    Granules(const Granules&) = delete;
    Granules& operator=(const Granules&) = delete;

    /// The progress mirrors' check at a batch's end, when a test asks for it (zelkTestSeams.h).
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
    /// Flushes once and waits for the gets of all handles; one result per distinct handle. The
    /// wait is the many-channel unit's (RequestBatch::waitForBundledGets, requestBatch.cpp).
    int waitForManyGetEvents(const unsigned int* handleArray, const unsigned int nHandles,
                             std::map<unsigned int, int>& bundleResponse);
    /// The two lines of a handle met twice in a bundle response.
    static void reportDuplicateHandle(unsigned int handle, int callbackStatus);
    /// Under the caller's hold: the writes of channelVerifyGet for a record that is connected
    /// and readable (the caller checked), in the one hold of a many-channel read.
    void verifiedGetHeld(const Conduit& c, const chtype dbrType);

    // --- one element of many puts ----------------------------------------------------------------
    /// With no lock held: one element at `value` of dbrType put to the channel through the
    /// default put callback, after the early flush with its lines when `earlyFlushName` is given
    /// (a put of the channel was pending at the mark); a refused put gets the issue-failed write.
    /// The issue's status.
    int issueOneElementPut(unsigned int handle, chid channel, chtype dbrType, const void* value,
                           const std::string* earlyFlushName);

    // --- issuing puts --------------------------------------------------------------------------
    /// Issues the put prepared (and filled) in the record under its put policy.
    int channelExecutePut(const unsigned int handle);
    /// IZELK_NORMAL once the put is no longer PENDING, EZELK_TIMEOUT, EZELK_INVALID_HANDLE.
    int waitForPutEvent(const unsigned int handle, const double timeout);
    /// waitForPutEvent on the record of `handle` the caller found under a hold, for a timeout
    /// above 0: the progress is read without the lock between sleeps that the put's end (or any
    /// other) cuts short, and the one hold that reads the outcome
    /// also gives the put's callback status. EZELK_INVALID_HANDLE when the handle is closed
    /// meanwhile (on another thread).
    int waitForPendingPut(unsigned int handle, WatchedRecord watched, const double timeout, int& callbackStatus);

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
