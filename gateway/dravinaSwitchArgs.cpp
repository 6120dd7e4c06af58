///
/// \file    dravinaSwitchArgs.cpp
/// \brief   MATLAB arguments to the C inputs of the library: texts read in full, checked scalars,
///          the class filter, cells unrolled into fixed-width text slots, escapes, and rows of
///          handles from numeric arrays.
///
/// Nothing here reads an element it has not checked for: class, emptiness and sparseness come
/// first, and every write into a slot is bounded by the slot and by the number of slots.
///
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "dravinaSwitch.h"

namespace NS_PELMO {

TextSlots<VALUE_SLOT_SIZE> inputStringCell;
TextSlots<NAME_SLOT_SIZE> inputPVStringCell;
long long iWithinAllCells = 0;
long long neWithinAllCells = 0;
long long neWithinAllDataCells = 0;

namespace {

const char* const EXCEEDED_LINE = "Exceeded (with %d) max limit of %d chars. Ignoring this element of cell\n";
const char* const NUL_LINE = "Holds a NUL character (within %d chars). Ignoring this element of cell\n";

/// Element i of a real numeric or logical array as double (the caller checked class and bounds).
double elementAsDouble(const mxArray* a, std::size_t i) {
    const void* d = mxGetData(a);
    switch (mxGetClassID(a)) {
        case mxLOGICAL_CLASS:
            return static_cast<const mxLogical*>(d)[i] ? 1.0 : 0.0;
        case mxDOUBLE_CLASS:
            return static_cast<const double*>(d)[i];
        case mxSINGLE_CLASS:
            return static_cast<const float*>(d)[i];
        case mxINT8_CLASS:
            return static_cast<const int8_t*>(d)[i];
        case mxUINT8_CLASS:
            return static_cast<const uint8_t*>(d)[i];
        case mxINT16_CLASS:
            return static_cast<const int16_t*>(d)[i];
        case mxUINT16_CLASS:
            return static_cast<const uint16_t*>(d)[i];
        case mxINT32_CLASS:
            return static_cast<const int32_t*>(d)[i];
        case mxUINT32_CLASS:
            return static_cast<const uint32_t*>(d)[i];
        case mxINT64_CLASS:
            return static_cast<double>(static_cast<const int64_t*>(d)[i]);
        case mxUINT64_CLASS:
            return static_cast<double>(static_cast<const uint64_t*>(d)[i]);
        default:
            return 0;
    }
}

/// Handle from an integer-class element: sign-extended or zero-extended, then the low 32 bits
/// (64-bit values are not rounded through a double).
template <typename T>
unsigned int integerAsHandle(T v) {
    return std::is_signed<T>::value ? static_cast<unsigned int>(static_cast<int64_t>(v))
                                    : static_cast<unsigned int>(static_cast<uint64_t>(v));
}

template <typename T, typename Convert>
void convertRow(const void* data, std::size_t n, unsigned int* out, Convert convert) {
    const T* d = static_cast<const T*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = convert(d[i]);
    }
}

/// The n elements of a real numeric array as handles. The class and the data are asked for once:
/// the host answers a class query by comparing class names, a thousand handles each paying for it.
void handlesOf(const mxArray* a, std::size_t n, unsigned int* out) {
    const void* d = mxGetData(a);
    const auto fromInteger = [](auto v) { return integerAsHandle(v); };
    switch (mxGetClassID(a)) {
        case mxINT8_CLASS: return convertRow<int8_t>(d, n, out, fromInteger);
        case mxUINT8_CLASS: return convertRow<uint8_t>(d, n, out, fromInteger);
        case mxINT16_CLASS: return convertRow<int16_t>(d, n, out, fromInteger);
        case mxUINT16_CLASS: return convertRow<uint16_t>(d, n, out, fromInteger);
        case mxINT32_CLASS: return convertRow<int32_t>(d, n, out, fromInteger);
        case mxUINT32_CLASS: return convertRow<uint32_t>(d, n, out, fromInteger);
        case mxINT64_CLASS: return convertRow<int64_t>(d, n, out, fromInteger);
        case mxUINT64_CLASS: return convertRow<uint64_t>(d, n, out, fromInteger);
        case mxDOUBLE_CLASS: return convertRow<double>(d, n, out, [](double v) { return handleFromDouble(v); });
        case mxSINGLE_CLASS: return convertRow<float>(d, n, out, [](float v) { return handleFromDouble(v); });
        default:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = handleFromDouble(elementAsDouble(a, i));
            }
    }
}

