///
/// \file    dravinaSwitchMonitor.cpp
/// \brief   Monitors and monitor actions: starting and stopping monitors, attaching MATLAB commands
///          to monitored channels, running them on the MATLAB thread, and listing monitors.
///
/// Monitor events arrive on channel-access threads, where no MATLAB code may run: the library only
/// stores the data and marks the record. The actions run here, in monitorflushevent, each once
/// however many events arrived since the last flush.
///
#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

const char* const MONITOR_USAGE = "Input Invalid. Should be: 'monitor', handle/pv array \n";

/// The channels of argument 2, opening names that are not open, and how many the row holds; null
/// (after the messages) when they name none.
unsigned int* monitoredHandles(const mxArray* arg, std::size_t& n) {
    unsigned int* handles = checkHandleArray(arg, true, n);
    if (handles == nullptr) {
        mexPrintf("MONITOR: Ignoring NULL value in input \n");
        mexPrintf("%s", MONITOR_USAGE);
        return nullptr;
    }
    if (handles[0] == 0) {
        mexPrintf("%s", MONITOR_USAGE);
        return nullptr;
    }
    return handles;
}

/// An action argument, trimmed of blanks: false when it is blank (nothing to attach) or, after
/// the trim, longer than an action may be, or holds a NUL (refused whole: a cut command could do
/// something else).
bool readAction(const mxArray* a, std::string& action) {
    std::string text;
    readText(a, text);
    action = trimBlanks(text);
    if (holdsNul(a)) {
        mexPrintf("monAction of %d characters holds a NUL character; not attached \n",
                  static_cast<int>(mxGetNumberOfElements(a)));
        return false;
    }
    if (action.size() > MON_ACTION_SIZE - 1) {
        mexPrintf("monAction of %d characters exceeds the limit of %d characters; not attached \n",
                  static_cast<int>(action.size()), static_cast<int>(MON_ACTION_SIZE - 1));
        return false;
    }
    zelkBounds::copyBounded(monAction, sizeof monAction, action.c_str());
    return !action.empty();
}

void caseMonitor(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'monitor', handle/pv, monitorAction(optional) \n", call.nrhs);
        return;
    }
    std::size_t n = 0;
    unsigned int* handles = monitoredHandles(call.prhs[1], n);
    if (handles == nullptr) {
        return;
    }

    HandleHelper helper = zelk.handleHelper;
    for (int k = 2; k < call.nrhs; ++k) {
        const mxArray* a = call.prhs[k];
        if (!mxIsChar(a)) {
            mexPrintf("monitorAction does not have a string value \n");
            mexPrintf("Input:  'monitor', handle/pv, monitorAction(optional)\n");
            return;
        }
        std::string action;
        if (!readAction(a, action)) {
            continue;  // a blank action keeps its place: the next one goes with the next handle
        }
        const std::size_t slot = static_cast<std::size_t>(k - 2);
        if (slot >= n) {
            mexPrintf("Handle does not exists for monAction: %s\n", monAction);
            continue;
        }
        helper.addMonitorAction(handles[slot], action);
        if (call.nrhs > 3) {
            mexPrintf("Handle: %d has monAction: %s\n", handles[slot], monAction);
        }
    }

    std::vector<int> statuses(n, ECA_NORMAL);
    std::vector<unsigned int> ids(n, 0u);
    zelk.monitorStart(handles, static_cast<unsigned int>(n), statuses.data(), ids.data());
    int overall = ECA_NORMAL;
    for (int st : statuses) {
        if (st != ECA_NORMAL) {
            overall = st;
            break;
        }
    }
    call.setOutput(0, uint32Row(ids));
    call.setOutput(1, int32Scalar(overall));
    call.setOutput(2, int32Row(statuses));
}

void caseMonitorStop(Call& call) {
    HandleHelper helper = zelk.handleHelper;
    if (call.nrhs == 1) {
        helper.clearMonitorAction();
        call.setOutput(0, int32Scalar(zelk.monitorStop()));
        return;
    }
    std::size_t n = 0;
    unsigned int* handles = monitoredHandles(call.prhs[1], n);
    if (handles == nullptr) {
        return;
    }
    int st = ECA_NORMAL;
    if (n == 1) {
        const unsigned int h = handles[0];
        if (call.nrhs > 2) {
            unsigned int id = 0;
            if (!mxIsNumeric(call.prhs[2]) || !integerArg<unsigned int>(call.prhs[2], id)) {
                mexPrintf("MonitorID does not have a numeric value \n");
                mexPrintf("Input:  'monitorStop', handle/pv, monitorID(optional)\n");
                return;
            }
            helper.clearMonitorAction(h);
            st = zelk.monitorStop(h, id);
        } else {
            helper.clearMonitorAction(h);
            st = zelk.monitorStop(h);
        }
        if (st != ECA_NORMAL) {
            zelk.printStatus(h, st);
        }
    } else {
        if (call.nrhs > 2) {
            mexPrintf("Ignoring third input argument; Stopping all monitors for given array of handles/pvs  \n");
            mexPrintf("Input:  'monitorStop', [handle/pv] array\n");
        }
        std::vector<int> statuses(n, ECA_NORMAL);
        st = zelk.monitorStop(handles, static_cast<unsigned int>(n), statuses.data());
        if (st != ECA_NORMAL) {
            for (std::size_t i = 0; i < n; ++i) {
                zelk.printStatus(handles[i], statuses[i]);
            }
        }
    }
    call.setOutput(0, int32Scalar(st));
}

