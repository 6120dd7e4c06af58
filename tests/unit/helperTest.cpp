// Helper: trimming into fixed-width buffers, request classes, byte joining, name numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "helper.h"

namespace {

// Picks which trimming method trim() calls, so one row of expectations can be run through all
// three field widths.
enum class TrimForm { Name, Group, DbrString };

// Runs one trimming form into a local buffer larger than the widest form needs and returns the
// text up to the first terminator as a string.
std::string trim(const Helper& h, TrimForm form, const char* in) {
    char out[PVGROUP_PSEUDO_SIZE + 16];
    // Filling with X makes a missing terminator visible: if a method cut a long text without
    // ending it, the returned string would run on into the X bytes and the comparison would fail.
    std::memset(out, 'X', sizeof out);
    switch (form) {
        case TrimForm::Name: h.removeLeadingAndTrailingSpaces(in, out); break;
        case TrimForm::Group: h.removeLeadingAndTrailingSpacesPseudo(in, out); break;
        case TrimForm::DbrString: h.removeLeadingAndTrailingSpacesDbrString(in, out); break;
    }
    return out;
}

}  // namespace

TEST(Helper, TrimmingCutsToTheFieldWidthAndNamesEmptyInput) {
    // Seventy characters are too long for the name form (59) and the value form (39) but fit the
    // group form, so a single input shows two cuts and one untouched copy.
    const std::string seventy(70, 'q');
    struct Row {
        const char* in;
        const char* name;   // channel-name form, 59 characters
        const char* group;  // group-name form, 1023 characters
        const char* dbr;    // string-value form, 39 characters
    };
    const std::string n59(59, 'q'), n39(39, 'q');
    // Only the space character counts as blank: a leading tab or a final newline stays, and so do
    // spaces inside the text. Where nothing remains, the name and group forms write the word
    // isEmpty, while the value form leaves an empty string.
    const Row rows[] = {
        {"  AB C  ", "AB C", "AB C", "AB C"},
        {"\tAB ", "\tAB", "\tAB", "\tAB"},
        {"AB\n", "AB\n", "AB\n", "AB\n"},
        {"", "isEmpty", "isEmpty", ""},
        {"     ", "isEmpty", "isEmpty", ""},
        {"x", "x", "x", "x"},
        {seventy.c_str(), n59.c_str(), seventy.c_str(), n39.c_str()},
    };
    Helper h;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("input '") + r.in + "'");
        EXPECT_EQ(trim(h, TrimForm::Name, r.in), r.name);
        EXPECT_EQ(trim(h, TrimForm::Group, r.in), r.group);
        EXPECT_EQ(trim(h, TrimForm::DbrString, r.in), r.dbr);
    }
    // Trailing blanks beyond the cut do not matter; leading blanks are dropped before cutting.
    const std::string padded = "   " + std::string(2000, 'g') + "   ";
    // The input has 2006 characters. Cutting to 1023 before trimming would leave only 1020 g's
    // after the three leading blanks, so the full 1023 prove the order.
    EXPECT_EQ(trim(h, TrimForm::Group, padded.c_str()), std::string(1023, 'g'));
}

// Source and destination are the same array here, so a method must not overwrite a character it
// has yet to read while it moves the text left.
TEST(Helper, TrimmingWorksInPlace) {
    Helper h;
    char name[PVNAME_SIZE] = "   SR:BPM 1   ";
    h.removeLeadingAndTrailingSpaces(name, name);
    EXPECT_STREQ(name, "SR:BPM 1");

    char group[PVGROUP_PSEUDO_SIZE] = "  grp  ";
    h.removeLeadingAndTrailingSpacesPseudo(group, group);
    EXPECT_STREQ(group, "grp");

    char value[MAX_STRING_SIZE] = "      ";
    h.removeLeadingAndTrailingSpacesDbrString(value, value);
    EXPECT_STREQ(value, "");

    // The result is longer than the input: two blanks become the seven letters of isEmpty plus a
    // terminator. A caller trimming in place therefore needs a buffer of the full field size, not
    // one fitted to its text.
    char blank[PVNAME_SIZE] = "  ";
    h.removeLeadingAndTrailingSpaces(blank, blank);
    EXPECT_STREQ(blank, "isEmpty");
}

