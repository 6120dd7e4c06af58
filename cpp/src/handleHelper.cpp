///
/// \file    handleHelper.cpp
/// \brief   Record lookups of HandleHelper: by handle, name, alias and group; handle lists;
///          connection checks. Every read of the registries is made under the registry lock.
///
#include "handleHelper.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "zelkPosition.h"

namespace {
// Answers queries over two shared registries, the channel records in cs and the groups in gs,
// without changing a record. Name queries normalise the text with trimName, jump to the run of
// equal names in an ordered index, then choose within that run by context and group. Group queries
// start from findGroup and follow the group's handle array back into cs. Handle 0 means "none"
// throughout, and overloads without a context use the calling thread's current Channel Access
// context. The full scans move the shared cursors itcs and itgs, which is one more reason they run
// with RegistryLock held.
const char* const kUnit = "handleHelper";

/// Of the records in [first, last) of one name that `matches` accepts, the one the registry holds
/// first (the lowest handle); 0 when none does. Only the records of that name are looked at.
template <typename It, typename Match>
unsigned int lowestMatching(It first, It last, Match matches) {
    // Zero doubles as "nothing found yet", so this relies on no record carrying handle 0. With
    // matching handles 7, 3 and 5, best goes 7, 3, 3.
    unsigned int best = 0;
    for (; first != last; ++first) {
        if (matches(*first) && (best == 0 || first->handle < best)) {
            best = first->handle;
        }
    }
    return best;
}
}  // namespace

void HandleHelper::printHead(int line, const char* signature) { zelkPositionLine(kUnit, "//", line, signature); }

// A gated call is dropped completely when the policy is off: neither the status report nor the
// text goes out. An ungated call ignores the policy. A null signature leaves out only the head
// line.
void HandleHelper::reportInvalidHandle(unsigned int handle, int line, const char* signature, bool gated,
                                       const char* ending) {
    if (gated && !printErrorPolicy.getInvalidHandle()) {
        return;
    }
    if (signature != nullptr) {
        printHead(line, signature);
    }
    zelkStatus.report(EZELK_INVALID_HANDLE);
    std::cout << "Handle=" << handle << ending << std::endl;
}

// Normalises a name to the form used as index key. Only the space character is trimmed, so tabs
// stay part of the name. On false, out is left as it was, so callers must not use it then.
bool HandleHelper::trimName(const char* pv, std::string& out) const {
    if (pv == nullptr) {
        return false;
    }
    const char* b = pv;
    while (*b == ' ') {
        ++b;
    }
    if (*b == '\0') {
        out = "isEmpty";  // what the trimming helper gives for a blank name
        return true;
    }
    const char* e = b + std::strlen(b);
    // The blank case has already returned, so a non-blank character stops this loop before e
    // reaches b.
    while (e > b && e[-1] == ' ') {
        --e;
    }
    // Cutting would turn an over-long name into a different, possibly existing, one.
    if (static_cast<std::size_t>(e - b) > PVNAME_SIZE - 1u) {
        // The limit applies to the trimmed length, so surrounding blanks do not count, and it
        // leaves one byte of PVNAME_SIZE for the terminator.
        return false;
    }
    out.assign(b, e);
    return true;
}

// Returns a pointer into the registry itself, so the caller must hold the lock for the call and
// for as long as it uses the result.
const ConduitGroup* HandleHelper::findGroup(unsigned int groupHandle) {
    zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
    zelkGroup_set_by_groupHandle::iterator it = idx.find(groupHandle);
    return it == idx.end() ? nullptr : &*it;
}

// --- lookups by handle and by name ------------------------------------------------------------

zelkConduit_set_by_handle::iterator HandleHelper::getIterFromHandle(unsigned int handle) {
    RegistryLock lock;
    return zelkFindHandle(handle);
}

zelkConduit_set_by_handle& HandleHelper::getcsHandleIndex() { return cs.get<by_handle>(); }

ca_client_context* HandleHelper::getContextFromHandle(unsigned int handle) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    return it == idx.end() ? nullptr : it->ccc;
}

unsigned int HandleHelper::getHandleFromPV(const char* pv) { return getHandleFromPV(pv, ca_current_context()); }

