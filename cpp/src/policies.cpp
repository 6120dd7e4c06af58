///
/// \file    policies.cpp
/// \brief   Validated setters of the request policies and the monitor description.
///
#include "policies.h"

#include <iostream>

// Checks the kinds of a request policy before storing them and keeps the description of one
// monitor. A refused kind is reported on std::cout and leaves the stored value as it was; the
// setters return no status, so a caller must read the field back to learn the outcome. In
// MonitorPolicy the base type and the DBR class are set separately, in either order, and both
// setters rebuild dbrDataType through dbrTypeOf. The counter defined here is shared by all
// MonitorPolicy objects and gives each default-constructed one its id.
unsigned int MonitorPolicy::idNext = MONITOR_ID_BASE;

// The three kinds are judged independently: a bad `when` does not stop a valid `wait` or `method`
// from being stored.
void ChannelRequestPolicy::setPolicy(ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                                     ZELKNUM::ChannelWaitForResponsePolicyKind wait,
                                     ZELKNUM::ChannelRequestPolicyKind method) {
    // Checked as unsigned so that negative kinds are refused too.
    if (static_cast<unsigned int>(when) > ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT) {
        std::cout << "ERROR in setting ChannelRequestPolicy " << std::endl;
        std::cout << when << " is an INVALID ChannelWhenToFlushSendBufferPolicyKind" << std::endl;
        std::cout << "Sticking to default value ChannelWhenToFlushSendBufferPolicyKind=" << whenKind
                  << std::endl;
    } else {
        whenKind = when;
    }
    if (static_cast<unsigned int>(wait) > ZELKNUM::NO_WAIT) {
        std::cout << "ERROR in setting ChannelRequestPolicy " << std::endl;
        std::cout << wait << " is an INVALID ChannelWaitForResponsePolicyKind" << std::endl;
        std::cout << "Sticking to default value ChannelWaitForRespomsePolicyKind=" << waitKind << std::endl;
    } else {
        waitKind = wait;
    }
    if (static_cast<unsigned int>(method) > ZELKNUM::WITH_CALLBACK_USER_SUPPLIED) {
        std::cout << "ERROR in setting ChannelRequestPolicy " << std::endl;
        std::cout << method << " is an INVALID ChannelRequestPolicyKind" << std::endl;
        std::cout << "Sticking to default value ChannelRequestPolicyKind=" << methodKind << std::endl;
    } else {
        methodKind = method;
    }
    // Tests the stored kinds, not the arguments, so a refused argument is judged by the older
    // value that stayed. The pair is kept; this is a warning only.
    if (methodKind == ZELKNUM::WITHOUT_CALLBACK && waitKind == ZELKNUM::NO_WAIT) {
        std::cout << "WARNING when setting ChannelRequestPolicy " << std::endl;
        std::cout << "waitKind=NO_WAIT does not apply when methodKind=WITHOUT_CALLBACK " << std::endl;
    }
}

void ChannelGetActionWhenMonitorPolicy::setActionKind(ZELKNUM::ChannelGetActionWhenMonitorPolicyKind k) {
    if (k == ZELKNUM::GET_FROM_CACHE || k == ZELKNUM::GET_FROM_IOC) {
        getActionWhenMonitorKind = k;
    } else {
        std::cout << k << " is an INVALID ChannelGetActionWhenMonitorKind" << std::endl;
    }
}

// The counter is raised before use, so the first monitor gets MONITOR_ID_BASE + 1.
MonitorPolicy::MonitorPolicy()
    : dataType(ZELK_NOT_REQUESTED),
      dbrDataType(ZELK_NOT_REQUESTED),
      zelkDbrType(ZELKNUM::DBR_TIME),
      nelem(0),
      mask(DBE_VALUE | DBE_LOG | DBE_ALARM),
      handler(callbackHandlerMonitor),
      cyCallback(nullptr),
      nCyCallbackParameters(1),
      userArgs(nullptr),
      eventID(nullptr),
      status(ECA_NORMAL),
      id(++idNext),
      notifyDeltaMilliSeconds(0),
      lastUpdate(boost::posix_time::min_date_time) {}

chtype MonitorPolicy::dbrTypeOf(long t, ZELKNUM::DBR_TYPE cdt) {
    if (t < DBR_STRING || t > DBR_DOUBLE) {
        return -1;
    }
    switch (cdt) {
    case ZELKNUM::DBR_PRIMITIVE:
        return t;
    case ZELKNUM::DBR_STS:
        // Each DBR class lists the same seven base types in the same order, so adding the first
        // code of the class is enough: DBR_DOUBLE (6) + DBR_STS_STRING (7) gives DBR_STS_DOUBLE
        // (13).
        return t + DBR_STS_STRING;
    case ZELKNUM::DBR_GR:
        return t + DBR_GR_STRING;
    case ZELKNUM::DBR_CTRL:
        return t + DBR_CTRL_STRING;
    default:  // TIME and every class above CTRL
        return t + DBR_TIME_STRING;
    }
}

void MonitorPolicy::setDataType(long dt) {
    // Codes above DBR_CTRL_DOUBLE (34) do not follow the seven-type pattern; 35 would otherwise be
    // folded to 0, a string.
    if (dt > DBR_CTRL_DOUBLE) {
        std::cout << "monitorPolicy FUNNY! " << dt << " is an INVALID DATATYPE! " << std::endl;
        return;
    }
    // Strips the class from the code: 20 (DBR_TIME_DOUBLE) becomes 6 (DBR_DOUBLE). The class then
    // comes from zelkDbrType, not from dt.
    dataType = dt % 7;
    dbrDataType = dbrTypeOf(dataType, zelkDbrType);
}

void MonitorPolicy::setZelkDbrType(ZELKNUM::DBR_TYPE cdt) {
    zelkDbrType = cdt;
    dbrDataType = dbrTypeOf(dataType, zelkDbrType);
}

void MonitorPolicy::print() const {
    const char* dashes = "-------------------------------";
    std::cout << dashes << std::endl;
    std::cout << "Monitor Policy " << std::endl;
    std::cout << dashes << std::endl;
    std::cout << "dbrDataType = " << zelkDbrTypeText(dbrDataType) << std::endl;
    std::cout << "nelem       = " << nelem << std::endl;
    std::cout << "eventID     = " << static_cast<const void*>(eventID) << std::endl;
    std::cout << "monitorID   = " << id << std::endl;
    std::cout << dashes << std::endl;
}
