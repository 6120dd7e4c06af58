///
/// \file    dravinaSwitch.cpp
/// \brief   The gateway state and the dispatcher: checks of the first argument, the first-call
///          set-up, the method lookup, the remap of aliases and argument shapes to base cases,
///          and the switch over the registered cases.
///
/// The cases live in the family units (dravinaSwitch<Family>.cpp) and register themselves by
/// method id; the dispatcher knows which ids the gateway serves and answers a served id whose
/// family is not built with an error naming the method.
///
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

// Built first in this unit: the facade object's constructor touches neither the registries nor
// the registry mutex, which other units build.
Facade zelk;
ZELKGlobalAlarmCondition cgac;
ZELKGlobalAlarmSeverity cgas;

char mess[NAME_BUFFER_SIZE] = {};
int messLength = 0;
char pv[NAME_BUFFER_SIZE] = {};
char groupName[NAME_BUFFER_SIZE] = {};
char monAction[MON_ACTION_SIZE] = {};
bool isCAInitialized = false;
bool withExceptions = false;
bool collectionsLoaded = false;
bool groupsLoaded = false;
int status = ECA_NORMAL;
unsigned int handle = 0;
unsigned int ghandle = 0;
unsigned int monitorID = 0;

namespace {

struct CaseTable {
    std::map<long long, MethodCase> cases;
    std::vector<long long> duplicates;  // ids registered twice: the first case is kept
};

// Built on first use: the family units register while the plug-in loads, in no fixed order.
CaseTable& caseTable() {
    static CaseTable table;
    return table;
}

/// The ids that the switch serves (the base cases after the remap).
bool inServedRange(long long v) {
    struct Range {
        long long first, last;
    };
    static const Range served[] = {{1, 22},    {100, 100}, {113, 114}, {116, 117}, {121, 121}, {123, 123},
                                   {125, 125}, {129, 129}, {133, 134}, {136, 139}, {200, 213}, {216, 219},
                                   {300, 321}, {323, 327}, {329, 329}, {400, 405}, {500, 501}, {600, 616},
                                   {900, 903}, {999, 999}};
    for (const Range& r : served) {
        if (v >= r.first && v <= r.last) {
            return true;
        }
    }
    return false;
}

void printShowHint() { mexPrintf("The command: pelmo 'show' will display the methods available. \n"); }

std::string lowerCase(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::size_t elementCount(const mxArray* a) { return a == nullptr ? 0 : mxGetNumberOfElements(a); }
/// A char argument counts as one handle or one datum.
std::size_t itemCount(const mxArray* a) { return a != nullptr && mxIsChar(a) ? 1 : elementCount(a); }

/// Reads the first argument into the method name; false (after the messages) when it names none.
bool readMethod(Call& call, std::string& typed, long long& methodId) {
    if (call.nrhs < 1) {
        mexPrintf("Input argument not entered. \n");
        printShowHint();
        return false;
    }
    const mxArray* first = call.prhs[0];
    if (mxIsCell(first)) {
        mexPrintf("pelmo message argument (1st input arg) must be a char and not a cell. \n");
        return false;
    }
    if (mxIsNumeric(first)) {
        int v = 0;
        if (!integerArg<int>(first, v) || v != FLUSH_EVENT_ID) {
            mexPrintf("We prefer not to expose the numerical index value directly. \n");
            mexPrintf("Please use the method name (MATLAB char) as input to the first argument. \n");
            printShowHint();
            return false;
        }
        typed = FLUSH_EVENT_METHOD;
        methodId = FLUSH_EVENT_ID;
        return true;
    }
    if (std::strcmp(mxGetClassName(first), "string") == 0) {
        mexPrintf("MATLAB mx library does not support string/mxSTRING_CLASS as input\n");
        mexPrintf("Please use char/mxCHAR_CLASS as data type instead\n");
        mexPrintf("i.e., use single quotes instead of double quotes in input argument!\n");
        return false;
    }
    if (readText(first, typed)) {
        return true;
    }
    mexPrintf("1st input argument given has Class Name: %s\n", mxGetClassName(first));
    mexPrintf("1st input argument given has Class ID:   %d\n", static_cast<int>(mxGetClassID(first)));
    mexPrintf("1st input argument to pelmo must be of type char/mxCHAR_CLASS\n");
    return false;
}

/// Fills the tables, locks the plug-in and creates the channel-access context; false when the
/// context could not be made (an error is then pending and the next call tries again).
bool setUp(const std::string& methodName) {
    msInsert();
    mdtInsert();
    for (long long dup : caseTable().duplicates) {
        mexPrintf("pelmo: method id %lld has two cases; the first is served\n", dup);
    }
    if (!mexIsLocked()) {
        mexLock();
    }
    // Connect::init throws ZELKException_init when channel access cannot allocate the context;
    // the wall turns it into a MATLAB error and, the flag still clear, the next call retries.
    const int st = zelk.init();
    if (st != ECA_NORMAL || ca_current_context() == nullptr) {
        printStatus(st);
        raiseError("ZELK_FATAL:ZELKException_init", "Channel access context could not be created: " +
                                                        statusTables().csc.message(st));
        return false;
    }
    mexAtExit(atExit);
    isCAInitialized = true;
    if (methodName == FLUSH_EVENT_METHOD) {
        mexPrintf("The ZELKteria is now open due to an outstanding monitorFlushEvent action (probably from a timer) \n");
    }
    return true;
}

int typedGetIndex(long long methodId) {
    switch (methodId) {
        case 101: return MDT_INT8;
        case 102: return MDT_INT16;
        case 103: return MDT_INT32;
        case 104: return MDT_INT64;
        case 105: return MDT_UINT8;
        case 106: return MDT_UINT16;
        case 107: return MDT_UINT32;
        case 108: return MDT_UINT64;
        case 109: return MDT_SINGLE;
        case 110: return MDT_DOUBLE;
        case 111: return MDT_CHAR;
        default: return MDT_NATIVE;
    }
}

void printGetUsage() { mexPrintf("Usage: get [pv] <datatype>(optional)\n"); }

/// Typed gets: one channel (100) or many (114), by the shape of the second argument.
bool routeTypedGet(Call& call) {
    if (call.nrhs >= 4) {
        printGetUsage();
        return false;
    }
    const mxArray* a2 = call.arg(1);
    if (a2 == nullptr || mxIsChar(a2) || elementCount(a2) <= 1) {
        call.methodId = 100;
        return true;
    }
    if (call.nrhs == 3) {
        const mxArray* a3 = call.arg(2);
        if (call.cache && !mxIsChar(a3)) {
            mexPrintf("Last input argument must be a char \n");
            return false;
        }
        if (mxIsChar(a3)) {
            call.mdtIndex = getMdtIndex(a3);
        }
    }
    call.methodId = 114;
    return true;
}

/// Value-struct gets: one channel (129) or a struct array (117).
bool routeValueStructGet(Call& call) {
    if (call.nrhs >= 4) {
        printGetUsage();
        return false;
    }
    const mxArray* a2 = call.arg(1);
    if (a2 == nullptr || mxIsChar(a2) || elementCount(a2) <= 1) {
        call.methodId = 129;
        return true;
    }
    call.mdtIndex = MDT_NATIVE;
    if (call.nrhs == 3) {
        const mxArray* a3 = call.arg(2);
        if (call.cache && !mxIsChar(a3)) {
            mexPrintf("3rd input argument (data type) must be a char \n");
            return false;
        }
        if (mxIsChar(a3)) {
            call.mdtIndex = getMdtIndex(a3);
        }
    }
    call.methodId = 117;
    return true;
}

/// `set`: one channel (300), one value per handle in one array (303), or one argument per handle (304).
bool routeSet(Call& call) {
    if (call.nrhs < 3) {
        mexPrintf("Invalid Number of argument %d. Input: 'set', handle/pv, data \n", call.nrhs);
        return false;
    }
    const std::size_t handles = itemCount(call.arg(1));
    const std::size_t data = itemCount(call.arg(2));
    if (handles > 1 && call.nrhs == 3 && data == handles) {
        call.methodId = 303;
    } else if (handles <= 1) {
        call.methodId = 300;
    } else if (handles == static_cast<std::size_t>(call.nrhs - 2)) {
        call.methodId = 304;
    } else {
        mexPrintf("Inbalance between number of handles and input data\n");
        call.methodId = 304;
    }
    return true;
}

/// Aliases and argument shapes to base cases and flags; false when the call ends here.
bool remap(Call& call) {
    const mxArray* a2 = call.arg(1);
    const long long v = call.methodId;
    auto to = [&call](long long base, bool cache, bool extended) {
        call.methodId = base;
        call.cache = cache;
        call.extended = extended;
    };
    switch (v) {
        case 2:
            if (a2 != nullptr && mxIsCell(a2)) to(3, false, false);
            return true;
        case 6:
            if (a2 == nullptr) to(7, false, false);
            return true;
        case 12:
            if (elementCount(a2) >= 2) to(13, false, false);
            return true;
        case 113:
            if (call.nrhs < 2) {
                mexPrintf("Invalid Number of argument %d. Input:  message, handle/pv \n", call.nrhs);
                return false;
            }
            if (!mxIsChar(a2) && elementCount(a2) >= 2) to(116, false, false);
            return true;
        case 115: to(114, true, false); return true;
        case 118: to(117, true, false); return true;
        case 119: to(117, false, true); return true;
        case 120: to(117, true, true); return true;
        case 122: to(121, true, false); return true;
        case 124: to(123, true, false); return true;
        case 126: to(125, true, false); return true;
        case 127: to(125, false, true); return true;
        case 128: to(125, true, true); return true;
        case 135: to(134, true, false); return true;
        case 322: to(321, true, false); return true;
        case 328: to(326, true, false); return true;
        case 300: return routeSet(call);
        default: break;
    }
    if (v >= 100 && v <= 112) {
        call.cache = v == 112;
        call.mdtIndex = typedGetIndex(v);
        return routeTypedGet(call);
    }
    if (v >= 129 && v <= 132) {
        call.cache = v == 130 || v == 132;
        call.extended = v == 131 || v == 132;
        return routeValueStructGet(call);
    }
    return true;
}

/// The end of a call, however it returns: the kept records are trimmed when the outermost call
/// ends (a monitor action may call the plug-in from within a call).
class CallEnd {
public:
    CallEnd() { ++depth; }
    ~CallEnd() {
        if (--depth == 0) {
            trimKeptRecords();
        }
    }
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;

private:
    static int depth;
};

int CallEnd::depth = 0;

void unknownMethod(Call& call) {
    std::string shown = trimBlanks(call.typedName);
    if (shown.empty()) {
        shown = EMPTY_NAME;
    }
    mexPrintf("%s %s\n", "Unknown message--->", shown.c_str());
    // The gateway's own NaN pattern tells an unknown method from a failed read.
    call.setOutput(0, gatewayNaN());
}

}  // namespace

mxArray* gatewayNaN() {
    mxArray* nan = mxCreateDoubleMatrix(1, 1, mxREAL);
    const uint64_t bits = 0x7FF4000000000000ull;
    std::memcpy(mxGetData(nan), &bits, sizeof bits);
    return nan;
}

void Call::setOutput(int k, mxArray* array) {
    if (k >= 0 && k < outputSlots()) {
        plhs[k] = array;
    } else if (array != nullptr) {
        mxDestroyArray(array);
    }
}

CaseRegistration::CaseRegistration(std::initializer_list<std::pair<long long, MethodCase>> cases) {
    CaseTable& t = caseTable();
    for (const auto& c : cases) {
        if (!t.cases.emplace(c.first, c.second).second) {
            t.duplicates.push_back(c.first);
        }
    }
}

MethodCase findCase(long long methodId) {
    const CaseTable& t = caseTable();
    const auto it = t.cases.find(methodId);
    return it == t.cases.end() ? nullptr : it->second;
}

bool isServedId(long long methodId) { return inServedRange(methodId); }

bool remapMethod(Call& call) { return remap(call); }

void notServed(Call& call) {
    raiseError("pelmo:methodNotServed", "The method '" + call.methodName + "' is not served by this build of pelmo");
}


void atExit() {
    // MATLAB calls this when it unloads the plug-in or exits: nothing of ours may outlive it, and
    // no exception may leave it.
    try {
        if (ca_current_context() != nullptr) {
            zelk.monitorStop();
            zelk.terminate();
            zelk.contextDestroy();
        }
    } catch (...) {
    }
    freeKeptRecords();
    isCAInitialized = false;
    collectionsLoaded = false;
    groupsLoaded = false;
}

}  // namespace NS_PELMO

void dravinaFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    using namespace NS_PELMO;
    const CallEnd end;
    Call call{nlhs, plhs, nrhs, prhs};

    long long methodId = -1;
    if (!readMethod(call, call.typedName, methodId)) {
        return;
    }
    messLength = static_cast<int>(call.typedName.size() + 1);
    std::string methodName = trimBlanks(call.typedName);
    if (methodName.empty()) {
        methodName = EMPTY_NAME;
    }
    call.methodName = lowerCase(methodName);
    zelkBounds::copyBounded(mess, sizeof mess, call.methodName.c_str());

    if (!isCAInitialized) {
        if (call.methodName == "close") {
            mexPrintf("The ZELKteria was never opened! \n");
            return;
        }
        if (!setUp(call.methodName)) {
            return;
        }
    }

    // A name longer than any channel name, or holding a NUL, is no method: it is never cut into one.
    if (call.methodName.size() <= MAX_NAME_LENGTH && !holdsNul(call.prhs[0])) {
        const long long found = msLookup(call.methodName);
        if (found >= 0) {
            methodId = found;
        }
    }
    call.methodId = methodId;
    if (!remap(call)) {
        return;
    }

    if (!isServedId(call.methodId)) {
        unknownMethod(call);
        return;
    }
    if (MethodCase serve = findCase(call.methodId)) {
        serve(call);
    } else {
        notServed(call);
    }
}
