// libmx.dll of the Windows test host: the mx functions the plug-in calls, and the few the
// session reads results with, over arrays of the host's own. It stands in for MATLAB's matrix
// library only as far as those calls go: full two-dimensional arrays of numbers, logicals and
// 8-bit text (the mxChar of these declarations), cells and structs; never sparse.
//
// As in MATLAB, what a call makes is temporary: the call's end frees every array and text it made
// and did not return. An array kept past that end, or a pointer into one, is then a fault the
// host shows: an mx function given an array that is not alive says so and aborts the program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "hostApi.h"

// Each array is a heap record whose address goes out as the opaque mxArray pointer, and nearly
// every mx function turns that pointer back through of(), which checks it against the set of
// living arrays. New arrays come from make(), which also notes them as the current call's own
// while hostBeginCall has the call open. hostEndCall marks what the outputs reach and destroys the
// rest of the call's arrays, together with its leftover texts. Destroyed records leave the living
// set at once but wait in a queue before their memory is released. The bookkeeping is global and
// has no lock, and one call is open at a time.
#define MX_API extern "C" __declspec(dllexport)

namespace {

// An m by n array. Numbers, logicals and text keep their elements as bytes in real and leave
// children empty; cells and structs do the reverse, since their element size is 0.
struct Array {
    mxClassID id = mxUNKNOWN_CLASS;
    std::size_t m = 0;
    std::size_t n = 0;
    std::vector<unsigned char> real;  // the elements' bytes
    std::vector<unsigned char> imag;  // the imaginary parts' bytes; empty when real
    std::vector<std::string> fields;  // struct field names
    std::vector<Array*> children;     // cell elements, or struct fields (element-major)
    // Kept apart from imag because an empty complex array has no imaginary bytes to tell it by.
    bool complex = false;
};

// Bytes per element. The 0 for cells, structs and unknown classes is what keeps make() from giving
// them element bytes.
std::size_t elementSize(mxClassID id) {
    switch (id) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
        return 2;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
    case mxCHAR_CLASS:
        return 1;
    default:
        return 0;
    }
}

// Sizes of zero or less become 0, so the products taken of m and n never start from a negative
// number.
std::size_t dimension(mwSize d) { return d > 0 ? static_cast<std::size_t>(d) : 0; }

// Holds nested arrays as well as outer ones: a cell with two numbers in it counts as three.
std::unordered_set<const Array*> live;
// Freed arrays stay allocated a while, emptied, so that a pointer kept past its array's end does
// not soon name a new array and is seen as dead.
std::deque<Array*> freed;
// Counted in arrays: freeing one more than this releases the memory of the one freed longest ago.
constexpr std::size_t freedKept = 4096;

bool inCall = false;
// An address can stand here twice, if an array was freed, its memory released and then reused
// within the same call.
std::vector<Array*> madeInCall;           // perhaps freed since
std::unordered_set<void*> texts;          // from mxArrayToString, not yet freed
// The part of texts that hostEndCall has to free; texts made outside a call stay until mxFree.
std::unordered_set<void*> textsOfCall;

// The test looks only at the address, so a dead pointer is never read through. Null passes as
// null, and callers that accept it must check for it themselves.
Array* of(const mxArray* v) {
    Array* a = static_cast<Array*>(const_cast<void*>(v));
    if (a != nullptr && live.count(a) == 0) {
        std::fprintf(stderr, "mx: %p is not an array alive (freed at the end of the call that made it?)\n", v);
        std::fflush(stderr);
        std::abort();
    }
    return a;
}

// Frees the array and everything inside it. Children go through of(), so a child already destroyed
// on its own aborts the program: once stored in a cell or struct, an array belongs to it.
void destroy(Array* a) {
    for (Array* c : a->children) {
        if (c != nullptr) {
            destroy(of(c));
        }
    }
    live.erase(a);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // for as long as the record waits in the queue.
    std::vector<unsigned char>().swap(a->real);
    std::vector<unsigned char>().swap(a->imag);
    a->children.clear();
    freed.push_back(a);
    if (freed.size() > freedKept) {
        delete freed.front();
        freed.pop_front();
    }
}

