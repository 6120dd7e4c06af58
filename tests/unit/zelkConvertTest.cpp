// Element conversion: every source type read as every numeric target, text forms, enumeration
// state strings, and the bounds on unterminated texts and over-long numbers.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "captureStdout.h"
#include "zelkConvert.h"

namespace {

// Clears the whole union first and copies at most 39 bytes, so the text always ends in a zero byte
// and no stack garbage follows it. A longer argument would be cut without notice.
ZELK_DATATYPE_UNION text(const char* t) {
    ZELK_DATATYPE_UNION u;
    std::memset(&u, 0, sizeof u);
    std::strncpy(u.str, t, sizeof u.str - 1);
    return u;
}
// Fills all 40 bytes of the string member and leaves no zero byte, so a reader has to stop at the
// field width by itself. Passing the result to strlen or strtod directly would run past the union.
ZELK_DATATYPE_UNION unterminated(char c) {
    ZELK_DATATYPE_UNION u;
    std::memset(u.str, c, sizeof u.str);
    return u;
}
// These builders write the one member that belongs to a type code. The union does not record which
// member was written, so a row must pair each builder with the matching code, for example shortVal
// with ZELK_SHORT.
ZELK_DATATYPE_UNION shortVal(short v) { ZELK_DATATYPE_UNION u{}; u.s = v; return u; }
ZELK_DATATYPE_UNION floatVal(float v) { ZELK_DATATYPE_UNION u{}; u.f = v; return u; }
ZELK_DATATYPE_UNION enumVal(unsigned short v) { ZELK_DATATYPE_UNION u{}; u.us = v; return u; }
ZELK_DATATYPE_UNION charVal(unsigned char v) { ZELK_DATATYPE_UNION u{}; u.ch = v; return u; }
ZELK_DATATYPE_UNION longVal(int v) { ZELK_DATATYPE_UNION u{}; u.l = v; return u; }
ZELK_DATATYPE_UNION doubleVal(double v) { ZELK_DATATYPE_UNION u{}; u.d = v; return u; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Doubles as the expected unsigned 64-bit reading of -1, which wraps round to the largest value,
// and of numbers too large for the type, which saturate there.
const unsigned long long kU64Max = std::numeric_limits<unsigned long long>::max();

// Expected value of one source element read as each target type.
struct GetRow {
    // The rows below fill these fields by position, so reordering or inserting a field shifts the
    // expected values without a compile error wherever the types still convert.
    const char* what;
    int dt;
    ZELK_DATATYPE_UNION u;
    double d;
    float f;
    short s;
    int i;
    unsigned short us;
    char c;
    unsigned char uc;
    long long ll;
    unsigned long long ull;
    unsigned int ui;
};

// Each call gets its own array and converter, so no result can leak from one target type into the
// next.
template <typename T>
T convert(int dt, const ZELK_DATATYPE_UNION& u) {
    // A one-element heap array, so that a read past the element is caught by the sanitizer.
    std::unique_ptr<ZELK_DATATYPE_UNION[]> arr(new ZELK_DATATYPE_UNION[1]);
    arr[0] = u;
    ZELKConvert<T> conv;
    // The pointer from get refers to storage inside conv, so the value is copied out here, before
    // conv and the array are destroyed on return.
    return *conv.get(0, dt, arr.get());
}

// NaN compares unequal to itself, so it needs its own branch; everything else must match exactly,
// without tolerance. Float results also come through here, because widening a float to double
// loses nothing.
void expectSameDouble(double expected, double actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(expected, actual);
    }
}

// Integer targets first truncate toward zero, then saturate or wrap. The narrow ones take the low
// bits of the int result: 70000.9 becomes 70000, and 70000 - 65536 gives 4464 as short, while
// 70000 modulo 256 gives 112 as char. A value above INT_MAX saturates first, so 3e9 becomes
// 0x7FFFFFFF, whose low 16 bits read as -1.
TEST(ZelkConvert, EverySourceTypeReadsAsEveryTargetType) {
    // Parsed by the C library rather than written as a literal, so that the expected value has the
    // same rounding as a correct parse of forty digits.
    const double fortyOnes = std::strtod("1111111111111111111111111111111111111111", nullptr);
    // Plain char is signed on some platforms and unsigned on others; the cast gives 200 or -56 to
    // match, so the row holds on both.
    const char cm56 = static_cast<char>(200);  // the char target keeps the 8 bits
    // The unsigned int column follows the low 32 bits of the 64-bit result, not the saturated int.
    // For 1e19 the int column is INT_MAX, but the unsigned int column is 10000000000000000000
    // modulo 2^32, which is 2313682944. The no-access, invalid, not-requested, not-shown and
    // not-connected codes carry a 5 in the union, so a zero result shows that the element was not
    // read.
    const GetRow rows[] = {
        // what, dt, element, double, float, short, int, ushort, char, uchar, longlong, ulonglong, uint
        {"text 2.75 truncates toward zero", ZELK_STRING, text("2.75"), 2.75, 2.75f, 2, 2, 2, 2, 2, 2, 2, 2},
        {"text 0x10 is hexadecimal", ZELK_STRING, text("0x10"), 16, 16, 16, 16, 16, 16, 16, 16, 16, 16},
        {"text without a number", ZELK_STRING, text("abc"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"text with blank, sign, exponent", ZELK_STRING, text(" -3.9e1"), -39, -39, -39, -39, 65497,
         static_cast<char>(-39), 217, -39, 18446744073709551577ULL, 4294967257U},
        {"text 70000.9: narrow targets keep low bits", ZELK_STRING, text("70000.9"), 70000.9,
         static_cast<float>(70000.9), 4464, 70000, 4464, 112, 112, 70000, 70000, 70000},
        {"text of 40 digits without terminator", ZELK_STRING, unterminated('1'), fortyOnes,
         static_cast<float>(kInf), -1, INT_MAX, 65535, -1, 255, LLONG_MAX, kU64Max, 0xFFFFFFFFU},
        {"text nan", ZELK_STRING, text("nan"), kNaN, static_cast<float>(kNaN), 0, 0, 0, 0, 0, 0, 0, 0},
        {"text 1e300 saturates integers", ZELK_STRING, text("1e300"), 1e300, static_cast<float>(kInf), -1,
         INT_MAX, 65535, -1, 255, LLONG_MAX, kU64Max, 0xFFFFFFFFU},
        {"short -1 sign-extends", ZELK_SHORT, shortVal(-1), -1, -1, -1, -1, 65535, -1, 255, -1, kU64Max,
         0xFFFFFFFFU},
        {"short 300 to char keeps low 8 bits", ZELK_SHORT, shortVal(300), 300, 300, 300, 300, 300, 44, 44,
         300, 300, 300},
        {"float 1.5", ZELK_FLOAT, floatVal(1.5f), 1.5, 1.5f, 1, 1, 1, 1, 1, 1, 1, 1},
        {"float -2.7 truncates toward zero", ZELK_FLOAT, floatVal(-2.7f), static_cast<double>(-2.7f), -2.7f,
         -2, -2, 65534, -2, 254, -2, 18446744073709551614ULL, 4294967294U},
        {"float 3e9 beyond int", ZELK_FLOAT, floatVal(3e9f), 3e9, 3e9f, -1, INT_MAX, 65535, -1, 255,
         3000000000LL, 3000000000ULL, 3000000000U},
        {"enum 40000 reads negative as short", ZELK_ENUM, enumVal(40000), 40000, 40000, -25536, 40000, 40000,
         64, 64, 40000, 40000, 40000},
        {"char 200 zero-extends", ZELK_CHAR, charVal(200), 200, 200, 200, 200, 200, cm56, 200, 200, 200, 200},
        {"long 70000 to short keeps low 16 bits", ZELK_LONG, longVal(70000), 70000, 70000, 4464, 70000, 4464,
         112, 112, 70000, 70000, 70000},
        {"long -1", ZELK_LONG, longVal(-1), -1, -1, -1, -1, 65535, -1, 255, -1, kU64Max, 0xFFFFFFFFU},
        {"long 16777217 rounds as float", ZELK_LONG, longVal(16777217), 16777217, 16777216.0f, 1, 16777217, 1,
         1, 1, 16777217, 16777217, 16777217},
        {"double -1.5", ZELK_DOUBLE, doubleVal(-1.5), -1.5, -1.5f, -1, -1, 65535, -1, 255, -1, kU64Max,
         0xFFFFFFFFU},
        {"double 1e19 lands in the upper unsigned half", ZELK_DOUBLE, doubleVal(1e19), 1e19, static_cast<float>(1e19), -1,
         INT_MAX, 65535, -1, 255, LLONG_MAX, 10000000000000000000ULL, 2313682944U},
        {"double NaN", ZELK_DOUBLE, doubleVal(kNaN), kNaN, static_cast<float>(kNaN), 0, 0, 0, 0, 0, 0, 0, 0},
        {"double 0.1 rounds as float", ZELK_DOUBLE, doubleVal(0.1), 0.1, static_cast<float>(0.1), 0, 0, 0, 0, 0, 0, 0, 0},
        {"no access", ZELK_NO_ACCESS, doubleVal(5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"invalid data type", ZELK_INVALID_DATATYPE, doubleVal(5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"not requested", ZELK_NOT_REQUESTED, doubleVal(5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"not shown", ZELK_NOT_SHOWN, doubleVal(5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"type not connected", ZELK_TYPENOTCONN, doubleVal(5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const GetRow& r : rows) {
        SCOPED_TRACE(r.what);
        // One capture spans all ten target types, so a message from a single conversion is enough
        // to fail the row.
        const std::string out = pelmoTest::captureStdout([&] {
            expectSameDouble(r.d, convert<double>(r.dt, r.u));
            expectSameDouble(r.f, convert<float>(r.dt, r.u));
            EXPECT_EQ(r.s, convert<short>(r.dt, r.u));
            EXPECT_EQ(r.i, convert<int>(r.dt, r.u));
            EXPECT_EQ(r.us, convert<unsigned short>(r.dt, r.u));
            EXPECT_EQ(r.c, convert<char>(r.dt, r.u));
            EXPECT_EQ(r.uc, convert<unsigned char>(r.dt, r.u));
            EXPECT_EQ(r.ll, convert<long long>(r.dt, r.u));
            EXPECT_EQ(r.ull, convert<unsigned long long>(r.dt, r.u));
            EXPECT_EQ(r.ui, convert<unsigned int>(r.dt, r.u));
        });
        // The codes without data also have to stay silent; the error line is reserved for codes
        // the converter does not know.
        EXPECT_EQ("", out);
    }
}

TEST(ZelkConvert, UnknownTypeGivesZeroAndOneInternalErrorLine) {
    // 9 and -2 lie just outside the run of known codes from -1 to 8, and 42 falls in the gap
    // before 100.
    for (int dt : {9, 42, -2}) {
        SCOPED_TRACE(dt);
        // Starts at 1 so that the zero checked below must come from the conversion and not from
        // the initial value.
        double d = 1;
        const std::string out = pelmoTest::captureStdout([&] { d = convert<double>(dt, doubleVal(5)); });
        EXPECT_EQ(0.0, d);
        // The message carries the source line of the converter, which moves with each edit there,
        // so it is masked as <LINE> before the comparison.
        EXPECT_EQ("zelkConvert/<LINE>/ZELKConvert<CTYPE>::get(index, dt, val[]) ZELK INTERNAL ERROR: "
                  "Unknown dataType: " + std::to_string(dt) + " \n",
                  pelmoTest::maskLineNumbers(out, {"zelkConvert"}));
    }
}

TEST(ZelkConvert, UnterminatedTextIsParsedWithinItsFortyBytes) {
    // Digits run on into the next element; only the first 40 belong to element 0.
    ZELK_DATATYPE_UNION arr[2] = {unterminated('1'), text("999")};
    ZELKConvert<double> conv;
    // An unbounded parse would read 43 digits, the forty ones and then 999, and return a value
    // about a thousand times larger.
    EXPECT_EQ(std::strtod(std::string(MAX_STRING_SIZE, '1').c_str(), nullptr), *conv.get(0, ZELK_STRING, arr));
}

TEST(ZelkConvert, ConvertsTheIndexedElementAndTheSingleUnionForm) {
    ZELK_DATATYPE_UNION arr[3] = {longVal(1), longVal(2), longVal(3)};
    ZELKConvert<double> conv;
    EXPECT_EQ(3.0, *conv.get(2, ZELK_LONG, arr));
    // Since the returned pointer is the converter's own buffer, the next get on the same converter
    // overwrites it. A caller that needs two results at once must copy the first.
    EXPECT_EQ(conv.returnVal, conv.get(1, ZELK_LONG, arr));  // the result lives in the converter
    // The union passed here is a temporary that dies at the end of the statement, so the result is
    // compared within the same expression.
    EXPECT_EQ(-7.0, *conv.get(ZELK_SHORT, shortVal(-7)));

    ZELKConvert<dbr_string_t> text;
    EXPECT_STREQ("-7", *text.getString(ZELK_SHORT, shortVal(-7)));
}

// Builds the expected text by printing the number in full and keeping the first 39 characters,
// which leaves one byte of the field for the terminator. With "%.15f", 1e300 takes 301 digits, a
// point and 15 decimals, 317 characters in all, so 512 bytes hold it and its negative.
std::string cut39(const char* fmt, double v) {
    char big[512];
    std::snprintf(big, sizeof big, fmt, v);
    return std::string(big).substr(0, MAX_STRING_SIZE - 1);
}

// Numbers are cut rather than rounded or switched to exponent form, so a very large value shows
// just its leading digits. Unlike the numeric get, an unknown type code here gives "0" without an
// error line.
TEST(ZelkConvert, GetStringWritesEachTypeAndCutsLongNumbersToTheField) {
    struct Row {
        const char* what;
        int dt;
        ZELK_DATATYPE_UNION u;
        std::string expected;
    } rows[] = {
        {"string unchanged", ZELK_STRING, text(" with blanks "), " with blanks "},
        {"unterminated string cut to 39", ZELK_STRING, unterminated('x'), std::string(39, 'x')},
        {"short", ZELK_SHORT, shortVal(-5), "-5"},
        {"float six decimals", ZELK_FLOAT, floatVal(1.5f), "1.500000"},
        {"float 3e38 cut", ZELK_FLOAT, floatVal(3e38f), cut39("%f", 3e38f)},
        {"enum unsigned", ZELK_ENUM, enumVal(65535), "65535"},
        {"char as number", ZELK_CHAR, charVal(200), "200"},
        {"long", ZELK_LONG, longVal(-70000), "-70000"},
        {"double fifteen decimals", ZELK_DOUBLE, doubleVal(1.5), "1.500000000000000"},
        {"double 1e300 cut", ZELK_DOUBLE, doubleVal(1e300), cut39("%.15f", 1e300)},
        {"double -1e300 cut", ZELK_DOUBLE, doubleVal(-1e300), cut39("%.15f", -1e300)},
        {"no access", ZELK_NO_ACCESS, doubleVal(5), "0"},
        {"invalid", ZELK_INVALID_DATATYPE, doubleVal(5), "0"},
        {"not requested", ZELK_NOT_REQUESTED, doubleVal(5), "0"},
        {"not shown", ZELK_NOT_SHOWN, doubleVal(5), "0"},
        {"not connected", ZELK_TYPENOTCONN, doubleVal(5), "0"},
        {"unknown type, silently", 42, doubleVal(5), "0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<ZELK_DATATYPE_UNION[]> arr(new ZELK_DATATYPE_UNION[1]);
        arr[0] = r.u;
        // A converter on the heap, so a write past its 40 bytes is caught by the sanitizer.
        std::unique_ptr<ZELKConvert<dbr_string_t>> conv(new ZELKConvert<dbr_string_t>);
        // A std::string takes its own copy of the text, so it stays valid independently of the
        // converter's buffer.
        std::string got;
        const std::string out =
            pelmoTest::captureStdout([&] { got = *conv->getString(0, r.dt, arr.get()); });
        EXPECT_EQ(r.expected, got);
        EXPECT_EQ("", out);
    }
}

// State strings as a channel delivers them: 16 slots of 26 bytes.
struct States {
    // The slots lie back to back, so a reader that misses the end of one slot runs on into the
    // next state's text.
    char s[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];
    States() { std::memset(s, 0, sizeof s); }
    // Copies up to the full 26 bytes, so a text of exactly that length is stored without a
    // terminator, and a shorter one is padded with zeros. Returning the object lets calls be
    // chained.
    States& set(int k, const char* t) {
        std::strncpy(s[k], t, MAX_ENUM_STRING_SIZE);
        return *this;
    }
};

// The fixed start of the warning; the rows append the value, the clamped state count and the
// listing of states.
const char* const kEnumWarningHead =
    "*** WARNING FROM ZELKConvert<CTYPE>::getStringFromEnum(indx, noStr, val, stig) *** \n"
    "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES\n";

// A value counts as known when it is below the state count after that count is limited to 0
// through 16. Otherwise the number is returned as text and a warning is printed.
TEST(ZelkConvert, EnumValueReadsAsItsStateOrAsANumberWithAWarning) {
    const States offOn = States().set(0, "OFF").set(1, "ON");
    const States none;
    States sixteen;
    for (int k = 0; k < MAX_ENUM_STATES; ++k) {
        sixteen.set(k, ("S" + std::to_string(k)).c_str());
    }
    std::string sixteenListing;
    for (int k = 0; k < MAX_ENUM_STATES; ++k) {
        // Each state is listed as its text, its index in brackets and two blanks, and the blanks
        // stay even after the last one.
        sixteenListing += "S" + std::to_string(k) + " [" + std::to_string(k) + "]  ";
    }
    struct Row {
        const char* what;
        // A reference, so the States objects above must outlive the rows.
        const States& states;
        long noStr;
        unsigned short v;
        std::string expected;
        // With two states and value 3 the warning appears, but value 1 with an empty state text
        // gives "1" silently, because it is within the count and merely has no name. A count of 40
        // is taken as 16, so 15 still finds "S15" while 17 is reported as beyond the states.
        std::string output;
    } rows[] = {
        {"known state", offOn, 2, 1, "ON", ""},
        {"beyond the states", offOn, 2, 3, "3",
         std::string(kEnumWarningHead) + "VALUE (unsigned short) = 3\nNO OF ENUMERATED STRINGS = 2 WITH VALUES: \n"
                                         "OFF [0]  ON [1]  \n"},
        {"no states", none, 0, 0, "0",
         std::string(kEnumWarningHead) + "VALUE (unsigned short) = 0\nNO OF ENUMERATED STRINGS = 0 WITH VALUES: \n\n"},
        {"all states empty", none, 2, 1, "1", ""},
        {"state count above 16 is clamped", sixteen, 40, 17, "17",
         std::string(kEnumWarningHead) + "VALUE (unsigned short) = 17\nNO OF ENUMERATED STRINGS = 16 WITH VALUES: \n" +
             sixteenListing + "\n"},
        {"last of 16 states with a count above 16", sixteen, 40, 15, "S15", ""},
        {"negative state count counts as none", offOn, -3, 0, "0",
         std::string(kEnumWarningHead) + "VALUE (unsigned short) = 0\nNO OF ENUMERATED STRINGS = 0 WITH VALUES: \n\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ZELK_DATATYPE_UNION e = enumVal(r.v);
        ZELKConvert<dbr_string_t> conv;
        std::string got;
        const std::string out =
            pelmoTest::captureStdout([&] { got = *conv.getStringFromEnum(0, r.noStr, &e, r.states.s); });
        EXPECT_EQ(r.expected, got);
        EXPECT_EQ(r.output, out);
    }
}

TEST(ZelkConvert, UnterminatedStateStringIsReadWithinItsWidth) {
    // The last slot, filled to all 26 bytes, ends the object: a read past it is caught.
    std::unique_ptr<States> st(new States);
    // The width is the sole limit here, because the text has neither a terminator of its own nor a
    // following slot that could supply one.
    std::memset(st->s[MAX_ENUM_STATES - 1], 'z', MAX_ENUM_STRING_SIZE);
    ZELK_DATATYPE_UNION e = enumVal(MAX_ENUM_STATES - 1);
    ZELKConvert<dbr_string_t> conv;
    // The 26 characters fit in the 40-byte result with room for a terminator, so nothing is cut.
    EXPECT_EQ(std::string(MAX_ENUM_STRING_SIZE, 'z'), *conv.getStringFromEnum(0, MAX_ENUM_STATES, &e, st->s));

    // 16 equals the state count and is the first value without a state, which forces the warning
    // and with it the listing, a second place that reads the unterminated slot.
    e = enumVal(MAX_ENUM_STATES);
    const std::string out = pelmoTest::captureStdout([&] { conv.getStringFromEnum(0, MAX_ENUM_STATES, &e, st->s); });
    // The index must follow the 26 letters directly, so stray bytes read past the slot would break
    // the match.
    EXPECT_NE(std::string::npos, out.find(std::string(MAX_ENUM_STRING_SIZE, 'z') + " [15]  \n")) << out;
}

TEST(ZelkConvert, EnumWaveformElementsEachReadTheirOwnState) {
    const States offOn = States().set(0, "OFF").set(1, "ON");
    ZELK_DATATYPE_UNION wave[3] = {enumVal(1), enumVal(0), enumVal(1)};
    ZELKConvert<dbr_string_t> conv;
    // Element 0 holds 1 and would read as "ON", so "OFF" here proves that the index was applied to
    // the waveform and not ignored.
    EXPECT_STREQ("OFF", *conv.getStringFromEnum(1, 2, wave, offOn.s));
    EXPECT_STREQ("ON", *conv.getStringFromEnum(2, 2, wave, offOn.s));
}

}  // namespace
