///
/// \file    zelk.h
/// \brief   The facade `ZELK`: the library's public face. One object (the gateway's `NS_PELMO::zelk`)
///          is at once the connection manager (its `Connect` base, by way of the XML loaders and
///          writers of `ZELKXMLFiles`) and the way to every get, set,
///          cache, vector and information operation, through its seven typed engines, its
///          converters and its own request engine. Every call over many handles (the get into
///          value records, the bundled wait, the typed sets, waitForPut, the cached reads) runs
///          in the many-channel unit RequestBatch (requestBatch.h); the facade gives it the
///          single request's steps.
///
/// The class is laid out by family; each family's operations live in the unit named at its
/// heading, and later families are appended below the last one.
///
/// The facade object is built before the registries and the registry mutex when the plug-in loads
/// and destroyed after them: its constructor and destructor touch neither, open nothing and take
/// no handle number. It serves one calling thread: its working members belong to the running
/// operation.
///
/// Threads. The plug-in makes every call on MATLAB's thread. A C++ program makes the library's
/// calls from one thread at a time as well: the facade, its engines, the helpers and the group
/// and collection lists keep working state that no lock guards. The library's own callbacks
/// (connection and access-rights handlers, get and put completions, monitor events) run on
/// channel access's threads; they take the registry lock and change only records. A user-supplied
/// callback runs there too and must not call the library. One call may come from a second
/// thread: a close of handles (Connect::close and its kin, see connect.h) while this thread waits
/// for their requests (a many-channel get, waitForPut, the get and put waits, cached reads). The
/// waits (the many-channel ones are RequestBatch's) read records without the lock only while no
/// record has left the registry since they found them (RecordPeek, global.h), so the closed
/// handles' positions end with EZELK_INVALID_HANDLE and no freed record is read.
///
#ifndef ZELK_ZELK_H
#define ZELK_ZELK_H

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <cadef.h>

#include "PVHolder.h"
#include "channelRegalia.h"
#include "connect.h"
#include "granules.h"
#include "instant.h"
#include "requestBatch.h"
#include "transpose.h"
#include "zelkXML.h"

/// The six numeric value types of channel access with their engine member and plain DBR type.
/// The facade's per-type overloads are generated from this one list, so a fix lands once.
#define ZELK_NUMERIC_TYPES(X)                     \
    X(dbr_short_t, zelkInstantShort, DBR_SHORT)   \
    X(dbr_float_t, zelkInstantFloat, DBR_FLOAT)   \
    X(dbr_enum_t, zelkInstantEnum, DBR_ENUM)      \
    X(dbr_char_t, zelkInstantChar, DBR_CHAR)      \
    X(dbr_long_t, zelkInstantLong, DBR_LONG)      \
    X(dbr_double_t, zelkInstantDouble, DBR_DOUBLE)

/// Every value type: the six numeric ones and the 40-character string.
#define ZELK_VALUE_TYPES(X)                         \
    X(dbr_string_t, zelkInstantString, DBR_STRING)  \
    ZELK_NUMERIC_TYPES(X)

/// The numeric types of the typed scalar cache reads.
#define ZELK_CACHE_SCALAR_TYPES(X)                \
    X(dbr_long_t, zelkInstantLong, DBR_LONG)      \
    X(dbr_char_t, zelkInstantChar, DBR_CHAR)      \
    X(dbr_short_t, zelkInstantShort, DBR_SHORT)   \
    X(dbr_double_t, zelkInstantDouble, DBR_DOUBLE) \
    X(dbr_enum_t, zelkInstantEnum, DBR_ENUM)      \
    X(dbr_float_t, zelkInstantFloat, DBR_FLOAT)

/// A channel's snapshot: description text, connection facts, latest value, control data.
class ChannelDataStore {
public:
    ChannelDataStore() {}
    ~ChannelDataStore() {}

    std::string description;
    ChannelRegalia info;
    PVDataHolder pvd;
    PVCtrlHolder pvc;
};

class ZELK : public ZELKXMLFiles {
public:
    ZELK();
    ~ZELK();

    // --- members (declaration order is construction order) -----------------------------------
    Instant<dbr_string_t> zelkInstantString;
    Instant<dbr_float_t> zelkInstantFloat;
    Instant<dbr_short_t> zelkInstantShort;
    Instant<dbr_enum_t> zelkInstantEnum;
    Instant<dbr_char_t> zelkInstantChar;
    Instant<dbr_long_t> zelkInstantLong;
    Instant<dbr_double_t> zelkInstantDouble;

    Transpose<dbr_string_t> renderString;
    Transpose<dbr_short_t> renderShort;
    Transpose<dbr_float_t> renderFloat;
    Transpose<dbr_enum_t> renderEnum;
    Transpose<dbr_char_t> renderChar;
    Transpose<dbr_long_t> renderLong;
    Transpose<dbr_double_t> renderDouble;

