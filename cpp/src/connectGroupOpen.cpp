///
/// \file    connectGroupOpen.cpp
/// \brief   Connect: opening groups from their definitions (member records, the synchronous
///          group, the open-group record, the connection wait) and closing them.
///
/// Member records are always the group's own: never shared with a channel opened alone or with
/// another group. A failed open leaves nothing behind: a member record left with group handle 0
/// would be handed out by the open by name.
///
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "connect.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "connectGroup";
const char* const kOpenSignature = "Connect::groupOpen(groupName, &groupHandle) ";
const char* const kCloseSignature = "Connect::groupClose(groupHandle) ";
const char* const kMemberSource = "Connect::createHandleCreateWithinGroup";

typedef std::chrono::steady_clock Clock;

// The steady clock never runs backwards, so a change of the system time cannot shorten or stretch
// a wait.
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// A wait bound that always ends: a policy built with 0, a negative or a non-finite time waits
/// the shortest time instead of for ever.
double boundedSeconds(const ChannelOpenPolicy& p) {
    const double t = p.getTimeout();
    // A time of 0, -2 or NaN gives 0.001 s, while 2.5 is used as it is. An infinite time also
    // falls to 0.001 s, because it fails the isfinite test.
    return (std::isfinite(t) && t > 0) ? t : 0.001;
}

// The handle's number travels inside the pointer, so the result must never be dereferenced, only
// cast back. The step through uintptr_t widens the number to pointer size first.
void* handleAsUserArg(unsigned int h) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)); }

/// Every member handle that has a record is connected (handles without one are ignored).
bool membersConnected(const unsigned int* handles, unsigned int n) {
    // The lock is held for one scan only. pollUntil sleeps outside this function, so other threads
    // can take the registry lock between two scans and record new connections.
    RegistryLock lock;
    const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    for (unsigned int i = 0; i < n; ++i) {
        zelkConduit_set_by_handle::const_iterator it = idx.find(handles[i]);
        if (it != idx.end() && !it->channelRegalia.connectFlag) {
            return false;
        }
    }
    // With n equal to 0 the loop does not run and the answer is true, so a group without members
    // does not wait.
    return true;
}

/// Polls `connected` every millisecond until it holds or the policy's time has passed since
/// `t0`; the test comes first, so members already connected cost no sleep.
template <typename Pred>
void pollUntil(Pred connected, const ChannelOpenPolicy& p, Clock::time_point t0) {
    // The bound is read again on each pass, and running out of time is not reported: a caller that
    // needs to know must test the connections itself.
    while (!connected() && secondsSince(t0) <= boundedSeconds(p)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// Sets one field of the record of `handle` under the lock; false when there is none.
template <typename Change>
bool changeRecord(unsigned int handle, Change change) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return false;
    }
    // Elements of a multi-index container are read-only through iterators, so fields are changed
    // through modify, which also keeps the indices in order. The change must not give the record a
    // key that another record holds in a unique index, since modify erases the element on such a
    // clash.
    idx.modify(it, change);
    return true;
}

/// The first definition of exactly that name, or null.
const PVGroup* findDefinition(const char* name) {
    for (const PVGroup& g : PVGroupV) {
        if (std::strncmp(g.name, name, sizeof g.name) == 0) {
            // The pointer leads into PVGroupV itself and is valid only until that list changes,
            // which is why groupOpen copies the definition at once.
            return &g;
        }
    }
    return nullptr;
}

ZELKException_groupOpen groupOpenException(ExceptionsHelper& helper, const char* groupName, int status, int line) {
    ZELKException_groupOpen e;
    // The group handle in the exception is 0 because no group exists at this point. The exception
    // is returned, not thrown, so the throw stays visible at the call and the caller's own line
    // number goes in.
    e.groupEx = helper.prepareZELKException_group(groupName, 0, status, kOpenSignature, line);
    return e;
}

}  // namespace

// --- opening ---------------------------------------------------------------------------------------

int Connect::groupOpen(PVGroup& pvgroup, unsigned int& groupHandle) {
    try {
        // Only the name of pvgroup is used. The members come from the definition with that name in
        // PVGroupV, so members set only in the caller's object have no effect.
        status = groupOpen(pvgroup.name, groupHandle);
    } catch (ZELKException_groupOpen& e) {
        throw ZELKException_groupOpen(e);
    }
    return status;
}