bool isReadableNumeric(const mxArray* a) {
    return a != nullptr && (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsSparse(a) && !mxIsComplex(a);
}

/// Element i of a numeric or logical array as its text, within `width - 1` characters: a double
/// that does not fit with 15 decimals gives up decimals; false when even none fit.
bool numberText(const mxArray* a, std::size_t i, char* out, std::size_t width) {
    const void* d = mxGetData(a);
    char buf[512];
    int n = 0;
    switch (mxGetClassID(a)) {
        case mxLOGICAL_CLASS:
            n = std::snprintf(buf, sizeof buf, "%d", static_cast<const mxLogical*>(d)[i] ? 1 : 0);
            break;
        case mxDOUBLE_CLASS:
        case mxSINGLE_CLASS: {
            const bool isDouble = mxGetClassID(a) == mxDOUBLE_CLASS;
            const double v = isDouble ? static_cast<const double*>(d)[i] : static_cast<const float*>(d)[i];
            for (int decimals = isDouble ? 15 : 6; decimals >= 0; --decimals) {
                n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
                if (n >= 0 && static_cast<std::size_t>(n) < width) {
                    break;
                }
            }
            break;
        }
        case mxINT8_CLASS:
        case mxINT16_CLASS:
        case mxINT32_CLASS:
        case mxINT64_CLASS: {
            long long v = 0;
            switch (mxGetClassID(a)) {
                case mxINT8_CLASS: v = static_cast<const int8_t*>(d)[i]; break;
                case mxINT16_CLASS: v = static_cast<const int16_t*>(d)[i]; break;
                case mxINT32_CLASS: v = static_cast<const int32_t*>(d)[i]; break;
                default: v = static_cast<const int64_t*>(d)[i]; break;
            }
            n = std::snprintf(buf, sizeof buf, "%lld", v);
            break;
        }
        default: {
            unsigned long long v = 0;
            switch (mxGetClassID(a)) {
                case mxUINT8_CLASS: v = static_cast<const uint8_t*>(d)[i]; break;
                case mxUINT16_CLASS: v = static_cast<const uint16_t*>(d)[i]; break;
                case mxUINT32_CLASS: v = static_cast<const uint32_t*>(d)[i]; break;
                default: v = static_cast<const uint64_t*>(d)[i]; break;
            }
            n = std::snprintf(buf, sizeof buf, "%llu", v);
            break;
        }
    }
    if (n < 0 || static_cast<std::size_t>(n) >= width) {
        mexPrintf(EXCEEDED_LINE, n, static_cast<int>(width - 1));
        return false;
    }
    zelkBounds::copyBounded(out, width, buf);
    return true;
}

/// A text with backslash-letter pairs replaced by their characters; unrecognised pairs stay.
std::string unescape(const std::string& in) {
    std::string out;
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (in[k] == '\\' && k + 1 < in.size()) {
            bool recognised = true;
            const char c = getEscapeSequence(in[k + 1], recognised);
            if (recognised) {
                out.push_back(c);
            } else {
                out.push_back('\\');
                out.push_back(in[k + 1]);
            }
            ++k;
        } else {
            out.push_back(in[k]);
        }
    }
    return out;
}

/// Writes the next slot when one is left; the walk never writes past the slots it was given.
template <std::size_t W>
char* nextSlot(TextSlots<W>& slots) {
    if (iWithinAllCells < 0 || static_cast<std::size_t>(iWithinAllCells) >= slots.size()) {
        return nullptr;
    }
    return slots[static_cast<std::size_t>(iWithinAllCells)];
}

/// Visits the elements of a cell that are not cells, in order, descending into nested cells.
/// `leaf` returns false to end the walk of the cell that holds the element (the enclosing cells
/// go on). The cells still open are kept on the heap, not the call stack: a cell nested tens of
/// thousands deep would otherwise end the host.
template <typename Leaf>
void forEachLeaf(const mxArray* cell, Leaf leaf) {
    struct Level {
        const mxArray* cell;
        std::size_t next;
        std::size_t size;
    };
    std::vector<Level> open{{cell, 0, mxGetNumberOfElements(cell)}};
    while (!open.empty()) {
        Level& level = open.back();
        if (level.next >= level.size) {
            open.pop_back();
            continue;
        }
        const mxArray* e = mxGetCell(level.cell, level.next++);
        if (e == nullptr) {
            continue;  // an element never assigned is an empty matrix: no value
        }
        if (mxIsCell(e)) {
            open.push_back({e, 0, mxGetNumberOfElements(e)});
            continue;
        }
        if (!leaf(e)) {
            open.pop_back();
        }
    }
}