    Granules zelkGranules;

    ChannelGetCacheWaitPolicy channelGetCacheWaitPolicy;  // spare; no operation reads it
    ChannelRequestStatus channelRequestStatusGet;         // spare; no operation reads it
    ChannelRequestStatus channelRequestStatusGetCtrl;     // working copy for the control cache read
    ChannelRequestMetaDataClient channelRequestMetaDataClient;  // working copy for writes from records
    ChannelRequestMetaDataClient channelRequestMetaCtrlClient;  // working copy for control gets
    /// Request class handed from the short vector reads to the full one; rests at DBR_NONE (time).
    ZELKNUM::DBR_TYPE vectorDbrType = ZELKNUM::DBR_NONE;
    ChannelTimeoutPolicy channelTimeoutPolicySGGet;  // working copy for the group read
    ChannelTimeoutPolicy channelTimeoutPolicySGPut;  // working copy for the group write

    // --- element-count narrowing (zelk) -----------------------------------------------------
    // The scalar operations read or write exactly one element and put the counts back after.
    unsigned int setNelemToOne(unsigned int handle);
    unsigned int setNelemToPrevious(unsigned int handle, unsigned int nelemPrevious);
    unsigned int setNelemToRetrieveFromCacheToOne(unsigned int handle);
    unsigned int setNelemToRetrieveFromCacheToPrevious(unsigned int handle, unsigned int nelemPrevious);

    // --- blocking get and control get into value records (zelk) ----------------------------
    int get(unsigned int handle, PVDataHolder& pvd);
    int get(const char* pv, PVDataHolder& pvd);
    int getCtrl(unsigned int handle, PVCtrlHolder& pvc);
    int getCtrl(const char* pv, PVCtrlHolder& pvc);
    int waitForGetEvent(unsigned int handle);
    /// Diagnostic read of a character waveform; `chval` is not written.
    int wfExpress(unsigned int handle, unsigned int nelem, dbr_char_t* chval);

    // --- non-blocking and multi-channel gets (zelk) ------------------------------------------
    int get(unsigned int handle);
    int get(const char* pv);
    int getCtrl(unsigned int handle);
    int getCtrl(const char* pv);
    int get(const unsigned int* handleArray, unsigned int nelem, PVDataHolder* pvdArray);
    /// The same get, element 0 of each position (with its types, status and states) into
    /// firstArray in place of a value record: for a row of first values.
    int get(const unsigned int* handleArray, unsigned int nelem, FirstElement* firstArray);
    int get(const unsigned int* handleArray, unsigned int nHandles, std::vector<int>& statusV);
    int get(const unsigned int* handleArray, unsigned int nelem, int* statusArray);
    int get(std::vector<unsigned int> handleV, std::vector<int>& statusV);
    int getCtrl(const unsigned int* handleArray, unsigned int nelem, PVCtrlHolder* pvcArray);
    /// Works on a copy of the handles: the caller's array is never reordered.
    int waitForBundledEvents(const unsigned int* handleArray, unsigned int nHandles, std::vector<int>& vRB);
    int waitForBundledEvents(std::vector<unsigned int> handleV, std::vector<int>& vRB);
    /// Waits for the puts still in flight; each handle answers its put's completion status as the
    /// server gave it (a refusal once), 1 when no put of it is in flight or waiting to be answered.
    int waitForPut(const unsigned int* h, const unsigned int nelem);

    // --- writing from value records (zelk) ----------------------------------------------------
    int set(const unsigned int handle, PVDataHolder& pvd);
    int set(const char* pv, PVDataHolder& pvd);
    int set(const unsigned int* handleArray, const unsigned int nelem, PVDataHolder* pvdArray);