int Connect::groupOpen(const char* groupName, unsigned int& groupHandle) {
    // A null name is replaced here because building a std::string from null, or passing null to
    // strncmp, is undefined.
    const char* const name = groupName ? groupName : "";
    // Channel access keeps the current context per thread, so a thread that has not created or
    // attached to one gets null here and goes through init.
    ca_client_context* context = ca_current_context();
    if (context == nullptr) {
        try {
            status = init();
        } catch (ZELKException_init&) {
            ZELKException_groupOpen e(std::string("ZELKException_open,") + name + ",0," + std::to_string(ECA_ALLOCMEM) +
                                      "," + zelkStatus.asString(ECA_ALLOCMEM) + "," + ca_message(ECA_ALLOCMEM));
            e.groupEx = exceptionsHelper.prepareZELKException_group(name, 0, ECA_ALLOCMEM, kOpenSignature, __LINE__);
            throw e;
        }
        context = ca_current_context();
        if (context == nullptr) {
            // Any channel-access call now would make an implicit non-preemptive context.
            throw groupOpenException(exceptionsHelper, name, status, __LINE__);
        }
    }

    groupHandle = handleHelper.getGroupHandleFromGroupName(name, context);
    // Handle 0 means that no open group was found. Any other value is given back as it is, so
    // opening an open group again makes no new records and does not wait.
    if (groupHandle != 0) {
        return ECA_NORMAL;
    }

    const PVGroup* found = findDefinition(name);
    if (found == nullptr) {
        ZELK_POSITION(kUnit, "/", kOpenSignature);
        zelkStatus.report(EZELK_UNKNOWN_GROUP);
        // An unknown name is returned as a code, while later failures are thrown, so callers must
        // handle both. groupHandle is already 0 here.
        return EZELK_UNKNOWN_GROUP;
    }
    const PVGroup definition = *found;  // the list may change while we open
    const unsigned int npv = definition.pvdata ? definition.npv : 0;  // no member array: no members
    // The array is zeroed, so members not reached yet stay 0 if the open stops halfway, and it has
    // at least one element even for an empty group. A failed open deletes it through abandon.
    // After a successful one it must stay allocated, since its pointer went to the group record.
    unsigned int* const handles = new unsigned int[npv ? npv : 1]();

    // A failed open takes back what it made: member records, their channels, the group.
    auto abandon = [this, handles, npv](const CA_SYNC_GID* id) {
        // The handles are closed first because this reads the array that is deleted last. The id
        // is null when the failure comes before the synchronous group was created.
        closeHandles(handles, npv);
        if (id != nullptr) {
            ConduitGroup::sg.destroy(*id);
        }
        delete[] handles;
    };

    std::unordered_map<std::string, unsigned int> firstIndex;  // name to the first member of that name
    for (unsigned int i = 0; i < npv; ++i) {
        handles[i] = 0;
        const char* pv = definition.pvdata[i].pv;
        const std::unordered_map<std::string, unsigned int>::const_iterator same = firstIndex.find(pv);
        if (same != firstIndex.end()) {
            const unsigned int j = same->second;
            ZELK_POSITION(kUnit, "//", kOpenSignature);
            std::cout << "WARNING: PV " << pv << " AT INDEX [" << i << "] ALREADY EXISTS with handle " << handles[j]
                      << " AT INDEX [" << j << "] " << std::endl;
            std::cout << "WARNING: PV ADDED TO GROUP BUT IS ASSIGNED TO PREVIOUS HANDLE " << std::endl;
            // For the members A, B, A with handles 5 and 6 for the first two, the array becomes 5,
            // 6, 5. The group keeps three entries in the order of its definition, but only two
            // records and two channels exist.
            handles[i] = handles[j];
            continue;
        }
        firstIndex.emplace(pv, i);
        // createHandleWithinGroup writes handles[i] before it creates the channel, so when the
        // channel fails, abandon also finds the record of the member that failed.
        try {
            createHandleWithinGroup(pv, context, handles[i]);
        } catch (ZELKException_pv& e) {
            ZELK_POSITION(kUnit, "//", kOpenSignature);
            std::cout << "Handle               : " << e.handle << std::endl;
            std::cout << "Process Variable (PV): " << e.pv << std::endl;
            std::cout << "Status Code          : " << e.statusCode << std::endl;
            std::cout << "Status Message       : " << e.statusCodeText << std::endl;
            std::cout << "CANNOT ADD PV TO GROUP SINCE UNIQUE ID ALREADY EXISTS " << std::endl;
            abandon(nullptr);
            // The caller gets this one code whatever went wrong with the member; the member's own
            // status code appears only in the lines printed above.
            throw groupOpenException(exceptionsHelper, name, EZELK_HASH_UNIQUEID_EXISTS, __LINE__);
        }
    }

    CA_SYNC_GID id = 0;  // a failed create leaves no value of its own
    status = ConduitGroup::sg.create(&id);

    // Stays 0 unless the group record is accepted, and is tested after the lock has been released,
    // so the clean-up runs without this lock.
    unsigned int opened = 0;
    {
        RegistryLock lock;
        ConduitGroup g(name, context, id, npv, handles);
        if (gs.insert(g).second) {
            opened = g.groupHandle;
        } else {
            // The refused record is a local object whose arrays no registry entry refers to, so
            // these two are freed here. The handle array is left to abandon, which still has to
            // read it.
            delete[] g.mStatus;
            delete[] g.mRule;
        }
    }
    if (opened == 0) {
        abandon(&id);
        throw groupOpenException(exceptionsHelper, name, EZELK_HASH_UNIQUEID_EXISTS, __LINE__);
    }
    groupHandle = opened;

    {
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        for (unsigned int i = 0; i < npv; ++i) {
            zelkConduit_set_by_handle::iterator it = idx.find(handles[i]);
            if (it != idx.end()) {
                // The group handle is known only once the group record is in, so the members
                // receive it in this second pass. A handle shared by two members is simply set
                // twice to the same value.
                idx.modify(it, change_groupHandle(opened));
            }
        }
    }

    // With any other setting the open returns without flushing or waiting, and the connection
    // requests may stay in the send buffer. openGroupNowAndWait can then flush and wait for
    // several groups together.
    if (channelOpenGroupPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
        // Larger groups get longer; the raised time stays for later opens and waits.
        const double t = npv / static_cast<double>(NMEMBER_PER_SEC_SG_PEND_EVENT) + channelOpenGroupPolicy.getDefaultTimeout();
        if (t > channelOpenGroupPolicy.getTimeout()) {
            channelOpenGroupPolicy.setTimeout(t);
        }
        // Taken before the flush, so the time spent flushing counts towards the bound.
        const Clock::time_point t0 = Clock::now();
        channelOpenGroupPolicy.flushSendBufferNow();
        pollUntil([handles, npv] { return membersConnected(handles, npv); }, channelOpenGroupPolicy, t0);
    }
    // Success means that the group and its channels were created, not that every member connected
    // before the time ran out.
    return ECA_NORMAL;
}

