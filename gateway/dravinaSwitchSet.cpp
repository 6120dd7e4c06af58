///
/// \file    dravinaSwitchSet.cpp
/// \brief   Writes from MATLAB: one channel (set, set-and-get), one value per handle, one value
///          array per handle, set-and-match, and one value array per group member.
///
/// A value whose class has no row in the class table is refused before anything is written: a
/// value record left as it was would send stale values to a device. Only text slots actually
/// filled from a cell are written.
///
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

/// The library type a MATLAB value class is written with.
enum class Lane {
    // The order of the first six enumerators matters: fillRecord uses their value as an index into
    // its types table. DOUBLE is 0 and must pick ZELK_DOUBLE, LONG is 5 and must pick ZELK_LONG,
    // so a numeric lane may only be added or moved together with that table.
    DOUBLE,  // double, and uint32, int64, uint64 converted to double
    FLOAT,   // single
    SHORT,   // int16, and int8 and logical widened
    CHAR,    // uint8
    ENUM,    // uint16
    LONG,    // int32
    TEXT,    // char
    CELL,    // cell of texts and numbers, unrolled into 40-character slots
    OTHER    // no row in the class table: never written
};

// The choice rests on the MATLAB value alone, and the channel's native type plays no part: an
// int16 value is sent as DBR_SHORT even to a channel that holds doubles.
Lane laneOf(const mxArray* a) {
    // This test has to come before the switch. A sparse double matrix still reports
    // mxDOUBLE_CLASS, but its data block holds only the stored nonzeros, so element i of the data
    // is not element i of the matrix.
    if (mxIsSparse(a)) {
        return Lane::OTHER;
    }
    switch (mxGetClassID(a)) {
        case mxDOUBLE_CLASS:
        // dbr_long_t is a signed 32-bit type, so a uint32 such as 4294967295 would not fit it,
        // while a double holds it exactly. The 64-bit classes take the same lane for want of a
        // wider integer type.
        case mxUINT32_CLASS:
        case mxINT64_CLASS:
        case mxUINT64_CLASS: return Lane::DOUBLE;
        case mxSINGLE_CLASS: return Lane::FLOAT;
        case mxLOGICAL_CLASS:
        // dbr_char_t is unsigned, so an int8 of -1 would go out as 255 on the CHAR lane. Widened
        // to a short it stays -1.
        case mxINT8_CLASS:
        case mxINT16_CLASS: return Lane::SHORT;
        case mxUINT8_CLASS: return Lane::CHAR;
        case mxUINT16_CLASS: return Lane::ENUM;
        case mxINT32_CLASS: return Lane::LONG;
        case mxCHAR_CLASS: return Lane::TEXT;
        case mxCELL_CLASS: return Lane::CELL;
        default: return Lane::OTHER;
    }
}

// Text in double quotes is a MATLAB string object, not an mxCHAR_CLASS array, and so ends in the
// default branch of laneOf. That is why the second line points to single quotes. It is printed for
// each refused class, whether or not the value was text; 4 is the number of mxCHAR_CLASS.
void printClassRefused(const mxArray* a) {
    mexPrintf("mxClassID=%s (enum %d) is not supported; set not instigated!\n", mxGetClassName(a),
              static_cast<int>(mxGetClassID(a)));
    mexPrintf("mxClassID=%s (enum %d) is supported; i.e., use single instead of double quotes!\n", "char", 4);
}

/// Element i of a real numeric or logical array as double (exact for every class but the 64-bit
/// integers, which are written as their nearest double).
double numericElement(const mxArray* a, std::size_t i) {
    // The index is linear, in MATLAB's column order, and is not checked here. Callers must keep i
    // below mxGetNumberOfElements, which for element 0 means refusing empty arrays first.
    const void* d = mxGetData(a);
    switch (mxGetClassID(a)) {
        case mxLOGICAL_CLASS: return static_cast<const mxLogical*>(d)[i] ? 1.0 : 0.0;
        case mxDOUBLE_CLASS: return static_cast<const double*>(d)[i];
        case mxSINGLE_CLASS: return static_cast<const float*>(d)[i];
        case mxINT8_CLASS: return static_cast<const int8_t*>(d)[i];
        case mxUINT8_CLASS: return static_cast<const uint8_t*>(d)[i];
        case mxINT16_CLASS: return static_cast<const int16_t*>(d)[i];
        case mxUINT16_CLASS: return static_cast<const uint16_t*>(d)[i];
        case mxINT32_CLASS: return static_cast<const int32_t*>(d)[i];
        case mxUINT32_CLASS: return static_cast<const uint32_t*>(d)[i];
        // A double carries 53 significant bits, so larger integers may be rounded:
        // 9007199254740993 (2^53 + 1) becomes 9007199254740992.
        case mxINT64_CLASS: return static_cast<double>(static_cast<const int64_t*>(d)[i]);
        case mxUINT64_CLASS: return static_cast<double>(static_cast<const uint64_t*>(d)[i]);
        default: return 0;
    }
}

