///
/// \file    dravinaSwitchState.cpp
/// \brief   Methods that take no channel: the method list, close-all, polling and flushing
///          channel access, the plug-in lock, version texts, and the exceptions switch.
///
#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

void caseShow(Call&) {
    for (const quenta& q : ms.get<name>()) {
        mexPrintf("%s\n", q.name.c_str());
    }
}

/// Everything in the library stops; the channel-access context stays for the next set-up.
void closeAll() {
    zelk.terminate();
    freeKeptRecords();
    isCAInitialized = false;
    collectionsLoaded = false;
    groupsLoaded = false;
    if (mexIsLocked()) {
        mexUnlock();
    }
}

void caseClose(Call& call) {
    if (call.nrhs == 1) {
        closeAll();
        return;
    }
    if (call.nrhs > 2) {
        mexPrintf("Invalid Number of argument %d. Input:  'close', handle \n", call.nrhs);
        mexPrintf("or Input: 'close' to close all handles and exit pelmo\n");
        return;
    }
    // A name that is not open is opened first, as every resolver does, then closed.
    const unsigned int h = checkForHandle(call.prhs[1]);
    if (h == 0) {
        return;
    }
    const int st = zelk.close(h);
    if (st != ECA_NORMAL) {
        printStatus(st);
    }
}

void caseCapoll(Call&) { ca_pend_event(1e-12); }

void caseMexUnlock(Call&) {
    if (mexIsLocked()) {
        mexUnlock();
    }
}

void caseVersion(Call& call) { call.setOutput(0, mxCreateString(PELMO_VERSION_TEXT)); }
void caseEpicsVersion(Call& call) { call.setOutput(0, mxCreateString(PELMO_EPICS_VERSION_TEXT)); }
void caseCaVersion(Call& call) { call.setOutput(0, mxCreateString(ca_version())); }

void caseWithExceptions(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, bool \n", call.nrhs);
        return;
    }
    if (!mxIsLogical(call.prhs[1])) {
        mexPrintf("2nd input argument must be of Matlab type Logical, i.e.true/false \n");
        return;
    }
    withExceptions = mxIsLogicalScalarTrue(call.prhs[1]);
}

void caseHaveExceptions(Call& call) { call.setOutput(0, mxCreateLogicalScalar(withExceptions)); }

void caseSendNow(Call&) { ca_flush_io(); }

const CaseRegistration registration({
    {1, caseShow},
    {12, caseClose},
    {15, caseCapoll},
    {16, caseMexUnlock},
    {17, caseVersion},
    {18, caseEpicsVersion},
    {19, caseCaVersion},
    {20, caseWithExceptions},
    {21, caseHaveExceptions},
    {22, caseSendNow},
});

}  // namespace

}  // namespace NS_PELMO
