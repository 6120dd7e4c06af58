///
/// \file    dravinaSwitchStatus.cpp
/// \brief   What a channel record already holds (latest status, alarm, time stamp, access rights)
///          without a new request; status and alarm codes as names and texts; the code tables; the
///          switch of every channel's get between reads with and without a completion callback.
///
#include <cstdint>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

/// The channel of a record report; 0 (after the messages) ends the call.
unsigned int reportedChannel(Call& call, bool sayMissing) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, handle/pv \n", call.nrhs);
        return 0;
    }
    const unsigned int h = checkForHandle(call.prhs[1]);
    // A pending error suppresses this text, and so does a caller that passes sayMissing as false;
    // the handle is still 0 in both cases, so the report ends without an output.
    if (h == 0 && sayMissing && !errorPending()) {
        mexPrintf("Handle does not exist!\n");
    }
    return h;
}

/// A read that found no data in the record (alarm -1, time stamp zero) is no success: it fails
/// with the channel's own latest status (such as never connected) when that is not success.
int noDataStatus(unsigned int h, int st, bool noData) {
    // A failed read keeps its own code and a read with data keeps its success. Only ECA_NORMAL
    // together with noData falls through to the channel's latest status, which may itself be
    // ECA_NORMAL, so a caller can still see success.
    if (st != ECA_NORMAL || !noData) {
        return st;
    }
    HandleHelper helper = zelk.handleHelper;
    return helper.getStatus(h);
}

/// A failed record read: printed, and raised when exceptions are on.
void reportFailure(unsigned int h, int st) {
    if (st != ECA_NORMAL) {
        // The text is printed before raiseIfFailed is called, and the reports set their outputs
        // before coming here, so neither depends on that call returning.
        zelk.printStatus(h, st);
        raiseIfFailed(h, st);
    }
}

// The status is the answer here, not a sign of failure: a code other than ECA_NORMAL is handed
// back as int32 and never goes to reportFailure. The second output pairs the csc and csi texts for
// the same code.
void caseGetStatus(Call& call) {
    const unsigned int h = reportedChannel(call, true);
    if (h == 0) {
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    const int st = helper.getStatus(h);
    ZELKStatus& tables = statusTables();
    // The class must stay int32, because the next line writes through an int32_t pointer.
    mxArray* out = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
    *static_cast<int32_t*>(mxGetData(out)) = st;
    call.setOutput(0, out);
    call.setOutput(1, textCellRow({tables.csc.message(st), tables.csi.message(st)}));
}

// The helper writes straight into the data of the output matrix, so the int16 class has to match
// dbr_short_t. The array is handed over before a failure is reported.
void caseGetAlarm(Call& call) {
    const unsigned int h = reportedChannel(call, true);
    if (h == 0) {
        return;
    }
    mxArray* out = mxCreateNumericMatrix(1, 2, mxINT16_CLASS, mxREAL);
    dbr_short_t* as = static_cast<dbr_short_t*>(mxGetData(out));
    // Minus one marks a slot the read did not fill. Zero could not serve, since 0 and 0 is the
    // ordinary "no alarm" answer. With ECA_NORMAL and both slots still -1, noDataStatus asks for
    // the channel's status; with 0 and 0 the read counts as good.
    as[0] = -1;
    as[1] = -1;
    HandleHelper helper = zelk.handleHelper;
    // The read stands in its own statement because C++ does not fix the order in which arguments
    // are evaluated; inside the next call, the test of as could run before the read had filled it.
    const int read = helper.getAlarmStatusSeverity(h, as);
    const int st = noDataStatus(h, read, as[0] == -1 && as[1] == -1);
    call.setOutput(0, out);
    reportFailure(h, st);
}

void caseGetAlarmAsString(Call& call) {
    const unsigned int h = reportedChannel(call, true);
    if (h == 0) {
        return;
    }
    std::string texts[2];
    HandleHelper helper = zelk.handleHelper;
    dbr_short_t as[2] = {-1, -1};
    // This read serves only the no-data test, so its result is dropped; the status comes from the
    // text read below. It must run first, as the text read does not fill the numbers.
    helper.getAlarmStatusSeverity(h, as);
    const int st = noDataStatus(h, helper.getAlarmStatusSeverityAsString(h, texts), as[0] == -1 && as[1] == -1);
    call.setOutput(0, textCellRow({texts[0], texts[1]}));
    reportFailure(h, st);
}

// A handle of 0 ends this call without the "Handle does not exist!" text, since sayMissing is
// false.
void caseGetTimeStamp(Call& call) {
    const unsigned int h = reportedChannel(call, false);
    if (h == 0) {
        return;
    }
    epicsTimeStamp ts{};
    HandleHelper helper = zelk.handleHelper;
    const int read = helper.getTimeStamp(h, ts);
    // A time stamp left at its initial zero in both parts counts as no data. One part being zero
    // is not enough: 5 seconds and 0 nanoseconds is a valid time.
    const int st = noDataStatus(h, read, ts.secPastEpoch == 0 && ts.nsec == 0);
    if (st == ECA_NORMAL) {
        call.setOutput(0, localTimeArray(ts));
    } else {
        // MATLAB fills a new numeric matrix with zeros, so a failed read still yields an output, a
        // row of seven zeros.
        call.setOutput(0, mxCreateNumericMatrix(1, 7, mxUINT32_CLASS, mxREAL));
    }
    reportFailure(h, st);
}

// Gives the raw pair, seconds since the EPICS epoch and nanoseconds, with no conversion to local
// time. The no-data test is the one caseGetTimeStamp uses.
void caseGetEpicsTimeStamp(Call& call) {
    const unsigned int h = reportedChannel(call, false);
    if (h == 0) {
        return;
    }
    epicsTimeStamp ts{};
    HandleHelper helper = zelk.handleHelper;
    const int read = helper.getTimeStamp(h, ts);
    const int st = noDataStatus(h, read, ts.secPastEpoch == 0 && ts.nsec == 0);
    mxArray* out = mxCreateNumericMatrix(1, 2, mxUINT32_CLASS, mxREAL);
    // Without success the matrix keeps the zeros it was created with, so a stamp that failed is
    // not passed on.
    if (st == ECA_NORMAL) {
        uint32_t* d = static_cast<uint32_t*>(mxGetData(out));
        d[0] = ts.secPastEpoch;
        d[1] = ts.nsec;
    }
    call.setOutput(0, out);
    reportFailure(h, st);
}

/// The code argument of a conversion; false (after the messages) ends the call.
bool codeArgument(Call& call, int& code) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, status \n", call.nrhs);
        return false;
    }
    // mxIsNumeric is false for char and logical arrays, so '80' or true is refused before
    // integerArg is tried.
    if (!mxIsNumeric(call.prhs[1]) || !integerArg<int>(call.prhs[1], code)) {
        mexPrintf("Status does not have a numeric value \n");
        return false;
    }
    return true;
}