/// The array's values in the engine's element type; every source value fits its lane's type.
template <typename T>
std::vector<T> numericValues(const mxArray* a, std::size_t count) {
    // The vector has exactly count elements whatever the array holds. When the array is shorter,
    // the tail stays zero; when it is longer, the surplus is dropped. With count 4 and the array
    // [7 8] the result is 7, 8, 0, 0.
    std::vector<T> v(count, T());
    const std::size_t n = mxGetNumberOfElements(a);
    for (std::size_t i = 0; i < count && i < n; ++i) {
        v[i] = static_cast<T>(numericElement(a, i));
    }
    return v;
}

/// Runs `f(engine, dbrType, values)` with the engine and values of a numeric lane.
template <typename F>
int onNumericLane(Lane lane, const mxArray* a, std::size_t count, F f) {
    // f is instantiated once per lane with that lane's engine and element type, so it must be a
    // generic callable that returns an int in each case. The value vector is a temporary that dies
    // when f returns, so f must not keep a pointer into it.
    switch (lane) {
        case Lane::DOUBLE: return f(zelk.zelkInstantDouble, DBR_DOUBLE, numericValues<dbr_double_t>(a, count));
        case Lane::FLOAT: return f(zelk.zelkInstantFloat, DBR_FLOAT, numericValues<dbr_float_t>(a, count));
        case Lane::SHORT: return f(zelk.zelkInstantShort, DBR_SHORT, numericValues<dbr_short_t>(a, count));
        case Lane::CHAR: return f(zelk.zelkInstantChar, DBR_CHAR, numericValues<dbr_char_t>(a, count));
        case Lane::ENUM: return f(zelk.zelkInstantEnum, DBR_ENUM, numericValues<dbr_enum_t>(a, count));
        case Lane::LONG: return f(zelk.zelkInstantLong, DBR_LONG, numericValues<dbr_long_t>(a, count));
        // TEXT, CELL and OTHER end here without f being called, so callers deal with those lanes
        // before they come to this function.
        default: return EZELK_INVALID_SWITCH_CASE;
    }
}

/// Unrolls a cell into the value slots: the number of slots filled (0 when none was).
std::size_t unrollCell(const mxArray* cell) {
    // Both counters live outside this function and still hold the figures of the previous cell, so
    // they are cleared before each unrolling. The first pass, scanCell, yields the number of slots
    // to allocate; the second, cellToString, fills them.
    neWithinAllCells = 0;
    iWithinAllCells = 0;
    scanCell(cell);
    inputStringCell.reset(static_cast<std::size_t>(neWithinAllCells > 0 ? neWithinAllCells : 0));
    if (neWithinAllCells <= 0) {
        return 0;
    }
    cellToString(cell);
    // The fill index is taken as the number of slots filled, capped at the number allocated. With
    // 3 slots allocated and the index at 2, the result is 2, and callers send only those two.
    const long long filled = iWithinAllCells < neWithinAllCells ? iWithinAllCells : neWithinAllCells;
    return filled > 0 ? static_cast<std::size_t>(filled) : 0;
}

// The slots are viewed as one contiguous array of dbr_string_t, which holds only while a slot has
// the same 40-character size. The pointer is good until inputStringCell is released or reset, and
// at least one slot must exist.
const dbr_string_t* slotTexts() { return reinterpret_cast<const dbr_string_t*>(inputStringCell[0]); }

std::string valueText(const mxArray* a) {
    std::string text;
    readText(a, text);
    return text;
}

// A dbr_string_t has MAX_STRING_SIZE (40) characters including the terminating null, which leaves
// 39 for text. A text of 45 characters loses its last 6; one of 39 passes unchanged.
std::string cut39(std::string text) {
    if (text.size() > MAX_STRING_SIZE - 1) {
        text.resize(MAX_STRING_SIZE - 1);
    }
    return text;
}

/// The text with backslash-letter pairs of the escape table replaced by their character; other
/// pairs and a final backslash stay as they are.
std::vector<dbr_char_t> waveformBytes(const std::string& text) {
    std::vector<dbr_char_t> bytes;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // A backslash in last position has no partner and falls through to be copied. A recognised
        // pair yields one byte, with the extra ++k skipping its letter, so the result can be
        // shorter than the text: if n is in the table, the four characters a, backslash, n, b give
        // three bytes.
        if (text[k] == '\\' && k + 1 < text.size()) {
            bool recognised = false;
            const char c = getEscapeSequence(text[k + 1], recognised);
            if (recognised) {
                bytes.push_back(static_cast<dbr_char_t>(c));
                ++k;
                continue;
            }
        }
        bytes.push_back(static_cast<dbr_char_t>(text[k]));
    }
    return bytes;
}

// This asks for the channel's information on each call, and the class name must match exactly. The
// answer decides whether text goes out as an array of characters or as one string of at most 39
// characters.
bool isWaveform(unsigned int h) {
    ChannelRegalia info;
    zelk.getChannelInfo(h, info);
    return std::strcmp(info.getClassName(), "waveform") == 0;
}

