// Status tables: consistency with channel access, exact texts of selected codes, reports.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PVHolder.h"
#include "captureStdout.h"
#include "channelRegalia.h"
#include "zelkStatus.h"

namespace {

// The rule that report prints above and below its two lines of text.
const std::string kHyphens36 = "------------------------------------";

struct EpicsName {
    int code;
    const char* name;
};
// Gives the number and the spelling of a code together. #x takes the argument before expansion, so
// ECA_TIMEOUT yields 80 and "ECA_TIMEOUT"; passing it through a second macro first would turn the
// text into the expanded value.
#define ZELK_TEST_ECA(x) {x, #x}
// Every channel-access code the tables know, with its caerr.h value.
const EpicsName kEpicsNames[] = {
    ZELK_TEST_ECA(ECA_ALLOCMEM),       ZELK_TEST_ECA(ECA_TOLARGE),       ZELK_TEST_ECA(ECA_TIMEOUT),
    ZELK_TEST_ECA(ECA_BADTYPE),        ZELK_TEST_ECA(ECA_INTERNAL),      ZELK_TEST_ECA(ECA_GETFAIL),
    ZELK_TEST_ECA(ECA_PUTFAIL),        ZELK_TEST_ECA(ECA_BADCOUNT),      ZELK_TEST_ECA(ECA_BADSTR),
    ZELK_TEST_ECA(ECA_DISCONN),        ZELK_TEST_ECA(ECA_DBLCHNL),       ZELK_TEST_ECA(ECA_EVDISALLOW),
    ZELK_TEST_ECA(ECA_BADMONID),       ZELK_TEST_ECA(ECA_BADMASK),       ZELK_TEST_ECA(ECA_IODONE),
    ZELK_TEST_ECA(ECA_IOINPROGRESS),   ZELK_TEST_ECA(ECA_BADSYNCGRP),    ZELK_TEST_ECA(ECA_PUTCBINPROG),
    ZELK_TEST_ECA(ECA_NORDACCESS),     ZELK_TEST_ECA(ECA_NOWTACCESS),    ZELK_TEST_ECA(ECA_ANACHRONISM),
    ZELK_TEST_ECA(ECA_NOSEARCHADDR),   ZELK_TEST_ECA(ECA_NOCONVERT),     ZELK_TEST_ECA(ECA_BADCHID),
    ZELK_TEST_ECA(ECA_BADFUNCPTR),     ZELK_TEST_ECA(ECA_ISATTACHED),    ZELK_TEST_ECA(ECA_UNAVAILINSERV),
    ZELK_TEST_ECA(ECA_CHANDESTROY),    ZELK_TEST_ECA(ECA_BADPRIORITY),   ZELK_TEST_ECA(ECA_NOTTHREADED),
    ZELK_TEST_ECA(ECA_16KARRAYCLIENT), ZELK_TEST_ECA(ECA_CONNSEQTMO),    ZELK_TEST_ECA(ECA_UNRESPTMO),
};
#undef ZELK_TEST_ECA

// Reduces a table to its codes, so that tables with different texts can be compared as sets.
std::set<int> keysOf(const mapLongString& m) {
    std::set<int> k;
    for (const auto& e : m) {
        k.insert(e.first);
    }
    return k;
}

}  // namespace