int Connect::createHandleWithinGroup(const char* pv, ca_client_context* ccc, unsigned int& handle) {
    // The longest name accepted has PVNAME_SIZE - 1 characters, which leaves room for the
    // terminator. The throw comes before handle is written, so the caller's entry stays 0.
    if (pv == nullptr || std::strlen(pv) >= PVNAME_SIZE) {
        // Cut, the name would open another channel.
        throw exceptionsHelper.prepareZELKException_pv("empty", "empty", 0, nullptr, ECA_BADSTR, kMemberSource,
                                                       __LINE__);
    }
    // Built in place under the lock, where records take their handles.
    auto insert = [&](unsigned int& issued) {
        RegistryLock lock;
        const bool inserted = cs.emplace(pv, ccc, channelRequestPolicyMasterPut, channelRequestPolicyMasterGet,
                                         channelGetActionWhenMonitorPolicyMaster, pyZelkFlag)
                                  .second;
        // Read under the same lock as the emplace, so that a record built by another thread cannot
        // move the counter in between. It is set on a refusal too, which lets the code below look
        // up the holder.
        issued = Conduit::handleNext;
        return inserted;
    };
    unsigned int issued = 0;
    if (!insert(issued)) {
        const unsigned int freeHandle = handleHelper.getNextFreeHandle();
        std::cout << "HANDLE ALREADY IN USE! " << std::endl;
        std::cout << "ISSUING NEW HANDLE FOR PV= " << pv << std::endl;
        std::cout << "Recovering with next free handle which is " << freeHandle << std::endl;
        {
            RegistryLock lock;
            // The counter is set one below the wanted handle because building a record advances
            // it: for a free handle of 12 it becomes 11, and the next record takes 12.
            Conduit::handleNext = freeHandle - 1;
        }
        // There is no third attempt. The holder's data is copied out under the lock, since its
        // record may change or go once the lock is released, and then goes into the exception.
        if (!insert(issued)) {
            std::string holderPv, holderAlias;
            chid holderChid = nullptr;
            {
                RegistryLock lock;
                zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(issued);
                if (it != cs.get<by_handle>().end()) {
                    holderPv = it->pv;
                    holderAlias = it->pvAlias;
                    holderChid = it->channelRegalia.channelID;
                }
            }
            std::cout << " p SECOND - THROWING EXCEPTION FOR PV= " << pv << std::endl;
            std::cout << holderPv << std::endl;
            std::cout << issued << std::endl;
            std::cout << holderChid << std::endl;
            throw exceptionsHelper.prepareZELKException_pv(holderPv.c_str(), holderAlias.c_str(), issued, holderChid,
                                                           EZELK_HASH_UNIQUEID_EXISTS, kMemberSource, __LINE__);
        }
    }

    // Must come before the channel is created: if the code below throws, groupOpen needs this
    // value to close the record that now exists.
    handle = issued;
    chid pCh = nullptr;
    status = createChannelWithinGroup(handle, pv, pCh);
    // A timeout is accepted as long as a channel identifier came back, because the connection may
    // still be made later.
    if ((status == ECA_NORMAL || status == ECA_TIMEOUT) && pCh != nullptr) {
        return ECA_NORMAL;
    }
    std::string name, alias;
    {
        RegistryLock lock;
        zelkConduit_set_by_handle::iterator it = cs.get<by_handle>().find(handle);
        if (it != cs.get<by_handle>().end()) {
            name = it->pv;
            alias = it->pvAlias;
        }
    }
    // A normal or timeout status only gets this far with a null channel, and reporting it would
    // hide the failure, so EZELK_NULLCHID takes its place. Other codes pass through unchanged.
    const int code = (status == ECA_NORMAL || status == ECA_TIMEOUT) ? EZELK_NULLCHID : status;
    throw exceptionsHelper.prepareZELKException_pv(name.c_str(), alias.c_str(), handle, nullptr, code, kMemberSource,
                                                   __LINE__);
}

