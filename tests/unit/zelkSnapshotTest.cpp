// Snapshots, offline: where there is no group to save no file is written; restoring: the file search and
// its not-found lines, files the reader does not accept, and the temporary group's name already in
// use (nothing is opened or written).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "registryFixture.h"
#include "testEnv.h"
#include "zelk.h"

using pelmoTest::captureStdout;

namespace {

// The directory of the sample snapshot files, supplied by the build as a macro.
const std::string kXmlDir = PELMO_XML_DIR;

// Runs restores and snapshots with a known environment. The directory variable is taken away
// before each test, so a test sees the default "." unless it sets its own, and definitions are
// emptied on both sides because a restore may add to them.
class SnapshotRestore : public pelmoTest::RegistryTest {
protected:
    void SetUp() override {
        pelmoTest::RegistryTest::SetUp();
        PVGroupV.clear();
        // Copied into a string at once, since the pointer from getenv need not survive a change of
        // the environment. Unset and empty both become an empty string, and TearDown then has
        // nothing to put back.
        saved = std::getenv(ZELK_SAR_PATH_VARIABLE) ? std::getenv(ZELK_SAR_PATH_VARIABLE) : "";
        pelmoTest::unsetEnv(ZELK_SAR_PATH_VARIABLE);
    }
    void TearDown() override {
        PVGroupV.clear();
        pelmoTest::RegistryTest::TearDown();
        if (!saved.empty()) {
            pelmoTest::setEnv(ZELK_SAR_PATH_VARIABLE, saved.c_str());
        }
    }
    // Hands back the status and replaces out with what this one restore printed.
    int restore(const std::string& file, std::string& out) {
        int st = 0;
        out = captureStdout([&] { st = z.restoreFromXML(file.c_str()); });
        return st;
    }