/// Sets a channel's client count for one call and puts the previous one back when it ends.
class ClientCount {
public:
    ClientCount(unsigned int h, unsigned int previous) : h_(h), previous_(previous) {}
    ~ClientCount() {
        // Nothing is written back if set never changed the count, so a call whose count already
        // fitted leaves the handle untouched.
        if (changed_) {
            HandleHelper helper = zelk.handleHelper;
            helper.setNelem(h_, previous_);
        }
    }
    void set(std::size_t n) {
        // Comparing with previous_ is enough only until the first change. With a previous count of
        // 10, set(12) followed by set(10) must still write the 10, because the handle then holds
        // 12; changed_ forces that second write.
        if (n != previous_ || changed_) {
            HandleHelper helper = zelk.handleHelper;
            helper.setNelem(h_, static_cast<unsigned int>(n));
            changed_ = true;
        }
    }

private:
    unsigned int h_;
    unsigned int previous_;
    bool changed_ = false;
};

/// Steps common to set and set-and-get: the channel and its value, or 0 when the call ends.
unsigned int setTarget(Call& call) {
    // The counts include the command itself as argument 0, so three arguments mean command, handle
    // and data. A fourth and later ones are reported but do not stop the call.
    if (call.nrhs < 3) {
        mexPrintf("Invalid Number of argument %d. Input: 'set', handle/pv, data \n", call.nrhs);
        return 0;
    }
    if (call.nrhs > 3) {
        mexPrintf("Ignoring arguments after the 3rd from the %d entered. Input: 'set', handle/pv, data \n", call.nrhs);
    }
    const unsigned int h = checkForHandle(call.prhs[1]);
    // The class of the value is looked at only once the handle has been resolved, so a bad handle
    // ends the call first.
    if (h == 0 || !isValidClass(call.prhs[2])) {
        return 0;
    }
    // Refusing empty data here is what lets the callers read element 0 and ask for a count of at
    // least 1.
    if (mxIsEmpty(call.prhs[2])) {
        mexPrintf("Empty Data Array in Input \n");
        return 0;
    }
    return h;
}

// The element count is chosen before the write and depends on the lane: all elements of a numeric
// array, the filled slots of a cell, one for text to an ordinary channel, and the number of bytes
// after escape replacement for text to a waveform.
void caseSet(Call& call) {
    const unsigned int h = setTarget(call);
    if (h == 0) {
        return;
    }
    const mxArray* value = call.prhs[2];
    const Lane lane = laneOf(value);
    // The channel is queried only for char values, since && stops at the lane test for the others.
    const bool waveform = lane == Lane::TEXT && isWaveform(h);
    std::size_t n = mxGetNumberOfElements(value);
    // Ordinary text is a single string element, however many characters it has: 'hello' counts as
    // 1, not 5.
    if (lane == Lane::TEXT && !waveform) {
        n = 1;
    }
    std::size_t slots = 0;
    if (lane == Lane::CELL) {
        slots = unrollCell(value);
        if (slots == 0) {
            mexPrintf("Empty Data Array in Input \n");
            return;
        }
    }
    HandleHelper helper = zelk.handleHelper;
    const unsigned int previous = helper.getNelemClient(h);
    // A client count of 0 is taken as the sign of an unknown handle. The test comes before
    // ClientCount is built, so no count is changed for such a handle.
    if (previous == 0) {
        call.setOutput(0, int32Scalar(EZELK_INVALID_HANDLE));
        raiseIfFailed(h, EZELK_INVALID_HANDLE);
        return;
    }
    int st = EZELK_INVALID_SWITCH_CASE;
    {
        // The enclosing block is there to end this object early: the previous count is back in
        // place before the outputs are set and before raiseIfFailed runs.
        ClientCount count(h, previous);
        count.set(n);
        switch (lane) {
            case Lane::TEXT:
                if (waveform) {
                    const std::vector<dbr_char_t> bytes = waveformBytes(valueText(value));
                    // The count was set to the number of characters above and is corrected here,
                    // because each replaced pair shortens the data. Without this the engine would
                    // be told of more elements than bytes holds.
                    count.set(bytes.size());
                    st = zelk.zelkInstantChar.set(h, DBR_CHAR, bytes.data());
                } else {
                    st = zelk.set(h, cut39(valueText(value)));
                }
                break;
            case Lane::CELL:
                count.set(slots);
                st = zelk.zelkInstantString.set(h, DBR_STRING, slotTexts());
                break;
            // Nothing is sent, and st keeps EZELK_INVALID_SWITCH_CASE, which is then returned and
            // passed to raiseIfFailed.
            case Lane::OTHER:
                printClassRefused(value);
                break;
            default:
                // the buffer holds at least the count set, whatever the native count bounds it to
                st = onNumericLane(lane, value, n, [h](auto& engine, chtype dbrType, const auto& values) {
                    return engine.set(h, dbrType, values.data());
                });
                break;
        }
    }
    inputStringCell.release();
    call.setOutput(0, int32Scalar(st));
    raiseIfFailed(h, st);
}

/// The value read back in the first element of a 1 x n array of the class, the rest 0.
template <typename T>
mxArray* readbackRow(mxClassID classId, std::size_t n, T first) {
    // MATLAB creates the matrix filled with zeros, so only element 0 needs writing. n must be at
    // least 1, and T must have the storage size of classId, because the data pointer is cast
    // without a check.
    mxArray* a = mxCreateNumericMatrix(1, n, classId, mxREAL);
    static_cast<T*>(mxGetData(a))[0] = first;
    return a;
}

