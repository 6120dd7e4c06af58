///
/// \file    connectGroup.cpp
/// \brief   Connect: group definitions (define, combine, lists, member indices), the pseudo groups
///          of handle lists, and device collections (define, fetch, lists, positions).
///
/// Everything here runs on the caller's thread; the definition and collection lists are not
/// locked. Only the pseudo-group fill reads channel records, and it holds the registry lock for
/// each record it copies.
///
#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "connect.h"
#include "zelkBounds.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "connectGroup";

/// A member name as a caller gave it: `terminated` is false for a cell with no terminator within
/// its 60 bytes, whose name would have to be cut.
struct MemberName {
    std::string text;
    bool terminated;
};

inline const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

/// Blanks (code 32) removed at both ends, nothing cut; "isEmpty" for an empty or all-blank name.
std::string trimUncut(const std::string& in) {
    const std::string::size_type first = in.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "isEmpty";
    }
    const std::string::size_type last = in.find_last_not_of(' ');
    return in.substr(first, last - first + 1);
}

MemberName fromCell(const pv_string_t cell) {
    const std::size_t n = zelkBounds::boundedLength(cell, PVNAME_SIZE);
    return MemberName{std::string(cell, n), n < PVNAME_SIZE};
}

/// Copies names into cells of 60 bytes, each cut to 59 characters and terminated.
PVStringArray toCells(const std::vector<std::string>& names) {
    PVStringArray cells(new pv_string_t[names.empty() ? 1 : names.size()]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        zelkBounds::copyBounded(cells[i], PVNAME_SIZE, names[i].c_str());
    }
    return cells;
}

std::vector<PVGroup>::iterator findGroup(const char* trimmedName) {
    return std::find_if(PVGroupV.begin(), PVGroupV.end(),
                        [&](const PVGroup& g) { return std::strcmp(g.name, trimmedName) == 0; });
}

std::vector<deviceCollection>::iterator findCollection(const std::string& name) {
    return std::find_if(deviceCollectionV.begin(), deviceCollectionV.end(),
                        [&](const deviceCollection& c) { return c.name == name; });
}

/// Devices crossed with attributes, attribute-major: for each attribute, every device.
std::vector<MemberName> crossed(const std::vector<MemberName>& devices, const std::vector<MemberName>& attributes,
                                const std::string& delimiter) {
    std::vector<MemberName> names;
    names.reserve(devices.size() * attributes.size());
    for (const MemberName& a : attributes) {
        for (const MemberName& d : devices) {
            names.push_back(MemberName{d.text + delimiter + a.text, d.terminated && a.terminated});
        }
    }
    return names;
}

