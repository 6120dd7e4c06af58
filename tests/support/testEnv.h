///
/// \file    testEnv.h
/// \brief   The process environment as tests set it, in the form each platform has (Windows has
///          no setenv or unsetenv). Channel access reads it when a context is made.
///
#ifndef PELMO_TEST_ENV_H
#define PELMO_TEST_ENV_H

#include <cstdlib>

namespace pelmoTest {

/// Sets `name` to `value` in this process's environment.
inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

/// Removes `name` from this process's environment.
inline void unsetEnv(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

}  // namespace pelmoTest

#endif  // PELMO_TEST_ENV_H
