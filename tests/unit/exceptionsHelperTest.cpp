// Exception records: filling from a status code, the printed block, the exception texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "captureStdout.h"
#include "exceptionsHelper.h"
#include "testEnv.h"

namespace {

const std::string kHyphens36(36, '-');

// The body has to end in its own newline, because the closing hyphen rule is appended straight
// after it.
std::string block(const std::string& body) {
    return kHyphens36 + "\nExceptionsHelper::printZELKException_pv\n" + kHyphens36 + "\n" + body + kHyphens36 + "\n";
}

/// A channel-access context with one channel that never connects: searches stay on loopback.
class NeverConnectedChannel : public ::testing::Test {
protected:
    // The environment is set before the context is created because the Channel Access client
    // library reads these variables as it sets the context up; later changes would not redirect
    // the searches. A fatal assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        pelmoTest::setEnv("EPICS_CA_ADDR_LIST", "127.0.0.1");
        pelmoTest::setEnv("EPICS_CA_AUTO_ADDR_LIST", "NO");
        pelmoTest::setEnv("EPICS_CA_SERVER_PORT", "59873");
        ASSERT_EQ(ca_context_create(ca_enable_preemptive_callback), ECA_NORMAL);
        // Creation only queues a search, so ECA_NORMAL is returned even though no server answers
        // and the channel stays unconnected.
        ASSERT_EQ(ca_create_channel("pelmoTest:neverThere", nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch), ECA_NORMAL);
    }
    // The channel is cleared while its context still exists. `ch` is still null when SetUp stopped
    // before the channel was made, hence the check.
    void TearDown() override {
        if (ch != nullptr) {
            ca_clear_channel(ch);
        }
        ca_context_destroy();
    }
    chid ch = nullptr;
};

}  // namespace

TEST(ExceptionsHelper, FillWithoutChannelPrintsCodeTextAndExplanation) {
    ExceptionsHelper eh;
    ZELKException_pv e;
    // The lambda captures by reference, so one call yields both the printed text and the filled
    // record in `e`.
    const std::string out = pelmoTest::captureStdout([&] {
        e = eh.prepareZELKException_pv("SR:PV", "alias", 7, nullptr, EZELK_INVALID_HANDLE, "Connect::open", 123);
    });
    // Filling prints two lines, each led by the numeric code: first the code text, then the
    // explanation, whose trailing space is kept.
    EXPECT_EQ(out, "1017 ZELK ERROR: EZELK_INVALID_HANDLE\n1017 Handle does not exist! \n");
    EXPECT_STREQ(e.pv, "SR:PV");
    EXPECT_STREQ(e.pvAlias, "alias");
    EXPECT_EQ(e.handle, 7u);
    EXPECT_EQ(e.dataTypeNative, ZELK_NO_ACCESS);
    EXPECT_EQ(e.dataTypeNativeText, "DBF_NO_ACCESS");
    EXPECT_EQ(e.statusCode, 1017);
    EXPECT_EQ(e.statusCodeText, "ZELK ERROR: EZELK_INVALID_HANDLE");
    EXPECT_EQ(e.statusMessage, "Handle does not exist! ");
    EXPECT_EQ(e.source, "Connect::open");
    EXPECT_EQ(e.ln, 123u);

    // Without a channel the type is "no access" whatever the status, unknown codes included.
    const std::string unknown = pelmoTest::captureStdout(
        [&] { e = eh.prepareZELKException_pv(nullptr, nullptr, 0, nullptr, EZELK_RULE_FALSE, "s", 1); });
    EXPECT_EQ(e.dataTypeNative, ZELK_NO_ACCESS);
    // Null names are stored as empty strings, so the fields can still be read as C strings.
    EXPECT_STREQ(e.pv, "");
    EXPECT_STREQ(e.pvAlias, "");
    // A code with no known text gets the same fallback, number included, in both text fields.
    pelmoTest::captureStdout([&] { e = eh.prepareZELKException_pv("x", "x", 0, nullptr, 99999, "s", 1); });
    EXPECT_EQ(e.statusCodeText, "INVALID ERROR CODE: 99999");
    EXPECT_EQ(e.statusMessage, "INVALID ERROR CODE: 99999");
}

