// What the Windows test host's libmex.dll and libmx.dll offer the session beside the mex and mx
// functions: calls through a wall that catches the plug-in's MATLAB errors and frees what the
// call made and did not return, what the plug-in printed, evaluated and registered, and which
// arrays are alive. Plain C, so nothing of one module's C++ runtime crosses to another.
#ifndef PELMO_TEST_HOST_API_H
#define PELMO_TEST_HOST_API_H

#include "mex.h"

#ifdef PELMO_HOST_MEX_BUILD
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#ifdef PELMO_HOST_MX_BUILD
#define HOST_MX_API __declspec(dllexport)
#else
#define HOST_MX_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*HostMexFunction)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/// Calls `f` as MATLAB calls a plug-in; 0 when it returned, 1 when it raised an error (left by
/// mexErrMsgIdAndTxt through a long jump that skips the plug-in's frames, as MATLAB may). `plhs`
/// has room for at least one output. As MATLAB does, the call's end frees every array and text the
/// call made and did not return in plhs (everything, and plhs emptied, when it raised).
HOST_API int hostCall(HostMexFunction f, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
/// The identifier and message of the error the last call raised ("" when none).
HOST_API const char* hostErrorId(void);
HOST_API const char* hostErrorText(void);
/// Everything mexPrintf printed since the last clear.
HOST_API const char* hostPrinted(void);
HOST_API void hostClearPrinted(void);
/// The commands given to mexEvalStringWithTrap since the last clear, in order.
HOST_API int hostEvaluatedCount(void);
HOST_API const char* hostEvaluated(int i);
HOST_API void hostClearEvaluated(void);
/// Runs the function the plug-in registered with mexAtExit, as MATLAB does when it clears it
/// or exits; 0 when there is none.
HOST_API int hostRunAtExit(void);

/// From libmx.dll: the arrays alive (made and not yet freed), whether `a` is one of them, and the
/// texts of mxArrayToString not yet freed. An mx function given an array that is not alive (one
/// freed at the end of the call that made it, say) reports it and aborts the program.
HOST_MX_API int hostLiveArrays(void);
HOST_MX_API int hostIsLiveArray(const mxArray* a);
HOST_MX_API int hostLiveTexts(void);
/// The call's bounds, for hostCall: what is made between them is the call's own; the end frees
/// what of it is not reachable from out[0..nOut-1] (all of it, and out emptied, when `raised`).
HOST_MX_API void hostBeginCall(void);
HOST_MX_API void hostEndCall(int nOut, mxArray* out[], int raised);

#ifdef __cplusplus
}
#endif

#endif  // PELMO_TEST_HOST_API_H
