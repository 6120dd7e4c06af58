///
/// \file    requestBatch.cpp
/// \brief   RequestBatch: the many-channel requests, phase by phase.
///
#include "requestBatch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>

#include "global.h"
#include "methodCallbacks.h"

namespace {

using Index = zelkConduit_set_by_handle;
using Clock = std::chrono::steady_clock;

/// The record of `handle`, under the caller's hold of the registry lock.
bool findRecord(unsigned int handle, Index::iterator& it) {
    it = zelkFindHandle(handle);
    return it != cs.get<by_handle>().end();
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// `start` plus `seconds`, held within a day (the sleeps it bounds are much shorter) and NaN as 0.
Clock::time_point later(Clock::time_point start, double seconds) {
    const double s = seconds > 0 ? std::min(seconds, 86400.0) : 0.0;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

/// Whether a value monitor of the record may serve its gets from the cache.
bool valueMonitored(const Conduit& c) {
    return std::any_of(c.mpV.begin(), c.mpV.end(), [](const MonitorPolicy& mp) {
        return static_cast<unsigned int>(mp.getZelkDbrType()) < ZELKNUM::DBR_GR;
    });
}

/// Under the caller's hold: what a many-channel position whose get is no longer pending (or whose
/// channel is down) answers, taken when a pass sees that, as a reconnection before the wait ends
/// would leave the record looking like a success.
int getAnswer(const Conduit& c) {
    const ChannelRequestStatus& rs = c.channelRequestStatusGet;
    const ZELKNUM::CallbackProgressKind progress = rs.getCallbackProgressKind();
    // a drop answers as the drop, whether the pass met the request it failed or the disconnection
    if (!c.channelRegalia.connectFlag || (progress == ZELKNUM::COMPLETE && rs.getCallbackStatus() == ECA_DISCONN)) {
        return IZELK_CS_DISCONN;
    }
    if (progress == ZELKNUM::COMPLETE) {
        return rs.getCallbackStatus();  // what the completion carried, a failure too
    }
    if (progress == ZELKNUM::NOT_INITIATED) {
        // No get of it went out: a refused one holds its refusal. Without one, only a value
        // monitor, which keeps the cache current and is why a get is not sent, makes the cache an
        // answer.
        if (rs.getRequestStatus() != ECA_NORMAL) {
            return rs.getRequestStatus();
        }
        return valueMonitored(c) ? static_cast<int>(ECA_NORMAL) : static_cast<int>(ECA_DISCONN);
    }
    return ECA_NORMAL;
}

/// Under the caller's hold: the position ends with the record's answer; a timeout the wait wrote
/// into the record before the reply landed is taken back.
void endGet(BatchGet& slot, const Conduit& c) {
    slot.answer = getAnswer(c);
    if (slot.wait == ManyGetWait::TIMED_OUT && c.status == EZELK_TIMEOUT) {
        inPlace(c, change_status(slot.answer));
    }
    slot.wait = ManyGetWait::ENDED;
}

/// Whether the cache pass after the get, for this record, neither prints nor asks channel
/// access: connected and readable, its request in a class the value fill reads.
bool readableInPlace(const Conduit& c) {
    const chtype t = c.channelRequestMetaData.dbrDataType;
    return verifiesGetQuietly(c) && t >= DBR_STRING && t <= DBR_TIME_DOUBLE;
}

/// A position that failed holds no current data, whatever its buffer kept: its alarm and stamp
/// are those of no data, as a failed single get leaves them.
void markNoData(PVDataHolder& pvd) {
    pvd.alarmStatus = -1;
    pvd.alarmSeverity = -1;
    pvd.ts.secPastEpoch = 0;
    pvd.ts.nsec = 0;
}

}  // namespace

// --- repeated handles ----------------------------------------------------------------------------

void RequestBatch::HandleSet::reset(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) {
        size *= 2;
    }
    slots.assign(size, 0);
}

bool RequestBatch::HandleSet::insert(unsigned int handle) {
    const std::size_t mask = slots.size() - 1;
    std::size_t k = (handle * 0x9E3779B1u) & mask;
    const unsigned long long entry = static_cast<unsigned long long>(handle) + 1;
    while (slots[k] != 0) {
        if (slots[k] == entry) {
            return false;
        }
        k = (k + 1) & mask;
    }
    slots[k] = entry;
    return true;
}

// --- many-channel get ----------------------------------------------------------------------------

int RequestBatch::get(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, Granules& granules,
                      GetSteps& steps) {
    return runGet(handles, n, pvd, nullptr, granules, steps);
}

int RequestBatch::get(const unsigned int* handles, unsigned int n, FirstElement* first, Granules& granules,
                      GetSteps& steps) {
    return runGet(handles, n, nullptr, first, granules, steps);
}

int RequestBatch::runGet(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, FirstElement* first,
                         Granules& granules, GetSteps& steps) {
    FirstFailure failure;
    markGets(handles, n);
    refusals.clear();
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int h = handles[i];
        const BatchGet& slot = gets[i];
        // a repeat of a handle whose get was refused is sent again, as the single get would
        const bool again =
            !slot.issue && !refusals.empty() && std::find(refusals.begin(), refusals.end(), h) != refusals.end();
        if (slot.fast && !again) {
            if (slot.issue) {
                const int c = ca_array_get_callback(slot.dbrType, slot.count, slot.channel, CALLBACK_ZELK::handlerGet,
                                                    reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)));
                if (c != ECA_NORMAL) {
                    refuseGet(slot, c);
                    refusals.push_back(h);
                    failure.note(steps.refused(h, c));
                }
            }
            continue;
        }
        bool replaces = false;
        const int s = steps.single(h, replaces);
        if (replaces) {
            failure.overall = s;  // not the recorded failure: a later one replaces it
        } else {
            failure.note(s);
        }
    }

    // the names go into the holders while the first replies travel
    const int statusBundle = waitForGets(gets, pvd);
    writeBack(handles, pvd, first, granules, steps);
    for (unsigned int i = 0; i < n; ++i) {
        failure.note(pvd != nullptr ? pvd[i].status : first[i].status);
    }
    return failure.overall != IZELK_NORMAL ? failure.overall : statusBundle;
}

