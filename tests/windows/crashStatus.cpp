// Linked into every Windows test program: a crash (an exception nobody handles, in any thread)
// ends the program with a failing status and a line saying where. Under wine the prefix's
// automatic debugger would otherwise print a backtrace and end the program with status 0, which
// CTest counts as passed. Installed while the program's globals are built, before main, so that a
// crash in a thread started at load time is seen too.
#include <windows.h>

#include <cstdio>

namespace {

// EX_SOFTWARE: not a status a test program ends with of its own accord.
constexpr UINT crashStatus = 70;

LONG WINAPI reportAndEnd(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    char where[MAX_PATH] = "code that no module holds (unloaded?)";
    HMODULE module = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(rec->ExceptionAddress), &module)) {
        GetModuleFileNameA(module, where, sizeof where);
    }
    // Not through stdio: the crashed thread may hold its lock.
    char line[2 * MAX_PATH];
    const int n = std::snprintf(line, sizeof line, "unhandled exception 0x%08lx at %p in %s (thread %lu)\n",
                                static_cast<unsigned long>(rec->ExceptionCode), rec->ExceptionAddress, where,
                                static_cast<unsigned long>(GetCurrentThreadId()));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, n > 0 ? static_cast<DWORD>(n) : 0, &written, nullptr);
    // No exit handlers: the process is in no state to run them.
    TerminateProcess(GetCurrentProcess(), crashStatus);
    return EXCEPTION_EXECUTE_HANDLER;
}

[[maybe_unused]] const LPTOP_LEVEL_EXCEPTION_FILTER replaced = SetUnhandledExceptionFilter(reportAndEnd);

}  // namespace
