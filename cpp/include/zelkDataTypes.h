///
/// \file    zelkDataTypes.h
/// \brief   Data-type codes, the one-element union that carries any EPICS primitive value, request
///          classes, and the name tables of data types and of EPICS alarm conditions and severities.
///
#ifndef ZELK_DATATYPES_H
#define ZELK_DATATYPES_H

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <cadef.h>

typedef std::map<int, std::string> mapLongString;
typedef std::map<int, std::string> mapIntString;

/// Library data type; 0 to 7 are numerically the EPICS DBF field-type codes.
enum ZELK_DATATYPE {
    ZELK_TYPENOTCONN = -1,       // type not known: channel never connected
    ZELK_STRING = 0,             // 40-character string
    ZELK_SHORT = 1,              // 16-bit signed integer
    ZELK_INT = 1,                // alias of ZELK_SHORT
    ZELK_FLOAT = 2,              // 32-bit float
    ZELK_ENUM = 3,               // enumeration index
    ZELK_USHORT = 3,             // 16-bit unsigned, alias of ZELK_ENUM
    ZELK_CHAR = 4,               // 8-bit unsigned
    ZELK_LONG = 5,               // 32-bit signed integer
    ZELK_DOUBLE = 6,             // 64-bit float
    ZELK_NO_ACCESS = 7,          // EPICS DBF_NO_ACCESS; the type of a record not yet filled
    ZELK_INVALID_DATATYPE = 8,   // invalid type
    ZELK_NOT_REQUESTED = 100,    // value not requested (member excluded by its rule)
    ZELK_NOT_SHOWN = 101         // value not shown (stopped monitor)
};

/// One element of any EPICS primitive type. Which member is valid is not stored here: it travels
/// beside the union as a ZELK_DATATYPE.
union ZELK_DATATYPE_UNION {
    dbr_string_t str;  // 40 characters, zero-terminated
    dbr_short_t s;
    dbr_float_t f;
    dbr_enum_t us;
    dbr_char_t ch;
    dbr_long_t l;
    dbr_double_t d;
};
static_assert(sizeof(ZELK_DATATYPE_UNION) == MAX_STRING_SIZE, "one union element is one dbr_string_t");

typedef ZELK_DATATYPE_UNION* ZELK_DATATYPE_UNION_SEQ;

namespace ZELKNUM {
/// Class of an EPICS DBR request type (see Helper::convertToZELKDbrTypeClass).
enum DBR_TYPE {
    DBR_PRIMITIVE = 0,  // plain value, DBR_STRING to DBR_DOUBLE
    DBR_PLAIN = 0,      // alias of DBR_PRIMITIVE
    DBR_STS = 1,        // value with alarm status and severity
    DBR_TIME = 2,       // value with alarm and time stamp
    DBR_GR = 3,         // graphic (display) data
    DBR_CTRL = 4,       // control data
    DBR_PUT = 5,        // alarm acknowledge puts (DBR_PUT_ACKT, DBR_PUT_ACKS)
    DBR_STSACK = 6,     // DBR_STSACK_STRING
    DBR_CLASS = 7,      // DBR_CLASS_NAME
    DBR_NONE = 8        // not a DBR request type
};
}  // namespace ZELKNUM

/// Name of an EPICS DBR request type, "DBR_invalid" outside the EPICS table. The EPICS macro
/// dbr_type_to_text admits one index past its table: for DBR_CLASS_NAME + 1 it yields a null
/// pointer, and streaming that puts std::cout into a failed state that silences all later output.
inline const char* zelkDbrTypeText(long type) {
    return (type >= 0 && type <= LAST_BUFFER_TYPE) ? dbr_text[type] : dbr_text_invalid;
}

/// EPICS alarm severities.
enum EPICS_GLOBAL_ALARM_SEVERITY {
    SEV_NO_ALARM = 0,  // no alarm
    SEV_MINOR = 1,     // minor alarm
    SEV_MAJOR = 2,     // major alarm
    SEV_INVALID = 3    // value invalid
};

const unsigned short ALARM_SEVERITY_STRING_LENGTH = 4;
const unsigned short ALARM_STATUS_STRING_LENGTH = 22;

/// A lookup position into a table's map. Tables store the position of their last lookup; the
/// position carries no meaning between calls, so a copy of a table starts with an unset cursor and
/// its own lookups set it again.
template <typename Map>
class zelkTableCursor {
public:
    typedef typename Map::const_iterator iterator;
    zelkTableCursor() {}
    zelkTableCursor(const zelkTableCursor&) {}
    zelkTableCursor& operator=(const zelkTableCursor&) {
        valid = false;
        return *this;
    }
    zelkTableCursor& operator=(iterator i) {
        it = i;
        valid = true;
        return *this;
    }
    bool isSet() const { return valid; }
    iterator get() const { return it; }
    const typename Map::value_type* operator->() const { return &*it; }
    bool operator==(iterator i) const { return valid && it == i; }
    bool operator!=(iterator i) const { return !(*this == i); }
    zelkTableCursor& operator++() {
        ++it;
        return *this;
    }

private:
    iterator it{};
    bool valid = false;
};