int Connect::createChannelWithinGroup(unsigned int handle, const char* pv, chid& pCh) {
    static const char* const kSignature =
        "Connect::createChannelWithinGroup(unsigned int _handle, const char * pv, chid &pCh)";
    {
        // The lock covers only the check and the reset of the record. It is released before
        // ca_create_channel, and later changes look the record up again by its handle.
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        zelkConduit_set_by_handle::iterator it = idx.find(handle);
        if (it == idx.end()) {
            return EZELK_INVALID_HANDLE;
        }
        // A kept handle gets its channel again: its next connection counts as a first one. Done
        // before the channel exists, so a connection event cannot come first and be undone.
        if (it->channelRegalia.zelkConnectionState == IZELK_CS_CLOSED) {
            // The whole structure is copied, two fields are changed and it is written back, so the
            // other channel data of a kept record survives.
            ChannelRegalia regalia = it->channelRegalia;
            regalia.zelkConnectionState = IZELK_CS_NEVER_CONN;
            regalia.connectFlag = false;
            idx.modify(it, change_channelRegalia(regalia));
            idx.modify(it, change_status(IZELK_CA_OP_CONN_DOWN));
        }
    }
    // The user argument carries the handle, not the address of the record, so it does not depend
    // on where the record is stored or whether it still exists.
    const int st = ca_create_channel(pv, channelCreatePolicy.getHandler(), handleAsUserArg(handle),
                                     channelCreatePolicy.getPriority(), &pCh);
    status = st;
    // The test is on the channel, not on the status, so a channel that exists is recorded and can
    // be closed later.
    if (pCh != nullptr) {
        changeRecord(handle, change_channelID(pCh));
        ca_replace_access_rights_event(pCh, Connect::callbackHandlerAccessRights);
    }
    if (st != ECA_NORMAL) {
        zelkPositionLine(kUnit, "/", __LINE__, (std::string(kSignature) + " ca_create_channel failed: ").c_str());
        if (st == ECA_EVDISALLOW) {
            zelkPositionLine(kUnit, "/", __LINE__, (std::string(kSignature) + " inappropriate function ").c_str());
        }
        // The failure is also kept in the record, where it can be read by handle after this call.
        // If the record has gone meanwhile, nothing is changed.
        changeRecord(handle, change_status(st));
    }
    return st;
}

