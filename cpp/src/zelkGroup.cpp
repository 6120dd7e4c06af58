///
/// \file    zelkGroup.cpp
/// \brief   ZELK: reading and writing a whole open group through one synchronous group (attach,
///          fetch, get, set, the self-governing retry), its scalar reads and its monitors.
///
/// The registry lock is held only around single changes of a group or channel record and around
/// each fill from a channel record, never while a synchronous group blocks or a member is
/// verified, prepared or converted.
///
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "zelk.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "zelkGroup";
const char* const kGetSignature = "groupGet( _groupHandle,  &pvgroup)";
const char* const kSetSignature = "groupSet( _groupHandle,  &pvgroup)";
const char* const kAttachSignature = "groupAttach(_groupHandle,  &pvgroup)";
const char* const kFetchSignature = "groupFetch( _groupHandle,  &pvgroup)";

/// Positions in the definition list are 16-bit: searches look at no more entries.
const std::size_t kMaxDefinitions = 65535;

void location(int line, const char* signature) { zelkPositionLine(kUnit, "//", line, signature); }

void warning(int line, const char* signature) {
    std::cout << "WARNING: ";
    location(line, signature);
}

/// One change of the open group's record under the lock.
template <typename Change>
void changeGroup(unsigned int groupHandle, Change change) {
    RegistryLock lock;
    zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
    zelkGroup_set_by_groupHandle::iterator it = idx.find(groupHandle);
    if (it != idx.end()) {
        idx.modify(it, change);
    }
}

bool sameSplit(const ChannelDeviceAttribute& a, const ChannelDeviceAttribute& b) {
    return a.pv == b.pv && a.device == b.device && a.attribute == b.attribute && a.deliminator == b.deliminator;
}

bool hasRecord(unsigned int handle) {
    RegistryLock lock;
    return cs.get<by_handle>().find(handle) != cs.get<by_handle>().end();
}

/// A member's value read afresh: no alarm, no time stamp, status 1.
void startMember(PVDataHolder& m) {
    m.alarmStatus = -1;
    m.alarmSeverity = -1;
    m.ts.secPastEpoch = 0;
    m.ts.nsec = 0;
    m.status = IZELK_NORMAL;
}

/// Starts the turn of members [from, to) in a get or set, under the caller's hold of the registry
/// lock: a member whose handle has no record is marked invalid (started[i] false); otherwise the
/// open group takes the member's rule, and a rule switched off becomes the member's status. The
/// group's status and rule arrays are no index key of the group registry: written in place.
void startTurnsHeld(unsigned int groupHandle, const ConduitGroup& g, PVGroup& pvgroup, unsigned int from,
                    unsigned int to, std::vector<char>& started,
                    std::vector<zelkConduit_set_by_hash::const_iterator>* found = nullptr) {
    const zelkConduit_set_by_hash& records = cs.get<4>();
    const zelkGroup_set_by_groupHandle& groups = gs.get<by_groupHandle>();
    const zelkGroup_set_by_groupHandle::const_iterator git = groups.find(groupHandle);
    const bool open = git != groups.end() && git->mStatus != nullptr && git->mRule != nullptr;
    const unsigned int nMember = open ? git->getNMember() : 0;
    for (unsigned int i = from; i < to; ++i) {
        started[i] = 0;
        PVDataHolder& m = pvgroup.pvdata[i];
        startMember(m);
        const bool write = open && i < nMember;
        const zelkConduit_set_by_hash::const_iterator it = records.find(g.mHandle[i]);
        if (found != nullptr) {
            (*found)[i] = it;
        }
        if (it == records.end()) {
            m.status = EZELK_INVALID_HANDLE;
            if (write) {
                git->mStatus[i] = EZELK_INVALID_HANDLE;
            }
            continue;
        }
        started[i] = 1;
        if (write && m.rule != git->mRule[i]) {
            git->mRule[i] = m.rule;
        }
        if (!m.rule) {
            m.status = IZELK_RULE_FALSE;
        }
        if (write) {
            git->mStatus[i] = m.status;
        }
    }
}

/// The request a member's get asks for: its value type (text for any other) in the class of its
/// wishes, time stamp before alarm.
struct MemberRequestType {
    chtype dbrType;
    ZELKNUM::DBR_TYPE cls;
};

MemberRequestType requestTypeOf(const PVDataHolder& m) {
    const long t = (m.dataType >= ZELK_STRING && m.dataType <= ZELK_DOUBLE) ? m.dataType : ZELK_STRING;
    if (m.hasTS) {
        return {static_cast<chtype>(t + DBR_TIME_STRING), ZELKNUM::DBR_TIME};
    }
    if (m.hasAlarm) {
        return {static_cast<chtype>(t + DBR_STS_STRING), ZELKNUM::DBR_STS};
    }
    return {static_cast<chtype>(t), ZELKNUM::DBR_PRIMITIVE};
}