    // --- cache reads (zelkCache) ---------------------------------------------------------------
    int getCache(const unsigned int handle, PVDataHolder& pvd);
    int getCache(const unsigned int* handleArray, unsigned int nelem, PVDataHolder* pvdArray);
    int getCacheNoWait(const unsigned int handle, PVDataHolder& pvd);
    int resetCallbackGet(const unsigned int handle);
    int resetCallbackPut(const unsigned int handle);

#define ZELK_DECLARE_CACHE_SCALAR(T, ENGINE, PLAIN)                                                   \
    int getCache(const unsigned int handle, T& val);                                                  \
    int getCache(const unsigned int handle, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity); \
    int getCache(const unsigned int handle, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, \
                 epicsTimeStamp& ts);                                                                  \
    int getCache(const char* pv, T& val);                                                              \
    int getCache(const char* pv, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);       \
    int getCache(const char* pv, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,        \
                 epicsTimeStamp& ts);
    ZELK_CACHE_SCALAR_TYPES(ZELK_DECLARE_CACHE_SCALAR)
#undef ZELK_DECLARE_CACHE_SCALAR
    int getCache(const unsigned int handle, dbr_string_t& val);
    int getCache(const unsigned int handle, dbr_string_t& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int getCache(const unsigned int handle, dbr_string_t& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                 epicsTimeStamp& ts);
    int getCache(const char* pv, dbr_string_t& val);
    int getCache(const char* pv, dbr_string_t& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int getCache(const char* pv, dbr_string_t& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                 epicsTimeStamp& ts);
    int getCache(const char* pv, std::string& val);
    int getCache(const char* pv, std::string& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int getCache(const char* pv, std::string& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                 epicsTimeStamp& ts);

    // --- cached control data (zelkCache) -----------------------------------------------------
    int getCtrlCache(unsigned int handle, PVCtrlHolder& pvc);
    int getCtrlCache(const unsigned int* handleArray, unsigned int nelem, PVCtrlHolder* pvcArray);

    // --- typed reads and writes by handle and by name (zelkTyped) -----------------------------
    // Array reads fill the channel's client element count of elements; scalar reads and writes
    // move exactly one element and leave the client count as it was.
#define ZELK_DECLARE_TYPED_READS(T, ENGINE, PLAIN)                                                                  \
    int get(const unsigned int handle, T* val);                                                                     \
    int get(const unsigned int handle, T* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);               \
    int get(const unsigned int handle, T* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,                \
            epicsTimeStamp& ts);                                                                                    \
    int get(const unsigned int handle, T& val);                                                                     \
    int get(const unsigned int handle, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);               \
    int get(const unsigned int handle, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,                \
            epicsTimeStamp& ts);                                                                                    \
    int get(const char* pv, T* val);                                                                                \
    int get(const char* pv, T* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);                          \
    int get(const char* pv, T* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts);     \
    int get(const char* pv, T& val);                                                                                \
    int get(const char* pv, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);                          \
    int get(const char* pv, T& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts);     \
    int set(const unsigned int handle, const T* val);                                                               \
    int set(const char* pv, const T* val);                                                                          \
    int set(const unsigned int* handleArray, const unsigned int nelem, const T* val, int* statusArray);
    ZELK_VALUE_TYPES(ZELK_DECLARE_TYPED_READS)
#undef ZELK_DECLARE_TYPED_READS
#define ZELK_DECLARE_SCALAR_WRITE(T, ENGINE, PLAIN) \
    int set(const unsigned int handle, const T val); \
    int set(const char* pv, const T val);
    ZELK_NUMERIC_TYPES(ZELK_DECLARE_SCALAR_WRITE)
#undef ZELK_DECLARE_SCALAR_WRITE
    int set(const unsigned int handle, const char* val);
    int set(const char* pv, const char* val);
    int set(const unsigned int handle, std::string val);
    int set(const char* pv, std::string val);
    // std::string reads use the string row: arrays get one string per element delivered.
    int get(const unsigned int handle, std::string* valStr);
    int get(const unsigned int handle, std::string* valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const unsigned int handle, std::string* valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);
    int get(const char* pv, std::string* valStr);
    int get(const char* pv, std::string* valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const char* pv, std::string* valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);
    int get(const unsigned int handle, std::string& valStr);
    int get(const unsigned int handle, std::string& valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const unsigned int handle, std::string& valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);
    int get(const char* pv, std::string& valStr);
    int get(const char* pv, std::string& valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const char* pv, std::string& valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);

    // --- 64-bit integer reads and writes (zelkTyped) ------------------------------------------
    // Converted through the engine of the channel's native type: double, float, string (decimal
    // text) or, for every other type, 32-bit long.
    int set(const unsigned int handle, const long long* val);
    int set(const char* pv, const long long* val);
    int set(const unsigned int handle, const long long val);
    int set(const char* pv, const long long val);
    int set(const unsigned int* handleArray, const unsigned int nelem, const long long* val, int* statusArray);
    int get(const unsigned int handle, long long* val);
    int get(const unsigned int handle, long long* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const unsigned int handle, long long* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);
    int get(const char* pv, long long* val);
    int get(const char* pv, long long* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const char* pv, long long* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);
    int get(const unsigned int handle, long long& val);
    int get(const unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);
    int get(const char* pv, long long& val);
    int get(const char* pv, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int get(const char* pv, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
            epicsTimeStamp& ts);

    // --- description supplement, channel information snapshot, waveform text (zelkInfo) -----
    /// Fetches each channel's description through its companion <base>.DESC and keeps it in the
    /// channel's record; companions opened for it are closed again. 1, or the open's failure.
    int supplementHandles();
    int supplementHandlesV(std::vector<unsigned int> handles);
    /// Connection facts, control data, latest value (a cache read) and description text of one
    /// channel; the cache read's status. A ZELKException_open of the description channel passes.
    int getAllChannelInfo(unsigned int handle, ChannelRegalia& channelInfo, PVCtrlHolder& pvc, PVDataHolder& pvd,
                          std::string& desc);
    int getChannelDataStore(unsigned int handle, ChannelDataStore& cds);
    /// A char waveform's bytes as text, zero bytes left out; empty for any other native type.
    int getWFAsString(unsigned int handle, std::string& psWF);
    int getWFAsStringCache(unsigned int handle, std::string& psWF);

    // --- pulse-id cache (zelkCache) -----------------------------------------------------------
    int getCacheFromPulseID(const unsigned int handle, const unsigned long long globalPulseID, PVDataHolder& pvd);

    // --- set-and-match -----------------------------------------------------------------------------
#define ZELK_DEFINE_SET_AND_MATCH(T, ENGINE, PLAIN)                                                        \
    int setAndMatchMany(std::vector<unsigned int> handleSetV, std::vector<T> valSetV,                      \
                        std::vector<unsigned int> handleMatchV, T tolerance, double timeout, bool printFlag) { \
        return ENGINE.setAndMatchMany(handleSetV, PLAIN, valSetV, handleMatchV, tolerance, timeout, printFlag); \
    }
    ZELK_NUMERIC_TYPES(ZELK_DEFINE_SET_AND_MATCH)
#undef ZELK_DEFINE_SET_AND_MATCH
    /// Texts read as doubles (formatted stream read); EZELK_NO_CONVERT before any channel is
    /// touched when a value or the tolerance is not a number.
    int setAndMatchMany(std::vector<unsigned int> handleSetV, std::vector<std::string> valSetV,
                        std::vector<unsigned int> handleMatchV, std::string tolerance, double timeout,
                        bool printFlag);

    // --- group get, set, attach and fetch; scalar gets; monitors (zelkGroup) -------------------
    /// The open group's definition into `pvgroup` (sharing its member array), then each member
    /// readied from its channel record: 1, 1017 for a member without a record, else the state of
    /// the first member not connected; 1014, 1018 when there is no such group.
    int groupAttach(unsigned int groupHandle, PVGroup& pvgroup);
    /// The open group's definition into `pvgroup`: 1 or 1014.
    int groupFetch(unsigned int groupHandle, PVGroup& pvgroup);
    /// One synchronous-group get of the members that take part, with the self-governing retries;
    /// the group status (also in `pvgroup.statusGroup`).
    int groupGet(unsigned int groupHandle, PVGroup& pvgroup);
    int groupGet(PVGroup& pvgroup);
    /// One synchronous-group put of the members' values; a member whose values do not convert is
    /// left out with the conversion's status. Client counts changed for the put are restored.
    int groupSet(unsigned int groupHandle, PVGroup& pvgroup);
    int groupSet(PVGroup& pvgroup);

    // --- snapshot files (zelkXML) --------------------------------------------------------------
    /// Reads the open group of `pg.groupHandle` into `pg` (whose member array the caller shares;
    /// a record without members is attached first) and writes its values to a new file named
    /// after the group and the local time in the directory of ZELK_SAR_PATH ("." when unset): the
    /// read's status, or EZELK_CANNOT_OPEN_FILE when nothing could be written. Each member is
    /// saved with its status, and as settable only when it was read and may be written. No file
    /// where there is no group to save: EZELK_UNKNOWN_GROUP, EZELK_INVALID_GROUP_HANDLE (not
    /// open), EZELK_EMPTY_GROUP.
    int snapshot2XML(PVGroup pg);
    /// Writes the saved values of the file's settable members to their channels through a
    /// temporary group (the saved group's name + "Restore"): the write's status; EZELK_LOAD_GROUP
    /// when the file is not found or not accepted; EZELK_GROUP_PREV_DEF, nothing opened, when a
    /// group of the temporary name is defined or open. A throw of the group open passes on.
    int restoreFromXML(const char* snapshotFile);

    // Element 0 of every member after one group get (no alarm, no time stamp), one status per
    // member; vectors are appended to, arrays must hold one entry per member.
#define ZELK_GROUP_SCALAR_TYPES(X) \
    X(double, getAsDouble)         \
    X(float, getAsFloat)           \
    X(short, getAsShort)           \
    X(long, getAsLong)             \
    X(long long, getAsLongLong)    \
    X(unsigned short, getAsUShort) \
    X(unsigned char, getAsUChar)   \
    X(char, getAsChar)
#define ZELK_DECLARE_GROUP_SCALAR(T, ACCESSOR)                                                   \
    int groupGetScalar(unsigned int groupHandle, std::vector<T>& valV, std::vector<int>& statusV) { \
        return groupScalars(groupHandle, valV, statusV, [](PVDataHolder& m) { return static_cast<T>(m.ACCESSOR(0)); }); \
    }                                                                                            \
    int groupGetScalar(unsigned int groupHandle, T* val, int* statusArray) {                      \
        return groupScalars(groupHandle, val, statusArray, [](PVDataHolder& m) { return static_cast<T>(m.ACCESSOR(0)); }); \
    }
    ZELK_GROUP_SCALAR_TYPES(ZELK_DECLARE_GROUP_SCALAR)
#undef ZELK_DECLARE_GROUP_SCALAR
    /// Prints each member's line; a group still timing out after the retries is read channel by
    /// channel from fresh gets instead.
    int groupGetScalar(unsigned int groupHandle, std::vector<std::string>& valV, std::vector<int>& statusV);
    int groupGetScalar(unsigned int groupHandle, std::string* val, int* statusArray);

    /// Monitors on every member whose channel record exists (the k-th such member takes the k-th
    /// policy); 1018 without a message for no open group.
    int groupMonitorStart(unsigned int groupHandle, std::vector<int>& statusV, std::vector<MonitorPolicy>& mpV);
    int groupMonitorStart(unsigned int groupHandle, std::vector<int>& statusV, std::vector<unsigned int>& monitorIDV);
    int groupMonitorStop(unsigned int groupHandle, std::vector<int>& statusV);

    // === vector reads and writes, cached vector reads, 64-bit cached reads ======================
    // Vector reads (fresh and cached) are in zelkVectors, as are the vector writes; the 64-bit
    // cached pointer, scalar and handle-array reads are in zelkCache.
    //
    // Each read family has three forms: value only (plain DBR type), with alarm status and
    // severity (STS), and with alarm and time stamp (TIME). The short forms hand their class to
    // the full one through `vectorDbrType`, which is back at DBR_NONE on every return. A read
    // empties its vector first and fills it only on success.
#define ZELK_VECTOR_ELEMENT_TYPES(X) \
    X(dbr_double_t)                  \
    X(dbr_float_t)                   \
    X(dbr_short_t)                   \
    X(dbr_enum_t)                    \
    X(dbr_char_t)                    \
    X(dbr_long_t)                    \
    X(long long)                     \
    X(std::string)
#define ZELK_DECLARE_VECTOR_FAMILY(T)                                                                      \
    int get(const unsigned int handle, std::vector<T>& V);                                                 \
    int get(const unsigned int handle, std::vector<T>& V, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity); \
    int get(const unsigned int handle, std::vector<T>& V, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, \
            epicsTimeStamp& ts);                                                                           \
    int getCache(const unsigned int handle, std::vector<T>& V);                                            \
    int getCache(const unsigned int handle, std::vector<T>& V, dbr_short_t& alarmStatus,                   \
                 dbr_short_t& alarmSeverity);                                                              \
    int getCache(const unsigned int handle, std::vector<T>& V, dbr_short_t& alarmStatus,                   \
                 dbr_short_t& alarmSeverity, epicsTimeStamp& ts);                                          \
    int getCache(std::vector<unsigned int> handleV, std::vector<T>& V, std::vector<int>& statusV,          \
                 std::vector<dbr_short_t>& alarmStatusV, std::vector<dbr_short_t>& alarmSeverityV,         \
                 std::vector<epicsTimeStamp>& tsV);                                                        \
    int getCache(std::vector<unsigned int> handleV, std::vector<T>& V, std::vector<int>& statusV,          \
                 std::vector<dbr_short_t>& alarmStatusV, std::vector<dbr_short_t>& alarmSeverityV);        \
    int getCache(std::vector<unsigned int> handleV, std::vector<T>& V, std::vector<int>& statusV);         \
    int set(const unsigned int handle, std::vector<T> V);                                                  \
    int set(std::vector<unsigned int> handleV, std::vector<T> V, std::vector<int>& statusV);
    ZELK_VECTOR_ELEMENT_TYPES(ZELK_DECLARE_VECTOR_FAMILY)
#undef ZELK_DECLARE_VECTOR_FAMILY
    /// Record i to handle i without waiting, one flush: `set(handleArray, n, pvdArray)`.
    int setPVArray(std::vector<unsigned int> handleV, PVDataHolder* pvdArray);

    // 64-bit cached reads through the engine of the channel's native type (pointer and scalar
    // forms) or of the widest type among the handles (array form). The pointer forms deliver
    // min(cache count, request count) elements; the scalar forms exactly one.
    int getCache(const unsigned int handle, long long* val);
    int getCache(const unsigned int handle, long long* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int getCache(const unsigned int handle, long long* val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                 epicsTimeStamp& ts);
    int getCache(const unsigned int handle, long long& val);
    int getCache(const unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity);
    int getCache(const unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                 epicsTimeStamp& ts);
    int getCache(const unsigned int* handleArray, unsigned int nelem, long long* val, int* statusArray,
                 dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity, epicsTimeStamp* ts);
    int getCache(const unsigned int* handleArray, unsigned int nelem, long long* val, int* statusArray,
                 dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity);
    int getCache(const unsigned int* handleArray, unsigned int nelem, long long* val, int* statusArray);
    // === end of the vector block ================================================================

private:
    /// Runs `f` on the registry's record of `handle` under the registry lock; false when none.
    template <typename F>
    static bool readRecord(unsigned int handle, F f) {
        RegistryLock lock;
        const zelkConduit_set_by_hash& idx = cs.get<4>();  // no tree walk per channel
        const zelkConduit_set_by_hash::const_iterator it = idx.find(handle);
        if (it == idx.end()) {
            return false;
        }
        f(*it);
        return true;
    }
    /// Applies one function object to the record of `handle` under the registry lock.
    template <typename Change>
    static bool changeRecord(unsigned int handle, Change change) {
        RegistryLock lock;
        const zelkConduit_set_by_handle::iterator it = zelkFindHandle(handle);
        if (it == cs.get<by_handle>().end()) {
            return false;
        }
        if constexpr (std::is_invocable_v<Change&, const Conduit&>) {
            inPlace(*it, change);  // mutable members only: no key to re-check
        } else {
            cs.get<by_handle>().modify(it, change);
        }
        return true;
    }
    /// The record's latest status, written in place.
    static void storeStatus(unsigned int handle, int s) {
        RegistryLock lock;
        const zelkConduit_set_by_hash& idx = cs.get<4>();
        const zelkConduit_set_by_hash::const_iterator it = idx.find(handle);
        if (it != idx.end() && it->status != s) {
            inPlace(*it, change_status(s));
        }
    }
    static bool isKnown(unsigned int handle) {
        return readRecord(handle, [](const Conduit&) {});
    }

    /// How many DBR types a request of each output set adds to the plain type of its value type.
    enum Outputs {
        VALUE_ONLY = 0,   // plain request: value alone
        WITH_ALARM = 7,   // STS request: value, alarm status and severity
        WITH_TIME = 14,   // TIME request: value, alarm status and severity, time stamp
    };

    /// Opens (or finds) the channel and runs `op` on its handle; the open's failure or the
    /// status of a ZELKException_open is returned and `op` is not run.
    template <typename Op>
    int byName(const char* pv, Op op) {
        status = IZELK_NORMAL;
        if (pv == nullptr) {
            status = EZELK_BADSTR;
            return status;
        }
        unsigned int handle = 0;
        try {
            status = open(pv, handle);
        } catch (const ZELKException_open& e) {
            status = e.pvEx.statusCode;
            return status;
        }
        if (status != IZELK_NORMAL) {
            return status;
        }
        status = op(handle);
        return status;
    }

    /// Elements a one-element read may be handed by its engine: a monitored array channel served
    /// from the cache, or a count the registry would not narrow, delivers more than one.
    unsigned int scratchCount(unsigned int handle);

    template <typename T>
    int cacheScalar(Instant<T>& engine, chtype plain, unsigned int handle, T& val, dbr_short_t& alarmStatus,
                    dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs);
    int cacheScalarString(unsigned int handle, dbr_string_t& val, dbr_short_t& alarmStatus,
                          dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs);

    /// Waits for a pending get of a connected channel under GET_CACHE_WAIT, with the retries of
    /// the self-governing timeout; 1, 1021 or another wait result.
    int waitForPendingGet(unsigned int handle, int line, const char* signature);
    /// Whether the single cache read of a channel whose policy checks it would neither wait,
    /// print nor ask channel access, so that a many-channel read takes it in its hold.
    static bool checksWithinHold(const Conduit& c);
    /// That checked read, under the caller's hold, after the status clean-up: what the single
    /// read writes and leaves in `pvd`; false when it leaves the holder unfilled (no names).
    bool checkedReadHeld(zelkConduit_set_by_handle::iterator it, PVDataHolder& pvd);
    /// The handle a by-name cache read uses: the channel open under that name, never opened here.
    unsigned int cacheHandle(const char* pv);
    /// Monitor-served channel under GET_FROM_CACHE: true when every value monitor delivers time
    /// stamps, so the cache can answer; prints the notice for each one that does not.
    /// `emptyServes` answers for a list that came back empty (a race with a monitor stop).
    bool monitorsServeTime(unsigned int handle, int line, const char* signature, const char* attempt,
                           bool emptyServes);
    /// The single-channel request diagnostic: location, signature with handle and name, the
    /// "has status = " line when asked, the status report.
    void reportRequest(int line, const char* signature, unsigned int handle, int s, bool withStatusLine);
    /// The end of a single get after its issue: the status into the record, a failure reported.
    int closeGet(unsigned int handle, int s);
    /// The single path's steps of the many-channel get on this facade (see RequestBatch::get).
    class ManyGetSteps final : public RequestBatch::GetSteps {
    public:
        explicit ManyGetSteps(ZELK& z) : zelk(z) {}
        int single(unsigned int handle, bool& replaces) override;
        int refused(unsigned int handle, int c) override;
        void readBack(unsigned int handle, PVDataHolder& pvd) override;
        void storeStatus(unsigned int handle, int s) override;

    private:
        ZELK& zelk;
    };
    /// The steps of the many-channel cached read into value records (see RequestBatch::readCache).
    class ManyCacheSteps final : public RequestBatch::CacheSteps {
    public:
        ManyCacheSteps(ZELK& z, const unsigned int* h, PVDataHolder* p) : zelk(z), handles(h), pvdArray(p) {}
        bool readHeld(zelkConduit_set_by_handle::iterator it, unsigned int i, int& s, bool& names) override;
        bool single(unsigned int i, int& s) override;

    private:
        ZELK& zelk;
        const unsigned int* handles;
        PVDataHolder* pvdArray;
    };
    /// The many-channel requests' unit; kept, so its slots' capacity is reused.
    RequestBatch requestBatch;
    /// The facade's own write of a value record through its converters.
    int putFromRecord(unsigned int handle, PVDataHolder& pvd, chtype putType);

    template <typename T>
    int typedRead(Instant<T>& engine, chtype plain, unsigned int handle, T* val, dbr_short_t& alarmStatus,
                  dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs);
    template <typename T>
    int typedReadOne(Instant<T>& engine, chtype plain, unsigned int handle, T& val, dbr_short_t& alarmStatus,
                     dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs, bool checkHandle);
    template <typename T>
    int typedWriteOne(Instant<T>& engine, chtype plain, unsigned int handle, const T& val, bool checkHandle);
    int readStrings(unsigned int handle, std::string* valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                    epicsTimeStamp& ts, Outputs outputs);
    /// `byName`: no unknown-handle test (the open found it) and a failed read empties the string.
    int readStringOne(unsigned int handle, std::string& valStr, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                      epicsTimeStamp& ts, Outputs outputs, bool byName);
    int writeText(unsigned int handle, const char* text, std::size_t length, bool checkHandle);
    /// Elements of `room` at most from a read through the native type's engine into `val`.
    int readLongLong(unsigned int handle, long long* val, unsigned int room, dbr_short_t& alarmStatus,
                     dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs);
    int readLongLongOne(unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                        epicsTimeStamp& ts, Outputs outputs, bool checkHandle);
    int writeLongLongOne(unsigned int handle, long long val, bool checkHandle);
    int supplement(const std::vector<unsigned int>& handles, bool wholeRegistry);
    /// One element of a description channel as text; `desc` is left as it was when it fails.
    void readDescription(unsigned int handle, std::string& desc);
    /// ca_flush_io only where a context exists: any channel-access call would otherwise make an
    /// implicit non-preemptive context on this thread.
    static void flushIfContext();

    // group helpers (zelkGroup)
    enum class SGDirection {
        GET,  // synchronous-group get: policy channelTimeoutPolicySGGet
        PUT   // synchronous-group put: policy channelTimeoutPolicySGPut
    };
    /// A copy of the open group (its arrays are the registry record's); false when none.
    static bool openGroup(unsigned int groupHandle, ConduitGroup& g);
    /// The members to work on: the smaller of the two counts, after the mismatch lines.
    static unsigned int memberCount(const ConduitGroup& g, const PVGroup& pvgroup, int line, const char* signature);
    void reportInvalidMember(int line, const char* signature, unsigned int handle, unsigned int i);
    /// The open group's get or put again, from its current record (its timeouts may have changed).
    static int runGroup(unsigned int groupHandle, SGDirection d);
    /// The self-governing retry of a timed-out group on the working copy of its policy.
    int retryGroup(unsigned int groupHandle, SGDirection d, int status, const char* signature);
    /// Verifies member i, sets its client count for the put (`changed` when it differs from
    /// `previous`), prepares and converts; its status (1: it takes part).
    int prepareMemberPut(unsigned int handle, PVDataHolder& m, const char* signature, unsigned int previous,
                         bool& changed, bool& badBuffer);
    /// The member's value into its record's put buffer by the converter of the put type in
    /// `m.dbrDataType`; its status (`badBuffer` for a type no converter takes).
    int convertMemberPut(unsigned int handle, PVDataHolder& m, const char* signature, bool& badBuffer);
    /// A group get's or set's per-member flags and counts, kept from call to call.
    std::vector<char> memberStarted;
    std::vector<unsigned int> memberPreviousCount;
    std::vector<char> memberCountChanged;
    /// The lines of a member whose verification refused it.
    void reportMemberRefusal(const PVDataHolder& m, const char* signature, int st);
    /// The put's preparation of the member's record, its lines on failure; the put type into
    /// `m.dbrDataType`. Its status.
    int preparePutRequest(unsigned int handle, PVDataHolder& m, const char* signature);
    /// Through the converter of the member's own value type.
    int putUnion(unsigned int handle, const PVDataHolder& m);
    /// The definition of the open group's name, or null (with the diagnostics of fetch and attach).
    PVGroup* definitionOf(unsigned int groupHandle, int line, const char* signature, int& st);
    std::vector<unsigned int> groupMonitorHandles(const ConduitGroup& g, int line, const char* signature);
    /// Attach and get with members asking for neither alarm nor time stamp.
    int groupGetPlain(unsigned int groupHandle, PVGroup& pvgroup);
    template <typename T, typename Read>
    int groupScalars(unsigned int groupHandle, std::vector<T>& valV, std::vector<int>& statusV, Read read) {
        PVGroup pvgroup;
        const int st = groupGetPlain(groupHandle, pvgroup);
        valV.reserve(valV.size() + pvgroup.npv);
        statusV.reserve(statusV.size() + pvgroup.npv);
        for (unsigned int i = 0; pvgroup.pvdata && i < pvgroup.npv; ++i) {
            valV.push_back(read(pvgroup.pvdata[i]));
            statusV.push_back(pvgroup.pvdata[i].status);
        }
        return st;
    }
    template <typename T, typename Read>
    int groupScalars(unsigned int groupHandle, T* val, int* statusArray, Read read) {
        PVGroup pvgroup;
        const int st = groupGetPlain(groupHandle, pvgroup);
        for (unsigned int i = 0; pvgroup.pvdata && i < pvgroup.npv; ++i) {
            val[i] = read(pvgroup.pvdata[i]);
            statusArray[i] = pvgroup.pvdata[i].status;
        }
        return st;
    }

    // === vector block helpers (zelkVectors, zelkCache) ==========================================
    /// Where a failed text-to-64-bit parse leaves its element, which picks the warning's tail.
    enum LongLongOmission {
        OMIT_FROM_VECTOR,    // vector forms: the element is left out
        ZERO_IN_POINTER,     // pointer forms: the element becomes 0
        ZERO_IN_ARRAY        // handle-array form: 0, and the handle's status EZELK_NO_CONVERT
    };
    /// One 40-byte slot parsed as a decimal 64-bit integer, with the warning blocks of a text
    /// that is no number (false) or that reads back differently (true, value kept).
    static bool parseLongLong(const char* slot, unsigned int index, unsigned int count, const char* signature,
                              LongLongOmission omission, long long& out);
    /// The fresh (`cached` false) or cached vector read of one channel through `engine`, each
    /// delivered element handed to `take(element, index, out)`.
    template <typename E, typename Elem, typename Take>
    int readVector(Instant<E>& engine, chtype plain, unsigned int handle, bool cached, std::vector<Elem>& out,
                   dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Take take);
    template <typename E, typename Elem, typename Take>
    int readCacheMany(Instant<E>& engine, chtype timeType, std::vector<unsigned int>& handleV,
                      std::vector<Elem>& out, std::vector<int>& statusV, std::vector<dbr_short_t>& alarmStatusV,
                      std::vector<dbr_short_t>& alarmSeverityV, std::vector<epicsTimeStamp>& tsV, Take take);
    int readLongLongVector(unsigned int handle, bool cached, std::vector<long long>& V, dbr_short_t& alarmStatus,
                           dbr_short_t& alarmSeverity, epicsTimeStamp& ts);
    /// What a one-channel vector write does with the client count it changed.
    enum CountAfterWrite {
        RESTORE_COUNT,          // put back the previous count
        KEEP_COUNT,             // leave the new count (the char write)
        RESTORE_NONZERO_COUNT   // put back the previous count unless it was 0 (the string write)
    };
    template <typename E, typename Elem, typename Fill>
    int writeVector(Instant<E>& engine, chtype type, unsigned int handle, const std::vector<Elem>& values,
                    CountAfterWrite after, Fill fill);
    template <typename E, typename Elem, typename Fill>
    int writeMany(Instant<E>& engine, chtype type, const std::vector<unsigned int>& handleV,
                  const std::vector<Elem>& values, std::vector<int>& statusV, Fill fill);
    /// At most `room` elements of the cached read into val; the result is not kept in `status`.
    int cacheLongLong(unsigned int handle, long long* val, unsigned int room, dbr_short_t& alarmStatus,
                      dbr_short_t& alarmSeverity, epicsTimeStamp& ts, Outputs outputs);
    int cacheLongLongOne(unsigned int handle, long long& val, dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity,
                         epicsTimeStamp& ts, Outputs outputs);
    // === end of the vector block helpers ========================================================
};

#endif  // ZELK_ZELK_H