// Finds an ungrouped record of the given context, by name first and by alias second. A name that
// exists only in a group or under another context counts as not found, so the alias search still
// runs.
unsigned int HandleHelper::getHandleFromPV(const char* pv, ca_client_context* ccc) {
    std::string name;
    if (!trimName(pv, name)) {
        return 0;
    }
    {
        RegistryLock lock;
        // Of several records of one name the first inserted stands first (lower bound).
        zelkConduit_set_by_pv& byName = cs.get<by_pv>();
        zelkConduit_set_by_pv::iterator first = byName.lower_bound(name);
        if (first != byName.end() && first->pv == name) {
            // Shortcut for the common case. If it fails, the whole run of the name is scanned:
            // with handles 4 (in a group), 9 and 6 (both ungrouped, same context) inserted in that
            // order, 4 is rejected here and the scan returns 6.
            if (first->ccc == ccc && first->groupHandle == 0) {
                return first->handle;
            }
            const unsigned int h = lowestMatching(first, byName.upper_bound(name), [ccc](const Conduit& c) {
                return c.groupHandle == 0 && c.ccc == ccc;
            });
            if (h != 0) {
                return h;
            }
        }
    }
    // The inner block has ended, so the lock is released before the alias lookup takes it itself.
    // The name is trimmed a second time there, which leaves it unchanged.
    return getHandleFromPVAlias(name.c_str(), ccc);
}

unsigned int HandleHelper::getHandleFromPVAlias(const char* pv) {
    return getHandleFromPVAlias(pv, ca_current_context());
}

// Same selection rules as the search by name, applied to the alias index. A null context matches
// only records whose own context is null, unlike in the search within a group.
unsigned int HandleHelper::getHandleFromPVAlias(const char* pv, ca_client_context* ccc) {
    std::string name;
    if (!trimName(pv, name)) {
        return 0;
    }
    RegistryLock lock;
    zelkConduit_set_by_pvAlias& byAlias = cs.get<by_pvAlias>();
    zelkConduit_set_by_pvAlias::iterator first = byAlias.lower_bound(name);
    if (first == byAlias.end() || first->pvAlias != name) {
        return 0;
    }
    if (first->ccc == ccc && first->groupHandle == 0) {
        return first->handle;
    }
    return lowestMatching(first, byAlias.upper_bound(name),
                          [ccc](const Conduit& c) { return c.groupHandle == 0 && c.ccc == ccc; });
}

unsigned int HandleHelper::getHandleFromPVWithinGroup(const char* pv, unsigned int gh) {
    return getHandleFromPVWithinGroup(pv, ca_current_context(), gh);
}

// The group must match exactly, so gh 0 selects ungrouped records. Aliases are not consulted here.
unsigned int HandleHelper::getHandleFromPVWithinGroup(const char* pv, ca_client_context* ccc, unsigned int gh) {
    std::string name;
    if (!trimName(pv, name)) {
        return 0;
    }
    RegistryLock lock;
    zelkConduit_set_by_pv& byName = cs.get<by_pv>();
    zelkConduit_set_by_pv::iterator first = byName.lower_bound(name);
    if (first == byName.end() || first->pv != name) {
        return 0;
    }
    if (first->ccc == ccc && first->groupHandle == gh) {
        return first->handle;
    }
    // Past the first record of the name a null context matches any context.
    return lowestMatching(first, byName.upper_bound(name), [ccc, gh](const Conduit& c) {
        // The scan starts again at the first record, so with a null context that record can be
        // accepted here after failing the exact test above.
        return c.groupHandle == gh && (ccc == nullptr || c.ccc == ccc);
    });
}

