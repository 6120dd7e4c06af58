///
/// \file    deviceCollection.h
/// \brief   Device collections: `collectionMember` (a device and its position) and
///          `deviceCollection` (a named, ordered list of devices with a description and attribute
///          names), plus `flip_pair`, which turns (device, position) into (position, device).
///
#ifndef ZELK_DEVICE_COLLECTION_H
#define ZELK_DEVICE_COLLECTION_H

#include <string>
#include <utility>
#include <vector>

#include "helper.h"

/// The description of a collection that was given none.
constexpr char DEFAULT_COLLECTION_DESCRIPTION[] = "collection of devices";

class collectionMember {
public:
    collectionMember() {}
    virtual ~collectionMember() {}

    std::string deviceName;
    float devicePosition = 0;  // 0 when not given
};

class deviceCollection {
public:
    deviceCollection() : description(DEFAULT_COLLECTION_DESCRIPTION) {}
    deviceCollection(const deviceCollection& o)
        : name(o.name), description(o.description), cMembers(o.cMembers), attributes(o.attributes) {}
    deviceCollection& operator=(const deviceCollection&) = default;
    virtual ~deviceCollection() {}

    std::string name;
    std::string description;
    std::vector<collectionMember> cMembers;  // in file or definition order
    std::vector<std::string> attributes;
    Helper helper;

    const std::string& getName() const { return name; }
    const std::string& getDescription() const { return description; }
    std::vector<std::string> getAttributes() const { return attributes; }
    std::vector<collectionMember> getCMembers() const { return cMembers; }
    /// The device names in member order.
    std::vector<std::string> getMembers() const {
        std::vector<std::string> v;
        v.reserve(cMembers.size());
        for (const collectionMember& m : cMembers) {
            v.push_back(m.deviceName);
        }
        return v;
    }
};

/// (device, position) as (position, device).
inline std::pair<float, std::string> flip_pair(const std::pair<std::string, float>& p) {
    return std::pair<float, std::string>(p.second, p.first);
}

#endif  // ZELK_DEVICE_COLLECTION_H
