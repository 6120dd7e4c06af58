// Offline tests of the converters on hand-built DBR buffers in registry records. Every buffer is
// allocated to the byte, so the sanitizer build reports any read past it; caller arrays carry
// guard bytes on both sides, so any write past the expected count shows as a broken canary.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "registryFixture.h"
#include "transpose.h"

using pelmoTest::captureStdout;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;
using pelmoTest::record;

namespace {

// The four delivered values, status 3, severity 2, seconds 1000 and nanoseconds 2000, all differ
// from each other and from the starting values 5, 9, 77 and 99 and the fallbacks -1 and 0 used
// below. A converter that swaps two fields, or leaves one unset, therefore fails a comparison
// instead of passing by chance.
const dbr_short_t kStatus = 3;
const dbr_short_t kSeverity = 2;
const epicsTimeStamp kStamp = {1000, 2000};
// One byte marks both unwritten put-buffer elements and the guard zones of caller arrays. An
// element whose bytes all equal it is taken as untouched, so a row must not expect a value with
// that bit pattern: a DBR_CHAR element of 165, for example, would be read back as kKept.
const unsigned char kPattern = 0xA5;
const std::string kKept = "<kept>";  // expected put-buffer element: still the fill pattern

/// Line numbers and the header path are ours to choose: masked out of golden text.
std::string masked(const std::string& text) {
    // Line numbers are masked while the real header path is still in the text, because the masking
    // helpers search for that path. Replacing the path first would leave them nothing to match,
    // and the golden texts would then depend on line positions.
    std::string out = pelmoTest::maskLineNumbers(text, {"transpose", zelkElement::headerPath()});
    out = pelmoTest::maskTrailingLineNumber(out, "transpose//");
    out = pelmoTest::maskTrailingLineNumber(out, zelkElement::headerPath());
    const std::string header = zelkElement::headerPath();
    // The search restarts at the beginning after each replacement and ends once the path is gone.
    // That needs a path that is not empty and does not itself occur in the replacement word.
    for (std::string::size_type at; (at = out.find(header)) != std::string::npos;) {
        out.replace(at, header.size(), "<HEADER>");
    }
    // Some diagnostics put the line number straight behind this name with no separator, as in
    // putString123, which becomes putString<LINE>. Where something else follows the name, such as
    // slashes or a blank, q stays equal to at and the text is left as it is.
    const std::string putString = "Transpose<CTYPE>::putString";
    for (std::string::size_type at = 0; (at = out.find(putString, at)) != std::string::npos;) {
        at += putString.size();
        std::string::size_type q = at;
        // The cast is needed because std::isdigit is defined only for EOF and values an unsigned
        // char can hold; a plain char may be negative.
        while (q < out.size() && std::isdigit(static_cast<unsigned char>(out[q]))) {
            ++q;
        }
        if (q > at) {
            out.replace(at, q - at, "<LINE>");
        }
    }
    return out;
}

/// A 40-character text without terminator, as a badly behaved server or caller may send.
std::string unterminated40() { return std::string(MAX_STRING_SIZE, 'x'); }

/// What "%f"-like formatting gives once cut to the 39 characters of a string field.
template <typename V>
std::string cut39(const char* fmt, V v) {
    // 512 bytes hold the widest text the tables ask for: -1e300 with "%.15f" needs a sign, 301
    // digits, a point and 15 decimals, 318 characters. The whole text must fit here so that the
    // cut below is the only one.
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    // The cut leaves room for the terminator, so 39 characters remain of a 40-byte field. Shorter
    // texts pass unchanged: 1e22 with "%.15f" is 23 digits, a point and 15 decimals, exactly 39.
    return std::string(buf).substr(0, MAX_STRING_SIZE - 1);
}

/// Writes element i of a value array of primitive type p from a text ("nan" and "1e300" work).
void writeElement(char* values, long p, std::size_t i, const std::string& src) {
    using zelkElement::store;
    switch (p) {
    case DBR_STRING:
        // At most 40 bytes are copied and no terminator is added, so a 40-character text fills its
        // field to the last byte. For a shorter text the rest of the field stays as the buffer was
        // allocated, so it ends properly only in zeroed memory.
        std::memcpy(values + i * MAX_STRING_SIZE, src.data(), std::min<std::size_t>(src.size(), MAX_STRING_SIZE));
        break;
    case DBR_SHORT:
        // Integers are parsed in base 10 and then narrowed to the element type, so the rows should
        // hold decimal values that fit, such as 40000 for an enum but not for a short. Hexadecimal
        // and octal texts have a meaning only in string buffers, where the converter parses them.
        store(values, i, static_cast<dbr_short_t>(std::strtoll(src.c_str(), nullptr, 10)));
        break;
    case DBR_FLOAT:
        store(values, i, static_cast<dbr_float_t>(std::strtod(src.c_str(), nullptr)));
        break;
    case DBR_ENUM:
        store(values, i, static_cast<dbr_enum_t>(std::strtoll(src.c_str(), nullptr, 10)));
        break;
    case DBR_CHAR:
        store(values, i, static_cast<dbr_char_t>(std::strtoll(src.c_str(), nullptr, 10)));
        break;
    case DBR_LONG:
        store(values, i, static_cast<dbr_long_t>(std::strtoll(src.c_str(), nullptr, 10)));
        break;
    default:
        // Any code not listed above is written as a double, so callers must pass a primitive type.
        // strtod reads "nan" and "1e300", which is how the tables reach values no integer can
        // hold.
        store(values, i, std::strtod(src.c_str(), nullptr));
        break;
    }
}

/// A DBR buffer of type t holding exactly the given elements, with alarm and stamp where the
/// type carries them.
db_access_val* makeBuffer(long t, const std::vector<std::string>& src, std::size_t& bytes) {
    // The size covers exactly the elements given, for the structure that type t uses. It goes back
    // to the caller through bytes, because the record must store it next to the buffer for the
    // converters to bound their reads.
    bytes = zelkBuffers::dbrSize(t, static_cast<long>(src.size()));
    db_access_val* buf = zelkBuffers::allocate(bytes);
    char* base = reinterpret_cast<char*>(buf);
    // The DBR codes run in blocks of seven: plain types, then the status types, then the time
    // types. Status and severity open both structured forms at the same offsets, so the offsets of
    // dbr_time_string serve for every type from DBR_STS_STRING up; plain types have no such
    // header.
    if (t >= DBR_STS_STRING) {
        std::memcpy(base + offsetof(dbr_time_string, status), &kStatus, sizeof kStatus);
        std::memcpy(base + offsetof(dbr_time_string, severity), &kSeverity, sizeof kSeverity);
    }
    // The status types must be left out here: they have no stamp field, and those bytes may
    // already belong to their values.
    if (t >= DBR_TIME_STRING) {
        std::memcpy(base + offsetof(dbr_time_string, stamp), &kStamp, sizeof kStamp);
    }
    for (std::size_t i = 0; i < src.size(); ++i) {
        // The remainder by 7 gives the primitive type within a block of codes: DBR_TIME_DOUBLE is
        // 20, and 20 % 7 is 6, DBR_DOUBLE. The value position needs the full type t, since the
        // header before the first element differs between types.
        writeElement(zelkElement::valuesOf(buf, t), t % 7, i, src[i]);
    }
    return buf;
}

/// A record whose data buffer holds `src` as DBR type t, described as the request engine leaves
/// it before conversion: request and client counts equal to the elements, offsets 0, the client
/// type `clientType`. Record alarms start at a sentinel so write-backs show.
unsigned int dataChannel(long t, const std::vector<std::string>& src, long clientType) {
    const unsigned int h = insertRecord("pelmoTest:x");
    std::size_t bytes = 0;
    db_access_val* buf = makeBuffer(t, src, bytes);
    const unsigned int n = static_cast<unsigned int>(src.size());
    modifyRecord(h, [=](Conduit& c) {
        // The record owns its buffer and lets go of the old one here, so the pointer from
        // makeBuffer must not be freed by the test. Buffer, byte size and counts change within one
        // modifyRecord call and so belong together whenever the record is read.
        std::free(c.dataBuffer);
        c.dataBuffer = buf;
        ChannelRequestMetaData& m = c.channelRequestMetaData;
        m.byteSize = static_cast<unsigned int>(bytes);
        m.dbrDataType = t;
        m.dataType = t % 7;
        m.nelem = n;
        // The cache count starts equal to the request count, so a cache read of a fresh channel
        // delivers every element. Tests of the cache rules lower or raise it afterwards.
        m.nelemCache = n;
        m.offset = 0;
        ChannelRequestMetaDataClient& k = c.channelRequestMetaDataClient;
        k.nelem = n;
        k.offset = 0;
        // Both client type fields get the same value, which need not match the buffer. The numeric
        // read checks it against the primitive range, while the union read is expected to ignore
        // it.
        k.dataType = clientType;
        k.dbrDataType = clientType;
        c.alarmStatus = 77;
        c.alarmSeverity = 77;
        c.ts = {77, 77};
        // The class name appears in an expected warning, "BADLY CONFIGURED EPICS mbbo RECORD.", so
        // changing it here breaks the string read table.
        c.channelRegalia.setClassName("mbbo");
    });
    return h;
}

/// A control buffer in the enum layout with the given states; `noStr` overrides their count.
void setStates(unsigned int h, const std::vector<std::string>& states, int noStr = -1) {
    const std::size_t bytes = zelkBuffers::dbrSize(DBR_CTRL_ENUM, 1);
    db_access_val* buf = zelkBuffers::allocate(bytes);
    dbr_ctrl_enum& e = buf->cenmval;
    // Any count from 0 up replaces the real one, so a row can describe a malformed buffer: 20 with
    // only 16 state fields present. The default -1 stores the number of texts given.
    e.no_str = static_cast<dbr_short_t>(noStr >= 0 ? noStr : static_cast<int>(states.size()));
    // The loop stops at the 16 fields the structure has, whatever the vector holds. A text of 26
    // characters or more fills its field without a terminator, which is how the tests build a
    // state the reader must bound itself.
    for (std::size_t k = 0; k < states.size() && k < MAX_ENUM_STATES; ++k) {
        std::memcpy(e.strs[k], states[k].data(), std::min<std::size_t>(states[k].size(), MAX_ENUM_STRING_SIZE));
    }
    modifyRecord(h, [=](Conduit& c) {
        std::free(c.ctrlBuffer);
        c.ctrlBuffer = buf;
        c.channelRequestMetaCtrl.byteSize = static_cast<unsigned int>(bytes);
        c.channelRequestMetaCtrl.dbrDataType = DBR_CTRL_ENUM;
    });
}

/// A put buffer of plain type p with room for `capacity` elements, filled with the pattern, and
/// the put's count and type as the put preparation stores them.
void setPut(unsigned int h, long p, unsigned int nelem, unsigned int capacity) {
    // The byte size follows capacity while the stored count follows nelem, and the two are
    // independent. With nelem 3 and capacity 2 the record promises more than the buffer holds,
    // which is what the BADCOUNT test needs.
    const std::size_t bytes = zelkBuffers::dbrSize(p, capacity);
    db_access_val* buf = zelkBuffers::allocate(bytes);
    // Elements the converter leaves alone keep this pattern, and putElement reports them as kKept.
    // Without it, an element that was skipped could not be told from one written as zero.
    std::memset(buf, kPattern, bytes);
    modifyRecord(h, [=](Conduit& c) {
        std::free(c.putBuffer);
        c.putBuffer = buf;
        c.channelRequestMetaPrimitive.byteSize = static_cast<unsigned int>(bytes);
        c.channelRequestMetaPrimitive.nelem = nelem;
        c.channelRequestMetaPrimitive.dbrDataType = p;
    });
}

// Inserts a record with a put buffer of exactly nelem elements. A null states pointer adds no
// control buffer, whereas a pointer to an empty vector adds one with a state count of 0; the
// enumeration checks are tested with the second form as a case of its own.
unsigned int putChannel(long p, unsigned int nelem, const std::vector<std::string>* states = nullptr) {
    const unsigned int h = insertRecord("pelmoTest:x");
    setPut(h, p, nelem, nelem);
    if (states != nullptr) {
        setStates(h, *states);
    }
    return h;
}

/// Element i of the put buffer as text: the string itself, an integer in decimal, a floating
/// value with "%.9g", or kKept when its bytes still hold the fill pattern.
std::string putElement(unsigned int h, std::size_t i) {
    // The lock is held for the whole function because c refers into the registry and at points
    // into the record's put buffer; a replacement in between would leave both dangling. The handle
    // must exist, as the result of find is dereferenced unchecked.
    RegistryLock lock;
    const Conduit& c = *cs.get<by_handle>().find(h);
    const long p = c.channelRequestMetaPrimitive.dbrDataType;
    // The stored type serves as an index here, so it must be a valid DBR code. Tests that set it
    // to -1 therefore look at the buffer before that change and not after it.
    const std::size_t size = dbr_value_size[p];
    const char* at = reinterpret_cast<const char*>(c.putBuffer) + i * size;
    bool kept = true;
    for (std::size_t b = 0; b < size; ++b) {
        // An element counts as kept only if all its bytes still carry the pattern. One changed
        // byte is enough to have it formatted as a value, so a partial write shows up as an odd
        // number instead of passing as untouched.
        kept = kept && static_cast<unsigned char>(at[b]) == kPattern;
    }
    if (kept) {
        return kKept;
    }
    char text[64];
    switch (p) {
    case DBR_STRING:
        // The length is capped at the 40-byte field. A string the converter left without a
        // terminator comes back with 40 characters and so fails against the 39 the rows expect.
        return std::string(at, zelkBounds::boundedLength(at, MAX_STRING_SIZE));
    case DBR_SHORT:
        std::snprintf(text, sizeof text, "%d", zelkElement::load<dbr_short_t>(at, 0));
        break;
    case DBR_FLOAT:
        // Nine significant digits tell any two floats apart. They also show where a value passed
        // through float precision: 0.1 stored as a float prints as 0.100000001, as a double simply
        // as 0.1.
        std::snprintf(text, sizeof text, "%.9g", zelkElement::load<dbr_float_t>(at, 0));
        break;
    case DBR_ENUM:
        std::snprintf(text, sizeof text, "%u", zelkElement::load<dbr_enum_t>(at, 0));
        break;
    case DBR_CHAR:
        std::snprintf(text, sizeof text, "%u", zelkElement::load<dbr_char_t>(at, 0));
        break;
    case DBR_LONG:
        std::snprintf(text, sizeof text, "%d", zelkElement::load<dbr_long_t>(at, 0));
        break;
    default:
        std::snprintf(text, sizeof text, "%.9g", zelkElement::load<dbr_double_t>(at, 0));
        break;
    }
    return text;
}

// Compares as many elements as are expected and no more, so an empty list checks nothing. Rows
// that mean "nothing written" must name kKept for each element.
void expectPutBuffer(unsigned int h, const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(putElement(h, i), expected[i]) << "put buffer element " << i;
    }
}

