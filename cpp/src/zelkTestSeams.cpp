///
/// \file    zelkTestSeams.cpp
/// \brief   The settings of zelkTestSeams.h: channel access's own calls and no checks, until a
///          test says otherwise.
///
#include "zelkTestSeams.h"

#include <atomic>

namespace {

// Holds the settings behind channel-access puts and mirror checks in separate atomics, so threads
// can read and change them without a lock. putCalls hands out the two put functions in use;
// replacePutCalls installs others and returns the former pair, which can be passed back later to
// restore it. The check flag, the mismatch count and the window hook work independently of those
// and start as off, zero and null.
int caArrayPut(chtype type, unsigned long count, chid channel, const void* value) {
    return ca_array_put(type, count, channel, value);
}

int caArrayPutCallback(chtype type, unsigned long count, chid channel, const void* value, pCallback handler,
                       void* usr) {
    return ca_array_put_callback(type, count, channel, value, handler, usr);
}

// constant-initialised: a put may be made while other units' globals are still being built
std::atomic<decltype(zelkTestSeams::PutCalls::arrayPut)> arrayPutInUse{caArrayPut};
std::atomic<decltype(zelkTestSeams::PutCalls::arrayPutCallback)> arrayPutCallbackInUse{caArrayPutCallback};
std::atomic<bool> mirrorsChecked{false};
std::atomic<unsigned int> mismatches{0};
std::atomic<zelkTestSeams::CheckWindow> checkWindow{nullptr};

}  // namespace

namespace zelkTestSeams {

PutCalls channelAccessPutCalls() { return {caArrayPut, caArrayPutCallback}; }

PutCalls putCalls() {
    return {arrayPutInUse.load(std::memory_order_acquire), arrayPutCallbackInUse.load(std::memory_order_acquire)};
}

PutCalls replacePutCalls(const PutCalls& calls) {
    const PutCalls before = putCalls();
    // A null member selects channel access's own call, so putCalls never hands out a null
    // function.
    arrayPutInUse.store(calls.arrayPut != nullptr ? calls.arrayPut : caArrayPut, std::memory_order_release);
    arrayPutCallbackInUse.store(calls.arrayPutCallback != nullptr ? calls.arrayPutCallback : caArrayPutCallback,
                                std::memory_order_release);
    return before;
}

void checkMirrorsAtBatchEnd(bool on) { mirrorsChecked.store(on); }
bool checkingMirrors() { return mirrorsChecked.load(std::memory_order_relaxed); }
unsigned int mirrorMismatches() { return mismatches.load(); }
void clearMirrorMismatches() { mismatches.store(0); }
void countMirrorMismatch() { ++mismatches; }

CheckWindow replaceConsistencyCheckWindow(CheckWindow f) { return checkWindow.exchange(f); }
void inConsistencyCheckWindow(unsigned int handle) {
    // Loaded once into a local, so the pointer tested is the one called even if the hook is
    // replaced in between.
    if (const CheckWindow f = checkWindow.load(std::memory_order_relaxed)) {
        f(handle);
    }
}

}  // namespace zelkTestSeams
