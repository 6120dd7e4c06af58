///
/// \file    connectGroup.cpp
/// \brief   Connect: group definitions (define, combine, lists, member indices), the pseudo groups
///          of handle lists, device collections (define, fetch, lists, positions), and opening
///          groups from their definitions and closing them.
///
/// Everything here runs on the caller's thread; the definition and collection lists are not
/// locked. Only the pseudo-group fill reads channel records, and it holds the registry lock for
/// each record it copies.
///
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connect.h"
#include "zelkBounds.h"
#include "zelkPosition.h"

namespace {

// Unit name passed to the position lines that are printed with errors and warnings from the
// functions below.
const char* const kUnit = "connectGroup";

/// A member name as a caller gave it: `terminated` is false for a cell with no terminator within
/// its 60 bytes, whose name would have to be cut.
struct MemberName {
    // For an unterminated cell this holds just the bytes found in the cell, so the text may be the
    // start of a longer name and is fit for a message, not for opening a channel.
    std::string text;
    bool terminated;
};

// Lets the functions below take a null name as an empty one; streaming a null char pointer or
// building a std::string from it would be undefined.
inline const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

/// Blanks (code 32) removed at both ends, nothing cut; "isEmpty" for an empty or all-blank name.
std::string trimUncut(const std::string& in) {
    // Works on the full text, so the caller can still measure the real length afterwards. For "
    // AB " the first non-blank is at 2 and the last at 3, which gives substr(2, 2) = "AB". Blanks
    // inside the name and other white space such as tabs are kept.
    const std::string::size_type first = in.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "isEmpty";
    }
    const std::string::size_type last = in.find_last_not_of(' ');
    return in.substr(first, last - first + 1);
}

MemberName fromCell(const pv_string_t cell) {
    // The scan is bounded because a cell filled to its last byte has no terminator to stop at. A
    // name of 59 characters gives n = 59 and counts as terminated; 60 characters without a
    // terminator give n = 60 and do not.
    const std::size_t n = zelkBounds::boundedLength(cell, PVNAME_SIZE);
    return MemberName{std::string(cell, n), n < PVNAME_SIZE};
}

/// Copies names into cells of 60 bytes, each cut to 59 characters and terminated.
PVStringArray toCells(const std::vector<std::string>& names) {
    // One cell is allocated even for an empty list, so the array has a first element, but nothing
    // is copied into it. The length handed back beside the array, not the array itself, tells the
    // caller that the list is empty.
    PVStringArray cells(new pv_string_t[names.empty() ? 1 : names.size()]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        zelkBounds::copyBounded(cells[i], PVNAME_SIZE, names[i].c_str());
    }
    return cells;
}

/// A name with blanks removed at both ends, cut to fit a name cell.
struct TrimmedName {
    char text[PVNAME_SIZE];
};

// Returned by value in a struct, so two trimmed names can be held side by side, as the combine
// does with the new name and an input name. A null name is trimmed as an empty one.
TrimmedName trimmed(const Helper& helper, const char* name) {
    TrimmedName t;
    helper.removeLeadingAndTrailingSpaces(orEmpty(name), t.text);
    return t;
}

/// Names into cells for the callers that take a cell array and its length; on a failed lookup
/// the length is 0 and the cells are left alone.
int namesAsCells(int st, const std::vector<std::string>& names, PVStringArray& cells, unsigned int& n) {
    // Set before the status test, so a failed lookup cannot leave the caller with the length of an
    // earlier list.
    n = 0;
    if (st != IZELK_NORMAL) {
        return st;
    }
    cells = toCells(names);
    n = static_cast<unsigned int>(names.size());
    return IZELK_NORMAL;
}

// Compares exactly, so the caller has to trim first, as the definitions were stored trimmed. The
// iterator points into the global list and becomes invalid when a definition is added or erased.
std::vector<PVGroup>::iterator findGroup(const char* trimmedName) {
    return std::find_if(PVGroupV.begin(), PVGroupV.end(),
                        [&](const PVGroup& g) { return std::strcmp(g.name, trimmedName) == 0; });
}

std::vector<deviceCollection>::iterator findCollection(const std::string& name) {
    return std::find_if(deviceCollectionV.begin(), deviceCollectionV.end(),
                        [&](const deviceCollection& c) { return c.name == name; });
}

/// The collection of that name (blanks at both ends removed), or null.
const deviceCollection* namedCollection(const Helper& helper, const char* collectionName) {
    // The pointer refers to an element of the global collection list. Use it at once: defining
    // another collection can move the elements and leave it dangling.
    const auto it = findCollection(trimmed(helper, collectionName).text);
    return it != deviceCollectionV.end() ? &*it : nullptr;
}

/// Devices crossed with attributes, attribute-major: for each attribute, every device.
std::vector<MemberName> crossed(const std::vector<MemberName>& devices, const std::vector<MemberName>& attributes,
                                const std::string& delimiter) {
    // With devices A, B, attributes X, Y and the delimiter ":" the result is A:X, B:X, A:Y, B:Y.
    // The member for device d and attribute a is therefore at index a * devices.size() + d, an
    // order that callers of the group can index by.
    std::vector<MemberName> names;
    names.reserve(devices.size() * attributes.size());
    for (const MemberName& a : attributes) {
        for (const MemberName& d : devices) {
            // If either part was cut off by its cell, the joined name is marked too, and
            // defineGroup then refuses it.
            names.push_back(MemberName{d.text + delimiter + a.text, d.terminated && a.terminated});
        }
    }
    return names;
}

std::vector<MemberName> fromStrings(const std::vector<std::string>& in) {
    std::vector<MemberName> v;
    v.reserve(in.size());
    for (const std::string& s : in) {
        // A std::string carries its own length, so nothing can have been lost; the length check in
        // defineGroup still applies.
        v.push_back(MemberName{s, true});
    }
    return v;
}