// Adds a and everything below it to seen. An array already there is not entered again, so shared
// children are walked once and a cycle ends.
void reach(const Array* a, std::unordered_set<const Array*>& seen) {
    if (a != nullptr && seen.insert(a).second) {
        for (const Array* c : a->children) {
            reach(c, seen);
        }
    }
}

// The source of every array here. Elements start as zero bytes: a 2 by 3 int16 array gets 2 * 3 *
// 2 = 12 of them. Cell elements start as null; struct fields are sized by mxCreateStructMatrix,
// which knows their number.
Array* make(mxClassID id, mwSize m, mwSize n, bool complex) {
    Array* a = new Array;
    live.insert(a);
    if (inCall) {
        madeInCall.push_back(a);
    }
    a->id = id;
    a->m = dimension(m);
    a->n = dimension(n);
    a->complex = complex;
    const std::size_t bytes = a->m * a->n * elementSize(id);
    a->real.assign(bytes, 0);
    if (complex) {
        a->imag.assign(bytes, 0);
    }
    if (id == mxCELL_CLASS) {
        a->children.assign(a->m * a->n, nullptr);
    }
    return a;
}

// Relies on the enumeration listing the numeric classes together, from double to uint64, with no
// other class between them.
bool isNumericClass(mxClassID id) { return id >= mxDOUBLE_CLASS && id <= mxUINT64_CLASS; }

// Copies through memcpy because the storage is plain bytes. 64-bit integers beyond 2^53 may be
// rounded. The index is not checked, so the caller must know that element i exists.
double elementAsDouble(const Array* a, std::size_t i) {
    const unsigned char* p = a->real.data() + i * elementSize(a->id);
    switch (a->id) {
    case mxDOUBLE_CLASS: { double v; std::memcpy(&v, p, 8); return v; }
    case mxSINGLE_CLASS: { float v; std::memcpy(&v, p, 4); return v; }
    case mxINT64_CLASS: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    case mxUINT64_CLASS: { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    case mxINT32_CLASS: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    case mxUINT32_CLASS: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    case mxINT16_CLASS: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case mxUINT16_CLASS: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case mxINT8_CLASS: return static_cast<std::int8_t>(*p);
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS:
    case mxCHAR_CLASS: return *p;
    default: return 0;
    }
}

}  // namespace

MX_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
    return make(mxDOUBLE_CLASS, m, n, flag == mxCOMPLEX);
}

MX_API mxArray* mxCreateDoubleScalar(double v) {
    Array* a = make(mxDOUBLE_CLASS, 1, 1, false);
    std::memcpy(a->real.data(), &v, sizeof v);
    return a;
}

MX_API mxArray* mxCreateLogicalScalar(mxLogical v) {
    Array* a = make(mxLOGICAL_CLASS, 1, 1, false);
    a->real[0] = v != 0;
    return a;
}

// Logical, char, cell and struct classes are refused with null, and no array is made.
MX_API mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID id, mxComplexity flag) {
    return isNumericClass(id) ? make(id, m, n, flag == mxCOMPLEX) : nullptr;
}

// "abc" becomes a 1 by 3 array without a terminating zero; null and "" both become 0 by 0.
MX_API mxArray* mxCreateString(const char* s) {
    const std::size_t len = s != nullptr ? std::strlen(s) : 0;
    Array* a = make(mxCHAR_CLASS, len > 0 ? 1 : 0, static_cast<mwSize>(len), false);
    if (len > 0) {
        std::memcpy(a->real.data(), s, len);
    }
    return a;
}

MX_API mxArray* mxCreateCellMatrix(mwSize m, mwSize n) { return make(mxCELL_CLASS, m, n, false); }

MX_API mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nFields, const char** names) {
    Array* a = make(mxSTRUCT_CLASS, m, n, false);
    for (int k = 0; k < nFields; ++k) {
        a->fields.push_back(names[k]);
    }
    // Has to follow the loop, as the count depends on the field names: a 1 by 2 struct with 3
    // fields gets 6 null slots.
    a->children.assign(a->m * a->n * a->fields.size(), nullptr);
    return a;
}

MX_API void mxDestroyArray(mxArray* v) {
    if (Array* a = of(v)) {
        destroy(a);
    }
}

MX_API void mxFree(void* p) {
    // Forgotten in both sets before it is freed, or hostEndCall would free the same text a second
    // time.
    texts.erase(p);
    textsOfCall.erase(p);
    std::free(p);
}

