///
/// \file    dravinaSwitch.h
/// \brief   What the units of the pelmo gateway share: the gateway state, the method and MATLAB
///          data-type tables, the call being dispatched and the registry of method cases, the
///          argument helpers, the result structs, and MATLAB errors.
///
/// Layout of the gateway:
///   pelmo.cpp                   the exported entry point, behind the wall of guardedCall
///   dravinaSwitch.cpp           gateway state, first-argument checks, set-up, remap, dispatch
///   dravinaSwitchTables.cpp     the method table `ms` and the data-type table `mdt`
///   dravinaSwitchArgs.cpp       MATLAB arguments to C: classes, cells to text slots, handles
///   dravinaSwitchResults.cpp    value records to MATLAB arrays and structs, placeholders
///   dravinaSwitchErrors.cpp     error ids and texts, status printing, the wall
///   dravinaSwitch<Family>.cpp   the cases of one method family (State: methods that take no
///                               channel); each registers its cases with a CaseRegistration
///
/// Everything here runs on the MATLAB thread, inside one call of the plug-in.
///
#ifndef PELMO_DRAVINA_SWITCH_H
#define PELMO_DRAVINA_SWITCH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <mex.h>

#include "PVHolder.h"
#include "connect.h"
#include "zelk.h"
#include "zelkBounds.h"
#include "zelkDataTypes.h"

/// The dispatcher behind the entry point; the same four arguments as mexFunction.
void dravinaFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

namespace NS_PELMO {

// --- limits and texts -----------------------------------------------------------------------------

/// Name buffers of the gateway (method, channel, group and file names).
const std::size_t NAME_BUFFER_SIZE = 80;
/// Monitor actions: 254 characters and the terminator.
const std::size_t MON_ACTION_SIZE = 255;
/// A channel or method name, trimmed, holds at most this many characters; longer ones are refused.
const std::size_t MAX_NAME_LENGTH = PVNAME_SIZE - 1;
/// Text slots of a value cell (an EPICS string) and of a channel-name cell.
const std::size_t VALUE_SLOT_SIZE = MAX_STRING_SIZE;
const std::size_t NAME_SLOT_SIZE = PVNAME_SIZE;

const char* const PELMO_VERSION_TEXT = "pelmo-1.16.1 : 3 August 2022";
const char* const PELMO_EPICS_VERSION_TEXT = "EPICS 7.0.6-2022-06-29";
/// The method name the number 402 stands for.
const char* const FLUSH_EVENT_METHOD = "monitorflushevent";
const long long FLUSH_EVENT_ID = 402;
const char* const EMPTY_NAME = "isEmpty";

// --- the facade object and the gateway state ---------------------------------------------------------

/// The class of the single facade object.
using Facade = ZELK;
extern Facade zelk;

extern char mess[NAME_BUFFER_SIZE];
extern int messLength;
extern char pv[NAME_BUFFER_SIZE];
extern char groupName[NAME_BUFFER_SIZE];
extern char monAction[MON_ACTION_SIZE];
extern bool isCAInitialized;
extern bool withExceptions;
extern bool collectionsLoaded;
extern bool groupsLoaded;
extern int status;
extern unsigned int handle;
extern unsigned int ghandle;
extern unsigned int monitorID;

extern ZELKGlobalAlarmCondition cgac;
extern ZELKGlobalAlarmSeverity cgas;

// --- tables ------------------------------------------------------------------------------------------

/// One table record: a method id and its lower-case name, or a MATLAB type index and its name.
struct quenta {
    long long id;
    std::string name;
    quenta(long long i, std::string n) : id(i), name(std::move(n)) {}
};

struct name {};
struct id {};

typedef boost::multi_index_container<
    quenta,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<name>,
                                           boost::multi_index::member<quenta, std::string, &quenta::name>>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<id>,
                                               boost::multi_index::member<quenta, long long, &quenta::id>>>>
    quentaTable;

extern quentaTable ms;
extern quentaTable mdt;

/// Fills the method table (156 names, 140 ids) and the MATLAB data-type table (14 names, 12 ids);
/// filling again changes nothing.
void msInsert();
void mdtInsert();
/// The id of an exact (lower-case) name, or -1.
long long msLookup(const std::string& methodName);
/// Prints a table by the given index on standard output, between the methods-list banners.
template <typename Tag>
void print_out_by(const quentaTable& table);
extern template void print_out_by<id>(const quentaTable& table);
extern template void print_out_by<name>(const quentaTable& table);

/// MATLAB type indices of `mdt`.
enum MdtIndex {
    MDT_NATIVE = 0,   // the channel's own type, resolved per channel
    MDT_INT8 = 1,     // int8
    MDT_UINT8 = 2,    // uint8
    MDT_INT16 = 3,    // int16
    MDT_UINT16 = 4,   // uint16
    MDT_INT32 = 5,    // int32
    MDT_UINT32 = 6,   // uint32
    MDT_INT64 = 7,    // int64
    MDT_UINT64 = 8,   // uint64
    MDT_SINGLE = 9,   // single ("float" too)
    MDT_DOUBLE = 10,  // double
    MDT_CHAR = 11     // char, or a cell of char rows ("string" too)
};

/// A MATLAB type name to its type index (0 for empty or unknown, with the warnings and the list).
int getMdtIndex(const mxArray* typeArgument);
/// A library data type to the type index that a native read returns.
int getMdtIndexFromZelkDataType(ZELK_DATATYPE dataType);

// --- the call and its cases ----------------------------------------------------------------------------

/// One call of the plug-in as the dispatcher hands it to a case.
struct Call {
    Call(int nl, mxArray** pl, int nr, const mxArray** pr) : nlhs(nl), plhs(pl), nrhs(nr), prhs(pr) {}