/// A caller's array of n elements with guard bytes on both sides; every byte starts as the
/// pattern, so bytes past what an operation should write can be checked.
template <typename T>
class Guarded {
public:
    // For two doubles this is (2 + 8) * 8 = 80 bytes, with the array at bytes 32 to 47 and 32
    // guard bytes on each side. The storage is raw bytes filled with the pattern, so the guards
    // work for any element type.
    explicit Guarded(std::size_t n) : n_(n), bytes_((n + 2 * kGuard) * sizeof(T), kPattern) {}
    // The offset is a multiple of sizeof(T), so the array keeps the alignment of the vector's
    // storage.
    T* data() { return reinterpret_cast<T*>(bytes_.data() + kGuard * sizeof(T)); }
    const T& operator[](std::size_t k) const {
        return *reinterpret_cast<const T*>(bytes_.data() + (kGuard + k) * sizeof(T));
    }
    /// Nothing was written before the array, nor from element `written` on.
    bool untouchedOutside(std::size_t written) const {
        // Every byte is compared except those of the first written elements. Passing 0 thus
        // demands that the array itself is untouched as well, which is how the tests check refused
        // calls.
        for (std::size_t b = 0; b < bytes_.size(); ++b) {
            const bool inside = b >= kGuard * sizeof(T) && b < (kGuard + written) * sizeof(T);
            if (!inside && bytes_[b] != kPattern) {
                return false;
            }
        }
        return true;
    }
    std::size_t size() const { return n_; }

private:
    // The guard is counted in elements, so it grows with the type: 32 bytes for double, 160 for
    // dbr_string_t. A stray write that lands beyond it goes unseen by untouchedOutside and is left
    // to the sanitizer.
    static const std::size_t kGuard = 4;
    std::size_t n_;
    std::vector<unsigned char> bytes_;
};

/// Texts as a caller's exactly sized array of 40-byte strings (a 40-character text stays
/// unterminated), so reading past an element's field shows under the sanitizer.
class Texts {
public:
    // n_ must stay declared before data_, because members are initialised in declaration order and
    // the allocation uses it. An empty list still gets one element, so get() yields a readable,
    // zeroed string.
    explicit Texts(const std::vector<std::string>& texts) : n_(texts.size()), data_(new dbr_string_t[n_ ? n_ : 1]) {
        // Zeroing first is what terminates the shorter texts. Only a text of 40 characters or more
        // overwrites the last byte and so ends up without a terminator.
        std::memset(data_.get(), 0, sizeof(dbr_string_t) * (n_ ? n_ : 1));
        for (std::size_t i = 0; i < n_; ++i) {
            std::memcpy(data_[i], texts[i].data(), std::min<std::size_t>(texts[i].size(), MAX_STRING_SIZE));
        }
    }
    const dbr_string_t* get() const { return data_.get(); }

private:
    std::size_t n_;
    std::unique_ptr<dbr_string_t[]> data_;
};

/// Alarm outputs and stamp a buffer of type t delivers, by its class; `none` where it has none.
struct Outputs {
    // The same structure describes what the caller's arguments and the record's alarm fields
    // should hold, so one expected value serves both checks after a live read.
    dbr_short_t status;
    dbr_short_t severity;
    epicsTimeStamp ts;
};
// The none argument exists because the converters differ for plain buffers without alarm data:
// numeric and union reads answer -1, string reads 0. In all three the stamp is zero, as it is for
// status types, which carry alarms but no time.
Outputs expectedOutputs(long t, dbr_short_t none) {
    if (t >= DBR_TIME_STRING) {
        return {kStatus, kSeverity, kStamp};
    }
    if (t >= DBR_STS_STRING) {
        return {kStatus, kSeverity, {0, 0}};
    }
    return {none, none, {0, 0}};
}

void expectOutputs(const Outputs& want, dbr_short_t st, dbr_short_t sev, const epicsTimeStamp& ts) {
    EXPECT_EQ(st, want.status);
    EXPECT_EQ(sev, want.severity);
    EXPECT_EQ(ts.secPastEpoch, want.ts.secPastEpoch);
    EXPECT_EQ(ts.nsec, want.ts.nsec);
}

void expectRecordAlarm(unsigned int h, const Outputs& want) {
    const Conduit c = record(h);
    EXPECT_EQ(c.alarmStatus, want.status);
    EXPECT_EQ(c.alarmSeverity, want.severity);
    EXPECT_EQ(c.ts.secPastEpoch, want.ts.secPastEpoch);
    EXPECT_EQ(c.ts.nsec, want.ts.nsec);
}

// These are the values dataChannel puts in a new record. Finding them unchanged after a call shows
// that the record's alarm fields were not written back, as is expected for cache reads and refused
// calls.
const Outputs kSentinel = {77, 77, {77, 77}};

class TransposeTest : public pelmoTest::RegistryTest {};

// === reads into numeric arrays ==================================================================

template <typename T>
struct GetRow {
    // One read: the buffer's DBR type, its elements as texts and the results expected in the
    // caller's array. The source list must not be empty, since the trace message quotes its first
    // element.
    long type;
    std::vector<std::string> src;
    std::vector<T> expect;
};

template <typename T>
void runGetTable(const std::vector<GetRow<T>>& rows) {
    for (const GetRow<T>& row : rows) {
        SCOPED_TRACE("buffer type " + std::to_string(row.type) + ", first element " + row.src.front());
        // Each row starts from empty registries, so a record, buffer or alarm value from the row
        // before cannot influence it.
        pelmoTest::clearRegistries();
        const unsigned int h = dataChannel(row.type, row.src, zelkElement::code<T>::value);
        // The array is sized by the expected results and not by the source, so an element too many
        // lands in the guard zone.
        Guarded<T> out(row.expect.size());
        Transpose<T> conv;
        // The outputs start at values that no row expects, so an argument the converter fails to
        // set is caught in expectOutputs.
        dbr_short_t st = 99;
        dbr_short_t sev = 99;
        epicsTimeStamp ts = {9, 9};
        // The status check sits inside the captured call, so the capture holds just what the
        // converter prints. The table demands silence: none of these conversions, lossy ones
        // included, is meant to be reported.
        std::string printed = captureStdout([&] { EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL); });
        EXPECT_EQ(printed, "");
        for (std::size_t k = 0; k < row.expect.size(); ++k) {
            EXPECT_EQ(out[k], row.expect[k]) << "element " << k;
        }
        EXPECT_TRUE(out.untouchedOutside(row.expect.size()));
        const Outputs want = expectedOutputs(row.type, -1);
        expectOutputs(want, st, sev, ts);
        expectRecordAlarm(h, want);  // a live read stores what it delivered, -1 and 0 included
    }
}

// Integers keep their low 16 bits: 40000 becomes 40000 - 65536 = -25536, and 70000 becomes 70000 -
// 65536 = 4464. Text is read with the base taken from its prefix, so "0x1F" is 31 and "010" is 8;
// parsing stops at the first foreign character, giving 12 for "12abc" and 0 for "abc". Fractions
// are cut toward zero.
TEST_F(TransposeTest, ReadIntoShortConvertsEveryBufferTypeByTheLibraryRules) {
    runGetTable<dbr_short_t>({
        {DBR_TIME_DOUBLE, {"2.9", "-2.9"}, {2, -2}},
        {DBR_STS_STRING, {"0x1F", "010", "12abc"}, {31, 8, 12}},
        {DBR_STRING, {"abc", " -7", "1.9"}, {0, -7, 1}},
        {DBR_ENUM, {"40000"}, {-25536}},
        {DBR_DOUBLE, {"40000"}, {-25536}},
        {DBR_LONG, {"70000"}, {4464}},
        {DBR_TIME_SHORT, {"1", "-2", "3"}, {1, -2, 3}},
        {DBR_CHAR, {"250"}, {250}},
        {DBR_TIME_FLOAT, {"-3.99"}, {-3}},
        // NaN and values beyond the 32-bit range have a defined result: 0, or the saturated int's low bits.
        {DBR_DOUBLE, {"nan", "1e300", "-1e300"}, {0, -1, 0}},
    });
}

// Here "010" gives 10, not the 8 of the integer reads, because strtod knows no octal prefix, while
// it does accept "0x1F" as 31. The float row expects 0.1f widened, which differs from the double
// 0.1, so the value may not be rounded back to decimal on the way.
TEST_F(TransposeTest, ReadIntoDoubleParsesTextWithStrtodAndWidensNumbers) {
    runGetTable<dbr_double_t>({
        {DBR_TIME_DOUBLE, {"1.5", "-2.25"}, {1.5, -2.25}},
        {DBR_STS_STRING, {"0x1F", "010", "12abc"}, {31, 10, 12}},
        {DBR_FLOAT, {"0.1"}, {static_cast<double>(0.1f)}},
        {DBR_TIME_LONG, {"-100000"}, {-100000}},
        {DBR_CHAR, {"250"}, {250}},
        {DBR_SHORT, {"-5"}, {-5}},
        {DBR_ENUM, {"40000"}, {40000}},
    });
}

// Floating values and text behave differently beyond the range. A double of 3e9 saturates to
// 2147483647, but the text "3000000000" is parsed as a long and cut to 3000000000 - 4294967296 =
// -1294967296. The lower limit is written as a subtraction because 2147483648 does not fit an int
// literal.
TEST_F(TransposeTest, ReadIntoIntTruncatesTowardZeroAndSaturatesBeyondTheRange) {
    runGetTable<dbr_long_t>({
        {DBR_DOUBLE, {"2.9", "-2.9"}, {2, -2}},
        {DBR_DOUBLE, {"3e9", "-3e9", "nan"}, {2147483647, -2147483647 - 1, 0}},
        {DBR_STRING, {"0x7fffffff", "-010"}, {2147483647, -8}},
        {DBR_TIME_LONG, {"123456"}, {123456}},
        {DBR_SHORT, {"-2"}, {-2}},
        {DBR_ENUM, {"65535"}, {65535}},
        {DBR_STS_FLOAT, {"-2.5", "3e9"}, {-2, 2147483647}},
        {DBR_CHAR, {"250"}, {250}},
        {DBR_STRING, {"3000000000"}, {-1294967296}},  // the long's low 32 bits
    });
}

// A negative source wraps around: -1 becomes 65535, and -1.5 is first cut to -1 and then wraps in
// the same way. 70000 again leaves 4464.
TEST_F(TransposeTest, ReadIntoUnsignedShortKeepsSixteenBits) {
    runGetTable<dbr_enum_t>({
        {DBR_ENUM, {"40000"}, {40000}},
        {DBR_SHORT, {"-1"}, {65535}},
        {DBR_STS_DOUBLE, {"2.9", "-1.5"}, {2, 65535}},
        {DBR_STRING, {"0x10"}, {16}},
        {DBR_FLOAT, {"2.9"}, {2}},
        {DBR_CHAR, {"250"}, {250}},
        {DBR_TIME_LONG, {"70000", "-1"}, {4464, 65535}},
    });
}

