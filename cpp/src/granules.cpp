///
/// \file    granules.cpp
/// \brief   Granules: verification, preparation, issuing and waiting of one channel's get,
///          control get and put.
///
#include "granules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "global.h"
#include "methodCallbacks.h"
#include "zelkPosition.h"
#include "zelkTestSeams.h"

namespace {

const char* const kUnit = "granules";

using Index = zelkConduit_set_by_handle;
using Clock = std::chrono::steady_clock;

#define GRANULES_HEAD(signature) zelkPositionLine(kUnit, "//", __LINE__, (signature))

/// The record of `handle`, under the caller's hold of the registry lock. Found through the
/// hashed index (a tree walk per step costs more than the step with thousands of channels) and
/// given as the handle index's iterator, through which records are modified.
bool findRecord(unsigned int handle, Index::iterator& it) {
    const zelkConduit_set_by_hash& hashed = cs.get<4>();
    const zelkConduit_set_by_hash::iterator h = hashed.find(handle);
    if (h == hashed.end()) {
        return false;
    }
    it = cs.project<by_handle>(h);
    return true;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// `start` plus `seconds`, held within a day (the sleeps it bounds are much shorter) and NaN as 0.
Clock::time_point later(Clock::time_point start, double seconds) {
    const double s = seconds > 0 ? std::min(seconds, 86400.0) : 0.0;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

/// One round of a wait: a reply on loopback takes some 100 microseconds, which a sleep overshoots
/// (the scheduler's slack is some 50); so the first rounds only yield the processor.
void pollPause(Clock::time_point start) {
    if (Clock::now() - start < std::chrono::microseconds(GRANULES_SPIN_MICROSECONDS)) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(GRANULES_POLL_MICROSECONDS));
    }
}

/// What issuing a request reads of a record, copied into the scratch record `to`: the channel,
/// the handle, the request descriptions and the buffers (a whole record copy costs more than the
/// round trip on loopback).
void copyForIssue(const Conduit& from, Conduit& to) {
    to.handle = from.handle;
    to.channelRegalia = from.channelRegalia;
    to.channelRequestMetaData = from.channelRequestMetaData;
    to.channelRequestMetaCtrl = from.channelRequestMetaCtrl;
    to.channelRequestMetaSTSACK = from.channelRequestMetaSTSACK;
    to.channelRequestMetaPrimitive = from.channelRequestMetaPrimitive;
    to.dataBuffer = from.dataBuffer;
    to.ctrlBuffer = from.ctrlBuffer;
    to.putBuffer = from.putBuffer;
    to.stsackBuffer = from.stsackBuffer;
}

/// A put is sent from the contents of the record's put buffer, copied into `block` under the same
/// hold as the rest: a reconnection may regrow (free) the record's buffer while the put is issued
/// with no lock held.
void copyPutForIssue(const Conduit& from, Conduit& to, std::vector<double>& block) {
    if (from.putBuffer == nullptr) {
        to.putBuffer = nullptr;
        return;
    }
    const std::size_t bytes = from.channelRequestMetaPrimitive.byteSize;
    block.resize(bytes / sizeof(double) + 1);
    std::memcpy(block.data(), from.putBuffer, bytes);
    to.putBuffer = reinterpret_cast<db_access_val*>(block.data());
}

/// ca_pend_io(0) blocks forever and a NaN would too: every pend gets a bounded, positive timeout.
double pendTimeout(double t) { return ChannelTimeoutPolicy::clampTimeout(t); }

/// The three request kinds: where their status, policy and descriptions live in the record.
struct GetKind {
    static ChannelRequestStatus Conduit::*status() { return &Conduit::channelRequestStatusGet; }
    static ZELKNUM::CallbackProgressKind progress(const Conduit& c) { return c.getProgressKind(); }
    typedef change_channelRequestStatusGet ChangeStatus;
    typedef change_channelRequestMetaData ChangeMeta;
    static ChannelRequestMetaData Conduit::*meta() { return &Conduit::channelRequestMetaData; }
    // a member pointer reaches a const record's member as const, mutable or not
    static ChannelRequestMetaData& metaOf(const Conduit& c) { return c.channelRequestMetaData; }
    static ChannelRequestMetaDataClient Conduit::*client() { return &Conduit::channelRequestMetaDataClient; }
};
struct CtrlKind {
    static ChannelRequestStatus Conduit::*status() { return &Conduit::channelRequestStatusGetCtrl; }
    static ZELKNUM::CallbackProgressKind progress(const Conduit& c) { return c.ctrlProgressKind(); }
    typedef change_channelRequestStatusGetCtrl ChangeStatus;
    typedef change_channelRequestMetaCtrl ChangeMeta;
    static ChannelRequestMetaData Conduit::*meta() { return &Conduit::channelRequestMetaCtrl; }
    static ChannelRequestMetaData& metaOf(const Conduit& c) { return c.channelRequestMetaCtrl; }
    static ChannelRequestMetaDataClient Conduit::*client() { return &Conduit::channelRequestMetaCtrlClient; }
};
struct PutKind {
    static ChannelRequestStatus Conduit::*status() { return &Conduit::channelRequestStatusPut; }
    static ZELKNUM::CallbackProgressKind progress(const Conduit& c) { return c.putProgressKind(); }
    typedef change_channelRequestStatusPut ChangeStatus;
};

/// Changes one request status of the record on a copy taken under the same hold as the write, so
/// a callback's change in between is not lost. False for an unknown handle.
template <typename Kind, typename Edit>
bool editStatus(unsigned int handle, Edit edit) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return false;
    }
    ChannelRequestStatus s = (*it).*(Kind::status());
    edit(s);
    inPlace(*it, typename Kind::ChangeStatus(s));
    return true;
}

/// Request status and the record's status in one hold (the failure writes).
template <typename Kind, typename Edit>
void editStatusAndRecord(unsigned int handle, Edit edit, int recordStatus) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return;
    }
    ChannelRequestStatus s = (*it).*(Kind::status());
    edit(s);
    inPlace(*it, typename Kind::ChangeStatus(s));
    inPlace(*it, change_status(recordStatus));
}

void setRecordStatus(unsigned int handle, int s) {
    RegistryLock lock;
    Index::iterator it;
    if (findRecord(handle, it)) {
        inPlace(*it, change_status(s));
    }
}

/// A copy of the record's request status; false for an unknown handle.
template <typename Kind>
bool readStatus(unsigned int handle, ChannelRequestStatus& out) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return false;
    }
    out = (*it).*(Kind::status());
    return true;
}

/// A copy of the record's request status, and the record itself, whose progress mirror a wait
/// then polls without the lock; false for an unknown handle.
template <typename Kind>
bool statusAndRecord(unsigned int handle, ChannelRequestStatus& out, WatchedRecord& watched) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return false;
    }
    out = (*it).*(Kind::status());
    watched.record = &*it;
    watched.seen = zelkErasuresNow();
    return true;
}

/// The progress of a watched record, read without the lock while no record has left the
/// registry since it was found, else under the lock from the record of `handle` found again
/// (which then becomes the watched one); false when the handle has no record any more.
template <typename Kind>
bool watchedProgress(unsigned int handle, WatchedRecord& watched, ZELKNUM::CallbackProgressKind& progress) {
    {
        const RecordPeek peek(watched.seen);
        if (peek.valid()) {
            progress = Kind::progress(*watched.record);
            return true;
        }
    }
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        watched.record = nullptr;
        return false;
    }
    watched.record = &*it;
    watched.seen = zelkErasuresNow();
    progress = Kind::progress(*it);
    return true;
}

bool isConnected(unsigned int handle) {
    RegistryLock lock;
    Index::iterator it;
    return findRecord(handle, it) && it->channelRegalia.connectFlag;
}

/// Marks the request PENDING (callback status 1) and copies the record for issuing outside the
/// lock; marked before the request leaves, so a fast reply cannot be overwritten by the mark.
template <typename Kind>
bool markPendingAndCopy(unsigned int handle, Conduit& copy, bool withRequestStatus,
                        std::vector<double>* putBlock = nullptr) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return false;
    }
    ChannelRequestStatus s = (*it).*(Kind::status());
    s.callbackStatus = ECA_NORMAL;
    if (withRequestStatus) {
        s.setRequestStatus(ECA_NORMAL);
    }
    s.setCallbackKind(true, false);
    inPlace(*it, typename Kind::ChangeStatus(s));
    copyForIssue(*it, copy);
    if (putBlock != nullptr) {
        copyPutForIssue(*it, copy, *putBlock);
    }
    return true;
}