    int nlhs;
    mxArray** plhs;
    int nrhs;
    const mxArray** prhs;
    long long methodId = -1;   // the id the switch sees, after the remap
    bool cache = false;        // read the data buffer instead of issuing a request
    bool extended = false;     // the 11-field value struct instead of the 5-field one
    int mdtIndex = MDT_NATIVE; // the MATLAB type of the typed gets
    std::string methodName;    // trimmed, lower-cased
    std::string typedName;     // as the user typed it, trimmed (case kept)

    /// Outputs the host may receive: at least one, however few were asked for.
    int outputSlots() const { return nlhs > 1 ? nlhs : 1; }
    /// Assigns output k when the host has room for it; otherwise the array is freed.
    void setOutput(int k, mxArray* array);
    /// Argument k (0 is the method name), or null past the end.
    const mxArray* arg(int k) const { return k < nrhs ? prhs[k] : nullptr; }
};

/// A method case; its usage errors are printed, its library failures returned or raised with
/// raiseError / raiseStatusError.
typedef void (*MethodCase)(Call& call);

/// Registers a family's cases by method id; a unit defines one at namespace scope.
class CaseRegistration {
public:
    CaseRegistration(std::initializer_list<std::pair<long long, MethodCase>> cases);
};

/// The case registered for an id, or null.
MethodCase findCase(long long methodId);
/// Aliases and argument shapes of call.methodId to the base case the switch sees, with the cache
/// flag, the extended flag and the type index; false (after its message) when the call ends there.
bool remapMethod(Call& call);
/// The ids the switch serves; an id outside it is an unknown method.
bool isServedId(long long methodId);
/// Ends a served method whose family (or form) this build lacks with an error naming it.
void notServed(Call& call);
/// The first method name of an id (for messages), or empty.
std::string methodNameOf(long long methodId);

// --- arguments --------------------------------------------------------------------------------------

/// Fixed-width, zero-filled text slots; a cell of values or names is unrolled into them.
template <std::size_t W>
class TextSlots {
public:
    void reset(std::size_t n) { slots.assign(n, std::array<char, W>{}); }
    void release() { std::vector<std::array<char, W>>().swap(slots); }
    std::size_t size() const { return slots.size(); }
    char* operator[](std::size_t i) { return slots[i].data(); }
    const char* operator[](std::size_t i) const { return slots[i].data(); }
    static constexpr std::size_t width = W;

private:
    std::vector<std::array<char, W>> slots;
};

extern TextSlots<VALUE_SLOT_SIZE> inputStringCell;
extern TextSlots<NAME_SLOT_SIZE> inputPVStringCell;
extern long long iWithinAllCells;
extern long long neWithinAllCells;
extern long long neWithinAllDataCells;

/// The whole text of a char array (any length), or false with nothing read for anything else.
bool readText(const mxArray* array, std::string& text);
/// Whether a char array holds a NUL character: the C text of it would end there, and a name,
/// action or path cut short names something else.
bool holdsNul(const mxArray* array);
/// Blanks (the space character only) removed at both ends.
std::string trimBlanks(const std::string& text);
/// A name argument, trimmed, into a buffer of `size` bytes: false (with a message) when it is not
/// char, holds more than MAX_NAME_LENGTH characters or holds a NUL; never cut. Empty or
/// all-blank: "isEmpty".
bool readName(const mxArray* array, char* out, std::size_t size);

/// The value of a real, non-empty, non-sparse numeric or logical array's first element; false
/// for anything else (nothing is read).
bool scalarArg(const mxArray* array, double& value);
/// The same narrowed to an integer type: NaN gives 0, values beyond the range saturate.
template <typename I>
bool integerArg(const mxArray* array, I& value) {
    double d = 0;
    if (!scalarArg(array, d)) {
        return false;
    }
    value = zelkBounds::toInteger<I>(d);
    return true;
}
/// A timeout: a finite number (NaN and Inf are no time); false for anything else.
bool timeoutArg(const mxArray* array, double& value);
/// A handle from a number: truncated toward zero to 64 bits (saturating), the low 32 bits kept.
unsigned int handleFromDouble(double d);

bool isValidClass(const mxArray* array);
void printStringInputError();
void scanCell(const mxArray* cell);
void cellToString(const mxArray* cell);
void cellToPVString(const mxArray* cell);
char getEscapeSequence(char letter, bool& recognised);
/// A fresh 1 x max(n, 1) uint32 row of handles from a full, real numeric array (zero-filled); a
/// sparse, complex or non-numeric array gives the row [0]. Its length goes to `count` when
/// given. MATLAB frees it at the end of the call.
unsigned int* scanNumericForHandle(const mxArray* array, std::size_t* count = nullptr);
mxArray* getValueIfError(int mdtIndex);
/// Result arrays: a 1 x 1 int32 and uint32, 1 x n int32 and uint32 rows, and a 1 x n cell of texts.
mxArray* int32Scalar(int v);
mxArray* uint32Scalar(unsigned int v);
mxArray* int32Row(const std::vector<int>& v);
/// A 1 x n int32 row of zeros and its data, for a library call to write the statuses into.
mxArray* int32Row(std::size_t n, int*& data);
/// The statuses of n value records as a 1 x n int32 row.
mxArray* statusRow(const PVDataHolder* records, std::size_t n);
/// n value records as new PVDataHolder(counts[i]) (or PVDataHolder(1) without counts) would be,
/// kept from call to call so that their value arrays are reused (the MATLAB thread only). Valid
/// until the call ends.
PVDataHolder* keptRecords(std::size_t n, const unsigned int* counts = nullptr);
/// The end of a call: of the records it kept, what stays for the next call is bounded (the first
/// records, and value arrays up to a small number of bytes in all); the rest is freed.
void trimKeptRecords();
/// Frees every kept record (close-all and unloading).
void freeKeptRecords();
/// What the kept records hold: their number and their bytes (the records' own and their value
/// arrays'), for the tests.
struct KeptRecordsUse {
    std::size_t slots;
    std::size_t bytes;
};
KeptRecordsUse keptRecordsUse();
mxArray* uint32Row(const std::vector<unsigned int>& v);
mxArray* textCellRow(const std::vector<std::string>& texts);
/// A 1 x 1 double holding the gateway's own NaN bit pattern (an unknown method, no group).
mxArray* gatewayNaN();
long long getNelemFromDataCell(const mxArray* cell);
long long getNObjectsFromDataCell(const mxArray* cell);

// --- handles ------------------------------------------------------------------------------------

/// A channel handle from a number, a name (opened when not open) or a cell whose first element is
/// one of these; 0 on failure (after the resolver's lines).
unsigned int checkForHandle(const mxArray* arg);
/// The same without opening: a name not open gives 0 after its notice.
unsigned int checkForHandleNoOpen(const mxArray* arg);
/// A row of handles from a numeric array, one name, or a (nested) cell of names or of numbers;
/// with `open`, the names not open are opened in one batch that waits once. Null for an empty
/// uint32 array; a row whose first handle is 0 is invalid input. MATLAB frees the row.
/// `count` is the row's length, the only number of handles a caller may read from it: 1 for a
/// name, the leaf count for a cell, the element count (at least 1) for a numeric array that
/// scanNumericForHandle reads, 1 for anything else (0 with no row).
unsigned int* checkHandleArray(const mxArray* arg, bool open, std::size_t& count);
/// While one lives, the resolvers queue the channels they open instead of waiting for each
/// resolution; when the last one ends, what they queued is sent and waited for once (a method
/// whose arguments hold channels of one call).
class OpenBatch {
public:
    OpenBatch();
    ~OpenBatch();
    OpenBatch(const OpenBatch&) = delete;
    OpenBatch& operator=(const OpenBatch&) = delete;
};
/// How many times the resolvers have waited for channels they opened: once per batch, once per
/// name opened on its own. What a call's opens cost, for the tests.
std::size_t resolverOpenWaits();
/// A group handle from a number, a group name (opened when not open) or a cell whose first
/// element is one of these; 0 on failure.
unsigned int checkForGroupHandle(const mxArray* arg);
/// The same without opening: an unknown name gives 0 silently.
unsigned int checkForGroupHandleNoOpen(const mxArray* arg);
/// The open helpers: the only places the gateway opens channels and groups. A library exception
/// is printed and left as a MATLAB error for the wall (the result is then 0).
unsigned int open(char* name);
/// Opens a group; its status goes to `status`.
unsigned int groupOpen(char* name);
/// One handle per name, in order; opened in one batch that waits once.
std::vector<unsigned int> openArray(std::vector<std::string> names);

// --- results ------------------------------------------------------------------------------------------

extern const char* fnames[];
extern const char* fnamesExtra[];
extern const char* fnamesCtrl[];
extern const char* fnamesInfo[];
extern const char* fnamesME[];
extern const int nfields;
extern const int nfieldsExtra;
extern const int nfieldsCtrl;
extern const int nfieldsInfo;
extern const int nfieldsME;

/// Output slots of the fill operations; the caller copies them into struct fields.
extern mxArray *fout0, *fout1, *fout2, *fout3, *fout4, *fout5, *fout6, *fout7, *fout8, *fout9;
extern mxArray *fout10, *fout11, *fout12, *fout13, *fout14, *fout15, *fout16, *fout17;
extern mxArray *fout1a, *fout2a, *fout3a;
/// Data of the arrays the control-struct caller made for fillCtrlStruct.
extern int* longStatus;
extern short* shortAlarmStatus;
extern short* shortAlarmSeverity;
extern unsigned short* precision;
extern unsigned short* noEnumStrings;
extern double *udl, *ldl, *ual, *lal, *uwl, *lwl, *ucl, *lcl;
extern unsigned int* fHandle;

/// Doubles to the wide unsigned classes. NaN gives 0. uint32 keeps the low 32 bits of the
/// int64 (saturated) that the double truncates to, so -1 gives 4294967295; uint64 keeps the two's
/// complement of a negative int64 (-1 gives 18446744073709551615) and saturates at its own top.
inline uint32_t doubleToUint32(double d) {
    return static_cast<uint32_t>(static_cast<uint64_t>(zelkBounds::toInteger<long long>(d)));
}
inline uint64_t doubleToUint64(double d) {
    return d < 0 ? static_cast<uint64_t>(zelkBounds::toInteger<long long>(d))
                 : zelkBounds::toInteger<unsigned long long>(d);
}

/// The type index of a native read of a channel: by its data type, char for an enumeration whose
/// control data hold state strings.
int nativeMdtIndex(unsigned int handle, ZELK_DATATYPE dataType);
/// The value of a record as a MATLAB array of the type index (1 x n, n the record's count).
mxArray* valueArray(int mdtIndex, PVHolder& record);
/// A time stamp as [year month day hour minute second nanoseconds] in local time (zeros when it
/// does not convert).
mxArray* localTimeArray(const epicsTimeStamp& ts);
/// The broken-down local time of the last stamp converted, for a row of stamps: one in the same
/// second takes it again with its own nanoseconds instead of converting anew. Kept for one row
/// only, so that a change of the time zone between calls is seen.
struct LocalTimeMemo {
    bool held = false;
    epicsUInt32 sec = 0;
    struct tm tm = {};
};
/// localTimeArray through `memo`: the same array.
mxArray* localTimeArray(const epicsTimeStamp& ts, LocalTimeMemo& memo);

void fillPVCell(int mdtIndex, PVDataHolder& record);
void fillPVStruct(int mdtIndex, PVDataHolder& record, LocalTimeMemo* memo = nullptr);
void fillPVStructExtra(unsigned int handle, const PVDataHolder& record);
void fillCtrlStruct(int mdtIndex, PVCtrlHolder record);

/// The finished structs: basic (5 fields) or extended (11), and the control struct (21). With
/// `valueFailed` the value is the placeholder of the type index, every other field kept.
mxArray* pvStruct(int mdtIndex, PVDataHolder& record, bool valueFailed);
mxArray* pvStructExtra(unsigned int handle, int mdtIndex, PVDataHolder& record, bool valueFailed);
/// The same fields written into element i of a struct array made with fnames / fnamesExtra.
void setPVStruct(mxArray* s, std::size_t i, int mdtIndex, PVDataHolder& record, bool valueFailed,
                 LocalTimeMemo* memo = nullptr);
void setPVStructExtra(mxArray* s, std::size_t i, unsigned int handle, int mdtIndex, PVDataHolder& record,
                      bool valueFailed, LocalTimeMemo* memo = nullptr);
mxArray* ctrlStruct(unsigned int handle, int mdtIndex, const PVCtrlHolder& record, bool valueFailed);

// --- errors -------------------------------------------------------------------------------------------

/// The gateway's own copy of the facade's status tables (MATLAB thread only: lookups move cursors).
ZELKStatus& statusTables();

std::string prepareExceptionID(int code);
std::string prepareExceptionText(unsigned int handle, int code);
void printStatus(int code);
void fillMEStruct(const std::string& text);
mxArray* meStruct(const std::string& text);

/// Ends the call with a MATLAB error once the dispatcher has returned; the first request of a
/// call wins. The text is shown as it is (never read as a format).
void raiseError(const std::string& errorId, const std::string& text);
/// raiseError with the id and text of a library status for a handle.
void raiseStatusError(unsigned int handle, int code);
/// With exceptions switched on and a status other than 1: raiseStatusError, true.
bool raiseIfFailed(unsigned int handle, int code);
/// Whether an error waits to be raised.
bool errorPending();

/// The wall around a dispatcher: no exception leaves it (Octave's own are passed on); library
/// exceptions and pending errors become MATLAB errors after `body` has returned.
void guardedCall(void (*body)(int, mxArray**, int, const mxArray**), int nlhs, mxArray* plhs[], int nrhs,
                 const mxArray* prhs[]);

/// Stops the monitors, closes everything and destroys the channel-access context; registered
/// with mexAtExit at set-up.
void atExit();

}  // namespace NS_PELMO

#endif  // PELMO_DRAVINA_SWITCH_H
