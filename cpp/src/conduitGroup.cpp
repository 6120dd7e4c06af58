///
/// \file    conduitGroup.cpp
/// \brief   Construction of the open-group record.
///
#include "conduitGroup.h"

#include <new>

unsigned int ConduitGroup::groupHandleNext = 0;

ConduitGroup::ConduitGroup() {}

ConduitGroup::ConduitGroup(const char* name, ca_client_context* context, CA_SYNC_GID id, unsigned int n,
                           unsigned int* memberHandles)
    : nMember(n),
      ccc(context),
      timeout_sg_pend_io(DEFAULT_TIMEOUT_SG_PEND_IO),
      groupName(name ? name : ""),
      groupID(id),
      mHandle(memberHandles) {
    for (ChannelTimeoutPolicy* p : {&channelTimeoutPolicySGGet, &channelTimeoutPolicySGPut}) {
        p->setSelfGoverningTimeout(true);
        p->setNtries(DEFAULT_PEND_IO_NO_TRIES);
        p->setDeltaTimeout(DEFAULT_PEND_IO_INCREMENT_TIME);
        p->setTimeout(DEFAULT_TIMEOUT_SG_PEND_IO);
        p->setDefaultTimeout(DEFAULT_TIMEOUT_SG_PEND_IO);
    }
    groupHandle = ++groupHandleNext;
    // Value-initialised, then every member takes part.
    mStatus = new int[n ? n : 1]();
    mRule = new bool[n ? n : 1]();
    for (unsigned int i = 0; i < n; ++i) {
        mStatus[i] = ECA_NORMAL;
        mRule[i] = true;
    }
}
