///
/// \file    dravinaSwitchPolicy.cpp
/// \brief   How the library talks to channels without reading or writing values: the put policy,
///          the request timeouts of channels and of synchronous groups and their self-governing
///          mode, the element counts and the array offset of a channel's transfers.
///
/// Nothing here opens a channel by timeout, count or offset; the put-policy methods open names
/// that are not open, as every method taking a list of channels does.
///
#include <cstdint>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

// Sets and reads the put policy, timeouts, self-governing mode, element counts and offset through
// the policy and handle helpers of zelk. The handlers are mostly thin: they choose a variant, such
// as a PutPolicyForm, a TimeoutFamily with a TimeoutPlace, or a pointer to a HandleHelper member,
// and pass it to a shared routine that checks arguments, resolves handles and calls the library.
// Put-policy messages set no output. Timeout pairs come back as a 1 x 2 double row, put before
// get, timeout and mode setters answer with an int32 status, and counts and offsets are uint32.
mxArray* pair(double a, double b) {
    mxArray* out = mxCreateDoubleMatrix(1, 2, mxREAL);
    mxGetPr(out)[0] = a;
    mxGetPr(out)[1] = b;
    return out;
}

// --- put policy ------------------------------------------------------------------------------------

struct PutPolicyForm {
    // Goes to setPolicy together with wait. The third kind, the callback, is the same for all
    // forms and therefore is not a field.
    ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind when;
    ZELKNUM::ChannelWaitForResponsePolicyKind wait;
    // This and the next two texts are printf formats. This one takes the handle; the other two
    // take the argument's position and the argument count, so a changed text must keep matching
    // placeholders.
    const char* invalidHandleLine;  // a handle the registry does not know
    const char* nullLine;           // an argument that gives no handle list
    const char* ignoredLine;        // an argument whose first handle is 0
};

const PutPolicyForm PUT_PREPARE = {ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT, ZELKNUM::NON_BLOCKING,
                                   "SET_PUT_PREPARE: Invalid handle no = %d \n",
                                   "SET_PUT_PREPARE: Ignoring NULL value in input %d of %d\n",
                                   "SET_PUT_PREPARE: Ignoring input argument %d of %d \n"};
// Differs from PUT_NOWAIT only in the blocking kind and in the text for a null list.
const PutPolicyForm PUT_WAIT = {ZELKNUM::FLUSH_NOW, ZELKNUM::BLOCKING, "invalid handle no = %d\n",
                                "SET_PUT_WAIT: Ignoring NULL value in input %d of %d\n",
                                "Ignoring input argument %d of %d \n"};
const PutPolicyForm PUT_NOWAIT = {ZELKNUM::FLUSH_NOW, ZELKNUM::NON_BLOCKING, "invalid handle no = %d\n",
                                  "SET_PUT_NOWAIT: Ignoring NULL value in input %d of %d\n",
                                  "Ignoring input argument %d of %d \n"};

/// The three kinds of the form in the channel's put policy; its handler and callback status stay.
void applyPutPolicy(PolicyHelper& policies, unsigned int h, const PutPolicyForm& form, const char* invalidLine) {
    ChannelRequestPolicy p;
    // The current policy is read into p first, so that setPolicy changes a filled copy and the
    // write below carries the remaining fields back. An unknown handle stops here and nothing is
    // written for it.
    if (policies.getChannelRequestPolicyPut(h, p) == EZELK_INVALID_HANDLE) {
        mexPrintf(invalidLine, h);
        return;
    }
    p.setPolicy(form.when, form.wait, ZELKNUM::WITH_CALLBACK_DEFAULT);
    policies.setChannelRequestPolicyPut(h, p);
}

