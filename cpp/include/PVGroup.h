///
/// \file    PVGroup.h
/// \brief   Group definitions: `PVGroup` (the client-side record of a group's members and
///          status), `MemberMap` (member index to channel name) and the 60-byte name cell.
///
/// Copies of a PVGroup share one member array: the definition in the list, a caller's copy and the
/// group operations all see the same member records. The array is reference counted, so a copy
/// held by a caller stays usable after the definition is erased, and the last copy frees it.
///
#ifndef ZELK_PVGROUP_H
#define ZELK_PVGROUP_H

#include <stdexcept>
#include <string>

#include <boost/shared_ptr.hpp>

#include "PVHolder.h"
#include "defines.h"
#include "helper.h"
#include "zelkBounds.h"
#include "zelkDataTypes.h"
#include "zelkStatus.h"

/// One channel, group or collection name: 59 characters and the terminator.
typedef char pv_string_t[PVNAME_SIZE];
/// An array of name cells handed out by the cell-array list forms.
typedef boost::shared_ptr<pv_string_t[]> PVStringArray;
/// The member records of a group, shared by every copy of its PVGroup.
typedef boost::shared_ptr<PVDataHolder[]> PVGroupMembers;

/// Member index to member channel name.
class MemberMap {
public:
    mapLongString mapNameIndex;
    zelkTableCursor<mapLongString> pos;  // nothing moves it; copies start unset
    Helper helper;

    /// Adds the pair unless `index` is already a key.
    void insert(int index, const std::string& name) {
        mapNameIndex.insert(mapLongString::value_type(index, name));
    }
    std::size_t size() const { return mapNameIndex.size(); }
};

class PVGroup {
public:
    PVGroupMembers pvdata;           // npv member records, in member order
    unsigned int npv = 0;            // number of members
    char name[PVGROUP_PSEUDO_SIZE] = {};
    int statusGroup = IZELK_NORMAL;
    unsigned int groupHandle = 0;    // of the open group; 0 until one is attached
    MemberMap memberMap;

    const char* getName() const { return name; }
    std::string getNameAsString() const { return std::string(name, zelkBounds::boundedLength(name, sizeof name)); }
    /// Copies at most 1023 characters; `name` stays terminated.
    void setName(const char* n) { zelkBounds::copyBounded(name, sizeof name, n ? n : ""); }
    void setPVData(const PVGroupMembers& p) { pvdata = p; }
    unsigned int getNPV() const { return npv; }
    int getStatusGroup() const { return statusGroup; }
    unsigned int getGroupHandle() const { return groupHandle; }

    void setHasAlarm(bool b) {
        for (unsigned int i = 0; pvdata && i < npv; ++i) {
            pvdata[i].setHasAlarm(b);
        }
    }
    void setHasTS(bool b) {
        for (unsigned int i = 0; pvdata && i < npv; ++i) {
            pvdata[i].setHasTS(b);
        }
    }

    /// A copy of member `i` (it shares the member's value array); throws std::out_of_range for an
    /// index of npv or more.
    PVDataHolder getPVData(unsigned int i) const {
        if (i >= npv || !pvdata) {
            throw std::out_of_range("Exception! Index " + std::to_string(i) +
                                    " to PVGroup.pvdata() is out of range. Valid range is from 0 to " +
                                    std::to_string(static_cast<unsigned int>(npv - 1)));
        }
        return pvdata[i];
    }
};

#endif  // ZELK_PVGROUP_H
