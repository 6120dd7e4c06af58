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

#if !defined(HAVE_OCTAVE) && !defined(PELMO_MATLAB_SUPPLIES_API_VERSION)
// MATLAB asks which release and array interface (the separate-complex one) the plug-in was built
// for. MATLAB's build support compiles its own version file where it has one (matlab_add_mex
// then defines PELMO_MATLAB_SUPPLIES_API_VERSION); this one serves builds without it.
extern "C" MEXFUNCTION_LINKAGE void mexfilerequiredapiversion(unsigned int* builtByRelease,
                                                              unsigned int* targetApiVersion) {
    *builtByRelease = 0x2017b;
    *targetApiVersion = MX_TARGET_API_VER;
}
#endif

#ifdef _WIN32
#include <windows.h>

namespace {

// Pinned at load, for the process's life, as -z nodelete keeps the Linux module: channel access
// starts threads that nothing stops (its clock's wakes every 5 s), and once MATLAB had unloaded
// the module (clear mex, a changed file) they would wake into freed code.
struct PinnedModule {
    PinnedModule() {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&mexFunction)), &self);
    }
} pinnedModule;

}  // namespace
#endif
