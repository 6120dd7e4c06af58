///
/// \file    zelkPosition.h
/// \brief   The position line that opens a diagnostic block: unit, separator, source line,
///          separator, signature. One helper so the format lives in one place.
///
#ifndef ZELK_POSITION_H
#define ZELK_POSITION_H

#include <iostream>

inline void zelkPositionLine(const char* unit, const char* sep, int line, const char* signature) {
    std::cout << unit << sep << line << sep << signature << std::endl;
}

/// The position line of the current source line.
#define ZELK_POSITION(unit, sep, signature) zelkPositionLine((unit), (sep), __LINE__, (signature))

#endif  // ZELK_POSITION_H