// Needs only a code, not a channel, so a status kept from an earlier call can be converted later.
// A refused argument leaves output 0 unset.
void caseStatusAsText(Call& call) {
    int code = 0;
    if (codeArgument(call, code)) {
        call.setOutput(0, mxCreateString(statusTables().csc.message(code).c_str()));
    }
}

// Together with caseStatusAsText this gives, one at a time, the two texts that caseGetStatus
// returns as a pair.
void caseStatusInfo(Call& call) {
    int code = 0;
    if (codeArgument(call, code)) {
        call.setOutput(0, mxCreateString(statusTables().csi.message(code).c_str()));
    }
}

// Two codes mean a timeout, the Channel Access one and the library's own, so callers should ask
// here instead of comparing with ECA_TIMEOUT alone.
void caseIsTimeout(Call& call) {
    int code = 0;
    if (codeArgument(call, code)) {
        call.setOutput(0, mxCreateLogicalScalar(code == ECA_TIMEOUT || code == EZELK_TIMEOUT));
    }
}

void caseStatusAsString(Call& call) {
    int code = 0;
    if (codeArgument(call, code)) {
        call.setOutput(0, mxCreateString(statusTables().csc.msgIDAsString(code).c_str()));
    }
}

// Answers from the same cgac object that caseAlarmStatusList lists; alarm codes are a separate
// numbering from the ECA status codes.
void caseAlarmStatusAsString(Call& call) {
    int code = 0;
    if (codeArgument(call, code)) {
        call.setOutput(0, mxCreateString(cgac.asString(code).c_str()));
    }
}

void caseAlarmSeverityAsString(Call& call) {
    int code = 0;
    if (codeArgument(call, code)) {
        call.setOutput(0, mxCreateString(cgas.asString(code).c_str()));
    }
}

