///
/// \file    dravinaSwitchGetMany.cpp
/// \brief   Reads of many channels and of groups: one value per channel into an array, requests
///          issued without waiting, struct arrays and cells of whole values, and the group read
///          that falls back to channel-by-channel reads when the group times out.
///
/// None of these raises a MATLAB error: a failing channel shows in its own status and its
/// placeholder value. An empty handle list reads nothing and gives 1 x 0 outputs.
///
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

/// A numeric handle list without elements: there is nothing to read.
bool isEmptyList(const mxArray* a) { return !mxIsChar(a) && !mxIsCell(a) && mxIsEmpty(a); }

// The first elements of a call of up to this many channels stay for the next call (about 0.5 KB
// each); a larger call frees its own.
constexpr std::size_t FIRST_ELEMENTS_KEPT = 2048;

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

int readRecords(const unsigned int* handles, PVDataHolder* records, std::size_t n, bool cache) {
    const unsigned int m = static_cast<unsigned int>(n);
    return cache ? zelk.getCache(handles, m, records) : zelk.get(handles, m, records);
}

/// The positions of a row as value records: the records themselves.
struct RecordRows {
    PVDataHolder* records;
    bool read(std::size_t i) const { return records[i].status == ECA_NORMAL; }
    PVDataHolder& at(std::size_t i) { return records[i]; }
};

/// The positions of a row as first elements, each shown through one one-element record so that
/// the record accessors convert them: element 0 and the types are all they read, and the states
/// the text of an enumeration.
struct FirstRows {
    const FirstElement* first;
    PVDataHolder& shown;
    bool states = false;  // `shown` holds states other than a new record's
    bool read(std::size_t i) const { return first[i].status == ECA_NORMAL; }
    PVDataHolder& at(std::size_t i) {
        const FirstElement& e = first[i];
        shown.val[0] = e.value;
        shown.dataType = e.dataType;
        shown.dataTypeNative = e.dataTypeNative;
        if (e.hasStates) {
            shown.noStr = e.noStr;
            std::memcpy(shown.strs, e.strs, sizeof shown.strs);
            states = true;
        } else if (states) {
            static const PVDataHolder pristine;
            shown.noStr = pristine.noStr;
            std::memcpy(shown.strs, pristine.strs, sizeof shown.strs);
            states = false;
        }
        return shown;
    }
};

template <typename T, typename Rows, typename Get>
mxArray* firstValues(mxClassID classId, Rows& rows, std::size_t n, T failed, Get get) {
    mxArray* a = mxCreateNumericMatrix(1, n, classId, mxREAL);
    T* d = static_cast<T*>(mxGetData(a));
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = rows.read(i) ? get(rows.at(i)) : failed;
    }
    return a;
}

/// Element 0 of every record in the class of the type index; failed records give 0, NaN or ''.
template <typename Rows>
mxArray* scalarRow(int idx, Rows& records, std::size_t n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    switch (idx) {
        case MDT_INT8:
            return firstValues<int8_t>(mxINT8_CLASS, records, n, 0, [](PVDataHolder& r) {
                return static_cast<int8_t>(static_cast<uint8_t>(r.getAsShort(0) & 0xFF));
            });
        case MDT_UINT8:
            return firstValues<uint8_t>(mxUINT8_CLASS, records, n, 0, [](PVDataHolder& r) { return r.getAsChar(0); });
        case MDT_INT16:
            return firstValues<int16_t>(mxINT16_CLASS, records, n, 0, [](PVDataHolder& r) { return r.getAsShort(0); });
        case MDT_UINT16:
            return firstValues<uint16_t>(mxUINT16_CLASS, records, n, 0, [](PVDataHolder& r) { return r.getAsUShort(0); });
        case MDT_INT32:
            return firstValues<int32_t>(mxINT32_CLASS, records, n, 0, [](PVDataHolder& r) { return r.getAsLong(0); });
        case MDT_UINT32:
            return firstValues<uint32_t>(mxUINT32_CLASS, records, n, 0,
                                         [](PVDataHolder& r) { return doubleToUint32(r.getAsDouble(0)); });
        case MDT_INT64:
            return firstValues<int64_t>(mxINT64_CLASS, records, n, 0, [](PVDataHolder& r) {
                return static_cast<int64_t>(zelkBounds::toInteger<long long>(r.getAsDouble(0)));
            });
        case MDT_UINT64:
            return firstValues<uint64_t>(mxUINT64_CLASS, records, n, 0,
                                         [](PVDataHolder& r) { return doubleToUint64(r.getAsDouble(0)); });
        case MDT_SINGLE:
            return firstValues<float>(mxSINGLE_CLASS, records, n, static_cast<float>(nan),
                                      [](PVDataHolder& r) { return r.getAsFloat(0); });
        case MDT_CHAR: {
            mxArray* c = mxCreateCellMatrix(1, n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::string text = records.read(i) ? records.at(i).getAsString(0) : std::string();
                mxSetCell(c, i, mxCreateString(text.c_str()));
            }
            return c;
        }
        default:
            return firstValues<double>(mxDOUBLE_CLASS, records, n, nan, [](PVDataHolder& r) { return r.getAsDouble(0); });
    }
}

