///
/// \file    exceptionsHelper.h
/// \brief   Fills the channel and group exception records from a status code and prints a channel
///          record as a labelled block.
///
#ifndef ZELK_EXCEPTIONS_HELPER_H
#define ZELK_EXCEPTIONS_HELPER_H

#include <string>

#include <cadef.h>

#include "exceptions.h"
#include "zelkDataTypes.h"
#include "zelkStatus.h"

/// Uses its own tables (their cursors move with each lookup): one object per thread.
class ExceptionsHelper {
public:
    ZELKDataTypeCode zelkDataTypeCode;
    ZELKStatus zelkStatus;

    ExceptionsHelper() {}

    /// Names longer than 59 characters are cut. Prints the status's code text and explanation,
    /// a line each.
    ZELKException_pv prepareZELKException_pv(const char* pv, const char* pvAlias, unsigned int handle, chid pCh,
                                             int status, std::string source, unsigned int ln);
    /// Names longer than 59 characters are cut. Prints nothing.
    ZELKException_group prepareZELKException_group(const char* groupName, unsigned int groupHandle, int status,
                                                   std::string source, unsigned int ln);
    void printZELKException_pv(ZELKException_pv& e);
};

#endif  // ZELK_EXCEPTIONS_HELPER_H
