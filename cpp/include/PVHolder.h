///
/// \file    PVHolder.h
/// \brief   Value records: PVHolder (names, types, counts, alarm, status, enumeration states and a
///          shared array of ZELK_DATATYPE_UNION), PVDataHolder (adds the time stamp) and
///          PVCtrlHolder (adds precision, units and limits).
///
#ifndef ZELK_PVHOLDER_H
#define ZELK_PVHOLDER_H

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <db_access.h>
#include <epicsTime.h>

#include "defines.h"
#include "helper.h"
#include "zelkBounds.h"
#include "zelkConvert.h"
#include "zelkDataTypes.h"
#include "zelkStatus.h"

/// Returned by getEnumFromString for a name that is not one of the states.
const short INVALID_ENUM_RETURN_VALUE = -1;

typedef boost::shared_ptr<ZELK_DATATYPE_UNION[]> ValPtr;

typedef boost::shared_ptr<std::vector<double> > ValVDPtr;
typedef boost::shared_ptr<std::vector<float> > ValVFPtr;
typedef boost::shared_ptr<std::vector<short> > ValVSPtr;
typedef boost::shared_ptr<std::vector<int> > ValVIPtr;
typedef boost::shared_ptr<std::vector<long> > ValVLPtr;
typedef boost::shared_ptr<std::vector<unsigned long> > ValVULPtr;
typedef boost::shared_ptr<std::vector<long long> > ValVLLPtr;
typedef boost::shared_ptr<std::vector<unsigned long long> > ValVULLPtr;
typedef boost::shared_ptr<std::vector<unsigned char> > ValVChPtr;
typedef boost::shared_ptr<std::vector<unsigned short> > ValVUSPtr;
typedef boost::shared_ptr<std::vector<std::string> > ValVStrPtr;

typedef boost::shared_ptr<double[]> ValDPtr;
typedef boost::shared_ptr<float[]> ValFPtr;
typedef boost::shared_ptr<short[]> ValSPtr;
typedef boost::shared_ptr<int[]> ValIPtr;
typedef boost::shared_ptr<unsigned char[]> ValChPtr;
typedef boost::shared_ptr<unsigned short[]> ValUSPtr;
typedef boost::shared_ptr<dbr_string_t[]> ValStrPtr;

/// Base value record. Callers own records; copies share `val`, the caches and the process-wide
/// name tables, and copy everything else.
class PVHolder {
public:
    // What a fill writes stands last, next to the time stamp of the value record: the names, then
    // the types, counts, alarm, pulse number, status and the value array. A fill of a thousand
    // records reads and writes a few adjacent lines of each instead of one line in every few.
    ZELKDataTypeCode zelkDataTypeCode;
    ZELKStatusCode zelkStatusCode;

    ZELKGlobalAlarmCondition acond;
    ZELKGlobalAlarmSeverity aseve;

    unsigned int userNo;
    bool rule;
    bool hasAlarm;

    short noStr;
    char strs[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];

    ZELKConvert<double> renderDouble;
    ZELKConvert<float> renderFloat;
    ZELKConvert<short> renderShort;
    ZELKConvert<int> renderLong;
    ZELKConvert<unsigned short> renderEnum;
    ZELKConvert<unsigned char> renderUChar;
    ZELKConvert<dbr_string_t> renderString;
    ZELKConvert<char> renderChar;
    ZELKConvert<unsigned int> renderULong;
    ZELKConvert<long long> renderLongLong;
    ZELKConvert<unsigned long long> renderULongLong;
    ZELKConvert<int> renderInt;
    ZELKConvert<unsigned int> renderUInt;

    ValVDPtr ValVD_ptr;
    ValVFPtr ValVF_ptr;
    ValVSPtr ValVS_ptr;
    ValVIPtr ValVI_ptr;
    ValVLPtr ValVL_ptr;
    ValVULPtr ValVUL_ptr;
    ValVLLPtr ValVLL_ptr;
    ValVULLPtr ValVULL_ptr;
    ValVChPtr ValVC_ptr;
    ValVUSPtr ValVUS_ptr;
    ValVStrPtr ValVStr_ptr;