std::vector<MemberName> fromStrings(const std::vector<const char*>& in) {
    std::vector<MemberName> v;
    v.reserve(in.size());
    for (const char* s : in) {
        v.push_back(MemberName{orEmpty(s), true});
    }
    return v;
}

std::vector<MemberName> fromCells(const pv_string_t* cells, std::size_t n) {
    std::vector<MemberName> v;
    v.reserve(n);
    // A null cell array gives an empty list whatever count came with it, so the group or
    // collection is made without members.
    for (std::size_t i = 0; cells != nullptr && i < n; ++i) {
        v.push_back(fromCell(cells[i]));
    }
    return v;
}

/// The name text of a pseudo group: "g", the count, "h", then the handles with runs of
/// consecutive handles written as first-last.
std::string pseudoGroupName(const std::vector<unsigned int>& h) {
    // Handles 5, 6, 7 give "g3h5-7", the two handles 5, 6 give "g2h5/6", and 1, 2, 3, 7, 9 give
    // "g5h1-3/7/9". The list must not be empty, because h[0] is read at once; getPVData returns
    // before this call for an empty list.
    const std::size_t n = h.size();
    std::string s = "g" + std::to_string(n) + "h" + std::to_string(h[0]);
    if (n < 3) {
        return s + "/" + std::to_string(h[n - 1]);
    }
    unsigned int run = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // `run` counts the steps of the current consecutive run. Nothing is written while it
        // grows; the break closes it with "-" and its last handle, then starts the next item with
        // "/". For 1, 2, 3, 7, 9 the break at 7 adds "-3" and "/7".
        if (h[i] == h[i - 1] + 1) {
            ++run;
        } else {
            if (run != 0) {
                s += "-" + std::to_string(h[i - 1]);
            }
            s += "/" + std::to_string(h[i]);
            run = 0;
        }
    }
    s += run != 0 ? "-" : "/";
    return s + std::to_string(h[n - 1]);
}

}  // namespace

// --- group definitions ----------------------------------------------------------------------------

namespace {

/// The one place where a definition is made from member names. Refuses the whole definition when
/// a trimmed name exceeds 59 characters: cutting it would open, read and write another channel.
int defineGroup(Connect& conn, const char* groupName, const std::vector<MemberName>& members) {
    // Works in two passes: the first trims and checks the member names without touching the
    // definition list, the second builds the records. A refused definition therefore leaves
    // nothing behind. The group name itself is trimmed and cut to a cell before it is compared and
    // stored.
    const TrimmedName name = trimmed(conn.helper, groupName);
    if (findGroup(name.text) != PVGroupV.end()) {
        std::cout << "GROUP " << orEmpty(groupName) << " ALREADY EXISTS " << std::endl;
        return EZELK_GROUP_PREV_DEF;
    }

    std::vector<std::string> names;
    names.reserve(members.size());
    bool refused = false;
    for (std::size_t j = 0; j < members.size(); ++j) {
        std::string t = trimUncut(members[j].text);
        // The length is tested after trimming, so 59 characters with blanks around them are
        // accepted, while 60 are not, as the terminator needs the last byte. An unterminated cell
        // is refused whatever its trimmed length, because the rest of its name is unknown.
        if (!members[j].terminated || t.size() >= PVNAME_SIZE) {
            std::cout << "GROUP " << orEmpty(groupName) << " NOT DEFINED: MEMBER [" << j << "] " << members[j].text
                      << (members[j].terminated ? "" : "...") << " IS LONGER THAN " << (PVNAME_SIZE - 1)
                      << " CHARACTERS " << std::endl;
            // Noted instead of returning here, so that one call reports each member that is too
            // long.
            refused = true;
        }
        // Pushed even for a refused member, which keeps names[j] in step with members[j]. The move
        // comes last because t is still needed for the length test.
        names.push_back(std::move(t));
    }
    if (refused) {
        return ECA_BADSTR;
    }

    PVGroup g;
    g.setName(name.text);
    g.npv = static_cast<unsigned int>(members.size());
    g.pvdata = PVGroupMembers(new PVDataHolder[members.size()]);
    ChannelDeviceAttribute split;
    for (std::size_t j = 0; j < members.size(); ++j) {
        // A warning, not a refusal: the member keeps its place under the name "isEmpty" that
        // trimUncut gave it, so the positions of the members after it do not shift.
        if (members[j].text.empty()) {
            std::cout << " WARNING:: PV HAS NO NAME!! " << "Element " << j << " of " << g.npv << std::endl;
        }
        PVDataHolder& m = g.pvdata[j];
        zelkBounds::copyBounded(m.pv, PVNAME_SIZE, names[j].c_str());
        split.init(m.pv, conn.deviceAttributeDeliminator);  // no delimiter: both parts empty
        zelkBounds::copyBounded(m.device, PVNAME_SIZE, split.device.c_str());
        zelkBounds::copyBounded(m.attrib, PVNAME_SIZE, split.attribute.c_str());
        // Pairs the position with the name as stored in the cell, trimmed, not with the text the
        // caller passed.
        g.memberMap.insert(static_cast<int>(j), m.pv);
    }
    // Added last, so the list never holds a half-filled definition.
    PVGroupV.push_back(g);
    return IZELK_NORMAL;
}

/// The devices of a collection crossed with attributes; the collection's fetch status when it has
/// no devices to give.
int defineOverCollection(Connect& conn, const char* groupName, const char* collectionName,
                         const std::vector<MemberName>& attributes) {
    std::vector<std::string> devices;
    // The devices are read once, now: a group keeps its own member names and does not follow later
    // changes to the collection. An unknown or empty collection returns here, before the group
    // name is looked at.
    const int st = conn.collectionFetch(collectionName, devices);
    if (st != IZELK_NORMAL) {
        return st;
    }
    return defineGroup(conn, groupName, crossed(fromStrings(devices), attributes, conn.deviceAttributeDeliminator));
}

/// Copies the member records of the listed definitions, in order, into one new definition.
int combineGroups(const char* trimmedNewName, const std::vector<std::size_t>& inputs) {
    // Builds the new definition in two passes, first the total, then the copy. Inputs of 2 and 3
    // members fill slots 0-1 and 2-4. A group listed twice contributes its members twice. The
    // caller must have checked that the new name is free.
    std::size_t total = 0;
    for (std::size_t k : inputs) {
        total += PVGroupV[k].npv;
    }
    PVGroup g;
    g.setName(trimmedNewName);
    g.npv = static_cast<unsigned int>(total);
    g.pvdata = PVGroupMembers(new PVDataHolder[total]);
    std::size_t slot = 0;
    for (std::size_t k : inputs) {
        // The reference stays valid because the list does not change inside the loop; the new
        // definition is appended after the last read.
        const PVGroup& in = PVGroupV[k];
        for (unsigned int i = 0; i < in.npv; ++i, ++slot) {
            g.pvdata[slot] = in.pvdata[i];  // the copy shares the value array
            g.memberMap.insert(static_cast<int>(slot), g.pvdata[slot].pv);
        }
    }
    PVGroupV.push_back(g);
    return IZELK_NORMAL;
}

}  // namespace

