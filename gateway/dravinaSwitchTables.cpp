///
/// \file    dravinaSwitchTables.cpp
/// \brief   The method table `ms` and the MATLAB data-type table `mdt`: their contents, lookup,
///          listing, and the type-name and data-type to type-index conversions.
///
#include <cctype>
#include <iostream>

#include "dravinaSwitch.h"

namespace NS_PELMO {

namespace {

// One row of either table; id is a method number in methodEntries and an MDT_ index in
// typeEntries. Holding only a number and a literal, the rows can be read before ms or mdt is
// filled, which methodNameOf relies on.
struct MethodEntry {
    long long id;
    const char* name;
};

// Aliases follow their method under the same id.
const MethodEntry methodEntries[] = {
    // gateway state, opening and closing
    {1, "show"}, {2, "open"}, {3, "openarray"}, {4, "openwait"}, {5, "getopenwaittime"},
    {6, "setopentimeout"}, {6, "setopenwaittime"},
    {7, "setopentimeouttodefault"}, {7, "setopenwaittimetodefault"},
    {8, "opennowait"}, {8, "openprepare"}, {9, "opennow"}, {10, "opennowandwait"}, {11, "opengroup"},
    {12, "close"}, {13, "closearray"}, {14, "closegroup"}, {15, "capoll"}, {16, "mexunlock"},
    {17, "version"}, {18, "epicsversion"}, {19, "caversion"},
    {20, "withexceptions"}, {20, "setexceptions"}, {21, "haveexceptions"}, {22, "sendnow"}, {22, "caflush"},
    // gets
    {100, "get"}, {101, "getint8"}, {102, "getint16"}, {103, "getint32"}, {104, "getint64"},
    {105, "getuint8"}, {106, "getuint16"}, {107, "getuint32"}, {108, "getuint64"},
    {109, "getfloat"}, {109, "getsingle"}, {110, "getdouble"}, {111, "getstring"}, {112, "getcache"},
    {113, "getasyn"}, {114, "getscalararray"}, {115, "getscalararraycache"}, {116, "getarrayasyn"},
    {117, "getpvarray"}, {118, "getpvarraycache"}, {119, "getstructarray"}, {120, "getstructarraycache"},
    {121, "getcellarray"}, {122, "getcellarraycache"},
    {123, "getcharasstring"}, {123, "getwfasstring"}, {124, "getcharasstringcache"}, {124, "getwfasstringcache"},
    {125, "getgroup"}, {125, "getpvgroup"}, {126, "getgroupcache"}, {126, "getpvgroupcache"},
    {127, "getstructgroup"}, {128, "getstructgroupcache"}, {129, "getpv"}, {130, "getpvcache"},
    {131, "getstruct"}, {132, "getstructcache"}, {133, "getenumstrings"}, {134, "getctrl"},
    {135, "getctrlcache"}, {136, "getmestruct"}, {137, "getchannelinfo"}, {137, "getinfo"},
    {138, "idxgrpmem"}, {139, "idxcolmem"},
    // status, alarm, time stamp, access
    {200, "getstatus"}, {201, "statusastext"}, {202, "statusinfo"}, {203, "istimeout"}, {204, "getalarm"},
    {205, "getalarmasstring"}, {206, "statusasstring"}, {207, "alarmstatusasstring"},
    {208, "alarmseverityasstring"}, {209, "statuslist"}, {210, "alarmstatuslist"}, {211, "alarmseveritylist"},
    {212, "gettimestamp"}, {213, "getepicstimestamp"}, {213, "getets"}, {216, "getreadaccess"},
    {217, "getwriteaccess"}, {218, "usesyncgetwithdefaultcallback"}, {219, "usesyncgetwithoutcallback"},
    // sets
    {300, "set"}, {301, "setandget"}, {302, "setandmatch"}, {303, "setscalararray"},
    {304, "setstructarray"}, {304, "setpvarray"}, {304, "setmany"}, {305, "setgroup"},
    // put policy, timeouts, element counts, offsets
    {306, "setputprepare"}, {307, "setputwait"}, {308, "setputnowait"}, {308, "setputdefault"},
    {309, "gettimeout"}, {310, "settimeout"}, {311, "settimeoutdefault"}, {312, "settimeoutput"},
    {313, "settimeoutget"}, {314, "setselfgoverningtimeout"}, {315, "getsgtimeout"}, {316, "setsgtimeout"},
    {317, "setsgtimeoutdefault"}, {318, "setsgtimeoutput"}, {319, "setsgtimeoutget"},
    {320, "setsgselfgoverningtimeout"}, {321, "setnelem"}, {322, "setnelemcache"}, {323, "setoffset"},
    {324, "getnelemclient"}, {325, "getnelemnative"}, {326, "getnelemrequest"}, {327, "getnelem"},
    {328, "getnelemcache"}, {329, "getoffset"},
    // monitors
    {400, "monitorstart"}, {400, "monitor"}, {401, "monitorstop"}, {402, "monitorflushevent"},
    {403, "getmonitorhandles"}, {404, "getmonitorhandlesandactions"}, {405, "getnomonitors"},
    // connection, printing, handle lists, groups, collections
    {500, "isconnected"}, {501, "allconnected"},
    {600, "printstatus"}, {601, "printmonitors"}, {602, "printhandle"}, {603, "printhandles"},
    {604, "printdisconnectedhandles"}, {605, "gethandles"}, {606, "gethandlestates"},
    {607, "gethandleswithingroup"}, {608, "getdisconnectedhandles"}, {609, "getconnectedhandles"},
    {610, "gethandlefrompv"}, {611, "getpvfromhandle"}, {612, "listcollections"},
    {613, "listcollectionmembers"}, {614, "listgroups"}, {615, "listgroupmembers"}, {616, "definegroup"},
    {900, "loadxmlcollections"}, {901, "loadxmlgroups"}, {902, "loadvxgroups"}, {903, "getchannellist"},
    {999, "test"},
};

// Names must be written in lower case, because getMdtIndex lowers its text before the search. Two
// names may share an index: "single" and "float" both give MDT_SINGLE, "char" and "string" both
// give MDT_CHAR.
const MethodEntry typeEntries[] = {
    {MDT_NATIVE, "native"}, {MDT_INT8, "int8"},     {MDT_UINT8, "uint8"},   {MDT_INT16, "int16"},
    {MDT_UINT16, "uint16"}, {MDT_INT32, "int32"},   {MDT_UINT32, "uint32"}, {MDT_INT64, "int64"},
    {MDT_UINT64, "uint64"}, {MDT_SINGLE, "single"}, {MDT_SINGLE, "float"},  {MDT_DOUBLE, "double"},
    {MDT_CHAR, "char"},     {MDT_CHAR, "string"},
};

// N is deduced from the array, so a new row needs no count to be changed. Rows that share an id,
// such as 6 for "setopentimeout" and "setopenwaittime", must both go in, so the table's id index
// has to allow duplicates while names stay unique. Filling twice adds nothing.
template <std::size_t N>
void fill(quentaTable& table, const MethodEntry (&entries)[N]) {
    for (const MethodEntry& e : entries) {
        table.insert(quenta(e.id, e.name));  // a name already present is kept as it is
    }
}

std::string lowerCase(std::string s) {
    for (char& c : s) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a plain char above 127 can become.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

// Both tables start empty. Until msInsert has run, msLookup finds nothing and returns -1; until
// mdtInsert has run, getMdtIndex treats each type name as unknown.
quentaTable ms;
quentaTable mdt;

void msInsert() { fill(ms, methodEntries); }
void mdtInsert() { fill(mdt, typeEntries); }

// The match is exact and the table's names are in lower case, so the caller must lower the text
// first: "getets" gives 213, "getETS" gives -1. No row uses -1 as its id, so it is a clear "not
// found".
long long msLookup(const std::string& methodName) {
    const auto& byName = ms.get<name>();
    const auto it = byName.find(methodName);
    return it == byName.end() ? -1 : it->id;
}

// The reverse of msLookup, for turning an id back into a name. An id may have several names, so
// the result need not be the alias the user typed.
std::string methodNameOf(long long methodId) {
    const auto& byId = ms.get<id>();
    const auto it = byId.find(methodId);
    if (it != byId.end()) {
        return it->name;
    }
    // Before the set-up the table is empty: the entries themselves still know the name.
    for (const MethodEntry& e : methodEntries) {
        // The first row with the id wins, so here 6 gives "setopentimeout" and not its alias.
        if (e.id == methodId) {
            return e.name;
        }
    }
    // An id in neither the table nor the rows gives an empty string, which callers must be ready
    // for.
    return std::string();
}

// Tag picks the index to walk and so the order of the lines: id follows the numbers, name follows
// the names. Output goes to std::cout, not through mexPrintf.
template <typename Tag>
void print_out_by(const quentaTable& table) {
    std::cout << "--------------" << std::endl;
    std::cout << " METHODS LIST " << std::endl;
    std::cout << "--------------" << std::endl;
    for (const quenta& q : table.get<Tag>()) {
        std::cout << q.name << std::endl;
    }
    std::cout << "--------------------" << std::endl;
}
// The template's body is in this source file, so other files can link only to the versions
// instantiated here. Another tag needs its own line.
template void print_out_by<id>(const quentaTable& table);
template void print_out_by<name>(const quentaTable& table);

// Turns a type argument into an MDT_ index. Blanks are trimmed and letters lowered before the
// search, so "Float" becomes "float" and gives MDT_SINGLE. No input makes it fail: whatever cannot
// be matched ends as MDT_NATIVE, and only a non-blank unknown name is warned about.
int getMdtIndex(const mxArray* typeArgument) {
    std::string text;
    if (!readText(typeArgument, text)) {
        // Only char arguments name a type; callers check, but a number here must not be read.
        return MDT_NATIVE;
    }
    text = trimBlanks(text);
    // A blank text counts as no type given, so it takes the native type without a warning.
    if (text.empty()) {
        return MDT_NATIVE;
    }
    text = lowerCase(text);
    const auto& byName = mdt.get<name>();
    const auto it = byName.find(text);
    if (it != byName.end()) {
        // The table stores ids as long long, but those in mdt come from the MDT_ rows above, so
        // narrowing to int loses nothing.
        return static_cast<int>(it->id);
    }
    mexPrintf("WARNING: Unknown data type: %s\n", text.c_str());
    mexPrintf("WARNING: Possible data types are listed. \n");
    mexPrintf("WARNING: Using native type if known else double\n");
    // Listing by id keeps the aliases of one type next to each other, such as "single" and
    // "float".
    print_out_by<id>(mdt);
    return MDT_NATIVE;
}

// Chooses the MATLAB type that can hold a channel's native values.
int getMdtIndexFromZelkDataType(ZELK_DATATYPE dataType) {
    switch (dataType) {
        case ZELK_STRING:
            return MDT_CHAR;
        case ZELK_SHORT:
            return MDT_INT16;
        case ZELK_FLOAT:
            return MDT_SINGLE;
        case ZELK_ENUM:
            // Channel Access carries an enum as an unsigned 16-bit state number, so the number is
            // kept here, not the state's text.
            return MDT_UINT16;
        case ZELK_CHAR:
            // A Channel Access char is an unsigned byte and often plain data, so it maps to uint8;
            // MDT_CHAR is kept for strings.
            return MDT_UINT8;
        case ZELK_LONG:
            // A Channel Access long is 32 bits wide on every platform, whatever the size of the
            // C++ long.
            return MDT_INT32;
        default:
            // Doubles arrive here, and so does a data type with no case of its own, which matches
            // the "else double" in the warning of getMdtIndex.
            return MDT_DOUBLE;
    }
}

}  // namespace NS_PELMO