bool copyRecord(unsigned int handle, Conduit& copy, std::vector<double>* putBlock = nullptr) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return false;
    }
    copyForIssue(*it, copy);
    if (putBlock != nullptr) {
        copyPutForIssue(*it, copy, *putBlock);
    }
    return true;
}

/// The issue-failed write: a request refused by channel access is no longer outstanding.
template <typename Kind>
void issueFailed(unsigned int handle, int c) {
    editStatusAndRecord<Kind>(
        handle,
        [c](ChannelRequestStatus& s) {
            s.setRequestStatus(c);
            s.setCallbackKind(false, false);
        },
        c);
}

/// The wait-failed write of gets: the request is finished with the wait's status.
template <typename Kind>
void waitFailed(unsigned int handle, int st) {
    editStatus<Kind>(handle, [st](ChannelRequestStatus& s) {
        s.setCallbackStatus(st);
        s.setCallbackKind(false, false);
    });
}

/// The completion status a callback left, for a request no longer pending (1 when none failed).
template <typename Kind>
int completionStatus(unsigned int handle) {
    ChannelRequestStatus s;
    if (!readStatus<Kind>(handle, s)) {
        return EZELK_INVALID_HANDLE;
    }
    return s.callbackStatus;
}

/// The closing step of a get or control get: the request's offset from the client description,
/// and the operation's status in the record.
template <typename Kind>
void closingStep(unsigned int handle, int st) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return;
    }
    const unsigned int offset = ((*it).*(Kind::client())).offset;
    if (it->status == st && ((*it).*(Kind::meta())).offset == offset) {
        return;  // an unchanged record is not written
    }
    inPlace(*it, [st, offset](const Conduit& c) {
        c.status = st;
        Kind::metaOf(c).offset = offset;
    });
}

/// How the outcome of a series of self-governing tries is reported and kept.
struct OutcomeForm {
    const char* offMessage;  // the turning-off line
    const char* suffix;      // after the lengthened timeout in the changing line
    bool restoredLine;       // a timed-out series says it keeps the start timeout
};

/// The outcome rule after n extra tries: lengthen the channel's timeout to what succeeded, or
/// switch the self-governing timeout off and keep the start value.
void applyOutcome(bool stillTimedOut, ChannelTimeoutPolicy& p, unsigned int n, unsigned int handle,
                  const char* name, const OutcomeForm& form) {
    if (stillTimedOut) {
        std::cout << "is the MAXIMUM allowed as configured through TimeoutPolicy! " << std::endl;
        std::cout << form.offMessage << std::endl;
        p.setSelfGoverningTimeout(false);
        if (form.restoredLine) {
            std::cout << "AND TIMEOUT RESTORED TO START VALUE OF " << p.getTimeout() << std::endl;
        }
        return;
    }
    const double longer = p.getTimeout() + n * p.getDeltaTimeout();
    std::cout << "Changing timeout for handle/pv " << handle << "/" << name << " to: " << longer << form.suffix
              << std::endl;
    p.setTimeout(longer);
}

template <typename Change>
void writeTimeoutPolicy(unsigned int handle, const ChannelTimeoutPolicy& p) {
    RegistryLock lock;
    Index::iterator it;
    if (findRecord(handle, it)) {
        inPlace(*it, Change(p));
    }
}

const OutcomeForm kGetCallbackForm = {"TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL",
                                      " seconds", true};
const OutcomeForm kGetPlainForm = {"TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL", "",
                                   true};
const OutcomeForm kCtrlCallbackForm = {"TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL", "",
                                       false};
const OutcomeForm kPutCallbackForm = {" SELF-GOVERNING TIMEOUT FOR SET OPERATIONS FOR THIS CHANNEL", " seconds",
                                      false};
const OutcomeForm kPutPlainForm = {"TURNING OFF SELF-GOVERNING TIMEOUT FOR SET OPERATIONS FOR THIS CHANNEL", "",
                                   true};

/// The DBR type of field type t in a value, graphic or control class (EPICS rule), -1 when t is
/// no field type.
chtype dbrTypeOf(chtype t, int classOffset) {
    if (t < DBF_STRING || t > DBF_DOUBLE) {
        return -1;
    }
    return t + classOffset;
}

}  // namespace

void Granules::checkMirrors(const unsigned int* handles, unsigned int n) {
    if (!zelkTestSeams::checkingMirrors() || handles == nullptr) {
        return;
    }
    RegistryLock lock;
    for (unsigned int i = 0; i < n; ++i) {
        Index::iterator it;
        if (findRecord(handles[i], it) && !it->mirrorsAgree()) {
            zelkTestSeams::countMirrorMismatch();
        }
    }
}

Granules::Granules() {
    channelRequestDataTypePolicy.setRequestKind(ZELKNUM::NATIVE_DATATYPE);
    for (ChannelRequestPolicy* p : {&channelRequestPolicyPut, &channelRequestPolicyGet, &channelRequestPolicyGetCtrl}) {
        p->setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WAIT, ZELKNUM::WITH_CALLBACK_DEFAULT);
        p->setCallbackStatus(ECA_NORMAL);
        p->setHandler(nullptr);
    }
}

// --- verification ---------------------------------------------------------------------------------

namespace {

enum class Access {
    READ,  // gets and control gets
    WRITE  // puts
};

/// The access check and its writes, under the caller's hold; `ready` runs in the same hold when
/// the channel may be used.
template <typename Kind, typename Ready>
int verifyHeld(const Conduit& c, Access access, Ready ready) {
    int code = ECA_NORMAL;
    if (!c.channelRegalia.connectFlag) {
        code = IZELK_CA_OP_CONN_DOWN;
    } else if (access == Access::READ && c.channelRegalia.accessRead == 0) {
        code = EZELK_NORDACCESS;
    } else if (access == Access::WRITE && c.channelRegalia.accessWrite == 0) {
        code = EZELK_NOWTACCESS;
    }
    ChannelRequestStatus s = c.*(Kind::status());
    s.setPreRequestStatus(code);
    inPlace(c, typename Kind::ChangeStatus(s));
    if (code != ECA_NORMAL) {
        inPlace(c, change_status(code));
        return code;
    }
    ready(c);
    return code;
}

/// The verification within the caller's hold, its code in `code`; false, nothing written, when
/// the channel is down and the consistency check is due (it asks channel access).
template <typename Kind, typename Ready>
bool verifyWithinHold(Index::iterator it, Access access, Ready ready, int& code) {
    const int state = it->channelRegalia.zelkConnectionState;
    if (state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED) {
        code = state;
        return true;
    }
    if (CHECK_CONSISTENCY_CA_STATE && !it->channelRegalia.connectFlag) {
        return false;
    }
    code = verifyHeld<Kind>(*it, access, ready);
    return true;
}

/// Steps shared by the three verifications up to the client description. A connected channel
/// is verified in one hold of the lock (thousands of gets in a row each pay for every hold).
template <typename Kind, typename Ready>
int verifyChannel(unsigned int handle, Access access, HandleHelper& helper, int& status, Ready ready) {
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        int code = ECA_NORMAL;
        if (verifyWithinHold<Kind>(it, access, ready, code)) {
            return code;
        }
    }
    // not under the lock: the check takes it for its corrections and asks channel access
    status = helper.checkConsistency(handle);
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return EZELK_INVALID_HANDLE;
    }
    return verifyHeld<Kind>(*it, access, ready);
}

/// Records the client's request type in a client description, under the caller's hold; `always`
/// writes even when nothing changed. The member is refreshed from the record.
void recordClientType(const Conduit& c, chtype dbrType, ChannelRequestMetaDataClient Conduit::*field, bool always,
                      ChannelRequestMetaDataClient& member, const Helper& helper) {
    member = c.*field;
    const chtype valueType = dbrType % 7;
    if (!always && member.dataType == valueType && member.dbrDataType == dbrType) {
        return;
    }
    member.dataType = valueType;
    member.dbrDataType = dbrType;
    member.zelkDbrType = helper.convertToZELKDbrTypeClass(dbrType);
    if (field == &Conduit::channelRequestMetaCtrlClient) {
        inPlace(c, change_channelRequestMetaCtrlClient(member));
    } else {
        inPlace(c, change_channelRequestMetaDataClient(member));
    }
    member = c.*field;
}

