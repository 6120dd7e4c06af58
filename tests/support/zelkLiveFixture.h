///
/// \file    zelkLiveFixture.h
/// \brief   The fixture of the facade's live tests: one ZELK against the test IOC, its channels
///          opened and waited for, all of them closed at the end with the registry left empty;
///          and the open-and-wait of one channel, which the other live fixtures use as well.
///
#ifndef PELMO_TEST_ZELK_LIVE_FIXTURE_H
#define PELMO_TEST_ZELK_LIVE_FIXTURE_H

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "iocHarness.h"
#include "zelk.h"

namespace pelmoTest {

/// Opens one channel through `library` (a Connect or a ZELK) and waits up to 5 s for its first
/// connection; the handle.
template <typename Library>
unsigned int openAndWait(Library& library, const char* name) {
    unsigned int h = 0;
    EXPECT_EQ(ECA_NORMAL, library.open(name, h)) << name;
    EXPECT_TRUE(waitFor([&] { return library.initCallbackComplete(&h, 1); }, std::chrono::milliseconds(5000)))
        << name;
    return h;
}

class ZelkLiveFixture : public ::testing::Test {
protected:
    void TearDown() override {
        TestIoc::instance().resume();  // a test that paused the IOC must not leave it paused
        zelk.terminate();
        EXPECT_TRUE(cs.empty());
    }

    unsigned int open(const char* name) { return openAndWait(zelk, name); }

    /// The channel's value as caget -t prints it, without the line end.
    static std::string caget(const std::string& name) {
        std::string out = TestIoc::instance().tool("caget -t " + name);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
            out.pop_back();
        }
        return out;
    }

    ZELK zelk;
};

}  // namespace pelmoTest

#endif  // PELMO_TEST_ZELK_LIVE_FIXTURE_H
