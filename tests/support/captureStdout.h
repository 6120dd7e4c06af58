///
/// \file    captureStdout.h
/// \brief   Golden-output support for tests: runs a callable with standard output redirected at the
///          file-descriptor level (so std::cout, printf and puts are all caught) and returns what it
///          wrote; plus maskers for the parts of diagnostics that are ours to choose (source line
///          numbers) or that change from run to run (pointers).
///
#ifndef PELMO_TEST_CAPTURE_STDOUT_H
#define PELMO_TEST_CAPTURE_STDOUT_H

#include <cstdio>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace pelmoTest {

/// Runs `fn` and returns everything it wrote to standard output. Exceptions from `fn` propagate
/// after the stream has been restored.
template <typename F>
std::string captureStdout(F&& fn) {
    std::cout.flush();
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    if (tmp == nullptr) {
        throw std::runtime_error("captureStdout: tmpfile failed");
    }
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0 || ::dup2(::fileno(tmp), STDOUT_FILENO) < 0) {
        if (saved >= 0) {
            ::close(saved);
        }
        std::fclose(tmp);
        throw std::runtime_error("captureStdout: cannot redirect stdout");
    }
    auto restore = [&]() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    };
    try {
        std::forward<F>(fn)();
    } catch (...) {
        restore();
        std::fclose(tmp);
        throw;
    }
    restore();
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
        out.append(buf, n);
    }
    std::fclose(tmp);
    return out;
}

/// Replaces the source line number in position lines "<unit><sep><digits>" (sep "/", "//" or ":")
/// by "<LINE>", for each of the given unit names, e.g. "conduit//812//..." -> "conduit//<LINE>//...".
inline std::string maskLineNumbers(const std::string& text, const std::vector<std::string>& units) {
    std::string out = text;
    for (const std::string& u : units) {
        const std::string escaped = std::regex_replace(u, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        out = std::regex_replace(out, std::regex("(" + escaped + ")(//|/|:)([0-9]+)"), "$1$2<LINE>");
    }
    return out;
}

/// Replaces the trailing "/<digits>" line number on lines that start with `label`, e.g. "Source Method/Line   : Connect::open/123" -> ".../<LINE>".
inline std::string maskTrailingLineNumber(const std::string& text, const std::string& label) {
    const std::string escaped = std::regex_replace(label, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_replace(text, std::regex("(^|\n)(" + escaped + "[^\n]*/)([0-9]+)(?=\n|$)"),
                              "$1$2<LINE>");
}

/// Replaces hexadecimal pointers ("0x7ffd1234abcd", as %p and std::ostream print them) by "<PTR>".
inline std::string maskPointers(const std::string& text) {
    return std::regex_replace(text, std::regex("0x[0-9a-fA-F]+"), "<PTR>");
}

}  // namespace pelmoTest

#endif  // PELMO_TEST_CAPTURE_STDOUT_H