template <std::size_t W>
void walkCell(const mxArray* cell, TextSlots<W>& slots, bool names) {
    forEachLeaf(cell, [&slots, names](const mxArray* e) {
        if (!isValidClass(e)) {
            return false;
        }
        if (mxIsChar(e)) {
            std::string text;
            readText(e, text);
            if (names) {
                // A channel name is never cut: cut, it could name another channel. The slot keeps
                // its place, empty, so the names after it stay with their positions.
                const std::string trimmed = trimBlanks(text);
                char* slot = nextSlot(slots);
                if (holdsNul(e)) {
                    mexPrintf(NUL_LINE, static_cast<int>(mxGetNumberOfElements(e)));
                } else if (trimmed.size() > MAX_NAME_LENGTH) {
                    mexPrintf(EXCEEDED_LINE, static_cast<int>(trimmed.size()), static_cast<int>(MAX_NAME_LENGTH));
                } else if (slot != nullptr) {
                    zelkBounds::copyBounded(slot, W, trimmed.c_str());
                }
                ++iWithinAllCells;
                return true;
            }
            if (text.size() >= W) {
                mexPrintf(EXCEEDED_LINE, static_cast<int>(text.size()), static_cast<int>(W - 1));
                return true;
            }
            if (text.size() >= 2 && text[0] == '\\') {
                text = unescape(text);
            }
            if (char* slot = nextSlot(slots)) {
                zelkBounds::copyBoundedN(slot, W, text.data(), text.size());
            }
            ++iWithinAllCells;
            return true;
        }
        if (isReadableNumeric(e)) {
            const std::size_t m = mxGetNumberOfElements(e);
            for (std::size_t j = 0; j < m; ++j) {
                char* slot = nextSlot(slots);
                char text[W];
                if (!numberText(e, j, text, W)) {
                    continue;
                }
                if (slot != nullptr) {
                    zelkBounds::copyBounded(slot, W, text);
                }
                ++iWithinAllCells;
            }
        }
        return true;  // other classes hold no value: skipped without a slot
    });
}

}  // namespace

bool readText(const mxArray* array, std::string& text) {
    if (array == nullptr || !mxIsChar(array)) {
        return false;
    }
    // mxArrayToString reads the whole text; a fixed buffer would be left untouched by Octave's
    // mxGetString when the text does not fit, keeping the previous call's name.
    char* s = mxArrayToString(array);
    if (s == nullptr) {
        text.clear();
        return true;
    }
    text.assign(s);
    mxFree(s);
    return true;
}

bool holdsNul(const mxArray* array) {
    if (array == nullptr || !mxIsChar(array)) {
        return false;
    }
    const mxChar* c = mxGetChars(array);
    const std::size_t n = mxGetNumberOfElements(array);
    return c != nullptr && std::find(c, c + n, static_cast<mxChar>(0)) != c + n;
}