// With the message alone, the form is applied to every handle that getHandles lists; otherwise to
// the handles given in the arguments. The text for an unknown handle is a separate parameter for
// the first case, because the wait and no-wait forms word it differently there.
void putPolicy(Call& call, const PutPolicyForm& form, const char* allInvalidLine) {
    PolicyHelper policies = zelk.policyHelper;
    if (call.nrhs == 1) {
        HandleHelper helper = zelk.handleHelper;
        std::vector<unsigned int> handles;
        // getHandles fills handles and names together; only the handles are needed here.
        std::vector<std::string> names;
        helper.getHandles(handles, names);
        for (unsigned int h : handles) {
            applyPutPolicy(policies, h, form, allInvalidLine);
        }
        return;
    }
    // Every argument is resolved before any is used, so that the names of all of them are opened
    // with one wait.
    std::vector<std::pair<const unsigned int*, std::size_t>> rows(static_cast<std::size_t>(call.nrhs));
    {
        // Lives only to the end of this inner block, so the batch is over before the second loop
        // uses the handles.
        OpenBatch batch;
        // Starts at 1 because argument 0 is the message. The rows share the index of call.prhs:
        // with nrhs = 3, rows[1] and rows[2] are filled and rows[0] stays empty.
        for (int k = 1; k < call.nrhs; ++k) {
            // Shared state, set back for each argument so that nothing counted for one carries
            // over into the next.
            neWithinAllCells = 0;
            // Only the pointer and the length are kept, not the handles themselves. Each row must
            // therefore stay valid while later arguments are resolved and until the second loop
            // has used it.
            rows[k].first = checkHandleArray(call.prhs[k], true, rows[k].second);
        }
    }
    for (int k = 1; k < call.nrhs; ++k) {
        const unsigned int* handles = rows[k].first;
        const std::size_t n = rows[k].second;
        if (handles == nullptr) {
            // The printed position counts the message as input 1, so k = 1 with nrhs = 3 reads
            // "input 2 of 3". The remaining arguments are still processed.
            mexPrintf(form.nullLine, k + 1, call.nrhs);
            continue;
        }
        // Only the first handle is tested: [0 7] is skipped as a whole, while in [7 0] the 0 goes
        // to applyPutPolicy like any other handle.
        if (handles[0] == 0) {
            mexPrintf(form.ignoredLine, k + 1, call.nrhs);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            applyPutPolicy(policies, handles[i], form, form.invalidHandleLine);
        }
    }
}

// Requires at least one argument, unlike the wait and no-wait messages, so this form never reaches
// the all-handles branch of putPolicy.
void caseSetPutPrepare(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument(s) %d. Input: setPutPrepare, handle(s) or handleArray \n", call.nrhs);
        return;
    }
    putPolicy(call, PUT_PREPARE, PUT_PREPARE.invalidHandleLine);
}

// No count check here: the message alone is valid and means all handles.
void caseSetPutWait(Call& call) { putPolicy(call, PUT_WAIT, "SET_PUT_WAIT: Invalid handle no = %d \n"); }
void caseSetPutNoWait(Call& call) { putPolicy(call, PUT_NOWAIT, "SET_PUT_NOWAIT: Invalid handle no = %d \n"); }

// --- timeouts ----------------------------------------------------------------------------------------

/// Channels or groups: the two families differ only in their operations and texts.
struct TimeoutFamily {
    bool groups;
    // Takes handle, put timeout and get timeout; setAll takes the two timeouts without a handle.
    // Both return a status.
    int (PolicyHelper::*setOne)(unsigned int, double, double);
    int (PolicyHelper::*setAll)(double, double);
};

// The same overloaded name appears twice on purpose: the type of each field selects the overload,
// with a handle for setOne and without one for setAll.
const TimeoutFamily CHANNELS = {false, &PolicyHelper::setTimeout, &PolicyHelper::setTimeout};
const TimeoutFamily GROUPS = {true, &PolicyHelper::setSGTimeout, &PolicyHelper::setSGTimeout};