void caseScalarArrayGet(Call& call) {
    const bool own = startsWith(call.methodName, "getscalararray");
    if (call.nrhs < 2) {
        mexPrintf(call.cache ? "Invalid Number of argument %d. Input: 'getScalarArrayCache', handleArray \n"
                             : "Invalid Number of argument %d. Input: 'getScalarArray', handleArray \n",
                  call.nrhs);
        return;
    }
    int idx = call.mdtIndex;
    if (own && call.nrhs >= 3) {
        const mxArray* last = call.prhs[call.nrhs - 1];
        if (!mxIsChar(last)) {
            mexPrintf("Last input argument must be a char \n");
            return;
        }
        idx = getMdtIndex(last);
    }
    if (isEmptyList(call.prhs[1])) {
        RecordRows none{nullptr};
        call.setOutput(0, scalarRow(idx == MDT_NATIVE ? MDT_DOUBLE : idx, none, 0));
        call.setOutput(1, int32Scalar(ECA_NORMAL));
        call.setOutput(2, int32Row({}));
        return;
    }
    std::size_t m = 0;
    const unsigned int* handles = checkHandleArray(call.prhs[1], true, m);
    if (handles == nullptr) {
        mexPrintf("GET_SCALAR_ARRAY: Ignoring NULL value in input\n");
        mexPrintf("Input Invalid. Should be:  'getStructArray(Cache)', handleArray \n");
        return;
    }
    if (!call.cache) {
        // Only element 0 of each channel is shown: the get writes just that, with its types and
        // status, in place of a whole value record per channel.
        static std::vector<FirstElement> first;  // MATLAB's thread only; kept for the next call
        static PVDataHolder shown(1);
        if (first.size() < std::max<std::size_t>(m, 1)) {
            first.resize(std::max<std::size_t>(m, 1));
        }
        const int st = zelk.get(handles, static_cast<unsigned int>(m), first.data());
        if (idx == MDT_NATIVE) {
            idx = nativeMdtIndex(handles[0], first[0].dataType);
        }
        FirstRows rows{first.data(), shown};
        call.setOutput(0, scalarRow(idx, rows, m));
        call.setOutput(1, int32Scalar(st));
        int* statuses = nullptr;
        mxArray* row = int32Row(m, statuses);
        for (std::size_t i = 0; i < m; ++i) {
            statuses[i] = first[i].status;
        }
        call.setOutput(2, row);
        if (first.size() > FIRST_ELEMENTS_KEPT) {
            std::vector<FirstElement>().swap(first);
        }
        return;
    }
    PVDataHolder* records = keptRecords(m);
    HandleHelper helper = zelk.handleHelper;
    for (std::size_t i = 0; i < m; ++i) {
        helper.setNelemToRetrieveFromCache(handles[i], 1);
    }
    const int st = readRecords(handles, records, m, call.cache);
    if (idx == MDT_NATIVE) {
        idx = nativeMdtIndex(handles[0], records[0].getDataType());
    }
    RecordRows rows{records};
    call.setOutput(0, scalarRow(idx, rows, m));
    call.setOutput(1, int32Scalar(st));
    call.setOutput(2, statusRow(records, m));
}

void caseArrayAsyn(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, handle/pv \n", call.nrhs);
        return;
    }
    if (isEmptyList(call.prhs[1])) {
        call.setOutput(0, int32Scalar(ECA_NORMAL));
        call.setOutput(1, int32Row({}));
        return;
    }
    std::size_t resolved = 0;
    const unsigned int* handles = checkHandleArray(call.prhs[1], true, resolved);
    if (handles == nullptr) {
        mexPrintf("GET_ARRAY_SYNC: Ignoring NULL value in input \n");
        mexPrintf("Number of arguments should be %d. with Input:  message, handle/pv \n", call.nrhs);
        return;
    }
    const std::size_t m =
        std::min(mxIsChar(call.prhs[1]) ? std::size_t(1) : mxGetNumberOfElements(call.prhs[1]), resolved);
    int* statuses = nullptr;
    mxArray* row = int32Row(m, statuses);
    const int st = zelk.get(handles, static_cast<unsigned int>(m), statuses);
    call.setOutput(0, int32Scalar(st));
    call.setOutput(1, row);
}

