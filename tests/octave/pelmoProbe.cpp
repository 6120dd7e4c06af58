///
/// \file    pelmoProbe.cpp
/// \brief   Test-only plug-in: hands real MATLAB arrays to the gateway's helpers and returns what
///          they made, through the same wall as pelmo.
///
///   pelmoProbe('cellToString', c)    -> {slot texts}, count counted by scanCell
///   pelmoProbe('cellToPVString', c)  -> {slot texts}, count
///   pelmoProbe('route', name, args...) -> [id cache extended mdtIndex] the switch sees (-1: ended)
///   pelmoProbe('handles', a)         -> uint32 row of scanNumericForHandle
///   pelmoProbe('scalar', a)          -> [ok value int] of scalarArg and integerArg<int>
///   pelmoProbe('placeholder', k)     -> getValueIfError(k)
///   pelmoProbe('fields')             -> {fnames, fnamesExtra, fnamesCtrl, fnamesInfo, fnamesME}
///   pelmoProbe('record', type, values, [sec nsec], mdtIndex, [status alarmStatus alarmSeverity])
///                                    -> value, basic struct, extended struct of a value record
///   pelmoProbe('timeRow', [sec nsec; ...]) -> the local times of the stamps as one row of a group
///                                       converts them (n x 7), and each converted alone (n x 7)
///   pelmoProbe('ctrl', type, values, mdtIndex) -> control struct of a control record
///   pelmoProbe('mdtIndex', a)        -> getMdtIndex(a) (tables filled first)
///   pelmoProbe('mdtFromZelk', t)     -> getMdtIndexFromZelkDataType(t)
///   pelmoProbe('printMdt')           -> prints mdt by id
///   pelmoProbe('exceptionId', code)  -> prepareExceptionID
///   pelmoProbe('exceptionText', handle, code) -> prepareExceptionText
///   pelmoProbe('printStatus', code)  -> printStatus
///   pelmoProbe('meStruct', text)     -> the parsed error struct
///   pelmoProbe('codes')              -> int32 row of every code of the status tables
///   pelmoProbe('throw', kind)        -> throws an exception of the kind inside the wall
///   pelmoProbe('raise', id, text)    -> raiseError
///   pelmoProbe('nested', id, command) -> keeps an error with id (none when empty), then evaluates command
///   pelmoProbe('resolve', form, a)   -> handle or row of a resolver, its count, [whenKind flushKind]
///                                       of the open policy after it; form: 'handle', 'handleNoOpen',
///                                       'array', 'arrayNoOpen', 'group', 'groupNoOpen'. A null row
///                                       is an empty double.
///   pelmoProbe('kept')               -> [records bytes] the many-channel calls keep between calls
///   pelmoProbe('openWaits')          -> how many times the resolvers have waited for their opens
///   pelmoProbe('openRaw', name)      -> NS_PELMO::open of the name as given (no length check)
///   pelmoProbe('openPolicy', when, flush) -> sets the open policy's kinds
///   pelmoProbe('pelmo', method, args...) -> the probe's own gateway dispatcher, as pelmo would run it
///   pelmoProbe('set', h, v)          -> status of the facade's double put
///   pelmoProbe('get', h)             -> [value status] of the facade's double get
///   pelmoProbe('getcache', h)        -> [value status] of the facade's double cache read
///
#include <cstring>
#include <stdexcept>
#include <string>

#include "dravinaSwitch.h"

using namespace NS_PELMO;