/// What a group get keeps from call to call on its thread, so that a read allocates nothing: the
/// records its first hold found, and which members the landing hold filled.
struct GroupGetScratch {
    std::vector<zelkConduit_set_by_hash::const_iterator> found;
    std::vector<char> filled;
};

GroupGetScratch& groupGetScratch() {
    thread_local GroupGetScratch s;
    return s;
}

/// Setting the value-get class `cls` (HandleHelper::setZelkDbrTypeHeld) would change record `c`'s
/// request or client description. A group read sets it for every member on every read, and it
/// mostly finds it set: the copies the setter works on are made only when it would write.
bool classChanges(const Conduit& c, ZELKNUM::DBR_TYPE cls) {
    thread_local ChannelRequestMetaData probe;
    const ChannelRequestMetaData* const described[] = {&c.channelRequestMetaDataClient, &c.channelRequestMetaData};
    for (const ChannelRequestMetaData* d : described) {
        probe.dataType = d->dataType;
        probe.setDbrTypesFromZelkDbrType(cls);
        if (probe.zelkDbrType != d->zelkDbrType || probe.dbrDataType != d->dbrDataType) {
            return true;
        }
    }
    return false;
}

/// The get's preparation (Granules::channelPrepareGet) would write nothing to record `c`.
bool preparedAlready(const Conduit& c) {
    ChannelRequestMetaData r = c.channelRequestMetaData;
    return !prepareGetDescription(c, r).writes;
}

/// The put's preparation (Granules::channelPreparePut) would write nothing to record `c`.
bool preparedPutAlready(const Conduit& c) {
    ChannelRequestMetaData r = c.channelRequestMetaPrimitive;
    return !preparePutDescription(c, r).writes;
}

/// A line group a member's turn prints, kept while the registry lock is held.
struct MemberNote {
    enum Kind : unsigned char { INVALID, NOT_VERIFIED, COUNT } kind;
    unsigned int member;
    int status;            // NOT_VERIFIED: the verification's code
    unsigned int from, to; // COUNT: the client count before and after
};

/// The first member failure that is neither success nor a rule switched off becomes the group's
/// status, unless a timed-out group already holds it.
void fold(PVGroup& pvgroup, bool& keep, int memberStatus) {
    if (memberStatus != IZELK_NORMAL && memberStatus != IZELK_RULE_FALSE && !keep) {
        pvgroup.statusGroup = memberStatus;
        keep = true;
    }
}

}  // namespace

// --- helpers ---------------------------------------------------------------------------------------

bool ZELK::openGroup(unsigned int groupHandle, ConduitGroup& g) {
    RegistryLock lock;
    const zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
    zelkGroup_set_by_groupHandle::const_iterator it = idx.find(groupHandle);
    if (it == idx.end()) {
        return false;
    }
    g = *it;
    return true;
}

unsigned int ZELK::memberCount(const ConduitGroup& g, const PVGroup& pvgroup, int line, const char* signature) {
    if (!pvgroup.pvdata || g.mHandle == nullptr) {
        return 0;
    }
    const unsigned int n = g.getNMember();
    if (n == pvgroup.npv) {
        return n;
    }
    location(line, signature);
    std::cout << "A MISMATCH IN THE NUMBER OF GROUP MEMBERS DETECTED " << std::endl;
    std::cout << "CLIENT (pvgroup.npv) CLAIMS " << pvgroup.npv << " CONDUITGROUP OBJECT CLAIMS " << n << std::endl;
    std::cout << "TAKING SMALLER OF THE TWO NUMBERS " << std::endl;
    return std::min(n, pvgroup.npv);
}

void ZELK::reportInvalidMember(int line, const char* signature, unsigned int handle, unsigned int i) {
    warning(line, signature);
    zelkStatus.report(EZELK_INVALID_HANDLE);
    std::cout << "Invalid handle = " << handle << " for groupMember [" << i << "] " << std::endl;
}

int ZELK::runGroup(unsigned int groupHandle, SGDirection d) {
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    return d == SGDirection::GET ? g.get() : g.put();
}