void RequestBatch::markGets(const unsigned int* handles, unsigned int n) {
    gets.assign(n, BatchGet());
    RegistryLock lock;
    for (unsigned int i = 0; i < n; ++i) {
        BatchGet& slot = gets[i];
        slot.handle = handles[i];
        Index::iterator it;
        if (!findRecord(handles[i], it)) {
            continue;
        }
        const Conduit& c = *it;
        const ChannelRequestMetaDataClient& client = c.channelRequestMetaDataClient;
        const ChannelRequestMetaData& request = c.channelRequestMetaData;
        if (!verifiesGetQuietly(c)) {
            continue;
        }
        if (request.zelkDbrType != ZELKNUM::DBR_TIME ||
            c.channelRequestPolicyGet.getMethodKind() != ZELKNUM::WITH_CALLBACK_DEFAULT ||
            client.dataType != client.dbrDataType % 7) {
            continue;
        }
        if (c.channelGetActionWhenMonitorPolicy.getActionKind() == ZELKNUM::GET_FROM_CACHE && valueMonitored(c)) {
            continue;  // a value monitor may serve it (the single get's check prints)
        }
        ChannelRequestMetaData prepared = request;
        if (prepareGetDescription(c, prepared).writes) {
            continue;  // the single get's preparation changes the request
        }
        slot.fast = true;
        const bool pending = c.channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING;
        ChannelRequestStatus s = c.channelRequestStatusGet;
        s.setPreRequestStatus(ECA_NORMAL);  // the verification
        if (!pending) {                     // the mark
            s.callbackStatus = ECA_NORMAL;
            s.setRequestStatus(ECA_NORMAL);
            s.setCallbackKind(true, false);
        }
        inPlace(*it, change_channelRequestStatusGet(s));
        slot.issue = !pending;
        slot.channel = c.channelRegalia.channelID;
        slot.dbrType = request.dbrDataType;
        slot.count = request.nelem;
        slot.prevOffset = request.offset;
        if (c.status != IZELK_NORMAL || request.offset != client.offset) {  // the closing step
            const unsigned int offset = client.offset;
            inPlace(*it, [offset](const Conduit& w) {
                w.status = IZELK_NORMAL;
                w.channelRequestMetaData.offset = offset;
            });
        }
    }
}

