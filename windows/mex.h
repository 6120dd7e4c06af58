/*
 * The MEX interface the Windows plug-in is built against where no MATLAB is installed: the
 * declarations of the mx and mex functions from Octave's MEX headers (mexproto.h and the array
 * types it includes, seen through a folder holding only those), without Octave's own mex.h,
 * which would mark the build as one for Octave. The names and types are the ones the plug-in's
 * import libraries (libmx.def, libmex.def) and the Windows test host serve. With MATLAB, its own
 * mex.h and libraries are used instead (matlab_add_mex).
 */
#ifndef PELMO_WINDOWS_MEX_H
#define PELMO_WINDOWS_MEX_H

typedef void mxArray;
#define mxMAXNAME 64

#include "mexproto.h"

/* The plug-in's two exported entry points. */
#define MEXFUNCTION_LINKAGE __declspec(dllexport)

/* The array interface the plug-in reports through mexfilerequiredapiversion: the separate-complex
 * one, whose complex arrays keep their real and imaginary parts apart (mxGetPr, mxGetPi). */
#define MX_TARGET_API_VER 0x07300000

#if defined(__cplusplus)
extern "C" {
#endif

MEXFUNCTION_LINKAGE void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#if defined(__cplusplus)
}
#endif

#endif /* PELMO_WINDOWS_MEX_H */