int ZELK::retryGroup(unsigned int groupHandle, SGDirection d, int st, const char* signature) {
    const bool get = d == SGDirection::GET;
    ChannelTimeoutPolicy& p = get ? channelTimeoutPolicySGGet : channelTimeoutPolicySGPut;
    {
        // the working copy starts from the open group's policy, whatever the run's outcome
        ConduitGroup now;
        if (openGroup(groupHandle, now)) {
            p = get ? now.getChannelTimeoutPolicySGGet() : now.getChannelTimeoutPolicySGPut();
        }
    }
    if (st == IZELK_NORMAL) {
        return st;
    }
    const char* const kind = get ? "GET" : "PUT";
    auto store = [groupHandle, get, &p] {
        if (get) {
            changeGroup(groupHandle, change_channelTimeoutPolicySGGet(p));
        } else {
            changeGroup(groupHandle, change_channelTimeoutPolicySGPut(p));
        }
    };
    const double t0 = p.getTimeout();
    if (p.getSelfGoverningTimeout()) {
        warning(__LINE__, signature);
        zelkStatus.report(st);
    }
    if (get && st == ECA_TIMEOUT && p.getSelfGoverningTimeout()) {
        std::cout << "ENABLING AUTO- CORRECTIVE PROCEDURE: ";
        location(__LINE__, signature);
    }
    if (st != ECA_TIMEOUT || !p.getSelfGoverningTimeout() || p.getNtries() == 0) {
        return st;
    }
    unsigned int k = 0;
    do {
        ++k;
        if (get) {
            location(__LINE__, signature);
        } else {
            warning(__LINE__, signature);
            zelkStatus.report(ECA_TIMEOUT);
            location(__LINE__, signature);
        }
        const double next = t0 + k * p.getDeltaTimeout();
        std::cout << "Changing SG " << kind << " timeout from: " << p.getTimeout() << " to: " << next << " seconds"
                  << std::endl;
        p.setTimeout(next);  // kept within the policy's bounds
        store();
        st = runGroup(groupHandle, d);
    } while (st == ECA_TIMEOUT && p.getSelfGoverningTimeout() && k < p.getNtries());

    location(__LINE__, signature);
    std::cout << "No of(additional) tries=" << k << std::endl;
    if (st == ECA_TIMEOUT) {
        std::cout << "is the MAXIMUM allowed as configured through SGTimeoutPolicy! " << std::endl;
        std::cout << "SETTING SELF-GOVERNING TIMEOUT FOR SG " << kind << " OPERATIONS FOR THIS CHANNEL TO FALSE"
                  << std::endl;
        std::cout << "RESTORING TIMEOUT TO ORIGINAL SG " << kind << " VALUE OF: " << t0 << " SECONDS " << std::endl;
        p.setSelfGoverningTimeout(false);
        p.setTimeout(t0);
        store();
    } else if (get) {
        std::cout << "Changed SG GET from intitial " << t0 << " to: " << t0 + k * p.getDeltaTimeout() << " seconds"
                  << std::endl;
    } else {
        location(__LINE__, signature);
        std::cout << "Changed SG PUT from intitial " << t0 << " to: " << t0 + k * p.getDeltaTimeout()
                  << " seconds after " << k << " sg_put calls " << std::endl;
    }
    return st;
}

PVGroup* ZELK::definitionOf(unsigned int groupHandle, int line, const char* signature, int& st) {
    const std::string name = handleHelper.getGroupNameFromGroupHandle(groupHandle);
    st = EZELK_UNKNOWN_GROUP;
    if (name.empty()) {
        return nullptr;
    }
    const std::size_t n = std::min(PVGroupV.size(), kMaxDefinitions);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::strncmp(PVGroupV[i].name, name.c_str(), sizeof PVGroupV[i].name) == 0) {
            st = IZELK_NORMAL;
            return &PVGroupV[i];
        }
    }
    location(line, signature);
    zelkStatus.report(EZELK_UNKNOWN_GROUP);
    return nullptr;
}

// --- fetch and attach -----------------------------------------------------------------------------

int ZELK::groupFetch(unsigned int groupHandle, PVGroup& pvgroup) {
    int st = IZELK_NORMAL;
    const PVGroup* def = definitionOf(groupHandle, __LINE__, kFetchSignature, st);
    if (def == nullptr) {
        return st;
    }
    pvgroup = *def;
    pvgroup.groupHandle = groupHandle;
    return IZELK_NORMAL;
}