int Connect::groupDefine(const char* groupName, const pv_string_t* pvArray, unsigned int npv) {
    return defineGroup(*this, groupName, fromCells(pvArray, npv));
}

int Connect::groupDefine(const char* groupName, std::vector<std::string> pvArrayV) {
    return defineGroup(*this, groupName, fromStrings(pvArrayV));
}

int Connect::groupDefine(const char* groupName, std::vector<const char*> pvArrayV) {
    return defineGroup(*this, groupName, fromStrings(pvArrayV));
}

int Connect::groupDefine(const char* groupName, const pv_string_t* deviceArray, unsigned int nDevice,
                         const pv_string_t* attributeArray, unsigned short nAttribute) {
    return defineGroup(*this, groupName,
                       crossed(fromCells(deviceArray, nDevice), fromCells(attributeArray, nAttribute),
                               deviceAttributeDeliminator));
}

int Connect::groupDefine(const char* groupName, std::vector<const char*> deviceV, std::vector<const char*> attributeV) {
    return defineGroup(*this, groupName, crossed(fromStrings(deviceV), fromStrings(attributeV), deviceAttributeDeliminator));
}

int Connect::groupDefine(const char* groupName, std::vector<std::string> deviceV, std::vector<std::string> attributeV) {
    return defineGroup(*this, groupName, crossed(fromStrings(deviceV), fromStrings(attributeV), deviceAttributeDeliminator));
}

int Connect::groupDefine(const char* groupName, const char* collectionName, std::vector<std::string> attributeV) {
    return defineOverCollection(*this, groupName, collectionName, fromStrings(attributeV));
}

int Connect::groupDefine(const char* groupName, const char* collectionName, std::vector<const char*> attributeV) {
    return defineOverCollection(*this, groupName, collectionName, fromStrings(attributeV));
}

int Connect::groupDefine(const char* groupName, const char* collectionName, const pv_string_t* attributeArray,
                         unsigned short nAttribute) {
    return defineOverCollection(*this, groupName, collectionName, fromCells(attributeArray, nAttribute));
}

namespace {

/// The texts a combine reports with: the two forms word their refusals differently.
struct CombineTexts {
    const char* taken;    // after "REQUESTED NAME FOR GROUP <name>"
    const char* missing;  // before "<name> DOES NOT EXIST! GROUP COMBINE FAILED"
};

/// Reports every refusal before returning the first: a taken name, then any missing input.
int combineNamed(const Helper& helper, const char* newGroupName, const std::vector<const char*>& groupNames,
                 const CombineTexts& texts) {
    const TrimmedName newName = trimmed(helper, newGroupName);
    // The refusal is held back until the inputs have been checked too, so one call prints the
    // whole set of problems.
    const bool taken = findGroup(newName.text) != PVGroupV.end();
    if (taken) {
        std::cout << "REQUESTED NAME FOR GROUP " << newName.text << texts.taken << std::endl;
    }
    std::vector<std::size_t> inputs;
    bool missing = false;
    for (const char* in : groupNames) {
        const TrimmedName name = trimmed(helper, in);
        const auto it = findGroup(name.text);
        if (it != PVGroupV.end()) {
            // Positions are kept instead of iterators, so combineGroups can read the list by
            // index.
            inputs.push_back(static_cast<std::size_t>(it - PVGroupV.begin()));
        } else {
            std::cout << texts.missing << name.text << " DOES NOT EXIST! GROUP COMBINE FAILED" << std::endl;
            missing = true;
        }
    }
    // A taken name outranks a missing input when both apply. Returning before combineGroups leaves
    // the list of definitions unchanged.
    if (taken) {
        return EZELK_GROUP_PREV_DEF;
    }
    if (missing) {
        return EZELK_UNKNOWN_GROUP;
    }
    return combineGroups(newName.text, inputs);
}

}  // namespace

int Connect::groupCombine(const char* newGroupName, std::vector<char*> groupNameV) {
    // The pointers are copied into a vector of const char* because a vector<char*> does not
    // convert to one; the texts themselves are not copied.
    return combineNamed(helper, newGroupName, std::vector<const char*>(groupNameV.begin(), groupNameV.end()),
                        CombineTexts{" ALREADY EXISTS!  GROUP COMBINE FAILED", "REQUESTED INPUT GROUP "});
}

int Connect::groupCombine(const char* newGroupName, const char* groupName1, const char* groupName2) {
    return combineNamed(helper, newGroupName, {groupName1, groupName2}, CombineTexts{" ALREADY EXISTS ", "GROUP "});
}

// --- lists and queries of definitions ----------------------------------------------------------

bool Connect::isGroup(const char* groupName) {
    // The trimmed name is a temporary that lives to the end of the full expression, long enough
    // for the search that reads it.
    return findGroup(trimmed(helper, groupName).text) != PVGroupV.end();
}