TEST(ZelkStatus, TablesAgreeWithChannelAccessAndWithEachOther) {
    ZELKStatus st;
    // Success is one number in both families of codes, so results from either can be compared with
    // either name. The rest of the test would mean little if this failed, hence the ASSERT.
    ASSERT_EQ(ECA_NORMAL, IZELK_NORMAL);
    for (const EpicsName& e : kEpicsNames) {
        SCOPED_TRACE(e.name);
        std::string name = e.name;
        if (e.code == ECA_IODONE) {
            name += " ";  // this name carries a trailing blank
        }
        EXPECT_EQ(st.msgID(e.code), name);
        const char* word = "";
        const char* prefix = "";
        // The expected severity is taken from the code itself, where channel access keeps it in
        // the low three bits: 80 has 0 there and is a warning, 339 has 3 and is information, 142
        // has 6 and is fatal. Success and information share the word INFO but differ in the prefix
        // of the text.
        switch (CA_EXTRACT_SEVERITY(e.code)) {
            case CA_K_WARNING: word = "WARN"; prefix = "WARNING: "; break;
            case CA_K_SUCCESS: word = "INFO"; prefix = "SUCCESS: "; break;
            case CA_K_INFO: word = "INFO"; prefix = "INFO: "; break;
            case CA_K_ERROR: word = "ERROR"; prefix = "ERROR: "; break;
            case CA_K_FATAL: word = "FATAL"; prefix = "FATAL: "; break;
            default: ADD_FAILURE() << "unexpected severity";
        }
        EXPECT_EQ(st.severity(e.code), word);
        EXPECT_EQ(st.asString(e.code), prefix + name);
        // Explanations of channel-access codes come from ca_message and are not kept in the info
        // table, which is why the key check below expects that table to start at
        // IZELK_STATUS_BASE.
        EXPECT_EQ(st.info(e.code), ca_message(e.code));
    }

    const std::set<int> codeKeys = keysOf(st.csc.mapStatusCode);
    // The 108 codes are 34 from channel access, success included, and 74 of the library's own.
    // Adding a code means changing these totals and entering it in both the code and the severity
    // table.
    EXPECT_EQ(codeKeys.size(), 108u);
    EXPECT_EQ(codeKeys, keysOf(st.css.mapStatusSeverity));
    // 1001 has an explanation but no entry in the other two tables, so it is added by hand: 74
    // codes plus this one make the 75 below.
    std::set<int> expectedInfo = {1001};
    for (int c : codeKeys) {
        if (c >= IZELK_STATUS_BASE) {
            expectedInfo.insert(c);
        }
    }
    EXPECT_EQ(keysOf(st.csi.mapStatusInfo), expectedInfo);
    EXPECT_EQ(expectedInfo.size(), 75u);
    const std::set<std::string> words = {"INFO", "WARN", "ERROR", "FATAL"};
    for (const auto& e : st.css.mapStatusSeverity) {
        EXPECT_TRUE(words.count(e.second)) << e.first << " has severity " << e.second;
    }
    // Every code below 600 in the tables is a channel-access code (plus success).
    std::set<int> epics = {1};
    for (const EpicsName& e : kEpicsNames) {
        epics.insert(e.code);
    }
    for (int c : codeKeys) {
        if (c < IZELK_STATUS_BASE) {
            EXPECT_TRUE(epics.count(c)) << c;
        }
    }
    // 33 listed names plus success. A smaller number would mean that two names in the list share a
    // value.
    EXPECT_EQ(epics.size(), 34u);
}

