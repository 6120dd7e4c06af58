// Snapshots against the test IOC: a writable and a read-only member are saved with their access, a
// member never connected with its status while the others are read, the restore writes the
// writable one through a temporary group that it removes again, markup and 17-digit doubles come
// back exactly, and file names carry the local time.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "testEnv.h"
#include "zelk.h"

using pelmoTest::captureStdout;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

const char* const kWritable = "pelmoTest:double";
const char* const kReadOnly = "pelmoTest:readonly";
const char* const kText = "pelmoTest:string";

// An unreadable path yields an empty string rather than an error, so it shows up as a failed text
// search in the caller.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own ZELK, but the group list PVGroupV and the environment variable are
// process-wide, so SetUp and TearDown have to reset them around every test.
class SnapshotLive : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs apart. Tests within one process share the name, so
        // TearDown must empty it or the file counts of the next test would be wrong.
        dir = std::filesystem::temp_directory_path() / ("pelmo-sar-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        pelmoTest::setEnv(ZELK_SAR_PATH_VARIABLE, dir.string().c_str());
        // A test counts the entries of this global list, so groups left by an earlier test must
        // not be in it.
        PVGroupV.clear();
    }
    void TearDown() override {
        captureStdout([&] { z.terminate(); });
        pelmoTest::unsetEnv(ZELK_SAR_PATH_VARIABLE);
        // With an error code, remove_all reports a failed removal without throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Defines and opens the group, then polls until it is usable. The checks are EXPECTs because
    // the function returns a value, so after a failure the caller still receives the handle,
    // possibly 0.
    unsigned int openGroup(const char* name, std::vector<std::string> members) {
        EXPECT_EQ(ECA_NORMAL, z.groupDefine(name, members));
        unsigned int gh = 0;
        int st = 0;
        const std::string out = captureStdout([&] { st = z.groupOpen(name, gh); });
        EXPECT_EQ(ECA_NORMAL, st) << out;
        PVGroup pg;
        // The comma operator drops the captured text, so the polled condition is the group status
        // alone; 1 must appear within 10 s.
        EXPECT_TRUE(waitFor([&] { return captureStdout([&] { z.groupAttach(gh, pg); }), pg.statusGroup == 1; }, 10s));
        return gh;
    }
    /// The current values of the group's members, read through the group.
    PVGroup read(unsigned int gh) {
        PVGroup pg;
        int st = 0;
        const std::string out = captureStdout([&] { st = z.groupGet(gh, pg); });
        EXPECT_EQ(ECA_NORMAL, st) << out;
        return pg;
    }
    // Returns the status as well as checking it, so that a caller can stop the test with ASSERT
    // when a value was not set.
    int write(unsigned int gh, PVGroup& pg) {
        int st = 0;
        const std::string out = captureStdout([&] { st = z.groupSet(gh, pg); });
        EXPECT_EQ(ECA_NORMAL, st) << out;
        return st;
    }
    std::vector<std::string> snapshots() const {
        std::vector<std::string> v;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            v.push_back(e.path().string());
        }
        // Directory iteration has no defined order; sorting makes the positions repeatable.
        std::sort(v.begin(), v.end());
        return v;
    }

    ZELK z;
    std::filesystem::path dir;
};

