// What the Windows test host's libmex.dll offers the session beside the mex functions: calls
// through a wall that catches the plug-in's MATLAB errors, and what the plug-in printed,
// evaluated and registered. Plain C, so nothing of one module's C++ runtime crosses to another.
#ifndef PELMO_TEST_HOST_API_H
#define PELMO_TEST_HOST_API_H

#include "mex.h"

#ifdef PELMO_HOST_BUILD
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*HostMexFunction)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/// Calls `f` as MATLAB calls a plug-in; 0 when it returned, 1 when it raised an error (left by
/// mexErrMsgIdAndTxt through a long jump that skips the plug-in's frames, as MATLAB may).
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

#ifdef __cplusplus
}
#endif

#endif  // PELMO_TEST_HOST_API_H