// Name tables are built on their first use and from then on shared, read only, by every object of
// the table's class: records are made and copied by the thousand, and each used to build its own
// maps. Each table is a function-local static, so the build runs once even when threads race to it,
// and after it the map is only read: lookups from several threads at once are safe, each object
// keeping only its own cursor. The maps are never freed: objects with static storage may look codes
// up while the process exits, after function-local statics are gone.

/// The pairs in their order, inserted one by one: the first insertion of a code wins.
template <typename Map, typename Pairs>
Map zelkTableOf(const Pairs& pairs) {
    Map m;
    for (const auto& p : pairs) {
        m.insert(typename Map::value_type(p.first, p.second));
    }
    return m;
}

namespace zelkDataTypeDetail {
inline const mapLongString& dataTypeNames() {
    // ZELK_SHORT and ZELK_INT share code 1 and its name; the second insertion is ignored.
    static const std::pair<int, const char*> entries[] = {
        {ZELK_TYPENOTCONN, "ZELK_TYPENOTCONN"},
        {ZELK_STRING, "DBF_STRING"},
        {ZELK_SHORT, "DBF_SHORT"},
        {ZELK_INT, "DBF_SHORT"},
        {ZELK_FLOAT, "DBF_FLOAT"},
        {ZELK_ENUM, "DBF_ENUM"},
        {ZELK_CHAR, "DBF_CHAR"},
        {ZELK_LONG, "DBF_LONG"},
        {ZELK_DOUBLE, "DBF_DOUBLE"},
        {ZELK_NO_ACCESS, "DBF_NO_ACCESS"},
        {ZELK_INVALID_DATATYPE, "ZELK_INVALID_DATATYPE"},
        {ZELK_NOT_REQUESTED, "ZELK_NOT_REQUESTED"},
        {ZELK_NOT_SHOWN, "ZELK_NOT_SHOWN (IN STOP MONITOR)"},
    };
    static const mapLongString* const table = new mapLongString(zelkTableOf<mapLongString>(entries));
    return *table;
}
}  // namespace zelkDataTypeDetail

/// Names of the data-type codes.
class ZELKDataTypeCode {
public:
    /// The process-wide table.
    const mapLongString& mapDataType = zelkDataTypeDetail::dataTypeNames();
    zelkTableCursor<mapLongString> pos;

    ZELKDataTypeCode() {}
    ZELKDataTypeCode(const ZELKDataTypeCode&) = default;
    ZELKDataTypeCode& operator=(const ZELKDataTypeCode& other) {
        pos = other.pos;
        return *this;
    }

    std::string message(int code) {
        pos = mapDataType.find(code);
        if (pos != mapDataType.end()) {
            return pos->second;
        }
        return "ZELK_DATATYPE_UNKNOWN";
    }
    std::string asString(int code) { return message(code); }

    /// Name to code; ZELK_INVALID_DATATYPE for a name the table does not hold.
    int enumIs(std::string name) {
        for (pos = mapDataType.begin(); pos != mapDataType.end(); ++pos) {
            if (pos->second == name) {
                return pos->first;
            }
        }
        return ZELK_INVALID_DATATYPE;
    }
    int asEnum(std::string name) { return enumIs(name); }

    void show() { print(); }
    void print() {
        std::cout << "------------------------------------" << std::endl;
        std::cout << "ZELK DATA TYPE LIST" << std::endl;
        std::cout << "------------------------------------" << std::endl;
        for (pos = mapDataType.begin(); pos != mapDataType.end(); ++pos) {
            std::cout << pos->first << " " << pos->second << std::endl;
        }
        std::cout << "------------------------------------" << std::endl;
    }
};

