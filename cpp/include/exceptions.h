///
/// \file    exceptions.h
/// \brief   Records that describe a channel or group that could not be set up, and the exceptions
///          that carry them. Ordinary failures are status codes; these are thrown only where a
///          channel, an alias, a group or the channel-access context cannot be set up.
///
#ifndef ZELK_EXCEPTIONS_H
#define ZELK_EXCEPTIONS_H

#include <exception>
#include <string>
#include <utility>

#include "defines.h"
#include "zelkDataTypes.h"

/// A channel that could not be set up.
struct ZELKException_pv {
    char pv[PVNAME_SIZE] = {};
    char pvAlias[PVNAME_SIZE] = {};
    unsigned int handle = 0;
    ZELK_DATATYPE dataTypeNative = ZELK_TYPENOTCONN;
    std::string dataTypeNativeText;
    int statusCode = 0;
    std::string statusCodeText;
    std::string statusMessage;
    std::string source;
    unsigned int ln = 0;
};

/// A group that could not be set up.
struct ZELKException_group {
    char groupName[PVNAME_SIZE] = {};
    unsigned int groupHandle = 0;
    int statusCode = 0;
    std::string statusCodeText;
    std::string statusMessage;
    std::string source;
    unsigned int ln = 0;
};

/// A channel (or an alias) could not be opened; `pvEx` is filled by the thrower.
class ZELKException_open : public std::exception {
public:
    std::string ewhat;
    ZELKException_pv pvEx;

    ZELKException_open() {}
    ZELKException_open(std::string what) : ewhat(std::move(what)) {}
    ZELKException_open(const ZELKException_open&) = default;
    ZELKException_open(ZELKException_open&&) = default;
    ZELKException_open& operator=(const ZELKException_open&) = default;
    ZELKException_open& operator=(ZELKException_open&&) = default;
    virtual ~ZELKException_open() noexcept {}
    virtual const char* what() const noexcept { return ewhat.c_str(); }
};

/// The channel-access context could not be created.
class ZELKException_init : public std::exception {
public:
    virtual ~ZELKException_init() noexcept {}
    virtual const char* what() const noexcept {
        return "ZELKException_init: \nChannel Access Error: ECA_ALLOCMEM when calling ca_context_create";
    }
};

/// A group could not be opened; `groupEx` is filled by the thrower.
class ZELKException_groupOpen : public std::exception {
public:
    std::string ewhat;
    ZELKException_group groupEx;

    ZELKException_groupOpen() : ewhat("ZELKException_groupOpen exception: Could not establish link to group") {}
    ZELKException_groupOpen(std::string what) : ewhat(std::move(what)) {}
    ZELKException_groupOpen(const ZELKException_groupOpen&) = default;
    ZELKException_groupOpen(ZELKException_groupOpen&&) = default;
    ZELKException_groupOpen& operator=(const ZELKException_groupOpen&) = default;
    ZELKException_groupOpen& operator=(ZELKException_groupOpen&&) = default;
    virtual ~ZELKException_groupOpen() noexcept {}
    virtual const char* what() const noexcept { return ewhat.c_str(); }
};

#endif  // ZELK_EXCEPTIONS_H
