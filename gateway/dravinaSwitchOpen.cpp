///
/// \file    dravinaSwitchOpen.cpp
/// \brief   Opening channels and groups, when opening sends and how long it waits, and closing
///          one channel, a list of channels or a group.
///
#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

// Turns the gateway's opening and closing messages into calls on the shared library object zelk. A
// handler that needs arguments checks their number and class first, prints what was wrong and
// returns early if they do not fit, and only then acts. The wait used by caseOpenNow is read from
// zelk.channelOpenPolicy, which the timeout handlers write, so a timeout message matters to the
// opening messages after it. Closing handlers print a status only when it is not ECA_NORMAL. The
// table at the end ties each message number to its handler.
void caseOpen(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, pv  Output: handle \n", call.nrhs);
        return;
    }
    if (!mxIsChar(call.prhs[1])) {
        mexPrintf("Process Variable name must be in char format. \n");
        return;
    }
    // A refused (over-long) name opens nothing: it is no channel's name.
    const unsigned int h = readName(call.prhs[1], pv, sizeof pv) ? open(pv) : 0u;
    // The output is set for a refused name too, then as 0; the two early returns above leave it
    // unset.
    call.setOutput(0, uint32Scalar(h));
}

// Collects every name before opening any, so one bad element means that nothing is opened. With
// three elements of which the second is a number, the loop stops at i = 1, the output is a single
// 0 and the text counts the element from 0.
void caseOpenArray(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message Array, pv  Output: handle Array \n", call.nrhs);
        return;
    }
    const mxArray* cell = call.prhs[1];
    if (!mxIsCell(cell)) {
        mexPrintf("Process Variable names must be in a cell. \n");
        return;
    }
    const std::size_t n = mxGetNumberOfElements(cell);
    if (n == 0) {
        mexPrintf("ERROR: MISSING INPUT \n");
        return;
    }
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const mxArray* e = mxGetCell(cell, i);
        // A cell that was never filled comes back as a null pointer, so the null test has to stand
        // before mxIsChar.
        if (e == nullptr || !mxIsChar(e)) {
            call.setOutput(0, uint32Scalar(0));
            mexPrintf("ERROR READING INPUT, ELEMENT %d of %d IS NOT A mxCHAR \n", static_cast<int>(i),
                      static_cast<int>(n));
            return;
        }
        // Must stay an array, since sizeof name passes its full size to readName. It is reused for
        // the next element, which is why the text is copied into names.
        char name[NAME_BUFFER_SIZE];
        if (!readName(e, name, sizeof name)) {
            call.setOutput(0, uint32Scalar(0));  // nothing opened: a cut name could name another channel
            return;
        }
        names.emplace_back(name);
    }
    const std::vector<unsigned int> handles = openArray(names);
    call.setOutput(0, uint32Row(handles));
}

void caseOpenWait(Call&) {
    zelk.channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
    zelk.channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_PEND_EVENT);
}

void caseGetOpenWaitTime(Call& call) {
    if (call.nrhs > 1) {
        mexPrintf("Ignoring number of arguments %d\n", call.nrhs);
        mexPrintf("This method returns the current open wait time value\n");
    }
    call.setOutput(0, mxCreateDoubleScalar(zelk.channelOpenPolicy.getTimeout()));
}

// The policy is written only after timeoutArg has accepted the argument; a refused one leaves the
// former timeout in force.
void caseSetOpenTimeout(Call& call) {
    double t = 0;
    if (!timeoutArg(call.arg(1), t)) {
        mexPrintf("Timeout does not have a numeric value \n");
        return;
    }
    zelk.channelOpenPolicy.setTimeout(t);
}

void caseSetOpenTimeoutToDefault(Call& call) {
    if (call.nrhs > 1) {
        mexPrintf("Ignoring number of arguments %d\n", call.nrhs);
        mexPrintf("This method resets open wait time to default value\n");
    }
    ChannelOpenPolicy& p = zelk.channelOpenPolicy;
    // Returns what setTimeout reports, not the default that was passed in.
    call.setOutput(0, mxCreateDoubleScalar(p.setTimeout(p.getDefaultTimeout())));
}

void caseOpenNoWait(Call&) { zelk.openPrepare(); }

void caseOpenNow(Call&) { zelk.openNowAndWait(zelk.channelOpenPolicy.getTimeout()); }

// Takes the wait from its argument for this one call and, unlike caseSetOpenTimeout, does not
// store it in the open policy.
void caseOpenNowAndWait(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, timeout \n", call.nrhs);
        return;
    }
    double t = 0;
    if (!timeoutArg(call.prhs[1], t)) {
        mexPrintf("Timeout does not have a numeric value \n");
        return;
    }
    zelk.openNowAndWait(t);
}

void caseOpenGroup(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, groupName  Output: groupHandle\n", call.nrhs);
        return;
    }
    if (!mxIsChar(call.prhs[1])) {
        mexPrintf("groupName does not have a string value \n");
        return;
    }
    // A refused name ends the call without an output, whereas caseOpen answers 0.
    if (!readName(call.prhs[1], groupName, sizeof groupName)) {
        return;
    }
    call.setOutput(0, uint32Scalar(groupOpen(groupName)));
}

void caseCloseArray(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'close', [handleArray] \n", call.nrhs);
        return;
    }
    std::size_t n = 0;
    unsigned int* handles = checkHandleArray(call.prhs[1], true, n);
    if (handles == nullptr) {
        mexPrintf("CLOSE_ARRAY: Ignoring NULL value in input \n");
        mexPrintf("Input Invalid. Should be:  'closeArray', handleArray \n");
        return;
    }
    // The first handle decides for the whole list: [0 5] closes nothing, while [5 0] goes on to
    // closeChannels with n = 2.
    if (handles[0] == 0) {
        mexPrintf("Input Invalid. Should be:  'closeArray', handleArray \n");
        return;
    }
    const int st = zelk.closeChannels(handles, static_cast<unsigned int>(n));
    if (st != ECA_NORMAL) {
        printStatus(st);
    }
}

void caseCloseGroup(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: message, groupHandle/groupName \n", call.nrhs);
        return;
    }
    const unsigned int gh = checkForGroupHandleNoOpen(call.prhs[1]);
    // An unknown group ends the call here with no status and no text from this handler.
    if (gh == 0) {
        return;
    }
    const int st = zelk.groupClose(gh, false, false);
    if (st != ECA_NORMAL) {
        printStatus(st);
    }
}

// Built during static initialization, so the handlers are registered without an explicit call.
// Number 12 has no entry in this table.
const CaseRegistration registration({
    {2, caseOpen},
    {3, caseOpenArray},
    {4, caseOpenWait},
    {5, caseGetOpenWaitTime},
    {6, caseSetOpenTimeout},
    {7, caseSetOpenTimeoutToDefault},
    {8, caseOpenNoWait},
    {9, caseOpenNow},
    {10, caseOpenNowAndWait},
    {11, caseOpenGroup},
    {13, caseCloseArray},
    {14, caseCloseGroup},
});

}  // namespace

}  // namespace NS_PELMO