void RequestBatch::refuseGet(const BatchGet& slot, int c) {
    RegistryLock lock;
    Index::iterator it;
    if (!findRecord(slot.handle, it)) {
        return;
    }
    ChannelRequestStatus s = it->channelRequestStatusGet;
    s.setRequestStatus(c);
    s.setCallbackKind(false, false);
    const unsigned int offset = slot.prevOffset;
    inPlace(*it, [&s, c, offset](const Conduit& w) {
        w.channelRequestStatusGet = s;
        w.status = c;
        w.channelRequestMetaData.offset = offset;
    });
}

int RequestBatch::waitForGets(std::vector<BatchGet>& slots, PVDataHolder* names) {
    ca_flush_io();
    const Clock::time_point start = Clock::now();
    const unsigned int nHandles = static_cast<unsigned int>(slots.size());
    // The records, whose progress and connect mirrors the passes read without the lock while the
    // erasure count stays what it was when they were found (see RecordPeek).
    unsigned int nActive = 0;
    double highest = 0;
    {
        RegistryLock lock;
        seen = zelkErasuresNow();
        for (BatchGet& slot : slots) {
            Index::iterator it;
            slot.record = nullptr;
            slot.wait = ManyGetWait::NO_RECORD;
            if (findRecord(slot.handle, it)) {
                slot.record = &*it;
                slot.wait = ManyGetWait::WAITING;
                ++nActive;
                highest = std::max(highest, it->channelTimeoutPolicyGet.getTimeout());
            }
        }
    }
    if (names != nullptr) {
        // while the first replies travel; the names change only on this thread
        auto copyNames = [&] {
            for (unsigned int i = 0; i < nHandles; ++i) {
                if (slots[i].record != nullptr) {
                    slots[i].record->copyNames(names[i]);
                }
            }
        };
        bool copied = false;
        {
            const RecordPeek peek(seen);
            if (peek.valid()) {
                copyNames();
                copied = true;
            }
        }
        if (!copied) {  // a close on another thread: the records are found again
            RegistryLock lock;
            findGetsAgain(slots);
            copyNames();
        }
    }
    unsigned int counter = 0;  // extra tries so far, shared by all channels
    double deadline = highest;
    unsigned int firstPending = 0;  // the positions before it have all ended

    /// A channel whose tries are used up: its timeout policy after switching off, for the notice.
    struct TurnedOff {
        unsigned int handle;
        std::string name;
        ChannelTimeoutPolicy policy;
    };
    std::vector<TurnedOff> turnedOff;
    std::vector<unsigned int> ended;  // seen ended in this pass, without the lock
    // Between passes the wait sleeps until the last get the pass saw pending has ended (the ends
    // counted since the pass began reach their number), or the pass's deadline. A handle given
    // twice waits for one end; until a sleep shows that the count overshot (it ran out without
    // reaching it), only neighbours are taken as one, then the records are sorted to count them.
    unsigned long endsBefore = requestEnds::seen();
    unsigned long stillPending = 0;
    bool countDistinct = false;
    bool firstPass = true;
    bool allOver = nActive == 0;
    while (!allOver) {
        if (!firstPass) {
            const Clock::time_point until = later(start, deadline);
            if (!requestEnds::sleepUntil(endsBefore + stillPending, until) && Clock::now() < until) {
                countDistinct = true;
            }
        }
        firstPass = false;
        endsBefore = requestEnds::seen();  // before the pass's looks: an end after a look counts
        stillPending = 0;
        pendingRecords.clear();
        const Conduit* lastPending = nullptr;
        turnedOff.clear();
        ended.clear();
        allOver = true;
        const double elapsed = secondsSince(start);
        for (unsigned int i = firstPending; i < nHandles; ++i) {
            BatchGet& slot = slots[i];
            if (slot.wait != ManyGetWait::WAITING && slot.wait != ManyGetWait::TIMED_OUT) {
                if (i == firstPending) {
                    ++firstPending;
                }
                continue;
            }
            // Every position is looked at in every pass, a timed-out one too: another channel's
            // tries can move the deadline out and its reply land after all. The scan reads the
            // mirrors without the lock, so it never holds up a completion callback; the lock is
            // taken once a pass for the answers of the gets seen ended, and for a record whose
            // deadline passed, one record per hold.
            bool over = false;
            bool moved = false;
            {
                const RecordPeek peek(seen);
                moved = !peek.valid();
                over = !moved && (slot.record->getProgressKind() != ZELKNUM::PENDING || !slot.record->connected.load());
            }
            if (moved) {  // a close on another thread: the records are found again, this one looked at again
                RegistryLock lock;
                findGetsAgain(slots);
                --i;
                continue;
            }
            if (over) {
                ended.push_back(i);
                if (i == firstPending) {
                    ++firstPending;
                }
                continue;
            }
            if (countDistinct) {
                pendingRecords.push_back(slot.record);
            } else if (slot.record != lastPending) {
                ++stillPending;
                lastPending = slot.record;
            }
            if (elapsed <= deadline) {
                allOver = false;
                continue;
            }
            RegistryLock lock;
            Index::iterator it;
            if (!findRecord(slot.handle, it)) {  // closed meanwhile, on another thread
                slot.wait = ManyGetWait::NO_RECORD;
                slot.record = nullptr;
                continue;
            }
            if (it->channelRequestStatusGet.getCallbackProgressKind() != ZELKNUM::PENDING ||
                !it->channelRegalia.connectFlag) {
                endGet(slot, *it);
                continue;
            }
            ChannelTimeoutPolicy tp = it->channelTimeoutPolicyGet;
            if (tp.getSelfGoverningTimeout() && counter < tp.getNtries()) {
                ++counter;
                deadline = highest + counter * tp.getDeltaTimeout();
                allOver = false;
                continue;
            }
            if (it->channelRequestPolicyGet.getCallbackStatus() != EZELK_TIMEOUT) {
                ChannelRequestPolicy p = it->channelRequestPolicyGet;
                p.setCallbackStatus(EZELK_TIMEOUT);
                inPlace(*it, change_channelRequestPolicyGet(p));
            }
            if (it->status != EZELK_TIMEOUT) {
                inPlace(*it, change_status(EZELK_TIMEOUT));
            }
            slot.wait = ManyGetWait::TIMED_OUT;  // over for this pass, looked at again in the next
            if (tp.getSelfGoverningTimeout()) {
                tp.setSelfGoverningTimeout(false);
                inPlace(*it, change_channelTimeoutPolicyGet(tp));
                turnedOff.push_back({slot.handle, it->pv, tp});
            }
        }
        if (countDistinct) {
            std::sort(pendingRecords.begin(), pendingRecords.end());
            stillPending = static_cast<unsigned long>(
                std::unique(pendingRecords.begin(), pendingRecords.end()) - pendingRecords.begin());
        }
        if (!ended.empty()) {
            RegistryLock lock;
            findGetsAgain(slots);  // a record seen ended may have been closed since
            for (const unsigned int i : ended) {
                if (slots[i].record != nullptr) {
                    endGet(slots[i], *slots[i].record);
                }
            }
        }
        for (const TurnedOff& t : turnedOff) {
            std::cout << "No of additional wait tries=" << counter << std::endl;
            std::cout << "is the MAXIMUM allowed as configured through TimeoutPolicy! " << std::endl;
            std::cout << "TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR CHANNEL:" << std::endl;
            std::cout << "Handle= " << t.handle << " pv=" << t.name << std::endl;
            std::cout << "AND TIMEOUT RESTORED TO START VALUE OF " << t.policy.getTimeout() << std::endl;
        }
    }
    const bool timedOut = std::any_of(slots.begin(), slots.end(),
                                      [](const BatchGet& slot) { return slot.wait == ManyGetWait::TIMED_OUT; });
    return timedOut ? static_cast<int>(EZELK_TIMEOUT) : static_cast<int>(IZELK_NORMAL);
}