namespace zelkAlarmTableDetail {

/// The listing block shared by both alarm tables.
inline void printListing(const mapIntString& m, zelkTableCursor<mapIntString>& pos, const char* title,
                         bool padBelowTen) {
    std::cout << "-------------------" << std::endl;
    std::cout << title << std::endl;
    std::cout << "-------------------" << std::endl;
    for (pos = m.begin(); pos != m.end(); ++pos) {
        if (padBelowTen && pos->first < 10) {
            std::cout << " ";
        }
        std::cout << pos->first << " " << pos->second << std::endl;
    }
    std::cout << "------------------" << std::endl;
}

inline std::string asString(const mapIntString& m, zelkTableCursor<mapIntString>& pos, int value,
                            const char* title, bool padBelowTen, const char* headLine) {
    pos = m.find(value);
    if (pos != m.end()) {
        return pos->second;
    }
    // -1 marks a record that no data reached: a normal state, so nothing is printed.
    if (value != -1) {
        std::cout << headLine << std::endl;
        std::cout << "INVALID ENUM VALUE: " << value << " VALID VALUES ARE: " << std::endl;
        printListing(m, pos, title, padBelowTen);
        std::cout << "--------------------------------------" << std::endl;
    }
    return "NO_DATA";
}

inline void getStates(const mapIntString& m, zelkTableCursor<mapIntString>& pos, std::vector<int>& values,
                      std::vector<std::string>& names) {
    values.clear();
    names.clear();
    values.reserve(m.size());
    names.reserve(m.size());
    for (pos = m.begin(); pos != m.end(); ++pos) {
        values.push_back(pos->first);
        names.push_back(pos->second);
    }
}

inline int asInt(const mapIntString& m, zelkTableCursor<mapIntString>& pos, const std::string& name) {
    for (pos = m.begin(); pos != m.end(); ++pos) {
        if (pos->second == name) {
            return pos->first;
        }
    }
    return -1;  // the "NO_DATA" value
}

/// A table numbering `names` from `first`.
inline mapIntString numbered(const char* const* names, int count, int first) {
    mapIntString m;
    for (int i = 0; i < count; ++i) {
        m.insert(mapIntString::value_type(first + i, names[i]));
    }
    return m;
}

inline const mapIntString& conditionNames() {
    static const char* const names[ALARM_STATUS_STRING_LENGTH] = {
        "NO_ALARM", "READ",    "WRITE",   "HIHI", "HIGH", "LOLO",    "LOW",  "STATE",
        "COS",      "COMM",    "TIMEOUT", "HWLIMIT", "CALC", "SCAN", "LINK", "SOFT",
        "BAD_SUB",  "UDF",     "DISABLE", "SIMM", "READ_ACCESS", "WRITE_ACCESS"};
    static const mapIntString* const table = new mapIntString(numbered(names, ALARM_STATUS_STRING_LENGTH, 0));
    return *table;
}

inline const mapIntString& severityNames() {
    static const char* const names[ALARM_SEVERITY_STRING_LENGTH] = {"NO_ALARM", "MINOR", "MAJOR", "INVALID"};
    static const mapIntString* const table = new mapIntString(numbered(names, ALARM_SEVERITY_STRING_LENGTH, 0));
    return *table;
}

}  // namespace zelkAlarmTableDetail

/// Names of the EPICS alarm conditions (alarm status values).
class ZELKGlobalAlarmCondition {
public:
    /// The process-wide table.
    const mapIntString& mapAlarmCondition = zelkAlarmTableDetail::conditionNames();
    zelkTableCursor<mapIntString> pos;

    ZELKGlobalAlarmCondition() {}
    ZELKGlobalAlarmCondition(const ZELKGlobalAlarmCondition&) = default;
    ZELKGlobalAlarmCondition& operator=(const ZELKGlobalAlarmCondition& other) {
        pos = other.pos;
        return *this;
    }

    std::string asString(int value) {
        return zelkAlarmTableDetail::asString(mapAlarmCondition, pos, value, kTitle, true,
                                              "------------------------------------");
    }
    int asInt(std::string name) { return zelkAlarmTableDetail::asInt(mapAlarmCondition, pos, name); }
    void getStates(std::vector<int>& values, std::vector<std::string>& names) {
        zelkAlarmTableDetail::getStates(mapAlarmCondition, pos, values, names);
    }
    void printAll() { zelkAlarmTableDetail::printListing(mapAlarmCondition, pos, kTitle, true); }

private:
    static constexpr const char* kTitle = "EPICS GLOBAL ALARM CONDITION LIST";
};

/// Names of the EPICS alarm severities.
class ZELKGlobalAlarmSeverity {
public:
    /// The process-wide table.
    const mapIntString& mapAlarmSeverity = zelkAlarmTableDetail::severityNames();
    zelkTableCursor<mapIntString> pos;

    ZELKGlobalAlarmSeverity() {}
    ZELKGlobalAlarmSeverity(const ZELKGlobalAlarmSeverity&) = default;
    ZELKGlobalAlarmSeverity& operator=(const ZELKGlobalAlarmSeverity& other) {
        pos = other.pos;
        return *this;
    }

    std::string asString(int value) {
        return zelkAlarmTableDetail::asString(mapAlarmSeverity, pos, value, kTitle, false,
                                              "--------------------------------------");
    }
    int asInt(std::string name) { return zelkAlarmTableDetail::asInt(mapAlarmSeverity, pos, name); }
    void getStates(std::vector<int>& values, std::vector<std::string>& names) {
        zelkAlarmTableDetail::getStates(mapAlarmSeverity, pos, values, names);
    }
    void printAll() { zelkAlarmTableDetail::printListing(mapAlarmSeverity, pos, kTitle, false); }

private:
    static constexpr const char* kTitle = "EPICS GLOBAL ALARM SEVERITY LIST";
};

#endif  // ZELK_DATATYPES_H