    ValDPtr ValD_ptr;
    ValFPtr ValF_ptr;
    ValSPtr ValS_ptr;
    ValIPtr ValI_ptr;
    ValChPtr ValCh_ptr;
    ValUSPtr ValUS_ptr;
    ValStrPtr ValStr_ptr;

    char pv[PVNAME_SIZE];
    char pvAlias[PVNAME_SIZE];
    char device[PVNAME_SIZE];
    char attrib[PVNAME_SIZE];

    ZELK_DATATYPE dataTypeNative;
    ZELK_DATATYPE dataType;  // the type the elements of `val` are held in

    chtype dbrDataType;
    unsigned int size;   // elements allocated in `val`
    unsigned int nelem;  // valid elements, never above `size`

    short alarmStatus;    // -1: no data
    short alarmSeverity;  // -1: no data
    int status;
    unsigned long long beamEventNo;

    ValPtr val;

    // --- element count ---------------------------------------------------------------------

    /// Sets `nelem` (1 for 0). Grows `val` to a new, uninitialised array when the count exceeds
    /// `size`, without carrying the old contents over; never shrinks. The new array is made before
    /// anything changes, so a failed allocation leaves the record as it was.
    unsigned int setNelem(unsigned int n) {
        const unsigned int want = n == 0 ? 1 : n;
        if (want > size) {
            // Value-initialised: elements past a later fill read as zeros, never as heap contents.
            ValPtr grown(new ZELK_DATATYPE_UNION[want]());
            val = grown;
            size = want;
        }
        nelem = want;
        return nelem;
    }

    // --- values ------------------------------------------------------------------------------

    /// Copies the first `nelem` strings of `s` (40 bytes each) into `val`.
    void set(const dbr_string_t* s) {
        for (unsigned int i = 0; i < nelem && i < size; ++i) {
            zelkBounds::copyBounded(val[i].str, MAX_STRING_SIZE, s[i], MAX_STRING_SIZE);
        }
        dataType = ZELK_STRING;
    }

    /// Puts `s` into element 0 as a string, cut to 39 characters.
    void set(const std::string& s) {
        zelkBounds::copyBounded(val[0].str, MAX_STRING_SIZE, s.c_str(), s.size() + 1);
        dataType = ZELK_STRING;
    }

    // --- element accessors: index checked against `size`, then one converter -------------------

    bool isIndexOutOfRange(unsigned int i) const { return i >= size; }

    void verifyIndex(unsigned int i) const {
        if (isIndexOutOfRange(i)) {
            throw std::out_of_range("Exception! Index " + std::to_string(i) +
                                    " to PVHolder method is out of range. Valid range is from 0 to " +
                                    std::to_string(size - 1));
        }
    }

    double getAsDouble(unsigned int i) { return elementAs(renderDouble, i); }
    double getAsDouble(ZELK_DATATYPE_UNION u) { return *renderDouble.get(dataType, u); }
    float getAsFloat(unsigned int i) { return elementAs(renderFloat, i); }
    short getAsShort(unsigned int i) { return elementAs(renderShort, i); }
    int getAsLong(unsigned int i) { return elementAs(renderLong, i); }
    long long getAsLongLong(unsigned int i) { return elementAs(renderLongLong, i); }
    unsigned short getAsEnum(unsigned int i) { return elementAs(renderEnum, i); }
    unsigned short getAsUShort(unsigned int i) { return elementAs(renderEnum, i); }
    // The char converter's 8 bits, read as unsigned.
    unsigned char getAsChar(unsigned int i) { return static_cast<unsigned char>(elementAs(renderChar, i)); }
    unsigned char getAsUChar(unsigned int i) { return elementAs(renderUChar, i); }
    unsigned long long getAsULongLong() { return elementAs(renderULongLong, 0); }