// Only the first element of a numeric value is handed to the engine, although the client count is
// set from the whole array. Writing [5 6 7] sends 5 and returns a 1 x 3 row whose first element is
// the readback. The switch is on the MATLAB class rather than the lane, because the result is
// rebuilt in the class that was given.
void caseSetAndGet(Call& call) {
    const unsigned int h = setTarget(call);
    if (h == 0) {
        return;
    }
    const mxArray* value = call.prhs[2];
    const mxClassID classId = mxGetClassID(value);
    const Lane lane = laneOf(value);
    const std::size_t n = lane == Lane::TEXT ? 1 : mxGetNumberOfElements(value);
    std::size_t slots = 0;
    if (lane == Lane::CELL) {
        slots = unrollCell(value);
        if (slots == 0) {
            mexPrintf("Empty Data Array in Input \n");
            return;
        }
    }
    HandleHelper helper = zelk.handleHelper;
    const unsigned int previous = helper.getNelemClient(h);
    if (previous == 0) {
        call.setOutput(0, getValueIfError(MDT_DOUBLE));
        call.setOutput(1, int32Scalar(EZELK_INVALID_HANDLE));
        raiseIfFailed(h, EZELK_INVALID_HANDLE);
        return;
    }
    int st = EZELK_INVALID_SWITCH_CASE;
    mxArray* out = nullptr;
    {
        ClientCount count(h, previous);
        count.set(n);
        const double first = lane == Lane::TEXT || lane == Lane::CELL || lane == Lane::OTHER ? 0 : numericElement(value, 0);
        switch (classId) {
            case mxDOUBLE_CLASS: {
                dbr_double_t back = 0;
                st = zelk.zelkInstantDouble.setAndGet(h, DBR_DOUBLE, first, back);
                out = readbackRow<double>(classId, n, back);
                break;
            }
            case mxSINGLE_CLASS: {
                dbr_float_t back = 0;
                st = zelk.zelkInstantFloat.setAndGet(h, DBR_FLOAT, static_cast<dbr_float_t>(first), back);
                out = readbackRow<float>(classId, n, back);
                break;
            }
            case mxUINT8_CLASS: {
                dbr_char_t back = 0;
                st = zelk.zelkInstantChar.setAndGet(h, DBR_CHAR, static_cast<dbr_char_t>(first), back);
                out = readbackRow<uint8_t>(classId, n, back);
                break;
            }
            case mxINT16_CLASS:
            case mxINT8_CLASS:
            case mxLOGICAL_CLASS: {
                dbr_short_t back = 0;
                st = zelk.zelkInstantShort.setAndGet(h, DBR_SHORT, static_cast<dbr_short_t>(first), back);
                if (classId == mxLOGICAL_CLASS) {
                    out = mxCreateLogicalScalar(back != 0);
                } else if (classId == mxINT8_CLASS) {
                    // The value travelled as a short, and only its low byte is kept and read as
                    // signed. A readback of 200 (0x00C8) becomes -56, and -56 (0xFFC8) also gives
                    // -56.
                    out = readbackRow<int8_t>(classId, n, static_cast<int8_t>(static_cast<uint8_t>(back & 0xFF)));
                } else {
                    out = readbackRow<int16_t>(classId, n, back);
                }
                break;
            }
            case mxUINT16_CLASS: {
                dbr_enum_t back = 0;
                st = zelk.zelkInstantEnum.setAndGet(h, DBR_ENUM, static_cast<dbr_enum_t>(first), back);
                out = readbackRow<uint16_t>(classId, n, back);
                break;
            }
            case mxINT32_CLASS: {
                dbr_long_t back = 0;
                st = zelk.zelkInstantLong.setAndGet(h, DBR_LONG, static_cast<dbr_long_t>(first), back);
                out = readbackRow<int32_t>(classId, n, back);
                break;
            }
            // These three classes travel as doubles and are converted back to their own class
            // afterwards, so a 64-bit value beyond 2^53 can come back rounded.
            case mxUINT32_CLASS:
            case mxINT64_CLASS:
            case mxUINT64_CLASS: {
                dbr_double_t back = 0;
                st = zelk.zelkInstantDouble.setAndGet(h, DBR_DOUBLE, first, back);
                if (classId == mxUINT32_CLASS) {
                    out = readbackRow<uint32_t>(classId, n, doubleToUint32(back));
                } else if (classId == mxINT64_CLASS) {
                    out = readbackRow<int64_t>(classId, n, zelkBounds::toInteger<long long>(back));
                } else {
                    out = readbackRow<uint64_t>(classId, n, doubleToUint64(back));
                }
                break;
            }
            case mxCHAR_CLASS: {
                dbr_string_t back = {};
                st = zelk.zelkInstantString.setAndGetDbrString(h, cut39(valueText(value)).c_str(), back);
                // The length is passed explicitly and limited to the size of back, so a readback
                // that fills all 40 characters without a terminating null is not read past its
                // end.
                out = mxCreateString(std::string(back, zelkBounds::boundedLength(back, sizeof back)).c_str());
                break;
            }
            case mxCELL_CLASS: {
                count.set(slots);
                dbr_string_t back = {};
                // Only the first slot is written. The result has one cell per top-level element of
                // the input, which can differ from the number of slots when cells are nested.
                st = zelk.zelkInstantString.setAndGetDbrString(h, inputStringCell[0], back);
                const std::size_t m = mxGetNumberOfElements(value);
                out = mxCreateCellMatrix(1, m);
                mxSetCell(out, 0, mxCreateString(std::string(back, zelkBounds::boundedLength(back, sizeof back)).c_str()));
                // The remaining cells are given empty texts because a cell left unset would read
                // as [] in MATLAB instead of as char.
                for (std::size_t i = 1; i < m; ++i) {
                    mxSetCell(out, i, mxCreateString(""));
                }
                break;
            }
            default:
                printClassRefused(value);
                break;
        }
    }
    inputStringCell.release();
    // For a refused class there is no readback, so output 0 is left unset while output 1 still
    // carries the status.
    if (out != nullptr) {
        call.setOutput(0, out);
    }
    call.setOutput(1, int32Scalar(st));
    raiseIfFailed(h, st);
}