// The result is the value modulo 256 after any fraction is dropped: 300 leaves 44, 256.5 leaves 0
// and -1.5 leaves 255. Text is parsed as a number here, so "0x41" gives 65; putting a string into
// a char buffer takes its first character instead.
TEST_F(TransposeTest, ReadIntoUnsignedCharKeepsTheLowByte) {
    runGetTable<dbr_char_t>({
        {DBR_SHORT, {"300"}, {44}},
        {DBR_STRING, {"0x41"}, {65}},
        {DBR_TIME_CHAR, {"1", "2", "250"}, {1, 2, 250}},
        {DBR_DOUBLE, {"255.9", "256.5"}, {255, 0}},
        {DBR_FLOAT, {"-1.5"}, {255}},
        {DBR_STS_ENUM, {"300"}, {44}},
        {DBR_LONG, {"-1"}, {255}},
    });
}

// 16777217 is 2^24 + 1, the first integer a float cannot hold, and it rounds to 16777216. Doubles
// beyond the float range must give a signed infinity, not a saturated largest value.
TEST_F(TransposeTest, ReadIntoFloatRoundsDoublesAndOverflowsToInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    runGetTable<dbr_float_t>({
        {DBR_DOUBLE, {"0.1"}, {0.1f}},
        {DBR_DOUBLE, {"1e300", "-1e300"}, {inf, -inf}},
        {DBR_TIME_FLOAT, {"2.5"}, {2.5f}},
        {DBR_STRING, {"1.25e2"}, {125.0f}},
        {DBR_LONG, {"16777217"}, {16777216.0f}},
        {DBR_SHORT, {"-5"}, {-5.0f}},
        {DBR_TIME_ENUM, {"40000"}, {40000.0f}},
        {DBR_CHAR, {"250"}, {250.0f}},
    });
}

TEST_F(TransposeTest, ReadTakesTheUnterminatedTextOfAFullStringField) {
    // 40 digits without terminator: the whole field is parsed, and nothing behind it.
    runGetTable<dbr_double_t>({{DBR_STRING, {std::string(40, '1')}, {std::strtod(std::string(40, '1').c_str(), nullptr)}}});
}

// Counts and offsets: buffer of four doubles 10..13 (DBR_TIME_DOUBLE).
struct SpanRow {
    // One case of the count rules, told apart by the read mode. Live rows vary the request count,
    // the client count and the client offset; cache rows use nelemCache with the request's own
    // offset, and the client fields play no part in their result.
    const char* what;
    unsigned int requestCount;
    unsigned int clientCount;
    unsigned int clientOffset;
    bool cache;
    unsigned int nelemCache;
    unsigned int requestOffset;
    std::vector<double> expect;
    const char* message;  // the offset change printed, or "" for none
};

// Worked cases: with 9 requested and offset 2, the 4 stored elements leave 4 - 2 = 2, so 12 and 13
// are delivered. An offset of 6 against a count of 4 falls back to 3, the last element. A cache
// read with count 2 and offset 1 delivers 11 and 12 although the client count is 1. A cache count
// of 0 copies nothing, yet the offset message still appears.
TEST_F(TransposeTest, ReadCountIsBoundedByTheCallersCountAndByWhatTheBufferHolds) {
    const std::vector<SpanRow> rows = {
        {"whole request", 4, 4, 0, false, 0, 0, {10, 11, 12, 13}, ""},
        {"client offset", 4, 3, 1, false, 0, 0, {11, 12, 13}, ""},
        {"offset equal to the request count", 4, 4, 4, false, 0, 0, {13}, "Changing offset from=4 to=3\n"},
        {"offset beyond the request count", 4, 4, 6, false, 0, 0, {13}, "Changing offset from=6 to=3\n"},
        {"request larger than the caller's count", 4, 2, 0, false, 0, 0, {10, 11}, ""},
        {"request larger than the buffer", 9, 9, 2, false, 0, 0, {12, 13}, ""},
        {"cache read", 4, 1, 0, true, 2, 1, {11, 12}, ""},
        {"cache count beyond the buffer", 4, 1, 0, true, 9, 3, {13}, ""},
        {"cache count 0", 4, 1, 0, true, 0, 2, {}, "Changing offset from=2 to=3\n"},
    };
    for (const SpanRow& row : rows) {
        SCOPED_TRACE(row.what);
        pelmoTest::clearRegistries();
        const unsigned int h = dataChannel(DBR_TIME_DOUBLE, {"10", "11", "12", "13"}, DBR_DOUBLE);
        // The counts are overridden after the buffer is in place and the byte size is left alone,
        // so the record may claim 9 elements while holding 4. A converter has to take the real
        // limit from the byte size.
        modifyRecord(h, [&](Conduit& c) {
            c.channelRequestMetaData.nelem = row.requestCount;
            c.channelRequestMetaData.nelemCache = row.nelemCache;
            c.channelRequestMetaData.offset = row.requestOffset;
            c.channelRequestMetaDataClient.nelem = row.clientCount;
            c.channelRequestMetaDataClient.offset = row.clientOffset;
        });
        // For the row without results this is an array of no elements, just the two guard zones,
        // so writing even one value is detected.
        Guarded<double> out(row.expect.size());
        Transpose<double> conv;
        dbr_short_t st = 99;
        dbr_short_t sev = 99;
        epicsTimeStamp ts = {9, 9};
        const std::string printed =
            captureStdout([&] { EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, row.cache), IZELK_NORMAL); });
        for (std::size_t k = 0; k < row.expect.size(); ++k) {
            EXPECT_EQ(out[k], row.expect[k]) << "element " << k;
        }
        EXPECT_TRUE(out.untouchedOutside(row.expect.size()));
        if (*row.message) {
            EXPECT_EQ(masked(printed), std::string("transpose//<LINE>//Transpose<CTYPE>::get()\n"
                                                   "Something funny with the offset; hence will read last element only!\n") +
                                           row.message);
        } else {
            EXPECT_EQ(printed, "");
        }
        expectOutputs(expectedOutputs(DBR_TIME_DOUBLE, -1), st, sev, ts);  // also with no element copied
        // A live read stores its alarm values in the record; a cache read must leave the 77s from
        // dataChannel in place.
        expectRecordAlarm(h, row.cache ? kSentinel : expectedOutputs(DBR_TIME_DOUBLE, -1));
    }
}

// DBR_STS_STRING is 7, the first code above DBR_DOUBLE, so the upper limit is tested right at its
// edge; -1 tests the lower one. A refused read still sets the caller's alarms to -1 and the stamp
// to zero, but leaves both the array and the record alone.
TEST_F(TransposeTest, ReadRefusesAClientTypeOutsideThePrimitiveTypes) {
    const struct {
        long clientType;
        const char* name;
    } rows[] = {{DBR_STS_STRING, "DBR_STS_STRING"}, {-1, "DBR_invalid"}, {99, "DBR_invalid"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clientType);
        pelmoTest::clearRegistries();
        const unsigned int h = dataChannel(DBR_TIME_DOUBLE, {"1.5"}, row.clientType);
        Guarded<double> out(1);
        Transpose<double> conv;
        dbr_short_t st = 99;
        dbr_short_t sev = 99;
        epicsTimeStamp ts = {9, 9};
        const std::string printed =
            captureStdout([&] { EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), EZELK_INVALID_SWITCH_CASE); });
        EXPECT_EQ(masked(printed), std::string("transpose/<LINE>/Transpose<CTYPE>::get()\n"
                                               "Datatype requested ") +
                                       row.name +
                                       " is not within allowed range: \n"
                                       "DBR_STRING <= dataType <= DBR_DOUBLE\n"
                                       "ZELK ERROR: EZELK_INVALID_SWITCH_CASE\n");
        EXPECT_TRUE(out.untouchedOutside(0));
        expectOutputs({-1, -1, {0, 0}}, st, sev, ts);
        expectRecordAlarm(h, kSentinel);
    }
}

// No record is inserted, so handle 42 cannot be found. Unlike a refused client type, an unknown
// handle must leave even the alarm and stamp arguments as they were, here at 5.
TEST_F(TransposeTest, EveryOperationAnswersAnUnknownHandleWithoutTouchingAnything) {
    Transpose<double> numeric;
    Transpose<dbr_string_t> text;
    Transpose<ZELK_DATATYPE_UNION> any;
    Guarded<double> d(1);
    Guarded<ZELK_DATATYPE_UNION> u(1);
    Guarded<dbr_string_t> s(1);
    dbr_short_t st = 5;
    dbr_short_t sev = 5;
    epicsTimeStamp ts = {5, 5};
    const ZELK_DATATYPE_UNION one = {};
    const Texts texts({"1"});
    // The expected text is produced by the status class itself, so the test checks that exactly
    // this one report is printed without repeating its wording.
    const std::string report = captureStdout([] { ZELKStatus().report(EZELK_INVALID_HANDLE); });
    // Wrapping each call in a function object lets one loop check all the overloads, including
    // those for union arrays, and lets the trace name the one that failed by its index.
    const std::function<int()> calls[] = {
        [&] { return numeric.get(42, d.data(), st, sev, ts, false); },
        [&] { return numeric.get(42, d.data(), st, sev, ts, true); },
        [&] { return any.get(42, u.data(), st, sev, ts, false); },
        [&] { return any.get(42, u.data(), st, sev, ts, true); },
        [&] { return text.get(42, s.data(), st, sev, ts, false); },
        [&] { return text.getCtrl(42, s.data(), st, sev, false); },
        [&] { return numeric.put(42, d.data(), DBR_DOUBLE); },
        [&] { return numeric.put(42, &one, ZELK_DOUBLE); },
        [&] { return numeric.putString(42, texts.get()); },
        [&] { return text.putString(42, texts.get()); },
        [&] { return text.putString(42, &one); },
    };
    for (std::size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        SCOPED_TRACE(i);
        int rc = 0;
        EXPECT_EQ(captureStdout([&] { rc = calls[i](); }), report);
        EXPECT_EQ(rc, EZELK_INVALID_HANDLE);
    }
    EXPECT_TRUE(d.untouchedOutside(0));
    EXPECT_TRUE(u.untouchedOutside(0));
    EXPECT_TRUE(s.untouchedOutside(0));
    EXPECT_EQ(st, 5);
    EXPECT_EQ(ts.secPastEpoch, 5u);
}

TEST_F(TransposeTest, ACopyTakenWhileAMonitorEnlargesTheBufferNeverExceedsTheCallersArray) {
    // The client asked for 2 elements; a monitor event has meanwhile delivered 1000 and raised the
    // request count. The read follows the caller's count, not the buffer's.
    std::vector<std::string> many(1000, "7");
    const unsigned int h = dataChannel(DBR_TIME_DOUBLE, many, DBR_DOUBLE);
    // dataChannel has just set the client count to 1000 as well, so it has to be lowered here to
    // build the mismatch the test is about.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaDataClient.nelem = 2; });
    Guarded<double> out(2);
    Transpose<double> conv;
    dbr_short_t st;
    dbr_short_t sev;
    epicsTimeStamp ts;
    EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL);
    EXPECT_EQ(out[0], 7.0);
    EXPECT_EQ(out[1], 7.0);
    EXPECT_TRUE(out.untouchedOutside(2));
}