int Connect::groupList(std::vector<std::string>& glist) {
    glist.clear();
    glist.reserve(PVGroupV.size());
    for (const PVGroup& g : PVGroupV) {
        glist.push_back(g.getNameAsString());
    }
    return IZELK_NORMAL;
}

int Connect::groupList(PVStringArray& glist, unsigned int& listLength) {
    std::vector<std::string> names;
    // groupList fills `names` while the arguments are evaluated, so the list is complete before
    // namesAsCells starts to read it. The other cell-array overloads below rely on the same thing.
    return namesAsCells(groupList(names), names, glist, listLength);
}

int Connect::groupMemberList(const char* groupName, std::vector<std::string>& list) {
    // Cleared before the lookup, so an unknown group leaves an empty list and not the members of
    // an earlier call.
    list.clear();
    const auto it = findGroup(trimmed(helper, groupName).text);
    if (it == PVGroupV.end()) {
        return EZELK_UNKNOWN_GROUP;
    }
    list.reserve(it->npv);
    for (unsigned int i = 0; i < it->npv; ++i) {
        list.push_back(std::string(it->pvdata[i].pv, zelkBounds::boundedLength(it->pvdata[i].pv, PVNAME_SIZE)));
    }
    return IZELK_NORMAL;
}

int Connect::groupMemberList(const char* groupName, PVStringArray& list, unsigned int& listLength) {
    std::vector<std::string> names;
    return namesAsCells(groupMemberList(groupName, names), names, list, listLength);
}

int Connect::fetchIndexOfGroupMember(const char* groupName, const char* pv) {
    // The members were stored trimmed, so the wanted name has to be trimmed the same way to match.
    const TrimmedName member = trimmed(helper, pv);
    const auto it = findGroup(trimmed(helper, groupName).text);
    if (it == PVGroupV.end()) {
        std::cout << "group " << orEmpty(groupName) << " does not exist! " << std::endl;
        return -1;
    }
    // The first match is returned: for members A, B, A the name A gives index 0. Failure is -1, an
    // impossible index, and not a status code.
    for (unsigned int i = 0; i < it->npv; ++i) {
        if (std::strncmp(it->pvdata[i].pv, member.text, PVNAME_SIZE) == 0) {
            return static_cast<int>(i);
        }
    }
    std::cout << "group " << orEmpty(groupName) << " does not have a pv member with name " << orEmpty(pv) << std::endl;
    return -1;
}

// --- pseudo groups -------------------------------------------------------------------------------

PVDataHolder* Connect::getPVData(std::vector<unsigned int> handleArray) {
    // Finds or builds the member array for a handle list. The lookup goes by handle list first,
    // then by composed name, and a new pseudo group is built when both fail. The returned array
    // belongs to the pseudo group, so the caller must not free it.
    if (handleArray.empty()) {
        return nullptr;
    }
    auto byName = [](const std::string& n) {
        return std::find_if(PVGroupPseudo.begin(), PVGroupPseudo.end(),
                            [&](const PVGroup& g) { return n == g.name; });
    };
    const auto known = groupPseudoMap.find(handleArray);
    if (known != groupPseudoMap.end()) {
        const auto it = byName(known->second);
        if (it != PVGroupPseudo.end()) {
            return it->pvdata.get();
        }
    }

    // Reached when the handle list did not lead to a pseudo group; a hit above returns without
    // touching `status`.
    status = ECA_NORMAL;
    std::string name = pseudoGroupName(handleArray);
    const std::size_t room = PVGROUP_PSEUDO_SIZE - 1;
    if (name.size() > room) {
        // A cut name could be another list's: give this list a name of its own (the mark '#'
        // never occurs in a composed name), found again through its handle list.
        const std::string mark = "#" + std::to_string(PVGroupPseudo.size());
        // The mark replaces the tail, so the result still fits. With 12 pseudo groups present the
        // mark is "#12", and the first room - 3 characters of the composed name are kept before
        // it.
        name = name.substr(0, room - mark.size()) + mark;
    } else {
        char trimmed[PVGROUP_PSEUDO_SIZE];
        helper.removeLeadingAndTrailingSpacesPseudo(name.c_str(), trimmed);
        name = trimmed;
        // The name may be present although the handle list was not found; reusing that group
        // avoids two pseudo groups of one name, of which byName would find just the first.
        const auto it = byName(name);
        if (it != PVGroupPseudo.end()) {
            return it->pvdata.get();
        }
    }

    PVGroup g;
    g.setName(name.c_str());
    g.npv = static_cast<unsigned int>(handleArray.size());
    g.pvdata = PVGroupMembers(new PVDataHolder[handleArray.size()]);
    ChannelDeviceAttribute split;
    for (std::size_t i = 0; i < handleArray.size(); ++i) {
        PVDataHolder& m = g.pvdata[i];
        const unsigned int h = handleArray[i];
        bool found = false;
        {
            // Taken per member and released before any printing or splitting, so channel-access
            // callbacks that need the registry are held up for one record at a time, not for the
            // whole list.
            RegistryLock lock;
            const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
            const auto it = idx.find(h);
            if (it != idx.end()) {
                found = true;
                // These values go in before getPVDataHolder is given the member to fill, so it
                // starts from a defined state and not from leftovers.
                m.alarmStatus = -1;
                m.alarmSeverity = -1;
                m.ts.secPastEpoch = 0;
                m.ts.nsec = 0;
                m.status = ECA_NORMAL;
                const unsigned int n = it->getChannelRegalia().getNelem();
                // A record with an element count of 0 is given one element, so the member is never
                // set up with none. This has to come before getPVDataHolder, which receives the
                // member with its size already set.
                m.setNelem(n == 0 ? 1 : n);
                it->getPVDataHolder(m);
                zelkBounds::copyBounded(m.pv, PVNAME_SIZE, it->pv.c_str());
            }
        }
        if (!found) {
            // The member stays in the array with this status, so index i still matches
            // handleArray[i]. It gets no name parts and no entry in the member map. Whether a
            // message is printed depends on the error policy; the status is set either way.
            m.status = EZELK_INVALID_HANDLE;
            if (printErrorPolicy.getInvalidHandle()) {
                std::cout << "WARNING: ";
                zelkPositionLine(kUnit, "/", 927, "ZELK::getPVData(vector<unsigned int> handleArray)");
                zelkStatus.report(EZELK_INVALID_HANDLE);
                std::cout << "Invalid handle = " << h << " for member [" << i << "] " << std::endl;
            }
            continue;
        }
        // Works on the name copied into the member, so the registry lock is no longer needed.
        split.init(m.pv, deviceAttributeDeliminator);
        zelkBounds::copyBounded(m.device, PVNAME_SIZE, split.device.c_str());
        zelkBounds::copyBounded(m.attrib, PVNAME_SIZE, split.attribute.c_str());
        g.memberMap.insert(static_cast<int>(i), m.pv);
    }
    PVGroupPseudo.push_back(g);
    // Ties the handle list to the name, which is what makes a shortened name findable again. A
    // later call with this list returns the stored array at the top of the method and does not
    // copy from the records again.
    groupPseudoMap.insert(std::make_pair(handleArray, name));
    return PVGroupPseudo.back().pvdata.get();
}