namespace {

/// `pv` without its leading and trailing blanks equals `name`; blank and over-long names never do
/// (the lookup by name treats them apart).
bool sameTrimmedName(const char* pv, const std::string& name) {
    if (pv == nullptr) {
        return false;
    }
    while (*pv == ' ') {
        ++pv;
    }
    std::size_t n = std::strlen(pv);
    while (n > 0 && pv[n - 1] == ' ') {
        --n;
    }
    // A blank name must fail here because trimName would turn it into "isEmpty" and not into an
    // empty key. A false result costs only time, since the caller then does the full lookup.
    return n > 0 && n <= PVNAME_SIZE - 1u && n == name.size() && std::memcmp(pv, name.data(), n) == 0;
}

/// No record of the name of `it` other than `it` itself belongs to group `gh`.
bool onlyOneOfItsNameInGroup(zelkConduit_set_by_pv& byName, zelkConduit_set_by_pv::iterator it, unsigned int gh) {
    // The iterator may stand anywhere in the run of equal names, so the run is walked forwards
    // from it and then backwards. Context is ignored, which makes the test stricter than the
    // lookup it stands in for.
    for (zelkConduit_set_by_pv::iterator k = std::next(it); k != byName.end() && k->pv == it->pv; ++k) {
        if (k->groupHandle == gh) {
            return false;
        }
    }
    // The step back happens inside the body, so the first element of the index is examined too and
    // begin() is never decremented.
    for (zelkConduit_set_by_pv::iterator k = it; k != byName.begin();) {
        --k;
        if (k->pv != it->pv) {
            break;
        }
        if (k->groupHandle == gh) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Resolves n names at once, betting that the caller lists them in the group's own member order.
// Each name that agrees with the member at its position is settled by one hash lookup, and the
// rest go through the ordinary search. Both pvs and handles must hold n entries; a name that is
// not found leaves 0.
void HandleHelper::getHandlesFromPVsWithinGroup(const char* const* pvs, unsigned int n, unsigned int gh,
                                                unsigned int* handles) {
    ca_client_context* const ccc = ca_current_context();
    std::vector<unsigned int> misses;
    {
        RegistryLock lock;
        const ConduitGroup* g = findGroup(gh);
        // An unknown group or one without a handle array gives 0 members, which sends all names to
        // the ordinary search.
        const unsigned int members = g != nullptr && g->mHandle != nullptr ? g->getNMember() : 0;
        zelkConduit_set_by_hash& byHash = cs.get<4>();
        zelkConduit_set_by_pv& byName = cs.get<by_pv>();
        for (unsigned int j = 0; j < n; ++j) {
            handles[j] = 0;
            // Positions beyond the group's size have no member to compare with. With 3 members and
            // 5 names, entries 3 and 4 go straight to misses.
            if (j < members) {
                const unsigned int h = g->mHandle[j];
                zelkConduit_set_by_hash::iterator it = byHash.find(h);
                // The shortcut must give the same handle as the ordinary search, hence the checks
                // of group, context and name. The uniqueness test covers duplicates: if handles 11
                // and 12 share a name in the group, the search could prefer 11 where position 1
                // holds 12. The projection moves to the name index without another search.
                if (it != byHash.end() && it->groupHandle == gh && it->ccc == ccc && sameTrimmedName(pvs[j], it->pv) &&
                    onlyOneOfItsNameInGroup(byName, cs.project<by_pv>(it), gh)) {
                    handles[j] = h;
                    continue;
                }
            }
            misses.push_back(j);
        }
    }
    // Runs after the lock is released, because the lookup called here takes it itself. It gets the
    // same ccc as the pass above, so both passes select by one context.
    for (unsigned int j : misses) {
        handles[j] = getHandleFromPVWithinGroup(pvs[j], ccc, gh);
    }
}

ca_client_context* HandleHelper::getContextFromPV(const char* pv) {
    std::string name;
    if (!trimName(pv, name)) {
        return nullptr;
    }
    RegistryLock lock;
    zelkConduit_set_by_pv& byName = cs.get<by_pv>();
    zelkConduit_set_by_pv::iterator first = byName.lower_bound(name);
    // Only the first record of the name is consulted, whatever its group, and aliases are not
    // tried. Null therefore means an unknown name, or a record that itself has no context.
    return (first != byName.end() && first->pv == name) ? first->ccc : nullptr;
}

std::vector<unsigned int> HandleHelper::getHandlesFromPVs(std::vector<std::string> pvV) {
    return getHandlesFromPVs(pvV, ca_current_context());
}

// The result runs parallel to pvV, with 0 holding the place of a name that is not resolved. Only
// the first record of a name is examined, with no scan of its duplicates and no alias search, so 0
// is possible where getHandleFromPV would find a handle.
std::vector<unsigned int> HandleHelper::getHandlesFromPVs(std::vector<std::string> pvV, ca_client_context* ccc) {
    std::vector<unsigned int> handles;
    handles.reserve(pvV.size());
    RegistryLock lock;
    zelkConduit_set_by_pv& byName = cs.get<by_pv>();
    std::string name;
    for (const std::string& pv : pvV) {
        unsigned int h = 0;
        if (trimName(pv.c_str(), name)) {
            zelkConduit_set_by_pv::iterator first = byName.lower_bound(name);
            if (first != byName.end() && first->pv == name && first->ccc == ccc && first->groupHandle == 0) {
                h = first->handle;
            }
        }
        handles.push_back(h);
    }
    return handles;
}

// --- group lookups ----------------------------------------------------------------------------

unsigned int HandleHelper::getGroupHandleFromGroupName(const char* groupName) {
    return getGroupHandleFromGroupName(groupName, ca_current_context());
}

unsigned int HandleHelper::getGroupHandleFromGroupName(const char* groupName, ca_client_context* ccc) {
    if (groupName == nullptr) {
        return 0;
    }
    const std::string name(groupName);  // group names are matched as given, untrimmed
    RegistryLock lock;
    zelkGroup_set_by_groupName& byName = gs.get<by_groupName>();
    zelkGroup_set_by_groupName::iterator first = byName.lower_bound(name);
    // The exact test on the first group of that name comes before the scan. With a null context it
    // accepts only a group without one, while the scan below then takes the first group of that
    // name under any context.
    if (first != byName.end() && first->groupName == name && first->getClientContext() == ccc) {
        return first->groupHandle;
    }
    for (itgs = gs.begin(); itgs != gs.end(); ++itgs) {
        if (itgs->groupName == name && (ccc == nullptr || itgs->getClientContext() == ccc)) {
            return itgs->groupHandle;
        }
    }
    return 0;
}

unsigned int HandleHelper::getGroupNPV(const char* groupName) { return getGroupNPV(groupName, ca_current_context()); }

// An unknown name gives 0 without a report, so it looks the same as an empty group. The overload
// by group handle does report an unknown group.
unsigned int HandleHelper::getGroupNPV(const char* groupName, ca_client_context* ccc) {
    if (groupName == nullptr) {
        return 0;
    }
    const std::string name(groupName);
    RegistryLock lock;
    zelkGroup_set_by_groupName& byName = gs.get<by_groupName>();
    zelkGroup_set_by_groupName::iterator first = byName.lower_bound(name);
    if (first != byName.end() && first->groupName == name && first->getClientContext() == ccc) {
        return first->getNMember();
    }
    // Here a null context matches only groups without a context.
    for (itgs = gs.begin(); itgs != gs.end(); ++itgs) {
        if (itgs->groupName == name && itgs->getClientContext() == ccc) {
            return itgs->getNMember();
        }
    }
    return 0;
}

unsigned int HandleHelper::getGroupNPV(unsigned int groupHandle) {
    RegistryLock lock;
    const ConduitGroup* g = findGroup(groupHandle);
    if (g == nullptr) {
        reportUnknownGroup();
        return 0;
    }
    return g->getNMember();
}

std::string HandleHelper::getGroupNameFromGroupHandle(unsigned int groupHandle) {
    RegistryLock lock;
    const ConduitGroup* g = findGroup(groupHandle);
    if (g == nullptr) {
        reportUnknownGroup();
        return std::string();
    }
    return g->groupName;
}

unsigned int* HandleHelper::getHandlesFromWithinGroup(unsigned int groupHandle) {
    RegistryLock lock;
    const ConduitGroup* g = findGroup(groupHandle);
    if (g == nullptr) {
        reportUnknownGroup();
        return nullptr;
    }
    // Hands out the group's own array, not a copy, and it can be null for a known group too.
    // getHandlesFromWithinGroupV copies the handles while the lock is held.
    return g->mHandle;
}

std::vector<unsigned int> HandleHelper::getHandlesFromWithinGroupV(unsigned int groupHandle) {
    std::vector<unsigned int> v;
    RegistryLock lock;
    const ConduitGroup* g = findGroup(groupHandle);
    if (g == nullptr) {
        reportUnknownGroup();
        return v;
    }
    if (g->mHandle != nullptr) {
        v.assign(g->mHandle, g->mHandle + g->getNMember());
    }
    return v;
}

// Lists the members whose record exists with its connect flag clear. A member handle without a
// record is skipped, so it does not count as disconnected.
std::vector<unsigned int> HandleHelper::getDisconnectedHandlesFromWithinGroupV(unsigned int groupHandle) {
    std::vector<unsigned int> v;
    RegistryLock lock;
    const ConduitGroup* g = findGroup(groupHandle);
    if (g == nullptr) {
        reportUnknownGroup();
        return v;
    }
    v.reserve(g->getNMember());
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    for (unsigned int i = 0; g->mHandle != nullptr && i < g->getNMember(); ++i) {
        zelkConduit_set_by_handle::iterator it = idx.find(g->mHandle[i]);
        if (it != idx.end() && !it->channelRegalia.getConnectFlag()) {
            v.push_back(g->mHandle[i]);
        }
    }
    return v;
}

// --- handle lists -----------------------------------------------------------------------------

unsigned int HandleHelper::getNoHandles() {
    RegistryLock lock;
    return static_cast<unsigned int>(cs.size());
}

namespace {
enum class Which {
    ALL,           // every record
    CONNECTED,     // records whose connect flag is set
    DISCONNECTED   // records whose connect flag is clear
};

// Shared scan behind the four list methods. The output vectors are emptied first and then filled
// in step, so entry i describes the same record in each of them. connV may be null when states are
// not wanted. For records up, down, up, DISCONNECTED yields one entry and returns 1.
unsigned int listHandles(zelkConduit_set::iterator& it, Which which, std::vector<unsigned int>& dhV,
                                std::vector<std::string>& pvV, std::vector<unsigned short>* connV) {
    dhV.clear();
    pvV.clear();
    if (connV) connV->clear();
    RegistryLock lock;
    dhV.reserve(cs.size());
    pvV.reserve(cs.size());
    if (connV) connV->reserve(cs.size());
    // The cursor is the caller's own, passed by reference, so it is moved only once the lock is
    // held.
    for (it = cs.begin(); it != cs.end(); ++it) {
        const bool up = it->channelRegalia.getConnectFlag();
        if ((which == Which::CONNECTED && !up) || (which == Which::DISCONNECTED && up)) {
            continue;
        }
        dhV.push_back(it->handle);
        pvV.push_back(it->pv);
        if (connV) connV->push_back(up ? 1 : 0);
    }
    return static_cast<unsigned int>(dhV.size());
}
}  // namespace

unsigned int HandleHelper::getHandles(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV) {
    return listHandles(itcs, Which::ALL, dhV, pvV, nullptr);
}

unsigned int HandleHelper::getConnectedHandles(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV) {
    return listHandles(itcs, Which::CONNECTED, dhV, pvV, nullptr);
}

unsigned int HandleHelper::getDisconnectedHandles(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV) {
    return listHandles(itcs, Which::DISCONNECTED, dhV, pvV, nullptr);
}

unsigned int HandleHelper::getHandleStates(std::vector<unsigned int>& dhV, std::vector<std::string>& pvV,
                                           std::vector<unsigned short>& connV) {
    return listHandles(itcs, Which::ALL, dhV, pvV, &connV);
}

// A handle is repeated once per monitor, counting active and waiting ones together: handle 7 with
// two in mpV and one in mpInWaitingV appears three times. A record without monitors adds nothing.
std::vector<unsigned int> HandleHelper::getHandlesWithMonitors() {
    std::vector<unsigned int> v;
    RegistryLock lock;
    v.reserve(cs.size());
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        v.insert(v.end(), itcs->mpV.size() + itcs->mpInWaitingV.size(), itcs->handle);
    }
    return v;
}

// Fills two parallel lists, one row per monitor action. Records without monitors are skipped even
// if they hold action strings. The return value is the same for empty lists, so callers must look
// at the sizes.
int HandleHelper::getMonitorHandlesAndActions(std::vector<unsigned int>& handleV, std::vector<std::string>& actionV) {
    handleV.clear();
    actionV.clear();
    RegistryLock lock;
    // This caps only the initial reservation; the lists grow past it when there are more rows.
    const std::size_t room = std::min<std::size_t>(cs.size(), 50);
    handleV.reserve(room);
    actionV.reserve(room);
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        const std::size_t monitors = itcs->mpV.size() + itcs->mpInWaitingV.size();
        if (monitors == 0) {
            continue;
        }
        for (const std::string& a : itcs->monitorAction) {
            handleV.push_back(itcs->handle);
            actionV.push_back(a);
        }
        // Monitors without an action string share one row with an empty action, however many they
        // are: 3 monitors with 1 action give two rows, not three.
        if (itcs->monitorAction.size() < monitors) {
            handleV.push_back(itcs->handle);
            actionV.push_back(std::string());
        }
    }
    return IZELK_NORMAL;
}

// --- connection checks ------------------------------------------------------------------------

bool HandleHelper::isChannelConnected(unsigned int handle) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        std::cout << "HandleHelper::isChannelConnected" << " Input handle " << handle << " does not exist! "
                  << std::endl;
        return false;
    }
    return it->channelRegalia.getConnectFlag();
}

