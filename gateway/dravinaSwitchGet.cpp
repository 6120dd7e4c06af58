///
/// \file    dravinaSwitchGet.cpp
/// \brief   Reads of one channel: the typed get in any MATLAB class (live or from the cache), the
///          value and control structs, waveforms as text, enumeration strings, the request issued
///          without waiting, channel information, the error-text parse and member indices.
///
/// Every read lands in a buffer of this unit sized for the most the library may deliver (a read
/// served from a monitor's cache delivers the cache count, which may exceed the count asked
/// for); only then are the n elements asked for copied into the MATLAB array.
///
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

const char* const USAGE_HANDLE = "Invalid Number of argument %d. Input:  message, handle/pv \n";
const char* const USAGE_HANDLE_TYPE = "Invalid Number of argument %d. Input:  message, handle/pv, matlab type (optional) \n";
const char* const ONLY_ONE_HANDLE = "Method limited to one handle/pv only. Reporting on first given";

/// The channel of argument 2; 0 (after the message) ends the call.
unsigned int channelArg(Call& call) {
    const unsigned int h = checkForHandle(call.prhs[1]);
    // An error already pending for this call is raised by guardedCall once the dispatcher has
    // returned, so the plain message is printed only when no error is waiting.
    if (h == 0 && !errorPending()) {
        mexPrintf("Handle does not exist!\n");
    }
    return h;
}

/// The optional type argument 3: false (after the message) when it is not char.
bool typeArg(Call& call, int& mdtIndex) {
    // A missing third argument counts as success and leaves mdtIndex as the caller set it:
    // call.mdtIndex in the typed get, MDT_NATIVE in the struct reads.
    if (call.nrhs < 3) {
        return true;
    }
    if (!mxIsChar(call.prhs[2])) {
        mexPrintf("3rd input argument must be a char \n");
        return false;
    }
    mdtIndex = getMdtIndex(call.prhs[2]);
    return true;
}

void warnIfSeveral(const mxArray* a) {
    // A char array has one element per character, so the name 'ABC' counts 3 and must not be
    // mistaken for three handles. The call goes on after the message.
    if (!mxIsChar(a) && mxGetNumberOfElements(a) > 1) {
        mexPrintf("%s", ONLY_ONE_HANDLE);
    }
}

/// A waveform of characters, read as one text. A waveform of another type has no such text (the
/// waveform text read gives nothing for it): its elements are read as strings instead.
bool isCharWaveform(unsigned int h) {
    ChannelRegalia info;
    zelk.getChannelInfo(h, info);
    return std::strcmp(info.getClassName(), "waveform") == 0 && info.getDataType() == DBR_CHAR;
}

/// The typed read of one engine into a buffer of `room` elements; alarm and stamp discarded.
template <typename T>
int engineRead(Instant<T>& engine, unsigned int h, chtype dbrType, bool cache, std::vector<T>& buf,
               std::size_t room) {
    // The engine receives a bare pointer and no length, so `room` must cover the largest delivery
    // before the call is made. Filling with T() also means that elements the read does not reach
    // hold zero. dbrType has to name the same element type as T.
    buf.assign(room, T());
    dbr_short_t alarmStatus = -1;
    dbr_short_t alarmSeverity = -1;
    epicsTimeStamp ts = {0, 0};
    return cache ? engine.getCache(h, dbrType, buf.data(), alarmStatus, alarmSeverity, ts)
                 : engine.get(h, dbrType, buf.data(), alarmStatus, alarmSeverity, ts);
}

/// A 1 x n array of the class filled from the first n buffer elements through `convert`.
template <typename Out, typename In, typename Convert>
mxArray* rowFrom(mxClassID classId, const std::vector<In>& buf, std::size_t n, Convert convert) {
    mxArray* a = mxCreateNumericMatrix(1, n, classId, mxREAL);
    Out* d = static_cast<Out*>(mxGetData(a));
    // The second bound stops the copy at the end of the buffer; elements beyond it keep the zero
    // that mxCreateNumericMatrix gave them. Out must be the C type of classId, because the cast of
    // the data pointer is unchecked.
    for (std::size_t i = 0; i < n && i < buf.size(); ++i) {
        d[i] = convert(buf[i]);
    }
    return a;
}

// The identity conversion for rowFrom, used where the buffer element and the MATLAB element hold
// the same range and no rule for narrowing is needed.
template <typename T>
T same(T v) {
    return v;
}