/// A handle of the family, not opened; 0 gives the family's unknown-handle status.
unsigned int familyHandle(const TimeoutFamily& f, const mxArray* a) {
    if (f.groups) {
        // A group that is not found is reported here, while a channel that is not found returns 0
        // with no text from this function. Callers must test for 0 before using the result.
        const unsigned int gh = checkForGroupHandleNoOpen(a);
        if (gh == 0) {
            mexPrintf("ghandle=%d does not exist\n", 0);
        }
        return gh;
    }
    return checkForHandleNoOpen(a);
}

int unknownHandleStatus(const TimeoutFamily& f) { return f.groups ? EZELK_INVALID_GROUP_HANDLE : EZELK_INVALID_HANDLE; }

// With a handle, reads that one's put and get timeout; with the message alone, reads the range
// over the family and returns its lower ends.
void readTimeouts(Call& call, bool groups) {
    PolicyHelper policies = zelk.policyHelper;
    if (call.nrhs >= 2) {
        // These zeros are the answer for an unknown handle: the output is set either way, so the
        // caller gets [0 0] along with the printed line.
        double put = 0, get = 0;
        if (groups) {
            const unsigned int gh = checkForGroupHandleNoOpen(call.prhs[1]);
            if (gh == 0) {
                mexPrintf("ghandle=%d does not exist\n", 0);
            } else {
                policies.getSGTimeout(gh, put, get);
            }
        } else {
            const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
            if (h == 0) {
                mexPrintf("handle=%d does not exist", 0);
            } else {
                policies.getTimeout(h, put, get);
            }
        }
        call.setOutput(0, pair(put, get));
        return;
    }
    double minPut = 0, maxPut = 0, minGet = 0, maxGet = 0;
    if (groups) {
        policies.getSGTimeoutRange(minPut, maxPut, minGet, maxGet);
    } else {
        policies.getTimeoutRange(minPut, maxPut, minGet, maxGet);
    }
    // The maxima are fetched only because the range call delivers all four values. A put range of
    // 0.5 to 2 and a get range of 1 to 3 give [0.5 1].
    call.setOutput(0, pair(minPut, minGet));
}

void caseGetTimeout(Call& call) { readTimeouts(call, false); }
void caseGetSGTimeout(Call& call) { readTimeouts(call, true); }

enum TimeoutPlace {
    BOTH,      // the put and the get timeout
    PUT_ONLY,  // the put timeout; the get timeout unchanged
    GET_ONLY   // the get timeout; the put timeout unchanged
};

// Shared by the six timeout setters. The family chooses the lookup, the library call and the
// wording, and the place chooses which of the two timeouts receives the value. Returns before the
// status is known leave the output unset.
void writeTimeout(Call& call, const TimeoutFamily& f, TimeoutPlace place) {
    if (call.nrhs == 1) {
        const char* h = f.groups ? "gHandle" : "handle";
        const char* all = f.groups ? "applied to all group handles" : "applied to all handles";
        switch (place) {
            case BOTH:
                mexPrintf("Invalid Number of argument %d. Input:  message, %s, timeout \n", call.nrhs, h);
                mexPrintf("or message, timeout (%s) \n", all);
                break;
            case PUT_ONLY:
                mexPrintf("Invalid Number of argument %d. Input:  message, %s, timeout (for put) \n", call.nrhs, h);
                mexPrintf("or message, timeout (for put, %s) \n", all);
                break;
            case GET_ONLY:
                mexPrintf("Invalid Number of argument %d. Input:  message, %s, timeout (for get) \n", call.nrhs, h);
                mexPrintf("or message, timeout (for get, %s) \n", all);
                break;
        }
        return;
    }
    // The timeout comes last: argument 3 with a handle, argument 2 alone. Its class is checked
    // before anything else, and NaN or Inf is no time.
    const mxArray* timeoutArgument = call.nrhs >= 3 ? call.prhs[2] : call.prhs[1];
    double t = 0;
    if (!timeoutArg(timeoutArgument, t)) {
        mexPrintf("Timeout does not have a numeric value \n");
        return;
    }
    // The timeout that is not meant is passed as 0: for 1.5, PUT_ONLY sends (1.5, 0), GET_ONLY (0,
    // 1.5) and BOTH (1.5, 1.5). The "unchanged" promised by TimeoutPlace rests on the setters
    // taking 0 that way.
    const double put = place == GET_ONLY ? 0 : t;
    const double get = place == PUT_ONLY ? 0 : t;
    PolicyHelper policies = zelk.policyHelper;
    int st = ECA_NORMAL;
    if (call.nrhs >= 3) {
        const unsigned int h = familyHandle(f, call.prhs[1]);
        // For an unknown handle the setter is not called and the family's own status becomes the
        // output. The parentheses around policies.*f.setOne are required, since a call binds
        // tighter than the member-pointer operator.
        st = h == 0 ? unknownHandleStatus(f) : (policies.*f.setOne)(h, put, get);
    } else {
        st = (policies.*f.setAll)(put, get);
    }
    call.setOutput(0, int32Scalar(st));
}