std::vector<MemberName> fromStrings(const std::vector<std::string>& in) {
    std::vector<MemberName> v;
    v.reserve(in.size());
    for (const std::string& s : in) {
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
    for (std::size_t i = 0; cells != nullptr && i < n; ++i) {
        v.push_back(fromCell(cells[i]));
    }
    return v;
}

/// The name text of a pseudo group: "g", the count, "h", then the handles with runs of
/// consecutive handles written as first-last.
std::string pseudoGroupName(const std::vector<unsigned int>& h) {
    const std::size_t n = h.size();
    std::string s = "g" + std::to_string(n) + "h" + std::to_string(h[0]);
    if (n < 3) {
        return s + "/" + std::to_string(h[n - 1]);
    }
    unsigned int run = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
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
    char trimmed[PVNAME_SIZE];
    conn.helper.removeLeadingAndTrailingSpaces(orEmpty(groupName), trimmed);
    if (findGroup(trimmed) != PVGroupV.end()) {
        std::cout << "GROUP " << orEmpty(groupName) << " ALREADY EXISTS " << std::endl;
        return EZELK_GROUP_PREV_DEF;
    }

    std::vector<std::string> names;
    names.reserve(members.size());
    bool refused = false;
    for (std::size_t j = 0; j < members.size(); ++j) {
        std::string t = trimUncut(members[j].text);
        if (!members[j].terminated || t.size() >= PVNAME_SIZE) {
            std::cout << "GROUP " << orEmpty(groupName) << " NOT DEFINED: MEMBER [" << j << "] " << members[j].text
                      << (members[j].terminated ? "" : "...") << " IS LONGER THAN " << (PVNAME_SIZE - 1)
                      << " CHARACTERS " << std::endl;
            refused = true;
        }
        names.push_back(std::move(t));
    }
    if (refused) {
        return ECA_BADSTR;
    }

    PVGroup g;
    g.setName(trimmed);
    g.npv = static_cast<unsigned int>(members.size());
    g.pvdata = PVGroupMembers(new PVDataHolder[members.size()]);
    ChannelDeviceAttribute split;
    for (std::size_t j = 0; j < members.size(); ++j) {
        if (members[j].text.empty()) {
            std::cout << " WARNING:: PV HAS NO NAME!! " << "Element " << j << " of " << g.npv << std::endl;
        }
        PVDataHolder& m = g.pvdata[j];
        zelkBounds::copyBounded(m.pv, PVNAME_SIZE, names[j].c_str());
        split.init(m.pv, conn.deviceAttributeDeliminator);  // no delimiter: both parts empty
        zelkBounds::copyBounded(m.device, PVNAME_SIZE, split.device.c_str());
        zelkBounds::copyBounded(m.attrib, PVNAME_SIZE, split.attribute.c_str());
        g.memberMap.insert(static_cast<int>(j), m.pv);
    }
    PVGroupV.push_back(g);
    return IZELK_NORMAL;
}

/// Copies the member records of the listed definitions, in order, into one new definition.
int combineGroups(const char* trimmedNewName, const std::vector<std::size_t>& inputs) {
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
    std::vector<std::string> devices;
    const int st = collectionFetch(collectionName, devices);
    if (st != IZELK_NORMAL) {
        return st;
    }
    return defineGroup(*this, groupName, crossed(fromStrings(devices), fromStrings(attributeV), deviceAttributeDeliminator));
}

int Connect::groupDefine(const char* groupName, const char* collectionName, std::vector<const char*> attributeV) {
    std::vector<std::string> attributes;
    for (const char* a : attributeV) {
        attributes.push_back(orEmpty(a));
    }
    return groupDefine(groupName, collectionName, attributes);
}

int Connect::groupDefine(const char* groupName, const char* collectionName, const pv_string_t* attributeArray,
                         unsigned short nAttribute) {
    std::vector<std::string> devices;
    const int st = collectionFetch(collectionName, devices);
    if (st != IZELK_NORMAL) {
        return st;
    }
    return defineGroup(*this, groupName,
                       crossed(fromStrings(devices), fromCells(attributeArray, nAttribute), deviceAttributeDeliminator));
}

int Connect::groupCombine(const char* newGroupName, std::vector<char*> groupNameV) {
    char newName[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(newGroupName), newName);
    const bool taken = findGroup(newName) != PVGroupV.end();
    if (taken) {
        std::cout << "REQUESTED NAME FOR GROUP " << newName << " ALREADY EXISTS!  GROUP COMBINE FAILED" << std::endl;
    }
    std::vector<std::size_t> inputs;
    bool missing = false;
    for (const char* in : groupNameV) {
        char name[PVNAME_SIZE];
        helper.removeLeadingAndTrailingSpaces(orEmpty(in), name);
        const auto it = findGroup(name);
        if (it != PVGroupV.end()) {
            inputs.push_back(static_cast<std::size_t>(it - PVGroupV.begin()));
        } else {
            std::cout << "REQUESTED INPUT GROUP " << name << " DOES NOT EXIST! GROUP COMBINE FAILED" << std::endl;
            missing = true;
        }
    }
    if (taken) {
        return EZELK_GROUP_PREV_DEF;
    }
    if (missing) {
        return EZELK_UNKNOWN_GROUP;
    }
    return combineGroups(newName, inputs);
}

int Connect::groupCombine(const char* newGroupName, const char* groupName1, const char* groupName2) {
    char newName[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(newGroupName), newName);
    const bool taken = findGroup(newName) != PVGroupV.end();
    if (taken) {
        std::cout << "REQUESTED NAME FOR GROUP " << newName << " ALREADY EXISTS " << std::endl;
    }
    std::vector<std::size_t> inputs;
    bool missing = false;
    for (const char* in : {groupName1, groupName2}) {
        char name[PVNAME_SIZE];
        helper.removeLeadingAndTrailingSpaces(orEmpty(in), name);
        const auto it = findGroup(name);
        if (it != PVGroupV.end()) {
            inputs.push_back(static_cast<std::size_t>(it - PVGroupV.begin()));
        } else {
            std::cout << "GROUP " << name << " DOES NOT EXIST! GROUP COMBINE FAILED" << std::endl;
            missing = true;
        }
    }
    if (taken) {
        return EZELK_GROUP_PREV_DEF;
    }
    if (missing) {
        return EZELK_UNKNOWN_GROUP;
    }
    return combineGroups(newName, inputs);
}

// --- lists and queries of definitions ----------------------------------------------------------

bool Connect::isGroup(const char* groupName) {
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(groupName), name);
    return findGroup(name) != PVGroupV.end();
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
    groupList(names);
    glist = toCells(names);
    listLength = static_cast<unsigned int>(names.size());
    return IZELK_NORMAL;
}