void RequestBatch::findGetsAgain(std::vector<BatchGet>& slots) {
    const unsigned long now = zelkErasuresNow();
    if (now == seen) {
        return;
    }
    seen = now;
    for (BatchGet& slot : slots) {
        if (slot.record == nullptr) {
            continue;
        }
        Index::iterator it;
        if (findRecord(slot.handle, it)) {
            slot.record = &*it;
            continue;
        }
        slot.record = nullptr;
        slot.wait = ManyGetWait::NO_RECORD;
    }
}

void RequestBatch::answerGet(const BatchGet& slot) {
    const Conduit& c = *slot.record;
    if (c.channelRequestPolicyGet.getCallbackStatus() != slot.answer) {
        ChannelRequestPolicy p = c.channelRequestPolicyGet;
        p.setCallbackStatus(slot.answer);
        inPlace(c, change_channelRequestPolicyGet(p));
    }
}

bool RequestBatch::markDuplicateGets() {
    // A handle met again is never sent again: its later positions are left to the single get or
    // found pending by the batch's hold. So when every position with a record was sent by the
    // batch, none repeats another.
    const bool mayRepeat = std::any_of(gets.begin(), gets.end(), [](const BatchGet& slot) {
        return slot.record != nullptr && (!slot.fast || !slot.issue);
    });
    if (!mayRepeat) {
        return false;
    }
    handleSet.reset(gets.size());
    bool any = false;
    for (BatchGet& slot : gets) {
        if (slot.record != nullptr) {
            slot.duplicate = !handleSet.insert(slot.handle);
            any = any || slot.duplicate;
        }
    }
    return any;
}