/// What a verification leaves in the engine for a usable channel: the request status and the
/// client description, read in the verification's hold.
template <typename Kind>
struct VerifiedCopy {
    ChannelRequestStatus& status;
    ChannelRequestMetaDataClient Conduit::*field;
    bool always;
    chtype dbrType;
    ChannelRequestMetaDataClient& member;
    const Helper& helper;
    void operator()(const Conduit& c) const {
        status = c.*(Kind::status());
        recordClientType(c, dbrType, field, always, member, helper);
    }
};

}  // namespace

int Granules::channelVerifyGet(const unsigned int handle, const chtype dbrType) {
    const VerifiedCopy<GetKind> ready = {channelRequestStatusGet, &Conduit::channelRequestMetaDataClient, false,
                                         dbrType, channelRequestMetaDataClient, helper};
    const int code = verifyChannel<GetKind>(handle, Access::READ, helper, status, ready);
    return code != ECA_NORMAL ? code : static_cast<int>(IZELK_NORMAL);
}

void Granules::verifiedGetHeld(const Conduit& c, const chtype dbrType) {
    // The record is connected and readable, so the verification comes down to the usable
    // outcome: its two record writes, each made only where it changes a field (the progress
    // stays, so the mirrors do), and the engine's copies, as verifyHeld leaves them.
    const ChannelRequestStatus& s = c.channelRequestStatusGet;
    if (s.preRequestStatus != ECA_NORMAL || s.messageStatus != ECA_NORMAL ||
        s.messageKind != ZELKNUM::PRE_REQUEST) {
        inPlace(c, [](const Conduit& r) { r.channelRequestStatusGet.setPreRequestStatus(ECA_NORMAL); });
    }
    channelRequestStatusGet = s;
    const ChannelRequestMetaDataClient& d = c.channelRequestMetaDataClient;
    const chtype valueType = dbrType % 7;
    if (d.dataType != valueType || d.dbrDataType != dbrType) {
        recordClientType(c, dbrType, &Conduit::channelRequestMetaDataClient, false, channelRequestMetaDataClient,
                         helper);
        return;
    }
    channelRequestMetaDataClient = d;
}

bool Granules::channelVerifyGetHeld(zelkConduit_set_by_handle::iterator it, const chtype dbrType, int& code) {
    const VerifiedCopy<GetKind> ready = {channelRequestStatusGet, &Conduit::channelRequestMetaDataClient, false,
                                         dbrType, channelRequestMetaDataClient, helper};
    if (!verifyWithinHold<GetKind>(it, Access::READ, ready, code)) {
        return false;
    }
    if (code == ECA_NORMAL) {
        code = IZELK_NORMAL;
    }
    return true;
}

bool Granules::channelVerifyPutHeld(zelkConduit_set_by_handle::iterator it, const chtype dbrType, int& code) {
    const VerifiedCopy<PutKind> ready = {channelRequestStatusPut, &Conduit::channelRequestMetaDataClient, false,
                                         dbrType, channelRequestMetaDataClient, helper};
    if (!verifyWithinHold<PutKind>(it, Access::WRITE, ready, code)) {
        return false;
    }
    if (code == ECA_NORMAL) {
        code = IZELK_NORMAL;
    }
    return true;
}

int Granules::channelVerifyPut(const unsigned int handle, const chtype dbrType) {
    const VerifiedCopy<PutKind> ready = {channelRequestStatusPut, &Conduit::channelRequestMetaDataClient, false,
                                         dbrType, channelRequestMetaDataClient, helper};
    const int code = verifyChannel<PutKind>(handle, Access::WRITE, helper, status, ready);
    return code != ECA_NORMAL ? code : static_cast<int>(IZELK_NORMAL);
}

int Granules::channelVerifyGetCtrl(const unsigned int handle, const chtype dbrType) {
    const VerifiedCopy<CtrlKind> ready = {channelRequestStatusGetCtrl, &Conduit::channelRequestMetaCtrlClient, true,
                                          dbrType, channelRequestMetaCtrlClient, helper};
    const int code = verifyChannel<CtrlKind>(handle, Access::READ, helper, status, ready);
    return code != ECA_NORMAL ? code : static_cast<int>(IZELK_NORMAL);
}

namespace {

template <typename Kind>
bool callbackDone(unsigned int handle, const char* signature) {
    ChannelRequestStatus s;
    if (!readStatus<Kind>(handle, s)) {
        GRANULES_HEAD(signature);
        std::cout << " Handle " << handle << " does not exist! " << std::endl;
        std::cout << " Function for Handle " << handle << " will return true to keep things going! " << std::endl;
        return true;
    }
    if (s.getCallbackProgressKind() != ZELKNUM::PENDING) {
        return true;
    }
    ca_pend_event(1e-12);  // lets channel access deliver a waiting callback
    return !readStatus<Kind>(handle, s) || s.getCallbackProgressKind() != ZELKNUM::PENDING;
}

}  // namespace

bool Granules::isGetCallbackDone(const unsigned int handle) {
    return callbackDone<GetKind>(handle, "Granules::isGetCallbackDone(_handle)");
}

bool Granules::isPutCallbackDone(const unsigned int handle) {
    return callbackDone<PutKind>(handle, "Granules::isPutCallbackDone(_handle)");
}

bool Granules::isGetCtrlCallbackDone(const unsigned int handle) {
    return callbackDone<CtrlKind>(handle, "ZELKGranule::isGetCtrlCallbackDone(_handle)");
}

// --- preparation ----------------------------------------------------------------------------------

namespace {

/// The field type to request under LOWEST_DATATYPE; `unknown` (the client type kept) for a
/// native type outside the matrix.
chtype lowestType(const chtype nativeType, const chtype clientType, bool& unknown) {
    static const chtype S = DBF_STRING, H = DBF_SHORT, F = DBF_FLOAT, E = DBF_ENUM, C = DBF_CHAR, L = DBF_LONG,
                        D = DBF_DOUBLE;
    // Rows: native type; columns: client type STRING .. DOUBLE.
    static const chtype matrix[7][7] = {
        {S, H, F, E, C, L, D},  // STRING
        {H, H, H, E, C, H, H},  // SHORT
        {F, H, F, E, C, L, F},  // FLOAT
        {E, H, E, E, C, E, E},  // ENUM
        {C, C, C, C, C, C, C},  // CHAR
        {L, H, F, E, C, L, L},  // LONG
        {D, H, F, E, C, L, D},  // DOUBLE
    };
    unknown = nativeType < DBF_STRING || nativeType > DBF_DOUBLE;
    if (unknown) {
        return clientType;
    }
    if (clientType < DBF_STRING || clientType > DBF_DOUBLE) {
        return nativeType == DBF_CHAR ? DBF_CHAR : clientType;
    }
    return matrix[nativeType][clientType];
}

}  // namespace

chtype Granules::convertMatrix(const chtype nativeType, const chtype clientType) {
    bool unknown = false;
    const chtype t = lowestType(nativeType, clientType, unknown);
    if (unknown) {
        GRANULES_HEAD("Granules::convertMatrix(const ZELKConduit cc, chtype clientT)");
        std::cout << "ZELK INTERNAL ERROR. Datatype is not an option for this switch case: "
                  << zelkDbrTypeText(nativeType) << std::endl;
    }
    return t;
}

namespace {

/// What a preparation reads of the record in one hold.
struct PrepareInput {
    ChannelRequestMetaDataClient client;
    ChannelRequestMetaData request;
    ChannelRequestDataTypePolicy policy;
    chtype nativeType = -1;
    unsigned int nativeCount = 1;
};

template <typename Kind>
bool readPrepareInput(unsigned int handle, PrepareInput& in, ChannelRequestMetaData Conduit::*request) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return false;
    }
    in.client = (*it).*(Kind::client());
    in.request = (*it).*request;
    in.policy = it->channelRequestDataTypePolicy;
    in.nativeType = it->channelRegalia.dataType;
    in.nativeCount = it->channelRegalia.nelem;
    return true;
}