    /// Element `i` as text: its state string when both the channel and the values are an
    /// enumeration, else the value written as text.
    std::string getAsString(unsigned int i) {
        verifyIndex(i);
        if (dataTypeNative == ZELK_ENUM && dataType == ZELK_ENUM) {
            return std::string(renderString.getStringFromEnum(i, noStr, val.get(), strs)[0]);
        }
        return std::string(renderString.getString(i, dataType, val.get())[0]);
    }

    // --- plain accessors ---------------------------------------------------------------------

    const char* getPV() const { return pv; }
    const char* getPVName() const { return pv; }
    const char* getPVAlias() const { return pvAlias; }
    const char* getDevice() const { return device; }
    const char* getAttribute() const { return attrib; }
    unsigned int getNelem() const { return nelem; }
    unsigned int getSize() const { return size; }
    ValPtr getVal() const { return val; }
    ZELK_DATATYPE getDataType() const { return dataTypeNative; }
    ZELK_DATATYPE getDataTypeClient() const { return dataType; }
    chtype getDbrDataType() const { return dbrDataType; }
    short getAlarmStatus() const { return alarmStatus; }
    short getAlarmSeverity() const { return alarmSeverity; }
    void setAlarmStatus(int a) { alarmStatus = static_cast<short>(a); }
    void setAlarmSeverity(int a) { alarmSeverity = static_cast<short>(a); }
    unsigned long long getBeamEventNo() const { return beamEventNo; }
    unsigned long long getPulseID() const { return beamEventNo; }
    void setBeamEventNo(unsigned long long b) { beamEventNo = b; }
    void setPulseID(unsigned long long b) { beamEventNo = b; }
    bool getRule() const { return rule; }
    void setRule(bool r) { rule = r; }
    bool getHasAlarm() const { return hasAlarm; }
    void setHasAlarm(bool a) { hasAlarm = a; }
    int getStatus() const { return status; }
    void setStatus(int s) { status = s; }
    unsigned int getUserNo() const { return userNo; }
    void setUserNo(unsigned int u) { userNo = u; }
    short getNoEnumStrings() const { return noStr; }

    /// State string `i`, read within its 26 bytes; empty beyond the 16 states.
    std::string getEnumString(unsigned int i) const {
        if (i >= MAX_ENUM_STATES) {
            return std::string();
        }
        return std::string(strs[i], zelkBounds::boundedLength(strs[i], MAX_ENUM_STRING_SIZE));
    }

    /// The channel's states (at most 16).
    std::vector<std::string> getEnumStrings() const {
        std::vector<std::string> v;
        const int n = zelkBounds::clampCount(noStr, MAX_ENUM_STATES);
        v.reserve(n);
        for (int k = 0; k < n; ++k) {
            v.push_back(getEnumString(k));
        }
        return v;
    }

    std::string getAlarmStatusAsString() { return acond.asString(alarmStatus); }
    std::string getAlarmSeverityAsString() { return aseve.asString(alarmSeverity); }
    std::string getStatusAsString() { return zelkStatusCode.msgIDAsString(status); }

protected:
    /// Common defaults; the derived records set the fields in which they differ. Every element is
    /// zeroed, so a record that was never filled reads as 0 or as an empty string.
    explicit PVHolder(unsigned int n)
        : userNo(0),
          rule(true),
          hasAlarm(true),
          noStr(0),
          dataTypeNative(ZELK_NO_ACCESS),
          dataType(ZELK_NO_ACCESS),
          dbrDataType(0),
          size(n == 0 ? 1 : n),
          nelem(size),
          alarmStatus(0),
          alarmSeverity(0),
          status(IZELK_NORMAL),
          beamEventNo(0),
          val(new ZELK_DATATYPE_UNION[size]) {
        pv[0] = pvAlias[0] = device[0] = attrib[0] = '\0';
        std::memset(strs, 0, sizeof strs);
        std::memset(val.get(), 0, sizeof(ZELK_DATATYPE_UNION) * size);
    }

    /// `pv` and `pvAlias` bounded to their field.
    std::string fieldText(const char* f, std::size_t width) const {
        return std::string(f, zelkBounds::boundedLength(f, width));
    }

private:
    template <typename T>
    T elementAs(ZELKConvert<T>& conv, unsigned int i) {
        verifyIndex(i);
        return *conv.get(i, dataType, val.get());
    }
};