/// The element count of a typed get (steps of the count rules: client count, offset, cache).
std::size_t typedCount(unsigned int h, bool cache) {
    HandleHelper helper = zelk.handleHelper;
    const unsigned int client = helper.getNelemClient(h);
    const unsigned int native = helper.getNelemNative(h);
    const unsigned int offset = helper.getOffset(h);
    unsigned int n = client;
    if (offset != 0) {
        // The comparison comes before the subtraction because the counts are unsigned and would
        // wrap. With client 10, native 100 and offset 95 the count is min(10, 5) = 5; with offset
        // 100 it is 0, which the next step raises to 1.
        n = std::min(client, native > offset ? native - offset : 0u);
    }
    n = std::max(n, 1u);
    // For a cache read the count worked out above is dropped and the stored cache count is taken
    // instead.
    if (cache) {
        n = helper.getNelemToRetrieveFromCache(h);
        const unsigned int offsetLast = helper.getOffsetLast(h);
        const unsigned int request = helper.getNelemRequest(h);
        // With a cache count of 50, a request of 40 and a last offset of 10, the count becomes
        // min(50, 30) = 30. The result is also stored through the helper, so this function does
        // more than query: it has to run before the cache read that is to use the lowered count.
        if (offsetLast != 0 || request < n) {
            n = std::min(n, request > offsetLast ? request - offsetLast : 0u);
            n = std::max(n, 1u);
            helper.setNelemToRetrieveFromCache(h, n);
        }
        // Covers a stored cache count of 0 that skipped the branch above: the caller still gets an
        // array of one element.
        n = std::max(n, 1u);
    }
    return n;
}

/// Room for whatever a read of the channel may deliver, and at least n.
std::size_t readRoom(unsigned int h, std::size_t n) {
    HandleHelper helper = zelk.handleHelper;
    // The four counts can differ, so the largest one decides. A channel with 1000 native elements
    // gets room for 1000 even when the client asked for 10.
    const std::size_t most = std::max({helper.getNelemClient(h), helper.getNelemNative(h),
                                       helper.getNelemToRetrieveFromCache(h), helper.getNelemRequest(h)});
    return std::max(n, most);
}