/// Handle rows of set-and-match: the row and its length, or null after its messages.
const unsigned int* matchHandles(const mxArray* a, const char* which, std::size_t& n) {
    const unsigned int* row = checkHandleArray(a, true, n);
    if (row == nullptr) {
        mexPrintf("SET_AND_MATCH: Ignoring NULL value in input for %s\n", which);
        return nullptr;
    }
    if (row[0] == 0) {
        mexPrintf("SET_AND_MATCH: 0 is an invalid %s \n", std::strcmp(which, "handles") == 0 ? "handle" : "readback handle");
        return nullptr;
    }
    return row;
}

// The order matters: v is examined only after scalarArg has accepted the argument.
bool finiteScalar(const mxArray* a, double& v) { return scalarArg(a, v) && std::isfinite(v); }

// The checks run from argument count to empty arrays, handles, lengths, timeout and tolerance, and
// each failed one returns without setting an output. The value class then selects the element
// type, and setAndMatchMany receives values and tolerance in that same type.
void caseSetAndMatch(Call& call) {
    const char* const usage =
        "Input: 'setAndmatch', handle/pv[], values[], readback handle/pv[], tolerance, timeout, printFlag \n";
    if (call.nrhs < 7) {
        mexPrintf("Invalid Number of argument %d.\n", call.nrhs);
        mexPrintf("%s", usage);
        return;
    }
    const char* const emptyLines[] = {"SET_AND_MATCH: 2nd input argument is empty!\n",
                                      "SET_AND_MATCH: 3rd input argument is empty!\n",
                                      "SET_AND_MATCH: 4th input argument is empty!\n"};
    for (int k = 1; k <= 3; ++k) {
        if (mxIsEmpty(call.prhs[k])) {
            mexPrintf("%s", emptyLines[k - 1]);
            return;
        }
    }
    std::size_t nSet = 0;
    const unsigned int* set = matchHandles(call.prhs[1], "handles", nSet);
    if (set == nullptr) {
        mexPrintf("%s", usage);
        return;
    }
    std::size_t nBack = 0;
    const unsigned int* readback = matchHandles(call.prhs[3], "readback handles", nBack);
    if (readback == nullptr) {
        mexPrintf("%s", usage);
        return;
    }
    if (nSet != nBack) {
        mexPrintf("SET_AND_MATCH: Number of input handles/pvs %d does not equal the number of readback handles %d \n",
                  static_cast<int>(nSet), static_cast<int>(nBack));
        return;
    }
    const mxArray* value = call.prhs[2];
    if (!isValidClass(value)) {
        return;
    }
    if (mxIsEmpty(value)) {
        mexPrintf("SET_AND_MATCH: Empty Data Array in Input \n");
        return;
    }
    // This only prints the message. A logical value goes on through the remaining checks to its
    // own empty case below, where st stays EZELK_INVALID_SWITCH_CASE and becomes the output.
    if (mxIsLogical(value)) {
        mexPrintf("SET_AND_MATCH: Data Array in Input of MATLAB type mxLOGICAL is not supported for this method!\n");
    }
    // A char array is one value regardless of its length, so text can only be paired with a single
    // handle.
    const std::size_t nValues = mxIsChar(value) ? 1 : mxGetNumberOfElements(value);
    if (nValues != nSet) {
        mexPrintf("SET_AND_MATCH: Number of input values %d does not equal the number of handles %d \n",
                  static_cast<int>(nValues), static_cast<int>(nSet));
        return;
    }
    // A tolerance or timeout of NaN or Inf would make the wait for a match meaningless or endless.
    double timeout = 0;
    if (!finiteScalar(call.prhs[5], timeout)) {
        mexPrintf("SET_AND_MATCH: timeout (6th input argument) must be a finite number \n");
        return;
    }
    const bool textValues = mxIsChar(value) || mxIsCell(value);
    double tolerance = 0;
    std::string toleranceText;
    // Text values need a text tolerance. One given as char is used as it is, cut to 39 characters;
    // a number is checked for being finite and then printed, so 0.25 becomes "0.25". The stream's
    // default precision keeps six significant digits.
    if (textValues && mxIsChar(call.prhs[4])) {
        toleranceText = cut39(valueText(call.prhs[4]));
    } else if (!finiteScalar(call.prhs[4], tolerance)) {
        mexPrintf("SET_AND_MATCH: tolerance (5th input argument) must be a finite number \n");
        return;
    } else if (textValues) {
        std::ostringstream s;
        s << tolerance;
        toleranceText = s.str();
    }
    // Only a logical scalar true switches printing on. A numeric 1 is not logical and leaves it
    // off.
    const bool printFlag = mxIsLogicalScalarTrue(call.prhs[6]);
    const std::vector<unsigned int> setV(set, set + nSet);
    const std::vector<unsigned int> backV(readback, readback + nSet);

    int st = EZELK_INVALID_SWITCH_CASE;
    switch (mxGetClassID(value)) {
        case mxCELL_CLASS: {
            // Each handle takes one slot, so the filled slots must match the top-level elements
            // one to one. A cell of 2 elements that unrolls into 3 slots is refused, since slot
            // and handle indexes would no longer agree.
            if (unrollCell(value) != mxGetNumberOfElements(value)) {
                mexPrintf("Method cannot deal with this cell! \n");
                inputStringCell.release();
                return;
            }
            std::vector<std::string> texts;
            for (std::size_t i = 0; i < nSet; ++i) {
                // The texts are copied into strings of their own so that the slots can be released
                // before the wait for a match begins.
                texts.emplace_back(inputStringCell[i], zelkBounds::boundedLength(inputStringCell[i], VALUE_SLOT_SIZE));
            }
            inputStringCell.release();
            st = zelk.setAndMatchMany(setV, texts, backV, toleranceText, timeout, printFlag);
            break;
        }
        case mxCHAR_CLASS:
            st = zelk.setAndMatchMany(setV, std::vector<std::string>{cut39(valueText(value))}, backV, toleranceText,
                                      timeout, printFlag);
            break;
        case mxLOGICAL_CLASS:
            break;
        case mxDOUBLE_CLASS:
        case mxUINT32_CLASS:
        case mxINT64_CLASS:
        case mxUINT64_CLASS:
            st = zelk.setAndMatchMany(setV, numericValues<double>(value, nSet), backV, tolerance, timeout, printFlag);
            break;
        case mxSINGLE_CLASS:
            st = zelk.setAndMatchMany(setV, numericValues<float>(value, nSet), backV, static_cast<float>(tolerance),
                                      timeout, printFlag);
            break;
        case mxINT8_CLASS:
        case mxINT16_CLASS:
            st = zelk.setAndMatchMany(setV, numericValues<dbr_short_t>(value, nSet), backV,
                                      zelkBounds::toInteger<dbr_short_t>(tolerance), timeout, printFlag);
            break;
        case mxUINT8_CLASS:
            st = zelk.setAndMatchMany(setV, numericValues<dbr_char_t>(value, nSet), backV,
                                      zelkBounds::toInteger<dbr_char_t>(tolerance), timeout, printFlag);
            break;
        case mxUINT16_CLASS:
            st = zelk.setAndMatchMany(setV, numericValues<dbr_enum_t>(value, nSet), backV,
                                      zelkBounds::toInteger<dbr_enum_t>(tolerance), timeout, printFlag);
            break;
        case mxINT32_CLASS:
            st = zelk.setAndMatchMany(setV, numericValues<dbr_long_t>(value, nSet), backV,
                                      zelkBounds::toInteger<dbr_long_t>(tolerance), timeout, printFlag);
            break;
        default:
            printClassRefused(value);
            break;
    }
    call.setOutput(0, int32Scalar(st));
}