/// One value record per handle asking for the channel's client count; under the cache flag that
/// count is also the count the cache read delivers.
PVDataHolder* wholeRecords(const unsigned int* handles, std::size_t m, bool cache) {
    std::vector<unsigned int> counts(m);
    HandleHelper helper = zelk.handleHelper;
    for (std::size_t i = 0; i < m; ++i) {
        counts[i] = std::max(helper.getNelemClient(handles[i]), 1u);
        if (cache) {
            helper.setNelemToRetrieveFromCache(handles[i], counts[i]);
        }
    }
    return keptRecords(m, counts.data());
}

/// A 1 x m struct array (basic or extended) over the records with their handles, written
/// element by element into the one array. The enumeration test of the native class is asked for
/// all handles in one go; a handle whose test prints is asked at its own position.
mxArray* structRow(bool extended, int givenIdx, PVDataHolder* records, std::size_t m, const unsigned int* handles) {
    const int fields = extended ? nfieldsExtra : nfields;
    mxArray* out = mxCreateStructMatrix(1, m, fields, extended ? fnamesExtra : fnames);
    std::unique_ptr<bool[]> enums, decided;
    if (givenIdx == MDT_NATIVE && m > 0) {
        enums.reset(new bool[m]);
        decided.reset(new bool[m]);
        zelk.handleHelper.isEnum(handles, static_cast<unsigned int>(m), enums.get(), decided.get());
    }
    LocalTimeMemo memo;  // members read together mostly share their second
    for (std::size_t i = 0; i < m; ++i) {
        PVDataHolder& r = records[i];
        const unsigned int h = handles[i];
        int idx = givenIdx;
        if (givenIdx == MDT_NATIVE) {
            const bool isEnum = decided[i] ? enums[i] : zelk.handleHelper.isEnum(h);
            idx = isEnum ? MDT_CHAR : getMdtIndexFromZelkDataType(r.getDataType());
        }
        const bool failed = r.status != ECA_NORMAL;
        if (extended) {
            setPVStructExtra(out, i, h, idx, r, failed, &memo);
        } else {
            setPVStruct(out, i, idx, r, failed, &memo);
        }
    }
    return out;
}

void caseStructArrayGet(Call& call) {
    const char* const invalid = "Input Invalid. Should be:  'getStructArray', handleArray \n";
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'getStructArray', handleArray, optional data type \n",
                  call.nrhs);
        return;
    }
    int idx = call.mdtIndex;
    const bool own = startsWith(call.methodName, "getpvarray") || startsWith(call.methodName, "getstructarray");
    if (own && call.nrhs >= 3) {
        if (!mxIsChar(call.prhs[2])) {
            mexPrintf("3rd input argument (data type) must be a char \n");
            return;
        }
        idx = getMdtIndex(call.prhs[2]);
    }
    PVDataHolder* records = nullptr;
    const unsigned int* handles = nullptr;
    std::size_t m = 0;
    int st = ECA_NORMAL;
    if (!isEmptyList(call.prhs[1])) {
        handles = checkHandleArray(call.prhs[1], true, m);
        if (handles == nullptr || handles[0] == 0) {
            if (handles == nullptr) {
                mexPrintf("GET_STRUCT_ARRAY: Ignoring NULL value in input \n");
            }
            mexPrintf("%s", invalid);
            return;
        }
        records = wholeRecords(handles, m, call.cache);
        st = readRecords(handles, records, m, call.cache);
    }
    call.setOutput(0, structRow(call.extended, idx, records, m, handles));
    call.setOutput(1, int32Scalar(st));
}