/// Broken-down time stamp as plain numbers.
struct etsNorm {
    unsigned int secPastEpoch;
    unsigned int nsec;
};

/// Broken-down date.
struct etsDate {
    int year;
    int mon;
    int day;
    int hour;
    int min;
    int sec;
    unsigned long long nsec;
    int wday;
    int yday;
    int isdst;
};

/// Weekday names, 0 "Sun" to 6 "Sat".
class TMwdayText {
public:
    /// The process-wide table.
    const mapLongString& mapDataType = names();
    zelkTableCursor<mapLongString> pos;

    TMwdayText() {}
    TMwdayText(const TMwdayText&) = default;
    TMwdayText& operator=(const TMwdayText& other) {
        pos = other.pos;
        return *this;
    }
    std::string message(int day) {
        pos = mapDataType.find(day);
        return pos != mapDataType.end() ? pos->second : std::string();
    }

private:
    static const mapLongString& names() {
        static const std::pair<int, const char*> entries[] = {{0, "Sun"}, {1, "Mon"}, {2, "Tue"}, {3, "Wed"},
                                                              {4, "Thu"}, {5, "Fri"}, {6, "Sat"}};
        static const mapLongString* const table = new mapLongString(zelkTableOf<mapLongString>(entries));
        return *table;
    }
};

/// Month names, 1 "Jan" to 12 "Dec".
class TMmonthpText {
public:
    /// The process-wide table.
    const mapLongString& mapDataType = names();
    zelkTableCursor<mapLongString> pos;

    TMmonthpText() {}
    TMmonthpText(const TMmonthpText&) = default;
    TMmonthpText& operator=(const TMmonthpText& other) {
        pos = other.pos;
        return *this;
    }
    std::string message(int month) {
        pos = mapDataType.find(month);
        return pos != mapDataType.end() ? pos->second : std::string();
    }

private:
    static const mapLongString& names() {
        static const std::pair<int, const char*> entries[] = {{1, "Jan"}, {2, "Feb"},  {3, "Mar"},  {4, "Apr"},
                                                              {5, "May"}, {6, "Jun"},  {7, "Jul"},  {8, "Aug"},
                                                              {9, "Sep"}, {10, "Oct"}, {11, "Nov"}, {12, "Dec"}};
        static const mapLongString* const table = new mapLongString(zelkTableOf<mapLongString>(entries));
        return *table;
    }
};

/// The record of one channel's value. A new record holds no data: status EZELK_NODATA, alarm
/// fields -1 and a zero time stamp.
class PVDataHolder : public PVHolder {
public:
    epicsTimeStamp ts;
    bool hasTS;
    etsNorm _etsNorm;
    etsDate _etsDate;
    TMwdayText tmDay;
    TMmonthpText tmMonth;

    PVDataHolder() : PVDataHolder(1) {}

    /// Room for `n` values (one when `n` is 0).
    explicit PVDataHolder(unsigned int n) : PVHolder(n), hasTS(true), _etsNorm(), _etsDate() {
        alarmStatus = -1;
        alarmSeverity = -1;
        status = EZELK_NODATA;
        ts.secPastEpoch = 0;
        ts.nsec = 0;
    }

    epicsTimeStamp getEpicsTimeStamp() const { return ts; }
    bool getHasTS() const { return hasTS; }
    void setHasTS(bool t) { hasTS = t; }

    void print() { print(nelem); }