void RequestBatch::writeBack(const unsigned int* handles, PVDataHolder* pvd, FirstElement* first, Granules& granules,
                             GetSteps& steps) {
    readLater.clear();
    {
        // One hold, in position order: the answers, the bundle response and, for a record that is
        // connected and readable, the cache pass of the single read with the holder rule below;
        // nothing in it prints or asks channel access. The others follow after the hold.
        RegistryLock lock;
        // a handle closed on another thread during the wait reads as unknown, repeating nothing
        findGetsAgain(gets);
        const bool repeats = markDuplicateGets();
        if (repeats) {
            // a handle given twice answers everywhere with what its last wait left
            for (const BatchGet& slot : gets) {
                if (slot.wait == ManyGetWait::ENDED) {
                    answerGet(slot);
                }
            }
        }
        for (unsigned int i = 0; i < gets.size(); ++i) {
            BatchGet& slot = gets[i];
            if (slot.record == nullptr) {
                readLater.push_back(i);
                continue;
            }
            const Conduit& c = *slot.record;
            if (!repeats && slot.wait == ManyGetWait::ENDED) {
                answerGet(slot);
            }
            slot.bundle = c.channelRequestPolicyGet.getCallbackStatus();
            slot.hasBundle = true;
            if (!readableInPlace(c)) {
                readLater.push_back(i);
                continue;
            }
            granules.verifiedGetHeld(c, c.channelRequestMetaData.dbrDataType);
            int& positionStatus = pvd != nullptr ? pvd[i].status : first[i].status;
            if (pvd != nullptr) {
                c.fillData(pvd[i]);  // the names are in already
            } else {
                c.fillFirstElement(first[i]);
            }
            positionStatus = IZELK_NORMAL;
            int recordStatus = IZELK_NORMAL;
            if (slot.bundle != IZELK_NORMAL) {
                positionStatus = slot.bundle;
                if (slot.bundle != EZELK_TIMEOUT) {
                    recordStatus = slot.bundle;
                }
            }
            if (c.status != recordStatus) {
                inPlace(c, change_status(recordStatus));
            }
        }
    }
    for (const BatchGet& slot : gets) {
        if (slot.duplicate) {
            Granules::reportDuplicateHandle(slot.handle, slot.bundle);
        }
    }
    Granules::checkMirrors(handles, static_cast<unsigned int>(gets.size()));
    for (const unsigned int i : readLater) {
        const BatchGet& slot = gets[i];
        // without caller records, a fresh one-element record of this position's own, as the
        // caller's would be (the names, which the read does not depend on, are left out)
        std::unique_ptr<PVDataHolder> own;
        if (pvd == nullptr) {
            own.reset(new PVDataHolder(1));
        }
        PVDataHolder& p = pvd != nullptr ? pvd[i] : *own;
        steps.readBack(slot.handle, p);
        // A get that timed out or completed with a failure leaves the previous value in the
        // cache: its holder says so, and a failed completion stays the record's status, as a
        // single get leaves it.
        if (slot.hasBundle && slot.bundle != IZELK_NORMAL && p.status == IZELK_NORMAL) {
            p.status = slot.bundle;
            if (slot.bundle != EZELK_TIMEOUT) {
                steps.storeStatus(slot.handle, slot.bundle);
            }
        }
        if (pvd == nullptr) {
            FirstElement& e = first[i];
            e.value = p.val[0];
            e.dataType = p.dataType;
            e.dataTypeNative = p.dataTypeNative;
            e.status = p.status;
            e.hasStates = true;
            e.noStr = p.noStr;
            std::memcpy(e.strs, p.strs, sizeof e.strs);
        }
    }
    if (pvd == nullptr) {
        return;  // no records: the no-data alarm and stamp have nowhere to go
    }
    for (unsigned int i = 0; i < gets.size(); ++i) {
        if (pvd[i].status != IZELK_NORMAL) {
            markNoData(pvd[i]);
        }
    }
}