// The given time applies to this wait only and passes through boundedSeconds, so 0 or a negative
// value waits about a millisecond. The call returns nothing, so a timeout is not reported.
void Connect::openGroupNowAndWait(double timeout) {
    const double kept = channelOpenGroupPolicy.getTimeout();
    channelOpenGroupPolicy.setTimeout(timeout);
    const Clock::time_point t0 = Clock::now();
    channelOpenGroupPolicy.flushSendBufferNow();
    pollUntil([this] { return handleHelper.allChannelsWithinGroupConnected(); }, channelOpenGroupPolicy, t0);
    // Unlike the timeout, these two settings are not put back to what they were: after this call,
    // groupOpen flushes and waits by itself.
    channelOpenGroupPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
    channelOpenGroupPolicy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
    channelOpenGroupPolicy.setTimeout(kept);
}

void Connect::openGroupNowAndWaitForInputGroups(double timeout, std::vector<unsigned int> gHandles) {
    const double kept = channelOpenGroupPolicy.getTimeout();
    channelOpenGroupPolicy.setTimeout(timeout);
    const Clock::time_point t0 = Clock::now();
    channelOpenGroupPolicy.flushSendBufferNow();
    // The lambda refers to this function's own copy of the handles, which lives until the polling
    // ends.
    pollUntil([this, &gHandles] { return handleHelper.allChannelsWithinGroupConnectedV(gHandles); },
              channelOpenGroupPolicy, t0);
    channelOpenGroupPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
    channelOpenGroupPolicy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
    channelOpenGroupPolicy.setTimeout(kept);
}

// --- closing ---------------------------------------------------------------------------------------

int Connect::groupClose(unsigned int groupHandle) { return groupClose(groupHandle, false, false); }

int Connect::groupClose(unsigned int groupHandle, bool keepGroupName, bool keepHandles) {
    // The name must be fetched while the group record exists, because it is needed after the
    // record is erased to find the definition.
    const std::string name = handleHelper.getGroupNameFromGroupHandle(groupHandle);
    std::vector<unsigned int> members;
    CA_SYNC_GID id = 0;
    bool found = false;
    {
        RegistryLock lock;
        zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
        zelkGroup_set_by_groupHandle::iterator it = idx.find(groupHandle);
        if (it != idx.end()) {
            found = true;
            id = it->groupID;
            if (it->mHandle != nullptr) {
                // The handles are copied because closing runs after the lock is released, and the
                // group's own array is freed further down.
                members.assign(it->mHandle, it->mHandle + it->getNMember());
            }
        }
    }
    if (!found) {
        std::cout << kCloseSignature << " " << name << " NOT FOUND " << std::endl;
        return EZELK_INVALID_GROUP_HANDLE;
    }

    // Each distinct handle is closed once, so members that share one close it once.
    if (keepHandles) {
        closeChannelsKeepHandles(members);
    } else {
        closeHandles(members);
    }

    // A failure here is reported and returned at the end, but does not stop the close: the group
    // record and, unless it is kept, the definition are still removed.
    const int st = ConduitGroup::sg.destroy(id);
    if (st != ECA_NORMAL) {
        ZELK_POSITION(kUnit, "//", kCloseSignature);
        zelkStatus.report(st);
    }

    {
        RegistryLock lock;
        zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
        // Looked up again because the lock was released during the closing, so an iterator from
        // the first search might no longer be valid.
        zelkGroup_set_by_groupHandle::iterator it = idx.find(groupHandle);
        if (it != idx.end()) {
            // The arrays go before the erase because the record holds the pointers to them.
            releaseGroupArrays(*it);
            idx.erase(it);
        }
    }

    // Keeping the definition lets the group be opened again by name; otherwise it must be defined
    // anew first.
    if (!keepGroupName) {
        for (std::vector<PVGroup>::iterator it = PVGroupV.begin(); it != PVGroupV.end(); ++it) {
            if (std::strncmp(it->name, name.c_str(), sizeof it->name) == 0) {
                PVGroupV.erase(it);
                // The erase invalidates the iterator, so the loop must end here. Only the first
                // definition of the name goes, the same one that findDefinition would pick.
                break;
            }
        }
    }
    return st;
}

int Connect::groupClose() {
    const std::vector<PVGroup> definitions = PVGroupV;  // closing erases from the list
    ca_client_context* context = ca_current_context();
    int first = ECA_NORMAL;
    for (const PVGroup& g : definitions) {
        const int st = groupClose(handleHelper.getGroupHandleFromGroupName(g.name, context), false, false);
        // Only the first failure is kept and the loop goes on, so one group that fails does not
        // leave the rest open. Results of normal, X, Y return X, and an empty list returns
        // ECA_NORMAL.
        if (st != ECA_NORMAL && first == ECA_NORMAL) {
            first = st;
        }
    }
    return first;
}