/// Writes a prepared request description back; a callback may have grown the buffer meanwhile,
/// so the byte size is always the record's own (it must stay the real size of the buffer).
template <typename Change>
void writeRequest(unsigned int handle, ChannelRequestMetaData Conduit::*field, ChannelRequestMetaData& m) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(handle, it)) {
        return;
    }
    m.byteSize = ((*it).*field).byteSize;
    inPlace(*it, Change(m));
    m = (*it).*field;
}

void printValidClasses() {
    static const char* const texts[] = {
        "Valid values are ZELKNUM::DBR_PRIMITIVE  ", "Valid values are ZELKNUM::DBR_STS  ",
        "Valid values are ZELKNUM::DBR_TIME ",       "Valid values are ZELKNUM::DBR_GR ",
        "Valid values are ZELKNUM::DBR_CTRL ",       "Valid values are ZELKNUM::DBR_PUT  ",
        "Valid values are ZELKNUM::DBR_STSACK ",     "Valid values are ZELKNUM::DBR_CLASS ",
        "Valid values are ZELKNUM::DBR_NONE "};
    for (int k = 0; k < 9; ++k) {
        std::cout << texts[k] << k << std::endl;
    }
}

}  // namespace

namespace {

PrepareInput inputOf(const Conduit& c) {
    PrepareInput in;
    in.client = c.channelRequestMetaDataClient;
    in.policy = c.channelRequestDataTypePolicy;
    in.nativeType = c.channelRegalia.dataType;
    in.nativeCount = c.channelRegalia.nelem;
    return in;
}

Preparation prepareGetRule(const PrepareInput& in, ChannelRequestMetaData& r) {
    Preparation p;
    const ChannelRequestMetaDataClient& c = in.client;
    auto typeInClass = [&](chtype t) {
        switch (r.zelkDbrType) {
            case ZELKNUM::DBR_PRIMITIVE:
                return dbrTypeOf(t, 0);
            case ZELKNUM::DBR_STS:
                return dbrTypeOf(t, DBR_STS_STRING);
            case ZELKNUM::DBR_TIME:
                return dbrTypeOf(t, DBR_TIME_STRING);
            default:
                p.classUnserved = true;
                return dbrTypeOf(t, DBR_TIME_STRING);
        }
    };
    // Element-count rule: what the client reads (count after its offset), within the native count.
    auto countRule = [&]() {
        const unsigned long wanted = static_cast<unsigned long>(c.nelem) + c.offset;
        if (in.nativeCount > 1 && r.nelem != wanted) {
            const unsigned long n = std::min<unsigned long>(wanted, in.nativeCount);
            r.nelem = n == 0 ? 1 : static_cast<unsigned int>(n);
        }
    };
    const bool classGrows = c.zelkDbrType > r.zelkDbrType && c.zelkDbrType <= ZELKNUM::DBR_TIME;
    if (in.policy.getRequestKind() == ZELKNUM::LOWEST_DATATYPE) {
        r.dataType = lowestType(in.nativeType, c.dataType, p.nativeUnknown);
        if (classGrows) {
            r.zelkDbrType = c.zelkDbrType;
        }
        r.dbrDataType = typeInClass(r.dataType);
        countRule();
        p.writes = true;
    } else if (classGrows) {
        r.zelkDbrType = c.zelkDbrType;
        r.dbrDataType = typeInClass(r.dataType);
        countRule();
        p.writes = true;
    } else {
        const unsigned int before = r.nelem;
        countRule();
        p.writes = r.nelem != before;
    }
    return p;
}

}  // namespace

Preparation prepareGetDescription(const Conduit& c, ChannelRequestMetaData& r) {
    return prepareGetRule(inputOf(c), r);
}

ChannelRequestStatus finishedRequest(ChannelRequestStatus crs, int s) {
    crs.callbackStatus = s;
    crs.messageStatus = s;
    crs.messageKind = ZELKNUM::FROM_CALLBACK;
    crs.hasCallbackInitiated = false;
    crs.hasCallbackTriggered = false;
    crs.callbackProgressKind = ZELKNUM::NOT_INITIATED;
    return crs;
}

bool verifiesGetQuietly(const Conduit& c) {
    const ChannelRegalia& r = c.channelRegalia;
    return r.connectFlag && r.zelkConnectionState != IZELK_CS_NEVER_CONN && r.zelkConnectionState != IZELK_CS_CLOSED &&
           r.accessRead != 0;
}

bool verifiesPutQuietly(const Conduit& c) {
    const ChannelRegalia& r = c.channelRegalia;
    return r.connectFlag && r.zelkConnectionState != IZELK_CS_NEVER_CONN && r.zelkConnectionState != IZELK_CS_CLOSED &&
           r.accessWrite != 0;
}

int Granules::channelPrepareGet(const unsigned int handle) {
    PrepareInput in;
    if (!readPrepareInput<GetKind>(handle, in, &Conduit::channelRequestMetaData)) {
        return EZELK_INVALID_HANDLE;
    }
    channelRequestMetaDataClient = in.client;
    channelRequestMetaData = in.request;
    channelRequestDataTypePolicy = in.policy;
    ChannelRequestMetaData& r = channelRequestMetaData;
    const Preparation p = prepareGetRule(in, r);
    if (p.nativeUnknown) {
        convertMatrix(in.nativeType, in.client.dataType);  // for its line
    }
    if (p.classUnserved) {
        GRANULES_HEAD("Granules::channelPrepareGet");
        std::cout << "Method does not support this DBR_TYPE: " << zelkDbrTypeText(r.zelkDbrType) << std::endl;
        std::cout << "This line should never appear!" << std::endl;
        // the name is read only here: a copy per get costs an allocation
        std::cout << "Handle=" << handle << " PVNAME " << helper.getPVFromHandle(handle) << std::endl;
        std::cout << "The requested zelkDbrType was " << r.zelkDbrType << std::endl;
        printValidClasses();
    }
    if (p.writes) {
        writeRequest<change_channelRequestMetaData>(handle, &Conduit::channelRequestMetaData, r);
    }
    return IZELK_NORMAL;
}

namespace {

/// What the put preparation makes of the put description.
enum class PutPrepared {
    KEPT,     // nothing to write
    WRITTEN,  // the description is written back
    FUNNY     // written back, after the lines of a class beyond the time class
};

/// The put preparation's rule on the put description r of `in`: puts carry the client's count
/// (its offset does not enter) within the native count, in the client's class when it is
/// higher; `lowest` is the field type to request under LOWEST_DATATYPE.
PutPrepared preparePutRule(const PrepareInput& in, chtype lowest, ChannelRequestMetaData& r) {
    const ChannelRequestMetaDataClient& c = in.client;
    auto countRule = [&]() {
        if (in.nativeCount > 1 && r.nelem != c.nelem) {
            const unsigned int n = std::min(c.nelem, in.nativeCount);
            r.nelem = n == 0 ? 1 : n;
        }
    };
    if (in.policy.getRequestKind() == ZELKNUM::LOWEST_DATATYPE) {
        r.dataType = lowest;
        if (c.zelkDbrType > r.zelkDbrType) {
            r.zelkDbrType = c.zelkDbrType;
        }
    } else if (c.zelkDbrType > r.zelkDbrType) {
        r.zelkDbrType = c.zelkDbrType;
    } else {
        const unsigned int before = r.nelem;
        countRule();
        return r.nelem != before ? PutPrepared::WRITTEN : PutPrepared::KEPT;
    }
    r.dbrDataType = dbrTypeOf(r.dataType, 0);
    countRule();
    return r.zelkDbrType > ZELKNUM::DBR_TIME ? PutPrepared::FUNNY : PutPrepared::WRITTEN;
}

}  // namespace

Preparation preparePutDescription(const Conduit& c, ChannelRequestMetaData& r) {
    return preparePutDescription(c, c.channelRequestMetaDataClient, r);
}

Preparation preparePutDescription(const Conduit& c, const ChannelRequestMetaDataClient& client,
                                  ChannelRequestMetaData& r) {
    PrepareInput in = inputOf(c);
    in.client = client;
    Preparation p;
    const chtype lowest = in.policy.getRequestKind() == ZELKNUM::LOWEST_DATATYPE
                              ? lowestType(in.nativeType, in.client.dataType, p.nativeUnknown)
                              : r.dataType;
    const PutPrepared prepared = preparePutRule(in, lowest, r);
    p.writes = prepared != PutPrepared::KEPT;
    p.classUnserved = prepared == PutPrepared::FUNNY;
    return p;
}

