// Opens a few channels of the demo IOC, prints their values with alarm and time stamp, follows a
// periodically processing channel with a monitor, lists the open channels and closes everything.
#include <chrono>
#include <cstdio>
#include <thread>

#include "PVHolder.h"
#include "connect.h"
#include "global.h"
#include "handleHelper.h"

namespace {

PVDataHolder valueOf(unsigned int handle, unsigned int n = 1) {
    PVDataHolder pvd(n);
    pvd.hasAlarm = true;
    pvd.hasTS = true;
    RegistryLock lock;  // the record's buffers change under this lock on channel-access threads
    auto it = cs.get<by_handle>().find(handle);
    if (it != cs.get<by_handle>().end()) {
        it->getPVDataHolder(pvd);
    }
    return pvd;
}

}  // namespace

int main() {
    Connect zelk;
    if (zelk.init() != ECA_NORMAL) {
        std::printf("no channel-access context\n");
        return 1;
    }
    const char* names[] = {"pelmoTest:double", "pelmoTest:enum16", "pelmoTest:string", "pelmoTest:wfDouble"};
    unsigned int handles[4] = {0, 0, 0, 0};
    zelk.open(names, handles, 4);

    for (unsigned int i = 0; i < 4; ++i) {
        std::printf("--- %s (handle %u)\n", names[i], handles[i]);
        valueOf(handles[i], i == 3 ? 4 : 1).print();
    }

    unsigned int counter = 0, monitorId = 0;
    zelk.open("pelmoTest:counter", counter);
    zelk.monitorStart(counter, monitorId);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("--- pelmoTest:counter through monitor %u\n", monitorId);
    valueOf(counter).print();

    HandleHelper helper;
    helper.printHandles();

    zelk.terminate();
    return 0;
}