void caseTypedGet(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf(USAGE_HANDLE, call.nrhs);
        return;
    }
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    // Made before the class is known and owned here until setOutput takes it; an exit between the
    // two must destroy it, as the failed type argument does.
    mxArray* statusOut = int32Scalar(ECA_NORMAL);
    int idx = call.mdtIndex;
    // Only the two methods without a class of their own take one from argument 3.
    if (call.methodName == "get" || call.methodName == "getcache") {
        if (!typeArg(call, idx)) {
            mxDestroyArray(statusOut);
            return;
        }
    }
    HandleHelper helper = zelk.handleHelper;
    // The class has to be settled before the read, because it selects the engine and the buffer
    // type. When the data type cannot be obtained there is no class to follow, so the value
    // becomes a double NaN and the second output carries the status.
    if (idx == MDT_NATIVE) {
        chtype rdt = 0;
        const int st = helper.getDataTypeRequest(h, rdt);
        if (st != ECA_NORMAL) {
            mexPrintf("Error for handle input= %d \n", static_cast<int>(h));
            printStatus(st);
            *static_cast<int32_t*>(mxGetData(statusOut)) = st;
            call.setOutput(0, getValueIfError(MDT_DOUBLE));
            call.setOutput(1, statusOut);
            return;
        }
        // A data type, not a request type: ZELK_NO_ACCESS (no data yet) and -1 give double, unfolded.
        idx = nativeMdtIndex(h, static_cast<ZELK_DATATYPE>(rdt));
    }
    const bool cache = call.cache;
    // The count comes before the room: typedCount may lower the stored cache count, and readRoom
    // takes the count as its lower limit, so the buffer holds at least n elements.
    const std::size_t n = typedCount(h, cache);
    const bool waveform = isCharWaveform(h);
    const std::size_t room = readRoom(h, n);

    int st = ECA_NORMAL;
    mxArray* value = nullptr;
    switch (idx) {
        case MDT_INT8: {
            std::vector<dbr_short_t> buf;
            st = engineRead(zelk.zelkInstantShort, h, DBR_SHORT, cache, buf, room);
            // DBR_CHAR elements are unsigned, so signed bytes are read as shorts and cut to their
            // low byte. The value -1 is 0xFFFF, gives 0xFF and comes back as -1; 200 gives 0xC8
            // and becomes -56; 300 gives 0x2C and becomes 44. Values outside the int8 range wrap
            // and do not saturate.
            value = rowFrom<int8_t>(mxINT8_CLASS, buf, n,
                                    [](dbr_short_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF)); });
            break;
        }
        case MDT_UINT8: {
            std::vector<dbr_char_t> buf;
            st = engineRead(zelk.zelkInstantChar, h, DBR_CHAR, cache, buf, room);
            value = rowFrom<uint8_t>(mxUINT8_CLASS, buf, n, same<dbr_char_t>);
            break;
        }
        case MDT_INT16: {
            std::vector<dbr_short_t> buf;
            st = engineRead(zelk.zelkInstantShort, h, DBR_SHORT, cache, buf, room);
            value = rowFrom<int16_t>(mxINT16_CLASS, buf, n, same<dbr_short_t>);
            break;
        }
        case MDT_UINT16: {
            std::vector<dbr_enum_t> buf;
            // Enumerations are the unsigned 16-bit type among the DBR types, so they carry uint16
            // values without a sign.
            st = engineRead(zelk.zelkInstantEnum, h, DBR_ENUM, cache, buf, room);
            value = rowFrom<uint16_t>(mxUINT16_CLASS, buf, n, same<dbr_enum_t>);
            break;
        }
        case MDT_INT32: {
            std::vector<dbr_long_t> buf;
            st = engineRead(zelk.zelkInstantLong, h, DBR_LONG, cache, buf, room);
            value = rowFrom<int32_t>(mxINT32_CLASS, buf, n, same<dbr_long_t>);
            break;
        }
        case MDT_UINT32: {
            std::vector<dbr_double_t> buf;
            // DBR_LONG is signed and could not carry 3000000000; a double holds each 32-bit
            // unsigned integer exactly, so the value travels as a double and is converted
            // afterwards.
            st = engineRead(zelk.zelkInstantDouble, h, DBR_DOUBLE, cache, buf, room);
            value = rowFrom<uint32_t>(mxUINT32_CLASS, buf, n, doubleToUint32);
            break;
        }
        case MDT_INT64: {
            std::vector<dbr_double_t> buf;
            // The 64-bit classes also travel as doubles, which are exact for integers up to 2^53.
            // Beyond that neighbours merge: 9007199254740993 arrives as 9007199254740992.
            st = engineRead(zelk.zelkInstantDouble, h, DBR_DOUBLE, cache, buf, room);
            value = rowFrom<int64_t>(mxINT64_CLASS, buf, n, zelkBounds::toInteger<long long>);
            break;
        }
        case MDT_UINT64: {
            std::vector<dbr_double_t> buf;
            st = engineRead(zelk.zelkInstantDouble, h, DBR_DOUBLE, cache, buf, room);
            value = rowFrom<uint64_t>(mxUINT64_CLASS, buf, n, doubleToUint64);
            break;
        }
        case MDT_SINGLE: {
            std::vector<dbr_float_t> buf;
            if (cache) {
                mexPrintf("here");
            }
            st = engineRead(zelk.zelkInstantFloat, h, DBR_FLOAT, cache, buf, room);
            if (cache) {
                mexPrintf("status %d", st);
            }
            value = rowFrom<float>(mxSINGLE_CLASS, buf, n, same<dbr_float_t>);
            break;
        }
        case MDT_CHAR:
            // A character waveform becomes one MATLAB text read through its own call, so n and
            // room play no part here. The text is made before the status is looked at; after a
            // failed read it is destroyed below with the other values.
            if (waveform) {
                std::string text;
                st = cache ? zelk.getWFAsStringCache(h, text) : zelk.getWFAsString(h, text);
                value = mxCreateString(text.c_str());
            } else {
                std::vector<dbr_string_t> buf(room);
                for (auto& slot : buf) {
                    slot[0] = '\0';
                }
                dbr_short_t alarmStatus = -1;
                dbr_short_t alarmSeverity = -1;
                epicsTimeStamp ts = {0, 0};
                st = cache ? zelk.zelkInstantString.getCache(h, DBR_STRING, buf.data(), alarmStatus, alarmSeverity, ts)
                           : zelk.zelkInstantString.get(h, DBR_STRING, buf.data(), alarmStatus, alarmSeverity, ts);
                // After a failed string read no value is built and the pointer stays null, which
                // is why the failure step below tests it before destroying.
                if (st == ECA_NORMAL) {
                    auto text = [&buf](std::size_t i) {
                        // A string that fills its whole slot may have no terminator, so its length
                        // is bounded by the slot size.
                        return std::string(buf[i], zelkBounds::boundedLength(buf[i], MAX_STRING_SIZE));
                    };
                    // One element is returned as a plain char array, several as a 1 x n cell; a
                    // caller of this method has to expect both shapes.
                    if (n == 1) {
                        value = mxCreateString(text(0).c_str());
                    } else {
                        value = mxCreateCellMatrix(1, n);
                        for (std::size_t i = 0; i < n; ++i) {
                            mxSetCell(value, i, mxCreateString(text(i).c_str()));
                        }
                    }
                }
            }
            break;
        // Takes MDT_DOUBLE and also an index without a case of its own, so an unrecognised class
        // still gives a double array.
        default: {
            std::vector<dbr_double_t> buf;
            st = engineRead(zelk.zelkInstantDouble, h, DBR_DOUBLE, cache, buf, room);
            value = rowFrom<double>(mxDOUBLE_CLASS, buf, n, same<dbr_double_t>);
            break;
        }
    }
    *static_cast<int32_t*>(mxGetData(statusOut)) = st;
    // The array built from a failed read is replaced by the error value of the class asked for:
    // zero for the integer classes, NaN for single and double, a cell with an empty text for char.
    if (st != ECA_NORMAL) {
        if (value != nullptr) {
            mxDestroyArray(value);
        }
        value = getValueIfError(idx);
    }
    call.setOutput(0, value);
    call.setOutput(1, statusOut);
    // This only records the error, and only when exceptions are switched on; guardedCall raises it
    // after the return. The outputs are therefore already set, and the vectors of this function
    // are destroyed before MATLAB can jump out.
    raiseIfFailed(h, st);
}

