// libmex.dll of the Windows test host: the mex functions the plug-in calls, standing in for
// MATLAB's only as far as those calls go. Printing is kept (and echoed to standard output),
// evaluation is recorded rather than done (the host has no interpreter: the session checks
// which commands the plug-in asked for), errors leave the plug-in by a long jump back to
// hostCall, and the lock and the at-exit function are kept as MATLAB keeps them for a MEX file.
// A call's end frees what it made and did not return (libmx.dll keeps the account).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostApi.h"

#define MEX_API extern "C" __declspec(dllexport)

namespace {

std::string printed;
std::vector<std::string> evaluated;
int locks = 0;
void (*atExit)() = nullptr;

// The way back out of a plug-in that raised an error: a jump that skips its frames, no unwinding.
void* jumpBack[5];
bool inCall = false;
mxArray** callOutputs = nullptr;
int callOutputCount = 0;
std::string errorId;
std::string errorText;

std::string format(const char* fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(&s[0], s.size() + 1, fmt, again);
    }
    va_end(again);
    return s;
}

}  // namespace

MEX_API int mexPrintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string s = format(fmt, args);
    va_end(args);
    printed += s;
    std::fputs(s.c_str(), stdout);
    return static_cast<int>(s.size());
}

MEX_API void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    errorText = format(fmt, args);
    va_end(args);
    errorId = id != nullptr ? id : "";
    if (!inCall) {
        std::fprintf(stderr, "mexErrMsgIdAndTxt outside a call: %s %s\n", errorId.c_str(), errorText.c_str());
        std::abort();
    }
    __builtin_longjmp(jumpBack, 1);
}

MEX_API mxArray* mexEvalStringWithTrap(const char* command) {
    evaluated.push_back(command != nullptr ? command : "");
    return nullptr;  // no error to trap
}

// Asked for only after a trapped evaluation failed, which never happens here (nothing is run):
// no outputs, and no error of its own.
MEX_API mxArray* mexCallMATLABWithTrap(int nargout, mxArray* argout[], int, mxArray*[], const char* name) {
    evaluated.push_back(std::string("call ") + (name != nullptr ? name : ""));
    for (int i = 0; i < nargout; ++i) {
        argout[i] = nullptr;
    }
    return nullptr;
}

MEX_API void mexLock(void) { ++locks; }
MEX_API void mexUnlock(void) {
    if (locks > 0) {
        --locks;
    }
}
MEX_API int mexIsLocked(void) { return locks > 0; }

// One function per MEX file, the latest registration kept.
MEX_API int mexAtExit(void (*f)(void)) {
    atExit = f;
    return 0;
}

extern "C" {

int hostCall(HostMexFunction f, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    errorId.clear();
    errorText.clear();
    // Where the outputs are, read again after the jump (a local might not survive it).
    callOutputs = plhs;
    callOutputCount = nlhs < 1 ? 1 : nlhs;
    hostBeginCall();
    inCall = true;
    if (__builtin_setjmp(jumpBack) == 0) {
        f(nlhs, plhs, nrhs, prhs);
        inCall = false;
        hostEndCall(callOutputCount, callOutputs, 0);
        return 0;
    }
    inCall = false;
    hostEndCall(callOutputCount, callOutputs, 1);
    return 1;
}

const char* hostErrorId(void) { return errorId.c_str(); }
const char* hostErrorText(void) { return errorText.c_str(); }
const char* hostPrinted(void) { return printed.c_str(); }
void hostClearPrinted(void) { printed.clear(); }
int hostEvaluatedCount(void) { return static_cast<int>(evaluated.size()); }
const char* hostEvaluated(int i) {
    return i >= 0 && i < static_cast<int>(evaluated.size()) ? evaluated[static_cast<std::size_t>(i)].c_str() : "";
}
void hostClearEvaluated(void) { evaluated.clear(); }

int hostRunAtExit(void) {
    if (atExit == nullptr) {
        return 0;
    }
    void (*f)() = atExit;
    atExit = nullptr;
    f();
    return 1;
}

}  // extern "C"
