// The snapshot reader, offline: SplitString, a file as the writer lays it out, and the limits
// and resets that keep one member's data out of the next and every field within its width.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "restorePVGroupXMLParser.h"
#include "zelkXMLHandler.h"

using pelmoTest::captureStdout;

namespace {

typedef std::vector<std::string> Names;

TEST(SplitString, KeepsEveryPieceBetweenSeparatorsEmptyOnesIncluded) {
    // The number of pieces is always one more than the number of separators: the two blanks in "a
    // b" give three pieces, the middle one empty. An empty text therefore gives one empty piece,
    // and a null pointer is treated like an empty text.
    const struct {
        const char* text;
        Names pieces;
    } rows[] = {
        {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}}, {"a ", {"a", ""}},
        {"", {""}},          {"abc", {"abc"}},         {nullptr, {""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(null)");
        EXPECT_EQ(r.pieces, SplitString(r.text, ' '));
    }
    EXPECT_EQ(Names({"1", "2"}), SplitString("1;2", ';'));
}

/// Parses the text as a snapshot file; `out` receives what the handler printed.
bool parse(const std::string& xml, restorePVGroupXMLParser& h, std::string& out) {
    // The process ID in the name keeps test programs that run at the same time from writing to
    // each other's file. Within one process the name is reused, which works because each call
    // removes its file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pelmo-snapshot-" + std::to_string(::getpid()) + ".xml")).string();
    {
        // The stream lives in a block of its own, so the text is flushed and the file closed
        // before parseFile opens it.
        std::ofstream f(path, std::ios::binary);
        f << xml;
    }
    bool ok = false;
    out = captureStdout([&] { ok = zelkXML::parseFile(h, path); });
    std::filesystem::remove(path);
    return ok;
}

// An empty val leaves out the val element altogether, and a null settable leaves out the flag. An
// element that is present but empty must be written by hand, as the test for empty values does.
// The texts are inserted without escaping, so they must not contain characters such as < or &.
std::string member(const std::string& name, const std::string& nelem, const std::string& val, const char* settable) {
    std::string m = "<member><name>" + name + "</name><nelem>" + nelem + "</nelem>";
    if (!val.empty()) {
        m += "<val>" + val + "</val>";
    }
    if (settable != nullptr) {
        m += std::string("<settable>") + settable + "</settable>";
    }
    return m + "<status>1</status></member>\n";
}

// The npv element says 1 however many members follow. Tests with two or 500 stored members still
// pass, so the count in h.group.npv comes from the members read and not from this number.
std::string snapshot(const std::string& members, const std::string& id = "G") {
    return "<config><group id=\"" + id + "\"><npv>1</npv>\n" + members + "</group></config>\n";
}

// Reads exactly nelem entries, so it also checks that the reader filled val for each element it
// counted.
std::vector<std::string> values(const PVDataHolder& m) {
    std::vector<std::string> v;
    for (unsigned int j = 0; j < m.nelem; ++j) {
        v.push_back(m.val[j].str);
    }
    return v;
}

TEST(SnapshotReader, ReadsTheSettableMembersOfAWrittenFileAsStrings) {
    restorePVGroupXMLParser h;
    ASSERT_TRUE(zelkXML::parseFile(h, std::string(PELMO_XML_DIR) + "/snapshot.xml"));
    EXPECT_STREQ("G", h.group.name);
    // This has to stop the test on failure, because the loop below uses npv as the limit for
    // indexing rows, which has six entries.
    ASSERT_EQ(6u, h.group.npv);  // RO is read-only, T's "TRUE" is not "true"
    const struct {
        const char* name;
        Names vals;
    } rows[] = {
        {"AB", {"1.5", "2", "7"}},
        {"E", {"state with blanks"}},  // one element: the text whole
        {"N", {"x"}},                  // nelem 0 reads as 1
        {"M", {"y"}},                  // nelem that is no number reads as 1
        {"F", {"1", "2"}},             // tokens beyond nelem are ignored
        {"ABCD", {"a", "", "b"}},      // every blank separates elements
    };
    for (unsigned int i = 0; i < h.group.npv; ++i) {
        SCOPED_TRACE(rows[i].name);
        const PVDataHolder& m = h.group.pvdata[i];
        EXPECT_STREQ(rows[i].name, m.pv);
        EXPECT_EQ(rows[i].vals, values(m));
        EXPECT_EQ(ZELK_STRING, m.dataType);
    }
}

TEST(SnapshotReader, EachMemberStartsAfreshAndMissingTokensAreEmptyStrings) {
    restorePVGroupXMLParser h;
    std::string out;
    // A read-only member with a value, then a settable one without value, then one without a
    // settable flag after a settable one: nothing carries over.
    ASSERT_TRUE(parse(snapshot(member("RO", "1", "9", "false") + member("NOVAL", "1", "", "true") +
                               member("NOFLAG", "1", "5", nullptr) + member("SHORT", "3", "a", "true")),
                      h, out));
    EXPECT_EQ("", out);
    // Four members go in and two remain: RO is marked false and NOFLAG has no flag, which counts
    // as not settable even right after a settable member.
    ASSERT_EQ(2u, h.group.npv);
    EXPECT_STREQ("NOVAL", h.group.pvdata[0].pv);
    EXPECT_STREQ("", h.group.pvdata[0].val[0].str);
    // Without a val element the type is not set to ZELK_STRING, although the first element can be
    // read and is empty. An empty val element does set the type, as the next test shows.
    EXPECT_NE(ZELK_STRING, h.group.pvdata[0].dataType);
    EXPECT_STREQ("SHORT", h.group.pvdata[1].pv);
    // Three elements were announced and one token was given, so the other two are filled with
    // empty strings.
    EXPECT_EQ(Names({"a", "", ""}), values(h.group.pvdata[1]));
}

TEST(SnapshotReader, EmptyValIsAnEmptyStringOfEveryElement) {
    // The writer gives an empty string as blanks, which the reader drops as text.
    const struct {
        const char* what;
        std::string val;
        const char* nelem;
        Names vals;
    } rows[] = {
        {"blanks", "<val>  </val>", "1", {""}},
        {"nothing", "<val></val>", "1", {""}},
        {"self-closed, two elements", "<val/>", "2", {"", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        restorePVGroupXMLParser h;
        std::string out;
        // The member is put together here by hand because member() would drop an empty val.
        ASSERT_TRUE(parse(snapshot("<member><name>S</name><nelem>" + std::string(r.nelem) + "</nelem>" + r.val +
                                   "<settable>true</settable></member>"),
                          h, out))
            << out;
        ASSERT_EQ(1u, h.group.npv);
        EXPECT_EQ(r.vals, values(h.group.pvdata[0]));
        EXPECT_EQ(ZELK_STRING, h.group.pvdata[0].dataType);
    }
}

TEST(SnapshotReader, LimitsAreRefusedNotCut) {
    std::string full, over;
    // Fills the group with exactly as many settable members as are allowed; over then has one
    // more.
    for (unsigned int i = 0; i < SNAPSHOT_MAX_MEMBERS; ++i) {
        full += member("M" + std::to_string(i), "1", "1", "true");
    }
    over = full + member("ONE_TOO_MANY", "1", "1", "true");
    {
        restorePVGroupXMLParser h;
        std::string out;
        // Members that are not settable do not count towards the limit, so one more of them is
        // accepted after the group is full.
        EXPECT_TRUE(parse(snapshot(full + member("NOT_SETTABLE", "1", "1", "false")), h, out));
        EXPECT_EQ(SNAPSHOT_MAX_MEMBERS, h.group.npv);
    }
    // Most rows go just past a limit. In "a " followed by 40 letters the token is measured alone,
    // not the whole text. An id of 1017 bytes fails because the 7 letters of "Restore" make it
    // 1024, one above 1023.
    const struct {
        const char* what;
        std::string xml;
        const char* says;
    } rows[] = {
        {"501 settable members", snapshot(over), "more than 500 settable members"},
        {"name of 60 bytes", snapshot(member(std::string(60, 'n'), "1", "1", "true")), "channel name of 60 bytes"},
        {"value of 40 bytes", snapshot(member("V", "2", "a " + std::string(40, 'v'), "true")), "value of 40 bytes"},
        {"one value of 40 bytes", snapshot(member("V", "1", std::string(40, 'v'), "true")), "value of 40 bytes"},
        {"id with Restore over 1023", snapshot(member("A", "1", "1", "true"), std::string(1017, 'g')), "group id of 1017"},
        {"negative nelem", snapshot(member("A", "-1", "1", "true")), "element count -1 of A"},
        {"nelem above the cap", snapshot(member("A", "1000001", "1", "true")), "element count 1000001 of A"},
        {"text before the group", "<config>early<group id=\"G\"></group></config>", "text before the group"},
        {"member before the group", "<config>" + member("A", "1", "1", "true") + "</config>", "a member before the group"},
        {"second group", "<config><group id=\"G\"></group><group id=\"H\"></group></config>", "a second group"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        restorePVGroupXMLParser h;
        std::string out;
        EXPECT_FALSE(parse(r.xml, h, out));
        // Position 0 requires the refusal to be the first thing printed, with the reason directly
        // after the prefix.
        EXPECT_EQ(0u, out.find(std::string("SNAPSHOT FILE REFUSED: ") + r.says)) << out;
    }
    // 1016 bytes of id leave room for "Restore" within the 1023 characters of a group name.
    restorePVGroupXMLParser h;
    std::string out;
    EXPECT_TRUE(parse(snapshot(member("A", "1", "1", "true"), std::string(1016, 'g')), h, out));
}

TEST(SnapshotReader, UnknownElementsFailThePlainlyIgnoredOnesDoNot) {
    restorePVGroupXMLParser h;
    std::string out;
    // Element names match without regard to case or the zelk: prefix, as Config and zelk:GROUP are
    // accepted like config and group. description, statusGroup and rule are skipped and do not
    // disturb the member.
    EXPECT_TRUE(parse("<Config><zelk:GROUP id=\"G\"><description>d</description><statusGroup>1</statusGroup>"
                      "<member><name>A</name><rule>true</rule><settable>true</settable></member>"
                      "</zelk:GROUP></Config>",
                      h, out));
    EXPECT_EQ(1u, h.group.npv);
    restorePVGroupXMLParser bad;
    // An element the reader does not know makes the parse fail without a refusal message. parse()
    // overwrites out, so the check for empty text concerns this second call.
    EXPECT_FALSE(parse(snapshot("<member><comment>x</comment></member>"), bad, out));
    EXPECT_EQ("", out);
}

}  // namespace