void caseSetScalarArray(Call& call) {
    const char* const usage = "Input: 'setScalarArray', handle/pv array, data array \n";
    if (call.nrhs < 3) {
        mexPrintf("Invalid Number of argument %d. \n%s", call.nrhs, usage);
        return;
    }
    if (call.nrhs > 3) {
        mexPrintf("Ignoring arguments after the 3rd from the %d entered. \n%s", call.nrhs, usage);
    }
    std::size_t n = 0;
    const unsigned int* handles = checkHandleArray(call.prhs[1], true, n);
    if (handles == nullptr || handles[0] == 0) {
        if (handles == nullptr) {
            mexPrintf("SET_SCALAR_ARRAY: Ignoring NULL value in input \n");
        }
        mexPrintf("Input Invalid. Should be: 'setScalarArray', handle/pv array, data array \n");
        return;
    }
    const mxArray* value = call.prhs[2];
    if (!isValidClass(value)) {
        return;
    }
    if (mxIsEmpty(value)) {
        mexPrintf("Empty Data Array in Input \n");
        return;
    }
    // For char data the whole text is one value: 'abc' fits one handle, and is refused for three.
    const std::size_t nValues = mxIsChar(value) ? 1 : mxGetNumberOfElements(value);
    if (nValues != n) {
        mexPrintf("Input Invalid. Data Array Length  %d does not equal No of handles %d! \n",
                  static_cast<int>(nValues), static_cast<int>(n));
        return;
    }
    const Lane lane = laneOf(value);
    int* statuses = nullptr;
    // The row is created before the write because its data block is handed to the engine as the
    // status array. On the early return for a cell it has to be destroyed, as it has not yet
    // become an output.
    mxArray* row = int32Row(n, statuses);  // the engines write the statuses into it
    int st = EZELK_INVALID_SWITCH_CASE;
    const unsigned int count = static_cast<unsigned int>(n);
    switch (lane) {
        case Lane::CELL:
            if (unrollCell(value) != n) {
                mexPrintf("Method cannot deal with this cell! \n");
                inputStringCell.release();
                mxDestroyArray(row);
                return;
            }
            st = zelk.zelkInstantString.set(handles, count, DBR_STRING, slotTexts(), statuses);
            inputStringCell.release();
            break;
        case Lane::TEXT: {
            // one handle, one text: the text is its value
            dbr_string_t text = {};
            zelkBounds::copyBounded(text, sizeof text, cut39(valueText(value)).c_str());
            st = zelk.zelkInstantString.set(handles, count, DBR_STRING, &text, statuses);
            break;
        }
        case Lane::OTHER:
            printClassRefused(value);
            break;
        default:
            // The lambda captures by reference, which is sound because onNumericLane calls it
            // before returning. Handle i receives element i of the values, and its status goes to
            // element i of the row.
            st = onNumericLane(lane, value, n, [&](auto& engine, chtype dbrType, const auto& values) {
                return engine.set(handles, count, dbrType, values.data(), statuses);
            });
            break;
    }
    call.setOutput(0, int32Scalar(st));
    call.setOutput(1, row);
}