// Names go to output 0 and numbers to output 1, matched by position. Each array takes the length
// of its own list: with 3 codes and 5 names, n is 3, the numbers are 1x3, and cells 3 and 4 get
// empty texts.
void listOutputs(Call& call, const std::vector<int>& codes, const std::vector<std::string>& names) {
    // The shorter length bounds the paired loop, so neither vector is read past its end.
    const std::size_t n = codes.size() < names.size() ? codes.size() : names.size();
    mxArray* values = mxCreateNumericMatrix(1, codes.size(), mxINT32_CLASS, mxREAL);
    mxArray* texts = mxCreateCellMatrix(1, names.size());
    int32_t* d = static_cast<int32_t*>(mxGetData(values));
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = codes[i];
        mxSetCell(texts, i, mxCreateString(names[i].c_str()));
    }
    // Cells past the shorter list would be empty matrices: make them empty texts.
    for (std::size_t i = n; i < names.size(); ++i) {
        mxSetCell(texts, i, mxCreateString(""));
    }
    call.setOutput(0, texts);
    call.setOutput(1, values);
}

// An extra argument only turns on the printed line; its value is not looked at, and the lists are
// the same either way.
void caseStatusList(Call& call) {
    if (call.nrhs >= 2) {
        mexPrintf("Method returns enumerated value/name pairs of status codes \n");
    }
    std::vector<int> codes;
    std::vector<std::string> names;
    statusTables().csc.getStates(codes, names);
    listOutputs(call, codes, names);
}

void caseAlarmStatusList(Call& call) {
    if (call.nrhs >= 2) {
        mexPrintf("Method returns enumerated value/name pairs of alarm conditions \n");
    }
    std::vector<int> codes;
    std::vector<std::string> names;
    cgac.getStates(codes, names);
    listOutputs(call, codes, names);
}

void caseAlarmSeverityList(Call& call) {
    if (call.nrhs >= 2) {
        mexPrintf("Method returns enumerated value/name pairs of alarm severities \n");
    }
    std::vector<int> codes;
    std::vector<std::string> names;
    cgas.getStates(codes, names);
    listOutputs(call, codes, names);
}

void caseGetReadAccess(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of arguments %d. Input: 'getReadAccess', handle \n", call.nrhs);
        return;
    }
    // Unlike the record reports, this uses the look-up that does not open a channel, so asking
    // about access has no such side effect.
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    call.setOutput(0, mxCreateLogicalScalar(zelk.getReadAccess(h)));
}

void caseGetWriteAccess(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of arguments %d. Input: 'getWriteAccess', handle \n", call.nrhs);
        return;
    }
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    call.setOutput(0, mxCreateLogicalScalar(zelk.getWriteAccess(h)));
}

/// The master get policy and the get policy of every open channel, with or without a callback.
void useSyncGet(ZELKNUM::ChannelRequestPolicyKind method) {
    // The master policy is a separate object from those of the channels, so setting it does not
    // replace the loop below.
    zelk.channelRequestPolicyMasterGet.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WAIT, method);
    HandleHelper helper = zelk.handleHelper;
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    // Only the handles are used; names is here because getHandles fills both lists.
    helper.getHandles(handles, names);
    ChannelRequestPolicy policy;
    policy.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WAIT, method);
    // Handler and callback status are set the same for both methods, so switching back and forth
    // leaves no setting from the earlier choice in the policy handed over.
    policy.setHandler(nullptr);
    policy.setCallbackStatus(true);
    PolicyHelper policies = zelk.policyHelper;
    // With no open channels the loop does nothing and only the master policy changes.
    for (unsigned int h : handles) {
        policies.setChannelRequestPolicyGet(h, policy);
    }
}

void caseUseSyncGetWithDefaultCallback(Call&) { useSyncGet(ZELKNUM::WITH_CALLBACK_DEFAULT); }
void caseUseSyncGetWithoutCallback(Call&) { useSyncGet(ZELKNUM::WITHOUT_CALLBACK); }

// The ids must agree with methodEntries in dravinaSwitchTables.cpp. For example,
// "getepicstimestamp" and its alias "getets" both look up to 213, which is caseGetEpicsTimeStamp
// here. A new method needs a row in both places.
const CaseRegistration registration({
    {200, caseGetStatus},
    {201, caseStatusAsText},
    {202, caseStatusInfo},
    {203, caseIsTimeout},
    {204, caseGetAlarm},
    {205, caseGetAlarmAsString},
    {206, caseStatusAsString},
    {207, caseAlarmStatusAsString},
    {208, caseAlarmSeverityAsString},
    {209, caseStatusList},
    {210, caseAlarmStatusList},
    {211, caseAlarmSeverityList},
    {212, caseGetTimeStamp},
    {213, caseGetEpicsTimeStamp},
    {216, caseGetReadAccess},
    {217, caseGetWriteAccess},
    {218, caseUseSyncGetWithDefaultCallback},
    {219, caseUseSyncGetWithoutCallback},
});

}  // namespace

}  // namespace NS_PELMO