int Granules::channelPreparePut(const unsigned int handle) {
    PrepareInput in;
    if (!readPrepareInput<GetKind>(handle, in, &Conduit::channelRequestMetaPrimitive)) {
        return EZELK_INVALID_HANDLE;
    }
    channelRequestMetaDataClient = in.client;
    channelRequestMetaPrimitive = in.request;
    channelRequestDataTypePolicy = in.policy;
    ChannelRequestMetaData& r = channelRequestMetaPrimitive;
    const chtype lowest = in.policy.getRequestKind() == ZELKNUM::LOWEST_DATATYPE
                              ? convertMatrix(in.nativeType, in.client.dataType)
                              : r.dataType;
    const PutPrepared prepared = preparePutRule(in, lowest, r);
    if (prepared == PutPrepared::FUNNY) {
        GRANULES_HEAD("Granules::channelPreparePut");
        std::cout << "ZELK INTERNAL FUNNY!: Method does not support this DBR_TYPE: " << zelkDbrTypeText(r.zelkDbrType)
                  << std::endl;
        std::cout << "This line should never appear!" << std::endl;
    }
    if (prepared != PutPrepared::KEPT) {
        writeRequest<change_channelRequestMetaPrimitive>(handle, &Conduit::channelRequestMetaPrimitive, r);
    }
    return IZELK_NORMAL;
}

int Granules::channelPrepareGetCtrl(const unsigned int handle) {
    PrepareInput in;
    if (!readPrepareInput<CtrlKind>(handle, in, &Conduit::channelRequestMetaCtrl)) {
        return EZELK_INVALID_HANDLE;
    }
    channelRequestMetaCtrlClient = in.client;
    channelRequestMetaCtrl = in.request;
    channelRequestDataTypePolicy = in.policy;
    ChannelRequestMetaData& r = channelRequestMetaCtrl;
    const ChannelRequestMetaDataClient& c = channelRequestMetaCtrlClient;

    bool changed = false;
    if (in.policy.getRequestKind() == ZELKNUM::LOWEST_DATATYPE) {
        r.dataType = convertMatrix(in.nativeType, c.dataType);
        if (c.zelkDbrType > r.zelkDbrType) {
            r.zelkDbrType = c.zelkDbrType;
        }
        changed = true;
    } else if (c.zelkDbrType > r.zelkDbrType) {
        r.zelkDbrType = c.zelkDbrType;
        changed = true;
    }
    if (changed) {
        if (r.zelkDbrType == ZELKNUM::DBR_GR) {
            r.dbrDataType = dbrTypeOf(r.dataType, DBR_GR_STRING);
        } else {
            if (r.zelkDbrType != ZELKNUM::DBR_CTRL) {
                GRANULES_HEAD("Granules::channelPrepareGetCtrl");
                std::cout << "Method does not support this DBR_TYPE: " << zelkDbrTypeText(r.zelkDbrType)
                          << std::endl;
                std::cout << "This line should never appear!" << std::endl;
            }
            r.dbrDataType = dbrTypeOf(r.dataType, DBR_CTRL_STRING);
        }
    }
    // A control get never asks for more than MAX_NELEM_FOR_CTRL_BUFFER elements.
    if (in.nativeCount > 1 && r.nelem != c.nelem) {
        const unsigned int n = std::min(c.nelem, in.nativeCount);
        if (n > MAX_NELEM_FOR_CTRL_BUFFER - 1) {
            changed = changed || r.nelem != MAX_NELEM_FOR_CTRL_BUFFER;
            r.nelem = MAX_NELEM_FOR_CTRL_BUFFER;
        } else if (n != r.nelem) {
            r.nelem = n == 0 ? 1 : n;
            changed = true;
        }
    }
    if (changed) {
        writeRequest<change_channelRequestMetaCtrl>(handle, &Conduit::channelRequestMetaCtrl, r);
    }
    return IZELK_NORMAL;
}

// --- waiting --------------------------------------------------------------------------------------

int Granules::waitForGetEvent(const unsigned int handle, const double timeout) {
    const Clock::time_point start = Clock::now();
    WatchedRecord watched;
    if (!statusAndRecord<GetKind>(handle, channelRequestStatusGet, watched)) {
        return EZELK_INVALID_HANDLE;
    }
    status = channelRequestStatusGet.getMessageStatus();
    double elapsed = 0;
    if (channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING && timeout > 0) {
        ZELKNUM::CallbackProgressKind progress = ZELKNUM::PENDING;
        do {
            // The caller flushed just before; while the wait only yields, a flush per round would
            // contend with the thread delivering the reply for channel access's lock.
            if (Clock::now() - start >= std::chrono::microseconds(GRANULES_SPIN_MICROSECONDS)) {
                ca_flush_io();
            }
            pollPause(start);
            elapsed = secondsSince(start);
            if (!watchedProgress<GetKind>(handle, watched, progress)) {
                return EZELK_INVALID_HANDLE;  // closed meanwhile, on another thread
            }
        } while (progress == ZELKNUM::PENDING && elapsed < timeout);
        // the polls take no lock, so the completion's callback never queues behind them
        if (!readStatus<GetKind>(handle, channelRequestStatusGet)) {
            return EZELK_INVALID_HANDLE;
        }
    }
    if (!(elapsed < timeout)) {
        std::cout << "Granules::waitForGetEvent" << __LINE__ << " TimeElapsed " << elapsed << "  timeout_pend_io  "
                  << timeout << std::endl;
    }
    return channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING ? static_cast<int>(EZELK_TIMEOUT)
                                                                                 : static_cast<int>(IZELK_NORMAL);
}

int Granules::waitForGetCtrlEvent(const unsigned int handle, const double timeout) {
    const Clock::time_point start = Clock::now();
    WatchedRecord watched;
    if (!statusAndRecord<CtrlKind>(handle, channelRequestStatusGetCtrl, watched)) {
        return EZELK_INVALID_HANDLE;
    }
    status = channelRequestStatusGetCtrl.getMessageStatus();
    if (channelRequestStatusGetCtrl.getCallbackProgressKind() != ZELKNUM::PENDING) {
        return IZELK_NORMAL;
    }
    if (!(timeout > 0)) {
        return EZELK_TIMEOUT;
    }
    while (secondsSince(start) < timeout) {
        pollPause(start);
        ZELKNUM::CallbackProgressKind progress = ZELKNUM::PENDING;
        if (!watchedProgress<CtrlKind>(handle, watched, progress)) {
            return EZELK_INVALID_HANDLE;  // closed meanwhile, on another thread
        }
        if (progress != ZELKNUM::PENDING) {
            if (!readStatus<CtrlKind>(handle, channelRequestStatusGetCtrl)) {
                return EZELK_INVALID_HANDLE;
            }
            return IZELK_NORMAL;
        }
    }
    return EZELK_TIMEOUT;
}

namespace {

/// The poll of a put wait, without the lock: until the put is no longer PENDING or the timeout
/// has passed; the time it took. `gone` when the handle was closed meanwhile (on another thread).
double pollPut(unsigned int handle, WatchedRecord& watched, Clock::time_point start, double timeout, bool& gone) {
    double elapsed = 0;
    ZELKNUM::CallbackProgressKind progress = ZELKNUM::PENDING;
    // The caller flushed. Each round sleeps until the next end of a request (the put's own among
    // them) or the timeout; the count is read before each look, so an end after the look wakes it.
    unsigned long ends = requestEnds::seen();
    gone = !watchedProgress<PutKind>(handle, watched, progress);  // the caller's look came before the count
    do {
        if (!gone && progress == ZELKNUM::PENDING) {
            requestEnds::sleepUntil(ends + 1, later(start, timeout));
        }
        elapsed = secondsSince(start);
        ends = requestEnds::seen();
        gone = !watchedProgress<PutKind>(handle, watched, progress);
    } while (!gone && progress == ZELKNUM::PENDING && elapsed < timeout);
    return elapsed;
}

void reportPutWaitTime(double elapsed, double timeout) {
    if (!(elapsed < timeout)) {
        std::cout << "Granules::waitForPutEvent" << __LINE__ << " TimeElapsed " << elapsed << "  timeout_pend_io  "
                  << timeout << std::endl;
    }
}

}  // namespace