std::vector<std::string> Connect::getFromGlobalChannelList(std::vector<std::string> searchList) {
    std::vector<std::string> found;
    // A first allocation, not a limit on the number of matches.
    found.reserve(200);
    for (const std::string& entry : globalChannelList) {
        // An entry must contain each search text as a substring, in any order and at any place;
        // case matters. An empty search list excludes nothing, so the whole channel list is
        // returned.
        const bool all = std::all_of(searchList.begin(), searchList.end(),
                                     [&](const std::string& s) { return entry.find(s) != std::string::npos; });
        if (all) {
            found.push_back(entry);
        }
    }
    return found;
}

// --- device collections --------------------------------------------------------------------------

namespace {

int defineCollection(const char* collectionName, const std::vector<MemberName>& devices) {
    const std::string name = orEmpty(collectionName);
    if (findCollection(name) != deviceCollectionV.end()) {
        std::cout << "COLLECTION " << name << " ALREADY EXISTS " << std::endl;
        return EZELK_COLLECTION_PREV_DEF;
    }
    deviceCollection c;
    c.name = name;
    c.cMembers.reserve(devices.size());
    for (const MemberName& d : devices) {
        collectionMember m;
        // The device name is the one field set here; the member's other fields keep what the
        // collectionMember constructor gives them.
        m.deviceName = d.text;
        c.cMembers.push_back(m);
    }
    deviceCollectionV.push_back(c);
    return IZELK_NORMAL;
}

}  // namespace

int Connect::collectionDefine(const char* collectionName, std::vector<const char*> deviceV) {
    return defineCollection(collectionName, fromStrings(deviceV));
}

int Connect::collectionDefine(const char* collectionName, const pv_string_t* deviceArray, unsigned int nDevice) {
    return defineCollection(collectionName, fromCells(deviceArray, nDevice));
}

int Connect::collectionDefine(const char* collectionName, std::vector<std::string> deviceV) {
    return defineCollection(collectionName, fromStrings(deviceV));
}

int Connect::collectionFetch(const char* collectionName, std::vector<std::string>& deviceListV) {
    deviceListV.clear();
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    deviceListV = c->getMembers();
    // A known collection without devices has its own status, which lets defineOverCollection stop
    // instead of defining a group without members.
    return deviceListV.empty() ? static_cast<int>(EZELK_EMPTY_COLLECTION) : IZELK_NORMAL;
}

int Connect::collectionFetch(const char* collectionName, std::vector<const char*>& deviceListV) {
    deviceListV.clear();
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    for (const collectionMember& m : c->cMembers) {
        // The pointers refer to the strings inside the stored collection, not to copies. They hold
        // until the collection list changes, since adding a collection can move its elements; a
        // caller that needs the names for longer should take the std::string overload.
        deviceListV.push_back(m.deviceName.c_str());
    }
    return deviceListV.empty() ? static_cast<int>(EZELK_EMPTY_COLLECTION) : IZELK_NORMAL;
}

int Connect::collectionFetch(const char* collectionName, deviceCollection& dC) {
    // Unlike the two overloads above, this one reports an empty collection as normal, and it
    // leaves dC untouched when the name is unknown.
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    dC.name = c->name;
    dC.description = c->description;
    dC.cMembers = c->cMembers;
    dC.attributes = c->attributes;
    return IZELK_NORMAL;
}

int Connect::collectionList(std::vector<std::string>& clist) {
    clist.clear();
    clist.reserve(deviceCollectionV.size());
    for (const deviceCollection& c : deviceCollectionV) {
        clist.push_back(c.name);
    }
    return IZELK_NORMAL;
}

int Connect::collectionList(PVStringArray& clist, unsigned int& listLength) {
    std::vector<std::string> names;
    return namesAsCells(collectionList(names), names, clist, listLength);
}

int Connect::collectionMemberList(const char* collectionName, std::vector<std::string>& list) {
    list.clear();
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    // An empty collection is a normal result here, whereas collectionFetch gives it a status of
    // its own.
    list = c->getMembers();
    return IZELK_NORMAL;
}

int Connect::collectionMemberList(const char* collectionName, PVStringArray& list, unsigned int& listLength) {
    std::vector<std::string> names;
    return namesAsCells(collectionMemberList(collectionName, names), names, list, listLength);
}

bool Connect::isCollection(const char* collectionName) {
    return namedCollection(helper, collectionName) != nullptr;
}