TEST_F(SnapshotLive, RestoreWritesTheWritableMembersExactlyAndRemovesItsTemporaryGroup) {
    const double saved = 1.2345678901234567e-10;
    pelmoTest::TestIoc::instance().tool(std::string("caput -t ") + kText + " '<a&b>'");
    const unsigned int gh = openGroup("G", {kWritable, kReadOnly, kText});
    const unsigned int wh = openGroup("W", {kWritable, kText});  // the writable two, for setting values
    // Reading first fills both members, so changing only the double writes the text back as it
    // was.
    PVGroup pw = read(wh);
    pw.pvdata[0].val[0].d = saved;  // a value no caput text would carry exactly
    ASSERT_EQ(ECA_NORMAL, write(wh, pw));

    // The file name resolves whole seconds, so the time it carries must lie between these two
    // readings, ends included.
    const std::time_t before = std::time(nullptr);
    PVGroup pg;
    PVGroup snap;
    // Only handle and name are set; the values expected in the file must therefore be fetched by
    // the snapshot itself.
    snap.groupHandle = gh;
    snap.setName("G");
    int st = 0;
    captureStdout([&] { st = z.snapshot2XML(snap); });
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(ECA_NORMAL, st);
    std::vector<std::string> files = snapshots();
    ASSERT_EQ(1u, files.size());
    std::smatch m;
    const std::string base = std::filesystem::path(files[0]).filename().string();
    ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(G_(\d+)_(\d+)_(\d+)_(\d+):(\d+):(\d+)\.xml)"))) << base;
    std::tm t{};
    // std::tm counts years from 1900 and months from 0: year 2000 is stored as 100 and month 3 as
    // 2.
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    // A negative value lets mktime work out daylight saving time. A fixed 0 would move the result
    // by an hour in summer and break the bounds below.
    t.tm_isdst = -1;
    const std::time_t named = std::mktime(&t);
    EXPECT_LE(before, named);
    EXPECT_GE(after, named);

    const std::string doc = readFile(files[0]);
    // The longest name, pelmoTest:readonly, has 18 characters and this one 16, so two padding
    // blanks and one separator precede the tag.
    EXPECT_NE(std::string::npos, doc.find(" pelmoTest:double   </zelk:name>")) << doc;  // padded to the longest
    // The last digit differs from the literal above, 8 for 7, yet both texts name the same double:
    // neighbouring doubles here are about 2.6e-26 apart, more than one unit of the 17th digit.
    EXPECT_NE(std::string::npos, doc.find("1.2345678901234568e-10 </zelk:val><zelk:settable> true")) << doc;
    EXPECT_NE(std::string::npos, doc.find("</zelk:val><zelk:settable> false")) << doc;
    EXPECT_NE(std::string::npos, doc.find("&lt;a&amp;b&gt;")) << doc;

    // A second snapshot within the same second keeps the first.
    captureStdout([&] { z.snapshot2XML(snap); });
    EXPECT_EQ(2u, snapshots().size());

    // Both writable members are moved away from their saved values; otherwise a restore that wrote
    // nothing would pass.
    pw = read(wh);
    pw.pvdata[0].val[0].d = 7;
    zelkBounds::copyBounded(pw.pvdata[1].val[0].str, MAX_STRING_SIZE, "changed");
    ASSERT_EQ(ECA_NORMAL, write(wh, pw));
    // Reading through G shows that the change made through W arrived before the restore has to
    // undo it.
    EXPECT_EQ(7.0, read(gh).pvdata[0].val[0].d);

    std::string out;
    out = captureStdout([&] { st = z.restoreFromXML(files[0].c_str()); });
    EXPECT_EQ(ECA_NORMAL, st) << out;
    EXPECT_FALSE(z.isGroup("GRestore"));
    ASSERT_EQ(2u, PVGroupV.size());  // G and W alone
    pg = read(gh);
    // The comparison is exact on purpose, since a tolerance would hide digits lost in the file.
    EXPECT_EQ(saved, pg.pvdata[0].val[0].d);
    EXPECT_STREQ("<a&b>", pg.getPVData(2).getAsString(0).c_str());
}