int Granules::waitForPutEvent(const unsigned int handle, const double timeout) {
    const Clock::time_point start = Clock::now();
    WatchedRecord watched;
    if (!statusAndRecord<PutKind>(handle, channelRequestStatusPut, watched)) {
        return EZELK_INVALID_HANDLE;
    }
    status = channelRequestStatusPut.getMessageStatus();
    double elapsed = 0;
    if (channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::PENDING && timeout > 0) {
        bool gone = false;
        elapsed = pollPut(handle, watched, start, timeout, gone);
        if (gone || !readStatus<PutKind>(handle, channelRequestStatusPut)) {
            return EZELK_INVALID_HANDLE;
        }
    }
    reportPutWaitTime(elapsed, timeout);
    return channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::PENDING ? static_cast<int>(EZELK_TIMEOUT)
                                                                                 : static_cast<int>(IZELK_NORMAL);
}

int Granules::waitForPendingPut(unsigned int handle, WatchedRecord watched, const double timeout,
                                int& callbackStatus) {
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    ZELKNUM::CallbackProgressKind progress = ZELKNUM::PENDING;
    if (!watchedProgress<PutKind>(handle, watched, progress)) {
        return EZELK_INVALID_HANDLE;  // closed since the caller found it, on another thread
    }
    if (progress == ZELKNUM::PENDING) {  // as the field is, published under the lock
        bool gone = false;
        elapsed = pollPut(handle, watched, start, timeout, gone);
        if (gone) {
            return EZELK_INVALID_HANDLE;
        }
    }
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        channelRequestStatusPut = it->channelRequestStatusPut;
    }
    status = channelRequestStatusPut.getMessageStatus();
    callbackStatus = channelRequestStatusPut.getCallbackStatus();
    reportPutWaitTime(elapsed, timeout);
    return channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::PENDING ? static_cast<int>(EZELK_TIMEOUT)
                                                                                 : static_cast<int>(IZELK_NORMAL);
}

void Granules::reportDuplicateHandle(unsigned int handle, int callbackStatus) {
    GRANULES_HEAD("Granules::waitForManyGetEvents");
    std::cout << "bundleResponse insert failed due to duplicate handle " << std::endl;
    std::cout << "H=" << handle << " CB=" << callbackStatus << std::endl;
}

// --- issuing gets ---------------------------------------------------------------------------------

namespace {

/// The handler of a callback request: the policy's own for a user-supplied policy, else the
/// default; a user-supplied policy without one is reported and served by the default.
pCallback chooseHandler(const ChannelRequestPolicy& p, pCallback fallback, const char* signature,
                        const char* const* lines, int nLines) {
    if (p.getMethodKind() != ZELKNUM::WITH_CALLBACK_USER_SUPPLIED) {
        return fallback;
    }
    if (p.getHandler() != nullptr) {
        return p.getHandler();
    }
    zelkPositionLine(kUnit, "//", __LINE__, signature);
    for (int k = 0; k < nLines; ++k) {
        std::cout << lines[k] << std::endl;
    }
    return fallback;
}

const char* const kNoGetHandler[] = {"NO CALLBACK FUNCTION FOR GET SUPPLIED. USING DEFAULT CALLBACK_ZELK::handlerGet "};
const char* const kNoCtrlHandler[] = {"NO CALLBACK FUNCTION FOR GET SUPPLIED.",
                                      "USING DEFAULT CALLBACK_ZELK::handlerGetCtrl "};

bool isCallbackMethod(ZELKNUM::ChannelRequestPolicyKind k) {
    return k == ZELKNUM::WITH_CALLBACK_DEFAULT || k == ZELKNUM::WITH_CALLBACK_USER_SUPPLIED;
}

/// What a get kind differs in: its wrappers, wait, handler and texts.
struct GetRoute {
    int (Conduit::*withCallback)(pCallback) const;
    int (Conduit::*plain)() const;
    int (Conduit::*pendPlain)(double) const;  // ca_pend_io, then the reply into the record
    pCallback handler;
    const char* signature;
    const char* const* noHandlerLines;
    int nNoHandlerLines;
    const char* triesCallback;  // count line after callback retries
    const char* triesPlain;     // count line after plain retries
    OutcomeForm callbackForm;
    OutcomeForm plainForm;
};

}  // namespace

int Granules::channelExecuteGet(const unsigned int handle) {
    static const GetRoute route = {&Conduit::getWithCallback,
                                   &Conduit::get,
                                   &Conduit::pendGet,
                                   CALLBACK_ZELK::handlerGet,
                                   "Granules::channelExecuteGet",
                                   kNoGetHandler,
                                   1,
                                   "No of waitForGetEvent (additional) tries=",
                                   "No of ca_pend_io tries= ",
                                   kGetCallbackForm,
                                   kGetPlainForm};
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        channelTimeoutPolicyGet = it->channelTimeoutPolicyGet;
        channelRequestMetaDataClient = it->channelRequestMetaDataClient;
        channelRequestPolicyGet = it->channelRequestPolicyGet;
    }
    const ChannelRequestPolicy& policy = channelRequestPolicyGet;
    if (isCallbackMethod(policy.getMethodKind())) {
        const pCallback handler =
            chooseHandler(policy, route.handler, route.signature, route.noHandlerLines, route.nNoHandlerLines);
        Conduit& copy = request;
        if (!markPendingAndCopy<GetKind>(handle, copy, false)) {
            return EZELK_INVALID_HANDLE;
        }
        const int c = (copy.*route.withCallback)(handler);
        if (c != ECA_NORMAL) {
            issueFailed<GetKind>(handle, c);
            return c;
        }
        ca_flush_io();
        ChannelTimeoutPolicy& tp = channelTimeoutPolicyGet;
        status = waitForGetEvent(handle, tp.getTimeout());
        if (status == EZELK_TIMEOUT) {
            if (tp.getSelfGoverningTimeout() && isConnected(handle)) {
                unsigned int n = 0;
                bool lost = false;
                while (n < tp.getNtries()) {
                    ++n;
                    status = waitForGetEvent(handle, tp.getTimeout() + n * tp.getDeltaTimeout());
                    if (status != EZELK_TIMEOUT) {
                        break;
                    }
                    if (!isConnected(handle)) {
                        lost = true;
                        break;
                    }
                }
                if (!lost) {
                    GRANULES_HEAD(route.signature);
                    std::cout << route.triesCallback << n << std::endl;
                    applyOutcome(status == EZELK_TIMEOUT, tp, n, handle, helper.getPVFromHandle(handle),
                                 route.callbackForm);
                    writeTimeoutPolicy<change_channelTimeoutPolicyGet>(handle, tp);
                    if (status == EZELK_TIMEOUT) {
                        std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
                        helper.printHandle(handle);
                    }
                }
            } else {
                std::cout << route.signature << std::endl;
                std::cout << "TIMEOUT AFTER " << tp.getTimeout() << " sec " << std::endl;
                std::cout << "CURRENT STATUS OF HANDLE/PV: " << std::endl;
                helper.printHandle(handle);
            }
        }
        const bool connected = isConnected(handle);
        if (connected && status == IZELK_NORMAL) {
            // A completion that carried a failure (ECA_GETFAIL, ECA_NORDACCESS, ...) is no success:
            // the buffer still holds the previous data.
            status = completionStatus<GetKind>(handle);
            closingStep<GetKind>(handle, status);
            return status;
        }
        waitFailed<GetKind>(handle, status);
        if (!connected) {
            setRecordStatus(handle, IZELK_CS_DISCONN);
            return IZELK_CS_DISCONN;
        }
        closingStep<GetKind>(handle, status);
        return status;
    }

    // A plain get: completed by ca_pend_io; its reply reaches the record through the landing of
    // the copy it was issued from (the pend of each issue lands that issue's reply).
    ChannelTimeoutPolicy& tp = channelTimeoutPolicyGet;
    auto issuePlain = [&]() -> int {
        Conduit& copy = request;
        if (!copyRecord(handle, copy)) {
            return EZELK_INVALID_HANDLE;
        }
        const int c = (copy.*route.plain)();
        editStatus<GetKind>(handle, [c](ChannelRequestStatus& s) { s.setRequestStatus(c); });
        if (c != ECA_NORMAL) {
            setRecordStatus(handle, c);
        }
        return c;
    };
    int c = issuePlain();
    if (c != ECA_NORMAL) {
        return c;
    }
    status = (request.*route.pendPlain)(pendTimeout(tp.getTimeout()));
    if (status == ECA_TIMEOUT && tp.getSelfGoverningTimeout()) {
        unsigned int n = 0;
        while (n < tp.getNtries()) {
            ++n;
            c = issuePlain();  // a get has no side effect on the device, so it may go again
            if (c != ECA_NORMAL) {
                return c;
            }
            status = (request.*route.pendPlain)(pendTimeout(tp.getTimeout() + n * tp.getDeltaTimeout()));
            if (status != ECA_TIMEOUT) {
                break;
            }
        }
        GRANULES_HEAD(route.signature);
        std::cout << route.triesPlain << n << std::endl;
        applyOutcome(status == ECA_TIMEOUT, tp, n, handle, helper.getPVFromHandle(handle), route.plainForm);
        writeTimeoutPolicy<change_channelTimeoutPolicyGet>(handle, tp);
        std::cout << kUnit << " " << route.signature << std::endl;
        std::cout << "status = " << status << std::endl;
        if (status == ECA_TIMEOUT) {
            std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
            helper.printHandle(handle);
        }
    }
    const int pend = status;
    editStatus<GetKind>(handle, [pend](ChannelRequestStatus& s) { s.setPendStatus(pend); });
    closingStep<GetKind>(handle, status);
    return status;
}