int ZELK::groupAttach(unsigned int groupHandle, PVGroup& pvgroup) {
    int st = IZELK_NORMAL;
    PVGroup* def = definitionOf(groupHandle, __LINE__, kAttachSignature, st);
    if (def == nullptr) {
        return st;
    }
    pvgroup = *def;
    pvgroup.statusGroup = IZELK_NORMAL;
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    const unsigned int n = memberCount(g, pvgroup, __LINE__, kAttachSignature);
    std::vector<unsigned int> invalid;  // reported after the hold, in member order
    {
        // Every member in one hold; the device/attribute split is written only when it changed.
        RegistryLock lock;
        zelkConduit_set_by_hash& byHash = cs.get<4>();
        zelkGroup_set_by_groupHandle& groups = gs.get<by_groupHandle>();
        ChannelDeviceAttribute split;
        for (unsigned int i = 0; i < n; ++i) {
            PVDataHolder& m = pvgroup.pvdata[i];
            startMember(m);
            m.hasAlarm = true;
            m.hasTS = true;
            m.rule = true;
            zelkConduit_set_by_hash::iterator it = byHash.find(g.mHandle[i]);
            if (it == byHash.end()) {
                m.status = EZELK_INVALID_HANDLE;
                zelkGroup_set_by_groupHandle::iterator git = groups.find(groupHandle);
                if (git != groups.end()) {
                    groups.modify(git, change_sg_status(EZELK_INVALID_HANDLE, i));
                }
                invalid.push_back(i);
                pvgroup.statusGroup = EZELK_INVALID_HANDLE;
                continue;
            }
            if (!it->channelRegalia.connectFlag && pvgroup.statusGroup == IZELK_NORMAL) {
                pvgroup.statusGroup = it->channelRegalia.zelkConnectionState;
            }
            m.setNelem(it->channelRegalia.nelem);  // grows the value array to the channel's count
            // The split is a function of the name and the delimiter: one made from both is kept.
            const ChannelDeviceAttribute& held = it->channelDeviceAttribute;
            if (held.pv != it->pv || held.deliminator != deviceAttributeDeliminator) {
                split.init(it->pv, deviceAttributeDeliminator);
                if (!sameSplit(split, held)) {
                    byHash.modify(it, change_channelDeviceAttribute(split));
                }
            }
            it->getPVDataHolder(m);
        }
    }
    for (unsigned int i : invalid) {
        reportInvalidMember(__LINE__, kAttachSignature, g.mHandle[i], i);
    }
    // The definition shares the member array and was copied whole above: only the status is new.
    def->statusGroup = pvgroup.statusGroup;
    pvgroup.groupHandle = groupHandle;
    return pvgroup.statusGroup;
}

// --- get -------------------------------------------------------------------------------------------

int ZELK::groupGet(PVGroup& pvgroup) { return groupGet(pvgroup.groupHandle, pvgroup); }

