///
/// \file    dravinaSwitchResults.cpp
/// \brief   Value records to MATLAB: the value as the requested class, the time stamp as a local
///          date vector, and the basic, extended and control structs.
///
/// Every element read stays below the record's `size` (a record's count may not exceed it, but a
/// read past it would throw or read another record's memory). Wide integer classes go through
/// the checked narrowing of zelkBounds: a NaN or an out-of-range double cast is undefined.
///
#include <cstdint>
#include <ctime>

#include <epicsTime.h>

#include <cstring>
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

const char* fnames[] = {"val", "status", "alarmStatus", "alarmSeverity", "ts"};
const char* fnamesExtra[] = {"handle",          "pv",            "val",           "status",
                             "status_str",      "alarmStatus",   "alarmStatus_str", "alarmSeverity",
                             "alarmSeverity_str", "ts",          "epicsTS"};
const char* fnamesCtrl[] = {"handle",           "pv",                "val",               "status",
                            "status_str",       "alarmStatus",       "alarmStatus_str",   "alarmSeverity",
                            "alarmSeverity_str", "precision",        "units",             "noEnumStrings",
                            "enumStrings",      "upperDisplayLimit", "lowerDisplayLimit", "upperAlarmLimit",
                            "lowerAlarmLimit",  "upperWarningLimit", "lowerWarningLimit", "upperControlLimit",
                            "lowerControlLimit"};
const char* fnamesInfo[] = {"handle",   "pv",        "channelID",  "connectFlag", "hostName",       "dataType",
                            "className", "accessRead", "accessWrite", "nelem",      "connectionState"};
const char* fnamesME[] = {"pv", "handle", "status", "statusText", "statusInfo"};
const int nfields = sizeof fnames / sizeof fnames[0];
const int nfieldsExtra = sizeof fnamesExtra / sizeof fnamesExtra[0];
const int nfieldsCtrl = sizeof fnamesCtrl / sizeof fnamesCtrl[0];
const int nfieldsInfo = sizeof fnamesInfo / sizeof fnamesInfo[0];
const int nfieldsME = sizeof fnamesME / sizeof fnamesME[0];

mxArray *fout0, *fout1, *fout2, *fout3, *fout4, *fout5, *fout6, *fout7, *fout8, *fout9;
mxArray *fout10, *fout11, *fout12, *fout13, *fout14, *fout15, *fout16, *fout17;
mxArray *fout1a, *fout2a, *fout3a;
int* longStatus;
short* shortAlarmStatus;
short* shortAlarmSeverity;
unsigned short* precision;
unsigned short* noEnumStrings;
double *udl, *ldl, *ual, *lal, *uwl, *lwl, *ucl, *lcl;
unsigned int* fHandle;

namespace {

/// Creates a 1 x n array of the class and fills element i with `get(i)`.
template <typename T, typename Get>
mxArray* row(mxClassID classId, std::size_t n, Get get) {
    mxArray* a = mxCreateNumericMatrix(1, n, classId, mxREAL);
    T* d = static_cast<T*>(mxGetData(a));
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = get(static_cast<unsigned int>(i));
    }
    return a;
}

template <typename T>
mxArray* scalar(mxClassID classId, T value) {
    mxArray* a = mxCreateNumericMatrix(1, 1, classId, mxREAL);
    *static_cast<T*>(mxGetData(a)) = value;
    return a;
}

std::string statusName(int code) { return statusTables().csc.msgIDAsString(code); }

}  // namespace

mxArray* int32Scalar(int v) {
    mxArray* a = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
    *static_cast<int32_t*>(mxGetData(a)) = v;
    return a;
}

mxArray* uint32Scalar(unsigned int v) {
    mxArray* a = mxCreateNumericMatrix(1, 1, mxUINT32_CLASS, mxREAL);
    *static_cast<uint32_t*>(mxGetData(a)) = v;
    return a;
}

mxArray* int32Row(std::size_t n, int*& data) {
    mxArray* a = mxCreateNumericMatrix(1, n, mxINT32_CLASS, mxREAL);
    data = static_cast<int*>(mxGetData(a));
    return a;
}

mxArray* statusRow(const PVDataHolder* records, std::size_t n) {
    mxArray* a = mxCreateNumericMatrix(1, n, mxINT32_CLASS, mxREAL);
    int32_t* d = static_cast<int32_t*>(mxGetData(a));
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = records[i].status;
    }
    return a;
}