int Granules::channelExecuteGetNoWait(const unsigned int handle) {
    status = IZELK_NORMAL;
    bool pending = false;
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        channelRequestPolicyGet = it->channelRequestPolicyGet;
        channelRequestMetaDataClient = it->channelRequestMetaDataClient;
        pending = it->channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING;
    }
    const ZELKNUM::ChannelRequestPolicyKind method = channelRequestPolicyGet.getMethodKind();
    if (!pending && (method == ZELKNUM::WITHOUT_CALLBACK || isCallbackMethod(method))) {
        const pCallback handler =
            chooseHandler(channelRequestPolicyGet, CALLBACK_ZELK::handlerGet, "Granules::channelExecuteGetNoWait ",
                          kNoGetHandler, 1);
        Conduit& copy = request;
        if (!markPendingAndCopy<GetKind>(handle, copy, true)) {
            return EZELK_INVALID_HANDLE;
        }
        const int c = copy.getWithCallback(handler);
        if (c != ECA_NORMAL) {
            issueFailed<GetKind>(handle, c);
            return c;
        }
    }
    closingStep<GetKind>(handle, status);
    return status;
}

int Granules::channelExecuteGetCtrl(const unsigned int handle) {
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        channelTimeoutPolicyGet = it->channelTimeoutPolicyGet;
        channelRequestMetaCtrlClient = it->channelRequestMetaCtrlClient;
        channelRequestPolicyGetCtrl = it->channelRequestPolicyGetCtrl;
    }
    ChannelTimeoutPolicy& tp = channelTimeoutPolicyGet;
    const ChannelRequestPolicy& policy = channelRequestPolicyGetCtrl;
    if (isCallbackMethod(policy.getMethodKind())) {
        const pCallback handler =
            chooseHandler(policy, CALLBACK_ZELK::handlerGetCtrl, "Granules::channelExecuteGetCtrl", kNoCtrlHandler, 2);
        Conduit& copy = request;
        if (!markPendingAndCopy<CtrlKind>(handle, copy, true)) {
            return EZELK_INVALID_HANDLE;
        }
        const int c = copy.getCtrlWithCallback(handler);
        if (c != ECA_NORMAL) {
            issueFailed<CtrlKind>(handle, c);
            return c;
        }
        ca_flush_io();
        status = waitForGetCtrlEvent(handle, tp.getTimeout());
        if (status == EZELK_TIMEOUT && tp.getSelfGoverningTimeout() && isConnected(handle)) {
            unsigned int n = 0;
            bool lost = false;
            while (n < tp.getNtries()) {
                ++n;
                status = waitForGetCtrlEvent(handle, tp.getTimeout() + n * tp.getDeltaTimeout());
                if (status != EZELK_TIMEOUT) {
                    break;
                }
                if (!isConnected(handle)) {
                    lost = true;
                    break;
                }
            }
            if (!lost) {
                GRANULES_HEAD("Granules::channelExecuteGetCtrl");
                std::cout << "No of waitForGetEvent tries=" << n << std::endl;
                applyOutcome(status == EZELK_TIMEOUT, tp, n, handle, helper.getPVFromHandle(handle),
                             kCtrlCallbackForm);
                writeTimeoutPolicy<change_channelTimeoutPolicyGet>(handle, tp);
                if (status == EZELK_TIMEOUT) {
                    std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
                    helper.printHandle(handle);
                }
            }
        }
        const bool connected = isConnected(handle);
        if (connected && status == IZELK_NORMAL) {
            status = completionStatus<CtrlKind>(handle);
            closingStep<CtrlKind>(handle, status);
            return status;
        }
        waitFailed<CtrlKind>(handle, status);
        if (!connected) {
            setRecordStatus(handle, IZELK_CS_DISCONN);
            return IZELK_CS_DISCONN;
        }
        closingStep<CtrlKind>(handle, status);
        return status;
    }

    auto issuePlain = [&](bool first) -> int {
        Conduit& copy = request;
        if (!copyRecord(handle, copy)) {
            return EZELK_INVALID_HANDLE;
        }
        const int c = copy.getCtrl();
        if (!first || c == ECA_NORMAL) {
            editStatus<CtrlKind>(handle, [c](ChannelRequestStatus& s) { s.setRequestStatus(c); });
        }
        if (c != ECA_NORMAL) {
            setRecordStatus(handle, c);
        }
        return c;
    };
    int c = issuePlain(true);
    if (c != ECA_NORMAL) {
        return c;
    }
    status = request.pendGetCtrl(pendTimeout(tp.getTimeout()));
    if (status == ECA_TIMEOUT && tp.getSelfGoverningTimeout()) {
        unsigned int n = 0;
        while (n < tp.getNtries()) {
            ++n;
            c = issuePlain(false);
            if (c != ECA_NORMAL) {
                return c;
            }
            status = request.pendGetCtrl(pendTimeout(tp.getTimeout() + n * tp.getDeltaTimeout()));
            if (status != ECA_TIMEOUT) {
                break;
            }
        }
        GRANULES_HEAD("Granules::channelExecuteGetCtrl");
        std::cout << "No of ca_pend_io tries=" << n << std::endl;
        applyOutcome(status == ECA_TIMEOUT, tp, n, handle, helper.getPVFromHandle(handle), kGetPlainForm);
        writeTimeoutPolicy<change_channelTimeoutPolicyGet>(handle, tp);
        if (status == ECA_TIMEOUT) {
            std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
            helper.printHandle(handle);
        }
    }
    const int pend = status;
    editStatus<CtrlKind>(handle, [pend](ChannelRequestStatus& s) { s.setPendStatus(pend); });
    closingStep<CtrlKind>(handle, status);
    return status;
}

int Granules::channelExecuteGetCtrlNoWait(const unsigned int handle) {
    status = IZELK_NORMAL;
    bool pending = false;
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        channelRequestPolicyGetCtrl = it->channelRequestPolicyGetCtrl;
        pending = it->channelRequestStatusGetCtrl.getCallbackProgressKind() == ZELKNUM::PENDING;
    }
    const ZELKNUM::ChannelRequestPolicyKind method = channelRequestPolicyGetCtrl.getMethodKind();
    if (pending) {
        status = IZELK_WAITING_FOR_PREV_CALLBACK;
        GRANULES_HEAD("Granules::channelExecuteGetCtrlNoWait");
        zelkStatus.report(status);
    } else if (method == ZELKNUM::WITHOUT_CALLBACK || isCallbackMethod(method)) {
        const pCallback handler = chooseHandler(channelRequestPolicyGetCtrl, CALLBACK_ZELK::handlerGetCtrl,
                                                "Granules::channelExecuteGetCtrlNoWait", kNoCtrlHandler, 2);
        Conduit& copy = request;
        if (!markPendingAndCopy<CtrlKind>(handle, copy, true)) {
            return EZELK_INVALID_HANDLE;
        }
        const int c = copy.getCtrlWithCallback(handler);
        if (c != ECA_NORMAL) {
            issueFailed<CtrlKind>(handle, c);
            return c;
        }
    }
    closingStep<CtrlKind>(handle, status);
    return status;
}

