// The golden-output helper itself: it must catch both C and C++ output and mask only what it should.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "captureStdout.h"

// Runs the capture helper on small lambdas and the masking helpers on fixed strings. Capture has
// to return C++ and C output in the order written, and to give stdout back even when the lambda
// throws. Masking may touch only the numbers it was asked for, or real differences would be
// hidden.
TEST(CaptureStdout, CatchesStreamsAndStdioInOrderAndRestoresOnThrow) {
    EXPECT_EQ(pelmoTest::captureStdout([] {
                  std::cout << "a" << std::flush;
                  std::printf("b\n");
                  std::cout << "c" << std::endl;
              }),
              "ab\nc\n");
    EXPECT_THROW(pelmoTest::captureStdout([] {
                     std::cout << "lost" << std::endl;
                     throw std::runtime_error("x");
                 }),
                 std::runtime_error);
    // Capturing again after the throw shows that the redirection was undone and that "lost" did
    // not leak into the next result.
    EXPECT_EQ(pelmoTest::captureStdout([] { std::cout << "again" << std::endl; }), "again\n");
}

TEST(CaptureStdout, MasksLineNumbersOfNamedUnitsAndPointers) {
    // "reconduit" ends in a listed name, so a match must begin at the start of the unit name.
    EXPECT_EQ(pelmoTest::maskLineNumbers("conduit//812//Conduit::x\nzelkConvert/44/get\ntranspose:9: t\n"
                                         "other/12/kept\nreconduit/3/kept\n",
                                         {"conduit", "zelkConvert", "transpose"}),
              "conduit//<LINE>//Conduit::x\nzelkConvert/<LINE>/get\ntranspose:<LINE>: t\nother/12/kept\nreconduit/3/kept\n");
    EXPECT_EQ(pelmoTest::maskTrailingLineNumber("Source Method/Line   : a(b)/123\nStatus Code          : 1017\n",
                                                "Source Method/Line"),
              "Source Method/Line   : a(b)/<LINE>\nStatus Code          : 1017\n");
    EXPECT_EQ(pelmoTest::maskPointers("chid=0x55d0c0ffee12 ok"), "chid=<PTR> ok");
}
