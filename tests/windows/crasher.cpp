// A Windows program that crashes on purpose (a store through a null pointer), in its main thread
// or, given "thread", in a thread of its own: its test passes only when the crash ends it with a
// failing status.
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void crash() {
    std::puts("storing through a null pointer");
    std::fflush(stdout);
    *static_cast<int volatile*>(nullptr) = 1;
    std::puts("still running after the store");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
        std::thread(crash).join();
    } else {
        crash();
    }
    return 0;
}
