// A bare MEX that reads channels with raw channel access: the floor of what any plug-in call
// from Octave costs (the host's call overhead plus the raw requests). Benchmark use only.
//   rawGet('open', name)     connects the channel of the single get (once)
//   v = rawGet('get')        one DBR_DOUBLE get and a pend
//   rawGet('openmany', c)    connects the channels of a cell of names (once)
//   v = rawGet('getmany')    one DBR_DOUBLE get per channel, one pend: a 1 x n double
//   s = rawGet('groupget')   one synchronous group of DBR_TIME_DOUBLE gets and one block: a 1 x n
//                            struct of val, status, alarmStatus, alarmSeverity and ts
#include <cstring>
#include <string>
#include <vector>

#include <cadef.h>
#include <mex.h>

namespace {
chid channel = nullptr;
std::vector<chid> channels;
std::vector<double> values;
std::vector<dbr_time_double> stamped;

void ensureContext() {
    if (ca_current_context() == nullptr) {
        ca_context_create(ca_enable_preemptive_callback);
        mexLock();
    }
}

mxArray* scalar(mxClassID c, double v) {
    mxArray* a = mxCreateNumericMatrix(1, 1, c, mxREAL);
    switch (c) {
        case mxINT32_CLASS: *static_cast<int*>(mxGetData(a)) = static_cast<int>(v); break;
        case mxINT16_CLASS: *static_cast<short*>(mxGetData(a)) = static_cast<short>(v); break;
        default: *mxGetPr(a) = v; break;
    }
    return a;
}

void openMany(const mxArray* names) {
    ensureContext();
    const std::size_t n = mxGetNumberOfElements(names);
    channels.assign(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        char name[64] = {};
        mxGetString(mxGetCell(names, i), name, sizeof name);
        ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &channels[i]);
    }
    ca_pend_io(10.0);
    values.assign(n, 0.0);
    stamped.assign(n, dbr_time_double());
}

mxArray* getMany() {
    for (std::size_t i = 0; i < channels.size(); ++i) {
        ca_array_get(DBR_DOUBLE, 1, channels[i], &values[i]);
    }
    const int st = ca_pend_io(10.0);
    mxArray* a = mxCreateDoubleMatrix(1, channels.size(), mxREAL);
    double* d = mxGetPr(a);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        d[i] = st == ECA_NORMAL ? values[i] : 0.0 / 0.0;
    }
    return a;
}

mxArray* groupGet() {
    CA_SYNC_GID gid = 0;
    ca_sg_create(&gid);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        ca_sg_array_get(gid, DBR_TIME_DOUBLE, 1, channels[i], &stamped[i]);
    }
    const int st = ca_sg_block(gid, 10.0);
    ca_sg_delete(gid);
    static const char* fields[] = {"val", "status", "alarmStatus", "alarmSeverity", "ts"};
    mxArray* s = mxCreateStructMatrix(1, channels.size(), 5, fields);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const dbr_time_double& r = stamped[i];
        mxSetFieldByNumber(s, i, 0, scalar(mxDOUBLE_CLASS, st == ECA_NORMAL ? r.value : 0.0 / 0.0));
        mxSetFieldByNumber(s, i, 1, scalar(mxINT32_CLASS, st == ECA_NORMAL ? 1 : st));
        mxSetFieldByNumber(s, i, 2, scalar(mxINT16_CLASS, r.status));
        mxSetFieldByNumber(s, i, 3, scalar(mxINT16_CLASS, r.severity));
        mxArray* ts = mxCreateNumericMatrix(1, 2, mxUINT32_CLASS, mxREAL);
        unsigned int* t = static_cast<unsigned int*>(mxGetData(ts));
        t[0] = r.stamp.secPastEpoch;
        t[1] = r.stamp.nsec;
        mxSetFieldByNumber(s, i, 4, ts);
    }
    return s;
}
}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;
    char verb[16] = {};
    if (nrhs < 1 || mxGetString(prhs[0], verb, sizeof verb) != 0) {
        mexErrMsgIdAndTxt("rawGet:usage", "rawGet('open', name), rawGet('get'), rawGet('openmany', names), "
                                          "rawGet('getmany') or rawGet('groupget')");
        return;
    }
    if (std::strcmp(verb, "open") == 0 && nrhs > 1) {
        ensureContext();
        char name[64] = {};
        mxGetString(prhs[1], name, sizeof name);
        ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &channel);
        ca_pend_io(5.0);
        plhs[0] = mxCreateDoubleScalar(channel != nullptr && ca_state(channel) == cs_conn ? 1 : 0);
        return;
    }
    if (std::strcmp(verb, "openmany") == 0 && nrhs > 1 && mxIsCell(prhs[1])) {
        openMany(prhs[1]);
        plhs[0] = mxCreateDoubleScalar(static_cast<double>(channels.size()));
        return;
    }
    if (std::strcmp(verb, "getmany") == 0) {
        plhs[0] = getMany();
        return;
    }
    if (std::strcmp(verb, "groupget") == 0) {
        plhs[0] = groupGet();
        return;
    }
    double v = 0;
    const int st = channel == nullptr ? ECA_BADCHID : ca_get(DBR_DOUBLE, channel, &v);
    const int done = st == ECA_NORMAL ? ca_pend_io(5.0) : st;
    plhs[0] = mxCreateDoubleScalar(done == ECA_NORMAL ? v : 0.0 / 0.0);
}
