// The Windows plug-in in a session of the Windows test host, against the Linux test IOC: the
// module is loaded as MATLAB loads a MEX file (its imports resolved against the host's libmx.dll
// and libmex.dll) and its mexFunction called as a MATLAB session would call pelmo. The steps
// build on each other (handles, the monitor, the exceptions switch) and run in this order.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "hostApi.h"
#include "iocHarness.h"

using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

typedef void (*ApiVersionFunction)(unsigned int*, unsigned int*);

HMODULE module = nullptr;
HostMexFunction pelmo = nullptr;

/// The outputs of one call, freed with it.
struct Outputs {
    std::vector<mxArray*> values;
    bool raised = false;
    std::string errorId;
    std::string printed;
    Outputs() = default;
    Outputs(const Outputs&) = delete;
    Outputs(Outputs&& o) noexcept : values(std::move(o.values)), raised(o.raised), errorId(std::move(o.errorId)),
                                    printed(std::move(o.printed)) {}
    ~Outputs() {
        for (mxArray* v : values) {
            mxDestroyArray(v);
        }
    }
    const mxArray* operator[](std::size_t i) const { return values.at(i); }
};

mxArray* text(const char* s) { return mxCreateString(s); }
mxArray* number(double v) { return mxCreateDoubleScalar(v); }
mxArray* logical(bool v) { return mxCreateLogicalScalar(v); }
mxArray* names(std::initializer_list<const char*> list) {
    mxArray* c = mxCreateCellMatrix(1, static_cast<mwSize>(list.size()));
    mwIndex i = 0;
    for (const char* s : list) {
        mxSetCell(c, i++, mxCreateString(s));
    }
    return c;
}

/// pelmo(args...) with `nlhs` outputs asked for; the arguments are freed after the call.
Outputs call(int nlhs, std::initializer_list<mxArray*> args) {
    std::vector<const mxArray*> in(args.begin(), args.end());
    std::vector<mxArray*> out(static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs), nullptr);
    hostClearPrinted();
    Outputs r;
    r.raised = hostCall(pelmo, nlhs, out.data(), static_cast<int>(in.size()), in.data()) != 0;
    r.errorId = hostErrorId();
    r.printed = hostPrinted();
    for (const mxArray* a : in) {
        mxDestroyArray(const_cast<mxArray*>(a));
    }
    for (mxArray* v : out) {
        if (v != nullptr) {
            r.values.push_back(v);
        }
    }
    return r;
}

std::string textOf(const mxArray* v) {
    char* s = mxArrayToString(v);
    std::string t = s != nullptr ? s : "<not char>";
    mxFree(s);
    return t;
}

template <typename T>
T elementOf(const mxArray* v, std::size_t i = 0) {
    T x{};
    std::memcpy(&x, static_cast<const char*>(mxGetData(v)) + i * sizeof(T), sizeof(T));
    return x;
}

std::uint32_t handleOf(const Outputs& r) {
    EXPECT_EQ(mxUINT32_CLASS, mxGetClassID(r[0]));
    return elementOf<std::uint32_t>(r[0]);
}

std::uint32_t hDouble = 0, hLong = 0, hString = 0, hSetpoint = 0;

/// Loads the plug-in as MATLAB does, by its full path; false when it cannot.
bool loadModule() {
    char full[MAX_PATH];
    // The build's path is a Unix one; wine maps it onto its drive Z:.
    if (GetFullPathNameA(PELMO_MEX_MODULE, sizeof full, full, nullptr) == 0) {
        return false;
    }
    module = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module != nullptr) {
        pelmo = reinterpret_cast<HostMexFunction>(reinterpret_cast<void*>(GetProcAddress(module, "mexFunction")));
    }
    return module != nullptr && pelmo != nullptr;
}

class PluginSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loadModule(); }
    void SetUp() override {
        ASSERT_NE(nullptr, module) << "LoadLibrary of " << PELMO_MEX_MODULE << " failed, error " << GetLastError();
        ASSERT_NE(nullptr, pelmo);
    }
};

// Calls of the host's own, as a plug-in would make them: what MATLAB frees at a call's end.
const mxArray* temporaryOfLastCall = nullptr;

