///
/// \file    policyHelper.cpp
/// \brief   PolicyHelper: policies and timeouts of channel records and of open groups.
///
#include "policyHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "defines.h"
#include "global.h"
#include "zelkPosition.h"

namespace {

// Unit label handed to the position reports of this file, so that their output can be traced to
// this helper.
const char* const kUnit = "policyHelper";
const char* const kBlockRule = "------------------------------------------------------";
const char* const kTimeoutsTitle = "---------------------TIMEOUTS---------------------";
const char* const kTableEnd = "--------------------------------------------------";

/// The timeout granted for one side. 0 asks for no change; a NaN is no timeout at all and would
/// slip through every comparison of the clamp, so it keeps the current value (and is reported,
/// since the granted value then differs from the requested one).
double grantTimeout(double requested, double current) {
    // Negative zero compares equal to 0 and also counts as no request. Infinity is neither case
    // and goes on to the clamp.
    if (requested == 0 || std::isnan(requested)) {
        return current;
    }
    return ChannelTimeoutPolicy::clampTimeout(requested);
}

// Decides whether a side is written at all. It parts from grantDiffers on a NaN: that side is
// reported, yet nothing is stored for it.
bool changesSide(double requested) { return requested != 0 && !std::isnan(requested); }

// A request of 0 is never reported, although the granted value is then the current timeout and may
// well differ from 0.
bool grantDiffers(double requested, double granted) { return requested != 0 && !(granted == requested); }

/// Pad width of a timeout table column: what is missing to `width`, never negative.
int padTo(std::size_t width, std::size_t length) {
    // The comparison comes first because the unsigned difference would wrap. A negative result
    // would not mean "no padding" either: printf takes a negative `*` width as left-justify and
    // pads by its absolute value.
    return width > length ? static_cast<int>(width - length) : 0;
}

bool requestKindsInRange(const ChannelRequestPolicy& p) {
    // The upper bound alone is enough, since the cast turns a negative kind such as -1 into
    // 4294967295.
    return static_cast<unsigned int>(p.getWhenToFlushSendBuffer()) <= ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT &&
           static_cast<unsigned int>(p.getWaitKind()) <= ZELKNUM::NO_WAIT &&
           static_cast<unsigned int>(p.getMethodKind()) <= ZELKNUM::WITH_CALLBACK_USER_SUPPLIED;
}

/// Names each kind of a request policy that lies outside its enumeration.
void reportRequestKinds(const ChannelRequestPolicy& p, const char* signature, unsigned int handle,
                        const std::string& name) {
    ZELK_POSITION(kUnit, "/", signature);
    std::cout << "Handle= " << handle << " PV= " << name << std::endl;
    // Separate tests instead of an else chain, so that a policy with two bad kinds gets both named
    // in one report.
    if (static_cast<unsigned int>(p.getWhenToFlushSendBuffer()) > ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT) {
        std::cout << p.getWhenToFlushSendBuffer() << " is an unknown policy!" << std::endl;
        std::cout << "Valid types are: FLUSH_AUTOMATIC (0) or FLUSH_DESIGNATED_TO_CLIENT (1)" << std::endl;
    }
    if (static_cast<unsigned int>(p.getWaitKind()) > ZELKNUM::NO_WAIT) {
        std::cout << p.getWaitKind() << " is an unknown policy!" << std::endl;
        std::cout << "Valid types are: WAIT (0) or NO_WAIT (1)" << std::endl;
    }
    if (static_cast<unsigned int>(p.getMethodKind()) > ZELKNUM::WITH_CALLBACK_USER_SUPPLIED) {
        std::cout << p.getMethodKind() << " is an unknown policy!" << std::endl;
        std::cout << "Valid types are: WITHOUT_CALLBACK (0), WITH_CALLBACK_DEFAULT (1) or "
                     "WITH_CALLBACK_USER_SUPPLIED (2)"
                  << std::endl;
    }
}

bool lacksHandler(const ChannelRequestPolicy& p) {
    // A user-supplied callback without a handler would leave nothing to call. The setters use this
    // test to fall back to the default callback.
    return p.getMethodKind() == ZELKNUM::WITH_CALLBACK_USER_SUPPLIED && p.getHandler() == nullptr;
}

// The line number is a parameter because __LINE__ written in here would give the place of this
// helper and not that of the conflict.
void conflictHead(const char* signature, int line) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid during the call.
    zelkPositionLine(kUnit, "/", line, (std::string(signature) + " Policy Conflict!").c_str());
}

// Prints the closing text of a conflict report. `allChannels` matters for the get side only; a put
// prints the same text in both forms.
void conflictTail(bool isPut, bool allChannels) {
    if (isPut) {
        std::cout << "Changing ChannelRequestPolicyPut BlockingKind from WITH_CALLBACK_USER_SUPPLIED " << std::endl;
    } else if (allChannels) {
        std::cout << "Changing ChannelRequestPolicyGet BlockingKind from WITH_CALLBACK_USER_SUPPLIED " << std::endl;
    } else {
        std::cout << "Changing ChannelRequestPolicyGet methodKind from WITH_CALLBACK_USER_SUPPLIED " << std::endl;
    }
    std::cout << "to WITH_CALLBACK_DEFAULT as user supplied handler is NULL!" << std::endl;
}

// A copy of what one table line needs. With the name held by value, the table can be printed after
// the registry lock has been released.
struct TimeoutRow {
    unsigned int handle;
    std::string name;
    double put;
    double get;
};

}  // namespace

// The two iterators are members used as cursors by nearly every method here, so they are shared
// state of the object: each method sets its cursor anew under a RegistryLock and must not rely on
// where an earlier call left it.
PolicyHelper::PolicyHelper() : itcs(), itgs() {}

// --- registry access ----------------------------------------------------------------------