int ZELK::groupGet(unsigned int groupHandle, PVGroup& pvgroup) {
    if (pvgroup.npv == 0 || pvgroup.groupHandle == 0 || !pvgroup.pvdata) {
        const int st = groupAttach(groupHandle, pvgroup);
        if (st != IZELK_NORMAL) {
            return st;
        }
    }
    if (groupHandle != pvgroup.groupHandle) {
        return EZELK_PVGROUP_GROUPHANDLE_MISMATCH;
    }
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    const unsigned int n = memberCount(g, pvgroup, __LINE__, kGetSignature);
    std::vector<char>& started = memberStarted;  // kept from call to call: no allocation per call
    started.assign(n, 0);

    // The lines of a member's turn, printed where the turn is taken or after the hold it was
    // taken in, in member order either way.
    auto printNote = [&](const MemberNote& note) {
        const PVDataHolder& m = pvgroup.pvdata[note.member];
        switch (note.kind) {
        case MemberNote::INVALID:
            reportInvalidMember(__LINE__, kGetSignature, g.mHandle[note.member], note.member);
            break;
        case MemberNote::NOT_VERIFIED:
            reportMemberRefusal(m, kGetSignature, note.status);
            break;
        case MemberNote::COUNT:
            std::cout << "INFO: ";
            location(__LINE__, kGetSignature);
            std::cout << "Changing handleHelper.getNelemClient(handle) to that given in  pvgroup.pvdata[iMember].nelem"
                      << std::endl;
            std::cout << "i.e., From: " << note.from << " To: " << note.to << std::endl;
            break;
        }
    };
    // The preparation step of member i, on its own holds.
    auto prepareRequest = [&](unsigned int i) {
        const int st = zelkGranules.channelPrepareGet(g.mHandle[i]);
        if (st != IZELK_NORMAL) {
            changeGroup(groupHandle, change_sg_status(st, i));
            warning(__LINE__, kGetSignature);
            zelkStatus.report(st);
        }
    };
    // Member i's turn step by step, each step on holds of its own.
    auto memberTurn = [&](unsigned int i) {
        PVDataHolder& m = pvgroup.pvdata[i];
        const unsigned int h = g.mHandle[i];
        const MemberRequestType r = requestTypeOf(m);
        handleHelper.setZelkDbrType(h, r.cls);
        const int st = zelkGranules.channelVerifyGet(h, r.dbrType);
        if (st != IZELK_NORMAL) {
            changeGroup(groupHandle, change_sg_status(st, i));
            printNote({MemberNote::NOT_VERIFIED, i, st, 0, 0});
            return;
        }
        const unsigned int client = handleHelper.getNelemClient(h);
        if (client != m.nelem) {
            printNote({MemberNote::COUNT, i, 0, client, m.nelem});
            handleHelper.setNelem(h, m.nelem);
        }
        prepareRequest(i);
    };

    // The turns in holds over runs of members, with the same writes in the same order. A
    // member whose channel is down with the consistency check due (it asks channel access)
    // takes its turn step by step after the hold, and so does the preparation of one whose
    // request description changes; a new hold starts at the next member.
    std::vector<MemberNote> notes;
    ChannelRequestMetaDataClient client;
    ChannelRequestMetaData request;
    GroupGetScratch& scratch = groupGetScratch();
    scratch.found.resize(n);
    unsigned int i = 0;
    bool first = true;
    while (i < n) {
        enum { NONE, WHOLE_TURN, PREPARATION } rest = NONE;
        {
            RegistryLock lock;
            // The records the starts found hold for the rest of the first hold; a later hold
            // finds them again.
            const bool found = first;
            if (first) {
                startTurnsHeld(groupHandle, g, pvgroup, 0, n, started, &scratch.found);
                first = false;
            }
            const zelkConduit_set_by_hash& records = cs.get<4>();
            const zelkGroup_set_by_groupHandle& groups = gs.get<by_groupHandle>();
            const zelkGroup_set_by_groupHandle::const_iterator git = groups.find(groupHandle);
            for (; i < n; ++i) {
                if (!started[i]) {
                    notes.push_back({MemberNote::INVALID, i, 0, 0, 0});
                    continue;
                }
                PVDataHolder& m = pvgroup.pvdata[i];
                const zelkConduit_set_by_hash::const_iterator it = found ? scratch.found[i] : records.find(g.mHandle[i]);
                if (it == records.end()) {  // closed since an earlier hold: its turn prints so
                    rest = WHOLE_TURN;
                    break;
                }
                const MemberRequestType r = requestTypeOf(m);
                if (classChanges(*it, r.cls)) {
                    HandleHelper::setZelkDbrTypeHeld(*it, r.cls, client, request);
                }
                int st = IZELK_NORMAL;
                if (verifiesGetQuietly(*it)) {
                    // connected and readable: the verification's writes where they change a field
                    zelkGranules.verifiedGetHeld(*it, r.dbrType);
                } else if (!zelkGranules.channelVerifyGetHeld(cs.project<by_handle>(it), r.dbrType, st)) {
                    rest = WHOLE_TURN;  // the class it was given is kept: set again, it changes nothing
                    break;
                }
                if (st != IZELK_NORMAL) {
                    if (git != groups.end() && git->mStatus != nullptr && i < git->getNMember()) {
                        git->mStatus[i] = st;
                    }
                    notes.push_back({MemberNote::NOT_VERIFIED, i, st, 0, 0});
                    continue;
                }
                const unsigned int count = it->channelRequestMetaDataClient.nelem;
                if (count != m.nelem) {
                    notes.push_back({MemberNote::COUNT, i, 0, count, m.nelem});
                    HandleHelper::setNelemHeld(*it, m.nelem, client);
                }
                if (!preparedAlready(*it)) {
                    rest = PREPARATION;
                    break;
                }
            }
        }
        for (const MemberNote& note : notes) {
            printNote(note);
        }
        notes.clear();
        if (rest == WHOLE_TURN) {
            memberTurn(i++);
        } else if (rest == PREPARATION) {
            prepareRequest(i++);
        }
    }


    // The landing hold fills the value record of every member whose record took its reply.
    scratch.filled.assign(n, 0);
    const GroupGetFill fill{groupHandle, pvgroup.pvdata.get(), n, scratch.filled.data()};
    int st = IZELK_NORMAL;
    {
        GroupGetFillScope filling(fill);
        st = retryGroup(groupHandle, SGDirection::GET, runGroup(groupHandle, SGDirection::GET), kGetSignature);
    }

    pvgroup.statusGroup = st;
    bool keep = st == ECA_TIMEOUT;
    // A group that timed out landed no reply: a member whose request went out was not read, and
    // says so with the group's status instead of passing its old data off as read.
    const int unread = st == ECA_TIMEOUT ? st : static_cast<int>(IZELK_NORMAL);
    std::vector<unsigned int> gone;  // members whose record went away, reported after the hold
    const bool allFilled = std::find(scratch.filled.begin(), scratch.filled.end(), 0) == scratch.filled.end();
    if (!allFilled) {
        // The fills and the records' new alarm and stamp in one hold: a callback may change a
        // buffer or replace it on a reconnection.
        RegistryLock lock;
        zelkConduit_set_by_hash& idx = cs.get<4>();
        for (unsigned int i = 0; i < n; ++i) {
            PVDataHolder& m = pvgroup.pvdata[i];
            if (m.status == EZELK_INVALID_HANDLE || scratch.filled[i]) {
                continue;
            }
            const int ms = g.mStatus[i] == IZELK_NORMAL ? unread : g.mStatus[i];
            zelkConduit_set_by_hash::iterator it = idx.find(g.mHandle[i]);
            if (it == idx.end()) {
                gone.push_back(i);
                continue;
            }
            if (ms == IZELK_NORMAL) {
                it->getPVDataHolder(m);  // the name copy writes only a name that differs
                // The four fields in place: none is an index key.
                const short as = m.alarmStatus, sev = m.alarmSeverity;
                const epicsTimeStamp ts = zelkNormalisedTimeStamp(m.ts);
                inPlace(*it, [ms, as, sev, ts](const Conduit& c) {
                    c.status = ms;
                    c.alarmStatus = as;
                    c.alarmSeverity = sev;
                    c.ts = ts;
                });
                m.status = ms;  // the fill read the status before it was written
            } else {
                inPlace(*it, change_status(ms));
                m.status = ms;
                fold(pvgroup, keep, ms);
            }
        }
    }
    for (unsigned int i : gone) {
        reportInvalidMember(__LINE__, kGetSignature, g.mHandle[i], i);
    }
    return pvgroup.statusGroup;
}