void caseGetAsyn(Call& call) {
    if (call.nrhs > 2) {
        mexPrintf("Ignoring all input arguments after the 2nd \n");
        mexPrintf("Method is pelmo ('getAsyn', <handlePV> \n");
    }
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    // This get takes no buffer, so the method has no value to return: its one output is the status
    // of issuing the request.
    const int st = zelk.get(h);
    if (st != ECA_NORMAL) {
        zelk.printStatus(h, st);
    }
    call.setOutput(0, int32Scalar(st));
}

void caseWaveformAsString(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf(USAGE_HANDLE, call.nrhs);
        return;
    }
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    std::string text;
    const int st = call.cache ? zelk.getWFAsStringCache(h, text) : zelk.getWFAsString(h, text);
    // The output is set before the status is examined, so the caller gets a char array, possibly
    // empty, after a failure too. The text ends at its first NUL character.
    call.setOutput(0, mxCreateString(text.c_str()));
    if (st != ECA_NORMAL) {
        zelk.printStatus(h, st);
        raiseIfFailed(h, st);
    }
}

void caseValueStructGet(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf(USAGE_HANDLE_TYPE, call.nrhs);
        return;
    }
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    int idx = MDT_NATIVE;
    if (!typeArg(call, idx)) {
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    unsigned int n = helper.getNelemClient(h);
    const unsigned int cachePrevious = helper.getNelemToRetrieveFromCache(h);
    bool cacheLowered = false;
    if (call.cache) {
        n = cachePrevious;
        const unsigned int request = helper.getNelemRequest(h);
        // With a cache count of 100 and a request of 20, the stored count is lowered to 20 for
        // this read, so that it matches the record created below.
        if (request < n) {
            n = request;
            helper.setNelemToRetrieveFromCache(h, n);
            cacheLowered = true;
        }
    }
    // A count of 0 still gives a record with one element.
    PVDataHolder record(std::max(n, 1u));
    const int st = call.cache ? zelk.getCache(h, record) : zelk.get(h, record);
    // The lowered count was meant for this one read; the previous count goes back so that later
    // cache reads of the channel see it unchanged.
    if (cacheLowered) {
        helper.setNelemToRetrieveFromCache(h, cachePrevious);
    }
    // The native type comes from the record and is known only after the read, unlike in the typed
    // get, where the class selects the engine beforehand.
    if (idx == MDT_NATIVE) {
        idx = nativeMdtIndex(h, record.getDataType());
    }
    const bool failed = st != ECA_NORMAL;
    // The struct is returned for a failed read as well, with the failure passed on to its builder,
    // and the error is recorded afterwards.
    call.setOutput(0, call.extended ? pvStructExtra(h, idx, record, failed) : pvStruct(idx, record, failed));
    raiseIfFailed(h, st);
}