void returnsAStructAndLeavesTemporaries(int, mxArray* plhs[], int, const mxArray*[]) {
    mxArray* kept = mxCreateDoubleScalar(1);
    temporaryOfLastCall = kept;
    mxArray* cell = mxCreateCellMatrix(1, 2);
    mxSetCell(cell, 0, mxCreateString("first"));
    mxSetCell(cell, 1, mxCreateString("second"));
    mxArrayToString(mxGetCell(cell, 1));
    const char* field = "value";
    mxArray* s = mxCreateStructMatrix(1, 1, 1, &field);
    mxSetFieldByNumber(s, 0, 0, mxCreateDoubleScalar(2));
    plhs[0] = s;
}

void raisesAfterMakingItsOutput(int, mxArray* plhs[], int, const mxArray*[]) {
    plhs[0] = mxCreateDoubleScalar(1);
    temporaryOfLastCall = mxCreateString("temporary");
    mexErrMsgIdAndTxt("host:test", "raised on purpose");
}

TEST(HostCall, FreesWhatACallMadeAndDidNotReturn) {
    const int arrays = hostLiveArrays();
    const int texts = hostLiveTexts();
    mxArray* out[1] = {nullptr};
    ASSERT_EQ(0, hostCall(returnsAStructAndLeavesTemporaries, 1, out, 0, nullptr)) << hostErrorText();
    EXPECT_FALSE(hostIsLiveArray(temporaryOfLastCall)) << "a temporary outlived its call";
    EXPECT_EQ(arrays + 2, hostLiveArrays()) << "the struct and its field, nothing else";
    EXPECT_EQ(texts, hostLiveTexts());
    ASSERT_TRUE(hostIsLiveArray(out[0]));
    EXPECT_EQ(2.0, mxGetScalar(mxGetField(out[0], 0, "value")));
    mxDestroyArray(out[0]);
    EXPECT_EQ(arrays, hostLiveArrays());
}

TEST(HostCall, AnErrorFreesTheOutputsToo) {
    const int arrays = hostLiveArrays();
    mxArray* out[1] = {nullptr};
    ASSERT_EQ(1, hostCall(raisesAfterMakingItsOutput, 1, out, 0, nullptr));
    EXPECT_STREQ("raised on purpose", hostErrorText());
    EXPECT_EQ(nullptr, out[0]);
    EXPECT_FALSE(hostIsLiveArray(temporaryOfLastCall));
    EXPECT_EQ(arrays, hostLiveArrays());
}

TEST_F(PluginSession, ReportsTheSeparateComplexInterfaceItWasBuiltFor) {
    auto version = reinterpret_cast<ApiVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "mexfilerequiredapiversion")));
    ASSERT_NE(nullptr, version);
    unsigned int release = 0, api = 0;
    version(&release, &api);
    EXPECT_EQ(0x2017bu, release);
    EXPECT_EQ(static_cast<unsigned int>(MX_TARGET_API_VER), api);
}

TEST_F(PluginSession, OpensByNameAndByACellOfNamesAndLocksItself) {
    Outputs one = call(1, {text("open"), text("pelmoTest:double")});
    ASSERT_FALSE(one.raised) << one.errorId;
    hDouble = handleOf(one);
    EXPECT_GT(hDouble, 0u);
    EXPECT_TRUE(mexIsLocked());

    Outputs many = call(1, {text("open"), names({"pelmoTest:long", "pelmoTest:string", "pelmoTest:double"})});
    ASSERT_FALSE(many.raised) << many.errorId;
    ASSERT_EQ(mxUINT32_CLASS, mxGetClassID(many[0]));
    ASSERT_EQ(3u, mxGetNumberOfElements(many[0]));
    hLong = elementOf<std::uint32_t>(many[0], 0);
    hString = elementOf<std::uint32_t>(many[0], 1);
    EXPECT_EQ(hDouble, elementOf<std::uint32_t>(many[0], 2));  // an open channel keeps its handle
    EXPECT_NE(hLong, hString);

    Outputs connected = call(1, {text("isconnected"), number(hString)});
    EXPECT_TRUE(mxIsLogicalScalarTrue(connected[0]));
}

