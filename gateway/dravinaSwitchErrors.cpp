///
/// \file    dravinaSwitchErrors.cpp
/// \brief   MATLAB errors of the gateway: identifiers and texts built from status codes, status
///          printing, the parse of an error text, and the wall through which every call passes.
///
/// MATLAB may leave a function by a long jump when an error is raised, skipping destructors: the
/// error is therefore raised only by the wall, after the dispatcher has returned, from texts kept
/// in globals, with no local object and no lock alive below it.
///
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "dravinaSwitch.h"

#ifdef HAVE_OCTAVE
#include <octave/quit.h>
#endif

namespace NS_PELMO {

namespace {

/// The error waiting to be raised by the wall.
struct PendingError {
    bool active = false;
    std::string errorId;
    std::string text;
};
// One error per call in progress: a monitor action run inside a call may call the plug-in again,
// and that inner call must neither clear nor raise the outer call's error. Nesting deeper than the
// levels shares the last one.
const int MAX_NESTED_CALLS = 16;
PendingError levels[MAX_NESTED_CALLS];
int callDepth = 0;

PendingError& current() {
    const int level = callDepth < 1 ? 0 : callDepth > MAX_NESTED_CALLS ? MAX_NESTED_CALLS - 1 : callDepth - 1;
    return levels[level];
}

const char* const FATAL_INIT_ID = "ZELK_FATAL:ZELKException_init";
const char* const FATAL_EXCEPTION_ID = "ZELK_FATAL:EXCEPTION";

/// The part of a code name that an identifier can carry: after its last ":", without blanks, any
/// other character not allowed in an identifier turned into "_".
std::string mnemonicOf(const std::string& codeName) {
    const std::string::size_type colon = codeName.rfind(':');
    const std::string tail = colon == std::string::npos ? codeName : codeName.substr(colon + 1);
    std::string m;
    for (char c : tail) {
        if (c == ' ') {
            continue;
        }
        m.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_');
    }
    if (m.empty() || !std::isalpha(static_cast<unsigned char>(m[0]))) {
        m.insert(0, "E");
    }
    return m;
}

bool isKnownCode(int code) {
    ZELKStatus& st = statusTables();
    return st.csc.mapStatusCode.count(code) != 0 && st.css.mapStatusSeverity.count(code) != 0;
}

std::string unknownMnemonic(int code) {
    const long long c = code;
    return "ERROR_CODE_" + (c < 0 ? "m" + std::to_string(-c) : std::to_string(c));
}

/// The value after `key` in `text`: up to the first blank, or the whole remainder.
bool valueAfter(const std::string& text, const char* key, bool toEnd, std::string& value) {
    const std::string::size_type at = text.find(key);
    if (at == std::string::npos) {
        return false;
    }
    value = text.substr(at + std::string(key).size());
    if (!toEnd) {
        const std::string::size_type blank = value.find(' ');
        if (blank != std::string::npos) {
            value.erase(blank);
        }
    }
    return true;
}

mxArray* textCell(const std::string& text) {
    mxArray* c = mxCreateCellMatrix(1, 1);
    mxSetCell(c, 0, mxCreateString(text.c_str()));
    return c;
}

/// Builds and keeps an error inside a catch handler, where nothing may throw again: when even
/// the texts cannot be made, the error still ends the call, with the fixed id.
template <typename F>
void keepError(F build) noexcept {
    try {
        build();
    } catch (...) {
        current().active = true;
    }
}

}  // namespace

ZELKStatus& statusTables() {
    static ZELKStatus tables = zelk.zelkStatus;
    return tables;
}

std::string prepareExceptionID(int code) {
    if (!isKnownCode(code)) {
        return "ZELK_INVALID:" + unknownMnemonic(code);
    }
    ZELKStatus& st = statusTables();
    return "ZELK_" + st.css.message(code) + ":" + mnemonicOf(st.csc.msgIDAsString(code));
}

std::string prepareExceptionText(unsigned int h, int code) {
    ZELKStatus& st = statusTables();
    const std::string name = zelk.handleHelper.getPVFromHandle(h);
    const std::string codeName = isKnownCode(code) ? mnemonicOf(st.csc.msgIDAsString(code)) : st.csc.msgIDAsString(code);
    return "PV=" + name + " Handle=" + std::to_string(h) + " statusCode=" + std::to_string(code) +
           " statusText=" + codeName + " statusInfo=" + st.csi.message(code);
}

void printStatus(int code) {
    ZELKStatus& st = statusTables();
    mexPrintf("%s\n", st.csc.message(code).c_str());
    mexPrintf("%s\n", st.csi.message(code).c_str());
}

void fillMEStruct(const std::string& text) {
    fout0 = mxCreateCellMatrix(1, 1);
    fout1 = mxCreateNumericMatrix(1, 1, mxUINT32_CLASS, mxREAL);
    fout2 = mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
    fout3 = mxCreateCellMatrix(1, 1);
    fout4 = mxCreateCellMatrix(1, 1);
    std::string v;
    if (valueAfter(text, "PV=", false, v)) {
        mxDestroyArray(fout0);
        fout0 = textCell(v);
        mexPrintf("PV %s\n", v.c_str());
    }
    if (valueAfter(text, "Handle=", false, v)) {
        const unsigned long long h = std::strtoull(v.c_str(), nullptr, 10);
        *static_cast<uint32_t*>(mxGetData(fout1)) = h > UINT32_MAX || v[0] == '-' ? 0 : static_cast<uint32_t>(h);
    }
    if (valueAfter(text, "statusCode=", false, v)) {
        const long long c = std::strtoll(v.c_str(), nullptr, 10);
        *static_cast<int32_t*>(mxGetData(fout2)) = c > INT_MAX ? INT_MAX : c < INT_MIN ? INT_MIN : static_cast<int32_t>(c);
    }
    if (valueAfter(text, "statusText=", false, v)) {
        mxDestroyArray(fout3);
        fout3 = textCell(v);
    }
    if (valueAfter(text, "statusInfo=", true, v)) {
        mxDestroyArray(fout4);
        fout4 = textCell(v);
    }
}

mxArray* meStruct(const std::string& text) {
    fillMEStruct(text);
    mxArray* s = mxCreateStructMatrix(1, 1, nfieldsME, fnamesME);
    mxArray* const slots[] = {fout0, fout1, fout2, fout3, fout4};
    for (int k = 0; k < nfieldsME; ++k) {
        mxSetFieldByNumber(s, 0, k, slots[k]);
    }
    return s;
}

void raiseError(const std::string& errorId, const std::string& text) {
    PendingError& pending = current();
    if (pending.active) {
        return;
    }
    pending.active = true;
    pending.errorId = errorId;
    pending.text = text;
}

void raiseStatusError(unsigned int h, int code) { raiseError(prepareExceptionID(code), prepareExceptionText(h, code)); }

bool raiseIfFailed(unsigned int h, int code) {
    if (!withExceptions || code == ECA_NORMAL) {
        return false;
    }
    raiseStatusError(h, code);
    return true;
}

bool errorPending() { return current().active; }

void guardedCall(void (*body)(int, mxArray**, int, const mxArray**), int nlhs, mxArray* plhs[], int nrhs,
                 const mxArray* prhs[]) {
    ++callDepth;
    PendingError& pending = current();
    pending.active = false;
    try {
        body(nlhs, plhs, nrhs, prhs);
    }
#ifdef HAVE_OCTAVE
    // Octave's own errors, interrupts and exit requests belong to the interpreter.
    catch (const octave::execution_exception&) {
        --callDepth;
        throw;
    } catch (const octave::interrupt_exception&) {
        --callDepth;
        throw;
    } catch (const octave::exit_exception&) {
        --callDepth;
        throw;
    }
#endif
    catch (const ZELKException_init& e) {
        keepError([&] { raiseError(FATAL_INIT_ID, e.what()); });
    } catch (const ZELKException_open& e) {
        keepError([&] { raiseError(prepareExceptionID(e.pvEx.statusCode), e.what()); });
    } catch (const ZELKException_groupOpen& e) {
        keepError([&] { raiseError(prepareExceptionID(e.groupEx.statusCode), e.what()); });
    } catch (const ZELKException_pv& e) {
        keepError([&] {
            raiseError(prepareExceptionID(e.statusCode), "PV=" + std::string(e.pv, zelkBounds::boundedLength(e.pv, sizeof e.pv)) +
                                                             " " + e.statusCodeText + " " + e.statusMessage);
        });
    } catch (const ZELKException_group& e) {
        keepError([&] {
            raiseError(prepareExceptionID(e.statusCode),
                       "Group=" + std::string(e.groupName, zelkBounds::boundedLength(e.groupName, sizeof e.groupName)) +
                           " " + e.statusCodeText + " " + e.statusMessage);
        });
    } catch (const std::exception& e) {
        keepError([&] { raiseError(FATAL_EXCEPTION_ID, e.what()); });
    } catch (...) {
        keepError([&] { raiseError(FATAL_EXCEPTION_ID, "unknown exception"); });
    }
    // Left before the error is raised: MATLAB may leave by a long jump that skips any later step.
    --callDepth;
    if (pending.active) {
        pending.active = false;
        // Message passed as an argument: a percent sign in a channel name stays as it is.
        mexErrMsgIdAndTxt(pending.errorId.empty() ? FATAL_EXCEPTION_ID : pending.errorId.c_str(), "%s",
                          pending.text.c_str());
    }
}

}  // namespace NS_PELMO
