///
/// \file    dravinaSwitchHandles.cpp
/// \brief   Handle resolution: a MATLAB argument (number, name, cell, numeric array) to a channel
///          handle, a row of handles or a group handle, opening what is not open where asked;
///          and the open helpers through which alone the gateway opens channels and groups.
///
/// A library exception while opening never ends the host: the helpers print what the library
/// said and leave a MATLAB error for the wall to raise once the call has returned.
///
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>

#include "dravinaSwitch.h"
#include "exceptionsHelper.h"

namespace NS_PELMO {

namespace {

const char* const RULE_LINE = "---------------\n";
const char* const FATAL_OPEN_ID = "ZELK_FATAL:EXCEPTION";

bool isStringObject(const mxArray* a) { return std::strcmp(mxGetClassName(a), "string") == 0; }

/// A number argument as a handle; an empty, complex or sparse one gives 0.
unsigned int numberAsHandle(const mxArray* a) {
    double d = 0;
    return scalarArg(a, d) ? handleFromDouble(d) : 0u;
}

void printNotGiven() {
    mexPrintf("Handle in input argument not given! \n");
    mexPrintf("Handle should be a positive integer. \n");
    mexPrintf("Alternatively enter the pv name in single quotes\n");
}

void printClassError(const char* where, const char* nameLine) {
    mexPrintf("%s", where);
    mexPrintf("Handle does not have a numeric value \n");
    mexPrintf("%s", nameLine);
}

/// The opens of one batch: queued by the resolvers, then sent together with one wait.
struct OpenBatchState {
    int scopes = 0;       // OpenBatch scopes alive: the batch is sent when the last one ends
    bool queued = false;  // a channel was opened since the batch began
    // The flush kind in force before the batch, which comes back after it: left at the batch's
    // own, every later single open would wait the whole open timeout.
    ZELKNUM::ChannelFlushSendBufferPolicyKind flushKind = ZELKNUM::WITH_POLL;
};

OpenBatchState batch;
std::size_t openWaits = 0;

/// Called before each open of a batch: the first one switches the open policy to queueing.
void queueOpens() {
    if (batch.queued) {
        return;
    }
    ChannelOpenPolicy& policy = zelk.channelOpenPolicy;
    batch.flushKind = policy.getFlushSendBufferKind();
    // The channel requests are only queued, and sent together when the batch ends.
    policy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
    policy.setFlushSendBufferKind(ZELKNUM::WITH_PEND_EVENT);
    batch.queued = true;
}

/// Sends what a batch queued and waits once, by the batch's flush kind.
void sendBatch() {
    if (!batch.queued) {
        return;
    }
    ChannelOpenPolicy& policy = zelk.channelOpenPolicy;
    policy.flushSendBufferNow();
    policy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
    policy.setFlushSendBufferKind(batch.flushKind);
    batch.queued = false;
    ++openWaits;
}

/// The end of one resolution: its opens are sent now unless a scope gathers several resolutions.
void endResolution() {
    if (batch.scopes == 0) {
        sendBatch();
    }
}

/// The handle of a name open in the current context outside any group, or 0.
unsigned int lookUpName(HandleHelper& helper, const char* name) {
    return helper.getHandleFromPV(name, ca_current_context());
}

unsigned int lookUpName(const char* name) {
    HandleHelper helper = zelk.handleHelper;
    return lookUpName(helper, name);
}

/// A char argument read into `pv` and looked up; a refused name (over-long) gives false.
bool readAndLookUp(const mxArray* a, unsigned int& found) {
    found = 0;
    if (!readName(a, pv, sizeof pv)) {
        return false;
    }
    found = lookUpName(pv);
    return true;
}

unsigned int lookUpOrReport(const mxArray* a) {
    unsigned int h = 0;
    if (readAndLookUp(a, h) && h == 0) {
        mexPrintf("PV=%s has not yet been opened by user!\n", pv);
    }
    return h;
}

unsigned int lookUpOrOpen(const mxArray* a) {
    unsigned int h = 0;
    if (readAndLookUp(a, h) && h == 0) {
        if (batch.scopes > 0) {
            queueOpens();  // sent with the others of the scope
        } else if (zelk.channelOpenPolicy.getWhenToFlushSendBuffer() == ZELKNUM::FLUSH_AUTOMATIC) {
            ++openWaits;  // the open sends and waits on its own
        }
        h = open(pv);
    }
    return h;
}

/// Element 1 of a cell, or null for an empty cell (which has none to read).
const mxArray* firstElement(const mxArray* cell) {
    return mxGetNumberOfElements(cell) == 0 ? nullptr : mxGetCell(cell, 0);
}

unsigned int* zeroRow(std::size_t n) {
    mxArray* row = mxCreateNumericMatrix(1, n > 0 ? n : 1, mxUINT32_CLASS, mxREAL);
    return static_cast<unsigned int*>(mxGetData(row));
}

unsigned int* resolveNameCell(const mxArray* cell, bool openUnknown, std::size_t count) {
    unsigned int* row = zeroRow(count);
    inputPVStringCell.reset(count);
    iWithinAllCells = 0;
    cellToPVString(cell);
    HandleHelper helper = zelk.handleHelper;  // one copy for the whole list
    for (std::size_t i = 0; i < inputPVStringCell.size(); ++i) {
        const char* name = inputPVStringCell[i];
        if (name[0] == '\0') {
            continue;  // a refused name keeps its place, and is neither looked up nor opened
        }
        row[i] = lookUpName(helper, name);
        if (row[i] != 0 || !openUnknown) {
            continue;
        }
        queueOpens();
        char buf[NAME_SLOT_SIZE];
        zelkBounds::copyBounded(buf, sizeof buf, name);
        row[i] = open(buf);
        if (errorPending()) {
            break;  // the open was refused: the row is no row of the user's channels
        }
    }
    endResolution();
    inputPVStringCell.release();
    if (errorPending()) {
        row[0] = 0;
    }
    return row;
}

unsigned int groupLookUp(const char* name) {
    HandleHelper helper = zelk.handleHelper;
    return helper.getGroupHandleFromGroupName(name, ca_current_context());
}

}  // namespace

std::size_t resolverOpenWaits() { return openWaits; }

OpenBatch::OpenBatch() { ++batch.scopes; }

OpenBatch::~OpenBatch() {
    if (--batch.scopes == 0) {
        sendBatch();
    }
}

bool timeoutArg(const mxArray* a, double& value) {
    return a != nullptr && mxIsNumeric(a) && scalarArg(a, value) && std::isfinite(value);
}

unsigned int checkForHandleNoOpen(const mxArray* arg) {
    if (arg == nullptr) {
        return 0;
    }
    if (mxIsNumeric(arg)) {
        return numberAsHandle(arg);
    }
    if (mxIsChar(arg)) {
        return lookUpOrReport(arg);
    }
    if (mxIsCell(arg)) {
        const mxArray* e = firstElement(arg);
        if (e == nullptr) {
            printClassError("Error in checkForHandleNoOpen:\n", "or PV name does not have a char value \n");
            return 0;
        }
        if (mxIsNumeric(e)) {
            return numberAsHandle(e);
        }
        if (mxIsChar(e)) {
            return lookUpOrReport(e);
        }
        if (isStringObject(e)) {
            printStringInputError();
        }
        return 0;
    }
    if (isStringObject(arg)) {
        printStringInputError();
    } else {
        printClassError("Error in checkForHandleNoOpen:\n", "or PV name does not have a char value \n");
    }
    return 0;
}

unsigned int checkForHandle(const mxArray* arg) {
    if (arg == nullptr) {
        printNotGiven();
        return 0;
    }
    const mxArray* a = arg;
    if (mxIsCell(arg)) {
        a = firstElement(arg);
        if (a == nullptr) {
            printNotGiven();
            return 0;
        }
        if (!mxIsNumeric(a) && !mxIsChar(a)) {
            if (isStringObject(a)) {
                printStringInputError();
            } else {
                printNotGiven();
            }
            return 0;
        }
    }
    if (mxIsNumeric(a) || mxIsChar(a)) {
        const unsigned int h = mxIsNumeric(a) ? numberAsHandle(a) : lookUpOrOpen(a);
        if (h == 0 && !errorPending()) {
            printNotGiven();
        }
        return h;
    }
    if (isStringObject(a)) {
        printStringInputError();
    } else {
        printClassError("Error in checkForHandle:\n", "or PV name does not have a char value \n");
    }
    return 0;
}

unsigned int* checkHandleArray(const mxArray* arg, bool openUnknown, std::size_t& count) {
    // Every path sets the length of the row it gives: the callers read that many handles and no
    // more, whatever the argument's own element count (a sparse or complex array, a logical or a
    // struct resolves to one handle 0).
    count = 1;
    if (arg != nullptr && mxIsNumeric(arg)) {
        if (mxGetNumberOfElements(arg) == 0 && mxGetClassID(arg) == mxUINT32_CLASS) {
            count = 0;
            return nullptr;
        }
        return scanNumericForHandle(arg, &count);
    }
    if (arg != nullptr && mxIsChar(arg)) {
        unsigned int* row = zeroRow(1);
        row[0] = openUnknown ? checkForHandle(arg) : checkForHandleNoOpen(arg);
        return row;
    }
    if (arg != nullptr && mxIsCell(arg)) {
        neWithinAllCells = 0;
        scanCell(arg);
        const std::size_t leaves = neWithinAllCells > 0 ? static_cast<std::size_t>(neWithinAllCells) : 1;
        const mxArray* first = firstElement(arg);
        if (first == nullptr || neWithinAllCells == 0) {
            printClassError("Error in checkHandleArray: \n", "or PV name does not have a char value \n");
            return zeroRow(1);
        }
        count = leaves;
        if (mxIsNumeric(first)) {
            if (static_cast<long long>(mxGetNumberOfElements(first)) == neWithinAllCells) {
                return scanNumericForHandle(first, &count);
            }
            mexPrintf("Error: Can't deal with this cell' \n");
            return zeroRow(count);
        }
        return resolveNameCell(arg, openUnknown, count);
    }
    printClassError("Error in checkHandleArray: \n", "or PV name does not have a char value \n");
    return zeroRow(1);
}

unsigned int checkForGroupHandleNoOpen(const mxArray* arg) {
    const mxArray* a = arg;
    if (a != nullptr && mxIsCell(a)) {
        a = firstElement(a);
        if (a == nullptr || (!mxIsNumeric(a) && !mxIsChar(a))) {
            return 0;
        }
    }
    if (a != nullptr && mxIsNumeric(a)) {
        return numberAsHandle(a);
    }
    if (a != nullptr && mxIsChar(a)) {
        return readName(a, pv, sizeof pv) ? groupLookUp(pv) : 0u;
    }
    mexPrintf("Error in checkForGroupHandleNoOpen: \n");
    mexPrintf("Error: Group handle does not have a numeric value \n");
    mexPrintf("or group name does not have a char value \n");
    return 0;
}

unsigned int checkForGroupHandle(const mxArray* arg) {
    const mxArray* a = arg;
    if (a != nullptr && mxIsCell(a)) {
        a = firstElement(a);
        if (a == nullptr || (!mxIsNumeric(a) && !mxIsChar(a))) {
            return 0;
        }
    }
    if (a != nullptr && mxIsNumeric(a)) {
        return numberAsHandle(a);
    }
    if (a != nullptr && mxIsChar(a)) {
        if (!readName(a, pv, sizeof pv)) {
            return 0;
        }
        const unsigned int gh = groupLookUp(pv);
        return gh != 0 ? gh : groupOpen(pv);
    }
    mexPrintf("Error in checkForGroupHandle: \n");
    mexPrintf("Handle does not have a numeric value \n");
    mexPrintf("or group name does not have a char value \n");
    return 0;
}

unsigned int open(char* name) {
    unsigned int h = 0;
    try {
        zelk.open(name, h);
    } catch (ZELKException_open& e) {
        mexPrintf("%s", RULE_LINE);
        std::cout << e.what() << std::endl;
        mexPrintf("%s", RULE_LINE);
        ExceptionsHelper().printZELKException_pv(e.pvEx);
        printStatus(e.pvEx.statusCode);
        raiseError(prepareExceptionID(e.pvEx.statusCode), e.what());
        return 0;
    } catch (std::exception& e) {
        mexPrintf("%s", RULE_LINE);
        std::cout << e.what() << std::endl;
        mexPrintf("%s", RULE_LINE);
        raiseError(FATAL_OPEN_ID, e.what());
        return 0;
    }
    return h;
}

unsigned int groupOpen(char* name) {
    unsigned int gh = 0;
    try {
        status = zelk.groupOpen(name, gh);
    } catch (ZELKException_groupOpen& e) {
        mexPrintf("%s", RULE_LINE);
        std::cout << e.what() << std::endl;
        mexPrintf("%s", RULE_LINE);
        status = e.groupEx.statusCode;
        printStatus(status);
        raiseError(prepareExceptionID(status), e.what());
        return 0;
    } catch (std::exception& e) {
        mexPrintf("%s", RULE_LINE);
        std::cout << e.what() << std::endl;
        mexPrintf("%s", RULE_LINE);
        raiseError(FATAL_OPEN_ID, e.what());
        return 0;
    }
    return gh;
}

std::vector<unsigned int> openArray(std::vector<std::string> names) {
    std::vector<unsigned int> handles;
    try {
        zelk.open(names, handles);
    } catch (ZELKException_open& e) {
        mexPrintf("%s", RULE_LINE);
        mexPrintf("%s\n", e.what());
        mexPrintf("%s", RULE_LINE);
        ExceptionsHelper().printZELKException_pv(e.pvEx);
        printStatus(e.pvEx.statusCode);
        raiseError(prepareExceptionID(e.pvEx.statusCode), e.what());
        handles.assign(names.size(), 0u);
    } catch (std::exception& e) {
        mexPrintf("%s", RULE_LINE);
        mexPrintf("%s\n", e.what());
        mexPrintf("%s", RULE_LINE);
        raiseError(FATAL_OPEN_ID, e.what());
        handles.assign(names.size(), 0u);
    }
    // The list open leaves the policy automatic even when it throws; a batch never stays queued.
    return handles;
}

}  // namespace NS_PELMO
