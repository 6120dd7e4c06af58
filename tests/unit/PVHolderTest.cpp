// Value records: defaults, sizing, shared value arrays, element accessors, printing and the
// enumeration lookups of the control record.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "PVHolder.h"
#include "captureStdout.h"

namespace {

// Checks the value records by themselves, with no channel behind them. The tests fill public
// members of a PVDataHolder or PVCtrlHolder by hand, then compare what the accessors, print and
// the enum lookups give back. How an element or a limit is read depends on dataType, so a test has
// to set it before reading values. Printed output and warnings are captured from stdout and
// compared as exact text, which makes spacing and line ends part of what is checked. This rule
// line frames a printed record at top and bottom.
const std::string kRule42 = "------------------------------------------\n";

// Plain copies with no length limit, so callers must pass text that fits the record's fields. The
// process variable name decides whether print shows a record at all: with it empty, only the NOT
// ASSIGNED message comes out.
void name(PVHolder& r, const char* pv, const char* alias = "", const char* dev = "", const char* attr = "") {
    std::strcpy(r.pv, pv);
    std::strcpy(r.pvAlias, alias);
    std::strcpy(r.device, dev);
    std::strcpy(r.attrib, attr);
}

// Replaces the record's states, as the count goes back to 0 first. The list may hold at most
// MAX_ENUM_STATES entries. strncpy zero-fills the rest of a short name, but a name of
// MAX_ENUM_STRING_SIZE or more characters would be stored without a terminator.
void setStates(PVHolder& r, std::initializer_list<const char*> states) {
    r.noStr = 0;
    for (const char* s : states) {
        // noStr is the index of the slot being written and, after the increment, the count so far:
        // {"OFF", "ON"} fills slots 0 and 1 and leaves noStr at 2.
        std::strncpy(r.strs[r.noStr++], s, MAX_ENUM_STRING_SIZE);
    }
}

TEST(PVHolder, NewRecordsHoldOneZeroedElementAndTheirNoDataMarks) {
    struct Row {
        const char* what;
        // A reference to the base class lets data and control records share one table without
        // being sliced. The records must therefore be declared before the rows and outlive them.
        PVHolder& rec;
        unsigned int n;
        int status;
        short alarm;
    };
    PVDataHolder plain;
    PVDataHolder zero(0);
    PVDataHolder five(5);
    PVCtrlHolder ctrl;
    const Row rows[] = {
        {"data record", plain, 1, EZELK_NODATA, -1},
        {"data record of 0 elements holds one", zero, 1, EZELK_NODATA, -1},
        {"data record of 5 elements", five, 5, EZELK_NODATA, -1},
        {"control record", ctrl, 1, IZELK_NORMAL, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.n, r.rec.getSize());
        EXPECT_EQ(r.n, r.rec.getNelem());
        EXPECT_EQ(r.status, r.rec.getStatus());
        EXPECT_EQ(r.alarm, r.rec.getAlarmStatus());
        EXPECT_EQ(r.alarm, r.rec.getAlarmSeverity());
        EXPECT_EQ(ZELK_NO_ACCESS, r.rec.dataType);
        EXPECT_EQ(ZELK_NO_ACCESS, r.rec.dataTypeNative);
        EXPECT_TRUE(r.rec.getRule());
        EXPECT_TRUE(r.rec.getHasAlarm());
        EXPECT_EQ(0u, r.rec.getBeamEventNo());
        EXPECT_EQ(0, r.rec.getNoEnumStrings());
        EXPECT_STREQ("", r.rec.getPV());
        for (unsigned int i = 0; i < r.n; ++i) {
            EXPECT_EQ(0.0, r.rec.val[i].d);
        }
    }
    EXPECT_TRUE(plain.getHasTS());
    EXPECT_EQ(0u, plain.getEpicsTimeStamp().secPastEpoch);
    EXPECT_EQ(0u, plain.getEpicsTimeStamp().nsec);
    EXPECT_EQ("", ctrl.getUnitsAsString());
    EXPECT_EQ(0, ctrl.getPrecision());
}

// Follows one record through the sizes 1, 5 and 3. A request for 0 elements counts as 1, growth
// replaces the array, and a smaller request changes only the number of valid elements.
TEST(PVHolder, SetNelemGrowsWithoutCarryingValuesAndNeverShrinks) {
    PVDataHolder rec;
    EXPECT_EQ(1u, rec.setNelem(0));
    EXPECT_EQ(1u, rec.getNelem());

    rec.val[0].d = 4.5;
    // The copy keeps the one-element array alive while the source grows. Without it the old memory
    // could be freed and handed out again at the same address, and comparing the two pointers
    // would prove nothing.
    PVDataHolder copy(rec);
    EXPECT_EQ(5u, rec.setNelem(5));
    EXPECT_EQ(5u, rec.getSize());
    EXPECT_NE(copy.val.get(), rec.val.get());
    EXPECT_EQ(4.5, copy.val[0].d);  // the copy keeps the old array
    for (unsigned int i = 0; i < rec.getSize(); ++i) {
        EXPECT_EQ(0.0, rec.val[i].d) << i;  // grown zeroed, not heap contents
    }

    // The address is remembered to show that going from 5 to 3 allocates nothing: the size stays 5
    // and the array stays where it is.
    ZELK_DATATYPE_UNION* grown = rec.val.get();
    EXPECT_EQ(3u, rec.setNelem(3));
    EXPECT_EQ(5u, rec.getSize());
    EXPECT_EQ(grown, rec.val.get());

    PVCtrlHolder ctrl;
    EXPECT_EQ(1u, ctrl.setNelem(0));
    EXPECT_EQ(4u, ctrl.setNelem(4));
    EXPECT_EQ(4u, ctrl.getSize());
}

TEST(PVHolder, CopiesShareTheValueArrayAndLookUpAfterTheSourceIsGone) {
    PVDataHolder src(2);
    name(src, "A:B", "", "A", "B");
    src.dataType = ZELK_DOUBLE;
    src.status = EZELK_TIMEOUT;
    src.ts.secPastEpoch = 7;

    PVDataHolder byCopy(src);
    PVDataHolder byAssign;
    byAssign = src;
    // Written through the source after both copies were made, so reading 9.25 from each copy shows
    // that they share the array. Names, status and time stamp are members of their own and were
    // copied earlier.
    src.val[1].d = 9.25;
    for (PVDataHolder* c : {&byCopy, &byAssign}) {
        EXPECT_EQ(9.25, c->getAsDouble(1));
        EXPECT_STREQ("A:B", c->getPV());
        EXPECT_EQ(7u, c->ts.secPastEpoch);
        EXPECT_EQ(2u, c->getSize());
    }

    // A copy's cursors must not point into anything the source owns: look up after it is gone.
    std::unique_ptr<PVCtrlHolder> ctrlSrc(new PVCtrlHolder);
    // The texts are not needed here. The lookups run so that the source has already used its
    // tables before it is copied.
    ctrlSrc->getStatusAsString();
    ctrlSrc->getAlarmStatusAsString();
    PVCtrlHolder ctrlCopy(*ctrlSrc);
    ctrlSrc.reset();
    // A changed status forces the copy to do a lookup of its own, rather than repeat the text that
    // the source found for IZELK_NORMAL.
    ctrlCopy.status = EZELK_INVALID_HANDLE;
    EXPECT_EQ("EZELK_INVALID_HANDLE", ctrlCopy.getStatusAsString());
    EXPECT_EQ("NO_ALARM", ctrlCopy.getAlarmStatusAsString());
    EXPECT_EQ("NO_ALARM", ctrlCopy.getAlarmSeverityAsString());
}

TEST(PVHolder, AccessorsCheckTheIndexAgainstTheAllocatedSize) {
    PVDataHolder one;
    one.dataType = ZELK_DOUBLE;
    // Wrapping the calls as functions that return nothing lets accessors with different result
    // types stand in one list. They capture the record by reference and drop the value, as only
    // the index check matters here.
    const std::function<void(unsigned int)> accessors[] = {
        [&](unsigned int i) { one.getAsDouble(i); },    [&](unsigned int i) { one.getAsFloat(i); },
        [&](unsigned int i) { one.getAsShort(i); },     [&](unsigned int i) { one.getAsLong(i); },
        [&](unsigned int i) { one.getAsLongLong(i); },  [&](unsigned int i) { one.getAsEnum(i); },
        [&](unsigned int i) { one.getAsUShort(i); },    [&](unsigned int i) { one.getAsChar(i); },
        [&](unsigned int i) { one.getAsUChar(i); },     [&](unsigned int i) { one.getAsString(i); },
    };
    // The position in the list names the failing accessor in the trace: 0 is getAsDouble and 9 is
    // getAsString.
    int k = 0;
    for (const auto& get : accessors) {
        SCOPED_TRACE(k++);
        // A plain try block is used because the message is compared as well as the exception type.
        // With one element, index 1 is the first invalid one and the valid range reads 0 to 0.
        try {
            get(1);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ("Exception! Index 1 to PVHolder method is out of range. Valid range is from 0 to 0",
                         e.what());
        }
        EXPECT_NO_THROW(get(0));
    }

    // The check is on `size`, not `nelem`: element 5 of 10 is readable with 3 valid.
    PVDataHolder ten(10);
    // Asking for 3 elements leaves the size at 10, so indices 3 to 9 can still be read and 10 is
    // the first to throw.
    ten.dataType = ZELK_LONG;
    ten.setNelem(3);
    ten.val[5].l = 55;
    EXPECT_EQ(55, ten.getAsLong(5));
    EXPECT_THROW(ten.getAsLong(10), std::out_of_range);
}

// Reads one stored value through every numeric width and as text, so that an accessor using the
// wrong converter shows up as a wrong truncation, sign or range.
TEST(PVHolder, EachAccessorReadsThroughItsOwnConverter) {
    struct Row {
        const char* what;
        ZELK_DATATYPE dt;
        ZELK_DATATYPE_UNION u;
        double d;
        float f;
        short s;
        int l;
        long long ll;
        unsigned short us;
        unsigned char ch;
        unsigned long long ull;
        std::string text;
    };
    // The braces zero the unions first, so the bytes beyond a smaller member, such as the two of
    // the short, have a known value.
    ZELK_DATATYPE_UNION l70000{}, sMinus1{}, dMinus15{}, str275{};
    l70000.l = 70000;
    sMinus1.s = -1;
    dMinus15.d = -1.5;
    std::strcpy(str275.str, "2.75");
    // Narrowing keeps the low bits: 70000 - 65536 = 4464 in 16 bits, and 70000 modulo 256 = 112 in
    // 8. A value of -1 becomes 65535, 255 or 2^64 - 1 in the unsigned types. The double -1.5 first
    // loses its fraction and then behaves like -1, and the string "2.75" is parsed and cut to 2. A
    // double turns into text with 15 decimals.
    const Row rows[] = {
        {"long 70000", ZELK_LONG, l70000, 70000, 70000, 4464, 70000, 70000, 4464, 112, 70000, "70000"},
        {"short -1", ZELK_SHORT, sMinus1, -1, -1, -1, -1, -1, 65535, 255, 18446744073709551615ULL, "-1"},
        {"double -1.5", ZELK_DOUBLE, dMinus15, -1.5, -1.5, -1, -1, -1, 65535, 255, 18446744073709551615ULL,
         "-1.500000000000000"},
        {"string 2.75", ZELK_STRING, str275, 2.75, 2.75, 2, 2, 2, 2, 2, 2, "2.75"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PVDataHolder rec;
        rec.dataType = r.dt;
        rec.val[0] = r.u;
        EXPECT_EQ(r.d, rec.getAsDouble(0));
        EXPECT_EQ(r.f, rec.getAsFloat(0));
        EXPECT_EQ(r.s, rec.getAsShort(0));
        EXPECT_EQ(r.l, rec.getAsLong(0));
        EXPECT_EQ(r.ll, rec.getAsLongLong(0));
        EXPECT_EQ(r.us, rec.getAsEnum(0));
        EXPECT_EQ(r.us, rec.getAsUShort(0));
        EXPECT_EQ(r.ch, rec.getAsChar(0));
        EXPECT_EQ(r.ch, rec.getAsUChar(0));
        EXPECT_EQ(r.ull, rec.getAsULongLong());
        EXPECT_EQ(r.text, rec.getAsString(0));
        // This overload takes the value itself instead of an index. A union does not say which
        // member is in use, so the record's dataType still decides how it is read.
        EXPECT_EQ(r.d, rec.getAsDouble(r.u));
    }
}

// Tries the three pairs of types around one stored value of 1. Only enum with enum gives the state
// name "ON"; if either the native type or the value type is a short, the number "1" comes back.
TEST(PVHolder, GetAsStringGivesTheStateOnlyWhenChannelAndValuesAreEnums) {
    PVDataHolder rec;
    setStates(rec, {"OFF", "ON"});
    rec.val[0].us = 1;
    rec.dataTypeNative = ZELK_ENUM;
    rec.dataType = ZELK_ENUM;
    EXPECT_EQ("ON", rec.getAsString(0));
    rec.dataType = ZELK_SHORT;
    EXPECT_EQ("1", rec.getAsString(0));
    rec.dataTypeNative = ZELK_SHORT;
    rec.dataType = ZELK_ENUM;
    EXPECT_EQ("1", rec.getAsString(0));
}

TEST(PVHolder, SetCopiesStringsTerminatedWithinTheElement) {
    PVDataHolder rec(2);
    // Exactly one input string for each of the record's two elements, as set is given no count.
    std::unique_ptr<dbr_string_t[]> in(new dbr_string_t[2]);
    std::strcpy(in[0], "first");
    std::memset(in[1], 'y', sizeof(dbr_string_t));  // no terminator
    rec.set(in.get());
    EXPECT_EQ(ZELK_STRING, rec.dataType);
    EXPECT_EQ("first", rec.getAsString(0));
    // Of the 40 bytes without a terminator, 39 are kept and the last place goes to the terminator.
    EXPECT_EQ(std::string(39, 'y'), rec.getAsString(1));

    rec.set(std::string(70, 'z'));
    EXPECT_EQ(std::string(39, 'z'), rec.getAsString(0));
    // A short text after a long one shows that nothing of the 39 earlier characters remains behind
    // it.
    rec.set(std::string("short"));
    EXPECT_EQ("short", rec.getAsString(0));
}

// The number n is an upper bound on the values printed, not a count that must be present.
std::string printed(PVDataHolder& rec, unsigned int n) {
    return pelmoTest::captureStdout([&] { rec.print(n); });
}

// The alarm and time stamp lines depend on the requested DBR type, not on whether the members are
// set. The alias line is left out here because the alias equals the process variable name.
TEST(PVDataHolderPrint, PlainRecordPrintsNoAlarmOrTimeStampAndAtMostNValues) {
    PVDataHolder rec(3);
    name(rec, "TEST:AI", "TEST:AI", "TEST", "AI");
    rec.dataTypeNative = ZELK_DOUBLE;
    rec.dataType = ZELK_DOUBLE;
    rec.dbrDataType = DBR_DOUBLE;
    rec.status = IZELK_NORMAL;
    // Set on purpose although DBR_DOUBLE carries no alarm: if print went by this member, an alarm
    // line would appear and the comparison would fail.
    rec.alarmStatus = 3;
    rec.val[0].d = 1.5;
    rec.val[1].d = 1e300;
    rec.val[2].d = -0.125;
    const std::string head = kRule42 +
                             "processVariable= TEST:AI\n"
                             "device         = TEST\n"
                             "attrib         = AI\n"
                             "dataType       = DBF_DOUBLE (6) \n"
                             "dbrTypeRequest = DBR_DOUBLE (6) \n"
                             "nelem          = 3\n"
                             "status         = SUCCESS: IZELK_NORMAL (1) \n";
    // A limit of 100 prints the three values that exist. A limit of 0 still prints the label, with
    // nothing after it.
    EXPECT_EQ(head + "value(s)       = 1.5 [0] 1e+300 [1] -0.125 [2] \n" + kRule42, printed(rec, 100));
    EXPECT_EQ(head + "value(s)       = 1.5 [0] \n" + kRule42, printed(rec, 1));
    EXPECT_EQ(head + "value(s)       = \n" + kRule42, printed(rec, 0));
}

TEST(PVDataHolderPrint, TimeRecordPrintsAliasRuleAlarmTimeStampAndPulse) {
    PVDataHolder rec(2);
    name(rec, "TEST:WF", "myAlias", "TEST", "WF");
    rec.dataTypeNative = ZELK_LONG;
    rec.dataType = ZELK_LONG;
    rec.dbrDataType = DBR_TIME_LONG;
    // The rule line is printed when the rule is false. Records that keep the default of true, like
    // the one in the test before, print no such line.
    rec.rule = false;
    rec.alarmStatus = 3;
    rec.alarmSeverity = 2;
    rec.ts.secPastEpoch = 1000;
    rec.ts.nsec = 500;
    rec.beamEventNo = 77;
    rec.status = IZELK_NORMAL;
    rec.val[0].l = -70000;
    rec.val[1].l = 12;
    EXPECT_EQ(kRule42 +
                  "processVariable= TEST:WF\n"
                  "pvAlias        = myAlias\n"
                  "device         = TEST\n"
                  "attrib         = WF\n"
                  "dataType       = DBF_LONG (5) \n"
                  "dbrTypeRequest = DBR_TIME_LONG (19) \n"
                  "nelem          = 2\n"
                  "rule (0=false) = 0\n"
                  "alarmStatus    = HIHI (3)\n"
                  "alarmSeverity  = MAJOR (2)\n"
                  "timeStamp      = 1000 sec. and 500 nsec\n"
                  "pulseID        = 77\n"
                  "status         = SUCCESS: IZELK_NORMAL (1) \n"
                  "value(s)       = -70000 [0] 12 [1] \n" +
                  kRule42,
              printed(rec, 2));
}

TEST(PVDataHolderPrint, EnumStringAndCharRecordsPrintByTheirType) {
    PVDataHolder en(2);
    name(en, "TEST:BO");
    en.dataTypeNative = ZELK_ENUM;
    en.dataType = ZELK_ENUM;
    // A status type adds the two alarm lines but no time stamp, in contrast to the DBR_TIME type
    // used above.
    en.dbrDataType = DBR_STS_ENUM;
    en.alarmStatus = -1;
    en.alarmSeverity = -1;
    setStates(en, {"OFF", "ON"});
    en.val[0].us = 1;
    en.val[1].us = 0;
    // An enum value prints as its state name followed by the number, so the stored 1 and 0 read
    // "ON (1)" and "OFF (0)".
    EXPECT_EQ(kRule42 +
                  "processVariable= TEST:BO\n"
                  "device         = \n"
                  "attrib         = \n"
                  "dataType       = DBF_ENUM (3) \n"
                  "dbrTypeRequest = DBR_STS_ENUM (10) \n"
                  "nelem          = 2\n"
                  "alarmStatus    = NO_DATA (-1)\n"
                  "alarmSeverity  = NO_DATA (-1)\n"
                  "status         = ZELK ERROR: EZELK_NODATA (1000) \n"
                  "value(s)       = ON (1) [0] OFF (0) [1] \n" +
                  kRule42,
              printed(en, 5));

    // A string element filled to all 40 bytes prints within them; chars print as numbers.
    PVDataHolder st(2);
    name(st, "TEST:SI");
    st.dataType = ZELK_STRING;
    st.dbrDataType = 99;  // outside the EPICS table
    std::strcpy(st.val[0].str, "abc");
    std::memset(st.val[1].str, 'q', MAX_STRING_SIZE);
    const std::string stOut = printed(st, 2);
    EXPECT_NE(std::string::npos, stOut.find("dbrTypeRequest = " + std::string(dbr_text_invalid) + " (99) \n"));
    EXPECT_NE(std::string::npos, stOut.find("value(s)       = abc [0] " + std::string(40, 'q') + " [1] \n"));

    PVDataHolder ch;
    name(ch, "TEST:CH");
    ch.dataType = ZELK_CHAR;
    // 200 lies above the range of a signed char, so the expected text also shows that the element
    // is read as unsigned.
    ch.val[0].ch = 200;
    EXPECT_NE(std::string::npos, printed(ch, 1).find("value(s)       = 200 [0] \n"));
}

TEST(PVDataHolderPrint, DbrTypeOnePastTheEpicsTableReadsInvalidAndOutputGoesOn) {
    // The EPICS name macro admits 39 and yields a null name, after which std::cout writes nothing.
    const std::pair<chtype, std::string> rows[] = {
        {DBR_CLASS_NAME, "DBR_CLASS_NAME"},
        {DBR_CLASS_NAME + 1, dbr_text_invalid},
        {-1, dbr_text_invalid},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        PVDataHolder rec;
        name(rec, "X");
        rec.dbrDataType = r.first;
        const std::string out = printed(rec, 1);
        // The searched text runs on to "nelem" on the next line, which proves that the stream was
        // still writing after the type name.
        EXPECT_NE(std::string::npos,
                  out.find("dbrTypeRequest = " + r.second + " (" + std::to_string(r.first) + ") \nnelem"))
            << out;
        EXPECT_NE(std::string::npos, out.find("value(s)       = DATA_TYPE NOT YET DEFINED \n\n" + kRule42)) << out;
        EXPECT_TRUE(std::cout.good());
        // std::cout is shared by the whole program. If a row left it in a failed state, later rows
        // and tests would print nothing, so the state is cleared after it has been checked.
        std::cout.clear();
    }
}

TEST(PVDataHolderPrint, UnassignedAndUndefinedTypeRecords) {
    PVDataHolder none;
    EXPECT_EQ("Process Variable NOT ASSIGNED!\nVariable has not been applied to a get operation!\n",
              printed(none, 1));

    // Giving it a name is enough to have the full block printed. The other lines then show the
    // defaults: no access, request type 0 and no data.
    PVDataHolder fresh;
    name(fresh, "X");
    EXPECT_EQ(kRule42 +
                  "processVariable= X\n"
                  "device         = \n"
                  "attrib         = \n"
                  "dataType       = DBF_NO_ACCESS (7) \n"
                  "dbrTypeRequest = DBR_STRING (0) \n"
                  "nelem          = 1\n"
                  "status         = ZELK ERROR: EZELK_NODATA (1000) \n"
                  "value(s)       = DATA_TYPE NOT YET DEFINED \n\n" +
                  kRule42,
              printed(fresh, 1));

    // With this type the value line keeps its label and stays empty, unlike ZELK_NO_ACCESS, which
    // prints the NOT YET DEFINED text.
    fresh.dataType = static_cast<ZELK_DATATYPE>(ZELK_NOT_SHOWN);
    EXPECT_NE(std::string::npos, printed(fresh, 1).find("value(s)       = \n" + kRule42));
}

// The limits are unions read according to dataType. All eight values differ, so an accessor that
// returned a neighbouring limit would be noticed.
TEST(PVCtrlHolder, LimitsReadAsDoubleInTheRecordsType) {
    PVCtrlHolder rec;
    rec.dataType = ZELK_SHORT;
    rec.upperDispLimit.s = 100;
    rec.lowerDispLimit.s = -100;
    rec.upperAlarmLimit.s = 90;
    rec.upperWarningLimit.s = 80;
    rec.lowerWarningLimit.s = -80;
    rec.lowerAlarmLimit.s = -90;
    rec.upperCtrlLimit.s = 95;
    rec.lowerCtrlLimit.s = -95;
    EXPECT_EQ(100, rec.getUpperDispLimit_AsDouble());
    EXPECT_EQ(-100, rec.getLowerDispLimit_AsDouble());
    EXPECT_EQ(90, rec.getUpperAlarmLimit_AsDouble());
    EXPECT_EQ(80, rec.getUpperWarningLimit_AsDouble());
    EXPECT_EQ(-80, rec.getLowerWarningLimit_AsDouble());
    EXPECT_EQ(-90, rec.getLowerAlarmLimit_AsDouble());
    EXPECT_EQ(95, rec.getUpperCtrlLimit_AsDouble());
    EXPECT_EQ(-95, rec.getLowerCtrlLimit_AsDouble());

    // The text overwrites the short stored in the same union, and dataType has to change with it.
    // The leading blank is skipped when the text is parsed to 12.5.
    std::strcpy(rec.upperDispLimit.str, " 12.5");
    rec.dataType = ZELK_STRING;
    EXPECT_EQ(12.5, rec.getUpperDispLimit_AsDouble());
    rec.dataType = ZELK_NO_ACCESS;
    EXPECT_EQ(0, rec.getUpperDispLimit_AsDouble());
}

TEST(PVCtrlHolder, UnitsOfAllEightBytesReadWithinTheField) {
    std::unique_ptr<PVCtrlHolder> rec(new PVCtrlHolder);
    // Five bytes are the four characters and the terminator. The second case fills the whole
    // field, so there the length of the field must end the read.
    std::memcpy(rec->units, "mm/s", 5);
    EXPECT_EQ("mm/s", rec->getUnits());
    std::memset(rec->units, 'u', MAX_UNITS_SIZE);
    EXPECT_EQ(std::string(MAX_UNITS_SIZE, 'u'), rec->getUnitsAsString());
}

// The order of the two steps matters. The state " ON" is stored with its blank, so trimming the
// input first would turn it into "ON", which is no state here. "  OFF" has no exact match and is
// found only after trimming, and the blank inside "AB C" is kept.
TEST(PVCtrlHolder, EnumFromStringMatchesExactlyThenTrimmed) {
    PVCtrlHolder rec;
    rec.dataType = ZELK_ENUM;
    setStates(rec, {"OFF", " ON", "AB C"});
    struct Row {
        const char* in;
        short idx;
    } rows[] = {{" ON", 1}, {"OFF", 0}, {"  AB C  ", 2}, {"  OFF", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        // 99 is not one of the expected indices, so a lookup that failed to assign a result could
        // not pass.
        short got = 99;
        EXPECT_EQ("", pelmoTest::captureStdout([&] { got = rec.getEnumFromString(r.in); }));
        EXPECT_EQ(r.idx, got);
    }
}

TEST(PVCtrlHolder, UnknownEnumNamesAndIndicesWarnAndReturnTheInvalidMarks) {
    PVCtrlHolder rec;
    rec.dataType = ZELK_ENUM;
    setStates(rec, {"OFF", "ON"});
    const std::string valid = "Valid values are: \n0:OFF\n1:ON\n";

    short idx = 0;
    std::string out = pelmoTest::captureStdout([&] { idx = rec.getEnumFromString(" MAYBE "); });
    EXPECT_EQ(INVALID_ENUM_RETURN_VALUE, idx);
    EXPECT_EQ("*** WARNING FROM PvCtrlHolder ***\n*** Method getEnumFromString(string enumString) ***\n"
              "The given input string ' MAYBE ' was not recognized! \n" + valid,
              out);

    std::string text;
    // With two states the valid indices are 0 and 1, so 2 is the first one refused.
    out = pelmoTest::captureStdout([&] { text = rec.getStringFromEnum(2); });
    EXPECT_EQ("invalid_enum_value", text);
    EXPECT_EQ("*** WARNING FROM PvCtrlHolder ***\n*** Method getStringFromEnum(unsigned short enumValue) ***\n"
              "The given input index [2] exceeds the number of enum states 2\n" + valid,
              out);
    EXPECT_EQ("ON", rec.getStringFromEnum(1));

    // A record without states gives the same warning but leaves out the list of valid values.
    PVCtrlHolder noStates;
    noStates.dataType = ZELK_ENUM;
    out = pelmoTest::captureStdout([&] { idx = noStates.getEnumFromString("OFF"); });
    EXPECT_EQ(-1, idx);
    EXPECT_EQ("*** WARNING FROM PvCtrlHolder ***\n*** Method getEnumFromString(string enumString) ***\n"
              "The given input string 'OFF' was not recognized! \n",
              out);

    PVCtrlHolder notEnum;
    notEnum.dataType = ZELK_DOUBLE;
    // Index 0 would also be out of range, as this record has no states. The warning speaks of the
    // type, which shows that the type is checked before the index.
    out = pelmoTest::captureStdout([&] { text = notEnum.getStringFromEnum(0); });
    EXPECT_EQ("invalid_enum_value", text);
    EXPECT_EQ("*** WARNING FROM PvCtrlHolder ***\n*** Method getStringFromEnum(unsigned short enumValue) ***\n"
              "Native DataType DBF_DOUBLE is not the enumerated type, DBF_ENUM \n",
              out);
    notEnum.dataType = static_cast<ZELK_DATATYPE>(ZELK_INVALID_DATATYPE);
    out = pelmoTest::captureStdout([&] { notEnum.getEnumFromString("x"); });
    EXPECT_NE(std::string::npos, out.find("Native DataType ZELK_INVALID_DATATYPE is not the enumerated type"));
}

TEST(PVCtrlHolder, StateCountBeyondSixteenIsClampedAndStateStringsAreBounded) {
    // On the heap, so a read past the last 26-byte state string reaches the end of the object.
    std::unique_ptr<PVCtrlHolder> rec(new PVCtrlHolder);
    rec->dataType = ZELK_ENUM;
    for (int k = 0; k < MAX_ENUM_STATES; ++k) {
        // State k is filled with one letter, from 'a' for 0 to 'p' for 15, so a text that runs
        // over into the next state would show a second letter.
        std::memset(rec->strs[k], 'a' + k, MAX_ENUM_STRING_SIZE);  // none terminated
    }
    rec->noStr = 40;
    EXPECT_EQ(std::string(MAX_ENUM_STRING_SIZE, 'p'), rec->getStringFromEnum(15));
    EXPECT_EQ(std::string(MAX_ENUM_STRING_SIZE, 'p'), rec->getEnumString(15));
    EXPECT_EQ("", rec->getEnumString(16));
    EXPECT_EQ(16u, rec->getEnumStrings().size());
    // The input has the full length of a state that carries no terminator, so the comparison has
    // to stop at the end of the field.
    EXPECT_EQ(15, rec->getEnumFromString(std::string(MAX_ENUM_STRING_SIZE, 'p')));

    std::string text;
    // 20 lies below the stored count of 40 but above the 16 states that exist. It is refused only
    // because the count is clamped before the index is compared.
    const std::string out = pelmoTest::captureStdout([&] { text = rec->getStringFromEnum(20); });
    EXPECT_EQ("invalid_enum_value", text);
    EXPECT_NE(std::string::npos, out.find("15:" + std::string(MAX_ENUM_STRING_SIZE, 'p') + "\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("16:"));
    EXPECT_NE(std::string::npos, out.find("exceeds the number of enum states 16\n"));

    // The data record reads its enumeration values through the same clamp.
    PVDataHolder data;
    data.dataTypeNative = ZELK_ENUM;
    data.dataType = ZELK_ENUM;
    // Copied as raw bytes because the states have no terminators, which a string copy would need.
    std::memcpy(data.strs, rec->strs, sizeof data.strs);
    data.noStr = 40;
    data.val[0].us = 3;
    EXPECT_EQ(std::string(MAX_ENUM_STRING_SIZE, 'd'), data.getAsString(0));
}

}  // namespace