// The output buffer is valid, and a null context is accepted elsewhere with a real name, so the
// null text alone causes each throw. Classes derived from std::logic_error would pass too.
TEST(Helper, NullInputIsRefused) {
    Helper h;
    char out[PVGROUP_PSEUDO_SIZE];
    EXPECT_THROW(h.removeLeadingAndTrailingSpaces(nullptr, out), std::logic_error);
    EXPECT_THROW(h.removeLeadingAndTrailingSpacesPseudo(nullptr, out), std::logic_error);
    EXPECT_THROW(h.removeLeadingAndTrailingSpacesDbrString(nullptr, out), std::logic_error);
    EXPECT_THROW(h.convertToUniqueNumber(nullptr, nullptr), std::logic_error);
    EXPECT_THROW(h.convertToUniqueNumber(nullptr, nullptr, 1), std::logic_error);
}

TEST(Helper, RequestClassOfDbrTypes) {
    // The rows hold both ends of each run of seven types: 0 to 6 primitive, 7 to 13 STS, 14 to 20
    // TIME, 21 to 27 GR, 28 to 34 CTRL. Then come the single types, and numbers outside the range
    // on either side give DBR_NONE.
    const std::pair<chtype, ZELKNUM::DBR_TYPE> rows[] = {
        {0, ZELKNUM::DBR_PRIMITIVE}, {6, ZELKNUM::DBR_PRIMITIVE}, {7, ZELKNUM::DBR_STS},
        {13, ZELKNUM::DBR_STS},      {14, ZELKNUM::DBR_TIME},     {20, ZELKNUM::DBR_TIME},
        {21, ZELKNUM::DBR_GR},       {27, ZELKNUM::DBR_GR},       {28, ZELKNUM::DBR_CTRL},
        {34, ZELKNUM::DBR_CTRL},     {35, ZELKNUM::DBR_PUT},      {36, ZELKNUM::DBR_PUT},
        {37, ZELKNUM::DBR_STSACK},   {38, ZELKNUM::DBR_CLASS},    {39, ZELKNUM::DBR_NONE},
        {-1, ZELKNUM::DBR_NONE},     {1000, ZELKNUM::DBR_NONE},
    };
    const Helper h;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(h.convertToZELKDbrTypeClass(r.first), r.second);
    }
}

// A zero byte is skipped and does not end the text, so A, 0, B, 0 gives AB. The count limits how
// many bytes are looked at, not how many are kept.
TEST(Helper, ConcatKeepsNonZeroBytes) {
    Helper h;
    dbr_char_t bytes[] = {'A', 0, 'B', 0};
    EXPECT_EQ(h.concatToString(bytes, 4), "AB");
    EXPECT_EQ(h.concatToString(bytes, 0), "");
    EXPECT_EQ(h.concatToString(bytes, 1), "A");
}

TEST(Helper, UniqueNumberFromNameAndContext) {
    Helper h;
    struct Row {
        const char* pv;
        std::uintptr_t context;
        unsigned int expected;
    };
    // The context's value is added to the number made from the name: abc gives 12767, and with
    // context 5 it gives 12772. An empty name adds nothing, which leaves the context alone.
    const Row rows[] = {
        {"abc", 0, 12767u},       // 'a' weighs like punctuation, so 'b' starts the run
        {"bbbbb", 0, 29569932u},  // the fifth 'b' starts the weight cycle again
        {"", 0, 0u},
        {"", 12345, 12345u},
        {"abc", 5, 12772u},
        // Only the low 32 bits of the context's value count.
        {"abc", (static_cast<std::uintptr_t>(sizeof(void*) == 8 ? 1 : 0) << 32) + 5, 12772u},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.pv) + " @" + std::to_string(r.context));
        // The context is a plain integer cast to a pointer, so the method may use its value but
        // must not follow it; 12345 is not the address of any context object.
        EXPECT_EQ(h.convertToUniqueNumber(r.pv, reinterpret_cast<ca_client_context*>(r.context)), r.expected);
    }
    // Passing 0 as the third argument differs from leaving it out: 22767 against 12767. Going from
    // 0 to 1 adds 10001.
    EXPECT_EQ(h.convertToUniqueNumber("abc", nullptr, 0), 22767u);
    EXPECT_EQ(h.convertToUniqueNumber("abc", nullptr, 1), 32768u);
    EXPECT_NE(h.convertToUniqueNumber("BBBBB", nullptr), h.convertToUniqueNumber("bbbbb", nullptr));
    // Characters above 127 count as negative values; the sum wraps in 32 bits.
    EXPECT_EQ(h.convertToUniqueNumber("\xff", nullptr), 0xFFFFFFFFu);
}