std::string trimBlanks(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    const std::string::size_type last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool readName(const mxArray* array, char* out, std::size_t size) {
    std::string text;
    if (!readText(array, text)) {
        return false;
    }
    if (holdsNul(array)) {
        mexPrintf("Name of %d characters holds a NUL character and is refused: %s\n",
                  static_cast<int>(mxGetNumberOfElements(array)), text.c_str());
        return false;
    }
    text = trimBlanks(text);
    if (text.empty()) {
        text = EMPTY_NAME;
    }
    const std::size_t limit = size - 1 < MAX_NAME_LENGTH ? size - 1 : MAX_NAME_LENGTH;
    if (text.size() > limit) {
        mexPrintf("Name of %d characters exceeds the limit of %d characters: %s\n", static_cast<int>(text.size()),
                  static_cast<int>(limit), text.c_str());
        return false;
    }
    zelkBounds::copyBounded(out, size, text.c_str());
    return true;
}

bool scalarArg(const mxArray* array, double& value) {
    if (!isReadableNumeric(array) || mxIsEmpty(array)) {
        return false;
    }
    value = elementAsDouble(array, 0);
    return true;
}

unsigned int handleFromDouble(double d) { return doubleToUint32(d); }

bool isValidClass(const mxArray* array) {
    switch (mxGetClassID(array)) {
        case mxUNKNOWN_CLASS:
            mexPrintf("Undetermined class: %s \n", mxGetClassName(array));
            return false;
        case mxSTRUCT_CLASS:
        case mxFUNCTION_CLASS:
            mexPrintf("The requested class is not yet supported: %s \n", mxGetClassName(array));
            return false;
        case mxVOID_CLASS:
            mexPrintf("This requested class is reserved: %s \n", mxGetClassName(array));
            return false;
        default:
            break;
    }
    // Sparse data hold only their non-zero elements: read as full arrays they would be overrun.
    if (mxIsSparse(array)) {
        mexPrintf("The requested class is not yet supported: sparse %s \n", mxGetClassName(array));
        return false;
    }
    return true;
}

void printStringInputError() {
    mexPrintf("Error in intepreting pv in input argument:\n");
    mexPrintf("PV name does not have a char value \n");
    mexPrintf("MATLAB mx library does not support string/mxSTRING_CLASS as input\n");
    mexPrintf("Please use char/mxCHAR_CLASS as data type instead\n");
    mexPrintf("i.e., use single quotes instead of double quotes in input argument!\n");
}

void scanCell(const mxArray* cell) {
    forEachLeaf(cell, [](const mxArray* e) {
        if (!isValidClass(e)) {
            return false;
        }
        neWithinAllCells += mxIsChar(e) ? 1 : static_cast<long long>(mxGetNumberOfElements(e));
        return true;
    });
}

void cellToString(const mxArray* cell) {
    iWithinAllCells = 0;
    walkCell(cell, inputStringCell, false);
}

void cellToPVString(const mxArray* cell) { walkCell(cell, inputPVStringCell, true); }

char getEscapeSequence(char letter, bool& recognised) {
    recognised = true;
    switch (letter) {
        case '0': return '\0';
        case 'a': return '\a';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        case '"': return '"';
        case '\'': return '\'';
        case '?': return '?';
        case '\\': return '\\';
        default:
            recognised = false;
            return '\\';
    }
}

unsigned int* scanNumericForHandle(const mxArray* array, std::size_t* count) {
    const bool numeric = array != nullptr && mxIsNumeric(array) && !mxIsSparse(array) && !mxIsComplex(array);
    const std::size_t n = numeric ? mxGetNumberOfElements(array) : 0;
    mxArray* row = mxCreateNumericMatrix(1, n > 0 ? n : 1, mxUINT32_CLASS, mxREAL);
    unsigned int* handles = static_cast<unsigned int*>(mxGetData(row));
    if (!numeric) {
        mexPrintf("scanNumericForHandle was not given a numeric for input!");
    } else {
        // A uint32 input is copied too: the caller may change its row, never the user's array.
        handlesOf(array, n, handles);
    }
    if (count != nullptr) {
        *count = n > 0 ? n : 1;
    }
    return handles;
}

mxArray* getValueIfError(int mdtIndex) {
    switch (mdtIndex) {
        case MDT_INT8: return mxCreateNumericMatrix(1, 1, mxINT8_CLASS, mxREAL);
        case MDT_UINT8: return mxCreateNumericMatrix(1, 1, mxUINT8_CLASS, mxREAL);
        case MDT_INT16: return mxCreateNumericMatrix(1, 1, mxINT16_CLASS, mxREAL);
        case MDT_UINT16: return mxCreateNumericMatrix(1, 1, mxUINT16_CLASS, mxREAL);
        case MDT_INT32: return mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL);
        case MDT_UINT32: return mxCreateNumericMatrix(1, 1, mxUINT32_CLASS, mxREAL);
        case MDT_INT64: return mxCreateNumericMatrix(1, 1, mxINT64_CLASS, mxREAL);
        case MDT_UINT64: return mxCreateNumericMatrix(1, 1, mxUINT64_CLASS, mxREAL);
        case MDT_SINGLE: {
            mxArray* a = mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxREAL);
            const uint32_t bits = 0x7FC00000u;
            std::memcpy(mxGetData(a), &bits, sizeof bits);
            return a;
        }
        case MDT_CHAR: {
            mxArray* a = mxCreateCellMatrix(1, 1);
            mxSetCell(a, 0, mxCreateString(""));
            return a;
        }
        default: {
            mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
            const uint64_t bits = 0x7FF8000000000000ull;
            std::memcpy(mxGetData(a), &bits, sizeof bits);
            return a;
        }
    }
}

long long getNelemFromDataCell(const mxArray* cell) {
    const std::size_t n = mxGetNumberOfElements(cell);
    for (std::size_t k = 0; k < n; ++k) {
        const mxArray* e = mxGetCell(cell, k);
        if (e != nullptr && mxIsCell(e)) {
            getNelemFromDataCell(e);
        } else {
            ++neWithinAllDataCells;
        }
    }
    return neWithinAllDataCells;
}

long long getNObjectsFromDataCell(const mxArray* cell) {
    const std::size_t n = mxGetNumberOfElements(cell);
    if (n == 1) {
        const mxArray* e = mxGetCell(cell, 0);
        if (e != nullptr && mxIsCell(e)) {
            return getNObjectsFromDataCell(e);
        }
        if (e != nullptr && isValidClass(e)) {
            return mxIsChar(e) ? 1 : static_cast<long long>(mxGetNumberOfElements(e));
        }
    }
    return static_cast<long long>(n);
}

}  // namespace NS_PELMO
