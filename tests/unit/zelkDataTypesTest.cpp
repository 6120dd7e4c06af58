// Data-type names and the alarm name tables, with their printed listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captureStdout.h"
#include "zelkDataTypes.h"

// The numeric codes must agree with the channel access ones, so that a type code can pass between
// the two sets without a mapping. The size check keeps the string as the widest member, which
// fixes the stride of element arrays at 40 bytes.
TEST(ZelkDataTypes, UnionIsOneStringWideAndTypesEqualDbfCodes) {
    EXPECT_EQ(sizeof(ZELK_DATATYPE_UNION), 40u);
    EXPECT_EQ(ZELK_STRING, DBF_STRING);
    EXPECT_EQ(ZELK_SHORT, DBF_SHORT);
    EXPECT_EQ(ZELK_FLOAT, DBF_FLOAT);
    EXPECT_EQ(ZELK_ENUM, DBF_ENUM);
    EXPECT_EQ(ZELK_CHAR, DBF_CHAR);
    EXPECT_EQ(ZELK_LONG, DBF_LONG);
    EXPECT_EQ(ZELK_DOUBLE, DBF_DOUBLE);
    EXPECT_EQ(ZELK_NO_ACCESS, DBF_NO_ACCESS);
    EXPECT_EQ(ZELK_TYPENOTCONN, TYPENOTCONN);
}

TEST(ZelkDataTypes, DataTypeNames) {
    // 9 and -2 sit just outside the contiguous codes and must get the fallback name, which differs
    // from the name of code 8, itself a valid entry.
    const std::pair<int, const char*> rows[] = {
        {-1, "ZELK_TYPENOTCONN"},
        {0, "DBF_STRING"},
        {1, "DBF_SHORT"},
        {3, "DBF_ENUM"},
        {6, "DBF_DOUBLE"},
        {7, "DBF_NO_ACCESS"},
        {8, "ZELK_INVALID_DATATYPE"},
        {100, "ZELK_NOT_REQUESTED"},
        {101, "ZELK_NOT_SHOWN (IN STOP MONITOR)"},
        {9, "ZELK_DATATYPE_UNKNOWN"},
        {-2, "ZELK_DATATYPE_UNKNOWN"},
    };
    ZELKDataTypeCode dt;
    // Ten codes from -1 to 8, plus 100 and 101. The fallback name is not an entry, so adding a
    // type means raising this count.
    EXPECT_EQ(dt.mapDataType.size(), 12u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(dt.message(r.first), r.second);
        EXPECT_EQ(dt.asString(r.first), r.second);
    }
    EXPECT_EQ(dt.enumIs("DBF_LONG"), ZELK_LONG);
    // An unknown name maps to a real code, 8, so callers can't tell it from a lookup of
    // "ZELK_INVALID_DATATYPE" itself.
    EXPECT_EQ(dt.asEnum("nonsense"), ZELK_INVALID_DATATYPE);
}

TEST(ZelkDataTypes, AlarmNamesAndNoData) {
    ZELKGlobalAlarmCondition cond;
    ZELKGlobalAlarmSeverity sev;
    // -1 has a name of its own and must not trigger the listing that unknown values print.
    std::string quiet = pelmoTest::captureStdout([&] {
        EXPECT_EQ(cond.asString(-1), "NO_DATA");
        EXPECT_EQ(cond.asString(0), "NO_ALARM");
        EXPECT_EQ(cond.asString(17), "UDF");
        EXPECT_EQ(cond.asString(21), "WRITE_ACCESS");
        EXPECT_EQ(sev.asString(-1), "NO_DATA");
        EXPECT_EQ(sev.asString(3), "INVALID");
    });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(cond.asInt("HIHI"), 3);
    EXPECT_EQ(sev.asInt("MAJOR"), 2);

    // Both vectors start with leftovers of different lengths, so the sizes of 22 checked below
    // show that getStates replaces the contents instead of appending.
    std::vector<int> values = {99};
    std::vector<std::string> names = {"stale", "stale"};
    cond.getStates(values, names);
    ASSERT_EQ(values.size(), 22u);
    ASSERT_EQ(names.size(), 22u);
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(names.front(), "NO_ALARM");
    EXPECT_EQ(values.back(), 21);
    EXPECT_EQ(names.back(), "WRITE_ACCESS");
    // Reuses the vectors while they hold 22 entries; just the four severities may remain.
    sev.getStates(values, names);
    EXPECT_EQ(names, (std::vector<std::string>{"NO_ALARM", "MINOR", "MAJOR", "INVALID"}));
}