std::vector<unsigned int> PolicyHelper::channelHandles() {
    // Takes a snapshot of the handles, so that callers can loop over it without holding the lock.
    // A channel may disappear before its turn comes, hence users of the list must cope with a
    // handle that is no longer found.
    std::vector<unsigned int> v;
    RegistryLock lock;
    // Sized under the same hold as the loop, so the count matches what is copied.
    v.reserve(cs.size());
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        v.push_back(itcs->handle);
    }
    return v;
}

std::vector<unsigned int> PolicyHelper::groupHandles() {
    // Group twin of channelHandles, with the same limits on how long the snapshot stays true.
    std::vector<unsigned int> v;
    RegistryLock lock;
    v.reserve(gs.size());
    for (itgs = gs.begin(); itgs != gs.end(); ++itgs) {
        v.push_back(itgs->groupHandle);
    }
    return v;
}

template <typename F>
bool PolicyHelper::readChannel(unsigned int handle, F&& read) {
    // The hold covers both the lookup and the callback. The callback gets a reference into the
    // registry and must copy what it needs, as the record may change or vanish once the lock is
    // released.
    RegistryLock lock;
    itcs = cs.find(handle);
    if (itcs == cs.end()) {
        // The callback is not run for an unknown handle, so variables it would fill keep their
        // former values.
        return false;
    }
    read(*itcs);
    return true;
}

template <typename M>
bool PolicyHelper::modifyChannel(unsigned int handle, M&& change) {
    // Lookup and change share one hold, so the record cannot go away between them.
    RegistryLock lock;
    itcs = cs.find(handle);
    if (itcs == cs.end()) {
        return false;
    }
    // Records are changed through modify() with a function object and not by writing through the
    // iterator, which lets the container keep its indices in step with the record.
    cs.modify(itcs, change);
    return true;
}

template <typename F>
bool PolicyHelper::readGroup(unsigned int groupHandle, F&& read) {
    // Same contract as readChannel, for groups: the reference is good during the callback only,
    // and false means that the callback did not run.
    RegistryLock lock;
    itgs = gs.find(groupHandle);
    if (itgs == gs.end()) {
        return false;
    }
    read(*itgs);
    return true;
}

template <typename M>
bool PolicyHelper::modifyGroup(unsigned int groupHandle, M&& change) {
    // Same contract as modifyChannel, for groups.
    RegistryLock lock;
    itgs = gs.find(groupHandle);
    if (itgs == gs.end()) {
        return false;
    }
    gs.modify(itgs, change);
    return true;
}