void caseCellArrayGet(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'getCellArray', handleArray, optional data type \n", call.nrhs);
        return;
    }
    int idx = MDT_NATIVE;
    if (call.nrhs >= 3) {
        if (!mxIsChar(call.prhs[2])) {
            mexPrintf("3rd input argument (data type) must be a char \n");
            return;
        }
        idx = getMdtIndex(call.prhs[2]);
    }
    PVDataHolder* records = nullptr;
    const unsigned int* handles = nullptr;
    std::size_t m = 0;
    int st = ECA_NORMAL;
    if (!isEmptyList(call.prhs[1])) {
        handles = checkHandleArray(call.prhs[1], true, m);
        if (handles == nullptr || handles[0] == 0) {
            if (handles == nullptr) {
                mexPrintf("GET_CELL_ARRAY: Ignoring NULL value in input \n");
            }
            mexPrintf("Input Invalid. Should be:  'getCellArray', handleArray \n");
            return;
        }
        records = wholeRecords(handles, m, call.cache);
        st = readRecords(handles, records, m, call.cache);
    }
    mxArray* c = mxCreateCellMatrix(1, m);
    for (std::size_t i = 0; i < m; ++i) {
        const int type = idx == MDT_NATIVE ? nativeMdtIndex(handles[i], records[i].getDataType()) : idx;
        if (records[i].status == ECA_NORMAL) {
            fillPVCell(type, records[i]);
            mxSetCell(c, i, fout0);
        } else {
            mxSetCell(c, i, getValueIfError(type));
        }
    }
    call.setOutput(0, c);
    call.setOutput(1, int32Scalar(st));
    call.setOutput(2, statusRow(records, m));
}

void caseGroupGet(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid no. of arguments %d. Input: message, ghandle/gname \n", call.nrhs);
        return;
    }
    const unsigned int gh = checkForGroupHandle(call.prhs[1]);
    if (gh == 0) {
        if (errorPending()) {
            return;
        }
        mexPrintf("Group entered as input argument has not been defined!\n");
        call.setOutput(0, gatewayNaN());  // no group
        call.setOutput(1, int32Scalar(EZELK_UNKNOWN_GROUP));
        return;
    }
    int idx = MDT_NATIVE;
    if (call.nrhs >= 3) {
        if (!mxIsChar(call.prhs[2])) {
            mexPrintf("3rd input argument must be a char \n");
            return;
        }
        idx = getMdtIndex(call.prhs[2]);
    }
    // Kept from call to call (MATLAB's thread only): the attach then copies the definition's
    // name map into the nodes it already has instead of allocating and freeing one per member.
    static PVGroup group;
    int st = zelk.groupAttach(gh, group);
    if (st == EZELK_UNKNOWN_GROUP || st == EZELK_EMPTY_GROUP) {
        mexPrintf("status/handle %d / %d  \n", st, static_cast<int>(gh));
        mexPrintf("Returning NaN in place of struct  \n");
        printStatus(st);
        call.setOutput(0, gatewayNaN());  // no group
        call.setOutput(1, int32Scalar(st));
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    const std::size_t members = group.pvdata ? group.npv : 0;
    if (call.cache) {
        // a snapshot of the member handles: never a null array, whatever became of the group
        const std::vector<unsigned int> handles = helper.getHandlesFromWithinGroupV(gh);
        if (handles.empty() || handles.size() < members) {
            st = EZELK_UNKNOWN_GROUP;
        } else {
            st = zelk.getCache(handles.data(), static_cast<unsigned int>(members), group.pvdata.get());
        }
        group.statusGroup = st;
    } else {
        st = zelk.groupGet(gh, group);
    }
    if (group.statusGroup != ECA_NORMAL) {
        for (std::size_t j = 0; j < members; ++j) {
            if (group.pvdata[j].status != ECA_NORMAL) {
                group.pvdata[j].print(group.pvdata[j].nelem);
            }
        }
    }
    if (st == ECA_TIMEOUT || st == EZELK_TIMEOUT) {
        mexPrintf("Info: Timeout in ZELK Group; reverting to getPVArray method\n");
        const std::vector<unsigned int> handleV = helper.getHandlesFromWithinGroupV(gh);
        PVDataHolder* records = wholeRecords(handleV.data(), handleV.size(), call.cache);
        st = handleV.empty() ? st : readRecords(handleV.data(), records, handleV.size(), call.cache);
        call.setOutput(0, structRow(call.extended, idx, records, handleV.size(), handleV.data()));
    } else {
        // Each member's handle as the lookup by name within the group gives it.
        static std::vector<const char*> names;
        static std::vector<unsigned int> handleV;
        names.resize(members);
        handleV.resize(members);
        for (std::size_t j = 0; j < members; ++j) {
            names[j] = group.pvdata[j].getPVName();
        }
        helper.getHandlesFromPVsWithinGroup(names.data(), static_cast<unsigned int>(members), gh, handleV.data());
        call.setOutput(0, structRow(call.extended, idx, group.pvdata.get(), members, handleV.data()));
    }
    call.setOutput(1, int32Scalar(st));
}

const CaseRegistration registration({
    {114, caseScalarArrayGet},
    {116, caseArrayAsyn},
    {117, caseStructArrayGet},
    {121, caseCellArrayGet},
    {125, caseGroupGet},
});

}  // namespace
}  // namespace NS_PELMO
