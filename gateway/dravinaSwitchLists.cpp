///
/// \file    dravinaSwitchLists.cpp
/// \brief   Connection queries, status and handle printing, lists of open handles with their names
///          and states, the members of a group, the lists of group definitions and collections,
///          defining a group from a cell of names, the inactive facility methods and the liveness
///          test.
///
#include <cstdint>
#include <memory>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

// --- connection queries ----------------------------------------------------------------------------

void caseIsConnected(Call& call) {
    // The method name itself is counted in nrhs, so 2 means one argument after it. On a short call
    // only the usage text is printed and no output is set; the other cases below that need
    // arguments begin with the same kind of check.
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of arguments %d. Input: 'isConnected', handle \n", call.nrhs);
        return;
    }
    // A name is looked up but not opened, so asking about a channel cannot create it. A name that
    // is not open gives handle 0, and the && then answers false without putting handle 0 to the
    // library.
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    call.setOutput(0, mxCreateLogicalScalar(h != 0 && zelk.isChannelConnected(h)));
}

void caseAllConnected(Call& call) { call.setOutput(0, mxCreateLogicalScalar(zelk.allChannelsConnected())); }

// --- printing ------------------------------------------------------------------------------------------

void casePrintStatus(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input:  message, status \n", call.nrhs);
        return;
    }
    int code = 0;
    // With one argument, that argument is the status code; with two or more, the channel comes
    // first and the code second.
    if (call.nrhs == 2) {
        // The numeric test comes first, so integerArg is not reached for a char or a cell.
        if (!mxIsNumeric(call.prhs[1]) || !integerArg<int>(call.prhs[1], code)) {
            mexPrintf("Status does not have a numeric value \n");
            return;
        }
        printStatus(code);
        return;
    }
    // The code is checked as the code alone is, before anything is opened for the channel.
    if (!mxIsNumeric(call.prhs[2]) || !integerArg<int>(call.prhs[2], code)) {
        mexPrintf("Status does not have a numeric value \n");
        return;
    }
    // Unlike the printing cases below, this one opens a name that is not open yet. A 0 needs no
    // further message here, because checkForHandle has already printed one or an error is pending.
    const unsigned int h = checkForHandle(call.prhs[1]);
    if (h == 0) {
        return;
    }
    zelk.printStatus(h, code);
}

void casePrintMonitors(Call&) {
    HandleHelper helper = zelk.handleHelper;
    helper.printMonitors();
}

void casePrintHandle(Call& call) {
    HandleHelper helper = zelk.handleHelper;
    if (call.nrhs == 1) {
        helper.printHandles();
        return;
    }
    // Printing must not open channels, hence the lookup without open. A name that is not open has
    // been reported by the lookup, so 0 is passed over in silence.
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    if (h != 0) {
        helper.printHandle(h);
    }
}

void casePrintHandles(Call& call) {
    HandleHelper helper = zelk.handleHelper;
    if (call.nrhs == 1) {
        helper.printHandles();
        return;
    }
    // Each argument is resolved and printed on its own, so a bad one is skipped and the rest still
    // print. The messages give k + 1 because prhs counts from 0: the first argument after the
    // method name is reported as input 2.
    for (int k = 1; k < call.nrhs; ++k) {
        std::size_t n = 0;
        unsigned int* handles = checkHandleArray(call.prhs[k], false, n);
        // An empty uint32 array comes back as null with a count of 0. This test has to come before
        // handles[0] is read.
        if (handles == nullptr) {
            mexPrintf("PRINT_HANDLES: Ignoring NULL value in input %d of %d\n", k + 1, call.nrhs);
            continue;
        }
        // Only the first handle decides. For a cell of two names, a first name that is not open
        // gives [0 h] and the whole argument is skipped, while a second one that is not open gives
        // [h 0] and both entries go to the library with n = 2.
        if (handles[0] == 0) {
            mexPrintf("Invalid value in input %d of %d\n", k + 1, call.nrhs);
            continue;
        }
        helper.printHandles(handles, static_cast<unsigned int>(n));
    }
}

void casePrintDisconnectedHandles(Call&) {
    HandleHelper helper = zelk.handleHelper;
    helper.printDisconnectedHandles();
}

// --- handle lists ------------------------------------------------------------------------------------

void handleList(Call& call, unsigned int (HandleHelper::*list)(std::vector<unsigned int>&, std::vector<std::string>&)) {
    // Shared by the three list cases, which differ only in the member function passed as `list`.
    // One call fills both vectors, and they become outputs 0 and 1.
    HandleHelper helper = zelk.handleHelper;
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    (helper.*list)(handles, names);
    call.setOutput(0, uint32Row(handles));
    call.setOutput(1, textCellRow(names));
}