// --- issuing puts ---------------------------------------------------------------------------------

namespace {

/// A non-blocking put with a designated flush finds an earlier put of its channel pending: that
/// one is sent now, and said so.
void earlyFlushForPendingPut(const std::string& name, unsigned int handle) {
    ca_flush_io();
    GRANULES_HEAD("Granules::channelExecutePut");
    std::cout << name << ", Handle= " << handle << std::endl;
    std::cout << "Handle configured for Aggregated, Non-Blocking, Asynchronous SET. Hence" << std::endl;
    std::cout << "ZELK enabling early flush for previous, pending set method(s) " << std::endl;
    std::cout << "Current set method will be initiated by user (or by ZELK for repeated channels)" << std::endl;
}

}  // namespace

int Granules::issueOneElementPut(unsigned int handle, chid channel, chtype dbrType, const void* value,
                                 const std::string* earlyFlushName) {
    if (earlyFlushName != nullptr) {
        earlyFlushForPendingPut(*earlyFlushName, handle);
    }
    void* const usr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
    const int c =
        zelkTestSeams::putCalls().arrayPutCallback(dbrType, 1, channel, value, CALLBACK_ZELK::handlerPut, usr);
    if (c != ECA_NORMAL) {
        issueFailed<PutKind>(handle, c);
    }
    return c;
}

int Granules::channelExecutePut(const unsigned int handle) {
    bool pendingBefore = false;
    bool connected = false;
    std::string name;
    {
        RegistryLock lock;
        Index::iterator it;
        if (!findRecord(handle, it)) {
            return EZELK_INVALID_HANDLE;
        }
        channelTimeoutPolicyPut = it->channelTimeoutPolicyPut;
        channelRequestMetaPrimitive = it->channelRequestMetaPrimitive;
        channelRequestPolicyPut = it->channelRequestPolicyPut;
        pendingBefore = it->channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::PENDING;
        connected = it->channelRegalia.connectFlag;
        name = it->pv;
    }
    const ChannelRequestPolicy& policy = channelRequestPolicyPut;
    ChannelTimeoutPolicy& tp = channelTimeoutPolicyPut;
    methodKind = policy.getMethodKind();
    if (methodKind == ZELKNUM::WITHOUT_CALLBACK && policy.getWaitKind() == ZELKNUM::NON_BLOCKING) {
        methodKind = ZELKNUM::WITH_CALLBACK_DEFAULT;  // only a callback tells a non-blocking put's end
    }

    if (isCallbackMethod(methodKind)) {
        const bool designated = policy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT;
        const bool nonBlocking = policy.getWaitKind() == ZELKNUM::NON_BLOCKING;
        if (pendingBefore && designated && nonBlocking && connected) {
            earlyFlushForPendingPut(name, handle);
        }
        if (CHECK_CONSISTENCY_CA_STATE && !connected) {
            status = helper.checkConsistency(handle);
            connected = isConnected(handle);
        }
        if (!connected) {
            editStatus<PutKind>(handle, [](ChannelRequestStatus& s) { s.setCallbackKind(false, false); });
            return IZELK_CS_DISCONN;
        }
        pCallback handler = CALLBACK_ZELK::handlerPut;
        if (methodKind == ZELKNUM::WITH_CALLBACK_USER_SUPPLIED) {
            if (policy.getHandler() != nullptr) {
                handler = policy.getHandler();
            } else {
                zelkPositionLine(kUnit, "/", __LINE__, "Granules::channelExecutePut");
                std::cout << "NO CALLBACK FUNCTION FOR PUT SUPPLIED. USING DEFAULT CALLBACK_ZELK::handlerPut "
                          << std::endl;
            }
        }
        Conduit& copy = request;
        if (!markPendingAndCopy<PutKind>(handle, copy, false, &putCopy)) {
            return EZELK_INVALID_HANDLE;
        }
        status = copy.putWithCallback(handler);
        if (status != ECA_NORMAL) {
            issueFailed<PutKind>(handle, status);
            return status;
        }
        if (nonBlocking) {
            if (!designated) {
                ca_flush_io();
            }
            return IZELK_NORMAL;
        }
        ca_flush_io();
        status = waitForPutEvent(handle, tp.getTimeout());
        bool lost = false;
        if (status == EZELK_TIMEOUT && tp.getSelfGoverningTimeout() && isConnected(handle)) {
            unsigned int n = 0;
            while (n < tp.getNtries()) {
                ++n;
                // The put is never sent again: the device may already have acted on it.
                status = waitForPutEvent(handle, tp.getTimeout() + n * tp.getDeltaTimeout());
                if (status != EZELK_TIMEOUT) {
                    break;
                }
                if (!isConnected(handle)) {
                    lost = true;
                    break;
                }
            }
            if (!lost) {
                GRANULES_HEAD("Granules::channelExecutePut");
                std::cout << "No of waitForPutEvent (additional) tries=" << n << std::endl;
                applyOutcome(status == EZELK_TIMEOUT, tp, n, handle, name.c_str(), kPutCallbackForm);
                writeTimeoutPolicy<change_channelTimeoutPolicyPut>(handle, tp);
                if (status == EZELK_TIMEOUT) {
                    std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
                    helper.printHandle(handle);
                }
            }
        }
        if (!isConnected(handle)) {
            // The disconnection completed the put: it was not confirmed.
            status = IZELK_CS_DISCONN;
        } else if (status == IZELK_NORMAL) {
            status = completionStatus<PutKind>(handle);  // a refused put (ECA_PUTFAIL) is kept
            if (status == ECA_NORMAL) {
                return IZELK_NORMAL;
            }
            if (status == ECA_DISCONN) {
                // channel access fails a pending put before it reports the drop: a wait woken by
                // that completion can look before the connection handler has marked the channel
                status = IZELK_CS_DISCONN;
            }
        }
        const int failed = status;
        editStatusAndRecord<PutKind>(
            handle,
            [failed](ChannelRequestStatus& s) {
                s.callbackStatus = failed;
                s.setRequestStatus(ECA_NORMAL);
                s.setCallbackKind(false, false);
            },
            failed);
        return status;
    }

    // A plain put: ca_pend_io does not wait for puts, so a timeout there says nothing about this
    // one; it is never sent again (that would write the value to the device a second time).
    Conduit& copy = request;
    if (!copyRecord(handle, copy, &putCopy)) {
        return EZELK_INVALID_HANDLE;
    }
    const int c = copy.put();
    editStatus<PutKind>(handle, [c](ChannelRequestStatus& s) { s.setRequestStatus(c); });
    if (c != ECA_NORMAL) {
        setRecordStatus(handle, c);
        return c;
    }
    status = ca_pend_io(pendTimeout(tp.getTimeout()));
    if (status == ECA_TIMEOUT && tp.getSelfGoverningTimeout()) {
        unsigned int n = 0;
        while (n < tp.getNtries()) {
            ++n;
            status = ca_pend_io(pendTimeout(tp.getTimeout() + n * tp.getDeltaTimeout()));
            if (status != ECA_TIMEOUT) {
                break;
            }
        }
        GRANULES_HEAD("Granules::channelExecutePut");
        std::cout << "No of ca_pend_io tries= " << n << std::endl;
        applyOutcome(status == ECA_TIMEOUT, tp, n, handle, name.c_str(), kPutPlainForm);
        writeTimeoutPolicy<change_channelTimeoutPolicyPut>(handle, tp);
        if (status == ECA_TIMEOUT) {
            std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
            helper.printHandle(handle);
        }
    }
    const int pend = status;
    editStatus<PutKind>(handle, [pend](ChannelRequestStatus& s) { s.setPendStatus(pend); });
    return status;
}