namespace {

mxArray* slotCell(std::size_t n, const char* (*slot)(std::size_t)) {
    mxArray* c = mxCreateCellMatrix(1, n);
    for (std::size_t i = 0; i < n; ++i) {
        mxSetCell(c, i, mxCreateString(slot(i)));
    }
    return c;
}

double numberArg(const mxArray* a) {
    double d = 0;
    scalarArg(a, d);
    return d;
}

mxArray* fieldList(const char** names, int n) {
    mxArray* c = mxCreateCellMatrix(1, n);
    for (int i = 0; i < n; ++i) {
        mxSetCell(c, i, mxCreateString(names[i]));
    }
    return c;
}

/// Fills a record's values from a double row (numbers) or a cell of texts (strings).
template <typename Record>
void fillValues(Record& r, int type, const mxArray* values) {
    const std::size_t n = mxGetNumberOfElements(values);
    r.setNelem(static_cast<unsigned int>(n));
    r.nelem = static_cast<unsigned int>(n);
    r.dataType = static_cast<ZELK_DATATYPE>(type);
    r.dataTypeNative = static_cast<ZELK_DATATYPE>(type);
    for (std::size_t i = 0; i < n && i < r.size; ++i) {
        ZELK_DATATYPE_UNION& u = r.val[i];
        if (mxIsCell(values)) {
            std::string t;
            readText(mxGetCell(values, i), t);
            zelkBounds::copyBounded(u.str, sizeof u.str, t.c_str());
            continue;
        }
        const double d = mxGetPr(values)[i];
        switch (type) {
            case ZELK_SHORT: u.s = static_cast<dbr_short_t>(d); break;
            case ZELK_FLOAT: u.f = static_cast<dbr_float_t>(d); break;
            case ZELK_ENUM: u.us = static_cast<dbr_enum_t>(d); break;
            case ZELK_CHAR: u.ch = static_cast<dbr_char_t>(d); break;
            case ZELK_LONG: u.l = static_cast<dbr_long_t>(d); break;
            default: u.d = d; break;
        }
    }
}

void probe(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    Call call{nlhs, plhs, nrhs, prhs};
    std::string what;
    if (nrhs < 1 || !readText(prhs[0], what)) {
        raiseError("pelmoProbe:usage", "first argument names the probe");
        return;
    }
    msInsert();
    mdtInsert();
    if (what == "cellToString" || what == "cellToPVString") {
        neWithinAllCells = 0;
        scanCell(prhs[1]);
        const std::size_t n = static_cast<std::size_t>(neWithinAllCells);
        if (what == "cellToString") {
            inputStringCell.reset(n);
            cellToString(prhs[1]);
            call.setOutput(0, slotCell(n, [](std::size_t i) -> const char* { return inputStringCell[i]; }));
            inputStringCell.release();
        } else {
            inputPVStringCell.reset(n);
            iWithinAllCells = 0;
            cellToPVString(prhs[1]);
            call.setOutput(0, slotCell(n, [](std::size_t i) -> const char* { return inputPVStringCell[i]; }));
            inputPVStringCell.release();
        }
        call.setOutput(1, mxCreateDoubleScalar(static_cast<double>(n)));
    } else if (what == "route") {
        // The remap of a call whose first argument is prhs[1], its further arguments after it.
        Call routed(nlhs, plhs, nrhs - 1, prhs + 1);
        std::string method;
        readText(prhs[1], method);
        routed.methodName = method;
        routed.methodId = msLookup(method);
        const bool goes = remapMethod(routed);
        mxArray* out = mxCreateDoubleMatrix(1, 4, mxREAL);
        double* d = mxGetPr(out);
        d[0] = goes ? static_cast<double>(routed.methodId) : -1;
        d[1] = routed.cache;
        d[2] = routed.extended;
        d[3] = routed.mdtIndex;
        call.setOutput(0, out);
    } else if (what == "handles") {
        std::size_t n = 0;
        unsigned int* row = scanNumericForHandle(prhs[1], &n);
        mxArray* out = mxCreateNumericMatrix(1, n, mxUINT32_CLASS, mxREAL);
        std::memcpy(mxGetData(out), row, n * sizeof *row);
        call.setOutput(0, out);
    } else if (what == "scalar") {
        double d = 0;
        const bool ok = scalarArg(prhs[1], d);
        int i = 0;
        integerArg<int>(prhs[1], i);
        mxArray* out = mxCreateDoubleMatrix(1, 3, mxREAL);
        mxGetPr(out)[0] = ok;
        mxGetPr(out)[1] = d;
        mxGetPr(out)[2] = i;
        call.setOutput(0, out);
    } else if (what == "placeholder") {
        call.setOutput(0, getValueIfError(static_cast<int>(numberArg(prhs[1]))));
    } else if (what == "fields") {
        mxArray* c = mxCreateCellMatrix(1, 5);
        mxSetCell(c, 0, fieldList(fnames, nfields));
        mxSetCell(c, 1, fieldList(fnamesExtra, nfieldsExtra));
        mxSetCell(c, 2, fieldList(fnamesCtrl, nfieldsCtrl));
        mxSetCell(c, 3, fieldList(fnamesInfo, nfieldsInfo));
        mxSetCell(c, 4, fieldList(fnamesME, nfieldsME));
        call.setOutput(0, c);
    } else if (what == "record") {
        PVDataHolder r;
        fillValues(r, static_cast<int>(numberArg(prhs[1])), prhs[2]);
        const double* ts = mxGetPr(prhs[3]);
        r.ts.secPastEpoch = static_cast<epicsUInt32>(ts[0]);
        r.ts.nsec = static_cast<epicsUInt32>(ts[1]);
        const int index = static_cast<int>(numberArg(prhs[4]));
        if (nrhs > 5) {
            const double* st = mxGetPr(prhs[5]);
            r.status = static_cast<int>(st[0]);
            r.alarmStatus = static_cast<short>(st[1]);
            r.alarmSeverity = static_cast<short>(st[2]);
        }
        call.setOutput(0, valueArray(index, r));
        call.setOutput(1, pvStruct(index, r, r.status != ECA_NORMAL));
        call.setOutput(2, pvStructExtra(0, index, r, r.status != ECA_NORMAL));
    } else if (what == "timeRow") {
        const std::size_t n = mxGetM(prhs[1]);
        const double* ts = mxGetPr(prhs[1]);
        mxArray* row = mxCreateNumericMatrix(n, 7, mxUINT32_CLASS, mxREAL);
        mxArray* alone = mxCreateNumericMatrix(n, 7, mxUINT32_CLASS, mxREAL);
        uint32_t* r = static_cast<uint32_t*>(mxGetData(row));
        uint32_t* a = static_cast<uint32_t*>(mxGetData(alone));
        LocalTimeMemo memo;
        for (std::size_t i = 0; i < n; ++i) {
            epicsTimeStamp stamp;
            stamp.secPastEpoch = static_cast<epicsUInt32>(ts[i]);
            stamp.nsec = static_cast<epicsUInt32>(ts[n + i]);
            mxArray* x = localTimeArray(stamp, memo);
            mxArray* y = localTimeArray(stamp);
            for (std::size_t k = 0; k < 7; ++k) {
                r[k * n + i] = static_cast<const uint32_t*>(mxGetData(x))[k];
                a[k * n + i] = static_cast<const uint32_t*>(mxGetData(y))[k];
            }
            mxDestroyArray(x);
            mxDestroyArray(y);
        }
        call.setOutput(0, row);
        call.setOutput(1, alone);
    } else if (what == "ctrl") {
        PVCtrlHolder r;
        const int type = static_cast<int>(numberArg(prhs[1]));
        fillValues(r, type, prhs[2]);
        r.upperDispLimit.d = 10;
        r.lowerDispLimit.d = -10;
        r.upperAlarmLimit.d = 8;
        r.lowerAlarmLimit.d = -8;
        r.upperWarningLimit.d = 6;
        r.lowerWarningLimit.d = -6;
        r.upperCtrlLimit.d = 9;
        r.lowerCtrlLimit.d = -9;
        r.dataType = ZELK_DOUBLE;  // the limits are held as doubles
        r.precision = 3;
        zelkBounds::copyBounded(r.units, sizeof r.units, "mA");
        r.noStr = 2;
        zelkBounds::copyBounded(r.strs[0], sizeof r.strs[0], "off");
        zelkBounds::copyBounded(r.strs[1], sizeof r.strs[1], "on");
        call.setOutput(0, ctrlStruct(7, static_cast<int>(numberArg(prhs[3])), r, false));
    } else if (what == "mdtIndex") {
        call.setOutput(0, mxCreateDoubleScalar(getMdtIndex(prhs[1])));
    } else if (what == "mdtFromZelk") {
        call.setOutput(0, mxCreateDoubleScalar(
                              getMdtIndexFromZelkDataType(static_cast<ZELK_DATATYPE>(static_cast<int>(numberArg(prhs[1]))))));
    } else if (what == "printMdt") {
        print_out_by<id>(mdt);
    } else if (what == "exceptionId") {
        call.setOutput(0, mxCreateString(prepareExceptionID(static_cast<int>(numberArg(prhs[1]))).c_str()));
    } else if (what == "exceptionText") {
        call.setOutput(0, mxCreateString(prepareExceptionText(static_cast<unsigned int>(numberArg(prhs[1])),
                                                              static_cast<int>(numberArg(prhs[2])))
                                             .c_str()));
    } else if (what == "printStatus") {
        printStatus(static_cast<int>(numberArg(prhs[1])));
    } else if (what == "meStruct") {
        std::string text;
        readText(prhs[1], text);
        call.setOutput(0, meStruct(text));
    } else if (what == "codes") {
        std::vector<int> codes;
        std::vector<std::string> names;
        statusTables().csc.getStates(codes, names);
        codes.push_back(1001);
        codes.push_back(4242);
        codes.push_back(-1);
        mxArray* out = mxCreateNumericMatrix(1, codes.size(), mxINT32_CLASS, mxREAL);
        std::memcpy(mxGetData(out), codes.data(), codes.size() * sizeof(int));
        call.setOutput(0, out);
    } else if (what == "throw") {
        std::string kind;
        readText(prhs[1], kind);
        if (kind == "init") throw ZELKException_init();
        if (kind == "open") {
            ZELKException_open e("ZELKException_open,probe:pv,0,80");
            e.pvEx.statusCode = ECA_TIMEOUT;
            throw e;
        }
        if (kind == "groupOpen") {
            ZELKException_groupOpen e;
            e.groupEx.statusCode = EZELK_UNKNOWN_GROUP;
            throw e;
        }
        if (kind == "pv") {
            ZELKException_pv e;
            e.statusCode = EZELK_INVALID_HANDLE;
            throw e;
        }
        if (kind == "range") throw std::out_of_range("probe index out of range");
        if (kind == "int") throw 42;
    } else if (what == "nested") {
        // An error kept, then a command that calls the probe again, as a monitor action may.
        std::string outer, command;
        readText(prhs[1], outer);
        readText(prhs[2], command);
        if (!outer.empty()) {
            raiseError(outer, "outer call");
        }
        mexEvalString(command.c_str());
    } else if (what == "raise") {
        std::string id, text;
        readText(prhs[1], id);
        readText(prhs[2], text);
        raiseError(id, text);
    } else if (what == "pelmo") {
        dravinaFunction(nlhs, plhs, nrhs - 1, prhs + 1);
    } else if (what == "set" || what == "get" || what == "getcache") {
        const unsigned int h = static_cast<unsigned int>(numberArg(prhs[1]));
        if (what == "set") {
            call.setOutput(0, mxCreateDoubleScalar(zelk.set(h, numberArg(prhs[2]))));
            return;
        }
        double v = 0;
        const int st = what == "get" ? zelk.get(h, v) : zelk.getCache(h, v);
        mxArray* out = mxCreateDoubleMatrix(1, 2, mxREAL);
        mxGetPr(out)[0] = v;
        mxGetPr(out)[1] = st;
        call.setOutput(0, out);
    } else if (what == "kept") {
        const KeptRecordsUse use = keptRecordsUse();
        mxArray* out = mxCreateDoubleMatrix(1, 2, mxREAL);
        mxGetPr(out)[0] = static_cast<double>(use.slots);
        mxGetPr(out)[1] = static_cast<double>(use.bytes);
        call.setOutput(0, out);
    } else if (what == "openWaits") {
        call.setOutput(0, mxCreateDoubleScalar(static_cast<double>(resolverOpenWaits())));
    } else if (what == "resolve" || what == "openRaw" || what == "openPolicy") {
        // The probe's own facade object: its set-up is the dispatcher's, done here once.
        if (ca_current_context() == nullptr) {
            zelk.init();
            mexAtExit(atExit);
        }
        if (what == "openPolicy") {
            zelk.channelOpenPolicy.setWhenToFlushSendBuffer(
                static_cast<ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind>(static_cast<int>(numberArg(prhs[1]))));
            zelk.channelOpenPolicy.setFlushSendBufferKind(
                static_cast<ZELKNUM::ChannelFlushSendBufferPolicyKind>(static_cast<int>(numberArg(prhs[2]))));
            return;
        }
        if (what == "openRaw") {
            std::string text;
            readText(prhs[1], text);
            std::vector<char> name(text.begin(), text.end());
            name.push_back('\0');
            call.setOutput(0, mxCreateDoubleScalar(open(name.data())));
            return;
        }
        std::string form;
        readText(prhs[1], form);
        const mxArray* a = nrhs > 2 ? prhs[2] : nullptr;
        neWithinAllCells = 0;
        if (form == "array" || form == "arrayNoOpen") {
            std::size_t n = 0;
            const unsigned int* row = checkHandleArray(a, form == "array", n);
            if (row == nullptr) {
                call.setOutput(0, mxCreateDoubleMatrix(0, 0, mxREAL));
                call.setOutput(1, mxCreateDoubleScalar(0));
            } else {
                mxArray* out = mxCreateNumericMatrix(1, n, mxUINT32_CLASS, mxREAL);
                std::memcpy(mxGetData(out), row, n * sizeof(unsigned int));
                call.setOutput(0, out);
                call.setOutput(1, mxCreateDoubleScalar(static_cast<double>(n)));
            }
        } else {
            unsigned int h = 0;
            if (form == "handle") h = checkForHandle(a);
            else if (form == "handleNoOpen") h = checkForHandleNoOpen(a);
            else if (form == "group") h = checkForGroupHandle(a);
            else h = checkForGroupHandleNoOpen(a);
            call.setOutput(0, mxCreateDoubleScalar(h));
            call.setOutput(1, mxCreateDoubleScalar(1));
        }
        mxArray* policy = mxCreateDoubleMatrix(1, 2, mxREAL);
        mxGetPr(policy)[0] = zelk.channelOpenPolicy.getWhenToFlushSendBuffer();
        mxGetPr(policy)[1] = zelk.channelOpenPolicy.getFlushSendBufferKind();
        call.setOutput(2, policy);
    } else {
        raiseError("pelmoProbe:usage", "unknown probe " + what);
    }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) { guardedCall(probe, nlhs, plhs, nrhs, prhs); }
