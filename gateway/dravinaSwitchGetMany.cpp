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
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

/// A numeric handle list without elements: there is nothing to read.
bool isEmptyList(const mxArray* a) { return !mxIsChar(a) && !mxIsCell(a) && mxIsEmpty(a); }

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::vector<int> statusesOf(const std::vector<PVDataHolder>& records) {
    std::vector<int> v;
    for (const PVDataHolder& r : records) {
        v.push_back(r.status);
    }
    return v;
}

int readRecords(const unsigned int* handles, std::vector<PVDataHolder>& records, bool cache) {
    const unsigned int m = static_cast<unsigned int>(records.size());
    return cache ? zelk.getCache(handles, m, records.data()) : zelk.get(handles, m, records.data());
}

template <typename T, typename Get>
mxArray* firstValues(mxClassID classId, std::vector<PVDataHolder>& records, T failed, Get get) {
    mxArray* a = mxCreateNumericMatrix(1, records.size(), classId, mxREAL);
    T* d = static_cast<T*>(mxGetData(a));
    for (std::size_t i = 0; i < records.size(); ++i) {
        d[i] = records[i].status == ECA_NORMAL ? get(records[i]) : failed;
    }
    return a;
}

/// Element 0 of every record in the class of the type index; failed records give 0, NaN or ''.
mxArray* scalarRow(int idx, std::vector<PVDataHolder>& records) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    switch (idx) {
        case MDT_INT8:
            return firstValues<int8_t>(mxINT8_CLASS, records, 0, [](PVDataHolder& r) {
                return static_cast<int8_t>(static_cast<uint8_t>(r.getAsShort(0) & 0xFF));
            });
        case MDT_UINT8:
            return firstValues<uint8_t>(mxUINT8_CLASS, records, 0, [](PVDataHolder& r) { return r.getAsChar(0); });
        case MDT_INT16:
            return firstValues<int16_t>(mxINT16_CLASS, records, 0, [](PVDataHolder& r) { return r.getAsShort(0); });
        case MDT_UINT16:
            return firstValues<uint16_t>(mxUINT16_CLASS, records, 0, [](PVDataHolder& r) { return r.getAsUShort(0); });
        case MDT_INT32:
            return firstValues<int32_t>(mxINT32_CLASS, records, 0, [](PVDataHolder& r) { return r.getAsLong(0); });
        case MDT_UINT32:
            return firstValues<uint32_t>(mxUINT32_CLASS, records, 0,
                                         [](PVDataHolder& r) { return doubleToUint32(r.getAsDouble(0)); });
        case MDT_INT64:
            return firstValues<int64_t>(mxINT64_CLASS, records, 0, [](PVDataHolder& r) {
                return static_cast<int64_t>(zelkBounds::toInteger<long long>(r.getAsDouble(0)));
            });
        case MDT_UINT64:
            return firstValues<uint64_t>(mxUINT64_CLASS, records, 0,
                                         [](PVDataHolder& r) { return doubleToUint64(r.getAsDouble(0)); });
        case MDT_SINGLE:
            return firstValues<float>(mxSINGLE_CLASS, records, static_cast<float>(nan),
                                      [](PVDataHolder& r) { return r.getAsFloat(0); });
        case MDT_CHAR: {
            mxArray* c = mxCreateCellMatrix(1, records.size());
            for (std::size_t i = 0; i < records.size(); ++i) {
                const std::string text = records[i].status == ECA_NORMAL ? records[i].getAsString(0) : std::string();
                mxSetCell(c, i, mxCreateString(text.c_str()));
            }
            return c;
        }
        default:
            return firstValues<double>(mxDOUBLE_CLASS, records, nan, [](PVDataHolder& r) { return r.getAsDouble(0); });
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
        std::vector<PVDataHolder> none;
        call.setOutput(0, scalarRow(idx == MDT_NATIVE ? MDT_DOUBLE : idx, none));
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
    std::vector<PVDataHolder> records(m);
    if (call.cache) {
        HandleHelper helper = zelk.handleHelper;
        for (std::size_t i = 0; i < m; ++i) {
            helper.setNelemToRetrieveFromCache(handles[i], 1);
        }
    }
    const int st = readRecords(handles, records, call.cache);
    if (idx == MDT_NATIVE) {
        idx = nativeMdtIndex(handles[0], records[0].getDataType());
    }
    call.setOutput(0, scalarRow(idx, records));
    call.setOutput(1, int32Scalar(st));
    call.setOutput(2, int32Row(statusesOf(records)));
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
    std::vector<int> statuses(m, 0);
    const int st = zelk.get(handles, static_cast<unsigned int>(m), statuses.data());
    call.setOutput(0, int32Scalar(st));
    call.setOutput(1, int32Row(statuses));
}