namespace {

/// A kept record as the constructors leave it, with room for `n` values: its value array is kept
/// when it has exactly that room (and zeroed), a new one made otherwise.
///
/// Field by field from a pristine record, not as one copy of it: the record is 1336 bytes, most of
/// them the scratch of its converters and name tables (written before every read) and value
/// pointers nothing sets, and a thousand records a call paid ~700 instructions each for the whole
/// copy. Every field a read or a fill writes is restored here; a field added to the record that
/// they write needs its line.
void resetRecord(PVDataHolder& r, unsigned int n) {
    static const PVDataHolder pristine;
    const unsigned int want = n == 0 ? 1 : n;
    r.pv[0] = r.pvAlias[0] = r.device[0] = r.attrib[0] = '\0';
    r.dataTypeNative = pristine.dataTypeNative;
    r.dataType = pristine.dataType;
    r.dbrDataType = pristine.dbrDataType;
    r.alarmStatus = pristine.alarmStatus;
    r.alarmSeverity = pristine.alarmSeverity;
    r.userNo = pristine.userNo;
    r.beamEventNo = pristine.beamEventNo;
    r.rule = pristine.rule;
    r.hasAlarm = pristine.hasAlarm;
    r.status = pristine.status;
    r.noStr = pristine.noStr;
    std::memcpy(r.strs, pristine.strs, sizeof r.strs);
    r.ts = pristine.ts;
    r.hasTS = pristine.hasTS;
    r._etsNorm = pristine._etsNorm;
    r._etsDate = pristine._etsDate;
    // the value pointers beside `val`: none is ever set, so this costs a test each
    const auto drop = [](auto& p) {
        if (p) {
            p.reset();
        }
    };
    drop(r.ValVD_ptr), drop(r.ValVF_ptr), drop(r.ValVS_ptr), drop(r.ValVI_ptr), drop(r.ValVL_ptr);
    drop(r.ValVUL_ptr), drop(r.ValVLL_ptr), drop(r.ValVULL_ptr), drop(r.ValVC_ptr), drop(r.ValVUS_ptr);
    drop(r.ValVStr_ptr), drop(r.ValD_ptr), drop(r.ValF_ptr), drop(r.ValS_ptr), drop(r.ValI_ptr);
    drop(r.ValCh_ptr), drop(r.ValUS_ptr), drop(r.ValStr_ptr);
    if (r.val && r.size == want && r.val.use_count() == 1) {
        std::memset(r.val.get(), 0, sizeof(ZELK_DATATYPE_UNION) * want);
    } else {
        r.val = ValPtr(new ZELK_DATATYPE_UNION[want]());
    }
    r.size = want;
    r.nelem = want;
}

// What stays between calls: the records of a call of up to this many channels, and their value
// arrays up to this many bytes in all. Enough for the usual many-channel read of scalars to reuse
// everything; a call over large arrays or a great many channels frees what it made when it ends.
constexpr std::size_t KEPT_RECORDS_MAX = 2048;
constexpr std::size_t KEPT_VALUE_BYTES_MAX = std::size_t(1) << 20;

std::vector<PVDataHolder> kept;
bool keptUsed = false;  // records were handed out since the last trim

}  // namespace

PVDataHolder* keptRecords(std::size_t n, const unsigned int* counts) {
    kept.resize(n);  // the records beyond this call's count go now
    keptUsed = true;
    for (std::size_t i = 0; i < n; ++i) {
        resetRecord(kept[i], counts != nullptr ? counts[i] : 1);
    }
    return kept.data();
}

void trimKeptRecords() {
    if (!keptUsed) {
        return;
    }
    keptUsed = false;
    if (kept.size() > KEPT_RECORDS_MAX) {
        kept.resize(KEPT_RECORDS_MAX);
    }
    if (kept.capacity() > kept.size()) {
        kept.shrink_to_fit();
    }
    std::size_t bytes = 0;
    for (PVDataHolder& r : kept) {
        const std::size_t b = r.val ? std::size_t(r.size) * sizeof(ZELK_DATATYPE_UNION) : 0;
        if (bytes + b <= KEPT_VALUE_BYTES_MAX) {
            bytes += b;
            continue;
        }
        // the next call that needs this record makes it a value array of its own count
        r.val.reset();
        r.size = 0;
        r.nelem = 0;
    }
}

void freeKeptRecords() {
    std::vector<PVDataHolder>().swap(kept);
    keptUsed = false;
}

KeptRecordsUse keptRecordsUse() {
    KeptRecordsUse use{kept.size(), kept.capacity() * sizeof(PVDataHolder)};
    for (const PVDataHolder& r : kept) {
        if (r.val) {
            use.bytes += std::size_t(r.size) * sizeof(ZELK_DATATYPE_UNION);
        }
    }
    return use;
}