// A cell holding '' rather than an unassigned element, which MATLAB would show as an empty double
// matrix. Each call makes a new cell, because the output or struct that receives it takes
// ownership.
mxArray* emptyTextCell() {
    mxArray* c = mxCreateCellMatrix(1, 1);
    mxSetCell(c, 0, mxCreateString(""));
    return c;
}

void caseEnumStrings(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf(USAGE_HANDLE, call.nrhs);
        return;
    }
    warnIfSeveral(call.prhs[1]);
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    chtype rdt = 0;
    // The type itself is not used; the status tells whether the channel can be asked for its
    // states at all.
    const int st = helper.getDataTypeRequest(h, rdt);
    if (st != ECA_NORMAL) {
        mexPrintf("Error for handle input= %d \n", static_cast<int>(h));
        printStatus(st);
        call.setOutput(0, emptyTextCell());
        return;
    }
    const std::vector<std::string> states = helper.getEnumStrings(h);
    // No states need not mean a failure, as a channel that is not an enumeration may have none, so
    // a message appears only when the latest status is bad.
    if (states.empty()) {
        const int latest = helper.getStatus(h);
        if (latest != ECA_NORMAL) {
            printStatus(latest);
        }
        call.setOutput(0, emptyTextCell());
        return;
    }
    mxArray* c = mxCreateCellMatrix(1, states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        mxSetCell(c, i, mxCreateString(states[i].c_str()));
    }
    call.setOutput(0, c);
}

void replaceField(mxArray* s, int field, mxArray* value) {
    // mxSetFieldByNumber does not free the array it displaces, so the old one is destroyed first.
    // The struct then owns the new value, which must not be used in another field.
    if (mxArray* old = mxGetFieldByNumber(s, 0, field)) {
        mxDestroyArray(old);
    }
    mxSetFieldByNumber(s, 0, field, value);
}

void caseCtrlGet(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, handle/pv, matlab type (optional)\n", call.nrhs);
        return;
    }
    warnIfSeveral(call.prhs[1]);
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    int idx = MDT_NATIVE;
    if (!typeArg(call, idx)) {
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    // The record is sized by the count of the control request, with at least one element even when
    // that count is 0.
    PVCtrlHolder record(std::max(helper.getNelemRequestCtrl(h), 1u));
    const int st = call.cache ? zelk.getCtrlCache(h, record) : zelk.getCtrl(h, record);
    if (idx == MDT_NATIVE) {
        idx = nativeMdtIndex(h, record.getDataType());
    }
    const bool failed = st != ECA_NORMAL;
    mxArray* s = ctrlStruct(h, idx, record, failed);
    if (failed) {
        // What a failed read left in the record is no control data.
        replaceField(s, 9, mxCreateNumericMatrix(1, 1, mxUINT16_CLASS, mxREAL));   // precision
        replaceField(s, 10, mxCreateString(""));                                  // units
        replaceField(s, 11, mxCreateNumericMatrix(1, 1, mxUINT16_CLASS, mxREAL));  // noEnumStrings
        replaceField(s, 12, emptyTextCell());                                     // enumStrings
        // The limits become 0, not NaN, since mxCreateDoubleMatrix fills with zeros.
        for (int k = 13; k < nfieldsCtrl; ++k) {
            replaceField(s, k, mxCreateDoubleMatrix(1, 1, mxREAL));  // the eight limits
        }
    }
    call.setOutput(0, s);
}

void caseErrorTextParse(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid no. of arguments %d. Input: message, ME.message \n", call.nrhs);
        return;
    }
    std::string text;
    if (!readText(call.prhs[1], text)) {
        mexPrintf("2nd input argument must be of type char \n");
        return;
    }
    // Longer texts are cut before the parse: of 300 characters the last 45 are lost. statusInfo is
    // read to the end of the text and so loses its tail, while a key lying wholly beyond the cut
    // is not found and its field keeps the default.
    if (text.size() > 255) {
        text.resize(255);
    }
    call.setOutput(0, meStruct(text));
}

const char* dataTypeText(chtype t) {
    static const char* const names[] = {"DBR_STRING", "DBR_SHORT", "DBR_FLOAT", "DBR_ENUM",
                                        "DBR_CHAR",   "DBR_LONG",  "DBR_DOUBLE"};
    // The type code is the index into the table, so the order of the names is fixed: 0 gives
    // DBR_STRING and 6 gives DBR_DOUBLE. Both ends are tested because chtype is signed and -1 can
    // stand for no type.
    return t >= 0 && t <= 6 ? names[t] : "DBR_UNKNOWN";
}