    std::string saved;
    ZELK z;
};

using SnapshotWrite = SnapshotRestore;

TEST_F(SnapshotWrite, NoGroupToSaveWritesNoFile) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pelmo-sar-unread-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Snapshots are directed to a fresh directory, named with the process id so that concurrent
    // runs do not share it. An empty directory afterwards then proves that nothing was written.
    pelmoTest::setEnv(ZELK_SAR_PATH_VARIABLE, dir.string().c_str());
    // An open group of no members, defined so; a stand-in block, should the read go ahead.
    const SyncGroupCalls saved = ConduitGroup::sg;
    ConduitGroup::sg.block = [](CA_SYNC_GID, ca_real) { return ECA_NORMAL; };
    unsigned int empty = 0;
    {
        // Opened with no members and no handle array. Its handle is copied out because the local
        // object ends with this block, while the lookup goes through the copy in gs.
        ConduitGroup open("E", nullptr, 0, 0, nullptr);
        empty = open.groupHandle;
        RegistryLock lock;
        gs.insert(open);
    }
    PVGroup definition;
    definition.setName("E");
    PVGroupV.push_back(definition);
    struct Row {
        const char* what;
        unsigned int groupHandle;
        int status;
    } rows[] = {{"no such open group", 4242, EZELK_UNKNOWN_GROUP}, {"a group of no members", empty, EZELK_EMPTY_GROUP}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PVGroup pg;
        pg.groupHandle = r.groupHandle;
        pg.setName("G");
        int st = 0;
        captureStdout([&] { st = z.snapshot2XML(pg); });
        EXPECT_EQ(r.status, st);
        // Checked after each row, so a file left by the first case cannot be blamed on the second.
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    // This is the local saved, which hides the fixture's string of the same name. The fixture does
    // not restore the group calls, so it has to happen here.
    ConduitGroup::sg = saved;
    std::filesystem::remove_all(dir);
}

TEST_F(SnapshotRestore, FileNotFoundNamesThePathTriedInTheSnapshotDirectory) {
    std::string out;
    EXPECT_EQ(EZELK_LOAD_GROUP, restore("none.xml", out));
    // The whole output is compared without masking, so the number in the header is part of the
    // expectation. With the variable unset, the path tried is "./" plus the file name.
    EXPECT_EQ("zelkXML//293//ZELK::restoreFromXML(char * snapshotFile)\n"
              "PVGROUP FILE none.xml NOT FOUND \n"
              "NEITHER IN THE CURRENT (OR GIVEN) DIRECTORY NOR IN ZELK_SAR_PATH=./none.xml\n",
              out);
    // The given directory is joined to the name with a slash: "/sar" and "none.xml" give
    // "/sar/none.xml".
    pelmoTest::setEnv(ZELK_SAR_PATH_VARIABLE, "/sar");
    EXPECT_EQ(EZELK_LOAD_GROUP, restore("none.xml", out));
    EXPECT_NE(std::string::npos, out.find("NOR IN ZELK_SAR_PATH=/sar/none.xml\n")) << out;
    EXPECT_TRUE(PVGroupV.empty());
}

TEST_F(SnapshotRestore, FileTheReaderRefusesDefinesNothing) {
    pelmoTest::setEnv(ZELK_SAR_PATH_VARIABLE, kXmlDir.c_str());
    std::string out;
    EXPECT_EQ(EZELK_LOAD_GROUP, restore("malformed.xml", out));
    EXPECT_EQ("", out);  // found through the directory: no message of its own
    // A full path is found without the directory variable, and that route prints its own message
    // before the reader refuses the content. The status is the same by either route, so the output
    // is what tells them apart.
    EXPECT_EQ(EZELK_LOAD_GROUP, restore(kXmlDir + "/collectionsComment.xml", out));
    EXPECT_EQ("zelkXML//303//ZELK::restoreFromXML(char * snapshotFile)\n"
              " PVGROUP LOADED FROM CURRENT (OR GIVEN) DIRECTORY\n",
              out);
    EXPECT_TRUE(PVGroupV.empty());
    EXPECT_TRUE(cs.empty());
}

TEST_F(SnapshotRestore, FileWithADocumentTypeSubsetIsRefusedBeforeItIsRead) {
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("pelmo-sar-subset-" + std::to_string(::getpid()) + ".xml"))
                                 .string();
    {
        // The stream lives in its own block so that it is flushed and closed before restore opens
        // the file.
        std::ofstream out(file, std::ios::binary);
        out << "<!DOCTYPE zelk:config [\n";
        for (int i = 0; i < 1000; ++i) {
            out << "<!ENTITY e" << i << " \"entity text\">\n";
        }
        // A complete snapshot follows the subset. EZELK_LOAD_GROUP is also the answer to a missing
        // or malformed file, so the message below is what ties the refusal to the subset.
        out << "]>\n" << std::ifstream(kXmlDir + "/snapshot.xml", std::ios::binary).rdbuf();
    }
    std::string out;
    EXPECT_EQ(EZELK_LOAD_GROUP, restore(file, out));
    EXPECT_NE(std::string::npos, out.find("ZELK XML FILE REFUSED: " + file +
                                          " has a document type declaration with an internal subset (<!DOCTYPE ... [)\n"))
        << out;
    EXPECT_TRUE(PVGroupV.empty());
    EXPECT_TRUE(cs.empty());
    std::filesystem::remove(file);
}

// Restoring group G needs the temporary name GRestore. It can be taken in two independent places,
// as a definition in PVGroupV or as an open group in gs, and each is tried alone. Empty cs
// afterwards shows that no channel was opened before the refusal.
TEST_F(SnapshotRestore, TemporaryNameDefinedOrOpenAlreadyRefusesBeforeOpeningAnything) {
    const std::string file = kXmlDir + "/snapshot.xml";  // group G
    captureStdout([&] { z.groupDefine("GRestore", std::vector<std::string>{"X"}); });
    std::string out;
    EXPECT_EQ(EZELK_GROUP_PREV_DEF, restore(file, out));
    EXPECT_NE(std::string::npos, out.find("GROUP GRestore ALREADY EXISTS; NOTHING RESTORED FROM " + file)) << out;
    EXPECT_NE(std::string::npos, out.find("EZELK_GROUP_PREV_DEF")) << out;
    EXPECT_EQ(1u, PVGroupV.size());
    EXPECT_TRUE(cs.empty());

    // Removes the definition, so that the second refusal can come from the open group alone.
    PVGroupV.clear();
    {
        ConduitGroup open("GRestore", nullptr, 0, 0, nullptr);  // an open group of the name, no definition
        RegistryLock lock;
        gs.insert(open);
    }
    EXPECT_EQ(EZELK_GROUP_PREV_DEF, restore(file, out));
    EXPECT_TRUE(PVGroupV.empty());
    EXPECT_TRUE(cs.empty());
}

}  // namespace
