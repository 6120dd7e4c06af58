///
/// \file    exceptionsHelper.cpp
/// \brief   ExceptionsHelper: filling and printing the exception records.
///
#include "exceptionsHelper.h"

#include <iostream>
#include <utility>

#include "zelkBounds.h"

// Builds one error record for a channel and one for a channel group, and prints the channel kind
// to standard output. Both prepare methods cut the names to the width of their fields, look up two
// texts for the same status code and return the record by value. The print method looks nothing
// up: it shows the texts stored at preparation, so changing a code in the record later leaves its
// text stale.
ZELKException_pv ExceptionsHelper::prepareZELKException_pv(const char* pv, const char* pvAlias, unsigned int handle,
                                                           chid pCh, int status, std::string source,
                                                           unsigned int ln) {
    ZELKException_pv e;
    e.handle = handle;
    // Names longer than the field are cut; reading stops at the field width.
    zelkBounds::copyBounded(e.pv, sizeof e.pv, pv, sizeof e.pv);
    zelkBounds::copyBounded(e.pvAlias, sizeof e.pvAlias, pvAlias, sizeof e.pvAlias);

    // The null test comes first because ca_field_type below needs a channel. It also outranks the
    // status: a null channel with EZELK_RULE_FALSE yields ZELK_NO_ACCESS, not ZELK_NOT_REQUESTED.
    if (pCh == nullptr) {
        e.dataTypeNative = ZELK_NO_ACCESS;
    } else if (status == EZELK_RULE_FALSE || status == IZELK_RULE_FALSE) {
        e.dataTypeNative = ZELK_NOT_REQUESTED;
    } else {
        // A channel that is not connected reports -1; anything outside the plain types counts so too.
        const short fieldType = ca_field_type(pCh);
        // The text table holds one entry before and one after the plain types, hence the 2 taken
        // off. Type 6 (DBF_DOUBLE) passes and keeps its number through the cast, while 7 or -1
        // becomes ZELK_TYPENOTCONN.
        e.dataTypeNative =
            (fieldType >= 0 && fieldType < dbf_text_dim - 2) ? static_cast<ZELK_DATATYPE>(fieldType) : ZELK_TYPENOTCONN;
    }
    e.dataTypeNativeText = zelkDataTypeCode.message(e.dataTypeNative);
    e.statusCode = status;

    e.statusCodeText = zelkStatus.csc.message(status);
    e.statusMessage = zelkStatus.csi.message(status);
    // Preparing a channel record also writes these two lines to standard output; the group variant
    // stays silent.
    std::cout << status << " " << e.statusCodeText << std::endl;
    std::cout << status << " " << e.statusMessage << std::endl;

    // The parameter is moved from here, so nothing after this may read it; use e.source instead.
    e.source = std::move(source);
    e.ln = ln;
    return e;
}

ZELKException_group ExceptionsHelper::prepareZELKException_group(const char* groupName, unsigned int groupHandle,
                                                                 int status, std::string source, unsigned int ln) {
    ZELKException_group e;
    zelkBounds::copyBounded(e.groupName, sizeof e.groupName, groupName, sizeof e.groupName);
    e.groupHandle = groupHandle;
    e.statusCode = status;
    e.statusCodeText = zelkStatus.csc.message(status);
    e.statusMessage = zelkStatus.csi.message(status);
    e.source = std::move(source);
    e.ln = ln;
    return e;
}

void ExceptionsHelper::printZELKException_pv(ZELKException_pv& e) {
    // The record's names may come from a caller that filled them directly: read them bounded.
    const std::string pv(e.pv, zelkBounds::boundedLength(e.pv, sizeof e.pv));
    const std::string alias(e.pvAlias, zelkBounds::boundedLength(e.pvAlias, sizeof e.pvAlias));

    std::cout << "------------------------------------" << std::endl;
    std::cout << "ExceptionsHelper::printZELKException_pv" << std::endl;
    std::cout << "------------------------------------" << std::endl;
    std::cout << "Handle               : " << e.handle << std::endl;
    std::cout << "Process Variable (PV): " << pv << std::endl;
    // The contents are compared, not the addresses. An empty alias differs from a non-empty name,
    // so its line still appears, with nothing after the colon.
    if (alias != pv) {
        std::cout << "PV Alias             : " << alias << std::endl;
    }
    std::cout << "PV Native Type       : " << e.dataTypeNative << " (" << e.dataTypeNativeText << ") " << std::endl;
    std::cout << "Status Code          : " << e.statusCode << std::endl;
    std::cout << "Status Message       : " << e.statusCodeText << std::endl;
    std::cout << "Error Description    : " << e.statusMessage << std::endl;
    std::cout << "Source Method/Line   : " << e.source << "/" << e.ln << std::endl;
    std::cout << "------------------------------------" << std::endl;
}