TEST(ExceptionsHelper, OverlongNamesAreCutToTheField) {
    ExceptionsHelper eh;
    const std::string longName(100, 'n');
    ZELKException_pv e;
    pelmoTest::captureStdout(
        [&] { e = eh.prepareZELKException_pv(longName.c_str(), longName.c_str(), 1, nullptr, 1, "s", 1); });
    // The field holds 60 characters and the last is kept for the terminator, so a 100-character
    // name keeps its first 59.
    EXPECT_EQ(std::string(e.pv), std::string(59, 'n'));
    EXPECT_EQ(std::string(e.pvAlias), std::string(59, 'n'));
    const ZELKException_group g = eh.prepareZELKException_group(longName.c_str(), 2, 1, "s", 1);
    EXPECT_EQ(std::string(g.groupName), std::string(59, 'n'));
}

TEST_F(NeverConnectedChannel, FillReadsTheFieldTypeUnlessTheRuleIsOff) {
    ExceptionsHelper eh;
    ZELKException_pv e;
    // The two rule codes give "not requested" even though a channel is passed. The other codes do
    // ask the channel, which reports "not connected" here, whether or not the status itself
    // concerns the connection.
    const std::pair<int, ZELK_DATATYPE> rows[] = {
        {EZELK_RULE_FALSE, ZELK_NOT_REQUESTED},
        {IZELK_RULE_FALSE, ZELK_NOT_REQUESTED},
        {ECA_TIMEOUT, ZELK_TYPENOTCONN},
        {EZELK_INVALID_HANDLE, ZELK_TYPENOTCONN},
    };
    // The order matters: the check in the loop picks index 0 for ZELK_NOT_REQUESTED and index 1
    // for anything else, so a row with a third type needs a change in both places.
    const char* names[] = {"ZELK_NOT_REQUESTED", "ZELK_TYPENOTCONN"};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        pelmoTest::captureStdout([&] { e = eh.prepareZELKException_pv("p", "p", 1, ch, r.first, "s", 1); });
        EXPECT_EQ(e.dataTypeNative, r.second);
        EXPECT_EQ(e.dataTypeNativeText, names[r.second == ZELK_NOT_REQUESTED ? 0 : 1]);
    }
}

TEST(ExceptionsHelper, PrintedBlock) {
    ExceptionsHelper eh;
    ZELKException_pv e;
    pelmoTest::captureStdout(
        [&] { e = eh.prepareZELKException_pv("SR:PV", "SR:ALIAS", 5, nullptr, 1017, "Connect::open(pv, handle)", __LINE__); });
    // The record was filled with __LINE__, which shifts whenever this file is edited, so the
    // number after the last slash is masked before comparing.
    const std::string withAlias = pelmoTest::maskTrailingLineNumber(
        pelmoTest::captureStdout([&] { eh.printZELKException_pv(e); }), "Source Method/Line");
    // "Status Message" shows the record's statusCodeText, while "Error Description" shows its
    // statusMessage. The native type appears as number and name, followed by a space.
    EXPECT_EQ(withAlias, block("Handle               : 5\n"
                               "Process Variable (PV): SR:PV\n"
                               "PV Alias             : SR:ALIAS\n"
                               "PV Native Type       : 7 (DBF_NO_ACCESS) \n"
                               "Status Code          : 1017\n"
                               "Status Message       : ZELK ERROR: EZELK_INVALID_HANDLE\n"
                               "Error Description    : Handle does not exist! \n"
                               "Source Method/Line   : Connect::open(pv, handle)/<LINE>\n"));

    // Alias equal to the name, or both empty: no alias line.
    pelmoTest::captureStdout([&] { e = eh.prepareZELKException_pv(nullptr, nullptr, 0, nullptr, 1, "src", 9); });
    // For code 1 the description is the Channel Access library's own text, so the expected value
    // is taken from ca_message instead of being written out.
    EXPECT_EQ(pelmoTest::captureStdout([&] { eh.printZELKException_pv(e); }),
              block("Handle               : 0\n"
                    "Process Variable (PV): \n"
                    "PV Native Type       : 7 (DBF_NO_ACCESS) \n"
                    "Status Code          : 1\n"
                    "Status Message       : SUCCESS: IZELK_NORMAL\n"
                    "Error Description    : " + std::string(ca_message(1)) + "\n"
                    "Source Method/Line   : src/9\n"));

    // A name with an alias left empty prints the alias line with nothing after the label.
    pelmoTest::captureStdout([&] { e = eh.prepareZELKException_pv("SR:PV", nullptr, 0, nullptr, 1, "src", 9); });
    const std::string out = pelmoTest::captureStdout([&] { eh.printZELKException_pv(e); });
    EXPECT_NE(out.find("Process Variable (PV): SR:PV\nPV Alias             : \nPV Native Type"), std::string::npos);

    // A record filled by hand without terminators prints no more than its fields.
    ZELKException_pv raw;
    // Both arrays are filled to the last byte, so printing and comparing must stop at the field
    // size. The contents are equal, so no alias line is expected: 60 letters, a newline, then the
    // native type line.
    std::memset(raw.pv, 'p', sizeof raw.pv);
    std::memset(raw.pvAlias, 'p', sizeof raw.pvAlias);
    const std::string rawOut = pelmoTest::captureStdout([&] { eh.printZELKException_pv(raw); });
    EXPECT_NE(rawOut.find("Process Variable (PV): " + std::string(60, 'p') + "\nPV Native Type"), std::string::npos);
}