// --- bundled get wait ----------------------------------------------------------------------------

int RequestBatch::waitForBundledGets(const unsigned int* handles, unsigned int n,
                                     std::map<unsigned int, int>& bundleResponse) {
    bundleResponse.clear();
    if (n == 0 || handles == nullptr) {
        ca_flush_io();
        return IZELK_NORMAL;
    }
    gets.assign(n, BatchGet());
    for (unsigned int i = 0; i < n; ++i) {
        gets[i].handle = handles[i];
    }
    const int overall = waitForGets(gets, nullptr);

    std::vector<std::pair<unsigned int, int>> duplicates;
    {
        RegistryLock lock;
        findGetsAgain(gets);
        // every answer first: a handle given twice answers with what its last wait left
        for (const BatchGet& slot : gets) {
            if (slot.wait == ManyGetWait::ENDED) {
                answerGet(slot);
            }
        }
        for (const BatchGet& slot : gets) {
            Index::iterator it;
            if (!findRecord(slot.handle, it)) {
                continue;
            }
            const int cb = it->channelRequestPolicyGet.getCallbackStatus();
            if (!bundleResponse.insert(std::make_pair(slot.handle, cb)).second) {
                duplicates.push_back(std::make_pair(slot.handle, cb));
            }
        }
    }
    for (const auto& d : duplicates) {
        Granules::reportDuplicateHandle(d.first, d.second);
    }
    Granules::checkMirrors(handles, n);
    return overall;
}

// The request engine's bundled wait is this unit's wait over the handles given.
int Granules::waitForManyGetEvents(const unsigned int* handleArray, const unsigned int nHandles,
                                   std::map<unsigned int, int>& bundleResponse) {
    RequestBatch batch;
    return batch.waitForBundledGets(handleArray, nHandles, bundleResponse);
}

// --- many-channel set ----------------------------------------------------------------------------