// --- set -------------------------------------------------------------------------------------------

int ZELK::groupSet(PVGroup& pvgroup) { return groupSet(pvgroup.groupHandle, pvgroup); }

int ZELK::putUnion(unsigned int handle, const PVDataHolder& m) {
    const ZELK_DATATYPE_UNION* v = m.val.get();
    switch (m.dataType) {
    case ZELK_SHORT:
        return renderShort.put(handle, v, m.dataType);
    case ZELK_FLOAT:
        return renderFloat.put(handle, v, m.dataType);
    case ZELK_ENUM:
        return renderEnum.put(handle, v, m.dataType);
    case ZELK_CHAR:
        return renderChar.put(handle, v, m.dataType);
    case ZELK_LONG:
        return renderLong.put(handle, v, m.dataType);
    case ZELK_DOUBLE:
    default:
        return renderDouble.put(handle, v, m.dataType);  // an unknown type is the converter's to refuse
    }
}

int ZELK::prepareMemberPut(unsigned int h, PVDataHolder& m, const char* signature, unsigned int previous,
                           bool& changed, bool& badBuffer) {
    badBuffer = false;
    int st = zelkGranules.channelVerifyPut(h, m.dataType);
    if (st != IZELK_NORMAL) {
        reportMemberRefusal(m, signature, st);
        return st;
    }
    // Never more elements than the member holds: the converters read that many.
    const unsigned int count = std::min(m.nelem, m.size);
    if (previous != count) {
        changed = true;
        handleHelper.setNelem(h, count);
    }
    st = preparePutRequest(h, m, signature);
    return st != IZELK_NORMAL ? st : convertMemberPut(h, m, signature, badBuffer);
}

void ZELK::reportMemberRefusal(const PVDataHolder& m, const char* signature, int st) {
    warning(__LINE__, signature);
    std::cout << "CHANNEL: " << m.pv << std::endl;
    zelkStatus.report(st);
}

int ZELK::preparePutRequest(unsigned int h, PVDataHolder& m, const char* signature) {
    const int st = zelkGranules.channelPreparePut(h);
    if (st != IZELK_NORMAL) {
        warning(__LINE__, signature);
        zelkStatus.report(st);
        return st;
    }
    chtype putType = TYPENOTCONN;
    readRecord(h, [&putType](const Conduit& c) { putType = c.channelRequestMetaPrimitive.dbrDataType; });
    m.dbrDataType = putType;
    return IZELK_NORMAL;
}

int ZELK::convertMemberPut(unsigned int h, PVDataHolder& m, const char* signature, bool& badBuffer) {
    const chtype putType = m.dbrDataType;
    const ZELK_DATATYPE_UNION* v = m.val.get();
    int st = IZELK_NORMAL;
    switch (static_cast<unsigned long>(putType)) {
    case DBR_STRING:
        // Only texts are parsed as texts; numbers are written as text by their own converter.
        st = m.dataType == ZELK_STRING ? renderString.putString(h, v) : putUnion(h, m);
        break;
    case DBR_SHORT:
        st = renderShort.put(h, v, m.dataType);
        break;
    case DBR_FLOAT:
        st = renderFloat.put(h, v, m.dataType);
        break;
    case DBR_ENUM:
        st = renderEnum.put(h, v, m.dataType);
        break;
    case DBR_CHAR:
        st = renderChar.put(h, v, m.dataType);
        break;
    case DBR_LONG:
        st = renderLong.put(h, v, m.dataType);
        break;
    case DBR_DOUBLE:
        st = renderDouble.put(h, v, m.dataType);
        break;
    default:
        std::cout << "ERROR: ";
        location(__LINE__, signature);
        zelkStatus.report(EZELK_INVALID_SWITCH_CASE);
        std::cout << "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=" << m.dataType << std::endl;
        std::cout << "ABORTING DATA CONVERTION TO LOCAL putBuffer" << std::endl;
        badBuffer = true;
        return EZELK_INVALID_SWITCH_CASE;
    }
    if (st != IZELK_NORMAL) {
        // A value that did not convert is not sent: the buffer holds something else.
        warning(__LINE__, signature);
        std::cout << "CHANNEL: " << m.pv << std::endl;
        zelkStatus.report(st);
    }
    return st;
}