TEST_F(PluginSession, GetsInTheChannelsClassAndInClassesAskedFor) {
    const struct {
        std::uint32_t* handle;
        const char* asked;  // null: the channel's own class
        mxClassID cls;
        double value;       // as a double; ignored for text
        const char* text;
    } rows[] = {
        {&hDouble, nullptr, mxDOUBLE_CLASS, 3.25, nullptr},
        {&hDouble, "int32", mxINT32_CLASS, 3, nullptr},
        {&hLong, nullptr, mxINT32_CLASS, 123456, nullptr},
        {&hLong, "single", mxSINGLE_CLASS, 123456, nullptr},
        {&hLong, "uint8", mxUINT8_CLASS, 64, nullptr},  // the low byte, as on Linux
        {&hString, nullptr, mxCHAR_CLASS, 0, "hello pelmo"},
        {&hDouble, "char", mxCHAR_CLASS, 0, "3.250000000000000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(*r.handle) + " as " + (r.asked ? r.asked : "its own class"));
        Outputs got = r.asked ? call(2, {text("get"), number(*r.handle), text(r.asked)})
                              : call(2, {text("get"), number(*r.handle)});
        ASSERT_FALSE(got.raised) << got.errorId;
        ASSERT_EQ(2u, got.values.size());
        EXPECT_EQ(1.0, mxGetScalar(got[1])) << "status";
        ASSERT_EQ(r.cls, mxGetClassID(got[0])) << mxGetClassName(got[0]);
        if (r.text != nullptr) {
            EXPECT_EQ(r.text, textOf(got[0]));
        } else {
            EXPECT_EQ(r.value, mxGetScalar(got[0]));
        }
    }
    Outputs wf = call(1, {text("get"), text("pelmoTest:wfText"), text("char")});
    EXPECT_EQ("Hello from pelmo", textOf(wf[0]));
}

TEST_F(PluginSession, GetpvGivesValueStatusAlarmAndTimeStamp) {
    Outputs s = call(1, {text("getpv"), number(hDouble)});
    ASSERT_FALSE(s.raised) << s.errorId;
    ASSERT_EQ(mxSTRUCT_CLASS, mxGetClassID(s[0]));
    std::vector<std::string> fields;
    for (int k = 0; k < mxGetNumberOfFields(s[0]); ++k) {
        fields.push_back(mxGetFieldNameByNumber(s[0], k));
    }
    EXPECT_EQ((std::vector<std::string>{"val", "status", "alarmStatus", "alarmSeverity", "ts"}), fields);
    EXPECT_EQ(3.25, mxGetScalar(mxGetField(s[0], 0, "val")));
    EXPECT_EQ(1.0, mxGetScalar(mxGetField(s[0], 0, "status")));
    EXPECT_EQ(mxINT16_CLASS, mxGetClassID(mxGetField(s[0], 0, "alarmStatus")));
    const mxArray* ts = mxGetField(s[0], 0, "ts");
    ASSERT_EQ(mxUINT32_CLASS, mxGetClassID(ts));
    ASSERT_EQ(7u, mxGetNumberOfElements(ts));
    EXPECT_GE(elementOf<std::uint32_t>(ts, 0), 2020u);
}

TEST_F(PluginSession, SetWritesAValueTheReadbackFollows) {
    Outputs sp = call(1, {text("open"), text("pelmoTest:setpoint")});
    hSetpoint = handleOf(sp);
    Outputs st = call(1, {text("set"), number(hSetpoint), number(4.5)});
    ASSERT_FALSE(st.raised) << st.errorId;
    EXPECT_EQ(1.0, mxGetScalar(st[0]));
    EXPECT_TRUE(waitFor([] { return mxGetScalar(call(1, {text("get"), text("pelmoTest:readback")})[0]) == 4.5; },
                        5000ms));
}

TEST_F(PluginSession, MonitorActionIsAskedForOnceByTheFlushAfterAnEvent) {
    const char* action = "disp(pelmo('getcache', 'pelmoTest:double'))";
    Outputs m = call(1, {text("monitor"), number(hDouble), text(action)});
    ASSERT_FALSE(m.raised) << m.errorId;
    Outputs n = call(1, {text("getnomonitors"), number(hDouble)});
    EXPECT_EQ(1.0, mxGetScalar(n[0]));
    Outputs kept = call(2, {text("getmonitorhandlesandactions")});
    ASSERT_EQ(2u, kept.values.size());
    ASSERT_EQ(1u, mxGetNumberOfElements(kept[0]));
    EXPECT_EQ(hDouble, elementOf<std::uint32_t>(kept[0]));
    EXPECT_EQ(action, textOf(mxGetCell(kept[1], 0)));

    // The monitor's first event, then a new value: one flush asks for the action once.
    ASSERT_EQ(1.0, mxGetScalar(call(1, {text("set"), number(hDouble), number(2.5)})[0]));
    ASSERT_TRUE(waitFor([] { return mxGetScalar(call(1, {text("getcache"), number(hDouble)})[0]) == 2.5; }, 5000ms));
    hostClearEvaluated();
    Outputs flush = call(1, {number(402)});
    ASSERT_FALSE(flush.raised) << flush.errorId;
    ASSERT_EQ(1, hostEvaluatedCount());
    // The action runs inside a trap of its own, so that its failure's message can be read back.
    EXPECT_STREQ("try\n eval(['disp(pelmo(''getcache'', ''pelmoTest:double''))']);\ncatch\n rethrow(lasterror());\nend",
                 hostEvaluated(0));
    // No new data since: the next flush asks for nothing.
    call(1, {number(402)});
    EXPECT_EQ(1, hostEvaluatedCount());
    ASSERT_EQ(1.0, mxGetScalar(call(1, {text("set"), number(hDouble), number(3.25)})[0]));
}

TEST_F(PluginSession, ErrorsRaiseAMatlabErrorWithExceptionsOn) {
    call(1, {text("withexceptions"), logical(true)});
    EXPECT_TRUE(mxIsLogicalScalarTrue(call(1, {text("haveexceptions")})[0]));
    Outputs e = call(1, {text("get"), text("pelmoTest:noSuchChannel")});
    EXPECT_TRUE(e.raised);
    EXPECT_NE(std::string::npos, e.errorId.find("IZELK_CS_NEVER_CONN")) << e.errorId;
    // The plug-in answers after an error left it by the jump.
    Outputs after = call(2, {text("get"), number(hLong)});
    ASSERT_FALSE(after.raised) << after.errorId;
    EXPECT_EQ(123456, elementOf<std::int32_t>(after[0]));
    call(1, {text("withexceptions"), logical(false)});
    Outputs quiet = call(2, {text("get"), text("pelmoTest:noSuchChannel")});
    EXPECT_FALSE(quiet.raised);
    EXPECT_EQ(600.0, mxGetScalar(quiet[1]));
}

TEST_F(PluginSession, CloseEndsTheSessionAndTheExitFunctionRuns) {
    Outputs c = call(1, {text("close")});
    ASSERT_FALSE(c.raised) << c.errorId;
    EXPECT_FALSE(mexIsLocked());
    Outputs handles = call(1, {text("gethandles")});  // sets the plug-in up again
    EXPECT_TRUE(mxIsEmpty(handles[0]));
    EXPECT_TRUE(mexIsLocked());
    EXPECT_EQ(1, hostRunAtExit());
}

// MATLAB unloads a plug-in that is not locked (clear mex, a changed file) after its exit
// function; the threads channel access leaves running (its clock's wakes every 5 s) must not then
// wake into freed code. Loaded again, it answers as it did.
TEST_F(PluginSession, AnswersAgainAfterAnUnloadPastTheWakeOfChannelAccessThreads) {
    Outputs got = call(2, {text("get"), text("pelmoTest:double")});
    ASSERT_FALSE(got.raised) << got.errorId;
    ASSERT_EQ(1.0, mxGetScalar(got[1]));
    ASSERT_FALSE(call(1, {text("close")}).raised);
    ASSERT_FALSE(mexIsLocked());
    EXPECT_EQ(1, hostRunAtExit());
    ASSERT_TRUE(FreeLibrary(module));
    module = nullptr;
    pelmo = nullptr;
    Sleep(6000);

    ASSERT_TRUE(loadModule()) << "error " << GetLastError();
    Outputs again = call(2, {text("get"), text("pelmoTest:double")});
    ASSERT_FALSE(again.raised) << again.errorId;
    EXPECT_EQ(1.0, mxGetScalar(again[1]));
    EXPECT_EQ(3.25, mxGetScalar(again[0]));
    ASSERT_FALSE(call(1, {text("close")}).raised);
}

}  // namespace