/// Fills a value record from a MATLAB value by the class table: the first `limit` elements of a
/// numeric array (all when `limit` is 0), the filled slots of a cell, the text of a char array.
/// False when the value has no row in the class table, or is a cell that fills no slot.
bool fillRecord(PVDataHolder& r, const mxArray* value, std::size_t limit) {
    const Lane lane = laneOf(value);
    std::size_t n = mxGetNumberOfElements(value);
    // A limit only ever shortens: 5 elements with limit 3 give 3, and 2 elements with limit 3 stay
    // 2.
    if (limit != 0 && n > limit) {
        n = limit;
    }
    switch (lane) {
        case Lane::OTHER:
            printClassRefused(value);
            return false;
        case Lane::TEXT:
            r.setNelem(1);
            r.set(cut39(valueText(value)));
            return true;
        case Lane::CELL: {
            const std::size_t slots = unrollCell(value);
            if (slots == 0) {
                inputStringCell.release();
                return false;
            }
            r.setNelem(static_cast<unsigned int>(slots));
            // The slots may be released only after this call, since slotTexts points straight into
            // them.
            r.set(slotTexts());
            inputStringCell.release();
            return true;
        }
        default:
            break;
    }
    // Without a limit the record takes the length of the value. With a limit the caller has
    // already set the count, and it is left alone here.
    if (limit == 0) {
        r.setNelem(static_cast<unsigned int>(n));
    }
    // The second bound keeps the loop inside the record's storage, whatever count was asked for.
    for (std::size_t i = 0; i < n && i < r.size; ++i) {
        const double v = numericElement(value, i);
        switch (lane) {
            case Lane::DOUBLE: r.val[i].d = v; break;
            case Lane::FLOAT: r.val[i].f = static_cast<dbr_float_t>(v); break;
            case Lane::SHORT: r.val[i].s = static_cast<dbr_short_t>(v); break;
            case Lane::CHAR: r.val[i].ch = static_cast<dbr_char_t>(v); break;
            case Lane::ENUM: r.val[i].us = static_cast<dbr_enum_t>(v); break;
            case Lane::LONG: r.val[i].l = static_cast<dbr_long_t>(v); break;
            default: break;
        }
    }
    static const ZELK_DATATYPE types[] = {ZELK_DOUBLE, ZELK_FLOAT, ZELK_SHORT, ZELK_CHAR, ZELK_ENUM, ZELK_LONG};
    // Only the six numeric lanes get this far, so the index runs from 0 to 5. The type has to name
    // the same union member that the loop above filled, or the value would be read back as another
    // type.
    r.dataType = types[static_cast<int>(lane)];
    return true;
}

/// A value argument that cannot fill its record: an empty array, or (after the class message) a
/// class outside the table. True when the call must end.
bool unusableValue(const mxArray* value, std::size_t i) {
    if (mxIsEmpty(value)) {
        mexPrintf("Empty Data Array (element %d) in Input \n", static_cast<int>(i + 1));
        return true;
    }
    return false;
}

