///
/// \file    captureStdout.h
/// \brief   Golden-output support for tests: runs a callable with standard output redirected at the
///          file-descriptor level (so std::cout, printf and puts are all caught) and returns what it
///          wrote; plus maskers for the parts of diagnostics that are ours to choose (source line
///          numbers) or that change from run to run (pointers).
///
#ifndef PELMO_TEST_CAPTURE_STDOUT_H
#define PELMO_TEST_CAPTURE_STDOUT_H

#include <cctype>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <filesystem>
#endif
#include <unistd.h>

namespace pelmoTest {

namespace detail {

/// A scratch file, removed when closed. Windows' tmpfile makes its files in the root of the
/// drive, under names that processes running side by side share; this one is in the temporary
/// folder under a name of this process's own.
inline std::FILE* scratchFile() {
#ifdef _WIN32
    static std::atomic<unsigned> next{0};
    const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                    ("pelmo-capture-" + std::to_string(_getpid()) + "-" + std::to_string(next++));
    return std::fopen(p.string().c_str(), "w+bD");  // D: deleted when closed
#else
    return std::tmpfile();
#endif
}

}  // namespace detail

/// Runs `fn` and returns everything it wrote to standard output. Exceptions from `fn` propagate
/// after the stream has been restored.
template <typename F>
std::string captureStdout(F&& fn) {
    std::cout.flush();
    std::fflush(stdout);
    std::FILE* tmp = detail::scratchFile();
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

/// Runs `f` with its diagnostics captured and returns its result.
template <typename F>
auto quiet(F f) {
    decltype(f()) r{};
    captureStdout([&] { r = f(); });
    return r;
}

namespace detail {
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace detail

/// Replaces the source line number in position lines "<unit><sep><digits>" (sep "/", "//" or ":")
/// by "<LINE>", for each of the given unit names, e.g. "conduit//812//..." -> "conduit//<LINE>//...".
inline std::string maskLineNumbers(const std::string& text, const std::vector<std::string>& units) {
    std::string out = text;
    for (const std::string& u : units) {
        if (u.empty()) {
            continue;
        }
        std::string::size_type at = 0;
        while ((at = out.find(u, at)) != std::string::npos) {
            std::string::size_type p = at + u.size();
            // The unit name must start a word: "connect" is not masked inside "disconnect/5".
            const bool wordStart = at == 0 || !(std::isalnum(static_cast<unsigned char>(out[at - 1])) || out[at - 1] == '_');
            if (wordStart && p < out.size() && (out[p] == '/' || out[p] == ':')) {
                p += (out[p] == '/' && p + 1 < out.size() && out[p + 1] == '/') ? 2 : 1;
                std::string::size_type q = p;
                while (q < out.size() && detail::isDigit(out[q])) {
                    ++q;
                }
                if (q > p) {
                    out.replace(p, q - p, "<LINE>");
                }
            }
            at += u.size();
        }
    }
    return out;
}

/// Replaces the trailing "/<digits>" line number on lines that start with `label`,
/// e.g. "Source Method/Line   : Connect::open/123" -> ".../<LINE>".
inline std::string maskTrailingLineNumber(const std::string& text, const std::string& label) {
    std::string out;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\n', begin);
        const bool hasNewline = end != std::string::npos;
        std::string line = text.substr(begin, hasNewline ? end - begin : std::string::npos);
        if (line.compare(0, label.size(), label) == 0) {
            std::string::size_type q = line.size();
            while (q > 0 && detail::isDigit(line[q - 1])) {
                --q;
            }
            if (q < line.size() && q > 0 && line[q - 1] == '/') {
                line.replace(q, std::string::npos, "<LINE>");
            }
        }
        out += line;
        if (!hasNewline) {
            break;
        }
        out += '\n';
        begin = end + 1;
    }
    return out;
}

/// Replaces hexadecimal pointers ("0x7ffd1234abcd", as %p and std::ostream print them) by "<PTR>".
inline std::string maskPointers(const std::string& text) {
    std::string out;
    std::string::size_type i = 0;
    while (i < text.size()) {
        if (text[i] == '0' && i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            i += 2;
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            out += "<PTR>";
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace pelmoTest

#endif  // PELMO_TEST_CAPTURE_STDOUT_H