    /// Writes the record, with at most `n` values, to standard output.
    void print(unsigned int n) {
        if (pv[0] == '\0') {
            std::cout << "Process Variable NOT ASSIGNED!" << std::endl;
            std::cout << "Variable has not been applied to a get operation!" << std::endl;
            return;
        }
        const std::string name = fieldText(pv, PVNAME_SIZE);
        const std::string alias = fieldText(pvAlias, PVNAME_SIZE);
        const char* const rule42 = "------------------------------------------";

        std::cout << rule42 << std::endl;
        std::cout << "processVariable= " << name << std::endl;
        if (!alias.empty() && alias != name) {
            std::cout << "pvAlias        = " << alias << std::endl;
        }
        std::cout << "device         = " << fieldText(device, PVNAME_SIZE) << std::endl;
        std::cout << "attrib         = " << fieldText(attrib, PVNAME_SIZE) << std::endl;
        std::cout << "dataType       = " << zelkDataTypeCode.message(dataType) << " (" << dataType
                  << ") " << std::endl;
        std::cout << "dbrTypeRequest = " << zelkDbrTypeText(dbrDataType) << " (" << dbrDataType
                  << ") " << std::endl;
        std::cout << "nelem          = " << nelem << std::endl;
        if (!rule) {
            std::cout << "rule (0=false) = " << 0 << std::endl;
        }
        if (dbrDataType >= DBR_STS_STRING && dbrDataType <= DBR_TIME_DOUBLE) {
            std::cout << "alarmStatus    = " << acond.asString(alarmStatus) << " (" << alarmStatus << ")"
                      << std::endl;
            std::cout << "alarmSeverity  = " << aseve.asString(alarmSeverity) << " (" << alarmSeverity
                      << ")" << std::endl;
        }
        if (dbrDataType >= DBR_TIME_STRING && dbrDataType <= DBR_TIME_DOUBLE) {
            std::cout << "timeStamp      = " << ts.secPastEpoch << " sec. and " << ts.nsec << " nsec"
                      << std::endl;
        }
        if (beamEventNo != 0) {
            std::cout << "pulseID        = " << beamEventNo << std::endl;
        }
        std::cout << "status         = " << zelkStatusCode.message(status) << " (" << status << ") "
                  << std::endl;

        std::cout << "value(s)       = ";
        unsigned int v = n < nelem ? n : nelem;
        if (v > size) {
            v = size;
        }
        switch (dataType) {
        case ZELK_STRING:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << fieldText(val[i].str, MAX_STRING_SIZE) << " [" << i << "] ";
            }
            break;
        case ZELK_SHORT:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << val[i].s << " [" << i << "] ";
            }
            break;
        case ZELK_FLOAT:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << val[i].f << " [" << i << "] ";
            }
            break;
        case ZELK_ENUM:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << getAsString(i) << " (" << val[i].us << ")" << " [" << i << "] ";
            }
            break;
        case ZELK_CHAR:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << static_cast<unsigned int>(val[i].ch) << " [" << i << "] ";
            }
            break;
        case ZELK_LONG:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << val[i].l << " [" << i << "] ";
            }
            break;
        case ZELK_DOUBLE:
            for (unsigned int i = 0; i < v; ++i) {
                std::cout << val[i].d << " [" << i << "] ";
            }
            break;
        case ZELK_NO_ACCESS:
            std::cout << "DATA_TYPE NOT YET DEFINED " << std::endl;
            break;
        default:
            break;
        }
        std::cout << std::endl;
        std::cout << rule42 << std::endl;
    }
};

/// The record of one channel's control data. A new record reads as normal without alarm.
class PVCtrlHolder : public PVHolder {
public:
    short precision;
    char units[MAX_UNITS_SIZE];
    ZELK_DATATYPE_UNION RISC_pad;
    ZELK_DATATYPE_UNION upperDispLimit;
    ZELK_DATATYPE_UNION lowerDispLimit;
    ZELK_DATATYPE_UNION upperAlarmLimit;
    ZELK_DATATYPE_UNION upperWarningLimit;
    ZELK_DATATYPE_UNION lowerWarningLimit;
    ZELK_DATATYPE_UNION lowerAlarmLimit;
    ZELK_DATATYPE_UNION upperCtrlLimit;
    ZELK_DATATYPE_UNION lowerCtrlLimit;
    Helper helper;

    PVCtrlHolder() : PVCtrlHolder(1) {}