TEST(ZelkStatus, SelectedCodesHaveExactTexts) {
    struct Row {
        int code;
        const char* text;      // code table
        const char* name;      // msgIDAsString
        const char* severity;  // severity table
        // A null pointer stands for codes below the library's own range, known or not, where the
        // expected text is whatever ca_message returns.
        const char* info;      // explanation; nullptr: the channel-access message
    };
    // The name is the text without its prefix, but a prefix counts only if a blank follows the
    // colon. 1017 therefore loses "ZELK ERROR: ", while 705 and 1033, written without that blank,
    // come back whole. Trailing blanks, as in 339 and 601, are part of the text. Unknown codes
    // such as 800 give the same "INVALID ERROR CODE" text for name and severity.
    const Row rows[] = {
        {1, "SUCCESS: IZELK_NORMAL", "IZELK_NORMAL", "INFO", nullptr},
        {339, "INFO: ECA_IODONE ", "ECA_IODONE ", "INFO", nullptr},
        {601, "CHANNEL STATE: IZELK_CS_PREV_CONN ", "IZELK_CS_PREV_CONN ", "INFO",
         "Valid chid; previously connected to server "},
        {700, "CHANNEL FIELD TYPE: IZELK_CFT_TYPENOTCONN", "IZELK_CFT_TYPENOTCONN", "WARN",
         "ca_field_type() channel is disconnected "},
        {705, "ZELK INFO:IZELK_CACHE_EMPTY", "ZELK INFO:IZELK_CACHE_EMPTY", "WARN",
         "Data buffer is empty; get message to IOC not yet invoked"},
        {1000, "ZELK ERROR: EZELK_NODATA", "EZELK_NODATA", "WARN", "Requested data transfer is of zero length! "},
        {1001, "INVALID ERROR CODE: 1001", "INVALID ERROR CODE: 1001", "INVALID ERROR CODE: 1001",
         "Invalid data type! "},
        {1007, "ZELK ERROR: EZELK_NULLCHID", "EZELK_NULLCHID", "ERROR", "Error: chid is null!!  "},
        {1013, "ZELK ERROR/INFO: EZELK_RULE_FALSE", "EZELK_RULE_FALSE", "WARN",
         "ZELK rule for channel set to false by user "},
        {1017, "ZELK ERROR: EZELK_INVALID_HANDLE", "EZELK_INVALID_HANDLE", "ERROR", "Handle does not exist! "},
        {1033, "ZELK ERROR:EZELK_PVGROUP_GROUPHANDLE_MISMATCH", "ZELK ERROR:EZELK_PVGROUP_GROUPHANDLE_MISMATCH",
         "ERROR", "PVGroup previously assigned to another group handle "},
        {1034, "ZELK ERROR: ZELK_TIMEOUT_SET_AND_MATCH", "ZELK_TIMEOUT_SET_AND_MATCH", "WARN",
         "Readback channel did not reach set value within specified timeout period "},
        {1200, "ZELK_ERROR: EZELK_BPM_DATA_IS_INVALID", "EZELK_BPM_DATA_IS_INVALID", "WARN",
         "ZELK BPM Service: Data Validity channel reports BPM data is INVALID "},
        {1300, "ZELK_ERROR: EZELK_BITSHUF_DECOMPRESS", "EZELK_BITSHUF_DECOMPRESS", "ERROR",
         "Bitshuffle decompress failed within ZELK Kelvo"},
        {5011, "ZELK_WARN: ERRNO_EAGAIN", "ERRNO_EAGAIN", "WARN", "C ERRNO CODE: Try again"},
        {5022, "ZELK_ERROR: ERRNO_EINVAL", "ERRNO_EINVAL", "ERROR", "C ERROR CODE: Invalid argument"},
        {800, "INVALID ERROR CODE: 800", "INVALID ERROR CODE: 800", "INVALID ERROR CODE: 800",
         "INVALID ERROR CODE: 800"},
        {805, "INVALID ERROR CODE: 805", "INVALID ERROR CODE: 805", "INVALID ERROR CODE: 805",
         "INVALID ERROR CODE: 805"},
        {2, "INVALID ERROR CODE: 2", "INVALID ERROR CODE: 2", "INVALID ERROR CODE: 2", nullptr},
        {-1, "INVALID ERROR CODE: -1", "INVALID ERROR CODE: -1", "INVALID ERROR CODE: -1", nullptr},
        {99999, "INVALID ERROR CODE: 99999", "INVALID ERROR CODE: 99999", "INVALID ERROR CODE: 99999",
         "INVALID ERROR CODE: 99999"},
    };
    ZELKStatus st;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // The code table and the ZELKStatus object in front of it are both asked, as they have to
        // give the same answers.
        EXPECT_EQ(st.csc.message(r.code), r.text);
        EXPECT_EQ(st.asString(r.code), r.text);
        EXPECT_EQ(st.csc.msgIDAsString(r.code), r.name);
        EXPECT_EQ(st.msgID(r.code), r.name);
        EXPECT_EQ(st.severity(r.code), r.severity);
        EXPECT_EQ(st.info(r.code), r.info ? std::string(r.info) : std::string(ca_message(r.code)));
    }
    EXPECT_EQ(st.info(1), "Normal successful completion");
}