/// One value record per handle asking for the channel's client count; under the cache flag that
/// count is also the count the cache read delivers.
std::vector<PVDataHolder> wholeRecords(const unsigned int* handles, std::size_t m, bool cache) {
    std::vector<PVDataHolder> records;
    records.reserve(m);
    HandleHelper helper = zelk.handleHelper;
    for (std::size_t i = 0; i < m; ++i) {
        const unsigned int n = std::max(helper.getNelemClient(handles[i]), 1u);
        records.emplace_back(n);
        if (cache) {
            helper.setNelemToRetrieveFromCache(handles[i], n);
        }
    }
    return records;
}

/// A 1 x m struct array (basic or extended) over the records with their handles.
mxArray* structRow(bool extended, int givenIdx, std::vector<PVDataHolder>& records,
                   const std::vector<unsigned int>& handles) {
    const int fields = extended ? nfieldsExtra : nfields;
    mxArray* out = mxCreateStructMatrix(1, records.size(), fields, extended ? fnamesExtra : fnames);
    for (std::size_t i = 0; i < records.size(); ++i) {
        PVDataHolder& r = records[i];
        const unsigned int h = handles[i];
        const int idx = givenIdx == MDT_NATIVE ? nativeMdtIndex(h, r.getDataType()) : givenIdx;
        const bool failed = r.status != ECA_NORMAL;
        mxArray* one = extended ? pvStructExtra(h, idx, r, failed) : pvStruct(idx, r, failed);
        // the fields move into the array element; the emptied 1 x 1 struct is freed
        for (int k = 0; k < fields; ++k) {
            mxSetFieldByNumber(out, i, k, mxGetFieldByNumber(one, 0, k));
            mxSetFieldByNumber(one, 0, k, nullptr);
        }
        mxDestroyArray(one);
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
    std::vector<PVDataHolder> records;
    std::vector<unsigned int> handleV;
    int st = ECA_NORMAL;
    if (!isEmptyList(call.prhs[1])) {
        std::size_t m = 0;
        const unsigned int* handles = checkHandleArray(call.prhs[1], true, m);
        if (handles == nullptr || handles[0] == 0) {
            if (handles == nullptr) {
                mexPrintf("GET_STRUCT_ARRAY: Ignoring NULL value in input \n");
            }
            mexPrintf("%s", invalid);
            return;
        }
        handleV.assign(handles, handles + m);
        records = wholeRecords(handles, m, call.cache);
        st = readRecords(handles, records, call.cache);
    }
    call.setOutput(0, structRow(call.extended, idx, records, handleV));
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
    std::vector<PVDataHolder> records;
    std::vector<unsigned int> handleV;
    int st = ECA_NORMAL;
    if (!isEmptyList(call.prhs[1])) {
        std::size_t m = 0;
        const unsigned int* handles = checkHandleArray(call.prhs[1], true, m);
        if (handles == nullptr || handles[0] == 0) {
            if (handles == nullptr) {
                mexPrintf("GET_CELL_ARRAY: Ignoring NULL value in input \n");
            }
            mexPrintf("Input Invalid. Should be:  'getCellArray', handleArray \n");
            return;
        }
        handleV.assign(handles, handles + m);
        records = wholeRecords(handles, m, call.cache);
        st = readRecords(handles, records, call.cache);
    }
    mxArray* c = mxCreateCellMatrix(1, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const int type = idx == MDT_NATIVE ? nativeMdtIndex(handleV[i], records[i].getDataType()) : idx;
        if (records[i].status == ECA_NORMAL) {
            fillPVCell(type, records[i]);
            mxSetCell(c, i, fout0);
        } else {
            mxSetCell(c, i, getValueIfError(type));
        }
    }
    call.setOutput(0, c);
    call.setOutput(1, int32Scalar(st));
    call.setOutput(2, int32Row(statusesOf(records)));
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
    PVGroup group;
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
    std::vector<PVDataHolder> records;
    std::vector<unsigned int> handleV;
    if (st == ECA_TIMEOUT || st == EZELK_TIMEOUT) {
        mexPrintf("Info: Timeout in ZELK Group; reverting to getPVArray method\n");
        handleV = helper.getHandlesFromWithinGroupV(gh);
        records = wholeRecords(handleV.data(), handleV.size(), call.cache);
        st = handleV.empty() ? st : readRecords(handleV.data(), records, call.cache);
    } else {
        for (std::size_t j = 0; j < members; ++j) {
            records.push_back(group.pvdata[j]);
            handleV.push_back(helper.getHandleFromPVWithinGroup(group.pvdata[j].getPVName(), gh));
        }
    }
    call.setOutput(0, structRow(call.extended, idx, records, handleV));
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