int Connect::fetchIndexOfCollectionMember(const char* collectionName, const char* deviceName) {
    const TrimmedName device = trimmed(helper, deviceName);
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        std::cout << "collection " << orEmpty(collectionName) << " does not exist! " << std::endl;
        return -1;
    }
    // The first device with that name wins. As with group members, -1 means not found and is not a
    // status code.
    for (std::size_t i = 0; i < c->cMembers.size(); ++i) {
        if (c->cMembers[i].deviceName == device.text) {
            return static_cast<int>(i);
        }
    }
    std::cout << "collection " << orEmpty(collectionName) << " does not have a device member with name " << device.text
              << std::endl;
    return -1;
}

int Connect::devicePositionV(const char* collectionName, std::vector<std::string>& deviceV,
                             std::vector<float>& positionV) {
    deviceV.clear();
    positionV.clear();
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    for (const collectionMember& m : c->cMembers) {
        // Both lists grow together, so deviceV[i] is at positionV[i]; they keep the order of the
        // collection and are not sorted by position.
        deviceV.push_back(m.deviceName);
        positionV.push_back(m.devicePosition);
    }
    return IZELK_NORMAL;
}

int Connect::devicePositionMap(const char* collectionName, std::map<float, std::string>& posDev) {
    posDev.clear();
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    for (const collectionMember& m : c->cMembers) {
        // The position is the key, so of two devices at 1.5 the second is left out.
        // devicePositionOrderedMultiMap keeps both.
        posDev.insert(std::make_pair(m.devicePosition, m.deviceName));  // the first device at a position wins
    }
    return IZELK_NORMAL;
}

int Connect::devicePositionOrderedMultiMap(const char* collectionName, std::multimap<float, std::string>& posDev) {
    posDev.clear();
    const deviceCollection* c = namedCollection(helper, collectionName);
    if (c == nullptr) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    // Built by name first, which reduces a repeated device to one entry, and then turned round so
    // that the position is the key. The multimap orders by position and keeps different devices
    // that share one.
    std::map<std::string, float> devPos;
    for (const collectionMember& m : c->cMembers) {
        devPos.insert(std::make_pair(m.deviceName, m.devicePosition));  // a device's first position
    }
    std::transform(devPos.begin(), devPos.end(), std::inserter(posDev, posDev.end()), flip_pair);
    return IZELK_NORMAL;
}

// --- opening and closing groups ------------------------------------------------------------------
//
// Member records are always the group's own: never shared with a channel opened alone or with
// another group. A failed open leaves nothing behind: a member record left with group handle 0
// would be handed out by the open by name.

namespace {

const char* const kOpenSignature = "Connect::groupOpen(groupName, &groupHandle) ";
const char* const kCloseSignature = "Connect::groupClose(groupHandle) ";
const char* const kMemberSource = "Connect::createHandleCreateWithinGroup";

// A steady clock, so a change of the system time cannot shorten or stretch a wait.
typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// A wait bound that always ends: a policy built with 0, a negative or a non-finite time waits
/// the shortest time instead of for ever.
double boundedSeconds(const ChannelOpenPolicy& p) {
    const double t = p.getTimeout();
    return (std::isfinite(t) && t > 0) ? t : 0.001;
}

// Goes through uintptr_t to widen the handle to pointer width. The pointer is never followed; the
// callbacks cast the value of ca_puser back to the handle and look the record up by it.
void* handleAsUserArg(unsigned int h) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)); }

/// Every member handle that has a record is connected (handles without one are ignored).
bool membersConnected(const unsigned int* handles, unsigned int n) {
    // Held for the whole scan, so the answer describes one moment. An empty member list counts as
    // connected, which lets the open of a group without members return without sleeping.
    RegistryLock lock;
    const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    for (unsigned int i = 0; i < n; ++i) {
        zelkConduit_set_by_handle::const_iterator it = idx.find(handles[i]);
        if (it != idx.end() && !it->channelRegalia.connectFlag) {
            return false;
        }
    }
    return true;
}

/// Polls `connected` every millisecond until it holds or the policy's time has passed since
/// `t0`; the test comes first, so members already connected cost no sleep.
template <typename Pred>
void pollUntil(Pred connected, const ChannelOpenPolicy& p, Clock::time_point t0) {
    // The sleep is outside the predicate, and with it outside the registry lock that
    // membersConnected takes, so callbacks can update the records between two tests. Running out
    // of time is not reported; the caller simply goes on.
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
    // Elements of the set are read-only through an iterator; modify applies the change and lets
    // the container keep its indexes right.
    idx.modify(it, change);
    return true;
}

/// The first definition of exactly that name, or null.
const PVGroup* findDefinition(const char* name) {
    for (const PVGroup& g : PVGroupV) {
        // No trimming is done here, so the name must be given as it was stored: a group defined as
        // " G1 " is found as "G1". The name must not be null; groupOpen turns null into an empty
        // text first.
        if (std::strncmp(g.name, name, sizeof g.name) == 0) {
            return &g;
        }
    }
    return nullptr;
}

ZELKException_groupOpen groupOpenException(ExceptionsHelper& helper, const char* groupName, int status, int line) {
    ZELKException_groupOpen e;
    // The group handle in the exception is 0 because no group was opened. The line is passed in,
    // so the report names the place of failure and not this helper.
    e.groupEx = helper.prepareZELKException_group(groupName, 0, status, kOpenSignature, line);
    return e;
}

}  // namespace

// opening

int Connect::groupOpen(PVGroup& pvgroup, unsigned int& groupHandle) {
    try {
        // Just the name of the given object is used: the members come from the definition stored
        // under that name, so changes made to the caller's own object are not opened.
        status = groupOpen(pvgroup.name, groupHandle);
    } catch (ZELKException_groupOpen& e) {
        throw ZELKException_groupOpen(e);
    }
    return status;
}