mxArray* int32Row(const std::vector<int>& v) {
    mxArray* a = mxCreateNumericMatrix(1, v.size(), mxINT32_CLASS, mxREAL);
    int32_t* d = static_cast<int32_t*>(mxGetData(a));
    for (std::size_t i = 0; i < v.size(); ++i) {
        d[i] = v[i];
    }
    return a;
}

mxArray* uint32Row(const std::vector<unsigned int>& v) {
    mxArray* a = mxCreateNumericMatrix(1, v.size(), mxUINT32_CLASS, mxREAL);
    unsigned int* d = static_cast<unsigned int*>(mxGetData(a));
    for (std::size_t i = 0; i < v.size(); ++i) {
        d[i] = v[i];
    }
    return a;
}

mxArray* textCellRow(const std::vector<std::string>& texts) {
    mxArray* c = mxCreateCellMatrix(1, texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        mxSetCell(c, i, mxCreateString(texts[i].c_str()));
    }
    return c;
}

int nativeMdtIndex(unsigned int h, ZELK_DATATYPE dataType) {
    return zelk.handleHelper.isEnum(h) ? MDT_CHAR : getMdtIndexFromZelkDataType(dataType);
}

mxArray* valueArray(int mdtIndex, PVHolder& r) {
    const std::size_t n = r.nelem < r.size ? r.nelem : r.size;
    switch (mdtIndex) {
        case MDT_INT8:
            return row<int8_t>(mxINT8_CLASS, n, [&](unsigned int i) { return static_cast<int8_t>(r.getAsShort(i)); });
        case MDT_UINT8:
            return row<uint8_t>(mxUINT8_CLASS, n, [&](unsigned int i) { return r.getAsChar(i); });
        case MDT_INT16:
            return row<int16_t>(mxINT16_CLASS, n, [&](unsigned int i) { return r.getAsShort(i); });
        case MDT_UINT16:
            return row<uint16_t>(mxUINT16_CLASS, n, [&](unsigned int i) { return r.getAsEnum(i); });
        case MDT_INT32:
            return row<int32_t>(mxINT32_CLASS, n, [&](unsigned int i) { return r.getAsLong(i); });
        case MDT_UINT32:
            return row<uint32_t>(mxUINT32_CLASS, n, [&](unsigned int i) { return doubleToUint32(r.getAsDouble(i)); });
        case MDT_INT64:
            return row<int64_t>(mxINT64_CLASS, n,
                                [&](unsigned int i) { return zelkBounds::toInteger<long long>(r.getAsDouble(i)); });
        case MDT_UINT64:
            return row<uint64_t>(mxUINT64_CLASS, n, [&](unsigned int i) { return doubleToUint64(r.getAsDouble(i)); });
        case MDT_SINGLE:
            return row<float>(mxSINGLE_CLASS, n, [&](unsigned int i) { return r.getAsFloat(i); });
        case MDT_DOUBLE:
            return row<double>(mxDOUBLE_CLASS, n, [&](unsigned int i) { return r.getAsDouble(i); });
        default:
            break;
    }
    if (n == 1) {
        return mxCreateString(r.getAsString(0).c_str());
    }
    mxArray* cell = mxCreateCellMatrix(1, n);
    for (std::size_t i = 0; i < n; ++i) {
        mxSetCell(cell, i, mxCreateString(r.getAsString(static_cast<unsigned int>(i)).c_str()));
    }
    return cell;
}

namespace {

/// The stamp as the conversion takes it: the library stores a stamp above one second of
/// nanoseconds with 0; the conversion refuses exactly one second as well.
epicsTimeStamp convertible(const epicsTimeStamp& stamp) {
    epicsTimeStamp ts = stamp;
    if (ts.nsec >= 1000000000u) {
        ts.nsec = 0;
    }
    return ts;
}

void writeLocalTime(uint32_t* d, const struct tm& tm, unsigned long nsec) {
    d[0] = static_cast<uint32_t>(tm.tm_year + 1900);
    d[1] = static_cast<uint32_t>(tm.tm_mon + 1);
    d[2] = static_cast<uint32_t>(tm.tm_mday);
    d[3] = static_cast<uint32_t>(tm.tm_hour);
    d[4] = static_cast<uint32_t>(tm.tm_min);
    d[5] = static_cast<uint32_t>(tm.tm_sec);
    d[6] = static_cast<uint32_t>(nsec);
}

}  // namespace