int Connect::groupMemberList(const char* groupName, std::vector<std::string>& list) {
    list.clear();
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(groupName), name);
    const auto it = findGroup(name);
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
    listLength = 0;
    std::vector<std::string> names;
    const int st = groupMemberList(groupName, names);
    if (st != IZELK_NORMAL) {
        return st;
    }
    list = toCells(names);
    listLength = static_cast<unsigned int>(names.size());
    return IZELK_NORMAL;
}

int Connect::fetchIndexOfGroupMember(const char* groupName, const char* pv) {
    char name[PVNAME_SIZE];
    char member[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(groupName), name);
    helper.removeLeadingAndTrailingSpaces(orEmpty(pv), member);
    const auto it = findGroup(name);
    if (it == PVGroupV.end()) {
        std::cout << "group " << orEmpty(groupName) << " does not exist! " << std::endl;
        return -1;
    }
    for (unsigned int i = 0; i < it->npv; ++i) {
        if (std::strncmp(it->pvdata[i].pv, member, PVNAME_SIZE) == 0) {
            return static_cast<int>(i);
        }
    }
    std::cout << "group " << orEmpty(groupName) << " does not have a pv member with name " << orEmpty(pv) << std::endl;
    return -1;
}

// --- pseudo groups -------------------------------------------------------------------------------

PVDataHolder* Connect::getPVData(std::vector<unsigned int> handleArray) {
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

    status = ECA_NORMAL;
    std::string name = pseudoGroupName(handleArray);
    const std::size_t room = PVGROUP_PSEUDO_SIZE - 1;
    if (name.size() > room) {
        // A cut name could be another list's: give this list a name of its own (the mark '#'
        // never occurs in a composed name), found again through its handle list.
        const std::string mark = "#" + std::to_string(PVGroupPseudo.size());
        name = name.substr(0, room - mark.size()) + mark;
    } else {
        char trimmed[PVGROUP_PSEUDO_SIZE];
        helper.removeLeadingAndTrailingSpacesPseudo(name.c_str(), trimmed);
        name = trimmed;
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
            RegistryLock lock;
            const zelkConduit_set_by_handle& idx = cs.get<by_handle>();
            const auto it = idx.find(h);
            if (it != idx.end()) {
                found = true;
                m.alarmStatus = -1;
                m.alarmSeverity = -1;
                m.ts.secPastEpoch = 0;
                m.ts.nsec = 0;
                m.status = ECA_NORMAL;
                const unsigned int n = it->getChannelRegalia().getNelem();
                m.setNelem(n == 0 ? 1 : n);
                it->getPVDataHolder(m);
                zelkBounds::copyBounded(m.pv, PVNAME_SIZE, it->pv.c_str());
            }
        }
        if (!found) {
            m.status = EZELK_INVALID_HANDLE;
            if (printErrorPolicy.getInvalidHandle()) {
                std::cout << "WARNING: ";
                zelkPositionLine(kUnit, "/", 927, "ZELK::getPVData(vector<unsigned int> handleArray)");
                zelkStatus.report(EZELK_INVALID_HANDLE);
                std::cout << "Invalid handle = " << h << " for member [" << i << "] " << std::endl;
            }
            continue;
        }
        split.init(m.pv, deviceAttributeDeliminator);
        zelkBounds::copyBounded(m.device, PVNAME_SIZE, split.device.c_str());
        zelkBounds::copyBounded(m.attrib, PVNAME_SIZE, split.attribute.c_str());
        g.memberMap.insert(static_cast<int>(i), m.pv);
    }
    PVGroupPseudo.push_back(g);
    groupPseudoMap.insert(std::make_pair(handleArray, name));
    return PVGroupPseudo.back().pvdata.get();
}