TEST_F(SnapshotLive, MemberNeverConnectedIsSavedWithItsStatusAndOnlyTheReadWritableMemberIsRestored) {
    pelmoTest::TestIoc::instance().tool(std::string("caput ") + kWritable + " 6.5");
    const char* const kNowhere = "pelmoTest:nowhere";
    // openGroup is not used because it insists on a group status of 1; here only the two existing
    // members are waited for.
    ASSERT_EQ(ECA_NORMAL, z.groupDefine("N", std::vector<std::string>{kWritable, kNowhere, kReadOnly}));
    unsigned int gh = 0;
    captureStdout([&] { z.groupOpen("N", gh); });
    // Looks the handle up by name within this group on every poll, so the flag is always current.
    const auto connected = [&](const char* pv) {
        ChannelRegalia facts;
        z.handleHelper.getChannelRegalia(z.handleHelper.getHandleFromPVWithinGroup(pv, gh), facts);
        return facts.connectFlag;
    };
    ASSERT_TRUE(waitFor([&] { return connected(kWritable) && connected(kReadOnly); }, 10s));

    PVGroup snap;  // a fresh record: the others are read although one member never connected
    snap.groupHandle = gh;
    snap.setName("N");
    int st = 0;
    std::string out = captureStdout([&] { st = z.snapshot2XML(snap); });
    // The absent member decides the returned status, but the file must still be written.
    EXPECT_EQ(IZELK_CS_NEVER_CONN, st) << out;
    const std::vector<std::string> files = snapshots();
    ASSERT_EQ(1u, files.size()) << out;
    const std::string doc = readFile(files[0]);
    EXPECT_NE(std::string::npos, doc.find("<zelk:val> 6.5 </zelk:val><zelk:settable> true </zelk:settable>"
                                          "<zelk:status> 1 </zelk:status>"))
        << doc;
    EXPECT_NE(std::string::npos, doc.find(std::string(kNowhere) + "  </zelk:name>")) << doc;
    // Two members are saved as not settable, and the status tells them apart: 600 for the absent
    // one, 1 for the read-only one.
    EXPECT_NE(std::string::npos, doc.find("<zelk:settable> false </zelk:settable><zelk:status> 600 </zelk:status>"))
        << doc;
    EXPECT_NE(std::string::npos, doc.find("<zelk:settable> false </zelk:settable><zelk:status> 1 </zelk:status>"))
        << doc;

    // Moves the value off the saved 6.5, so that seeing 6.5 again proves the restore wrote it.
    pelmoTest::TestIoc::instance().tool(std::string("caput ") + kWritable + " 7");
    out = captureStdout([&] { st = z.restoreFromXML(files[0].c_str()); });
    EXPECT_EQ(ECA_NORMAL, st) << out;
    // caget is a separate client, so this checks the record in the IOC and not a value held by z;
    // its output ends with a newline.
    EXPECT_TRUE(waitFor([&] { return pelmoTest::TestIoc::instance().tool(std::string("caget -t ") + kWritable) == "6.5\n"; },
                        5s));
    EXPECT_FALSE(z.isGroup("NRestore"));
}

TEST_F(SnapshotLive, EmptyStringMemberRestoresEmpty) {
    pelmoTest::TestIoc::instance().tool(std::string("caput -t ") + kText + " ''");
    const unsigned int gh = openGroup("S", {kText});
    PVGroup snap;
    snap.groupHandle = gh;
    snap.setName("S");
    int st = 0;
    captureStdout([&] { st = z.snapshot2XML(snap); });
    ASSERT_EQ(ECA_NORMAL, st);
    const std::vector<std::string> files = snapshots();
    ASSERT_EQ(1u, files.size());

    PVGroup pg = read(gh);
    // A non-empty text must be in place first, so that the empty result can only come from the
    // restore writing an empty string instead of skipping it.
    zelkBounds::copyBounded(pg.pvdata[0].val[0].str, MAX_STRING_SIZE, "newer");
    ASSERT_EQ(ECA_NORMAL, write(gh, pg));
    const std::string out = captureStdout([&] { st = z.restoreFromXML(files[0].c_str()); });
    EXPECT_EQ(ECA_NORMAL, st) << out;
    EXPECT_STREQ("", read(gh).getPVData(0).getAsString(0).c_str());
}

}  // namespace