int ZELK::groupSet(unsigned int groupHandle, PVGroup& pvgroup) {
    if (pvgroup.npv == 0 || !pvgroup.pvdata) {  // no member array: nothing to write
        warning(__LINE__, kSetSignature);
        zelkStatus.report(EZELK_EMPTY_GROUP);
        return EZELK_EMPTY_GROUP;
    }
    if (groupHandle != pvgroup.groupHandle) {
        warning(__LINE__, kSetSignature);
        std::cout << "Input groupHandle " << groupHandle << " does not match that within pvgroup "
                  << pvgroup.groupHandle << std::endl;
        std::cout << "groupSet operation NOT attempted. Client clarification required! " << std::endl;
        zelkStatus.report(EZELK_PVGROUP_GROUPHANDLE_MISMATCH);
        return EZELK_PVGROUP_GROUPHANDLE_MISMATCH;
    }
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    const unsigned int n = memberCount(g, pvgroup, __LINE__, kSetSignature);
    // kept from call to call: no allocation per call
    std::vector<unsigned int>& previous = memberPreviousCount;
    std::vector<char>& changed = memberCountChanged;
    previous.assign(n, 0);
    changed.assign(n, 0);
    auto restoreCounts = [&](unsigned int upTo) {
        for (unsigned int i = 0; i < upTo; ++i) {
            if (changed[i]) {
                handleHelper.setNelem(g.mHandle[i], previous[i]);
            }
        }
    };

    // Member by member: a value the converters cannot take ends the set before the later turns.
    // A member's steps up to the conversion take one hold, unless one of them prints or
    // asks channel access: the verification of a channel that is down (the consistency check),
    // a preparation that changes the request description. Those, and the converter, which prints
    // as it works, run as today after the hold.
    enum class Next { VERIFY, REPORT_REFUSAL, PREPARE, CONVERT };
    std::vector<char>& started = memberStarted;
    started.assign(n, 0);
    for (unsigned int i = 0; i < n; ++i) {
        PVDataHolder& m = pvgroup.pvdata[i];
        const unsigned int h = g.mHandle[i];
        int st = IZELK_NORMAL;
        Next next = Next::VERIFY;
        {
        RegistryLock lock;
        startTurnsHeld(groupHandle, g, pvgroup, i, i + 1, started);
        const zelkConduit_set_by_hash& records = cs.get<4>();
        const zelkConduit_set_by_hash::const_iterator it = records.find(h);
        if (started[i] && it != records.end()) {
            previous[i] = it->channelRequestMetaDataClient.nelem;
            if (zelkGranules.channelVerifyPutHeld(cs.project<by_handle>(it), m.dataType, st)) {
                next = Next::REPORT_REFUSAL;
                if (st == IZELK_NORMAL) {
                    // Never more elements than the member holds: the converters read that many.
                    const unsigned int count = std::min(m.nelem, m.size);
                    if (previous[i] != count) {
                        changed[i] = 1;
                        HandleHelper::setNelemHeld(*it, count, channelRequestMetaDataClient);
                    }
                    next = Next::PREPARE;
                    if (preparedPutAlready(*it)) {
                        m.dbrDataType = it->channelRequestMetaPrimitive.dbrDataType;
                        next = Next::CONVERT;
                    }
                }
            }
        }
        }
        if (!started[i]) {
            reportInvalidMember(__LINE__, kSetSignature, h, i);
            continue;
        }
        bool badBuffer = false;
        switch (next) {
        case Next::VERIFY: {
            bool countChanged = false;
            st = prepareMemberPut(h, m, kSetSignature, previous[i], countChanged, badBuffer);
            changed[i] = (changed[i] != 0 || countChanged) ? 1 : 0;
            break;
        }
        case Next::REPORT_REFUSAL:
            reportMemberRefusal(m, kSetSignature, st);
            break;
        case Next::PREPARE:
            st = preparePutRequest(h, m, kSetSignature);
            if (st == IZELK_NORMAL) {
                st = convertMemberPut(h, m, kSetSignature, badBuffer);
            }
            break;
        case Next::CONVERT:
            st = convertMemberPut(h, m, kSetSignature, badBuffer);
            break;
        }
        if (badBuffer) {
            restoreCounts(i + 1);
            return EZELK_INVALID_SWITCH_CASE;
        }
        if (st != IZELK_NORMAL) {
            m.status = st;
            changeGroup(groupHandle, change_sg_status(st, i));
        }
    }

    const int st = retryGroup(groupHandle, SGDirection::PUT, runGroup(groupHandle, SGDirection::PUT), kSetSignature);

    pvgroup.statusGroup = st;
    bool keep = st == ECA_TIMEOUT;
    // Each member's count back and its status into the record in one hold, the lines
    // of members whose record went away after it, in member order.
    std::vector<unsigned int> gone;
    auto reportGone = [&](unsigned int i) { reportInvalidMember(__LINE__, kSetSignature, g.mHandle[i], i); };
    auto closing = [&](unsigned int i, const Conduit* c) {
        PVDataHolder& m = pvgroup.pvdata[i];
        if (c == nullptr) {
            gone.push_back(i);
            return;
        }
        if (changed[i]) {
            HandleHelper::setNelemHeld(*c, previous[i], channelRequestMetaDataClient);
        }
        const int ms = g.mStatus[i];
        inPlace(*c, change_status(ms));
        if (ms != IZELK_NORMAL) {
            m.status = ms;
            fold(pvgroup, keep, ms);
        }
    };
    {
        RegistryLock lock;
        const zelkConduit_set_by_hash& records = cs.get<4>();
        for (unsigned int i = 0; i < n; ++i) {
            if (pvgroup.pvdata[i].status == EZELK_INVALID_HANDLE) {
                continue;
            }
            const zelkConduit_set_by_hash::const_iterator it = records.find(g.mHandle[i]);
            closing(i, it == records.end() ? nullptr : &*it);
        }
    }
    for (unsigned int i : gone) {
        reportGone(i);
    }
    return pvgroup.statusGroup;
}

