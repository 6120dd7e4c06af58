// A bare MEX that reads one channel with raw channel access: the floor of what any plug-in call
// from Octave costs (the host's call overhead plus one ca_get and ca_pend_io). Benchmark use only.
//   rawGet('open', name)  connects the channel (once)
//   v = rawGet('get')     one DBR_DOUBLE get and a pend
#include <cstring>
#include <string>

#include <cadef.h>
#include <mex.h>

namespace {
chid channel = nullptr;
}

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;
    char verb[16] = {};
    if (nrhs < 1 || mxGetString(prhs[0], verb, sizeof verb) != 0) {
        mexErrMsgIdAndTxt("rawGet:usage", "rawGet('open', name) or rawGet('get')");
        return;
    }
    if (std::strcmp(verb, "open") == 0 && nrhs > 1) {
        if (ca_current_context() == nullptr) {
            ca_context_create(ca_enable_preemptive_callback);
            mexLock();
        }
        char name[64] = {};
        mxGetString(prhs[1], name, sizeof name);
        ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &channel);
        ca_pend_io(5.0);
        plhs[0] = mxCreateDoubleScalar(channel != nullptr && ca_state(channel) == cs_conn ? 1 : 0);
        return;
    }
    double v = 0;
    const int st = channel == nullptr ? ECA_BADCHID : ca_get(DBR_DOUBLE, channel, &v);
    const int done = st == ECA_NORMAL ? ca_pend_io(5.0) : st;
    plhs[0] = mxCreateDoubleScalar(done == ECA_NORMAL ? v : 0.0 / 0.0);
}