void caseSetTimeout(Call& call) { writeTimeout(call, CHANNELS, BOTH); }
void caseSetTimeoutPut(Call& call) { writeTimeout(call, CHANNELS, PUT_ONLY); }
void caseSetTimeoutGet(Call& call) { writeTimeout(call, CHANNELS, GET_ONLY); }
void caseSetSGTimeout(Call& call) { writeTimeout(call, GROUPS, BOTH); }
void caseSetSGTimeoutPut(Call& call) { writeTimeout(call, GROUPS, PUT_ONLY); }
void caseSetSGTimeoutGet(Call& call) { writeTimeout(call, GROUPS, GET_ONLY); }

// Resets one handle or the whole family to the defaults, then reads the timeouts back so that the
// output shows what the library now holds.
void restoreTimeouts(Call& call, const TimeoutFamily& f) {
    if (call.nrhs >= 3) {
        mexPrintf("Ignoring all input arguments after the 2nd\n");
    }
    PolicyHelper policies = zelk.policyHelper;
    double put = 0, get = 0;
    int st = ECA_NORMAL;
    if (call.nrhs >= 2) {
        const unsigned int h = familyHandle(f, call.prhs[1]);
        if (h == 0) {
            st = unknownHandleStatus(f);
        } else if (f.groups) {
            st = policies.setSGTimeoutToDefault(h);
            // Read back only after a successful reset; otherwise the pair is replaced by -1 below.
            if (st == ECA_NORMAL) {
                policies.getSGTimeout(h, put, get);
            }
        } else {
            st = policies.setTimeoutToDefault(h);
            if (st == ECA_NORMAL) {
                policies.getTimeout(h, put, get);
            }
        }
    } else {
        // Places for the upper ends of the range, which are dropped. The lower ends go straight
        // into put and get, the same values that readTimeouts returns for the message alone.
        double maxPut = 0, maxGet = 0;
        if (f.groups) {
            st = policies.setSGTimeoutToDefault();
            policies.getSGTimeoutRange(put, maxPut, get, maxGet);
        } else {
            st = policies.setTimeoutToDefault();
            policies.getTimeoutRange(put, maxPut, get, maxGet);
        }
    }
    // Failure is shown by [-1 -1], which differs from the [0 0] that readTimeouts gives for an
    // unknown handle. This also overwrites values already read in the all-handles branch.
    if (st != ECA_NORMAL) {
        mexPrintf("Error in setting timeouts to default value!\n");
        put = -1;
        get = -1;
    }
    call.setOutput(0, pair(put, get));
}

void caseSetTimeoutDefault(Call& call) { restoreTimeouts(call, CHANNELS); }
void caseSetSGTimeoutDefault(Call& call) { restoreTimeouts(call, GROUPS); }