void caseChannelInfo(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of arguments %d. Input: 'getChannelInfo', handle \n", call.nrhs);
        return;
    }
    warnIfSeveral(call.prhs[1]);
    const unsigned int h = channelArg(call);
    if (h == 0) {
        return;
    }
    ChannelRegalia info;
    const int st = zelk.getChannelInfo(h, info);
    if (st != ECA_NORMAL) {
        printStatus(st);
        return;
    }
    // Two characters for "0x", two hexadecimal digits per byte and the terminator: 19 characters
    // for an 8-byte pointer.
    char id[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(id, sizeof id, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(info.getChannelID()));
    HandleHelper helper = zelk.handleHelper;
    mxArray* s = mxCreateStructMatrix(1, 1, nfieldsInfo, fnamesInfo);
    // The order must match fnamesInfo, and the list needs at least nfieldsInfo entries because the
    // loop below indexes it by field number. Each array belongs to the struct once it is set.
    mxArray* const fields[] = {uint32Scalar(h),
                               mxCreateString(helper.getPVFromHandle(h)),
                               mxCreateString(id),
                               mxCreateLogicalScalar(info.getConnectFlag()),
                               mxCreateString(info.getHostName()),
                               mxCreateString(dataTypeText(info.getDataType())),
                               mxCreateString(info.getClassName()),
                               mxCreateLogicalScalar(info.getAccessRead() != 0),
                               mxCreateLogicalScalar(info.getAccessWrite() != 0),
                               uint32Scalar(info.getNelem()),
                               mxCreateString(info.getConnectionStateAsString().c_str())};
    for (int k = 0; k < nfieldsInfo; ++k) {
        mxSetFieldByNumber(s, 0, k, fields[k]);
    }
    call.setOutput(0, s);
}

/// The two name arguments of a member index; false (after the messages) ends the call.
bool memberNames(Call& call, const char* usage, const char* first, const char* second) {
    if (call.nrhs < 3) {
        // The usage text serves as the format itself, so it must contain exactly one %d for the
        // argument count.
        mexPrintf(usage, call.nrhs);
        return false;
    }
    if (!mxIsChar(call.prhs[1])) {
        mexPrintf("%s does not have a string value \n", first);
        return false;
    }
    if (!mxIsChar(call.prhs[2])) {
        mexPrintf("%s does not have a string value \n", second);
        return false;
    }
    // The names land in the shared buffers groupName and pv, where the callers pick them up; for a
    // collection these hold the collection and device names. A refused first name leaves pv
    // untouched, and readName has printed the reason.
    return readName(call.prhs[1], groupName, sizeof groupName) && readName(call.prhs[2], pv, sizeof pv);
}

void indexOutput(Call& call, int position) {
    // The library position counts from 0 and is negative when there is no such member; MATLAB
    // counts from 1. Position 0 gives 1, position 4 gives 5, and a negative one gives 0, which no
    // member can have.
    call.setOutput(0, uint32Scalar(position < 0 ? 0u : static_cast<unsigned int>(position) + 1u));
}

void caseGroupMemberIndex(Call& call) {
    if (memberNames(call, "Invalid Number of argument %d. Input:  message, groupName, pv \n", "groupName", "pv")) {
        indexOutput(call, zelk.fetchIndexOfGroupMember(groupName, pv));
    }
}

void caseCollectionMemberIndex(Call& call) {
    if (memberNames(call, "Invalid Number of argument %d. Input:  message, collectionName, deviceName \n",
                    "collectionName", "deviceName")) {
        indexOutput(call, zelk.fetchIndexOfCollectionMember(groupName, pv));
    }
}

// Built during static initialisation, tying each method number to its handler. Several methods can
// share one handler: caseTypedGet tells them apart by the name, class index and cache flag carried
// in the call.
const CaseRegistration registration({
    {100, caseTypedGet},
    {113, caseGetAsyn},
    {123, caseWaveformAsString},
    {129, caseValueStructGet},
    {133, caseEnumStrings},
    {134, caseCtrlGet},
    {136, caseErrorTextParse},
    {137, caseChannelInfo},
    {138, caseGroupMemberIndex},
    {139, caseCollectionMemberIndex},
});

}  // namespace
}  // namespace NS_PELMO