// Points into the array's own bytes, which have no terminating zero: take the length from the
// element count.
MX_API mxChar* mxGetChars(const mxArray* v) {
    Array* a = of(v);
    return a->id == mxCHAR_CLASS ? reinterpret_cast<mxChar*>(a->real.data()) : nullptr;
}

// A copy with a terminating zero added, which the caller releases with mxFree; one made during a
// call is otherwise freed at its end.
MX_API char* mxArrayToString(const mxArray* v) {
    const Array* a = of(v);
    if (a == nullptr || a->id != mxCHAR_CLASS) {
        return nullptr;
    }
    char* s = static_cast<char*>(std::malloc(a->real.size() + 1));
    if (!a->real.empty()) {
        std::memcpy(s, a->real.data(), a->real.size());
    }
    s[a->real.size()] = '\0';
    texts.insert(s);
    if (inCall) {
        textsOfCall.insert(s);
    }
    return s;
}

MX_API mxClassID mxGetClassID(const mxArray* v) { return of(v)->id; }

MX_API const char* mxGetClassName(const mxArray* v) {
    switch (of(v)->id) {
    case mxCELL_CLASS: return "cell";
    case mxSTRUCT_CLASS: return "struct";
    case mxLOGICAL_CLASS: return "logical";
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    default: return "unknown";
    }
}

// Null for empty arrays, and also for cells and structs, which have no element bytes.
MX_API void* mxGetData(const mxArray* v) {
    Array* a = of(v);
    return a->real.empty() ? nullptr : a->real.data();
}

// No class check and no conversion: the values make sense only for a double array.
MX_API double* mxGetPr(const mxArray* v) { return static_cast<double*>(mxGetData(v)); }

MX_API size_t mxGetM(const mxArray* v) { return of(v)->m; }
MX_API size_t mxGetN(const mxArray* v) { return of(v)->n; }
MX_API size_t mxGetNumberOfElements(const mxArray* v) { return of(v)->m * of(v)->n; }

// Reads the first element, converted to double; empty arrays, cells and structs give 0.
MX_API double mxGetScalar(const mxArray* v) {
    const Array* a = of(v);
    return a->real.empty() ? 0 : elementAsDouble(a, 0);
}

// Null means either an index out of range or an element never set.
MX_API mxArray* mxGetCell(const mxArray* v, mwIndex i) {
    const Array* a = of(v);
    return a->id == mxCELL_CLASS && i >= 0 && static_cast<std::size_t>(i) < a->children.size()
               ? a->children[static_cast<std::size_t>(i)]
               : nullptr;
}

// As MATLAB's: the element replaced is not freed.
MX_API void mxSetCell(mxArray* v, mwIndex i, mxArray* value) {
    Array* a = of(v);
    if (a->id == mxCELL_CLASS && i >= 0 && static_cast<std::size_t>(i) < a->children.size()) {
        // The cell now owns the value and destroys it with itself. Null is accepted and empties
        // the slot; a dead array aborts here, when it is stored, rather than later.
        a->children[static_cast<std::size_t>(i)] = of(value);
    }
}

MX_API int mxGetNumberOfFields(const mxArray* v) { return static_cast<int>(of(v)->fields.size()); }

// The text belongs to the array and must not be freed by the caller.
MX_API const char* mxGetFieldNameByNumber(const mxArray* v, int k) {
    const Array* a = of(v);
    return k >= 0 && static_cast<std::size_t>(k) < a->fields.size() ? a->fields[static_cast<std::size_t>(k)].c_str()
                                                                      : nullptr;
}