// The flag is always the last expected argument: third after a handle, second when it applies to
// the whole family. The number of arguments alone decides between the two, so the class check
// follows that choice.
void selfGoverning(Call& call, bool groups) {
    if (call.nrhs == 1) {
        if (groups) {
            mexPrintf("Invalid Number of argument %d. Input:  message, gHandle, true/false \n", call.nrhs);
            mexPrintf("or message, true/false (applied to all group handles) \n");
        } else {
            mexPrintf("Invalid Number of argument %d. Input:  message, handle, true/false \n", call.nrhs);
            mexPrintf("or message, true/false (applied to all handles) \n");
        }
        return;
    }
    PolicyHelper policies = zelk.policyHelper;
    int st = ECA_NORMAL;
    if (call.nrhs >= 3) {
        // Only a logical is accepted, so a numeric 1 is refused and no output is set.
        if (!mxIsLogical(call.prhs[2])) {
            mexPrintf("3rd input argument must be of Matlab type Logical, i.e.true/false \n");
            return;
        }
        // True only for a 1 x 1 logical that is true; a logical array such as [true true] counts
        // as false.
        const bool flag = mxIsLogicalScalarTrue(call.prhs[2]);
        if (groups) {
            const unsigned int gh = checkForGroupHandleNoOpen(call.prhs[1]);
            if (gh == 0) {
                mexPrintf("ghandle=%d does not exist\n", 0);
                st = EZELK_INVALID_GROUP_HANDLE;
            } else {
                st = policies.setSGSelfGoverningTimeout(gh, flag);
            }
        } else {
            // Looked up directly, not through familyHandle, because here an unknown channel gets a
            // printed line as well.
            const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
            if (h == 0) {
                mexPrintf("handle=%d does not exist\n", 0);
                st = EZELK_INVALID_HANDLE;
            } else {
                st = policies.setSelfGoverningTimeout(h, flag);
            }
        }
    } else {
        if (!mxIsLogical(call.prhs[1])) {
            mexPrintf("If method is meant for all handles, then: \n");
            mexPrintf("1st input argument must be of Matlab type Logical, i.e.true/false \n");
            return;
        }
        const bool flag = mxIsLogicalScalarTrue(call.prhs[1]);
        // These overloads take the flag alone and so address the whole family.
        st = groups ? policies.setSGSelfGoverningTimeout(flag) : policies.setSelfGoverningTimeout(flag);
    }
    call.setOutput(0, int32Scalar(st));
}

void caseSetSelfGoverningTimeout(Call& call) { selfGoverning(call, false); }
void caseSetSGSelfGoverningTimeout(Call& call) { selfGoverning(call, true); }

// --- element counts and offset ---------------------------------------------------------------------

void caseSetNelem(Call& call) {
    if (call.nrhs == 1) {
        mexPrintf("Invalid Number of argument %d. Input:  message, handle, nelem (else to native if not given) \n",
                  call.nrhs);
        return;
    }
    unsigned int n = 0;
    // The count is optional: without it the overloads that take only the handle are used, which
    // the usage line describes as native.
    const bool haveCount = call.nrhs >= 3;
    // The class is tested before the conversion, so text or a logical is refused at once. This
    // happens before the handle is looked up, and a bad count therefore changes nothing.
    if (haveCount && (!mxIsNumeric(call.prhs[2]) || !integerArg<unsigned int>(call.prhs[2], n))) {
        mexPrintf("nelem does not have a numeric value \n");
        return;
    }
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    // Stays 0 and becomes the output when the handle is unknown.
    unsigned int set = 0;
    if (h != 0) {
        HandleHelper helper = zelk.handleHelper;
        // One message number serves both counts: call.cache decides whether the count for reads
        // from the cache or the ordinary one is set. caseGetNelemRequest makes the same choice
        // when reading.
        if (call.cache) {
            set = haveCount ? helper.setNelemToRetrieveFromCache(h, n) : helper.setNelemToRetrieveFromCache(h);
        } else {
            set = haveCount ? helper.setNelem(h, n) : helper.setNelem(h);
        }
    }
    call.setOutput(0, uint32Scalar(set));
}

