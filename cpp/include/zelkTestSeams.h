///
/// \file    zelkTestSeams.h
/// \brief   For tests only: where a test may replace a channel-access call of the library or ask
///          it to check itself. No program and no other library header includes this; nothing in
///          it changes what a call does unless a test sets it.
///
/// Each setting is an atomic, so a test may set it while the library's threads read it.
///
#ifndef ZELK_TEST_SEAMS_H
#define ZELK_TEST_SEAMS_H

#include <cadef.h>

#include "policies.h"

namespace zelkTestSeams {

/// The channel-access put calls that a record's puts and the many-channel set send through.
struct PutCalls {
    int (*arrayPut)(chtype type, unsigned long count, chid channel, const void* value);
    int (*arrayPutCallback)(chtype type, unsigned long count, chid channel, const void* value, pCallback handler,
                            void* usr);
};
/// Channel access's own put calls.
PutCalls channelAccessPutCalls();
/// The put calls in use.
PutCalls putCalls();
/// Sends every later put through `calls` (channelAccessPutCalls() restores them); the calls
/// replaced.
PutCalls replacePutCalls(const PutCalls& calls);

/// When on, the many-channel get and the put wait compare, at their end, every record's progress
/// mirrors with their fields and count the records that disagree.
void checkMirrorsAtBatchEnd(bool on);
bool checkingMirrors();
unsigned int mirrorMismatches();
void clearMirrorMismatches();
void countMirrorMismatch();

/// Calls `f` with the handle in the consistency check, between its channel-access queries (made
/// without the registry lock) and its write-back, where a callback's write may land; nullptr for
/// none. The call before.
using CheckWindow = void (*)(unsigned int handle);
CheckWindow replaceConsistencyCheckWindow(CheckWindow f);
void inConsistencyCheckWindow(unsigned int handle);

}  // namespace zelkTestSeams

#endif  // ZELK_TEST_SEAMS_H