TEST(ZelkStatus, GetStatesReplacesContentsInAscendingOrder) {
    ZELKStatusCode csc;
    // Filled beforehand, and with different lengths, so that appending would show: 110 codes and
    // 109 names in place of 108 each.
    std::vector<int> codes = {42, 43};
    std::vector<std::string> names = {"stale"};
    csc.getStates(codes, names);
    ASSERT_EQ(codes.size(), 108u);
    ASSERT_EQ(names.size(), 108u);
    EXPECT_EQ(codes.front(), 1);
    EXPECT_EQ(names.front(), "IZELK_NORMAL");
    EXPECT_EQ(codes.back(), 5093);
    EXPECT_EQ(names.back(), "ERRNO_EPROTONOSUPPORT");
    // A strict comparison, so it rules out duplicates as well as disorder.
    for (std::size_t i = 1; i < codes.size(); ++i) {
        EXPECT_LT(codes[i - 1], codes[i]);
    }
}

TEST(ZelkStatus, OnlyTheTwoTimeoutCodesAreTimeouts) {
    ZELKStatus st;
    const std::set<int> timeouts = {80, 1021};
    // 1034 is here because its name contains TIMEOUT although it is not treated as one; the other
    // values cover success, an ordinary error and numbers outside the tables.
    for (int c : {1, 80, 1021, 1034, 1017, -1, 0, 600}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(st.isTimeout(c), timeouts.count(c) == 1);
    }
}

TEST(ZelkStatus, ReportPrintsFourLines) {
    ZELKStatus st;
    // Text and explanation stand between two rules. An unknown code still prints four lines, with
    // the invalid-code text in both places, while a channel-access code takes its explanation from
    // ca_message.
    EXPECT_EQ(pelmoTest::captureStdout([&] { st.report(1017); }),
              kHyphens36 + "\nZELK ERROR: EZELK_INVALID_HANDLE\nHandle does not exist! \n" + kHyphens36 + "\n");
    EXPECT_EQ(pelmoTest::captureStdout([&] { st.report(99999); }),
              kHyphens36 + "\nINVALID ERROR CODE: 99999\nINVALID ERROR CODE: 99999\n" + kHyphens36 + "\n");
    EXPECT_EQ(pelmoTest::captureStdout([&] { st.report(80); }),
              kHyphens36 + "\nWARNING: ECA_TIMEOUT\n" + ca_message(ECA_TIMEOUT) + "\n" + kHyphens36 + "\n");
}

TEST(ZelkStatus, CopiesDoNotCarryACursorIntoTheOriginal) {
    // Allocated on the heap so that it can be destroyed while the copies live on. The three
    // lookups set the cursors of its three tables, which the ASSERT confirms for the first;
    // without that, the checks on the copies would prove nothing.
    ZELKStatus* original = new ZELKStatus;
    original->msgID(1017);
    original->info(1017);
    original->severity(1017);
    ASSERT_TRUE(original->csc.pos.isSet());
    ZELKStatus copy(*original);
    ZELKStatus assigned;
    // Gives the target a cursor of its own, so the assignment has to clear an existing cursor and
    // not merely leave out the source's.
    assigned.msgID(1);
    assigned = *original;
    EXPECT_FALSE(copy.csc.pos.isSet());
    EXPECT_FALSE(copy.css.pos.isSet());
    EXPECT_FALSE(copy.csi.posStatusInfo.isSet());
    EXPECT_FALSE(assigned.csc.pos.isSet());
    delete original;
    // The copies still answer once the original is gone.
    EXPECT_EQ(copy.msgID(1017), "EZELK_INVALID_HANDLE");
    EXPECT_EQ(assigned.info(1017), "Handle does not exist! ");
    std::vector<int> codes;
    std::vector<std::string> names;
    copy.csc.getStates(codes, names);
    EXPECT_EQ(codes.size(), 108u);
}