/// The text as a MATLAB char expression: quotes doubled, control characters (which a literal
/// cannot hold, a line end above all) spliced in as char(n).
std::string charExpression(const std::string& text) {
    std::string out = "['";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\'') {
            out += "''";
        } else if (u < 32 || u == 127) {
            out += "' char(" + std::to_string(u) + ") '";
        } else {
            out += c;
        }
    }
    return out + "']";
}

/// The interpreter's last error message on one line (a parse error's spans several).
std::string lastErrorMessage() {
    mxArray* text = nullptr;
    mxArray* failure = mexCallMATLABWithTrap(1, &text, 0, nullptr, "lasterr");
    std::string message;
    if (failure != nullptr) {
        mxDestroyArray(failure);
    } else if (text != nullptr) {
        readText(text, message);
    }
    if (text != nullptr) {
        mxDestroyArray(text);
    }
    std::string line;
    for (const char c : message) {
        const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (!blank) {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

/// Runs one action in the workspace of the flush's caller; false, with the interpreter's
/// message, when it fails. Octave's trapped evaluation reports only that the command failed and
/// leaves lasterr alone, so the action runs inside the interpreter's own try, whose catch sets
/// lasterr in MATLAB and Octave alike and raises the error again for the trap to see. The eval
/// inside the try also turns a parse error of the action into such an error.
bool runAction(const std::string& action, std::string& reason) {
    const std::string command = "try\n eval(" + charExpression(action) + ");\ncatch\n rethrow(lasterror());\nend";
    mxArray* failure = mexEvalStringWithTrap(command.c_str());
    if (failure == nullptr) {
        return true;
    }
    mxDestroyArray(failure);
    reason = lastErrorMessage();
    return false;
}

void caseMonitorFlushEvent(Call&) {
    // A copy of the gathered list: an action may call pelmo, which may change the registry.
    const std::vector<std::string> actions = zelk.handleHelper.getMonitorAction(true);
    for (const std::string& action : actions) {
        // A failing action is reported on its own line and the others still run.
        std::string reason;
        if (!runAction(action, reason)) {
            mexPrintf("monAction failed: %s%s%s\n", action.c_str(), reason.empty() ? "" : ": ", reason.c_str());
        }
    }
}

void caseGetMonitorHandles(Call& call) {
    HandleHelper helper = zelk.handleHelper;
    call.setOutput(0, uint32Row(helper.getHandlesWithMonitors()));
}

void caseGetMonitorHandlesAndActions(Call& call) {
    HandleHelper helper = zelk.handleHelper;
    std::vector<unsigned int> handles;
    std::vector<std::string> actions;
    helper.getMonitorHandlesAndActions(handles, actions);
    // The library lists a monitored channel without actions with an empty one; the gateway never
    // attaches an empty action, so such an entry names no action and is left out.
    std::vector<unsigned int> listed;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < handles.size() && i < actions.size(); ++i) {
        if (!actions[i].empty()) {
            listed.push_back(handles[i]);
            named.push_back(actions[i]);
        }
    }
    handles.swap(listed);
    actions.swap(named);
    call.setOutput(0, uint32Row(handles));
    mxArray* cell = mxCreateCellMatrix(1, actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        mxSetCell(cell, i, mxCreateString(actions[i].c_str()));
    }
    call.setOutput(1, cell);
}

void caseGetNoMonitors(Call& call) {
    if (call.nrhs < 2) {
        mexPrintf("Invalid Number of argument %d. Input: 'getNoMonitors', handle/pv \n", call.nrhs);
        return;
    }
    if (call.nrhs > 2) {
        mexPrintf("Ignoring arguments after the 2nd from the %d entered. Input: 'getNoMonitors', handle/pv \n",
                  call.nrhs);
    }
    const unsigned int h = checkForHandle(call.prhs[1]);
    if (h == 0) {
        return;
    }
    HandleHelper helper = zelk.handleHelper;
    const int n = helper.getNmonitor(h);
    call.setOutput(0, uint32Row(std::vector<unsigned int>(1, n > 0 ? static_cast<unsigned int>(n) : 0u)));
}

const CaseRegistration registration({
    {400, caseMonitor},
    {401, caseMonitorStop},
    {402, caseMonitorFlushEvent},
    {403, caseGetMonitorHandles},
    {404, caseGetMonitorHandlesAndActions},
    {405, caseGetNoMonitors},
});

}  // namespace

}  // namespace NS_PELMO
