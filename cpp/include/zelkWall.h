///
/// \file    zelkWall.h
/// \brief   The wall around every body that channel access calls (connection, access-rights,
///          exception, completion and monitor handlers): nothing may leave it.
///
/// An exception that crosses back into channel access ends the work of its thread: the circuit
/// is shut down and every channel of that server drops. So the body runs in one try/catch that
/// reports and returns; the report allocates nothing, since the usual exception here is
/// std::bad_alloc.
///
#ifndef ZELK_WALL_H
#define ZELK_WALL_H

#include <cstdio>
#include <exception>

template <typename F>
void zelkCallbackWall(const char* handler, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::printf("%s: exception caught and dropped (%s); the callback's work is incomplete\n", handler, e.what());
        std::fflush(stdout);
    } catch (...) {
        std::printf("%s: unknown exception caught and dropped; the callback's work is incomplete\n", handler);
        std::fflush(stdout);
    }
}

#endif  // ZELK_WALL_H