TEST(ZelkStatus, ReverseLookupsFindCodesByText) {
    ZELKStatus st;
    // The search text is the name as msgID returns it, so the prefix is left out for 1017 but kept
    // for 705. A text that is not found gives -1, which is not a code in the table.
    EXPECT_EQ(st.csc.enumIs("EZELK_INVALID_HANDLE"), 1017);
    EXPECT_EQ(st.csc.enumIs("ZELK INFO:IZELK_CACHE_EMPTY"), 705);
    EXPECT_EQ(st.csc.enumIs("no such name"), -1);
    // For a severity the result is a code that has it, here 142, not a number for the severity
    // itself.
    EXPECT_EQ(st.css.enumIs("FATAL"), 142);
    EXPECT_EQ(st.css.enumIs("nonsense"), -1);
}

// Records are made and copied by the thousand: each object must refer to the one table of its
// class, never build or copy a map of its own.
TEST(ZelkStatus, EveryObjectAndCopyReadsTheOneProcessWideTable) {
    ZELKStatus a;
    ZELKStatus b(a);
    ZELKStatus c;
    c = a;
    ChannelRegalia regalia;
    // Addresses are compared, not contents, since equal copies would pass a comparison by value.
    // The status object inside a ChannelRegalia is included because such objects are created with
    // each record.
    for (const ZELKStatus* st : {&b, &c, &regalia.zelkStatus}) {
        EXPECT_EQ(&st->csc.mapStatusCode, &a.csc.mapStatusCode);
        EXPECT_EQ(&st->css.mapStatusSeverity, &a.css.mapStatusSeverity);
        EXPECT_EQ(&st->csi.mapStatusInfo, &a.csi.mapStatusInfo);
    }
    // The table belongs to the class and not to the temporary, so its address is still good when
    // the temporary ends.
    EXPECT_EQ(&ZELKStatusCode().mapStatusCode, &a.csc.mapStatusCode);
    // Two holders are compared with each other for the tables that have no separate object here to
    // compare with.
    PVDataHolder one, two;
    EXPECT_EQ(&one.zelkStatusCode.mapStatusCode, &a.csc.mapStatusCode);
    EXPECT_EQ(&one.zelkDataTypeCode.mapDataType, &two.zelkDataTypeCode.mapDataType);
    EXPECT_EQ(&one.acond.mapAlarmCondition, &two.acond.mapAlarmCondition);
    EXPECT_EQ(&one.aseve.mapAlarmSeverity, &two.aseve.mapAlarmSeverity);
    EXPECT_EQ(&one.tmDay.mapDataType, &two.tmDay.mapDataType);
    EXPECT_EQ(&one.tmMonth.mapDataType, &two.tmMonth.mapDataType);
}

// Channel-access threads look codes up while the caller's thread does: each through its own object.
TEST(ZelkStatus, LookupsFromManyThreadsAtOnceAgree) {
    const int codes[] = {1, 80, 339, 705, 1017, 1033, 5093, 99999};
    std::vector<std::string> expected;
    ZELKStatus ref;
    for (int code : codes) {
        // The reference answers are built on one thread before the others start. Each joins the
        // four lookups for a code into one string, so a single comparison covers them.
        expected.push_back(ref.asString(code) + "|" + ref.severity(code) + "|" + ref.info(code) + "|" + ref.msgID(code));
    }
    // One counter per thread, so no lock is needed: each thread writes its own element, and the
    // totals are read after the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference and outlives the threads thanks to the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                // A lookup moves the cursor inside its object, so threads may share the tables but
                // not a ZELKStatus. Moving this object out of the lambda would make the threads
                // write to the same cursor.
                ZELKStatus st;  // made and dropped per round, as the handlers do
                for (size_t i = 0; i < expected.size(); ++i) {
                    const int code = codes[i];
                    if (st.asString(code) + "|" + st.severity(code) + "|" + st.info(code) + "|" + st.msgID(code) !=
                        expected[i]) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}
