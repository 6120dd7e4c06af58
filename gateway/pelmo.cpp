///
/// \file    pelmo.cpp
/// \brief   The exported entry points of the pelmo plug-in.
///
#include "dravinaSwitch.h"

/// Every call of the MATLAB command pelmo: the dispatcher behind the gateway's wall, which lets
/// no exception out and raises MATLAB errors only once the dispatcher has returned.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    NS_PELMO::guardedCall(dravinaFunction, nlhs, plhs, nrhs, prhs);
}

#ifndef HAVE_OCTAVE
// MATLAB asks which release and array interface the plug-in was built for (the separate-complex
// interface); the values are those of MATLAB's own build support.
extern "C" MEXFUNCTION_LINKAGE void mexfilerequiredapiversion(unsigned int* builtByRelease, unsigned int* targetApiVersion) {
    *builtByRelease = 0x2017b;
    *targetApiVersion = MX_TARGET_API_VER;
}
#endif