// Unlike the scalar form, each handle has its own value argument, so values may differ in class
// and length. The records are all filled first and sent by one set call; if value 2 of 3 is
// unusable, the call returns with record 1 filled but nothing sent.
void caseSetStructArray(Call& call) {
    const char* const invalid = "Input Invalid. Should be: 'setStructArray', handle/pv array, data array \n";
    if (call.nrhs < 3) {
        mexPrintf("Invalid Number of argument %d. Input: 'setStructArray', handle/pv array, data array \n", call.nrhs);
        return;
    }
    std::size_t n = 0;
    const unsigned int* handles = checkHandleArray(call.prhs[1], true, n);
    if (handles == nullptr || handles[0] == 0) {
        if (handles == nullptr) {
            mexPrintf("SET_STRUCT_ARRAY: Ignoring NULL value in input\n");
        }
        mexPrintf("%s", invalid);
        return;
    }
    // The command and the handle array are the two arguments that are not values: 5 arguments
    // leave 3 values, which need 3 handles.
    const std::size_t nValues = static_cast<std::size_t>(call.nrhs - 2);
    if (nValues != n) {
        mexPrintf("Input Invalid. Data Array Length %d does not equal No of handles %d! \n", static_cast<int>(nValues),
                  static_cast<int>(n));
        return;
    }
    PVDataHolder* records = keptRecords(n);
    for (std::size_t i = 0; i < n; ++i) {
        const mxArray* value = call.prhs[i + 2];
        if (unusableValue(value, i)) {
            return;
        }
        if (!fillRecord(records[i], value, 0)) {
            if (mxIsCell(value)) {
                mexPrintf("Empty Data Array (element %d) in Input \n", static_cast<int>(i + 1));
            }
            return;
        }
    }
    const int st = zelk.set(handles, static_cast<unsigned int>(n), records);
    call.setOutput(0, int32Scalar(st));
    call.setOutput(1, statusRow(records, n));
}

void caseSetGroup(Call& call) {
    if (call.nrhs < 3) {
        mexPrintf("Invalid Number of argument %d. Input: 'setGroup', handle/group name, data array \n", call.nrhs);
        return;
    }
    const unsigned int gh = checkForGroupHandle(call.prhs[1]);
    // A zero handle with an error pending ends the call quietly. Without one, it goes on and is
    // reported as an unknown group.
    if (gh == 0 && errorPending()) {
        return;
    }
    // A group that cannot be opened is reported as the unknown group it is, as at attach time.
    PVGroup group;
    const int attached = gh == 0 ? EZELK_UNKNOWN_GROUP : zelk.groupAttach(gh, group);
    if (attached == EZELK_UNKNOWN_GROUP || attached == EZELK_EMPTY_GROUP) {
        printStatus(attached);
        call.setOutput(0, int32Scalar(attached));
        call.setOutput(1, getValueIfError(MDT_DOUBLE));
        return;
    }
    const std::size_t members = group.npv;
    const std::size_t nValues = static_cast<std::size_t>(call.nrhs - 2);
    // The command needs at least one value, so a group with no members fails this comparison as
    // well. Past this point pvdata exists and has one record for each value argument.
    if (members != nValues || (members > 0 && !group.pvdata)) {
        mexPrintf("Group has %d members while input has %d data elements\n", static_cast<int>(members),
                  static_cast<int>(nValues));
        return;
    }
    // The member records live in the definition's shared array: their counts are put back after
    // the write, or the next read of the group would take the counts of this write.
    std::vector<unsigned int> counts(members);
    for (std::size_t i = 0; i < members; ++i) {
        counts[i] = group.pvdata[i].nelem;
    }
    // Every return after the counts are saved must go through this, including those taken halfway
    // through filling, when only some members have been changed.
    auto restore = [&]() {
        for (std::size_t i = 0; i < members; ++i) {
            group.pvdata[i].setNelem(counts[i]);
        }
    };
    for (std::size_t i = 0; i < members; ++i) {
        const mxArray* value = call.prhs[i + 2];
        PVDataHolder& m = group.pvdata[i];
        if (unusableValue(value, i)) {
            restore();
            return;
        }
        const std::size_t given = mxGetNumberOfElements(value);
        // A shorter numeric value lowers the member's count first, so that no old elements are
        // sent: a member of 10 given 4 values sends 4. With 12 values the count stays 10 and the
        // last 2 are dropped. Cells and texts are left out because fillRecord sets their counts
        // itself.
        if (!mxIsCell(value) && !mxIsChar(value) && given < m.nelem) {
            m.setNelem(static_cast<unsigned int>(given));
        }
        if (!fillRecord(m, value, m.nelem)) {
            if (mxIsCell(value)) {
                mexPrintf("Empty Data Array (element %d) in Input \n", static_cast<int>(i + 1));
            }
            restore();
            return;
        }
    }
    const int st = zelk.groupSet(gh, group);
    // Details are printed only for members whose own status is not normal, and only when the group
    // as a whole reports a failure.
    if (group.statusGroup != ECA_NORMAL) {
        for (std::size_t i = 0; i < members; ++i) {
            if (group.pvdata[i].status != ECA_NORMAL) {
                group.pvdata[i].print(group.pvdata[i].nelem);
            }
        }
    }
    // The status row is built from the member records before restore touches them, and print above
    // likewise still sees the counts used for this write.
    mxArray* statuses = statusRow(group.pvdata.get(), members);
    restore();
    call.setOutput(0, int32Scalar(st));
    call.setOutput(1, statuses);
}

// This table is the only route to the six handlers: they have internal linkage, so no other source
// file can call them by name. A new command needs its own number and an entry here.
const CaseRegistration registration({
    {300, caseSet},
    {301, caseSetAndGet},
    {302, caseSetAndMatch},
    {303, caseSetScalarArray},
    {304, caseSetStructArray},
    {305, caseSetGroup},
});

}  // namespace
}  // namespace NS_PELMO
