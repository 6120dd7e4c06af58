// The XML loaders and the group-file writer, offline, on the fixtures of tests/xml: the file
// search, collection and group files (prefixed, mixed-case, malformed, too deep, with a document
// type subset), the writer's bytes and its escaping, and failed writes.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "restorePVGroupXMLParser.h"
#include "testEnv.h"
#include "zelkXML.h"
#include "zelkXMLHandler.h"

using pelmoTest::captureStdout;

namespace {

// The directory comes from the build as a macro, so the fixtures are found wherever the tests are
// started.
const std::string kXmlDir = PELMO_XML_DIR;
typedef std::vector<std::string> Names;

std::string fixture(const std::string& name) { return kXmlDir + "/" + name; }

std::string readFile(const std::string& path) {
    // Binary mode keeps line ends and bytes above 127 as they are in the file, which the
    // byte-exact comparisons need.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive this object; the tests pass a
    // constant. An earlier value is copied in full, because changing the environment may
    // invalidate what getenv returned. had_ keeps "unset" apart from "set to an empty text", so
    // that the destructor restores the right one of the two.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value != nullptr) {
            pelmoTest::setEnv(name, value);
        } else {
            pelmoTest::unsetEnv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            pelmoTest::setEnv(name_, old_.c_str());
        } else {
            pelmoTest::unsetEnv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The loaders put their results into the global lists PVGroupV and deviceCollectionV, not into zx.
// Both are therefore emptied before and after each test, and each test writes into a folder of its
// own.
class XMLFiles : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        // The process id and the test's name together keep tests that run at the same time in
        // several processes out of each other's folders.
        dir = std::filesystem::temp_directory_path() /
              ("pelmo-xml-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        clear();
        // With an error code passed in, a folder that cannot be removed does not throw out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static void clear() {
        PVGroupV.clear();
        deviceCollectionV.clear();
    }
    static Names members(const char* group) {
        Names v;
        // A new object serves as well as zx, since the groups are global. That is what allows this
        // helper to be static.
        ZELKXMLFiles z;
        EXPECT_EQ(1, z.groupMemberList(group, v)) << group;
        return v;
    }
    std::string scratch(const std::string& name) const { return (dir / name).string(); }

    ZELKXMLFiles zx;
    std::filesystem::path dir;
};

// --- file search -------------------------------------------------------------------------------------

TEST_F(XMLFiles, SearchTakesTheNameAsGivenElseTheVariablesDirectory) {
    // The name is tried as given first, then behind the variable's directory. "tried" holds that
    // second path even when the first one was found, as the first row shows. An unset variable
    // stands for ".", while an empty one adds nothing before the slash, so "groups.xml" becomes
    // "/groups.xml". In the last row the name exists but is a directory, so the search moves on
    // and fails.
    const struct {
        const char* what;
        const char* variable;  // null: unset
        std::string name;
        bool found, asGiven;
        std::string tried;
    } rows[] = {
        {"as given, variable unset", nullptr, fixture("groups.xml"), true, true, "./" + fixture("groups.xml")},
        {"through the directory", kXmlDir.c_str(), "groups.xml", true, false, kXmlDir + "/groups.xml"},
        {"variable empty: the root", "", "groups.xml", false, false, "/groups.xml"},
        {"variable unset: the current directory", nullptr, "groups.xml", false, false, "./groups.xml"},
        {"a directory is not a file", kXmlDir.c_str(), kXmlDir, false, false, kXmlDir + "/" + kXmlDir},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
#ifdef _WIN32
        if (r.variable != nullptr && r.variable[0] == '\0') {
            continue;  // Windows keeps no empty variable: setting one to "" removes it
        }
#endif
        ScopedEnv env(ZELK_XML_PATH_VARIABLE, r.variable);
        const zelkXML::FileSearch s = zelkXML::findFile(r.name, ZELK_XML_PATH_VARIABLE);
        EXPECT_EQ(r.found, s.found);
        EXPECT_EQ(r.asGiven, s.asGiven);
        EXPECT_EQ(r.tried, s.tried);
        // Tells an empty variable from an unset one, which the path alone would not explain.
        EXPECT_EQ(r.variable != nullptr, s.variableSet);
    }
}

TEST_F(XMLFiles, NotFoundLinesOfEachLoaderNameThePathAndTheVariable) {
    // An entry is put in so that the final check would notice a failed load clearing the list.
    deviceCollectionV.resize(1);
    {
        // The enclosing block ends this object's life, and so restores the variable, before the
        // second half of the test sets it to a directory.
        ScopedEnv env(ZELK_XML_PATH_VARIABLE, nullptr);
        int st = 0;
        std::string out = captureStdout([&] { st = zx.loadCollectionsFromXML("none.xml"); });
        EXPECT_EQ(EZELK_LOAD_COLLECTION, st);
        EXPECT_EQ("zelkXML//59//ZELK::loadCollectionsFromXML(char * collectionFile)\n"
                  "envS=./none.xml\n"
                  "COLLECTION FILE none.xml NOT FOUND \n"
                  "IN THE CURRENT (OR GIVEN) DIRECTORY\n"
                  "OPTIONAL ENVIRONMENT VARIABLE ZELK_XML_PATH IS UNDEFINED\n",
                  out);
        out = captureStdout([&] { st = zx.loadGroupsFromXML("none.xml"); });
        EXPECT_EQ(EZELK_LOAD_GROUP, st);
        EXPECT_EQ("zelkXML//135//ZELK::loadGroupsFromXML(char * groupFile)\n"
                  "GROUP FILE none.xml NOT FOUND \n"
                  "NEITHER IN THE CURRENT (OR GIVEN) DIRECTORY\n"
                  "OPTIONAL ENVIRONMENT VARIABLE ZELK_XML_PATH IS UNDEFINED\n",
                  out);
    }
    ScopedEnv env(ZELK_XML_PATH_VARIABLE, "/cfg");
    std::string out = captureStdout([&] { zx.loadCollectionsFromXML("none.xml"); });
    // With the variable set, the last lines name its directory in place of saying it is undefined;
    // the status returned stays the same kind of failure.
    EXPECT_EQ("zelkXML//59//ZELK::loadCollectionsFromXML(char * collectionFile)\n"
              "envS=/cfg/none.xml\n"
              "COLLECTION FILE none.xml NOT FOUND \n"
              "IN THE CURRENT (OR GIVEN) DIRECTORY\n"
              "NOR IN ZELK_XML_PATH/=\n/cfg\n",
              out);
    out = captureStdout([&] { zx.loadGroupsFromXML("none.xml"); });
    EXPECT_EQ("zelkXML//135//ZELK::loadGroupsFromXML(char * groupFile)\n"
              "GROUP FILE none.xml NOT FOUND \n"
              "NEITHER IN THE CURRENT (OR GIVEN) DIRECTORY\n"
              "NOR IN ZELK_XML_PATH/=\n/cfg\n",
              out);
    EXPECT_EQ(1u, deviceCollectionV.size());  // unchanged
    EXPECT_TRUE(PVGroupV.empty());
}

// --- collection files -------------------------------------------------------------------------------

TEST_F(XMLFiles, CollectionFileReplacesTheListWithDefaultsForWhatIsMissing) {
    // This collection must be gone afterwards: a successful load replaces the list and does not
    // add to it.
    zx.collectionDefine("EARLIER", Names{"X"});
    int st = 0;
    std::string out = captureStdout([&] { st = zx.loadCollectionsFromXML(fixture("collections.xml").c_str()); });
    EXPECT_EQ(1, st);
    EXPECT_EQ("zelkXML//78//ZELK::loadCollectionsFromXML(char * collectionFile)\n"
              " COLLECTION LOADED FROM CURRENT (OR GIVEN) DIRECTORY\n",
              out);
    ASSERT_EQ(2u, deviceCollectionV.size());
    const deviceCollection& c = deviceCollectionV[0];
    EXPECT_EQ("BPMS", c.name);
    EXPECT_EQ("beam position monitors", c.description);
    EXPECT_EQ(Names({"X", "Y", "Y"}), c.attributes);  // an empty attribute repeats the last one
    EXPECT_EQ(Names({"BPM1", "BPM2", "BPM3", "BPM4", "BPM5"}), c.getMembers());
    // Positions that are no finite number must end as 0, so they are gathered from the members and
    // compared in one go.
    std::vector<float> positions;
    for (const collectionMember& m : c.cMembers) {
        positions.push_back(m.devicePosition);
    }
    EXPECT_EQ((std::vector<float>{1.5f, 0.25f, 0.0f, 0.0f, 0.0f}), positions);  // "far", "nan", none: 0

    const deviceCollection& s = deviceCollectionV[1];
    EXPECT_EQ(" SPACED ", s.name);  // the id untrimmed: the trimming lookups never find it
    EXPECT_FALSE(zx.isCollection(" SPACED "));
    EXPECT_EQ("collection of devices", s.description);
    EXPECT_EQ(Names({"Q&1"}), s.getMembers());
    EXPECT_EQ(-2.0f, s.cMembers[0].devicePosition);

    ScopedEnv env(ZELK_XML_PATH_VARIABLE, kXmlDir.c_str());
    // Emptied first, so that the two collections counted below can only come from this second
    // load.
    deviceCollectionV.clear();
    out = captureStdout([&] { st = zx.loadCollectionsFromXML("collections.xml"); });
    EXPECT_EQ(1, st);
    EXPECT_EQ("", out);  // found through the directory: no message
    EXPECT_EQ(2u, deviceCollectionV.size());
}

TEST_F(XMLFiles, CollectionFileWithAnUnknownElementOrMalformedKeepsTheOldList) {
    zx.collectionDefine("KEPT", Names{"X"});
    for (const char* f : {"collectionsComment.xml", "malformed.xml"}) {
        SCOPED_TRACE(f);
        int st = 0;
        const std::string out = captureStdout([&] { st = zx.loadCollectionsFromXML(fixture(f).c_str()); });
        EXPECT_EQ(EZELK_LOAD_COLLECTION, st);
        // The message appears as soon as the file is found, before its contents are accepted, so
        // it is no sign of success. Cutting after the first newline drops the position line.
        EXPECT_EQ(" COLLECTION LOADED FROM CURRENT (OR GIVEN) DIRECTORY\n", out.substr(out.find('\n') + 1));
        ASSERT_EQ(1u, deviceCollectionV.size());
        EXPECT_EQ("KEPT", deviceCollectionV[0].name);
    }
}

// --- group files ------------------------------------------------------------------------------------

TEST_F(XMLFiles, GroupFileExpandsCollectionsBeforeNamesAndSkipsWhatCannotBeDefined) {
    // The group file refers to CD by name, so CD must exist before the load. A group expands into
    // one member per device and attribute: D1 and D2 with X give "D1:X" and "D2:X".
    zx.collectionDefine("CD", Names{"D1", "D2"});
    int st = 0;
    const std::string out = captureStdout([&] { st = zx.loadGroupsFromXML(fixture("groups.xml").c_str()); });
    EXPECT_EQ(1, st);
    // "P", given by name, comes after the expanded devices.
    EXPECT_EQ(Names({"D1:X", "D2:X", "P"}), members("G1"));
    EXPECT_EQ(Names({"D1:Y", "D2:Y"}), members("G2"));
    EXPECT_EQ(Names({"A", "A"}), members("G3"));  // a member without a name repeats the last name
    EXPECT_FALSE(zx.isGroup("EMPTY"));
    Names all;
    zx.groupList(all);
    EXPECT_EQ(Names({"G1", "G2", "G3"}), all);

    // The status texts are fetched from the library, so this test fixes the layout and order of
    // the output but not the wording of each status.
    ZELKStatus text;
    const std::string at = "//ZELK::loadGroupsFromXML(char * groupFile)\n";
    // One refused entry: its position line, what was refused, the status block, how loading goes on.
    auto refused = [&](const char* line, const char* what, const char* codeName, int code, const char* goingOn) {
        return std::string("zelkXML//") + line + at + what + "------------------------------------\n" +
               "ZELK ERROR: " + codeName + "\n" + text.message(code) + "\n------------------------------------\n" +
               goingOn;
    };
    const std::string noCollection =
        refused("210", "FAILED TO LOAD COLLECTION WITH NAME(ID) NOPE\nAS COLLECTION WITH THIS NAME DOES NOT EXIST \n",
                "EZELK_UNKNOWN_COLLECTION", EZELK_UNKNOWN_COLLECTION,
                "WE CONTINUE LOADING GROUP WITH ANY REMAINING COLLECTIONS \n");
    // The order of the blocks is the order in which entries are handled. The missing collection
    // NOPE is reported twice, once before the second G1 is refused and once just before EMPTY is
    // dropped for want of members.
    EXPECT_EQ("zelkXML//155" + at + " GROUPS LOADED FROM CURRENT (OR GIVEN) DIRECTORY\n" + noCollection +
                  refused("183", "FAILED TO LOAD GROUP WITH NAME(ID) G1\nAS GROUP WITH THIS NAME ALREADY EXISTS \n",
                          "EZELK_GROUP_PREV_DEF", EZELK_GROUP_PREV_DEF,
                          "WE CONTINUE WITH LOADING ANY REMAINING GROUPS \n") +
                  noCollection + "GROUP EMPTY NOT DEFINED AS IT HAS NO MEMBERS! \n",
              out);

    // Loading again skips every group the first load defined.
    const std::string again = captureStdout([&] { st = zx.loadGroupsFromXML(fixture("groups.xml").c_str()); });
    // Refused groups do not fail the load: nothing new is defined, yet the status is 1.
    EXPECT_EQ(1, st);
    EXPECT_EQ(3u, PVGroupV.size());
}

// Groups are defined only after the whole file has parsed, so a file that breaks off leaves no
// group behind. Of the three failures, text in a wrong place is the one that prints a message of
// its own.
TEST_F(XMLFiles, GroupFileThatDoesNotParseDefinesNothing) {
    const struct {
        const char* file;
        const char* printed;
    } rows[] = {
        {"groupsUnknownElement.xml", ""},
        {"groupsUnexpectedText.xml", "Unexpected state in loadGroupXMLParser::characters: 'stray text'\n"},
        {"malformed.xml", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        int st = 0;
        const std::string out = captureStdout([&] { st = zx.loadGroupsFromXML(fixture(r.file).c_str()); });
        EXPECT_EQ(EZELK_LOAD_GROUP, st);
        EXPECT_EQ(std::string(" GROUPS LOADED FROM CURRENT (OR GIVEN) DIRECTORY\n") + r.printed,
                  out.substr(out.find('\n') + 1));
        EXPECT_TRUE(PVGroupV.empty());
    }
}

TEST_F(XMLFiles, NestingDeeperThanTheFilesUseIsRefusedByEveryReaderBeforeTheStackRunsOut) {
    // A damaged file: 50,000 elements opened and never closed (about 650 kB). The reader
    // recurses per level; it must be stopped long before the stack is used up.
    const auto nested = [](const std::string& inner, int levels) {
        // The outer element counts as a level, so the depth is one more than the argument.
        // XML_MAX_NESTING inner elements are therefore one level too deep, and XML_MAX_NESTING - 1
        // reach the limit exactly.
        std::string xml = "<config>";
        for (int i = 0; i < levels; ++i) {
            xml += inner;
        }
        return xml;
    };
    const std::string deep = scratch("deep.xml");
    const std::string deepest = "ZELK XML FILE REFUSED: elements nested deeper than " +
                                std::to_string(zelkXML::XML_MAX_NESTING) + " levels\n";
    struct Row {
        const char* inner;
        int levels;
    };
    zx.collectionDefine("KEPT", Names{"X"});
    // Elements all three readers know, so that the nesting alone is what fails.
    for (const Row& r : {Row{"<description>", 50000}, Row{"<config>", 50000},
                         Row{"<description>", zelkXML::XML_MAX_NESTING}}) {
        SCOPED_TRACE(std::string(r.inner) + " x " + std::to_string(r.levels));
        { std::ofstream(deep, std::ios::binary) << nested(r.inner, r.levels); }
        int st = 0;
        std::string out = captureStdout([&] { st = zx.loadCollectionsFromXML(deep.c_str()); });
        EXPECT_EQ(EZELK_LOAD_COLLECTION, st);
        // The loaders also print their usual lines, so the refusal is searched for in their
        // output. parseFile prints nothing else and is compared as a whole further down.
        EXPECT_NE(std::string::npos, out.find(deepest)) << out;
        ASSERT_EQ(1u, deviceCollectionV.size());
        out = captureStdout([&] { st = zx.loadGroupsFromXML(deep.c_str()); });
        EXPECT_EQ(EZELK_LOAD_GROUP, st);
        EXPECT_NE(std::string::npos, out.find(deepest)) << out;
        EXPECT_TRUE(PVGroupV.empty());
        // A new parser for each row, so that nothing left from a refused document reaches the next
        // one.
        restorePVGroupXMLParser snapshot;
        bool parsed = true;
        out = captureStdout([&] { parsed = zelkXML::parseFile(snapshot, deep); });
        EXPECT_FALSE(parsed);
        EXPECT_EQ(deepest, out);
    }
    // As deep as allowed, closed: the nesting itself is no fault.
    std::string xml = nested("<config>", zelkXML::XML_MAX_NESTING - 1);
    // One closing tag for the outer element and one for each of the XML_MAX_NESTING - 1 inside it.
    for (int i = 0; i < zelkXML::XML_MAX_NESTING; ++i) {
        xml += "</config>";
    }
    { std::ofstream(deep, std::ios::binary) << xml; }
    int st = 0;
    captureStdout([&] { st = zx.loadCollectionsFromXML(deep.c_str()); });
    EXPECT_EQ(1, st);
    restorePVGroupXMLParser snapshot;
    EXPECT_TRUE(zelkXML::parseFile(snapshot, deep));
}

TEST_F(XMLFiles, InternalDocumentTypeSubsetIsFoundInTheProlog) {
    // A bracket counts only in the declaration itself. Those inside comments, processing
    // instructions and quoted names are passed over, as is a byte-order mark in front. A
    // declaration inside a comment or after the root element has opened is not looked at. A quoted
    // name that never ends gives false, and so does an empty document.
    const struct Row {
        const char* document;
        bool subset;
    } rows[] = {
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE config [<!ENTITY a \"b\">]><config/>", true},
        {"<!-- a [ note --><?pi [ ?><!DOCTYPE config PUBLIC '-//x' \"y.dtd\" [ ]><config/>", true},
        {"\xEF\xBB\xBF<!DOCTYPE config\n[]><config/>", true},
        {"<!DOCTYPE config><config/>", false},
        {"<!DOCTYPE config SYSTEM \"a[b].dtd\"><config/>", false},
        {"<!-- <!DOCTYPE x [ ]> --><config/>", false},
        {"<config><!DOCTYPE x [ ]></config>", false},  // past the prolog: the reader's to refuse
        {"<!DOCTYPE config SYSTEM \"unclosed [", false},
        {"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.document);
        EXPECT_EQ(r.subset, zelkXML::hasInternalSubset(r.document));
    }
}

TEST_F(XMLFiles, DocumentTypeSubsetIsRefusedByEveryReaderAndAPlainDeclarationStillLoads) {
    // Entity declarations, none of them used: the reader's time grows with their square.
    std::string entities = "<?xml version=\"1.0\"?>\n<!DOCTYPE config [\n";
    for (int i = 0; i < 1000; ++i) {
        entities += "<!ENTITY e" + std::to_string(i) + " \"entity text\">\n";
    }
    entities += "]>\n<config></config>\n";
    const std::string file = scratch("entities.xml");
    // The same as UTF-16 with its byte-order mark, as the reader also takes files.
    std::string wide = "\xFF\xFE";
    // A zero byte after each character makes UTF-16 with the low byte first, matching the mark FF
    // FE. This works because the text is plain ASCII. Searched as single bytes, this file would
    // not contain "<!DOCTYPE", so the check has to decode it first.
    for (const char c : entities) {
        wide += c;
        wide += '\0';
    }
    const std::string wideFile = scratch("entities16.xml");
    { std::ofstream(wideFile, std::ios::binary) << wide; }
    { std::ofstream(file, std::ios::binary) << entities; }
    zx.collectionDefine("KEPT", Names{"X"});
    for (const std::string& f : {file, wideFile}) {
        SCOPED_TRACE(f);
        const std::string refused = "ZELK XML FILE REFUSED: " + f +
                                    " has a document type declaration with an internal subset (<!DOCTYPE ... [)\n";
        int st = 0;
        std::string out = captureStdout([&] { st = zx.loadCollectionsFromXML(f.c_str()); });
        EXPECT_EQ(EZELK_LOAD_COLLECTION, st);
        EXPECT_NE(std::string::npos, out.find(refused)) << out;
        ASSERT_EQ(1u, deviceCollectionV.size());
        out = captureStdout([&] { st = zx.loadGroupsFromXML(f.c_str()); });
        EXPECT_EQ(EZELK_LOAD_GROUP, st);
        EXPECT_NE(std::string::npos, out.find(refused)) << out;
        restorePVGroupXMLParser snapshot;
        // Starts as true, so that the false checked below must come from the call.
        bool parsed = true;
        out = captureStdout([&] { parsed = zelkXML::parseFile(snapshot, f); });
        EXPECT_FALSE(parsed);
        EXPECT_EQ(refused, out);
    }

    // A declaration without a subset declares nothing: the files still load.
    const std::string plain = scratch("plain.xml");
    // Writes a copy of a fixture with a declaration added at its top. Every call overwrites the
    // same scratch file, so each copy has to be loaded before the next is made.
    const auto declared = [&](const char* name, const char* declaration) {
        std::string text = readFile(fixture(name));
        // An XML declaration must be the first thing in a file, so the insertion goes right behind
        // its "?>" when there is one, and at position 0 otherwise.
        const std::size_t prolog = text.rfind("<?xml", 0) == 0 ? text.find("?>") + 2 : 0;  // after <?xml ...?>
        text.insert(prolog, declaration);
        std::ofstream(plain, std::ios::binary) << text;
    };
    // The bracket stands inside the quoted file name, so it opens no subset and the file must
    // load.
    declared("collections.xml", "\n<!DOCTYPE zelk:config SYSTEM \"zelk[1].dtd\">");
    int st = 0;
    captureStdout([&] { st = zx.loadCollectionsFromXML(plain.c_str()); });
    EXPECT_EQ(1, st);
    EXPECT_EQ(2u, deviceCollectionV.size());
    declared("groups.xml", "\n<!DOCTYPE zelk:config>");
    captureStdout([&] { st = zx.loadGroupsFromXML(plain.c_str()); });
    EXPECT_EQ(1, st);
    // The list now holds the collections of the file loaded above, not the CD of the expansion
    // test, so references to CD are skipped here. The check asks just that some group was defined.
    EXPECT_FALSE(PVGroupV.empty());
    declared("snapshot.xml", "<!DOCTYPE zelk:config>\n");
    restorePVGroupXMLParser snapshot;
    EXPECT_TRUE(zelkXML::parseFile(snapshot, plain));
    EXPECT_EQ(6u, snapshot.group.npv);  // its settable members
}

// --- group-file writer ---------------------------------------------------------------------------

TEST_F(XMLFiles, WrittenGroupFileHasTheExactBytesAndReadsBackIntoTheSameGroups) {
    zx.groupDefine("G1", Names{"A:X", "B"});
    zx.groupDefine("G2", Names{"C"});
    const std::string file = scratch("groups.xml");
    // The order matters: opening writes the root's start tag, each group2XML appends one group,
    // and closing adds the end tag. A file left without the last step is not well formed.
    zx.openGroupXMLFile(file);
    EXPECT_EQ(1, zx.group2XML("G1", file));
    EXPECT_EQ(1, zx.group2XML("G2", file));
    // An unknown group returns an error but still writes an element without members, so the file
    // stays readable. Loading it defines no such group.
    EXPECT_EQ(EZELK_UNKNOWN_GROUP, zx.group2XML("NOPE", file));
    zx.closeGroupXMLFile(file);
    EXPECT_EQ("<zelk:config>\n"
              "\n  <zelk:group id=\"G1\">\n"
              "    <zelk:member> <zelk:name>  A:X  </zelk:name> </zelk:member>\n"
              "    <zelk:member> <zelk:name>  B  </zelk:name> </zelk:member>\n"
              "  </zelk:group>\n"
              "\n  <zelk:group id=\"G2\">\n"
              "    <zelk:member> <zelk:name>  C  </zelk:name> </zelk:member>\n"
              "  </zelk:group>\n"
              "\n  <zelk:group id=\"NOPE\">\n"
              "  </zelk:group>\n"
              "</zelk:config>\n",
              readFile(file));

    // Without this the loader would refuse both groups as already defined, and the comparison
    // would look at the old ones.
    PVGroupV.clear();
    int st = 0;
    captureStdout([&] { st = zx.loadGroupsFromXML(file.c_str()); });
    EXPECT_EQ(1, st);
    // The two spaces that the writer puts on either side of a name are gone after loading.
    EXPECT_EQ(Names({"A:X", "B"}), members("G1"));
    EXPECT_EQ(Names({"C"}), members("G2"));
    EXPECT_FALSE(zx.isGroup("NOPE"));  // written without members: not defined
}

TEST_F(XMLFiles, MarkupAndLatin1BytesAreEscapedAndRoundTrip) {
    // Bytes above 127 are taken as Latin-1: E9 is 233 and is written as "&#233;", FF as "&#255;".
    // They come back as the same single bytes and not as UTF-8.
    const std::string group = "G&<>\"'\xE9";
    const std::string member = "a&b<c>\"d\xFF";
    zx.groupDefine(group.c_str(), Names{member, "plain"});
    const std::string file = scratch("escaped.xml");
    zx.openGroupXMLFile(file);
    EXPECT_EQ(1, zx.group2XML(group.c_str(), file));
    zx.closeGroupXMLFile(file);
    const std::string bytes = readFile(file);
    // A double quote is escaped in the attribute, which it would end, but stays as it is in the
    // element's text in the check below. A single quote needs no escape in either place.
    EXPECT_NE(std::string::npos, bytes.find("id=\"G&amp;&lt;&gt;&quot;'&#233;\""));
    EXPECT_NE(std::string::npos, bytes.find("<zelk:name>  a&amp;b&lt;c&gt;\"d&#255;  </zelk:name>"));

    PVGroupV.clear();
    int st = 0;
    captureStdout([&] { st = zx.loadGroupsFromXML(file.c_str()); });
    EXPECT_EQ(1, st);
    EXPECT_EQ(Names({member, "plain"}), members(group.c_str()));
}

TEST_F(XMLFiles, UnwritableNamesAndFailedWritesGive1022AndLeaveNoHalfGroup) {
    // Character 01 cannot appear in XML 1.0, not even as a numeric reference, so the name cannot
    // be escaped. The valid "OK" stands before it to show that every name is checked before the
    // first byte is written.
    zx.groupDefine("G", Names{"OK", "BAD\x01NAME"});
    const std::string file = scratch("refused.xml");
    zx.openGroupXMLFile(file);
    int st = 0;
    std::string out = captureStdout([&] { st = zx.group2XML("G", file); });
    EXPECT_EQ(EZELK_CANNOT_OPEN_FILE, st);
    EXPECT_NE(std::string::npos, out.find("NAME BAD\\x01NAME HOLDS A CONTROL CHARACTER")) << out;
    EXPECT_EQ("<zelk:config>\n", readFile(file));  // nothing written

    zx.groupDefine("H", Names{"OK"});
    const std::string intoDirectory = dir.string();  // a directory cannot be opened for writing
    out = captureStdout([&] {
        st = zx.group2XML("H", intoDirectory);
        zx.openGroupXMLFile(intoDirectory);
        zx.closeGroupXMLFile(intoDirectory);
    });
    EXPECT_EQ(EZELK_CANNOT_OPEN_FILE, st);
    // Three calls failed, and each printed one line.
    EXPECT_EQ(3u, std::count(out.begin(), out.end(), '\n'));
    EXPECT_NE(std::string::npos, out.find("FAILED TO WRITE XML FILE " + intoDirectory)) << out;

    if (std::filesystem::exists("/dev/full")) {  // opens, but every write fails
        // The device accepts the open, so the failure turns up when the data is written out. A
        // writer that tested only the open would report success here.
        out = captureStdout([&] { st = zx.group2XML("H", "/dev/full"); });
        EXPECT_EQ(EZELK_CANNOT_OPEN_FILE, st);
        EXPECT_EQ("FAILED TO WRITE XML FILE /dev/full\n", out);
    }
}

TEST_F(XMLFiles, WriteFailingPartWayCutsTheFileBackToItsEarlierBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to make a write fail part way";
#else
    std::vector<std::string> many;
    // A member takes at least 69 bytes in the file, so 200 of them run far past the 100 bytes
    // allowed below and the write must break off inside the group.
    for (int i = 0; i < 200; ++i) {
        many.push_back("MEMBER:" + std::to_string(i));
    }
    zx.groupDefine("BIG", many);
    const std::string file = scratch("limited.xml");
    zx.openGroupXMLFile(file);
    const std::string before = readFile(file);

    // A file-size limit just above the file makes the append fail after its first bytes
    // (EFBIG once SIGXFSZ is ignored).
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // The signal's default action ends the process. It has to be ignored before the limit is set,
    // so that the write returns an error instead.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // The file holds the 14 bytes of the start tag and its newline, so the limit is 114. Only the
    // soft limit is lowered; a process may raise that again up to the hard limit without
    // privileges.
    limited.rlim_cur = before.size() + 100;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    int st = 0;
    const std::string out = captureStdout([&] { st = zx.group2XML("BIG", file); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the handler apply to the whole process, so both are put back before the checks
    // and before any later test writes a file.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(EZELK_CANNOT_OPEN_FILE, st);
    EXPECT_EQ("FAILED TO WRITE XML FILE " + file + "\n", out);
    // The first part of the group did reach the file, so equal contents mean that it was cut off
    // again.
    EXPECT_EQ(before, readFile(file));
#endif
}

// --- snapshot documents and file names -------------------------------------------------------

TEST_F(XMLFiles, SnapshotDocumentPadsNamesAndWritesValuesThatReadBackExactly) {
    PVGroup pg;
    pg.setName("G");
    // The count and the length of the array are set separately here and must agree, as the
    // document gets one member per count.
    pg.npv = 3;
    pg.pvdata = PVGroupMembers(new PVDataHolder[3]);
    PVDataHolder& ab = pg.pvdata[0];
    zelkBounds::copyBounded(ab.pv, PVNAME_SIZE, "AB");
    // Three elements are set up before val[1] and val[2] are filled. ABCD and S keep the single
    // element they start with.
    ab.setNelem(3);
    ab.dataType = ZELK_DOUBLE;
    ab.val[0].d = 1.5;
    ab.val[1].d = 2;
    ab.val[2].d = 1.2345678901234567e-10;
    ab.status = 1;
    PVDataHolder& abcd = pg.pvdata[1];
    zelkBounds::copyBounded(abcd.pv, PVNAME_SIZE, "ABCD");
    abcd.dataType = ZELK_FLOAT;
    abcd.val[0].f = 1e-20f;  // "%.15f" would save it as 0
    // A status other than 1 marks a value that was not read properly. It is still written to the
    // document but is not settable.
    abcd.status = 600;
    PVDataHolder& text = pg.pvdata[2];
    zelkBounds::copyBounded(text.pv, PVNAME_SIZE, "S");
    text.set(std::string("<a&b>"));
    text.status = 1;

    std::string doc;
    // ABCD may be written but was not read, S was read but may not be written: neither is settable
    ASSERT_EQ(1, zelkXML::snapshotDocument(pg, [](const char* pv) { return std::string(pv) != "S"; }, doc));
    // Names are padded to the longest one, four characters here, so "AB" gets two more spaces and
    // "S" three. Doubles are written with up to 17 significant digits and floats with up to 9,
    // without trailing zeros: 1.5 and 2 stay short.
    EXPECT_EQ("<zelk:config>\n<zelk:group id=\"G\">\n<zelk:npv> 3 </zelk:npv>\n"
              "<zelk:member><zelk:name> AB   </zelk:name><zelk:nelem> 3 </zelk:nelem><zelk:val> 1.5 2 "
              "1.2345678901234568e-10 </zelk:val><zelk:settable> true </zelk:settable><zelk:status> 1 "
              "</zelk:status></zelk:member>\n"
              "<zelk:member><zelk:name> ABCD </zelk:name><zelk:nelem> 1 </zelk:nelem><zelk:val> 9.99999968e-21 "
              "</zelk:val><zelk:settable> false </zelk:settable><zelk:status> 600 </zelk:status></zelk:member>\n"
              "<zelk:member><zelk:name> S    </zelk:name><zelk:nelem> 1 </zelk:nelem><zelk:val> &lt;a&amp;b&gt; "
              "</zelk:val><zelk:settable> false </zelk:settable><zelk:status> 1 </zelk:status></zelk:member>\n"
              "</zelk:group>\n</zelk:config>",
              doc);
    // The last digit differs from the source text because 17 digits of the stored value are
    // printed. What counts is that reading them gives the same number.
    EXPECT_EQ(1.2345678901234567e-10, std::strtod("1.2345678901234568e-10", nullptr));  // the same double
    EXPECT_EQ(1e-20f, std::strtof("9.99999968e-21", nullptr));

    // Values are checked as well as names. The one control character in S refuses the document for
    // the whole group, and the message names the member, the value and the group.
    text.set(std::string("bell\x07"));
    int st = 0;
    const std::string out = captureStdout([&] { st = zelkXML::snapshotDocument(pg, [](const char*) { return true; }, doc); });
    EXPECT_EQ(EZELK_CANNOT_OPEN_FILE, st);
    EXPECT_EQ("NAME S value bell\\x07 HOLDS A CONTROL CHARACTER; SNAPSHOT OF GROUP G NOT WRITTEN\n", out);
}

TEST_F(XMLFiles, SnapshotFileNamesCarryTheLocalTimeUnpaddedAndNeverReplaceAnEarlierFile) {
    // The fields of std::tm count years from 1900 and months from 0, so 1 is February and appears
    // as 2 in the name.
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ("G_2024_2_3_9:5:7", zelkXML::snapshotBaseName("G", t));
    // Each slash becomes an underscore, so the group's name cannot lead into another folder. Two
    // in a row stay two, as they are not merged.
    EXPECT_EQ("a_b__c_2024_2_3_9:5:7", zelkXML::snapshotBaseName("a/b//c", t));

    std::string first, second;
    ASSERT_TRUE(zelkXML::writeNewFile(dir.string(), "G_x", "one", first));
    // The name is taken by now, so the second file gets "_1" and the first keeps its contents. The
    // path actually used comes back in the last argument.
    ASSERT_TRUE(zelkXML::writeNewFile(dir.string(), "G_x", "two", second));
    // Folder and name joined by "/", which Windows takes too.
    EXPECT_EQ(dir.string() + "/G_x.xml", first);
    EXPECT_EQ(dir.string() + "/G_x_1.xml", second);
    EXPECT_EQ("one", readFile(first));
    EXPECT_EQ("two", readFile(second));
    // Exactly two entries: the folder holds no temporary file besides the results.
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));

    std::string none;
    // Neither folder exists and the writer creates none, so the call fails and names the path it
    // tried.
    const std::string missing = (dir / "no" / "such").string();
    bool ok = true;
    const std::string out = captureStdout([&] { ok = zelkXML::writeNewFile(missing, "G", "x", none); });
    EXPECT_FALSE(ok);
    EXPECT_EQ("FAILED TO WRITE XML FILE " + missing + "/G.xml\n", out);
}

}  // namespace