int Connect::groupOpen(const char* groupName, unsigned int& groupHandle) {
    const char* const name = groupName ? groupName : "";
    // The steps are: make sure of a context, return a group that is open already, copy the
    // definition, create the members, create the synchronous group, register it, mark the members
    // as its own, then flush and wait if the policy says so. From the member step up to
    // registration, a failure caught here goes through `abandon` before the throw.
    ca_client_context* context = ca_current_context();
    if (context != nullptr) {
        installExceptionHandler();  // a context the caller made, adopted by this open
    } else {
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
    // Already open in this context: the existing handle is returned with no new channels and no
    // wait. Handle 0 stands for not open throughout this function.
    if (groupHandle != 0) {
        return ECA_NORMAL;
    }

    const PVGroup* found = findDefinition(name);
    if (found == nullptr) {
        ZELK_POSITION(kUnit, "/", kOpenSignature);
        zelkStatus.report(EZELK_UNKNOWN_GROUP);
        return EZELK_UNKNOWN_GROUP;
    }
    const PVGroup definition = *found;  // the list may change while we open
    const unsigned int npv = definition.pvdata ? definition.npv : 0;  // no member array: no members
    // Zero-initialised, so members that were not reached hold 0 when `abandon` walks the array,
    // and never an empty allocation. Once the group is registered the array belongs to its record
    // and must not be freed here.
    unsigned int* const handles = new unsigned int[npv ? npv : 1]();

    // A failed open takes back what it made: member records, their channels, the group.
    auto abandon = [this, handles, npv](const CA_SYNC_GID* id) {
        // Has to run before the array is freed, since it reads the handles. The group is destroyed
        // just when its identifier is passed in, that is, after the create step.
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
            // For the names X, Y, X the handles become h1, h2, h1: the index still matches the
            // definition, but a single channel serves both places.
            handles[i] = handles[j];
            continue;
        }
        firstIndex.emplace(pv, i);
        try {
            createHandleWithinGroup(pv, context, handles[i]);
        } catch (ZELKException_pv& e) {
            ZELK_POSITION(kUnit, "//", kOpenSignature);
            std::cout << "Handle               : " << e.handle << std::endl;
            std::cout << "Process Variable (PV): " << e.pv << std::endl;
            std::cout << "Status Code          : " << e.statusCode << std::endl;
            std::cout << "Status Message       : " << e.statusCodeText << std::endl;
            std::cout << "CANNOT ADD PV TO GROUP SINCE UNIQUE ID ALREADY EXISTS " << std::endl;
            // Null because the synchronous group has not been created at this point; there are
            // just the members to take back.
            abandon(nullptr);
            throw groupOpenException(exceptionsHelper, name, EZELK_HASH_UNIQUEID_EXISTS, __LINE__);
        }
    }

    CA_SYNC_GID id = 0;  // a failed create leaves no value of its own
    status = ConduitGroup::sg.create(&id);

    unsigned int opened = 0;
    {
        RegistryLock lock;
        ConduitGroup g(name, context, id, npv, handles);
        if (gs.insert(g).second) {
            opened = g.groupHandle;
        } else {
            // The record was refused, so nothing else holds these two arrays. The handle array is
            // left to `abandon`, which still has to read it.
            delete[] g.mStatus;
            delete[] g.mRule;
        }
    }
    // Tested after the lock scope has ended, so the clean-up and the exception report do not run
    // under this lock. The handle 0 marks the refusal.
    if (opened == 0) {
        abandon(&id);
        throw groupOpenException(exceptionsHelper, name, EZELK_HASH_UNIQUEID_EXISTS, __LINE__);
    }
    groupHandle = opened;

    {
        // The group handle is known only after registration, so the members are marked in a second
        // pass. Until then their records carry group handle 0. Members that share a handle are
        // simply marked twice with the same value.
        RegistryLock lock;
        zelkConduit_set_by_handle& idx = cs.get<by_handle>();
        for (unsigned int i = 0; i < npv; ++i) {
            zelkConduit_set_by_handle::iterator it = idx.find(handles[i]);
            if (it != idx.end()) {
                idx.modify(it, change_groupHandle(opened));
            }
        }
    }

    // With any other setting the open returns at once, and the requests wait for a later flush
    // such as openGroupNowAndWait.
    if (channelOpenGroupPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
        // Larger groups get longer, up to the bound of every timeout; the raised time stays for
        // later opens and waits.
        const double t = std::min(npv / static_cast<double>(NMEMBER_PER_SEC_SG_PEND_EVENT) +
                                      channelOpenGroupPolicy.getDefaultTimeout(),
                                  TIMEOUT_PEND_IO_MAX);
        if (t > channelOpenGroupPolicy.getTimeout()) {
            channelOpenGroupPolicy.setTimeout(t);
        }
        // Taken before the flush, so the time spent sending counts towards the wait.
        const Clock::time_point t0 = Clock::now();
        channelOpenGroupPolicy.flushSendBufferNow();
        pollUntil([handles, npv] { return membersConnected(handles, npv); }, channelOpenGroupPolicy, t0);
    }
    // Returned also when the wait ran out: the group exists and late members can still connect, so
    // callers that need the channels must check the connection themselves.
    return ECA_NORMAL;
}