TEST(ExceptionsHelper, GroupFillPrintsNothing) {
    ExceptionsHelper eh;
    ZELKException_group g;
    // Unlike the process variable fill, which prints two lines, the group fill must leave stdout
    // empty. The checks below rely on `g` being assigned inside this capture.
    EXPECT_EQ(pelmoTest::captureStdout([&] {
                  g = eh.prepareZELKException_group("myGroup", 0, EZELK_HASH_UNIQUEID_EXISTS,
                                                    "Connect::groupOpen(groupName, &groupHandle) ", 77);
              }),
              "");
    EXPECT_STREQ(g.groupName, "myGroup");
    EXPECT_EQ(g.groupHandle, 0u);
    EXPECT_EQ(g.statusCode, 1028);
    EXPECT_EQ(g.statusCodeText, "ZELK ERROR: EZELK_HASH_UNIQUEID_EXISTS");
    EXPECT_EQ(g.statusMessage, "zelkConduit object already inserted (handle exists) ");
    EXPECT_EQ(g.source, "Connect::groupOpen(groupName, &groupHandle) ");
    EXPECT_EQ(g.ln, 77u);
    g = eh.prepareZELKException_group(nullptr, 3, 1, "s", 1);
    EXPECT_STREQ(g.groupName, "");
}

TEST(Exceptions, WhatTextsLiveWithTheException) {
    // The temporary exception lives until the end of the full expression, so the pointer from
    // what() is still valid during the comparison.
    EXPECT_STREQ(ZELKException_groupOpen().what(), "ZELKException_groupOpen exception: Could not establish link to group");
    EXPECT_STREQ(ZELKException_init().what(),
                 "ZELKException_init: \nChannel Access Error: ECA_ALLOCMEM when calling ca_context_create");
    try {
        ZELKException_open e("could not open SR:PV");
        // This is set before the throw because throwing copies `e`; the handler sees the copy, so
        // the record and the text must both survive copying.
        e.pvEx.statusCode = 1021;
        throw e;
    } catch (const std::exception& ex) {
        EXPECT_STREQ(ex.what(), "could not open SR:PV");
        // The handler catches by base reference, which keeps the full object, so the cast can
        // reach pvEx. The assertion after it stops the test before a null pointer is used.
        const auto* open = dynamic_cast<const ZELKException_open*>(&ex);
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->pvEx.statusCode, 1021);
    }
    // Built without a text, this type returns an empty string, not null, which EXPECT_STREQ tells
    // apart. ZELKException_groupOpen has a default sentence instead, which a custom text replaces
    // entirely.
    EXPECT_STREQ(ZELKException_open().what(), "");
    EXPECT_STREQ(ZELKException_groupOpen("custom").what(), "custom");
}