std::vector<std::string> Connect::getFromGlobalChannelList(std::vector<std::string> searchList) {
    std::vector<std::string> found;
    found.reserve(200);
    for (const std::string& entry : globalChannelList) {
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
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    deviceListV = it->getMembers();
    return deviceListV.empty() ? static_cast<int>(EZELK_EMPTY_COLLECTION) : IZELK_NORMAL;
}

int Connect::collectionFetch(const char* collectionName, std::vector<const char*>& deviceListV) {
    deviceListV.clear();
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    for (const collectionMember& m : it->cMembers) {
        deviceListV.push_back(m.deviceName.c_str());
    }
    return deviceListV.empty() ? static_cast<int>(EZELK_EMPTY_COLLECTION) : IZELK_NORMAL;
}

int Connect::collectionFetch(const char* collectionName, deviceCollection& dC) {
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    dC.name = it->name;
    dC.description = it->description;
    dC.cMembers = it->cMembers;
    dC.attributes = it->attributes;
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
    collectionList(names);
    clist = toCells(names);
    listLength = static_cast<unsigned int>(names.size());
    return IZELK_NORMAL;
}

int Connect::collectionMemberList(const char* collectionName, std::vector<std::string>& list) {
    list.clear();
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    list = it->getMembers();
    return IZELK_NORMAL;
}

int Connect::collectionMemberList(const char* collectionName, PVStringArray& list, unsigned int& listLength) {
    listLength = 0;
    std::vector<std::string> names;
    const int st = collectionMemberList(collectionName, names);
    if (st != IZELK_NORMAL) {
        return st;
    }
    list = toCells(names);
    listLength = static_cast<unsigned int>(names.size());
    return IZELK_NORMAL;
}

bool Connect::isCollection(const char* collectionName) {
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    return findCollection(name) != deviceCollectionV.end();
}

int Connect::fetchIndexOfCollectionMember(const char* collectionName, const char* deviceName) {
    char name[PVNAME_SIZE];
    char device[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    helper.removeLeadingAndTrailingSpaces(orEmpty(deviceName), device);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        std::cout << "collection " << orEmpty(collectionName) << " does not exist! " << std::endl;
        return -1;
    }
    for (std::size_t i = 0; i < it->cMembers.size(); ++i) {
        if (it->cMembers[i].deviceName == device) {
            return static_cast<int>(i);
        }
    }
    std::cout << "collection " << orEmpty(collectionName) << " does not have a device member with name " << device
              << std::endl;
    return -1;
}

int Connect::devicePositionV(const char* collectionName, std::vector<std::string>& deviceV,
                             std::vector<float>& positionV) {
    deviceV.clear();
    positionV.clear();
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    for (const collectionMember& m : it->cMembers) {
        deviceV.push_back(m.deviceName);
        positionV.push_back(m.devicePosition);
    }
    return IZELK_NORMAL;
}

int Connect::devicePositionMap(const char* collectionName, std::map<float, std::string>& posDev) {
    posDev.clear();
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    for (const collectionMember& m : it->cMembers) {
        posDev.insert(std::make_pair(m.devicePosition, m.deviceName));  // the first device at a position wins
    }
    return IZELK_NORMAL;
}

int Connect::devicePositionOrderedMultiMap(const char* collectionName, std::multimap<float, std::string>& posDev) {
    posDev.clear();
    char name[PVNAME_SIZE];
    helper.removeLeadingAndTrailingSpaces(orEmpty(collectionName), name);
    const auto it = findCollection(name);
    if (it == deviceCollectionV.end()) {
        return EZELK_UNKNOWN_COLLECTION;
    }
    std::map<std::string, float> devPos;
    for (const collectionMember& m : it->cMembers) {
        devPos.insert(std::make_pair(m.deviceName, m.devicePosition));  // a device's first position
    }
    std::transform(devPos.begin(), devPos.end(), std::inserter(posDev, posDev.end()), flip_pair);
    return IZELK_NORMAL;
}