void caseGetHandles(Call& call) {
    if (call.nrhs > 2) {
        mexPrintf("Ignoring all input arguments to pelmo after the first. \n");
        mexPrintf("Method returns all handles and their PV names \n");
    }
    handleList(call, &HandleHelper::getHandles);
}

void caseGetHandleStates(Call& call) {
    if (call.nrhs > 1) {
        mexPrintf("Ignoring all input arguments to pelmo after the first. \n");
        mexPrintf("Method returns all handles, their PV names and connection states \n");
    }
    HandleHelper helper = zelk.handleHelper;
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    std::vector<unsigned short> states;
    helper.getHandleStates(handles, names, states);
    call.setOutput(0, uint32Row(handles));
    call.setOutput(1, textCellRow(names));
    // The row takes its length from the states themselves. With no handles it is 1 by 0 and the
    // loop writes nothing.
    mxArray* s = mxCreateNumericMatrix(1, states.size(), mxUINT16_CLASS, mxREAL);
    uint16_t* d = static_cast<uint16_t*>(mxGetData(s));
    for (std::size_t i = 0; i < states.size(); ++i) {
        d[i] = states[i];
    }
    call.setOutput(2, s);
}

void caseGetDisconnectedHandles(Call& call) { handleList(call, &HandleHelper::getDisconnectedHandles); }
void caseGetConnectedHandles(Call& call) { handleList(call, &HandleHelper::getConnectedHandles); }

void caseGetHandlesWithinGroup(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'getHandlesWithinGroup', groupHandle/groupName \n",
                  call.nrhs);
        return;
    }
    if (call.nrhs > 2) {
        mexPrintf("Ignoring all input arguments to pelmo after the first. \n");
        mexPrintf("Method returns all handles within a group \n");
    }
    // A group name that is not open is opened here, whereas a number is taken as the handle
    // without a check that such a group exists.
    const unsigned int gh = checkForGroupHandle(call.prhs[1]);
    if (gh == 0) {
        mexPrintf("Group entered as input argument has not been defined!\n");
        // An unresolved group still sets an output, a single handle 0, so a caller can test the
        // first element instead of meeting an empty row.
        call.setOutput(0, uint32Row(std::vector<unsigned int>(1, 0u)));
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    call.setOutput(0, uint32Row(helper.getHandlesFromWithinGroupV(gh)));
}

// --- name and handle -----------------------------------------------------------------------------------

void caseGetHandleFromPV(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of arguments %d. Input: 'getHandleFromPV', pv \n", call.nrhs);
        return;
    }
    // A name that is not open gives 0 and stays unopened. A numeric argument takes the same path
    // and comes back as the handle it converts to.
    call.setOutput(0, uint32Row(std::vector<unsigned int>(1, checkForHandleNoOpen(call.prhs[1]))));
}

void caseGetPVFromHandle(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of arguments %d. Input: 'getPVFromHandle', handle \n", call.nrhs);
        return;
    }
    const unsigned int h = checkForHandleNoOpen(call.prhs[1]);
    HandleHelper helper = zelk.handleHelper;
    // Handle 0 gives empty text without asking the library. mxCreateString makes its own copy of
    // the characters, so the output does not depend on the library's storage.
    call.setOutput(0, mxCreateString(h == 0 ? "" : helper.getPVFromHandle(h)));
}

// --- groups and collections --------------------------------------------------------------------------

void caseListCollections(Call& call) {
    std::vector<std::string> names;
    zelk.collectionList(names);
    call.setOutput(0, textCellRow(names));
}

void caseListGroups(Call& call) {
    std::vector<std::string> names;
    zelk.groupList(names);
    call.setOutput(0, textCellRow(names));
}

void caseListCollectionMembers(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'listCollectionMembers', collectionName \n", call.nrhs);
        return;
    }
    if (!mxIsChar(call.prhs[1])) {
        mexPrintf("collectionName does not have a string value \n");
        return;
    }
    // groupName is a buffer shared with listGroupMembers and defineGroup, so its content holds
    // only until the next of these cases reads a name. A refused name returns before the library
    // is asked, with no output set.
    if (!readName(call.prhs[1], groupName, sizeof groupName)) {
        return;
    }
    std::vector<std::string> members;
    zelk.collectionMemberList(groupName, members);
    call.setOutput(0, textCellRow(members));
}

void caseListGroupMembers(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'listGroupMembers', groupName \n", call.nrhs);
        return;
    }
    if (!mxIsChar(call.prhs[1])) {
        mexPrintf("groupName does not have a string value \n");
        return;
    }
    if (!readName(call.prhs[1], groupName, sizeof groupName)) {
        return;
    }
    // The group is asked for by name and answers with member names. No group handle is involved
    // and groupOpen is not called, unlike in getHandlesWithinGroup.
    std::vector<std::string> members;
    zelk.groupMemberList(groupName, members);
    call.setOutput(0, textCellRow(members));
}