mxArray* localTimeArray(const epicsTimeStamp& stamp) {
    mxArray* a = mxCreateNumericMatrix(1, 7, mxUINT32_CLASS, mxREAL);
    const epicsTimeStamp ts = convertible(stamp);
    struct tm tm = {};
    unsigned long nsec = 0;
    if (epicsTimeToTM(&tm, &nsec, &ts) == epicsTimeOK) {
        writeLocalTime(static_cast<uint32_t*>(mxGetData(a)), tm, nsec);
    }
    return a;
}

mxArray* localTimeArray(const epicsTimeStamp& stamp, LocalTimeMemo& memo) {
    mxArray* a = mxCreateNumericMatrix(1, 7, mxUINT32_CLASS, mxREAL);
    const epicsTimeStamp ts = convertible(stamp);
    // The broken-down time is a function of the seconds; the nanoseconds pass through as they are.
    if (!memo.held || memo.sec != ts.secPastEpoch) {
        unsigned long nsec = 0;
        memo.held = epicsTimeToTM(&memo.tm, &nsec, &ts) == epicsTimeOK;
        memo.sec = ts.secPastEpoch;
        if (!memo.held) {
            return a;  // a failed conversion is not kept: the next stamp converts anew
        }
    }
    writeLocalTime(static_cast<uint32_t*>(mxGetData(a)), memo.tm, ts.nsec);
    return a;
}

void fillPVCell(int mdtIndex, PVDataHolder& record) { fout0 = valueArray(mdtIndex, record); }

void fillPVStruct(int mdtIndex, PVDataHolder& record, LocalTimeMemo* memo) {
    fout1 = scalar<int32_t>(mxINT32_CLASS, record.status);
    fout2 = scalar<int16_t>(mxINT16_CLASS, record.alarmStatus);
    fout3 = scalar<int16_t>(mxINT16_CLASS, record.alarmSeverity);
    fout0 = valueArray(mdtIndex, record);
    fout4 = memo != nullptr ? localTimeArray(record.ts, *memo) : localTimeArray(record.ts);
}

void fillPVStructExtra(unsigned int h, const PVDataHolder& record) {
    const std::string name = zelk.handleHelper.getPVFromHandle(h);
    fout5 = mxCreateString(name.c_str());
    fout6 = mxCreateString(statusName(record.status).c_str());
    fout7 = mxCreateString(cgac.asString(record.alarmStatus).c_str());
    fout8 = mxCreateString(cgas.asString(record.alarmSeverity).c_str());
    fout9 = mxCreateNumericMatrix(1, 2, mxUINT32_CLASS, mxREAL);
    uint32_t* e = static_cast<uint32_t*>(mxGetData(fout9));
    e[0] = record.ts.secPastEpoch;
    e[1] = record.ts.nsec;
    fout10 = scalar<uint32_t>(mxUINT32_CLASS, h);
}

void fillCtrlStruct(int mdtIndex, PVCtrlHolder record) {
    fout0 = valueArray(mdtIndex, record);
    if (longStatus) *longStatus = record.status;
    if (shortAlarmStatus) *shortAlarmStatus = record.alarmStatus;
    if (shortAlarmSeverity) *shortAlarmSeverity = record.alarmSeverity;
    fout1a = mxCreateString(statusName(record.status).c_str());
    fout2a = mxCreateString(cgac.asString(record.alarmStatus).c_str());
    fout3a = mxCreateString(cgas.asString(record.alarmSeverity).c_str());
    if (precision) *precision = static_cast<unsigned short>(record.precision);
    const int states = zelkBounds::clampCount(record.noStr, MAX_ENUM_STATES);
    if (noEnumStrings) *noEnumStrings = static_cast<unsigned short>(states);
    fout7 = mxCreateCellMatrix(1, states);
    for (int k = 0; k < states; ++k) {
        mxSetCell(fout7, k, mxCreateString(record.getEnumString(k).c_str()));
    }
    double* const limits[] = {udl, ldl, ual, lal, uwl, lwl, ucl, lcl};
    const double values[] = {record.getUpperDispLimit_AsDouble(),    record.getLowerDispLimit_AsDouble(),
                             record.getUpperAlarmLimit_AsDouble(),   record.getLowerAlarmLimit_AsDouble(),
                             record.getUpperWarningLimit_AsDouble(), record.getLowerWarningLimit_AsDouble(),
                             record.getUpperCtrlLimit_AsDouble(),    record.getLowerCtrlLimit_AsDouble()};
    for (int k = 0; k < 8; ++k) {
        if (limits[k]) *limits[k] = values[k];
    }
}