TEST_F(TransposeTest, ReadsAndPutsRacingBufferReplacementsStayInsideTheLiveBuffer) {
    // Another thread keeps replacing the data and put buffers (freeing the old ones) and their
    // counts under the registry lock, as the event store and a reconnection do. A converter that
    // took a buffer or its count in one hold and copied in another would touch freed memory or
    // write past the caller's array; the sanitizer build reports either.
    const unsigned int h = dataChannel(DBR_TIME_DOUBLE, {"1", "2"}, DBR_DOUBLE);
    // The put count of 2 is set here once and the other thread leaves it unchanged. It replaces
    // the put buffer's memory and byte size, so the count and the capacity disagree in every round
    // with a single element.
    setPut(h, DBR_DOUBLE, 2, 2);
    const int rounds = 2000;
    std::thread events([h] {
        for (int k = 0; k < rounds; ++k) {
            // Alternating between 1 and 1000 elements makes the buffer in turn smaller and larger
            // than the 2 the client asked for, so both limits of the copy are exercised.
            const unsigned int n = k % 2 ? 1000 : 1;
            const std::size_t bytes = zelkBuffers::dbrSize(DBR_TIME_DOUBLE, n);
            db_access_val* data = zelkBuffers::allocate(bytes);
            db_access_val* put = zelkBuffers::allocate(zelkBuffers::dbrSize(DBR_DOUBLE, n));
            // Freeing, replacing and resizing happen in one modification, so another thread
            // holding the lock sees either the old set or the new one. Allocation stays outside,
            // which keeps the hold short and lets the copy-captured pointers pass to the record.
            modifyRecord(h, [=](Conduit& c) {
                std::free(c.dataBuffer);
                c.dataBuffer = data;
                c.channelRequestMetaData.byteSize = static_cast<unsigned int>(bytes);
                c.channelRequestMetaData.nelem = n;
                std::free(c.putBuffer);
                c.putBuffer = put;
                c.channelRequestMetaPrimitive.byteSize = static_cast<unsigned int>(zelkBuffers::dbrSize(DBR_DOUBLE, n));
            });
        }
    });
    Transpose<double> conv;
    Transpose<dbr_string_t> text;
    const double values[2] = {3, 4};
    const Texts texts({"5", "6"});
    for (int k = 0; k < rounds; ++k) {
        Guarded<double> out(2);
        Guarded<dbr_string_t> strs(2);
        dbr_short_t st;
        dbr_short_t sev;
        epicsTimeStamp ts;
        // The read must succeed for both sizes: with one element stored it delivers one, with 1000
        // it stops at the client's 2. The values are not compared, since the other thread's
        // buffers are not filled with known numbers.
        EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL);
        EXPECT_EQ(text.get(h, strs.data(), st, sev, ts, false), IZELK_NORMAL);
        EXPECT_TRUE(out.untouchedOutside(2));
        EXPECT_TRUE(strs.untouchedOutside(2));
        // A buffer of one double has 8 bytes where the count needs 16, hence the refusal. Which of
        // the two answers comes back depends on timing, so both are accepted.
        const int rc = conv.put(h, values, DBR_DOUBLE);  // a one-element buffer refuses the count of 2
        EXPECT_TRUE(rc == IZELK_NORMAL || rc == EZELK_BADCOUNT) << rc;
        // The result may be success or a count error depending on the buffer in place, so the
        // check only demands that the record is still found.
        EXPECT_NE(text.putString(h, texts.get()), EZELK_INVALID_HANDLE);
    }
    // The thread must be joined before its object is destroyed, otherwise std::terminate is
    // called. The loop above uses only EXPECT checks for that reason too: an ASSERT would return
    // from the test and skip this line.
    events.join();
}

// === reads into union arrays ====================================================================

TEST_F(TransposeTest, UnionReadFillsTheMemberOfTheBufferTypeWithAlarmAndStamp) {
    // The first read is a live one, so the record takes over the alarm and stamp of the buffer.
    // The rows further down use cache reads and expect the opposite.
    const unsigned int h = dataChannel(DBR_TIME_LONG, {"-100000", "7"}, DBR_LONG);
    Guarded<ZELK_DATATYPE_UNION> out(2);
    Transpose<ZELK_DATATYPE_UNION> conv;
    dbr_short_t st;
    dbr_short_t sev;
    epicsTimeStamp ts;
    EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL);
    EXPECT_EQ(out[0].l, -100000);
    EXPECT_EQ(out[1].l, 7);
    expectOutputs(expectedOutputs(DBR_TIME_LONG, -1), st, sev, ts);
    expectRecordAlarm(h, expectedOutputs(DBR_TIME_LONG, -1));

    // Each row brings a check for the one member its type should fill, because a union has no
    // common way to compare elements. The string row also demands that a text of 40 characters is
    // cut to 39, as the member needs its terminator.
    const struct {
        long type;
        std::vector<std::string> src;
        std::function<bool(const ZELK_DATATYPE_UNION&)> holds;
    } rows[] = {
        {DBR_STRING, {unterminated40()}, [](const ZELK_DATATYPE_UNION& e) { return std::string(e.str) == std::string(39, 'x'); }},
        {DBR_STS_SHORT, {"-3"}, [](const ZELK_DATATYPE_UNION& e) { return e.s == -3; }},
        {DBR_FLOAT, {"2.5"}, [](const ZELK_DATATYPE_UNION& e) { return e.f == 2.5f; }},
        {DBR_TIME_ENUM, {"40000"}, [](const ZELK_DATATYPE_UNION& e) { return e.us == 40000; }},
        {DBR_CHAR, {"250"}, [](const ZELK_DATATYPE_UNION& e) { return e.ch == 250; }},
        {DBR_STS_DOUBLE, {"1e300"}, [](const ZELK_DATATYPE_UNION& e) { return e.d == 1e300; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        pelmoTest::clearRegistries();
        const unsigned int g = dataChannel(row.type, row.src, DBR_STRING);  // the client type plays no part
        Guarded<ZELK_DATATYPE_UNION> one(1);
        EXPECT_EQ(conv.get(g, one.data(), st, sev, ts, true), IZELK_NORMAL);
        EXPECT_TRUE(row.holds(one[0]));
        EXPECT_TRUE(one.untouchedOutside(1));
        expectOutputs(expectedOutputs(row.type, -1), st, sev, ts);
        expectRecordAlarm(g, kSentinel);  // a cache read writes nothing back
    }
}

// An offset of 3 with 3 elements moves to 2, so the array gets just the value 3.0 and needs room
// for one element only.
TEST_F(TransposeTest, UnionReadFallsBackToTheLastElementAndIgnoresTypesAboveTime) {
    const unsigned int h = dataChannel(DBR_DOUBLE, {"1", "2", "3"}, DBR_DOUBLE);
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaDataClient.offset = 3; });
    Guarded<ZELK_DATATYPE_UNION> out(1);
    Transpose<ZELK_DATATYPE_UNION> conv;
    dbr_short_t st;
    dbr_short_t sev;
    epicsTimeStamp ts;
    const std::string printed = captureStdout([&] { EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL); });
    EXPECT_EQ(masked(printed), "transpose//<LINE>//Transpose<ZELK_DATATYPE_UNION_SEQ>::get()\n"
                               "Something funny with the offset; just read last element! \n"
                               "Changing offset from=3 to=2\n");
    EXPECT_EQ(out[0].d, 3.0);
    EXPECT_TRUE(out.untouchedOutside(1));

    // Only the type code is changed; the buffer still holds three plain doubles. With a type above
    // the time block nothing may be read from it, so the mismatch does no harm while the converter
    // follows that rule.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaData.dbrDataType = DBR_CTRL_DOUBLE; });
    Guarded<ZELK_DATATYPE_UNION> none(1);
    // The offset message appears a second time, which shows that the fallback applied to the
    // earlier call alone and the client offset in the record still stands at 3.
    EXPECT_NE(captureStdout([&] { EXPECT_EQ(conv.get(h, none.data(), st, sev, ts, false), IZELK_NORMAL); }).find("funny"),
              std::string::npos);
    EXPECT_TRUE(none.untouchedOutside(0));
    expectOutputs({-1, -1, {0, 0}}, st, sev, ts);
}

// === reads into strings =========================================================================

struct StringGetRow {
    // One string read. An empty states list means no enumeration texts are installed, while a list
    // of empty texts means they exist but are blank, and the two are expected to behave
    // differently. noStr allows a count that contradicts the list.
    long type;
    std::vector<std::string> src;
    std::vector<std::string> states;  // enumeration states, when the row has a control buffer
    int noStr;                        // their count as the buffer says, -1: their number
    std::vector<std::string> expect;
    std::vector<std::string> printed;  // texts the diagnostics must hold; empty: nothing printed
};

// Doubles print with 15 decimals, floats with 6. An enum value is replaced by its state's text
// where there is one; otherwise its number is written with a warning. With two states, 1 gives
// "ON" and 5 gives "5"; with blank states, 1 gives "1". Each text must end within its 40 bytes, so
// 1e300 keeps its first 39 characters.
TEST_F(TransposeTest, StringReadWritesEachElementAsTextWithinItsField) {
    const std::string all26(26, 's');  // a state text without terminator
    const std::vector<StringGetRow> rows = {
        {DBR_TIME_DOUBLE, {"1.5"}, {}, -1, {"1.500000000000000"}, {}},
        {DBR_DOUBLE, {"1.5"}, {}, -1, {"1.500000000000000"}, {}},
        {DBR_FLOAT, {"2.5"}, {}, -1, {"2.500000"}, {}},
        {DBR_STS_CHAR, {"200"}, {}, -1, {"200"}, {}},
        {DBR_SHORT, {"-3"}, {}, -1, {"-3"}, {}},
        {DBR_TIME_LONG, {"-100000"}, {}, -1, {"-100000"}, {}},
        {DBR_DOUBLE, {"1e300"}, {}, -1, {cut39("%.15f", 1e300)}, {}},
        {DBR_STRING, {unterminated40(), "ab"}, {}, -1, {std::string(39, 'x'), "ab"}, {}},
        {DBR_STS_STRING, {"ab"}, {}, -1, {"ab"}, {}},
        {DBR_TIME_ENUM, {"1", "0"}, {"OFF", "ON"}, -1, {"ON", "OFF"}, {}},
        {DBR_TIME_ENUM,
         {"5"},
         {"OFF", "ON"},
         -1,
         {"5"},
         {"*** WARNING FROM Transpose<dbr_string_t>::get() *** \n"
          "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES\n"
          "VALUE (unsigned short) = 5\n"
          "NO OF ENUMERATED STRINGS = 2 WITH VALUES: \n"
          "OFF [0]  ON [1]  \n"}},
        {DBR_ENUM,
         {"1", "3"},
         {"", ""},
         -1,
         {"1", "3"},
         {"*** WARNING FROM Transpose<dbr_string_t>::get() *** \n"
          "ENUM STRING OPTIONS ARE ALL EMPTY! \n"
          "BADLY CONFIGURED EPICS mbbo RECORD. \n"
          "CHANNEL:  pelmoTest:x (handle=1) \n",
          "VALUE (unsigned short) = 3\n"}},
        // A malformed count of 20 is clamped to the 16 texts; a text of 26 characters is cut to 25.
        {DBR_ENUM,
         {"15", "17"},
         std::vector<std::string>(16, all26),
         20,
         {std::string(25, 's'), "17"},
         {"NO OF ENUMERATED STRINGS = 16 WITH VALUES: \n"}},
    };
    for (const StringGetRow& row : rows) {
        SCOPED_TRACE("buffer type " + std::to_string(row.type) + ", first element " + row.src.front());
        pelmoTest::clearRegistries();
        // The expected warning names handle 1, so the handle counter is set back before each
        // record is inserted. Without this the text would depend on how many records came before.
        Conduit::handleNext = 0;
        const unsigned int h = dataChannel(row.type, row.src, DBR_STRING);
        if (!row.states.empty()) {
            setStates(h, row.states, row.noStr);
        }
        Guarded<dbr_string_t> out(row.expect.size());
        Transpose<dbr_string_t> conv;
        dbr_short_t st = 99;
        dbr_short_t sev = 99;
        epicsTimeStamp ts = {9, 9};
        const std::string printed =
            captureStdout([&] { EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL); });
        for (std::size_t k = 0; k < row.expect.size(); ++k) {
            // Building a std::string reads up to the terminator, so this relies on the converter
            // having ended each text inside its field.
            EXPECT_EQ(std::string(out[k]), row.expect[k]) << "element " << k;
        }
        EXPECT_TRUE(out.untouchedOutside(row.expect.size()));
        if (row.printed.empty()) {
            EXPECT_EQ(printed, "");
        }
        for (const std::string& text : row.printed) {
            EXPECT_NE(printed.find(text), std::string::npos) << printed;
        }
        // String reads report 0 for plain buffers, where the numeric and union reads report -1.
        const Outputs want = expectedOutputs(row.type, 0);
        expectOutputs(want, st, sev, ts);
        expectRecordAlarm(h, want);  // plain types store 0, 0 and a zero stamp
    }
}

// An offset of 5 with three elements is moved to 2, so the text "3" is read. The cache read
// afterwards uses the request's own offset 1 with a cache count of 2 and delivers "2" and "3",
// although the client offset is still 5.
TEST_F(TransposeTest, StringReadFollowsTheReadCountRules) {
    const unsigned int h = dataChannel(DBR_STS_SHORT, {"1", "2", "3"}, DBR_STRING);
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaDataClient.offset = 5; });
    Guarded<dbr_string_t> out(1);
    Transpose<dbr_string_t> conv;
    dbr_short_t st;
    dbr_short_t sev;
    epicsTimeStamp ts;
    const std::string printed = captureStdout([&] { EXPECT_EQ(conv.get(h, out.data(), st, sev, ts, false), IZELK_NORMAL); });
    EXPECT_EQ(masked(printed), "transpose//<LINE>//Transpose<dbr_string_t>::get()\n"
                               "Something funny with the offset; just read last element! \n"
                               "Changing offset from=5 to=2\n");
    EXPECT_EQ(std::string(out[0]), "3");
    EXPECT_TRUE(out.untouchedOutside(1));

    // A cache read writes nothing back and never more than the cache count.
    modifyRecord(h, [](Conduit& c) {
        c.channelRequestMetaData.nelemCache = 2;
        c.channelRequestMetaData.offset = 1;
        // The live read above has stored the buffer's status 3 in the record. It is set back to
        // the sentinel here, so that the last check can tell whether the cache read wrote to it.
        c.alarmStatus = 77;
    });
    Guarded<dbr_string_t> two(2);
    EXPECT_EQ(conv.get(h, two.data(), st, sev, ts, true), IZELK_NORMAL);
    EXPECT_EQ(std::string(two[0]), "2");
    EXPECT_EQ(std::string(two[1]), "3");
    EXPECT_TRUE(two.untouchedOutside(2));
    EXPECT_EQ(record(h).alarmStatus, 77);
}