void caseDefineGroup(Call& call) {
    if (call.nrhs < 3) {
        mexPrintf("Invalid number of arguments %d. Input: 'defineGroup', groupName, cell \n", call.nrhs);
        return;
    }
    if (!mxIsChar(call.prhs[1])) {
        mexPrintf("groupName does not have a string value \n");
        return;
    }
    if (!mxIsCell(call.prhs[2])) {
        mexPrintf("Expecting a cell containing pv names that are to constitute the group \n");
        return;
    }
    if (!readName(call.prhs[1], groupName, sizeof groupName)) {
        return;
    }
    // The count is cleared before scanCell so that nothing from an earlier call is left in it. The
    // order matters from here on: count the leaves, size the name store to that count, set the
    // write index back to 0, then let cellToPVString fill the store.
    neWithinAllCells = 0;
    scanCell(call.prhs[2]);
    // The test for a positive count keeps a negative value from turning into a huge size. An empty
    // cell gives 0 here, not the 1 that checkHandleArray uses, so the loop below does not run and
    // groupDefine is called with 0 members.
    const std::size_t n = neWithinAllCells > 0 ? static_cast<std::size_t>(neWithinAllCells) : 0;
    inputPVStringCell.reset(n);
    iWithinAllCells = 0;
    cellToPVString(call.prhs[2]);
    // A refused (over-long) name leaves its slot empty: a group without one of its members is
    // another group, so nothing is defined.
    bool complete = true;
    // groupDefine takes one block of fixed-size slots, so the names are copied out of the store.
    // The trailing () zeroes each slot, at least one slot is allocated even for n = 0, and the
    // block is freed on return.
    std::unique_ptr<pv_string_t[]> slots(new pv_string_t[n > 0 ? n : 1]());
    for (std::size_t i = 0; i < n; ++i) {
        if (inputPVStringCell[i][0] == '\0') {
            complete = false;
        }
        zelkBounds::copyBounded(slots[i], sizeof slots[i], inputPVStringCell[i]);
    }
    // The store can go now because the names live on in slots, which is what groupDefine reads.
    inputPVStringCell.release();
    int st = ECA_BADSTR;  // the code a channel-name refusal carries
    if (complete) {
        st = zelk.groupDefine(groupName, slots.get(), static_cast<unsigned int>(n));
    } else {
        mexPrintf("Group %s not defined: a member name was refused \n", groupName);
    }
    // A refused member and a failure in the library meet here: both print the status, and both
    // return it below as an int32, so the caller gets a code whether or not the group was defined.
    if (st != ECA_NORMAL) {
        printStatus(st);
    }
    mxArray* out = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
    *static_cast<int32_t*>(mxGetData(out)) = st;
    call.setOutput(0, out);
}

// --- inactive and test methods ---------------------------------------------------------------------

void caseLoadVxGroups(Call&) {
    // Nothing but text is printed and no output is set.
    mexPrintf("Ostravia specific method.\n");
    mexPrintf("Requires pythonic version of zelk library.\n");
    mexPrintf("Not activated in this release\n");
}

void caseGetChannelList(Call&) { mexPrintf("Specialized method for Ostravia. Not activated in this release.\n"); }

void caseTest(Call&) { mexPrintf("pelmo mex file is active\n"); }

// The case functions are local to this namespace and nothing here calls them directly, so they are
// reached through this table, which is handed over when the object is constructed during static
// initialisation. A new case needs a row here as well as its function. Numbers 400 to 405 are
// taken by the monitor cases, which register the same way.
const CaseRegistration registration({
    {500, caseIsConnected},
    {501, caseAllConnected},
    {600, casePrintStatus},
    {601, casePrintMonitors},
    {602, casePrintHandle},
    {603, casePrintHandles},
    {604, casePrintDisconnectedHandles},
    {605, caseGetHandles},
    {606, caseGetHandleStates},
    {607, caseGetHandlesWithinGroup},
    {608, caseGetDisconnectedHandles},
    {609, caseGetConnectedHandles},
    {610, caseGetHandleFromPV},
    {611, caseGetPVFromHandle},
    {612, caseListCollections},
    {613, caseListCollectionMembers},
    {614, caseListGroups},
    {615, caseListGroupMembers},
    {616, caseDefineGroup},
    {902, caseLoadVxGroups},
    {903, caseGetChannelList},
    {999, caseTest},
});

}  // namespace

}  // namespace NS_PELMO