TEST(ZelkDataTypes, UnknownAlarmValuesPrintTheListing) {
    // Condition numbers are right-aligned to two places because they reach 21, whereas the
    // severity list below uses one.
    const std::string conditionList =
        "-------------------\n"
        "EPICS GLOBAL ALARM CONDITION LIST\n"
        "-------------------\n"
        " 0 NO_ALARM\n 1 READ\n 2 WRITE\n 3 HIHI\n 4 HIGH\n 5 LOLO\n 6 LOW\n 7 STATE\n 8 COS\n 9 COMM\n"
        "10 TIMEOUT\n11 HWLIMIT\n12 CALC\n13 SCAN\n14 LINK\n15 SOFT\n16 BAD_SUB\n17 UDF\n18 DISABLE\n19 SIMM\n"
        "20 READ_ACCESS\n21 WRITE_ACCESS\n"
        "------------------\n";
    const std::string severityList =
        "-------------------\n"
        "EPICS GLOBAL ALARM SEVERITY LIST\n"
        "-------------------\n"
        "0 NO_ALARM\n1 MINOR\n2 MAJOR\n3 INVALID\n"
        "------------------\n";
    // The condition report opens with 36 dashes and closes with 38; the severity report uses 38 at
    // both ends.
    const std::string h36(36, '-');
    const std::string h38(38, '-');

    ZELKGlobalAlarmCondition cond;
    ZELKGlobalAlarmSeverity sev;
    EXPECT_EQ(pelmoTest::captureStdout([&] { cond.printAll(); }), conditionList);
    EXPECT_EQ(pelmoTest::captureStdout([&] { sev.printAll(); }), severityList);

    std::string result;
    EXPECT_EQ(pelmoTest::captureStdout([&] { result = cond.asString(22); }),
              h36 + "\nINVALID ENUM VALUE: 22 VALID VALUES ARE: \n" + conditionList + h38 + "\n");
    // An unknown value falls back to the same text as -1, so the printed listing is what tells the
    // two apart.
    EXPECT_EQ(result, "NO_DATA");
    EXPECT_EQ(pelmoTest::captureStdout([&] { result = sev.asString(4); }),
              h38 + "\nINVALID ENUM VALUE: 4 VALID VALUES ARE: \n" + severityList + h38 + "\n");
    EXPECT_EQ(result, "NO_DATA");
}

// A cursor into a table's own entries would, if copied, still refer to the source table. The
// lookups before copying give each source a chance to hold a position that could be carried over.
TEST(ZelkDataTypes, CopiedTablesStartWithAnUnsetCursor) {
    ZELKGlobalAlarmCondition* original = new ZELKGlobalAlarmCondition;
    original->asString(3);
    ZELKGlobalAlarmCondition copy(*original);
    ZELKDataTypeCode dt;
    dt.message(1);
    ZELKDataTypeCode dtCopy;
    // Assigning to an existing object exercises the assignment operator, while the alarm table
    // above goes through the copy constructor; both have to leave the cursor unset.
    dtCopy = dt;
    EXPECT_FALSE(copy.pos.isSet());
    EXPECT_FALSE(dtCopy.pos.isSet());
    // Destroyed before the copy is used, so a copy still tied to the original's entries would read
    // freed memory in the next lookup.
    delete original;
    EXPECT_EQ(copy.asString(4), "HIGH");
    EXPECT_EQ(dtCopy.message(4), "DBF_CHAR");
}