TEST_F(TransposeTest, StringControlReadCopiesOnlyStringControlData) {
    const unsigned int h = insertRecord("pelmoTest:x");
    const std::size_t bytes = zelkBuffers::dbrSize(DBR_CTRL_STRING, 2);
    db_access_val* buf = zelkBuffers::allocate(bytes);
    buf->cstrval.status = kStatus;
    buf->cstrval.severity = kSeverity;
    // Only the five letters are copied, so the end of this text comes from the zeroed rest of the
    // buffer. The second element below fills all of its 40 bytes and has no terminator.
    std::memcpy(buf->cstrval.value, "first", 5);
    // The structure declares a single value, and further elements follow it directly in the
    // allocation, so element 1 is reached by stepping one field of 40 bytes past the first.
    std::memcpy(reinterpret_cast<char*>(buf->cstrval.value) + MAX_STRING_SIZE, unterminated40().data(), MAX_STRING_SIZE);
    modifyRecord(h, [=](Conduit& c) {
        c.ctrlBuffer = buf;
        c.channelRequestMetaCtrl.byteSize = static_cast<unsigned int>(bytes);
        c.channelRequestMetaCtrl.dbrDataType = DBR_CTRL_STRING;
        c.channelRequestMetaCtrl.nelem = 2;
        c.channelRequestMetaCtrlClient.nelem = 2;
    });
    Transpose<dbr_string_t> conv;
    Guarded<dbr_string_t> out(2);
    dbr_short_t st = 9;
    dbr_short_t sev = 9;
    // Both elements are delivered, the unterminated one cut to 39 characters, and the alarm
    // arguments take the values stored in the control structure.
    EXPECT_EQ(conv.getCtrl(h, out.data(), st, sev, false), IZELK_NORMAL);
    EXPECT_EQ(std::string(out[0]), "first");
    EXPECT_EQ(std::string(out[1]), std::string(39, 'x'));
    EXPECT_TRUE(out.untouchedOutside(2));
    EXPECT_EQ(st, kStatus);
    EXPECT_EQ(sev, kSeverity);

    // A client offset at the request count falls back to the last element, as the value read does.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaCtrlClient.offset = 2; });
    Guarded<dbr_string_t> last(1);
    const std::string printed = captureStdout([&] { EXPECT_EQ(conv.getCtrl(h, last.data(), st, sev, false), IZELK_NORMAL); });
    EXPECT_EQ(masked(printed), "transpose//<LINE>//Transpose<dbr_string_t>::getCtrl\n"
                               "Something funny with the offset; just read last element! \n"
                               "Changing offset from=2 to=1\n");
    EXPECT_EQ(std::string(last[0]), std::string(39, 'x'));
    EXPECT_TRUE(last.untouchedOutside(1));

    // With another control type the call still returns success, but copies nothing and sets both
    // alarm values to -1. A caller has to look at those values, not at the return code, to notice
    // that no string data came.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaCtrl.dbrDataType = DBR_CTRL_DOUBLE; });
    Guarded<dbr_string_t> none(2);
    EXPECT_EQ(conv.getCtrl(h, none.data(), st, sev, false), IZELK_NORMAL);
    EXPECT_TRUE(none.untouchedOutside(0));
    EXPECT_EQ(st, -1);
    EXPECT_EQ(sev, -1);
}

// === puts from numeric arrays ===================================================================

const std::vector<std::string> kFour = {"zero", "one", "two", "three"};

template <typename T>
struct PutRow {
    // One typed put. The put buffer gets room for exactly the given values; states may be null for
    // a channel without enumeration data; cdt is the type the client names, which is checked apart
    // from the buffer's own type.
    long bufferType;
    std::vector<T> values;
    long cdt;
    const std::vector<std::string>* states;
    int status;
    std::vector<std::string> expect;  // put buffer after the call
    const char* printed;              // a text the output holds, or "" for no output
};