void caseSetOffset(Call& call) {
    // The offset has no default form, so all three arguments are required, unlike the count in
    // caseSetNelem.
    if (call.nrhs < 3) {
        mexPrintf("Invalid Number of argument %d. Input:  message, handle, offset \n", call.nrhs);
        return;
    }
    unsigned int offset = 0;
    if (!mxIsNumeric(call.prhs[2]) || !integerArg<unsigned int>(call.prhs[2], offset)) {
        mexPrintf("offset does not have a numeric value \n");
        return;
    }
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    HandleHelper helper = zelk.handleHelper;
    // An unknown handle never reaches setOffset and answers 0.
    call.setOutput(0, uint32Scalar(h == 0 ? 0u : helper.setOffset(h, offset)));
}

/// The handle of a count read; false (after the usage line) when none is given.
bool countHandle(Call& call, unsigned int& h) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, handle\n", call.nrhs);
        return false;
    }
    h = checkForHandleNoOpen(call.prhs[1]);
    // True means that an argument was given, not that it names a known channel; h may still be 0
    // and callers must test it.
    return true;
}

// Shared by the readers of a single number: the member pointer says which value to fetch, and the
// argument check and the 0 for an unknown handle are the same for all of them.
void countRead(Call& call, unsigned int (HandleHelper::*read)(unsigned int)) {
    unsigned int h = 0;
    if (!countHandle(call, h)) {
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    call.setOutput(0, uint32Scalar(h == 0 ? 0u : (helper.*read)(h)));
}

void caseGetNelemClient(Call& call) { countRead(call, &HandleHelper::getNelemClient); }
void caseGetNelemNative(Call& call) { countRead(call, &HandleHelper::getNelemNative); }
void caseGetNelemRequest(Call& call) {
    countRead(call, call.cache ? &HandleHelper::getNelemToRetrieveFromCache : &HandleHelper::getNelemRequest);
}
void caseGetOffset(Call& call) { countRead(call, &HandleHelper::getOffset); }

// Needs its own body because countRead returns one number and this message returns three.
void caseGetNelem(Call& call) {
    unsigned int h = 0;
    if (!countHandle(call, h)) {
        return;
    }
    // The new matrix is filled with zeros, so an unknown handle gives [0 0 0] without further
    // work.
    mxArray* out = mxCreateNumericMatrix(1, 3, mxUINT32_CLASS, mxREAL);
    if (h != 0) {
        uint32_t* d = static_cast<uint32_t*>(mxGetData(out));
        // getNelem writes into these locals, and the results are then copied into the uint32 row
        // in the order in which the call delivers them.
        unsigned int c = 0, n = 0, r = 0;
        HandleHelper helper = zelk.handleHelper;
        helper.getNelem(h, c, n, r);
        d[0] = c;
        d[1] = n;
        d[2] = r;
    }
    call.setOutput(0, out);
}

// Has internal linkage, so it does not clash with the object of the same name that registers the
// opening messages. Numbers 322 and 328 have no entry in this table.
const CaseRegistration registration({
    {306, caseSetPutPrepare},
    {307, caseSetPutWait},
    {308, caseSetPutNoWait},
    {309, caseGetTimeout},
    {310, caseSetTimeout},
    {311, caseSetTimeoutDefault},
    {312, caseSetTimeoutPut},
    {313, caseSetTimeoutGet},
    {314, caseSetSelfGoverningTimeout},
    {315, caseGetSGTimeout},
    {316, caseSetSGTimeout},
    {317, caseSetSGTimeoutDefault},
    {318, caseSetSGTimeoutPut},
    {319, caseSetSGTimeoutGet},
    {320, caseSetSGSelfGoverningTimeout},
    {321, caseSetNelem},
    {323, caseSetOffset},
    {324, caseGetNelemClient},
    {325, caseGetNelemNative},
    {326, caseGetNelemRequest},
    {327, caseGetNelem},
    {329, caseGetOffset},
});

}  // namespace

}  // namespace NS_PELMO
