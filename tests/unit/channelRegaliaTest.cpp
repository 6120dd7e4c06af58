// Channel facts: defaults, state texts, and host names that outlive the text they were set from.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "channelRegalia.h"

namespace {

// Checks the record of facts about a channel through its setters and getters, without connecting
// anything. A new record starts as never connected, and its texts are empty rather than null. The
// later tests are mostly about text ownership: host and class names arrive in buffers that the
// caller may free or leave unterminated, so the record must hold terminated text of its own.
TEST(ChannelRegalia, NewRecordIsNeverConnectedAndDown) {
    ChannelRegalia r;
    EXPECT_EQ(nullptr, r.getChannelID());
    EXPECT_FALSE(r.getConnectFlag());
    EXPECT_STREQ("", r.getHostName());
    EXPECT_EQ("", r.getHostNameAsString());
    EXPECT_EQ("", r.getClassNameAsString());
    EXPECT_EQ(1u, r.getNelem());
    EXPECT_EQ(-1, r.getDataType());
    EXPECT_EQ(0, r.getAccessRead());
    EXPECT_EQ(0, r.getAccessWrite());
    EXPECT_EQ(CA_OP_CONN_DOWN, r.getConnectionState());
    EXPECT_EQ("CA_OP_CONN_DOWN", r.getConnectionStateAsString());
    EXPECT_EQ(IZELK_CS_NEVER_CONN, r.getZelkConnectionState());
    EXPECT_EQ("CHANNEL STATE: IZELK_CS_NEVER_CONN", r.getZelkConnectionStateAsString());
}

// 0 and 8 stand for numbers that are neither the up nor the down state; both get the same fallback
// text.
TEST(ChannelRegalia, ConnectionStateTexts) {
    const struct {
        int state;
        const char* text;
    } rows[] = {{CA_OP_CONN_UP, "CA_OP_CONN_UP"},
                {CA_OP_CONN_DOWN, "CA_OP_CONN_DOWN"},
                {0, "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!"},
                {8, "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!"}};
    ChannelRegalia r;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        r.setConnectionState(row.state);
        EXPECT_EQ(row.text, r.getConnectionStateAsString());
    }
}

// Values are set under one name and read under its synonym, such as setWriteAccess with
// getAccessWrite, so both names must reach the same member.
TEST(ChannelRegalia, SettersAndSynonymsStoreTheirMember) {
    ChannelRegalia r;
    r.setConnectFlag(true);
    r.setDataType(DBF_DOUBLE);
    r.setNelem(2048);
    r.setAccessRead(1);
    r.setWriteAccess(1);
    r.setZelkConnectionState(IZELK_CS_CONN);
    r.setConnectionState(CA_OP_CONN_UP);
    EXPECT_TRUE(r.getConnectFlag());
    EXPECT_EQ(DBF_DOUBLE, r.getDataType());
    EXPECT_EQ(2048u, r.getNelem());
    EXPECT_EQ(1, r.getReadAccess());
    EXPECT_EQ(1, r.getAccessWrite());
    r.setReadAccess(0);
    r.setAccessWrite(0);
    EXPECT_EQ(0, r.getAccessRead());
    EXPECT_EQ(0, r.getWriteAccess());
    EXPECT_EQ(IZELK_CS_CONN, r.getZelkConnectionState());
}

TEST(ChannelRegalia, HostNameIsOwnedSoCopiesOutliveTheSourceText) {
    ChannelRegalia first;
    {
        // Channel access frees its host text when the connection goes away.
        std::unique_ptr<char[]> fromCa(new char[CHANNEL_HOSTNAME_SIZE]);
        std::strcpy(fromCa.get(), "ioc1.example:5064");
        // The buffer is freed at the end of this block, so the checks below would read released
        // memory if only the pointer had been stored.
        first.setHostName(fromCa.get());
    }
    ChannelRegalia copy(first);
    // Giving the source a new host must not change the copy, which goes on holding the earlier
    // text.
    first.setHostName("ioc2.example:5064");
    EXPECT_STREQ("ioc2.example:5064", first.getHostName());
    EXPECT_STREQ("ioc1.example:5064", copy.getHostName());

    ChannelRegalia assigned;
    assigned = copy;
    EXPECT_EQ("ioc1.example:5064", assigned.getHostNameAsString());
    // Records of one server share one text rather than each holding a copy.
    ChannelRegalia sameServer;
    const std::string again = "ioc1.example:5064";
    sameServer.setHostName(again.c_str());
    // Both sides are char pointers, so this compares addresses, not characters. The name was set
    // from a separate string, so equal addresses mean shared storage.
    EXPECT_EQ(copy.getHostName(), sameServer.getHostName());

    first.setHostName(nullptr);
    EXPECT_STREQ("", first.getHostName());

    const std::string tooLong(400, 'h');
    // A text that is too long is cut to leave room for the terminator, not refused.
    first.setHostName(tooLong.c_str());
    EXPECT_EQ(std::string(CHANNEL_HOSTNAME_SIZE - 1, 'h'), first.getHostNameAsString());
}

TEST(ChannelRegalia, ClassNameOfAllFortyBytesIsTerminatedOnSet) {
    dbr_class_name_t fromServer;
    std::memset(fromServer, 'w', sizeof fromServer);  // no terminator
    ChannelRegalia r;
    r.setClassName(fromServer);
    // Setting keeps 39 of the 40 characters and ends them with a terminator. The field filled
    // directly below has none, so all 40 are read.
    EXPECT_EQ(std::string(MAX_STRING_SIZE - 1, 'w'), r.getClassNameAsString());
    EXPECT_EQ(MAX_STRING_SIZE - 1, std::strlen(r.getClassName()));
    r.setClassName("waveform");
    EXPECT_STREQ("waveform", r.getClassName());

    // Written directly, without a terminator, the text is still read within its field.
    std::unique_ptr<ChannelRegalia> heap(new ChannelRegalia);
    std::memset(heap->className, 'x', sizeof heap->className);
    EXPECT_EQ(std::string(MAX_STRING_SIZE, 'x'), heap->getClassNameAsString());
}

}  // namespace