int RequestBatch::set(const unsigned int* handles, unsigned int n, chtype dbrType, int* statusArray,
                      Granules& granules, PutSteps& steps) {
    puts.resize(n);
    handleSet.reset(n);
    {
        // A handle's later positions take the single set at their position: it sees the earlier
        // put pending as it is then (sent, or refused), with its early flush.
        RegistryLock lock;
        PutPlan plan;
        for (unsigned int i = 0; i < n; ++i) {
            BatchPut& slot = puts[i];
            slot.handle = handles[i];
            slot.fast = false;
            Index::iterator it;
            if (!handleSet.insert(slot.handle) || !findRecord(slot.handle, it)) {
                continue;
            }
            const Conduit& c = *it;
            if (!planPut(c, dbrType, plan) || !steps.convertsQuietly(c, plan.request, i)) {
                continue;
            }
            markPut(c, plan, slot);
            steps.fill(c, i);
            std::memcpy(slot.value.bytes, c.putBuffer, dbr_value_size[slot.dbrType]);
            slot.fast = true;
        }
    }
    FirstFailure failure;
    for (unsigned int i = 0; i < n; ++i) {
        const BatchPut& slot = puts[i];
        statusArray[i] = slot.fast ? granules.issueOneElementPut(slot.handle, slot.channel, slot.dbrType,
                                                                 slot.value.bytes,
                                                                 slot.earlyFlush ? &slot.name : nullptr)
                                   : steps.single(i);
        failure.note(statusArray[i]);
    }
    ca_flush_io();  // one flush sends the whole batch
    return failure.overall;
}

bool RequestBatch::planPut(const Conduit& c, chtype dbrType, PutPlan& plan) const {
    const ChannelRegalia& r = c.channelRegalia;
    if (!verifiesPutQuietly(c)) {
        return false;
    }
    // The policy switch stores the policy twice: kinds beyond their range, or a user-supplied
    // method without its handler, would be reported there.
    const ChannelRequestPolicy& policy = c.channelRequestPolicyPut;
    const ZELKNUM::ChannelRequestPolicyKind method = policy.getMethodKind();
    if ((method != ZELKNUM::WITH_CALLBACK_DEFAULT && method != ZELKNUM::WITHOUT_CALLBACK) ||
        static_cast<unsigned int>(policy.getWhenToFlushSendBuffer()) > ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT ||
        static_cast<unsigned int>(policy.getWaitKind()) > ZELKNUM::NO_WAIT) {
        return false;
    }
    ChannelRequestMetaDataClient client = c.channelRequestMetaDataClient;
    const unsigned int previous = client.nelem;
    if (r.nelem > 1 && previous > 1) {
        if (previous > r.nelem) {
            return false;  // putting the count back would bound it by the native count
        }
        client.nelem = 1;
    }
    const chtype valueType = dbrType % 7;
    plan.clientChanged = client.dataType != valueType || client.dbrDataType != dbrType;
    if (plan.clientChanged) {
        client.dataType = valueType;
        client.dbrDataType = dbrType;
        client.zelkDbrType = helper.convertToZELKDbrTypeClass(dbrType);
    }
    plan.client = client;
    plan.client.nelem = previous;
    plan.request = c.channelRequestMetaPrimitive;
    const Preparation prepared = preparePutDescription(c, client, plan.request);
    if (prepared.nativeUnknown) {
        return false;  // the matrix reports such a type
    }
    plan.requestChanged = prepared.writes;
    return !prepared.classUnserved && plan.request.nelem == 1;
}

void RequestBatch::markPut(const Conduit& c, const PutPlan& plan, BatchPut& slot) {
    ChannelRequestStatus s = c.channelRequestStatusPut;
    slot.earlyFlush = s.getCallbackProgressKind() == ZELKNUM::PENDING;
    if (slot.earlyFlush) {
        slot.name = c.pv;
    }
    s.setPreRequestStatus(ECA_NORMAL);  // the verification
    s.callbackStatus = ECA_NORMAL;      // the mark
    s.setCallbackKind(true, false);
    inPlace(c, [&](const Conduit& w) {
        if (plan.clientChanged) {
            w.channelRequestMetaDataClient = plan.client;
        }
        if (plan.requestChanged) {
            w.channelRequestMetaPrimitive = plan.request;
        }
        w.channelRequestStatusPut = s;
        w.status = IZELK_NORMAL;
    });
    slot.channel = c.channelRegalia.channelID;
    slot.dbrType = c.channelRequestMetaPrimitive.dbrDataType;
}

// --- many-channel cached read --------------------------------------------------------------------