namespace {
bool listedConnected(const unsigned int* handles, std::size_t n, const char* method) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    // Stops at the first handle that fails, so at most one unknown handle is printed, and none
    // that follows a disconnected one. An empty list never reads the pointer and yields true.
    for (std::size_t i = 0; i < n; ++i) {
        zelkConduit_set_by_handle::iterator it = idx.find(handles[i]);
        if (it == idx.end()) {
            std::cout << method << " Input handle " << handles[i] << " does not exist! " << std::endl;
            return false;
        }
        if (!it->channelRegalia.getConnectFlag()) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool HandleHelper::areChannelsConnected(unsigned int* handleArray, const unsigned int nHandles) {
    // A null array is treated like an empty list, whatever nHandles says.
    if (handleArray == nullptr) {
        return true;
    }
    return listedConnected(handleArray, nHandles, "HandleHelper::areChannelsConnected");
}

bool HandleHelper::areChannelsConnectedV(std::vector<unsigned int> handleV) {
    return listedConnected(handleV.data(), handleV.size(), "HandleHelper::areChannelsConnectedV");
}

bool HandleHelper::allChannelsConnected() {
    ca_client_context* ccc = ca_current_context();
    RegistryLock lock;
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        // Records of other contexts are ignored, while grouped and ungrouped ones both count. With
        // no record in the current context the answer is true.
        if (itcs->ccc == ccc && !itcs->channelRegalia.getConnectFlag()) {
            return false;
        }
    }
    return true;
}

bool HandleHelper::allChannelsWithinGroupConnected() {
    ca_client_context* ccc = ca_current_context();
    RegistryLock lock;
    for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
        // The nonzero group handle restricts the check to grouped records, so a disconnected
        // ungrouped channel does not affect the result.
        if (itcs->groupHandle != 0 && itcs->ccc == ccc && !itcs->channelRegalia.getConnectFlag()) {
            return false;
        }
    }
    return true;
}

// Unlike the check without arguments, this one looks only at the listed groups and does not filter
// by context. The lock is taken per group inside the call, not held across the list.
bool HandleHelper::allChannelsWithinGroupConnectedV(std::vector<unsigned int> grpID) {
    if (grpID.empty()) {
        printHead(__LINE__, "HandleHelper::allChannelsWithinGroupConnectedV");
        std::cout << "Input vector listing group handles is of zero size " << std::endl;
        return true;
    }
    for (unsigned int gh : grpID) {
        // An unknown group is reported by the callee and returns an empty list, so it does not
        // turn the answer false.
        if (!getDisconnectedHandlesFromWithinGroupV(gh).empty()) {
            return false;
        }
    }
    return true;
}