    /// Room for `n` values (one when `n` is 0).
    explicit PVCtrlHolder(unsigned int n)
        : PVHolder(n),
          precision(0),
          RISC_pad(),
          upperDispLimit(),
          lowerDispLimit(),
          upperAlarmLimit(),
          upperWarningLimit(),
          lowerWarningLimit(),
          lowerAlarmLimit(),
          upperCtrlLimit(),
          lowerCtrlLimit() {
        std::memset(units, 0, sizeof units);
    }

    double getUpperDispLimit_AsDouble() { return getAsDouble(upperDispLimit); }
    double getLowerDispLimit_AsDouble() { return getAsDouble(lowerDispLimit); }
    double getUpperAlarmLimit_AsDouble() { return getAsDouble(upperAlarmLimit); }
    double getUpperWarningLimit_AsDouble() { return getAsDouble(upperWarningLimit); }
    double getLowerWarningLimit_AsDouble() { return getAsDouble(lowerWarningLimit); }
    double getLowerAlarmLimit_AsDouble() { return getAsDouble(lowerAlarmLimit); }
    double getUpperCtrlLimit_AsDouble() { return getAsDouble(upperCtrlLimit); }
    double getLowerCtrlLimit_AsDouble() { return getAsDouble(lowerCtrlLimit); }

    short getPrecision() const { return precision; }
    /// The units, read within their 8 bytes (a server may fill all eight).
    std::string getUnitsAsString() const { return fieldText(units, MAX_UNITS_SIZE); }
    std::string getUnits() const { return getUnitsAsString(); }

    /// Index of `enumString` among the states, compared as given and then trimmed of blanks;
    /// INVALID_ENUM_RETURN_VALUE after a warning when it names none.
    short getEnumFromString(std::string enumString) {
        const int n = zelkBounds::clampCount(noStr, MAX_ENUM_STATES);
        for (int k = 0; k < n; ++k) {
            if (getEnumString(k) == enumString) {
                return static_cast<short>(k);
            }
        }
        char trimmed[PVNAME_SIZE];
        helper.removeLeadingAndTrailingSpaces(enumString.c_str(), trimmed);
        for (int k = 0; k < n; ++k) {
            if (getEnumString(k) == trimmed) {
                return static_cast<short>(k);
            }
        }
        std::cout << "*** WARNING FROM PvCtrlHolder ***" << std::endl;
        std::cout << "*** Method getEnumFromString(string enumString) ***" << std::endl;
        if (dataType == ZELK_ENUM) {
            std::cout << "The given input string '" << enumString << "' was not recognized! " << std::endl;
            printValidStates(n);
        } else {
            printNotEnum();
        }
        return INVALID_ENUM_RETURN_VALUE;
    }

    /// State string `enumValue`; INVALID_ENUM_RETURN_STRING after a warning when there is none.
    std::string getStringFromEnum(unsigned short enumValue) const {
        const int n = zelkBounds::clampCount(noStr, MAX_ENUM_STATES);
        if (enumValue < n) {
            return getEnumString(enumValue);
        }
        std::cout << "*** WARNING FROM PvCtrlHolder ***" << std::endl;
        std::cout << "*** Method getStringFromEnum(unsigned short enumValue) ***" << std::endl;
        if (dataType == ZELK_ENUM) {
            std::cout << "The given input index [" << enumValue << "] exceeds the number of enum states "
                      << n << std::endl;
            printValidStates(n);
        } else {
            printNotEnum();
        }
        return INVALID_ENUM_RETURN_STRING;
    }

private:
    void printValidStates(int n) const {
        if (n <= 0) {
            return;
        }
        std::cout << "Valid values are: " << std::endl;
        for (int k = 0; k < n; ++k) {
            std::cout << k << ":" << getEnumString(k) << std::endl;
        }
    }

    void printNotEnum() const {
        // The table lookup moves its cursor; a copy keeps this operation const.
        ZELKDataTypeCode names(zelkDataTypeCode);
        std::cout << "Native DataType " << names.message(dataType) << " is not the enumerated type, DBF_ENUM "
                  << std::endl;
    }
};

#endif  // ZELK_PVHOLDER_H