MX_API int mxGetFieldNumber(const mxArray* v, const char* name) {
    const Array* a = of(v);
    for (std::size_t k = 0; k < a->fields.size(); ++k) {
        if (a->fields[k] == name) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

MX_API mxArray* mxGetFieldByNumber(const mxArray* v, mwIndex i, int k) {
    const Array* a = of(v);
    const std::size_t nf = a->fields.size();
    if (a->id != mxSTRUCT_CLASS || i < 0 || k < 0 || static_cast<std::size_t>(k) >= nf ||
        static_cast<std::size_t>(i) >= a->m * a->n) {
        return nullptr;
    }
    // The fields of one element lie side by side: with 3 fields, field 2 of element 1 is at 1 * 3
    // + 2 = 5.
    return a->children[static_cast<std::size_t>(i) * nf + static_cast<std::size_t>(k)];
}

MX_API mxArray* mxGetField(const mxArray* v, mwIndex i, const char* name) {
    // An unknown name gives field number -1, which the range check in mxGetFieldByNumber turns
    // into null.
    return mxGetFieldByNumber(v, i, mxGetFieldNumber(v, name));
}

// As MATLAB's: the value replaced is not freed.
MX_API void mxSetFieldByNumber(mxArray* v, mwIndex i, int k, mxArray* value) {
    Array* a = of(v);
    const std::size_t nf = a->fields.size();
    if (a->id == mxSTRUCT_CLASS && i >= 0 && k >= 0 && static_cast<std::size_t>(k) < nf &&
        static_cast<std::size_t>(i) < a->m * a->n) {
        a->children[static_cast<std::size_t>(i) * nf + static_cast<std::size_t>(k)] = of(value);
    }
}

MX_API bool mxIsCell(const mxArray* v) { return of(v)->id == mxCELL_CLASS; }
MX_API bool mxIsChar(const mxArray* v) { return of(v)->id == mxCHAR_CLASS; }
MX_API bool mxIsComplex(const mxArray* v) { return of(v)->complex; }
MX_API bool mxIsEmpty(const mxArray* v) { return mxGetNumberOfElements(v) == 0; }
MX_API bool mxIsLogical(const mxArray* v) { return of(v)->id == mxLOGICAL_CLASS; }
MX_API bool mxIsLogicalScalarTrue(const mxArray* v) {
    const Array* a = of(v);
    // The size test comes before real[0] is read, since an empty logical array has no such byte.
    return a->id == mxLOGICAL_CLASS && a->m * a->n == 1 && a->real[0] != 0;
}
MX_API bool mxIsNumeric(const mxArray* v) { return isNumericClass(of(v)->id); }
MX_API bool mxIsSparse(const mxArray*) { return false; }

extern "C" {

int hostLiveArrays(void) { return static_cast<int>(live.size()); }
// Unlike the mx functions, answers 0 for a dead pointer instead of aborting, so it can be asked
// about arrays that may be gone.
int hostIsLiveArray(const mxArray* a) { return live.count(static_cast<const Array*>(a)) != 0; }
int hostLiveTexts(void) { return static_cast<int>(texts.size()); }

// Starts a fresh account, so arrays made earlier, such as the inputs, are not the call's to free.
void hostBeginCall(void) {
    inCall = true;
    madeInCall.clear();
    textsOfCall.clear();
}

void hostEndCall(int nOut, mxArray* out[], int raised) {
    inCall = false;
    std::unordered_set<const Array*> returned;
    for (int k = 0; k < nOut; ++k) {
        if (raised) {
            out[k] = nullptr;  // freed below, if the call made it
        } else {
            // An output must be null or a living array, as anything else aborts here. hostCall
            // passes a count of at least 1, so the first slot is read even when no output was
            // asked for.
            reach(of(out[k]), returned);
        }
    }
    // What the call made, still lives and is not reached from an output. After an error returned
    // is empty, so that is everything still alive.
    std::unordered_set<const Array*> doomed;
    for (const Array* a : madeInCall) {
        if (live.count(a) != 0 && returned.count(a) == 0) {
            doomed.insert(a);
        }
    }
    // Only the outermost: an array inside another goes with it.
    std::unordered_set<const Array*> inside;
    // If an unreturned cell C holds D, both are doomed but only C is destroyed directly, which
    // takes D along. Destroying D first would make destroy(C) meet a dead child and abort.
    for (const Array* a : doomed) {
        inside.insert(a->children.begin(), a->children.end());
    }
    for (Array* a : madeInCall) {
        // Liveness is tested again because an address listed twice would otherwise be destroyed
        // twice.
        if (doomed.count(a) != 0 && inside.count(a) == 0 && live.count(a) != 0) {
            destroy(a);
        }
    }
    madeInCall.clear();
    for (void* p : textsOfCall) {
        texts.erase(p);
        std::free(p);
    }
    textsOfCall.clear();
}

}  // extern "C"