template <typename T>
void runPutTable(const std::vector<PutRow<T>>& rows) {
    for (const PutRow<T>& row : rows) {
        SCOPED_TRACE("buffer type " + std::to_string(row.bufferType) + ", client type " + std::to_string(row.cdt));
        pelmoTest::clearRegistries();
        // Count and capacity are both the number of values, so the tables cannot cause a count
        // refusal; that case has its own test.
        const unsigned int h = putChannel(row.bufferType, static_cast<unsigned int>(row.values.size()), row.states);
        Transpose<T> conv;
        int rc = 0;
        const std::string printed = captureStdout([&] { rc = conv.put(h, row.values.data(), row.cdt); });
        EXPECT_EQ(rc, row.status);
        expectPutBuffer(h, row.expect);
        if (*row.printed) {
            EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
    }
}

// The buffer type decides the result: 300 becomes 44 in a char buffer and "-5" is plain decimal
// text. An index of -1 is refused and its element stays unwritten. The client type is checked even
// when there are no values, as the row with type 7 and an empty list shows.
TEST_F(TransposeTest, PutFromShortWritesTheBufferInItsOwnType) {
    runPutTable<dbr_short_t>({
        {DBR_SHORT, {1, -2, 3}, DBR_SHORT, nullptr, IZELK_NORMAL, {"1", "-2", "3"}, ""},
        {DBR_STRING, {-5}, DBR_SHORT, nullptr, IZELK_NORMAL, {"-5"}, ""},
        {DBR_CHAR, {300}, DBR_SHORT, nullptr, IZELK_NORMAL, {"44"}, ""},
        {DBR_DOUBLE, {7}, DBR_SHORT, nullptr, IZELK_NORMAL, {"7"}, ""},
        {DBR_FLOAT, {-3}, DBR_SHORT, nullptr, IZELK_NORMAL, {"-3"}, ""},
        {DBR_LONG, {-2}, DBR_SHORT, nullptr, IZELK_NORMAL, {"-2"}, ""},
        {DBR_ENUM, {1, 3}, DBR_SHORT, &kFour, IZELK_NORMAL, {"1", "3"}, ""},
        {DBR_ENUM, {-1}, DBR_SHORT, &kFour, EZELK_INVALID_ENUM_INDEX, {kKept}, "-1 is not a a valid enum index \n"},
        {DBR_SHORT, {}, DBR_SHORT, nullptr, IZELK_NORMAL, {}, ""},
        {DBR_SHORT, {1}, -1, nullptr, EZELK_INVALID_SWITCH_CASE, {kKept}, "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=-1"},
        {DBR_SHORT, {}, 7, nullptr, EZELK_INVALID_SWITCH_CASE, {}, "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=7"},
    });
}

TEST_F(TransposeTest, PutFromFloatTruncatesIntoIntegersAndPrintsSixDecimals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    runPutTable<dbr_float_t>({
        {DBR_SHORT, {40000.0f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {"-25536"}, ""},
        {DBR_FLOAT, {0.5f, -0.25f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {"0.5", "-0.25"}, ""},
        {DBR_STRING, {1.5f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {"1.500000"}, ""},
        {DBR_STRING, {1e38f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {cut39("%f", static_cast<double>(1e38f))}, ""},
        {DBR_ENUM, {2.9f}, DBR_FLOAT, &kFour, IZELK_NORMAL, {"2"}, ""},
        {DBR_LONG, {nan, 3e9f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {"0", "2147483647"}, ""},
        {DBR_CHAR, {250.9f, -1.5f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {"250", "255"}, ""},
        {DBR_DOUBLE, {0.1f}, DBR_FLOAT, nullptr, IZELK_NORMAL, {"0.100000001"}, ""},
        {DBR_ENUM, {-0.5f, 3.9f}, DBR_FLOAT, &kFour, IZELK_NORMAL, {"0", "3"}, ""},
        {DBR_ENUM, {4.5f}, DBR_FLOAT, &kFour, EZELK_INVALID_ENUM_INDEX, {kKept}, "4.5 is not a a valid enum index \n"},
    });
}

// With four states the last valid index is 3, so 4 is refused. A control buffer with a count of 0
// switches the check off and lets 9 through; the union put further down has no such exception.
TEST_F(TransposeTest, PutFromUnsignedShortChecksEnumerationIndices) {
    const std::vector<std::string> none;
    runPutTable<dbr_enum_t>({
        {DBR_ENUM, {0, 3}, DBR_ENUM, &kFour, IZELK_NORMAL, {"0", "3"}, ""},
        {DBR_ENUM, {4}, DBR_ENUM, &kFour, EZELK_INVALID_ENUM_INDEX, {kKept}, "4 is not a a valid enum index \n"},
        {DBR_ENUM, {9}, DBR_ENUM, &none, IZELK_NORMAL, {"9"}, ""},  // no states: written unchecked
        {DBR_STRING, {65535}, DBR_ENUM, nullptr, IZELK_NORMAL, {"65535"}, ""},
        {DBR_SHORT, {40000}, DBR_ENUM, nullptr, IZELK_NORMAL, {"-25536"}, ""},
        {DBR_FLOAT, {65535}, DBR_ENUM, nullptr, IZELK_NORMAL, {"65535"}, ""},
        {DBR_CHAR, {300}, DBR_ENUM, nullptr, IZELK_NORMAL, {"44"}, ""},
        {DBR_LONG, {65535}, DBR_ENUM, nullptr, IZELK_NORMAL, {"65535"}, ""},
        {DBR_DOUBLE, {40000}, DBR_ENUM, nullptr, IZELK_NORMAL, {"40000"}, ""},
    });
}

// In a string buffer the byte stands for a character, so 65 becomes "A" and 0 an empty text; in
// numeric buffers it is a number from 0 to 255. The refused index 65 is likewise printed as "A" in
// the diagnostic.
TEST_F(TransposeTest, PutFromUnsignedCharPrintsTheByteItself) {
    runPutTable<dbr_char_t>({
        {DBR_STRING, {65, 0}, DBR_CHAR, nullptr, IZELK_NORMAL, {"A", ""}, ""},
        {DBR_CHAR, {1, 250}, DBR_CHAR, nullptr, IZELK_NORMAL, {"1", "250"}, ""},
        {DBR_SHORT, {250}, DBR_CHAR, nullptr, IZELK_NORMAL, {"250"}, ""},
        {DBR_FLOAT, {250}, DBR_CHAR, nullptr, IZELK_NORMAL, {"250"}, ""},
        {DBR_LONG, {250}, DBR_CHAR, nullptr, IZELK_NORMAL, {"250"}, ""},
        {DBR_DOUBLE, {250}, DBR_CHAR, nullptr, IZELK_NORMAL, {"250"}, ""},
        {DBR_ENUM, {3}, DBR_CHAR, &kFour, IZELK_NORMAL, {"3"}, ""},
        {DBR_ENUM, {65}, DBR_CHAR, &kFour, EZELK_INVALID_ENUM_INDEX, {kKept}, "A is not a a valid enum index \n"},
    });
}

// The check looks at the value after it is cut to 16 bits, so 65536 counts as index 0 and passes.
// For 2, 7, 1, 9 the 7 is refused and nothing at all is written, not even the valid 2 before it:
// the put is made whole or not at all.
TEST_F(TransposeTest, PutFromIntStopsAtTheFirstIndexBeyondTheStates) {
    runPutTable<dbr_long_t>({
        {DBR_ENUM, {65536}, DBR_LONG, &kFour, IZELK_NORMAL, {"0"}, ""},
        {DBR_LONG, {-100000}, DBR_LONG, nullptr, IZELK_NORMAL, {"-100000"}, ""},
        {DBR_STRING, {-7}, DBR_LONG, nullptr, IZELK_NORMAL, {"-7"}, ""},
        {DBR_SHORT, {70000}, DBR_LONG, nullptr, IZELK_NORMAL, {"4464"}, ""},
        {DBR_FLOAT, {16777217}, DBR_LONG, nullptr, IZELK_NORMAL, {"16777216"}, ""},
        {DBR_CHAR, {-1}, DBR_LONG, nullptr, IZELK_NORMAL, {"255"}, ""},
        {DBR_DOUBLE, {-100000}, DBR_LONG, nullptr, IZELK_NORMAL, {"-100000"}, ""},
        {DBR_ENUM, {2, 7, 1, 9}, DBR_LONG, &kFour, EZELK_INVALID_ENUM_INDEX, {kKept, kKept, kKept, kKept},
         "7 is not a a valid enum index "},
    });
    // Only the first failing element is reported.
    const unsigned int h = putChannel(DBR_ENUM, 4, &kFour);
    const std::vector<dbr_long_t> values = {2, 7, 1, 9};
    Transpose<dbr_long_t> conv;
    const std::string printed = captureStdout([&] { conv.put(h, values.data(), DBR_LONG); });
    // The status report is inserted as captured from the status class, and only the converter's
    // own output is masked. The 9 at the end of the values must not appear, since the put stops at
    // the 7.
    EXPECT_EQ(masked(printed), "<HEADER>//<LINE>//Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)\n" +
                                   captureStdout([] { ZELKStatus().report(EZELK_INVALID_ENUM_INDEX); }) +
                                   "7 is not a a valid enum index \n"
                                   "VALID STRING [ENUM] OPTIONS ARE: \n"
                                   "'zero' [0]; 'one' [1]; 'two' [2]; 'three' [3]; \n");
}

// 1e22 with 15 decimals takes exactly the 39 characters a field allows, while -1e300 has to be
// cut. 1e300 becomes infinity in a float buffer, NaN becomes 0 in a short, and 256.0 leaves 0 in a
// char. The refused index 4.0 is shown without decimals, as "4".
TEST_F(TransposeTest, PutFromDoubleBoundsLongTextsAndNonNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    runPutTable<dbr_double_t>({
        {DBR_LONG, {-3.7}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {"-3"}, ""},
        {DBR_STRING, {0.1}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {"0.100000000000000"}, ""},
        {DBR_STRING, {1e22, -1e300}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {cut39("%.15f", 1e22), cut39("%.15f", -1e300)}, ""},
        {DBR_ENUM, {2.9, -0.5}, DBR_DOUBLE, &kFour, IZELK_NORMAL, {"2", "0"}, ""},
        {DBR_FLOAT, {1e300, 0.1}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {"inf", "0.100000001"}, ""},
        {DBR_SHORT, {nan}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {"0"}, ""},
        {DBR_CHAR, {255.9, 256.0}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {"255", "0"}, ""},
        {DBR_DOUBLE, {0.1, -2.5}, DBR_DOUBLE, nullptr, IZELK_NORMAL, {"0.1", "-2.5"}, ""},
        {DBR_ENUM, {4.0}, DBR_DOUBLE, &kFour, EZELK_INVALID_ENUM_INDEX, {kKept}, "\n4 is not a a valid enum index \n"},
    });
}

// The client type and the buffer type are refused separately, with the same status but different
// texts: the client type is announced as "ZELK DATATYPE", the buffer type as "DATATYPE". In the
// first case the buffer must also keep its fill.
TEST_F(TransposeTest, PutRefusesUnknownTypesWithSixLines) {
    const unsigned int h = putChannel(DBR_DOUBLE, 1);
    Transpose<dbr_double_t> conv;
    const double one = 1.0;
    const std::string report = captureStdout([] { ZELKStatus().report(EZELK_INVALID_SWITCH_CASE); });
    const std::string tail = "ABORTING DATA CONVERTION TO LOCAL putBuffer\n"
                             "LIKELY THAT THE DATA_TYPE WAS NOT MADE KNOWN IN THE INPUT PARAMETERS\n";
    int rc = 0;
    std::string printed = captureStdout([&] { rc = conv.put(h, &one, ZELK_TYPENOTCONN); });
    EXPECT_EQ(rc, EZELK_INVALID_SWITCH_CASE);
    EXPECT_EQ(masked(printed), "ERROR: <HEADER>/<LINE>/Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)\n" +
                                   report + "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=-1\nZELK_TYPENOTCONN\n" + tail);
    expectPutBuffer(h, {kKept});

    // The code of DBR_STS_DOUBLE is 13, outside the plain types a put buffer may have. The client
    // type passed next is valid, so this refusal can come only from the buffer.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaPrimitive.dbrDataType = DBR_STS_DOUBLE; });
    printed = captureStdout([&] { rc = conv.put(h, &one, DBR_DOUBLE); });
    EXPECT_EQ(rc, EZELK_INVALID_SWITCH_CASE);
    EXPECT_EQ(masked(printed), "ERROR: <HEADER>/<LINE>/Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)\n" +
                                   report + "SWITCH STATMENT NOT MEANT FOR DATATYPE=13\nZELK_DATATYPE_UNKNOWN\n" + tail);
}

TEST_F(TransposeTest, PutNeverWritesPastThePutBuffer) {
    // The put's count says 3 but the buffer holds 2: nothing is written and no put may follow.
    const unsigned int h = insertRecord("pelmoTest:x");
    // Three doubles need 24 bytes and the buffer has 16. All four ways of putting are tried
    // against the same record and each must refuse before its first write, or the last check finds
    // a changed element.
    setPut(h, DBR_DOUBLE, 3, 2);
    const double values[3] = {1, 2, 3};
    Transpose<dbr_double_t> conv;
    EXPECT_EQ(conv.put(h, values, DBR_DOUBLE), EZELK_BADCOUNT);
    ZELK_DATATYPE_UNION u[3] = {};
    EXPECT_EQ(conv.put(h, u, ZELK_DOUBLE), EZELK_BADCOUNT);
    const Texts texts({"1", "2", "3"});
    EXPECT_EQ(conv.putString(h, texts.get()), EZELK_BADCOUNT);
    Transpose<dbr_string_t> text;
    EXPECT_EQ(text.putString(h, texts.get()), EZELK_BADCOUNT);
    expectPutBuffer(h, {kKept, kKept});
}

TEST_F(TransposeTest, PutWithStringClientTypeTakesTheValuesAsTexts) {
    const Texts texts({"1.5", "x", unterminated40()});
    // The overload takes a pointer to double, but with ZELK_STRING as client type the memory is
    // read as consecutive 40-byte texts. The cast passes such an array through that signature; the
    // count still means texts, not doubles.
    const double* asDeclared = reinterpret_cast<const double*>(texts.get());
    Transpose<dbr_double_t> conv;

    const unsigned int s = putChannel(DBR_STRING, 3);
    EXPECT_EQ(conv.put(s, asDeclared, ZELK_STRING), IZELK_NORMAL);
    expectPutBuffer(s, {"1.5", "x", std::string(39, 'x')});

    const unsigned int d = putChannel(DBR_DOUBLE, 3);
    int rc = 0;
    const std::string printed = captureStdout([&] { rc = conv.put(d, asDeclared, ZELK_STRING); });
    // Texts that do not parse leave their own element alone and do not undo the others, so 1.5
    // stays written while the call reports a failed conversion.
    EXPECT_EQ(rc, EZELK_NO_CONVERT);
    expectPutBuffer(d, {"1.5", kKept, kKept});
    EXPECT_NE(printed.find("***WARNING*** COULD NOT CONVERT: x TO DOUBLE; PUT REQUEST NOT MADE!"), std::string::npos);
}

// === puts from strings (numeric converters) =====================================================

struct PutStringRow {
    // One put of texts, used for the numeric and the string converters alike. The states count
    // only for enum buffers. status is the result of the whole call, while expect lists each
    // element, since some may be written and others kept.
    long bufferType;
    std::vector<std::string> states;  // enumeration states, for DBR_ENUM
    std::vector<std::string> texts;
    int status;
    std::vector<std::string> expect;
    std::vector<std::string> printed;  // texts the output holds; empty: nothing printed
};

template <typename Put>
void runPutStringTable(const std::vector<PutStringRow>& rows, Put put) {
    for (const PutStringRow& row : rows) {
        SCOPED_TRACE("buffer type " + std::to_string(row.bufferType) + ", first text '" +
                     (row.texts.empty() ? std::string() : row.texts.front()) + "'");
        pelmoTest::clearRegistries();
        // Enum rows get a control buffer even when they list no states, so they test a count of 0.
        // Other types get none.
        const unsigned int h = putChannel(row.bufferType, static_cast<unsigned int>(row.texts.size()),
                                          row.bufferType == DBR_ENUM ? &row.states : nullptr);
        // The texts live in an allocation of their exact size, so reading behind the last field,
        // easily done with an unterminated text, is visible to the sanitizer.
        const Texts texts(row.texts);
        int rc = 0;
        const std::string printed = masked(captureStdout([&] { rc = put(h, texts.get()); }));
        EXPECT_EQ(rc, row.status);
        expectPutBuffer(h, row.expect);
        if (row.printed.empty()) {
            EXPECT_EQ(printed, "");
        }
        for (const std::string& text : row.printed) {
            EXPECT_NE(printed.find(text), std::string::npos) << printed;
        }
    }
}

// Numbers are read as decimal here, so "0x10" gives 0, while the reads take it as 16. A failed
// element is skipped and the others are still written. For a char the first character counts, so
// "65" stores 54, the code of '6'. For an enum, blanks around the text are ignored, a state's text
// is tried before an index, and the first of two equal states wins. A number beyond the states
// makes the whole call return the index error, even beside plain mismatches.
TEST_F(TransposeTest, PutStringParsesByTheBufferTypeInTheClassicLocale) {
    const std::vector<std::string> offOn = {"OFF", "ON"};
    const std::vector<PutStringRow> rows = {
        {DBR_SHORT, {}, {"12", "  12abc", "3.7", "0x10"}, IZELK_NORMAL, {"12", "12", "3", "0"}, {}},
        {DBR_SHORT,
         {},
         {"40000", "abc", ""},
         EZELK_NO_CONVERT,
         {kKept, kKept, kKept},
         {"Transpose<CTYPE>::putString<LINE>\n"
          "***WARNING*** NO STRING TO DBR_SHORT CONVERSION for ELEMENT 0 of 3 !! \n"
          "***WARNING*** COULD NOT CONVERT: 40000 TO SHORT; PUT REQUEST NOT MADE!\n",
          "ELEMENT 2 of 3 !! \n***WARNING*** COULD NOT CONVERT:  TO SHORT"}},
        {DBR_FLOAT, {}, {"1e50", "inf", "2.5"}, EZELK_NO_CONVERT, {kKept, kKept, "2.5"}, {"CONVERT: inf TO FLOAT;"}},
        {DBR_LONG,
         {},
         {"123456", "3000000000"},
         EZELK_NO_CONVERT,
         {"123456", kKept},
         {"***WARNING*** NO STRING TO DBR_LONG CONVERSION for ELEMENT 1 of 2 !! \n"}},
        {DBR_DOUBLE, {}, {"2.5e3", "-0.5x", std::string(40, '1')}, IZELK_NORMAL, {"2500", "-0.5", "1.11111111e+39"}, {}},
        {DBR_FLOAT,
         {},
         {"x"},
         EZELK_NO_CONVERT,
         {kKept},
         {"Transpose<CTYPE>::putString<LINE>\n"
          "***WARNING*** NO STRING TO DBR_FLOAT CONVERSION for ELEMENT 0 of 1 !! \n"
          "***WARNING*** COULD NOT CONVERT: x TO FLOAT; PUT REQUEST NOT MADE!\n"}},
        {DBR_LONG,
         {},
         {" 7", "-"},
         EZELK_NO_CONVERT,
         {"7", kKept},
         {"Transpose<CTYPE>::putString<LINE>\n"
          "***WARNING*** NO STRING TO DBR_LONG CONVERSION for ELEMENT 1 of 2 !! \n"
          "***WARNING*** COULD NOT CONVERT: - TO LONG; PUT REQUEST NOT MADE!\n"}},
        {DBR_DOUBLE,
         {},
         {"", "1e400"},
         EZELK_NO_CONVERT,
         {kKept, kKept},
         {"Transpose<CTYPE>::putString<LINE>\n"
          "***WARNING*** NO STRING TO DBR_DOUBLE CONVERSION for ELEMENT 0 of 2 !! \n"
          "***WARNING*** COULD NOT CONVERT:  TO DOUBLE; PUT REQUEST NOT MADE!\n",
          "***WARNING*** COULD NOT CONVERT: 1e400 TO DOUBLE; PUT REQUEST NOT MADE!\n"}},
        // A full field without terminator is shown as its 40 characters, no more.
        {DBR_SHORT,
         {},
         {unterminated40()},
         EZELK_NO_CONVERT,
         {kKept},
         {"***WARNING*** COULD NOT CONVERT: " + unterminated40() + " TO SHORT; PUT REQUEST NOT MADE!\n"}},
        {DBR_CHAR,
         {},
         {"A", "65", "   ", ""},
         EZELK_NO_CONVERT,
         {"65", "54", "32", kKept},
         {"<HEADER>//Transpose<CTYPE>::putString//<LINE>\n"
          "***WARNING*** NO STRING TO DBR_CHAR CONVERSION for ELEMENT index 3 in array of length 4, i.e., with index "
          "range [0-3]  !! \n"
          "***WARNING*** COULD NOT CONVERT:  TO UNSIGNED CHAR; PUT REQUEST NOT MADE!\n"}},
        {DBR_ENUM,
         offOn,
         {" ON ", "1", "on", "2", ""},
         EZELK_INVALID_ENUM_INDEX,
         {"1", "1", kKept, kKept, kKept},
         {"Transpose<CTYPE>::putString<LINE>\n"
          "***WARNING*** NO STRING TO DBR_ENUM MATCHING for ELEMENT 2 of 5 !! \n"
          "***WARNING*** COULD NOT CONVERT: 'on' TO A VALID ENUM; PUT REQUEST NOT MADE!\n"
          "VALID STRING [ENUM] OPTIONS ARE: \n"
          "'OFF' [0]; 'ON' [1]; \n",
          "'2' TO A VALID ENUM", "'isEmpty' TO A VALID ENUM"}},
        {DBR_ENUM, offOn, {"on"}, EZELK_NO_CONVERT, {kKept}, {"'on'"}},
        {DBR_ENUM, offOn, {"ON", "x", "7"}, EZELK_INVALID_ENUM_INDEX, {"1", kKept, kKept}, {"'x'", "'7'"}},
        {DBR_ENUM, {"1", "0"}, {"0"}, IZELK_NORMAL, {"1"}, {}},  // a state's text wins over a number
        {DBR_ENUM, {"A", "A"}, {"A"}, IZELK_NORMAL, {"0"}, {}},
        {DBR_ENUM, {}, {"0"}, IZELK_NORMAL, {"0"}, {}},
        {DBR_ENUM, {}, {"3"}, EZELK_INVALID_ENUM_INDEX, {kKept}, {"VALID STRING [ENUM] OPTIONS ARE: \n\n"}},
        {DBR_ENUM, {}, {"abc"}, EZELK_NO_CONVERT, {kKept}, {"'abc'"}},
        {DBR_ENUM, offOn, {}, IZELK_NORMAL, {}, {}},
        {DBR_STRING, {}, {"abc", unterminated40()}, IZELK_NORMAL, {"abc", std::string(39, 'x')}, {}},
    };
    // One converter type serves all the rows because the target is chosen by the record's buffer
    // type, not by the template argument.
    Transpose<dbr_long_t> conv;
    runPutStringTable(rows, [&](unsigned int h, const dbr_string_t* v) { return conv.putString(h, v); });
}

// === puts from union arrays =====================================================================

ZELK_DATATYPE_UNION unionOf(long cdt, const std::string& v) {
    // The union is cleared first, so a short text in str is terminated and the bytes outside the
    // chosen member are known. A text of 40 characters takes the whole field and stays without
    // terminator.
    ZELK_DATATYPE_UNION u;
    std::memset(&u, 0, sizeof u);
    switch (cdt) {
    case ZELK_STRING:
        std::memcpy(u.str, v.data(), std::min<std::size_t>(v.size(), MAX_STRING_SIZE));
        break;
    case ZELK_SHORT:
        u.s = static_cast<dbr_short_t>(std::strtol(v.c_str(), nullptr, 10));
        break;
    case ZELK_FLOAT:
        u.f = std::strtof(v.c_str(), nullptr);
        break;
    case ZELK_ENUM:
        u.us = static_cast<dbr_enum_t>(std::strtol(v.c_str(), nullptr, 10));
        break;
    case ZELK_CHAR:
        u.ch = static_cast<dbr_char_t>(std::strtol(v.c_str(), nullptr, 10));
        break;
    case ZELK_LONG:
        u.l = static_cast<dbr_long_t>(std::strtol(v.c_str(), nullptr, 10));
        break;
    // Types without a member of their own end here as well. The rows that pass such a type expect
    // a refusal, so what is stored does not matter to them.
    default:
        u.d = std::strtod(v.c_str(), nullptr);
        break;
    }
    return u;
}

// One put from a union array: cdt says which member holds the values, and they are given as texts
// for unionOf to parse. states may be null for no control buffer.
struct UnionPutRow {
    long bufferType;
    const std::vector<std::string>* states;
    long cdt;
    std::vector<std::string> values;
    int status;
    std::vector<std::string> expect;
    const char* printed;  // a text the output holds, or "" for none
};

template <typename T>
void runUnionPutTable(const std::vector<UnionPutRow>& rows) {
    for (const UnionPutRow& row : rows) {
        SCOPED_TRACE("buffer type " + std::to_string(row.bufferType) + ", client type " + std::to_string(row.cdt) +
                     ", first value " + (row.values.empty() ? std::string() : row.values.front()));
        pelmoTest::clearRegistries();
        const unsigned int h = putChannel(row.bufferType, static_cast<unsigned int>(row.values.size()), row.states);
        // One element more than needed keeps the allocation non-empty for rows without values. It
        // stays uninitialised and must not be read, as the put's count excludes it.
        std::unique_ptr<ZELK_DATATYPE_UNION[]> values(new ZELK_DATATYPE_UNION[row.values.size() + 1]);
        for (std::size_t i = 0; i < row.values.size(); ++i) {
            values[i] = unionOf(row.cdt, row.values[i]);
        }
        Transpose<T> conv;
        int rc = 0;
        const std::string printed = captureStdout([&] { rc = conv.put(h, values.get(), row.cdt); });
        EXPECT_EQ(rc, row.status);
        expectPutBuffer(h, row.expect);
        if (*row.printed) {
            EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
    }
}

// The tables are split by converter type, and in each group the numeric buffers match that type;
// string buffers are reached through the double converter. Narrowing follows the typed puts: 40000
// gives -25536 in a short and 300 gives 44 in a char. ZELK_CHAR 65 becomes the text "A".
TEST_F(TransposeTest, UnionPutConvertsTheNamedMemberIntoTheBuffer) {
    runUnionPutTable<dbr_double_t>({
        {DBR_DOUBLE, nullptr, ZELK_SHORT, {"1", "-2"}, IZELK_NORMAL, {"1", "-2"}, ""},
        {DBR_STRING, nullptr, ZELK_CHAR, {"65"}, IZELK_NORMAL, {"A"}, ""},
        {DBR_STRING, nullptr, ZELK_DOUBLE, {"0.1", "1e22"}, IZELK_NORMAL, {"0.100000000000000", cut39("%.15f", 1e22)}, ""},
        {DBR_STRING, nullptr, ZELK_FLOAT, {"0.5"}, IZELK_NORMAL, {"0.500000"}, ""},
        {DBR_STRING, nullptr, ZELK_ENUM, {"7"}, IZELK_NORMAL, {"7"}, ""},
        {DBR_STRING, nullptr, ZELK_SHORT, {"-5"}, IZELK_NORMAL, {"-5"}, ""},
        {DBR_STRING, nullptr, ZELK_LONG, {"-100000"}, IZELK_NORMAL, {"-100000"}, ""},
        {DBR_STRING, nullptr, ZELK_STRING, {"abc", unterminated40()}, IZELK_NORMAL, {"abc", std::string(39, 'x')}, ""},
        {DBR_DOUBLE, nullptr, ZELK_TYPENOTCONN, {"1"}, EZELK_INVALID_SWITCH_CASE, {kKept},
         "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=-1"},
        {DBR_DOUBLE, nullptr, ZELK_DOUBLE, {}, IZELK_NORMAL, {}, ""},
    });
    runUnionPutTable<dbr_short_t>({
        {DBR_SHORT, nullptr, ZELK_DOUBLE, {"2.9", "-2.9", "40000", "nan"}, IZELK_NORMAL, {"2", "-2", "-25536", "0"}, ""},
    });
    runUnionPutTable<dbr_long_t>({
        {DBR_LONG, nullptr, ZELK_STRING, {"12", "x"}, EZELK_NO_CONVERT, {"12", kKept},
         "***WARNING*** NO STRING TO DBR_LONG CONVERSION for ELEMENT 1 of 2 !! "},
        {DBR_LONG, nullptr, ZELK_STRING, {"5"}, IZELK_NORMAL, {"5"}, ""},
        {DBR_LONG, nullptr, ZELK_LONG, {"-100000", "7"}, IZELK_NORMAL, {"-100000", "7"}, ""},
        {DBR_LONG, nullptr, ZELK_ENUM, {"65535"}, IZELK_NORMAL, {"65535"}, ""},
    });
    runUnionPutTable<dbr_float_t>({
        {DBR_FLOAT, nullptr, ZELK_DOUBLE, {"0.1", "1e300"}, IZELK_NORMAL, {"0.100000001", "inf"}, ""},
        {DBR_FLOAT, nullptr, ZELK_LONG, {"16777217"}, IZELK_NORMAL, {"16777216"}, ""},
        {DBR_FLOAT, nullptr, ZELK_FLOAT, {"-0.25"}, IZELK_NORMAL, {"-0.25"}, ""},
        {DBR_FLOAT, nullptr, ZELK_STRING, {"1e50"}, EZELK_NO_CONVERT, {kKept}, "COULD NOT CONVERT: 1e50 TO FLOAT;"},
    });
    runUnionPutTable<dbr_char_t>({
        {DBR_CHAR, nullptr, ZELK_SHORT, {"300", "-1"}, IZELK_NORMAL, {"44", "255"}, ""},
        {DBR_CHAR, nullptr, ZELK_FLOAT, {"-1.5", "250.9"}, IZELK_NORMAL, {"255", "250"}, ""},
        {DBR_CHAR, nullptr, ZELK_CHAR, {"200"}, IZELK_NORMAL, {"200"}, ""},
        {DBR_CHAR, nullptr, ZELK_STRING, {"A", "65", ""}, EZELK_NO_CONVERT, {"65", "54", kKept},
         "NO STRING TO DBR_CHAR CONVERSION for ELEMENT index 2 in array of length 3, i.e., with index range [0-2]  !! "},
    });
}

// Unlike the typed put, this form writes first and judges afterwards: with three states, 0, 2, 3
// are all stored and the call then returns the index error, without any text. So -1 is found in
// the buffer as 65535. A value of -0.5 is refused although it is stored as 0, while 65536 is
// accepted as 0. String values keep the other rule: a refused text is not written.
TEST_F(TransposeTest, UnionPutIntoAnEnumerationWritesEveryValueAndChecksEach) {
    const std::vector<std::string> three = {"a", "b", "c"};
    const std::vector<std::string> none;
    runUnionPutTable<dbr_enum_t>({
        {DBR_ENUM, &three, ZELK_LONG, {"0", "2", "3"}, EZELK_INVALID_ENUM_INDEX, {"0", "2", "3"}, ""},
        {DBR_ENUM, &three, ZELK_LONG, {"0", "2"}, IZELK_NORMAL, {"0", "2"}, ""},
        {DBR_ENUM, &three, ZELK_LONG, {"65536"}, IZELK_NORMAL, {"0"}, ""},
        {DBR_ENUM, &three, ZELK_LONG, {"-1"}, EZELK_INVALID_ENUM_INDEX, {"65535"}, ""},
        {DBR_ENUM, &three, ZELK_DOUBLE, {"2.99"}, IZELK_NORMAL, {"2"}, ""},
        {DBR_ENUM, &three, ZELK_DOUBLE, {"-0.5"}, EZELK_INVALID_ENUM_INDEX, {"0"}, ""},
        {DBR_ENUM, &three, ZELK_SHORT, {"-1"}, EZELK_INVALID_ENUM_INDEX, {"65535"}, ""},
        {DBR_ENUM, &three, ZELK_CHAR, {"3"}, EZELK_INVALID_ENUM_INDEX, {"3"}, ""},
        {DBR_ENUM, &three, ZELK_CHAR, {"2"}, IZELK_NORMAL, {"2"}, ""},
        {DBR_ENUM, &three, ZELK_ENUM, {"2", "3"}, EZELK_INVALID_ENUM_INDEX, {"2", "3"}, ""},
        {DBR_ENUM, &three, ZELK_FLOAT, {"2.5", "0"}, IZELK_NORMAL, {"2", "0"}, ""},
        {DBR_ENUM, &three, ZELK_FLOAT, {"3.5"}, EZELK_INVALID_ENUM_INDEX, {"3"}, ""},
        {DBR_ENUM, &three, ZELK_FLOAT, {"-0.5"}, EZELK_INVALID_ENUM_INDEX, {"0"}, ""},
        {DBR_ENUM, &three, ZELK_SHORT, {"2"}, IZELK_NORMAL, {"2"}, ""},
        {DBR_ENUM, &three, ZELK_STRING, {"7"}, EZELK_INVALID_ENUM_INDEX, {kKept}, "'7' TO A VALID ENUM; PUT REQUEST NOT MADE!"},
        {DBR_ENUM, &none, ZELK_SHORT, {"0"}, EZELK_INVALID_ENUM_INDEX, {"0"}, ""},  // no exception for no states
        {DBR_ENUM, &three, ZELK_STRING, {" b "}, IZELK_NORMAL, {"1"}, ""},
    });
}

// The client type 9 is refused before the buffer is touched. The heading of this message names
// put() without its argument list, which sets the union form apart from the typed one.
TEST_F(TransposeTest, UnionPutRefusesUnknownTypesWithSixLines) {
    const unsigned int h = putChannel(DBR_DOUBLE, 1);
    Transpose<dbr_double_t> conv;
    const ZELK_DATATYPE_UNION one = unionOf(ZELK_DOUBLE, "1");
    const std::string report = captureStdout([] { ZELKStatus().report(EZELK_INVALID_SWITCH_CASE); });
    const std::string tail = "ABORTING DATA CONVERTION TO LOCAL putBuffer\n"
                             "LIKELY THAT THE DATA_TYPE WAS NOT MADE KNOWN IN THE INPUT PARAMETERS\n";
    int rc = 0;
    std::string printed = captureStdout([&] { rc = conv.put(h, &one, 9); });
    EXPECT_EQ(rc, EZELK_INVALID_SWITCH_CASE);
    EXPECT_EQ(masked(printed), "ERROR: <HEADER>/<LINE>/Transpose<CTYPE>::put()\n" + report +
                                   "SWITCH STATMENT NOT MEANT FOR ZELK DATATYPE=9\nZELK_DATATYPE_UNKNOWN\n" + tail);
    expectPutBuffer(h, {kKept});

    // After this change the put buffer must not be inspected with putElement, which uses the type
    // as an index. The test therefore ends with the status and the text.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaPrimitive.dbrDataType = -1; });
    printed = captureStdout([&] { rc = conv.put(h, &one, ZELK_DOUBLE); });
    EXPECT_EQ(rc, EZELK_INVALID_SWITCH_CASE);
    EXPECT_EQ(masked(printed), "ERROR: <HEADER>/<LINE>/Transpose<CTYPE>::put()\n" + report +
                                   "SWITCH STATMENT NOT MEANT FOR DATATYPE=-1\nZELK_TYPENOTCONN\n" + tail);
}

// === puts from strings (string converter) =======================================================

TEST_F(TransposeTest, StringPutStringParsesEachFormWithItsOwnWarnings) {
    const std::vector<std::string> offOn = {"OFF", "ON"};
    // These rows must hold for both overloads of the string converter, the one for string arrays
    // and the one for union arrays. Rows whose result or wording depends on the overload are added
    // to a copy for each form below.
    const std::vector<PutStringRow> common = {
        {DBR_ENUM, offOn, {" ON ", "1", "0"}, IZELK_NORMAL, {"1", "1", "0"}, {}},
        {DBR_ENUM, {}, {"0"}, IZELK_NORMAL, {"0"}, {}},
        {DBR_SHORT, {}, {"12abc", "abc", "70000"}, EZELK_NO_CONVERT, {"12", kKept, kKept}, {"COULD NOT CONVERT: abc TO SHORT"}},
        {DBR_SHORT, {}, {"1", "x", "3"}, EZELK_NO_CONVERT, {"1", kKept, "3"}, {"ELEMENT 1 of 3 !! "}},
        {DBR_FLOAT, {}, {"1e50"}, EZELK_NO_CONVERT, {kKept}, {"TO FLOAT; PUT REQUEST NOT MADE!"}},
        {DBR_DOUBLE, {}, {"1e400", "-2.5"}, EZELK_NO_CONVERT, {kKept, "-2.5"}, {"TO DOUBLE; PUT REQUEST NOT MADE!"}},
        {DBR_STRING, {}, {"abc", unterminated40()}, IZELK_NORMAL, {"abc", std::string(39, 'x')}, {}},
        {DBR_CHAR, {}, {"A", "65", " "}, IZELK_NORMAL, {"65", "54", "32"}, {}},
        {DBR_SHORT,
         {},
         {unterminated40()},
         EZELK_NO_CONVERT,
         {kKept},
         {"***WARNING*** NO STRING TO DBR_SHORT CONVERSION for ELEMENT 0 of 1 !! \n"
          "***WARNING*** COULD NOT CONVERT: " +
          unterminated40() + " TO SHORT; PUT REQUEST NOT MADE!\n"}},
        {DBR_FLOAT,
         {},
         {"2", "x"},
         EZELK_NO_CONVERT,
         {"2", kKept},
         {"***WARNING*** NO STRING TO DBR_FLOAT CONVERSION for ELEMENT 1 of 2 !! \n"
          "***WARNING*** COULD NOT CONVERT: x TO FLOAT; PUT REQUEST NOT MADE!\n"}},
        {DBR_DOUBLE,
         {},
         {"x"},
         EZELK_NO_CONVERT,
         {kKept},
         {"***WARNING*** NO STRING TO DBR_DOUBLE CONVERSION for ELEMENT 0 of 1 !! \n"
          "***WARNING*** COULD NOT CONVERT: x TO DOUBLE; PUT REQUEST NOT MADE!\n"}},
    };
    // Here a number beyond the states yields the general conversion error, where the numeric
    // converters return the index error for the same text. Without states "0" is accepted but "1"
    // is not. An empty text into a char buffer stores 0 in this form and counts as success.
    std::vector<PutStringRow> stringForm = common;
    stringForm.push_back({DBR_ENUM,
                          offOn,
                          {"2", "on", ""},
                          EZELK_NO_CONVERT,
                          {kKept, kKept, kKept},
                          {"transpose//Transpose<CTYPE>::putString//<LINE>\n"
                           "***WARNING*** NO STRING TO DBR_ENUM MATCHING for ELEMENT 1 of 3 !! \n"
                           "***WARNING*** COULD NOT CONVERT: 'on' TO A VALID ENUM INDEX; PUT REQUEST NOT MADE!\n"
                           "VALID ENUM OPTIONS ARE: \n"
                           "Index= 0 'OFF';  Index= 1 'ON';  \n",
                           "'2' TO A VALID ENUM INDEX", "'isEmpty' TO A VALID ENUM INDEX"}});
    stringForm.push_back({DBR_ENUM, {}, {"1"}, EZELK_NO_CONVERT, {kKept}, {"VALID ENUM OPTIONS ARE: \n\n"}});
    stringForm.push_back({DBR_CHAR, {}, {""}, IZELK_NORMAL, {"0"}, {}});
    stringForm.push_back({DBR_LONG,
                          {},
                          {"x"},
                          EZELK_NO_CONVERT,
                          {kKept},
                          {"transpose//Transpose<CTYPE>::putString//<LINE>\n"
                           "***WARNING*** NO STRING TO DBR_LONG  CONVERSION for ELEMENT 0 of 1 !! \n"
                           "***WARNING*** COULD NOT CONVERT: x TO LONG; PUT REQUEST NOT MADE!\n"}});
    Transpose<dbr_string_t> conv;
    {
        SCOPED_TRACE("string form");
        runPutStringTable(stringForm, [&](unsigned int h, const dbr_string_t* v) { return conv.putString(h, v); });
    }

    // This form refuses an empty text for a char buffer and keeps the element, the opposite of the
    // string form. The warnings also differ in detail, such as "Index=0" against "Index= 0" and
    // "DBR_int" against "DBR_LONG", so the rows must not be merged with those above.
    std::vector<PutStringRow> unionForm = common;
    unionForm.push_back({DBR_ENUM,
                         offOn,
                         {"on"},
                         EZELK_NO_CONVERT,
                         {kKept},
                         {"transpose//Transpose<CTYPE>::putString //<LINE>\n"
                          "***WARNING*** NO STRING TO DBR_ENUM MATCHING for ELEMENT 0 of 1 !! \n"
                          "***WARNING*** COULD NOT CONVERT: 'on' TO UNSIGNED SHORT; PUT REQUEST NOT MADE!\n"
                          "VALID ENUM OPTIONS ARE: \n"
                          "Index=0 'OFF';  Index=1 'ON';  \n"}});
    unionForm.push_back({DBR_CHAR,
                         {},
                         {"A", ""},
                         EZELK_NO_CONVERT,
                         {"65", kKept},
                         {"transpose//Transpose<CTYPE>::putString //<LINE>\n"
                          "***WARNING*** NO STRING TO DBR_CHAR CONVERSION for ELEMENT index 1 in array of length 2, "
                          "i.e., with index range [0-1]  !! \n"
                          "***WARNING*** COULD NOT CONVERT:  TO UNSIGNED CHAR; PUT REQUEST NOT MADE!\n"}});
    unionForm.push_back({DBR_LONG, {}, {"x"}, EZELK_NO_CONVERT, {kKept}, {"NO STRING TO DBR_int  CONVERSION for ELEMENT 0 of 1 !! \n"}});
    {
        SCOPED_TRACE("union form");
        // The table runner hands over plain strings, so this adapter copies them into a union
        // array before calling the overload under test. The array has 16 elements, which bounds
        // the number of texts a row may have.
        runPutStringTable(unionForm, [&](unsigned int h, const dbr_string_t* v) {
            // The same texts in the str members of a union array.
            std::unique_ptr<ZELK_DATATYPE_UNION[]> u(new ZELK_DATATYPE_UNION[MAX_ENUM_STATES]);
            // The lock covers the lookup of the count and stays held until the lambda returns,
            // thus also during putString. If the converter takes the same lock, that works only
            // because a thread may take it again.
            RegistryLock lock;
            const unsigned int n = cs.get<by_handle>().find(h)->channelRequestMetaPrimitive.nelem;
            for (unsigned int i = 0; i < n; ++i) {
                // All 40 bytes are copied, so a text without terminator reaches the union in the
                // same state as in the source array.
                std::memcpy(u[i].str, v[i], MAX_STRING_SIZE);
            }
            return conv.putString(h, u.get());
        });
    }
}

TEST_F(TransposeTest, StringPutStringOfAnUnknownBufferTypeConvertsNothing) {
    const unsigned int h = putChannel(DBR_DOUBLE, 1);
    // Only the type is changed to a time code; the memory remains one plain double. The string
    // converter is expected to answer success and write nothing, whereas the numeric put returns
    // an error for a buffer type outside the plain ones.
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaPrimitive.dbrDataType = DBR_TIME_DOUBLE; });
    const Texts texts({"1"});
    Transpose<dbr_string_t> conv;
    EXPECT_EQ(conv.putString(h, texts.get()), IZELK_NORMAL);
    expectPutBuffer(h, {kKept});
}

// === the shared element rules ===================================================================

TEST(TransposeElementTest, FloatingToIntegerHasADefinedResultForEveryValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each value lists its result for all four integer types, all derived from the saturated int
    // by keeping its low bits. 40000 is 0x9C40, so the char gets 0x40 = 64. Infinity becomes
    // 0x7FFFFFFF, whose low 16 bits read -1 as a short and 65535 unsigned; minus infinity becomes
    // 0x80000000, whose low bits are 0.
    const struct {
        double v;
        int asInt;
        short asShort;
        unsigned short asEnum;
        unsigned char asChar;
    } rows[] = {
        {2.9, 2, 2, 2, 2},
        {-2.9, -2, -2, 65534, 254},
        {40000.0, 40000, -25536, 40000, 64},
        {nan, 0, 0, 0, 0},
        {inf, 2147483647, -1, 65535, 255},
        {-inf, -2147483647 - 1, 0, 0, 0},
        {1e300, 2147483647, -1, 65535, 255},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.v);
        EXPECT_EQ(zelkElement::convert<dbr_long_t>(row.v), row.asInt);
        EXPECT_EQ(zelkElement::convert<dbr_short_t>(row.v), row.asShort);
        EXPECT_EQ(zelkElement::convert<dbr_enum_t>(row.v), row.asEnum);
        EXPECT_EQ(zelkElement::convert<dbr_char_t>(row.v), row.asChar);
        EXPECT_EQ(zelkElement::convert<dbr_long_t>(static_cast<float>(row.v)), row.asInt);
    }
    // Double to float rounds to nearest and overflows to infinity only past FLT_MAX's rounding edge.
    EXPECT_EQ(zelkElement::toFloat(static_cast<double>(FLT_MAX) * (1 + 1e-9)), FLT_MAX);
    // 1e39 is about three times the largest float, well past the point where rounding could still
    // bring it back. The check above stays within that edge: a relative excess of 1e-9 is less
    // than half a float step, about 3e-8 there.
    EXPECT_EQ(zelkElement::toFloat(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(zelkElement::toFloat(-1e39), -std::numeric_limits<float>::infinity());
    // NaN compares unequal to everything, itself included, so an equality check could not confirm
    // it.
    EXPECT_TRUE(std::isnan(zelkElement::toFloat(nan)));
}

}  // namespace