template <typename Set>
int PolicyHelper::forAllChannels(Set&& set) {
    // With no channels the loop does not run and the answer is ECA_NORMAL, whatever the arguments
    // were.
    int result = ECA_NORMAL;
    // The lock is not held here; `set` takes it for each channel on its own. Other threads can
    // therefore work on the registry between two channels, and the whole is not one atomic change.
    for (unsigned int h : channelHandles()) {
        const int s = set(h);
        // A failure does not stop the loop, and the last one wins: the results ok, failure A,
        // failure B, ok give B. The kind setters for all channels keep the first failure instead.
        if (s != ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

template <typename Set>
int PolicyHelper::forAllGroups(Set&& set) {
    // Group twin of forAllChannels: every handle of the snapshot is tried and the last failure is
    // returned.
    int result = ECA_NORMAL;
    for (unsigned int gh : groupHandles()) {
        const int s = set(gh);
        if (s != ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

// --- policy records of one channel --------------------------------------------------------

#define ZELK_POLICY_GETTER(NAME, TYPE, FIELD)                                                  \
    int PolicyHelper::NAME(unsigned int handle, TYPE& out) {                                   \
        return readChannel(handle, [&](const Conduit& c) { out = c.FIELD; }) ? ECA_NORMAL     \
                                                                             : EZELK_INVALID_HANDLE; \
    }

// Each getter copies the whole policy out under the lock, so the caller owns an independent copy
// and changing it has no effect until it is handed to the matching setter. For an unknown handle
// `out` is left untouched and EZELK_INVALID_HANDLE is returned without a report.
ZELK_POLICY_GETTER(getChannelGetCacheWaitPolicy, ChannelGetCacheWaitPolicy, channelGetCacheWaitPolicy)
ZELK_POLICY_GETTER(getChannelGetActionWhenMonitorPolicy, ChannelGetActionWhenMonitorPolicy,
                   channelGetActionWhenMonitorPolicy)
ZELK_POLICY_GETTER(getChannelRequestDataTypePolicy, ChannelRequestDataTypePolicy, channelRequestDataTypePolicy)
ZELK_POLICY_GETTER(getChannelRequestPolicyGet, ChannelRequestPolicy, channelRequestPolicyGet)
ZELK_POLICY_GETTER(getChannelRequestPolicyPut, ChannelRequestPolicy, channelRequestPolicyPut)
ZELK_POLICY_GETTER(getChannelTimeoutPolicyGet, ChannelTimeoutPolicy, channelTimeoutPolicyGet)
ZELK_POLICY_GETTER(getChannelTimeoutPolicyPut, ChannelTimeoutPolicy, channelTimeoutPolicyPut)

#undef ZELK_POLICY_GETTER

int PolicyHelper::setChannelTimeoutPolicyGet(unsigned int handle, ChannelTimeoutPolicy ctpg) {
    // Replaces the whole policy, the self-governing flag included. Neither the comparison with the
    // requested value nor the report of setTimeoutSides takes place on this path; use setTimeout
    // to change the time alone.
    return modifyChannel(handle, change_channelTimeoutPolicyGet(ctpg)) ? ECA_NORMAL : EZELK_INVALID_HANDLE;
}

int PolicyHelper::setChannelTimeoutPolicyPut(unsigned int handle, ChannelTimeoutPolicy ctpp) {
    // Put counterpart; it too overwrites timeout and flag together.
    return modifyChannel(handle, change_channelTimeoutPolicyPut(ctpp)) ? ECA_NORMAL : EZELK_INVALID_HANDLE;
}

// --- kind setters ---------------------------------------------------------------------------

template <typename Change>
int PolicyHelper::setKind(unsigned int handle, unsigned int kind, unsigned int maxKind, const char* signature,
                          const char* validTypes, Change&& change) {
    std::string name;
    // The handle is checked before the kind, so a call with both wrong answers
    // EZELK_INVALID_HANDLE. The name is copied here so that the report below can be printed
    // without the lock.
    if (!readChannel(handle, [&](const Conduit& c) { name = c.pv; })) {
        return EZELK_INVALID_HANDLE;
    }
    // Checked as unsigned: a negative kind is as unknown as a large one.
    if (kind > maxKind) {
        ZELK_POSITION(kUnit, "/", signature);
        std::cout << "Handle= " << handle << " PV= " << name << std::endl;
        std::cout << kind << " is an unknown policy!" << std::endl;
        std::cout << validTypes << std::endl;
        // Leaves before any change: the channel keeps its former policy.
        return EZELK_INVALID_ZELKNUM_POLICY_TYPE;
    }
    // Looks the handle up again, since the lock was released after the name was read. A channel
    // removed in between shows up as an invalid handle.
    return modifyChannel(handle, change) ? ECA_NORMAL : EZELK_INVALID_HANDLE;
}

int PolicyHelper::setChannelGetCacheWaitPolicy(unsigned int handle, ChannelGetCacheWaitPolicy cwp) {
    // The highest enumerator serves as the limit, so kinds 0 to 2 pass. Whoever adds a kind must
    // raise this limit and extend the text of valid types along with it.
    return setKind(handle, static_cast<unsigned int>(cwp.getWaitKind()), ZELKNUM::GET_CACHE_WAIT,
                   "policyHelper:setChannelGetCacheWaitPolicy(handle, ChannelGetCacheWaitPolicy cwp)",
                   "Valid types are GET_CACHE_NO_CHECK(0) GET_CACHE_NO_WAIT(1) or  GET_CACHE_WAIT(2)",
                   change_channelGetCacheWaitPolicy(cwp));
}

int PolicyHelper::setChannelGetActionWhenMonitorPolicy(unsigned int handle, ChannelGetActionWhenMonitorPolicy awmp) {
    // Only 0 and 1 pass. A kind of 2 is reported with the handle and the PV name and is not
    // stored.
    return setKind(handle, static_cast<unsigned int>(awmp.getActionKind()), ZELKNUM::GET_FROM_IOC,
                   "policyHelper::setChannelGetActionWhenMonitorPolicy(handle, ChannelGetActionWhenMonitorPolicy  "
                   "awmp)",
                   "Valid types are: GET_FROM_CACHE (0) or GET_FROM_IOC (1)",
                   change_channelGetActionWhenMonitorPolicy(awmp));
}

int PolicyHelper::setChannelRequestDataTypePolicy(unsigned int handle, ChannelRequestDataTypePolicy crdtp) {
    // Same route through setKind, with LOWEST_DATATYPE (1) as the limit.
    return setKind(handle, static_cast<unsigned int>(crdtp.getRequestKind()), ZELKNUM::LOWEST_DATATYPE,
                   "policyHelper::setChannelRequestDataTypePolicy(handle, ChannelRequestDataTypePolicy  crdtp)",
                   "Valid types are: NATIVE_DATATYPE (0) or LOWEST_DATATYPE (1)",
                   change_channelRequestDataTypePolicy(crdtp));
}

// The forms for all channels answer the first failure, as the per-handle form reports each.
int PolicyHelper::setChannelGetCacheWaitPolicy(ChannelGetCacheWaitPolicy cwp) {
    // Stays ECA_NORMAL when there are no channels, even for an unknown kind, because the kind is
    // checked in the call per handle.
    int result = ECA_NORMAL;
    for (unsigned int h : channelHandles()) {
        const int s = setChannelGetCacheWaitPolicy(h, cwp);
        // The second test keeps the first failure. The loop still goes on, so one channel that has
        // vanished does not keep the rest from getting the policy.
        if (s != ECA_NORMAL && result == ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

int PolicyHelper::setChannelGetActionWhenMonitorPolicy(ChannelGetActionWhenMonitorPolicy awmp) {
    // Works as the cache wait form does: all handles are tried, and an unknown kind is reported
    // once per channel.
    int result = ECA_NORMAL;
    for (unsigned int h : channelHandles()) {
        const int s = setChannelGetActionWhenMonitorPolicy(h, awmp);
        if (s != ECA_NORMAL && result == ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

int PolicyHelper::setChannelRequestDataTypePolicy(ChannelRequestDataTypePolicy crdtp) {
    // As above. Each channel is locked and changed by itself, so for a while some channels have
    // the new policy and others the old one.
    int result = ECA_NORMAL;
    for (unsigned int h : channelHandles()) {
        const int s = setChannelRequestDataTypePolicy(h, crdtp);
        if (s != ECA_NORMAL && result == ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

// --- request policies -----------------------------------------------------------------------

int PolicyHelper::setRequestPolicy(unsigned int handle, ChannelRequestPolicy crp, bool isPut) {
    std::string name;
    // Serves two ends: it rejects an unknown handle before anything is printed, and it fetches the
    // name for the reports.
    if (!readChannel(handle, [&](const Conduit& c) { name = c.pv; })) {
        return EZELK_INVALID_HANDLE;
    }
    // A kind outside its enumeration would steer the request engine into no defined branch.
    if (!requestKindsInRange(crp)) {
        reportRequestKinds(crp,
                           isPut ? "PolicyHelper::setChannelRequestPolicyPut(unsigned int handle, ChannelRequestPolicy "
                                   "crpp)"
                                 : "policyHelper::setChannelRequestPolicyGet(unsigned int handle, ChannelRequestPolicy "
                                   "crpg)",
                           handle, name);
        return EZELK_INVALID_ZELKNUM_POLICY_TYPE;
    }
    // From here on the policy will be stored; `result` only tells whether it had to be altered
    // first.
    int result = ECA_NORMAL;
    if (lacksHandler(crp)) {
        if (isPut) {
            conflictHead("PolicyHelper::getChannelRequestPolicyPut(unsigned int handle, ChannelMethodRequesyPolicy crpp)",
                         __LINE__);
        } else {
            conflictHead("policyHelper::setChannelRequestPolicyGet(unsigned int handle, ChannelRequestPolicy crpg)",
                         __LINE__);
        }
        std::cout << "Handle= " << handle << " PV= " << name << std::endl;
        conflictTail(isPut, false);
        // crp is a by-value parameter, so the caller's own policy object keeps its method kind.
        // The caller learns of the change through the return code and the printed text.
        crp.setMethodKind(ZELKNUM::WITH_CALLBACK_DEFAULT);
        // Not a refusal: the policy is still stored below, with the default callback. A caller
        // that takes every code other than ECA_NORMAL for "nothing changed" would be wrong here.
        result = IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT;
    }
    const bool stored = isPut ? modifyChannel(handle, change_channelRequestPolicyPut(crp))
                              : modifyChannel(handle, change_channelRequestPolicyGet(crp));
    // A handle that vanished since the first lookup outranks the conflict code, as nothing was
    // stored then.
    return stored ? result : EZELK_INVALID_HANDLE;
}

int PolicyHelper::setRequestPolicyAll(ChannelRequestPolicy crp, bool isPut) {
    // One snapshot serves both the report and the loop, so the channel named in the messages is
    // also the first to be changed.
    const std::vector<unsigned int> handles = channelHandles();
    // Guards front() below, which must not be called on an empty vector. It also means that
    // without channels the policy is not examined at all.
    if (handles.empty()) {
        return ECA_NORMAL;
    }
    std::string firstName;
    const unsigned int first = handles.front();
    // The result is not needed: if the first channel has just gone, the name merely stays empty in
    // the messages.
    readChannel(first, [&](const Conduit& c) { firstName = c.pv; });
    // Checked once for all channels, since the same policy goes to each. This gives a single
    // report, with the first channel standing for the rest, and no channel is changed when a kind
    // is refused.
    if (!requestKindsInRange(crp)) {
        reportRequestKinds(crp,
                           isPut ? "PolicyHelper::setChannelRequestPolicyPut(ChannelRequestPolicy crpp)"
                                 : "policyHelper::setChannelRequestPolicyGet(ChannelRequestPolicy crpg)",
                           first, firstName);
        return EZELK_INVALID_ZELKNUM_POLICY_TYPE;
    }
    int result = ECA_NORMAL;
    // Resolved once before the loop, so every channel gets the same corrected copy and the
    // conflict is printed one time only.
    if (lacksHandler(crp)) {
        if (isPut) {
            conflictHead("PolicyHelper::getChannelRequestPolicyPut(ChannelMethodRequesyPolicy crpp)", __LINE__);
            std::cout << "Handle= " << first << " PV= " << firstName << std::endl;
        } else {
            std::cout << "Handle= " << first << " PV= " << firstName << std::endl;
            conflictHead("policyHelper::setChannelRequestPolicyGet(ChannelRequestPolicy crpg)", __LINE__);
        }
        conflictTail(isPut, true);
        crp.setMethodKind(ZELKNUM::WITH_CALLBACK_DEFAULT);
        result = IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT;
    }
    // A channel removed since the snapshot is passed over, and this does not show in the result,
    // unlike in setRequestPolicy, which returns EZELK_INVALID_HANDLE.
    for (unsigned int h : handles) {
        if (isPut) {
            modifyChannel(h, change_channelRequestPolicyPut(crp));
        } else {
            modifyChannel(h, change_channelRequestPolicyGet(crp));
        }
    }
    return result;
}

int PolicyHelper::setChannelRequestPolicyGet(unsigned int handle, ChannelRequestPolicy crpg) {
    // The flag picks the side: false stores into the get policy and true into the put policy. It
    // also selects the message texts.
    return setRequestPolicy(handle, crpg, false);
}
int PolicyHelper::setChannelRequestPolicyGet(ChannelRequestPolicy crpg) { return setRequestPolicyAll(crpg, false); }
int PolicyHelper::setChannelRequestPolicyPut(unsigned int handle, ChannelRequestPolicy crpp) {
    return setRequestPolicy(handle, crpp, true);
}
int PolicyHelper::setChannelRequestPolicyPut(ChannelRequestPolicy crpp) { return setRequestPolicyAll(crpp, true); }

// --- timeouts ---------------------------------------------------------------------------------

int PolicyHelper::setTimeoutSides(bool group, unsigned int handle, double p, double g) {
    // Common body for channels and groups. It works in three steps: copy the current state,
    // compute and report the granted values without the lock, then take the lock again and store.
    std::string name;
    ChannelTimeoutPolicy put;
    ChannelTimeoutPolicy get;
    const bool found =
        group ? readGroup(handle,
                          [&](const ConduitGroup& r) {
                              name = r.groupName;
                              put = r.getChannelTimeoutPolicySGPut();
                              get = r.getChannelTimeoutPolicySGGet();
                          })
              : readChannel(handle, [&](const Conduit& c) {
                    name = c.pv;
                    put = c.channelTimeoutPolicyPut;
                    get = c.channelTimeoutPolicyGet;
                });
    if (!found) {
        const int code = group ? EZELK_INVALID_GROUP_HANDLE : EZELK_INVALID_HANDLE;
        // Only this first lookup reports the bad handle; the one under the second lock just
        // returns the code.
        zelkStatus.report(code);
        return code;
    }

    // With p = 0 and g = 5 the put side gets its current timeout back, counts as unchanged and is
    // not written, while the get side becomes 5 if that lies within the limits, with no message.
    const double grantedPut = grantTimeout(p, put.getTimeout());
    const double grantedGet = grantTimeout(g, get.getTimeout());
    const bool putDiffers = grantDiffers(p, grantedPut);
    const bool getDiffers = grantDiffers(g, grantedGet);
    // Printing happens before the lock is taken, so slow console output does not hold up other
    // users of the registry.
    if (putDiffers || getDiffers) {
        std::cout << kBlockRule << std::endl;
        if (group) {
            ZELK_POSITION(kUnit, "/", "PolicyHelper::setSGTimeout(unsigned int _handle, double p, double g)");
            std::cout << "Synch. Group = " << name << " Handle = " << handle
                      << ": Requested timeout is not within allowed limits" << std::endl;
        } else {
            ZELK_POSITION(kUnit, "/", "PolicyHelper::setTimeout(unsigned int _handle, double p, double g)");
            std::cout << "PV = " << name << " Handle = " << handle
                      << ": Requested timeout is not within allowed limits" << std::endl;
        }
        // Each side is listed only if its own value was altered; the other may have been granted
        // as requested.
        if (putDiffers) {
            std::cout << "Timeout Granted (Requested) for put operation = " << grantedPut << " (" << p << ")"
                      << std::endl;
        }
        if (getDiffers) {
            std::cout << "Timeout Granted (Requested) for get operation = " << grantedGet << " (" << g << ")"
                      << std::endl;
        }
        std::cout << kBlockRule << std::endl;
    }

    // One hold for both sides; each policy is re-read under it so that no field a callback
    // changed in the meantime is overwritten.
    RegistryLock lock;
    if (group) {
        // The cursor from the first lookup cannot be reused: the lock was released, and the record
        // may have been removed since then.
        itgs = gs.find(handle);
        if (itgs == gs.end()) {
            return EZELK_INVALID_GROUP_HANDLE;
        }
        // A clamped request passes this test and is stored with its granted value. Requests of 0
        // and NaN do not, so those sides are not touched.
        if (changesSide(p)) {
            ChannelTimeoutPolicy np = itgs->getChannelTimeoutPolicySGPut();
            np.setTimeout(grantedPut);
            gs.modify(itgs, change_channelTimeoutPolicySGPut(np));
        }
        if (changesSide(g)) {
            ChannelTimeoutPolicy np = itgs->getChannelTimeoutPolicySGGet();
            np.setTimeout(grantedGet);
            gs.modify(itgs, change_channelTimeoutPolicySGGet(np));
        }
    } else {
        // Same sequence as for groups, on the policies of the channel record.
        itcs = cs.find(handle);
        if (itcs == cs.end()) {
            return EZELK_INVALID_HANDLE;
        }
        if (changesSide(p)) {
            ChannelTimeoutPolicy np = itcs->channelTimeoutPolicyPut;
            np.setTimeout(grantedPut);
            cs.modify(itcs, change_channelTimeoutPolicyPut(np));
        }
        if (changesSide(g)) {
            ChannelTimeoutPolicy np = itcs->channelTimeoutPolicyGet;
            np.setTimeout(grantedGet);
            cs.modify(itcs, change_channelTimeoutPolicyGet(np));
        }
    }
    // Also the answer when a request was clamped or was a NaN. To find out what is in force, the
    // caller has to ask getTimeout.
    return ECA_NORMAL;
}

// In this family of overloads the type of the first argument decides: an unsigned int is a handle
// and a double is a timeout for all channels. Keep handle variables unsigned, or another form may
// be chosen.
int PolicyHelper::setTimeout(unsigned int handle, double p, double g) { return setTimeoutSides(false, handle, p, g); }
int PolicyHelper::setTimeout(double p, double g) {
    // A request outside the limits is clamped and reported for each channel in turn, so the output
    // grows with the number of channels.
    return forAllChannels([&](unsigned int h) { return setTimeout(h, p, g); });
}
int PolicyHelper::setTimeout(unsigned int handle, double t) { return setTimeout(handle, t, t); }
int PolicyHelper::setTimeout(double t) { return setTimeout(t, t); }
// The 0.0 for the other side means "leave it as it is"; it does not set that timeout to zero.
int PolicyHelper::setTimeoutPut(unsigned int handle, double t) { return setTimeout(handle, t, 0.0); }
int PolicyHelper::setTimeoutPut(double t) { return setTimeout(t, 0.0); }
int PolicyHelper::setTimeoutGet(unsigned int handle, double t) { return setTimeout(handle, 0.0, t); }
int PolicyHelper::setTimeoutGet(double t) { return setTimeout(0.0, t); }

// Group forms mirror the channel forms and act on the timeouts of the group record; the timeouts
// stored in the channel records are not touched here.
int PolicyHelper::setSGTimeout(unsigned int gh, double p, double g) { return setTimeoutSides(true, gh, p, g); }
int PolicyHelper::setSGTimeout(double p, double g) {
    return forAllGroups([&](unsigned int gh) { return setSGTimeout(gh, p, g); });
}
int PolicyHelper::setSGTimeout(unsigned int gh, double t) { return setSGTimeout(gh, t, t); }
int PolicyHelper::setSGTimeout(double t) { return setSGTimeout(t, t); }
// As with channels, 0.0 leaves the other side of the group alone.
int PolicyHelper::setSGTimeoutPut(unsigned int gh, double t) { return setSGTimeout(gh, t, 0.0); }
int PolicyHelper::setSGTimeoutPut(double t) { return setSGTimeout(t, 0.0); }
int PolicyHelper::setSGTimeoutGet(unsigned int gh, double t) { return setSGTimeout(gh, 0.0, t); }
int PolicyHelper::setSGTimeoutGet(double t) { return setSGTimeout(0.0, t); }

int PolicyHelper::getTimeout(unsigned int handle, double& timeoutPut, double& timeoutGet) {
    // Both values are read under one hold, so they belong together. For an unknown handle both
    // outputs keep what the caller had in them.
    if (!readChannel(handle, [&](const Conduit& c) {
            timeoutPut = c.channelTimeoutPolicyPut.getTimeout();
            timeoutGet = c.channelTimeoutPolicyGet.getTimeout();
        })) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

int PolicyHelper::getTimeout(unsigned int handle, double& timeout) {
    // Locals take the values so that `timeout` is written only on success.
    double p = 0;
    double g = 0;
    const int s = getTimeout(handle, p, g);
    if (s == ECA_NORMAL) {
        // One number for two sides: the longer one, so put 2 and get 5 give 5.
        timeout = std::max(p, g);
    }
    return s;
}

int PolicyHelper::getTimeoutPut(unsigned int handle, double& timeout) {
    // Takes the side that was not asked for and is dropped. On failure `timeout` is left as it
    // was.
    double g = 0;
    return getTimeout(handle, timeout, g);
}

int PolicyHelper::getTimeoutGet(unsigned int handle, double& timeout) {
    double p = 0;
    return getTimeout(handle, p, timeout);
}

int PolicyHelper::getSGTimeout(unsigned int gh, double& timeoutPut, double& timeoutGet) {
    // The group getters return policies, from which the time is read while the lock is held. An
    // unknown group leaves the outputs alone.
    if (!readGroup(gh, [&](const ConduitGroup& r) {
            timeoutPut = r.getChannelTimeoutPolicySGPut().getTimeout();
            timeoutGet = r.getChannelTimeoutPolicySGGet().getTimeout();
        })) {
        zelkStatus.report(EZELK_INVALID_GROUP_HANDLE);
        return EZELK_INVALID_GROUP_HANDLE;
    }
    return ECA_NORMAL;
}

int PolicyHelper::getSGTimeout(unsigned int gh, double& timeout) {
    double p = 0;
    double g = 0;
    const int s = getSGTimeout(gh, p, g);
    if (s == ECA_NORMAL) {
        // The longer of both sides, as for a channel.
        timeout = std::max(p, g);
    }
    return s;
}

int PolicyHelper::getSGTimeoutPut(unsigned int gh, double& timeout) {
    // Throwaway for the get side.
    double g = 0;
    return getSGTimeout(gh, timeout, g);
}

int PolicyHelper::getSGTimeoutGet(unsigned int gh, double& timeout) {
    double p = 0;
    return getSGTimeout(gh, p, timeout);
}

int PolicyHelper::getSelfGoverningTimeout(unsigned int handle, bool& sgPut, bool& sgGet) {
    if (!readChannel(handle, [&](const Conduit& c) {
            sgPut = c.channelTimeoutPolicyPut.getSelfGoverningTimeout();
            sgGet = c.channelTimeoutPolicyGet.getSelfGoverningTimeout();
        })) {
        // Unlike the timeout getters, this one gives its outputs a definite value on failure: both
        // flags read false, which cannot be told from a real false without looking at the return
        // code.
        sgPut = false;
        sgGet = false;
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

int PolicyHelper::getSGSelfGoverningTimeout(unsigned int gh, bool& sgPut, bool& sgGet) {
    if (!readGroup(gh, [&](const ConduitGroup& r) {
            sgPut = r.getChannelTimeoutPolicySGPut().getSelfGoverningTimeout();
            sgGet = r.getChannelTimeoutPolicySGGet().getSelfGoverningTimeout();
        })) {
        // As for channels, a failed lookup clears both flags.
        sgPut = false;
        sgGet = false;
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

int PolicyHelper::getTimeoutMin(double& timeoutPut, double& timeoutGet) {
    RegistryLock lock;
    // With no channels there is no smallest value, so the default is given. Otherwise the start
    // value of the search would be passed off as a result.
    if (cs.empty()) {
        timeoutPut = timeoutGet = DEFAULT_TIMEOUT_PEND_IO;
        return ECA_NORMAL;
    }
    // Starting from the upper limit lets the first smaller timeout take over.
    timeoutPut = timeoutGet = TIMEOUT_PEND_IO_MAX;
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        // Put and get are searched separately, so the two results may come from different
        // channels: (2, 9) and (7, 3) give put 2 and get 3.
        timeoutPut = std::min(timeoutPut, itcs->channelTimeoutPolicyPut.getTimeout());
        timeoutGet = std::min(timeoutGet, itcs->channelTimeoutPolicyGet.getTimeout());
    }
    return ECA_NORMAL;
}

int PolicyHelper::getTimeoutMax(double& timeoutPut, double& timeoutGet) {
    RegistryLock lock;
    if (cs.empty()) {
        timeoutPut = timeoutGet = DEFAULT_TIMEOUT_PEND_IO;
        return ECA_NORMAL;
    }
    // Mirror image of the minimum: starts at the lower limit and rises. The channels (2, 9) and
    // (7, 3) give put 7 and get 9.
    timeoutPut = timeoutGet = TIMEOUT_PEND_IO_MIN;
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        timeoutPut = std::max(timeoutPut, itcs->channelTimeoutPolicyPut.getTimeout());
        timeoutGet = std::max(timeoutGet, itcs->channelTimeoutPolicyGet.getTimeout());
    }
    return ECA_NORMAL;
}

int PolicyHelper::getTimeoutRange(double& minPut, double& maxPut, double& minGet, double& maxGet) {
    // Minimum and maximum are taken under separate holds, so a timeout set between the two calls
    // can be seen by the second one only.
    const int a = getTimeoutMin(minPut, minGet);
    const int b = getTimeoutMax(maxPut, maxGet);
    return a != ECA_NORMAL ? a : b;
}

int PolicyHelper::getSGTimeoutMin(double& timeoutPut, double& timeoutGet) {
    RegistryLock lock;
    // Groups have a default of their own, DEFAULT_TIMEOUT_SG_PEND_IO, which is used when no group
    // exists.
    if (gs.empty()) {
        timeoutPut = timeoutGet = DEFAULT_TIMEOUT_SG_PEND_IO;
        return ECA_NORMAL;
    }
    // The search limits, by contrast, are the same constants as for channels.
    timeoutPut = timeoutGet = TIMEOUT_PEND_IO_MAX;
    for (itgs = gs.begin(); itgs != gs.end(); ++itgs) {
        timeoutPut = std::min(timeoutPut, itgs->getChannelTimeoutPolicySGPut().getTimeout());
        timeoutGet = std::min(timeoutGet, itgs->getChannelTimeoutPolicySGGet().getTimeout());
    }
    return ECA_NORMAL;
}

int PolicyHelper::getSGTimeoutMax(double& timeoutPut, double& timeoutGet) {
    RegistryLock lock;
    // The same default as in getSGTimeoutMin, so the range without groups has equal ends.
    if (gs.empty()) {
        timeoutPut = timeoutGet = DEFAULT_TIMEOUT_SG_PEND_IO;
        return ECA_NORMAL;
    }
    timeoutPut = timeoutGet = TIMEOUT_PEND_IO_MIN;
    for (itgs = gs.begin(); itgs != gs.end(); ++itgs) {
        timeoutPut = std::max(timeoutPut, itgs->getChannelTimeoutPolicySGPut().getTimeout());
        timeoutGet = std::max(timeoutGet, itgs->getChannelTimeoutPolicySGGet().getTimeout());
    }
    return ECA_NORMAL;
}

int PolicyHelper::getSGTimeoutRange(double& minPut, double& maxPut, double& minGet, double& maxGet) {
    // Two holds here as well; see getTimeoutRange.
    const int a = getSGTimeoutMin(minPut, minGet);
    const int b = getSGTimeoutMax(maxPut, maxGet);
    return a != ECA_NORMAL ? a : b;
}

int PolicyHelper::setTimeoutToDefault(unsigned int handle) {
    // Held from the lookup to the last change, so no other holder of the lock sees one side reset
    // and the other not.
    RegistryLock lock;
    itcs = cs.find(handle);
    if (itcs == cs.end()) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }
    // Works on copies of the full policies, so fields that setTimeoutToDefault of the policy does
    // not touch are written back with their current values.
    ChannelTimeoutPolicy put = itcs->channelTimeoutPolicyPut;
    ChannelTimeoutPolicy get = itcs->channelTimeoutPolicyGet;
    put.setTimeoutToDefault();
    get.setTimeoutToDefault();
    cs.modify(itcs, change_channelTimeoutPolicyPut(put));
    cs.modify(itcs, change_channelTimeoutPolicyGet(get));
    return ECA_NORMAL;
}

int PolicyHelper::setTimeoutToDefault() {
    // Resets channel after channel, each under its own hold. The result is the last failure, or
    // ECA_NORMAL if there was none.
    return forAllChannels([&](unsigned int h) { return setTimeoutToDefault(h); });
}

int PolicyHelper::setSGTimeoutToDefault(unsigned int gh) {
    RegistryLock lock;
    itgs = gs.find(gh);
    if (itgs == gs.end()) {
        zelkStatus.report(EZELK_INVALID_GROUP_HANDLE);
        return EZELK_INVALID_GROUP_HANDLE;
    }
    // Same copy, reset and write back as for a channel, on the two policies of the group.
    ChannelTimeoutPolicy put = itgs->getChannelTimeoutPolicySGPut();
    ChannelTimeoutPolicy get = itgs->getChannelTimeoutPolicySGGet();
    put.setTimeoutToDefault();
    get.setTimeoutToDefault();
    gs.modify(itgs, change_channelTimeoutPolicySGPut(put));
    gs.modify(itgs, change_channelTimeoutPolicySGGet(get));
    return ECA_NORMAL;
}

int PolicyHelper::setSGTimeoutToDefault() {
    return forAllGroups([&](unsigned int gh) { return setSGTimeoutToDefault(gh); });
}

// --- self-governing flags ---------------------------------------------------------------------

namespace {
// Bit masks, so that one test per side is enough: BOTH_SIDES (3) has the bits of PUT_SIDE (1) and
// GET_SIDE (2) set and takes both branches.
enum Sides { PUT_SIDE = 1, GET_SIDE = 2, BOTH_SIDES = 3 };
}  // namespace

// Generates a setter for the chosen sides. The policy is read, changed and stored under one hold,
// so the flag changes while the timeout stored beside it is kept. An unknown handle is reported
// and nothing is changed.
#define ZELK_SELF_GOVERNING_SETTER(NAME, SIDES)                                 \
    int PolicyHelper::NAME(unsigned int handle, bool sg) {                      \
        RegistryLock lock;                                                      \
        itcs = cs.find(handle);                                                 \
        if (itcs == cs.end()) {                                                 \
            zelkStatus.report(EZELK_INVALID_HANDLE);                            \
            return EZELK_INVALID_HANDLE;                                        \
        }                                                                       \
        if ((SIDES) & PUT_SIDE) {                                               \
            ChannelTimeoutPolicy p = itcs->channelTimeoutPolicyPut;             \
            p.setSelfGoverningTimeout(sg);                                      \
            cs.modify(itcs, change_channelTimeoutPolicyPut(p));                 \
        }                                                                       \
        if ((SIDES) & GET_SIDE) {                                               \
            ChannelTimeoutPolicy p = itcs->channelTimeoutPolicyGet;             \
            p.setSelfGoverningTimeout(sg);                                      \
            cs.modify(itcs, change_channelTimeoutPolicyGet(p));                 \
        }                                                                       \
        return ECA_NORMAL;                                                      \
    }

// The first setter treats both sides in one hold; the other two leave the opposite side as it is.
ZELK_SELF_GOVERNING_SETTER(setSelfGoverningTimeout, BOTH_SIDES)
ZELK_SELF_GOVERNING_SETTER(setSelfGoverningTimeoutPut, PUT_SIDE)
ZELK_SELF_GOVERNING_SETTER(setSelfGoverningTimeoutGet, GET_SIDE)

#undef ZELK_SELF_GOVERNING_SETTER

#define ZELK_SG_SELF_GOVERNING_SETTER(NAME, SIDES)                              \
    int PolicyHelper::NAME(unsigned int gh, bool sg) {                          \
        RegistryLock lock;                                                      \
        itgs = gs.find(gh);                                                     \
        if (itgs == gs.end()) {                                                 \
            zelkStatus.report(EZELK_INVALID_GROUP_HANDLE);                      \
            return EZELK_INVALID_GROUP_HANDLE;                                  \
        }                                                                       \
        if ((SIDES) & PUT_SIDE) {                                               \
            ChannelTimeoutPolicy p = itgs->getChannelTimeoutPolicySGPut();      \
            p.setSelfGoverningTimeout(sg);                                      \
            gs.modify(itgs, change_channelTimeoutPolicySGPut(p));               \
        }                                                                       \
        if ((SIDES) & GET_SIDE) {                                               \
            ChannelTimeoutPolicy p = itgs->getChannelTimeoutPolicySGGet();      \
            p.setSelfGoverningTimeout(sg);                                      \
            gs.modify(itgs, change_channelTimeoutPolicySGGet(p));               \
        }                                                                       \
        return ECA_NORMAL;                                                      \
    }

ZELK_SG_SELF_GOVERNING_SETTER(setSGSelfGoverningTimeout, BOTH_SIDES)
ZELK_SG_SELF_GOVERNING_SETTER(setSGSelfGoverningTimeoutPut, PUT_SIDE)
ZELK_SG_SELF_GOVERNING_SETTER(setSGSelfGoverningTimeoutGet, GET_SIDE)

#undef ZELK_SG_SELF_GOVERNING_SETTER

int PolicyHelper::setSelfGoverningTimeout(bool sg) {
    // Applies the flag to both sides of every channel found in the snapshot, one hold per channel.
    return forAllChannels([&](unsigned int h) { return setSelfGoverningTimeout(h, sg); });
}

int PolicyHelper::setSGSelfGoverningTimeout(bool sg) {
    // Group counterpart: both sides of each group.
    return forAllGroups([&](unsigned int gh) { return setSGSelfGoverningTimeout(gh, sg); });
}

// --- timeout listings -------------------------------------------------------------------------

int PolicyHelper::printTimeoutTable(bool groups, bool one, unsigned int handle) {
    // Rows are collected first and printed afterwards, so the lock is not held during console
    // output.
    std::vector<TimeoutRow> rows;
    {
        RegistryLock lock;
        if (groups) {
            // With `one` set the walk starts at the found record, or at end() for an unknown
            // handle, in which case the loop body never runs and rows stays empty.
            for (itgs = one ? gs.find(handle) : gs.begin(); itgs != gs.end(); ++itgs) {
                rows.push_back({itgs->groupHandle, itgs->groupName, itgs->getChannelTimeoutPolicySGPut().getTimeout(),
                                itgs->getChannelTimeoutPolicySGGet().getTimeout()});
                // Without this the walk would go on from the found record to those that follow it
                // in the registry.
                if (one) {
                    break;
                }
            }
        } else {
            // Same scheme for channels: a single lookup or a full walk, depending on `one`.
            for (itcs = one ? cs.find(handle) : cs.begin(); itcs != cs.end(); ++itcs) {
                rows.push_back({itcs->handle, itcs->pv, itcs->channelTimeoutPolicyPut.getTimeout(),
                                itcs->channelTimeoutPolicyGet.getTimeout()});
                if (one) {
                    break;
                }
            }
        }
    }
    // Empty rows are an error only when a particular record was asked for. A listing of all with
    // nothing registered prints title and heading alone and returns ECA_NORMAL.
    if (one && rows.empty()) {
        zelkStatus.report(EZELK_INVALID_HANDLE);
        return EZELK_INVALID_HANDLE;
    }

    const char* title = groups ? "Group" : "Process Variable Name";
    // A single record gets at least 28 columns for the name. For the full table the width comes
    // from the longest name alone.
    std::size_t width = one ? 28 : 0;
    for (const TimeoutRow& r : rows) {
        width = std::max(width, r.name.size());
    }
    if (!one) {
        std::cout << kTimeoutsTitle << std::endl;
    }
    // The table mixes std::cout and printf. Flushing at each switch keeps the lines in order even
    // when the two are buffered separately.
    std::fflush(stdout);
    // `%*s` with an empty string prints just the padding. For a single channel the title has 21
    // characters, so 28 - 21 = 7 blanks follow it.
    std::printf("%s %s %*s %s %s\n", one ? "Handle" : "Hndle", title, padTo(width, std::strlen(title)), "", "PUTtim",
                "GETtim");
    for (const TimeoutRow& r : rows) {
        // A name of 10 characters is followed by 18 blanks at width 28, which puts the times in
        // the same column on each line. Times are shown with three decimals: 1.5 prints as 1.500.
        std::printf("%5u %s %*s %6.3f %6.3f\n", r.handle, r.name.c_str(), padTo(width, r.name.size()), "", r.put,
                    r.get);
    }
    // Sends out the rows before std::cout writes the closing line.
    std::fflush(stdout);
    if (!one) {
        std::cout << kTableEnd << std::endl;
    }
    return ECA_NORMAL;
}

// The handle 0 is a mere filler: it is not looked at when `one` is false.
int PolicyHelper::printTimeout() { return printTimeoutTable(false, false, 0); }
int PolicyHelper::printTimeout(unsigned int handle) { return printTimeoutTable(false, true, handle); }
int PolicyHelper::printSGTimeout() { return printTimeoutTable(true, false, 0); }
int PolicyHelper::printSGTimeout(unsigned int gh) { return printTimeoutTable(true, true, gh); }