void setPVStruct(mxArray* s, std::size_t i, int mdtIndex, PVDataHolder& record, bool valueFailed,
                 LocalTimeMemo* memo) {
    fillPVStruct(mdtIndex, record, memo);
    if (valueFailed) {
        mxDestroyArray(fout0);
        fout0 = getValueIfError(mdtIndex);
    }
    mxArray* const slots[] = {fout0, fout1, fout2, fout3, fout4};
    for (int k = 0; k < nfields; ++k) {
        mxSetFieldByNumber(s, i, k, slots[k]);
    }
}

void setPVStructExtra(mxArray* s, std::size_t i, unsigned int h, int mdtIndex, PVDataHolder& record,
                      bool valueFailed, LocalTimeMemo* memo) {
    fillPVStruct(mdtIndex, record, memo);
    if (valueFailed) {
        mxDestroyArray(fout0);
        fout0 = getValueIfError(mdtIndex);
    }
    fillPVStructExtra(h, record);
    mxArray* const slots[] = {fout10, fout5, fout0, fout1, fout6, fout2, fout7, fout3, fout8, fout4, fout9};
    for (int k = 0; k < nfieldsExtra; ++k) {
        mxSetFieldByNumber(s, i, k, slots[k]);
    }
}

mxArray* pvStruct(int mdtIndex, PVDataHolder& record, bool valueFailed) {
    mxArray* s = mxCreateStructMatrix(1, 1, nfields, fnames);
    setPVStruct(s, 0, mdtIndex, record, valueFailed);
    return s;
}

mxArray* pvStructExtra(unsigned int h, int mdtIndex, PVDataHolder& record, bool valueFailed) {
    mxArray* s = mxCreateStructMatrix(1, 1, nfieldsExtra, fnamesExtra);
    setPVStructExtra(s, 0, h, mdtIndex, record, valueFailed);
    return s;
}

mxArray* ctrlStruct(unsigned int h, int mdtIndex, const PVCtrlHolder& record, bool valueFailed) {
    fout16 = scalar<uint32_t>(mxUINT32_CLASS, h);
    fout17 = mxCreateString(zelk.handleHelper.getPVFromHandle(h));
    fout1 = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
    fout2 = mxCreateNumericMatrix(1, 1, mxINT16_CLASS, mxREAL);
    fout3 = mxCreateNumericMatrix(1, 1, mxINT16_CLASS, mxREAL);
    fout4 = mxCreateNumericMatrix(1, 1, mxUINT16_CLASS, mxREAL);
    fout5 = mxCreateString(record.getUnitsAsString().c_str());
    fout6 = mxCreateNumericMatrix(1, 1, mxUINT16_CLASS, mxREAL);
    longStatus = static_cast<int*>(mxGetData(fout1));
    shortAlarmStatus = static_cast<short*>(mxGetData(fout2));
    shortAlarmSeverity = static_cast<short*>(mxGetData(fout3));
    precision = static_cast<unsigned short*>(mxGetData(fout4));
    noEnumStrings = static_cast<unsigned short*>(mxGetData(fout6));
    mxArray** const limitSlots[] = {&fout8, &fout9, &fout10, &fout11, &fout12, &fout13, &fout14, &fout15};
    double** const limitData[] = {&udl, &ldl, &ual, &lal, &uwl, &lwl, &ucl, &lcl};
    for (int k = 0; k < 8; ++k) {
        *limitSlots[k] = mxCreateDoubleMatrix(1, 1, mxREAL);
        *limitData[k] = mxGetPr(*limitSlots[k]);
    }
    fillCtrlStruct(mdtIndex, record);
    if (valueFailed) {
        mxDestroyArray(fout0);
        fout0 = getValueIfError(mdtIndex);
    }
    mxArray* s = mxCreateStructMatrix(1, 1, nfieldsCtrl, fnamesCtrl);
    mxArray* const slots[] = {fout16, fout17, fout0,  fout1,  fout1a, fout2,  fout2a, fout3,  fout3a, fout4, fout5,
                              fout6,  fout7,  fout8,  fout9,  fout10, fout11, fout12, fout13, fout14, fout15};
    for (int k = 0; k < nfieldsCtrl; ++k) {
        mxSetFieldByNumber(s, 0, k, slots[k]);
    }
    // The data pointers belong to arrays now owned by the struct: none may outlive this call.
    longStatus = nullptr;
    shortAlarmStatus = shortAlarmSeverity = nullptr;
    precision = noEnumStrings = nullptr;
    udl = ldl = ual = lal = uwl = lwl = ucl = lcl = nullptr;
    return s;
}

}  // namespace NS_PELMO