int Connect::createHandleWithinGroup(const char* pv, ca_client_context* ccc, unsigned int& handle) {
    if (pv == nullptr || std::strlen(pv) >= PVNAME_SIZE) {
        // Cut, the name would open another channel.
        throw exceptionsHelper.prepareZELKException_pv("empty", "empty", 0, nullptr, ECA_BADSTR, kMemberSource,
                                                       __LINE__);
    }
    // Built in place under the lock, where records take their handles.
    auto insert = [&](unsigned int& issued) {
        RegistryLock lock;
        // The record takes its handle while it is being built, and handleNext is read under the
        // same lock, so no other thread can move it in between. After a refusal `issued` holds the
        // handle that collided.
        const bool inserted = cs.emplace(pv, ccc, channelRequestPolicyMasterPut, channelRequestPolicyMasterGet,
                                         channelGetActionWhenMonitorPolicyMaster, pyZelkFlag)
                                  .second;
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
            // One less than the free handle, because the next record advances the counter before
            // using it: with 42 free the counter is set to 41 and the record gets 42.
            Conduit::handleNext = freeHandle - 1;
        }
        // Refused a second time: the record that holds the handle is looked up, so the exception
        // can name the channel in the way. Its fields are copied under the lock and printed after
        // it is released.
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

    // Handed to the caller before the channel is created. If the creation below throws, groupOpen
    // already has the handle in its array and can close the record.
    handle = issued;
    chid pCh = nullptr;
    status = createChannelWithinGroup(handle, pv, pCh);
    // A timeout counts as success as long as there is a channel identifier, since the channel may
    // still connect later.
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
    // A normal status without a channel identifier would hide the failure, so it is replaced by a
    // code that names it.
    const int code = (status == ECA_NORMAL || status == ECA_TIMEOUT) ? EZELK_NULLCHID : status;
    throw exceptionsHelper.prepareZELKException_pv(name.c_str(), alias.c_str(), handle, nullptr, code, kMemberSource,
                                                   __LINE__);
}

int Connect::createChannelWithinGroup(unsigned int handle, const char* pv, chid& pCh) {
    static const char* const kSignature =
        "Connect::createChannelWithinGroup(unsigned int _handle, const char * pv, chid &pCh)";
    // Comes first: when it returns false, no channel is created, so there is none whose callbacks
    // would look for a missing record.
    if (!reopenKeptRecord(handle)) {
        return EZELK_INVALID_HANDLE;
    }
    // The request is queued, and the connection is reported later to the handler of the policy.
    // The user argument is the handle and not a pointer to the record, so a callback that comes
    // after the record was removed finds nothing instead of reading freed memory.
    const int st = ca_create_channel(pv, channelCreatePolicy.getHandler(), handleAsUserArg(handle),
                                     channelCreatePolicy.getPriority(), &pCh);
    status = st;
    // Tests the identifier rather than the status, so pCh must be null on entry, as
    // createHandleWithinGroup makes it. It is stored before the access-rights handler is
    // installed, so the record is already linked to its channel when that handler runs.
    if (pCh != nullptr) {
        changeRecord(handle, change_channelID(pCh));
        ca_replace_access_rights_event(pCh, Connect::callbackHandlerAccessRights);
    }
    if (st != ECA_NORMAL) {
        zelkPositionLine(kUnit, "/", __LINE__, (std::string(kSignature) + " ca_create_channel failed: ").c_str());
        if (st == ECA_EVDISALLOW) {
            zelkPositionLine(kUnit, "/", __LINE__, (std::string(kSignature) + " inappropriate function ").c_str());
        }
        changeRecord(handle, change_status(st));
    }
    return st;
}

namespace {

/// Sends the deferred opens and waits up to `timeout` for `connected`; the policy then flushes
/// automatically again and keeps its own time.
template <typename Pred>
void flushAndWait(ChannelOpenPolicy& policy, double timeout, Pred connected) {
    // The given time is put into the policy because pollUntil reads its bound from there, and the
    // old value is put back at the end. A time of 0 or less still waits about a millisecond, by
    // way of boundedSeconds.
    const double kept = policy.getTimeout();
    policy.setTimeout(timeout);
    const Clock::time_point t0 = Clock::now();
    policy.flushSendBufferNow();
    pollUntil(connected, policy, t0);
    policy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
    policy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
    policy.setTimeout(kept);
}

}  // namespace

void Connect::openGroupNowAndWait(double timeout) {
    flushAndWait(channelOpenGroupPolicy, timeout, [this] { return handleHelper.allChannelsWithinGroupConnected(); });
}

void Connect::openGroupNowAndWaitForInputGroups(double timeout, std::vector<unsigned int> gHandles) {
    // Capturing gHandles by reference holds because the wait ends before this method returns.
    flushAndWait(channelOpenGroupPolicy, timeout,
                 [this, &gHandles] { return handleHelper.allChannelsWithinGroupConnectedV(gHandles); });
}

// closing

int Connect::groupClose(unsigned int groupHandle) { return groupClose(groupHandle, false, false); }

int Connect::groupClose(unsigned int groupHandle, bool keepGroupName, bool keepHandles) {
    // Read before anything is closed: the definition is erased by name at the end, when the group
    // record that links handle and name is gone.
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
                // A copy, so the channels can be closed after the lock is released; the array of
                // the record itself is freed further down.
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

    // The status is reported and returned, but a failure does not stop the rest: the record and
    // the definition are still removed, and a later open starts afresh.
    const int st = ConduitGroup::sg.destroy(id);
    if (st != ECA_NORMAL) {
        ZELK_POSITION(kUnit, "//", kCloseSignature);
        zelkStatus.report(st);
    }

    {
        RegistryLock lock;
        zelkGroup_set_by_groupHandle& idx = gs.get<by_groupHandle>();
        // Searched again, because the lock was released meanwhile and the earlier iterator may no
        // longer be valid.
        zelkGroup_set_by_groupHandle::iterator it = idx.find(groupHandle);
        if (it != idx.end()) {
            // The arrays must go before the erase, which removes the record holding their
            // pointers.
            releaseGroupArrays(*it);
            idx.erase(it);
        }
    }

    // With keepGroupName the definition stays, so the group can be opened again by name without
    // being defined anew.
    if (!keepGroupName) {
        for (std::vector<PVGroup>::iterator it = PVGroupV.begin(); it != PVGroupV.end(); ++it) {
            if (std::strncmp(it->name, name.c_str(), sizeof it->name) == 0) {
                PVGroupV.erase(it);
                // erase invalidates the iterator, so the loop must end here; names are unique
                // among the definitions made by defineGroup and combineGroups.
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
        // The loop goes on after a failure, so one group does not keep the others open; the first
        // status that is not normal is the one returned.
        if (st != ECA_NORMAL && first == ECA_NORMAL) {
            first = st;
        }
    }
    return first;
}