// --- scalar gets -----------------------------------------------------------------------------------

int ZELK::groupGetPlain(unsigned int groupHandle, PVGroup& pvgroup) {
    groupAttach(groupHandle, pvgroup);
    pvgroup.setHasAlarm(false);
    pvgroup.setHasTS(false);
    return groupGet(groupHandle, pvgroup);
}

int ZELK::groupGetScalar(unsigned int groupHandle, std::string* val, int* statusArray) {
    return groupScalars(groupHandle, val, statusArray, [](PVDataHolder& m) { return m.getAsString(0); });
}

int ZELK::groupGetScalar(unsigned int groupHandle, std::vector<std::string>& valV, std::vector<int>& statusV) {
    static const char* const kSignature =
        "groupGetScalar( _groupHandle, vector<string> &valV, vector<int> &statusV)";
    PVGroup pvgroup;
    const int st = groupGetPlain(groupHandle, pvgroup);
    status = st;
    valV.reserve(valV.size() + pvgroup.npv);
    statusV.reserve(statusV.size() + pvgroup.npv);
    for (unsigned int i = 0; pvgroup.pvdata && i < pvgroup.npv; ++i) {
        PVDataHolder& m = pvgroup.pvdata[i];
        const std::string text = m.getAsString(0);
        std::cout << text << " ts " << m.ts.secPastEpoch << " " << m.ts.nsec << " STATUS " << m.status << " iMember"
                  << i << std::endl;
        valV.push_back(text);
        statusV.push_back(m.status);
    }
    if (st == ECA_TIMEOUT) {
        std::cout << "WARNING: ";
        location(__LINE__, kSignature);
        zelkStatus.report(ECA_TIMEOUT);
        std::cout << "SG TIMEOUT OCCURRED. REVERTING TO ASYNCHRNOUS GET" << std::endl;
        // One fresh get per member, one wait for all of them, then each member's first element as
        // text from its record.
        const std::vector<unsigned int> handles = handleHelper.getHandlesFromWithinGroupV(groupHandle);
        get(handles, statusV);
        waitForBundledEvents(handles, statusV);
        return getCache(handles, valV, statusV);
    }
    return st;
}

// --- monitors --------------------------------------------------------------------------------------

std::vector<unsigned int> ZELK::groupMonitorHandles(const ConduitGroup& g, int line, const char* signature) {
    std::vector<unsigned int> handles;
    handles.reserve(g.getNMember());
    for (unsigned int i = 0; i < g.getNMember(); ++i) {
        const unsigned int h = g.mHandle[i];
        if (hasRecord(h)) {
            handles.push_back(h);
            continue;
        }
        reportInvalidMember(line, signature, h, i);
    }
    return handles;
}

int ZELK::groupMonitorStart(unsigned int groupHandle, std::vector<int>& statusV, std::vector<MonitorPolicy>& mpV) {
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    return monitorStart(groupMonitorHandles(g, __LINE__, "groupMonitorStart(groupHandle, &statusV, &mpV)"), statusV,
                        mpV);
}

int ZELK::groupMonitorStart(unsigned int groupHandle, std::vector<int>& statusV,
                            std::vector<unsigned int>& monitorIDV) {
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    return monitorStart(groupMonitorHandles(g, __LINE__, "groupMonitorStart(groupHandle, &statusV, &monitorIDV)"),
                        statusV, monitorIDV);
}

int ZELK::groupMonitorStop(unsigned int groupHandle, std::vector<int>& statusV) {
    ConduitGroup g;
    if (!openGroup(groupHandle, g)) {
        return EZELK_INVALID_GROUP_HANDLE;
    }
    return monitorStop(groupMonitorHandles(g, __LINE__, "groupMonitorStop(groupHandle, &statusV)"), statusV);
}