int RequestBatch::readCache(const unsigned int* handles, unsigned int n, PVDataHolder* names, bool inHolds,
                            CacheSteps& steps) {
    FirstFailure failure;
    unsigned int i = 0;
    while (i < n) {
        if (inHolds) {
            // A run of positions is read in one hold for as long as the caller can read each
            // one there; the position that stops it takes the single read after the hold.
            RegistryLock lock;
            const zelkConduit_set_by_hash& idx = cs.get<4>();
            for (; i < n; ++i) {
                const zelkConduit_set_by_hash::const_iterator it = idx.find(handles[i]);
                if (it == idx.end()) {
                    break;
                }
                int s = IZELK_NORMAL;
                bool withNames = false;
                if (!steps.readHeld(cs.project<by_handle>(it), i, s, withNames)) {
                    break;
                }
                if (withNames && names != nullptr) {
                    it->copyNames(names[i]);  // its lines are in the cache now: a later pass misses them
                }
                failure.note(s);
            }
        }
        if (i < n) {
            int s = IZELK_NORMAL;
            if (!steps.single(i, s)) {
                return s;
            }
            failure.note(s);
            ++i;
        }
    }
    return failure.overall;
}

// --- put wait ------------------------------------------------------------------------------------

int RequestBatch::waitForPuts(const unsigned int* handles, unsigned int n, Granules& granules) {
    putStates.resize(n);
    {
        RegistryLock lock;
        const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        for (unsigned int i = 0; i < n; ++i) {
            PutState& p = putStates[i];
            const zelkConduit_set_by_handle::const_iterator it = zelkFindHandle(handles[i]);
            p.known = it != idx.end();
            p.answer = IZELK_NORMAL;
            if (p.known) {
                p.timeout = it->channelTimeoutPolicyPut.getTimeout();
                p.pending = it->channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::PENDING;
                p.record = {&*it, zelkErasuresNow()};
            }
        }
    }
    bool answered = false;  // whether any put is left to be answered
    for (unsigned int i = 0; i < n; ++i) {
        PutState& p = putStates[i];
        if (!p.known) {
            continue;
        }
        if (p.pending) {
            int callbackStatus = ECA_NORMAL;
            const int s = p.timeout > 0 ? granules.waitForPendingPut(handles[i], p.record, p.timeout, callbackStatus)
                                        : granules.waitForPutEvent(handles[i], p.timeout);
            if (s != IZELK_NORMAL) {
                p.answer = s;
                continue;
            }
        }
        answered = true;
    }
    if (answered) {
        RegistryLock lock;
        for (unsigned int i = 0; i < n; ++i) {
            PutState& p = putStates[i];
            if (p.known && p.answer == IZELK_NORMAL) {
                // found again: a close on another thread may have taken the record meanwhile
                const zelkConduit_set_by_handle::const_iterator it = zelkFindHandle(handles[i]);
                p.answer = it == cs.get<by_handle>().end() ? static_cast<int>(EZELK_INVALID_HANDLE) : takePutAnswer(*it);
            }
        }
    }
    FirstFailure failure;
    for (unsigned int i = 0; i < n; ++i) {
        const PutState& p = putStates[i];
        if (!p.known) {
            failure.overall = EZELK_INVALID_HANDLE;  // replaces an earlier failure and counts as the recorded one
            failure.isGood = false;
            continue;
        }
        failure.note(p.answer);
    }
    Granules::checkMirrors(handles, n);
    return failure.overall;
}

int RequestBatch::takePutAnswer(const Conduit& record) {
    const ChannelRequestStatus& s = record.channelRequestStatusPut;
    // Only a completion from the server answers: a channel never written, or a put whose own
    // blocking wait already answered it (a timeout, a refusal), holds an old status there.
    if (s.getCallbackProgressKind() != ZELKNUM::COMPLETE || s.getMessageKind() != ZELKNUM::FROM_CALLBACK) {
        return IZELK_NORMAL;
    }
    const int answer = s.getCallbackStatus();
    if (answer != ECA_NORMAL) {
        // A refusal is told once: a later wait with nothing in flight answers 1.
        inPlace(record, change_channelRequestStatusPut(finishedRequest(s, IZELK_NORMAL)));
    }
    return answer;
}
