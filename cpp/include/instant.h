///
/// \file    instant.h
/// \brief   Instant<T>: the typed single-channel request engine: typed get, cached reads (one
///          channel and arrays of handles), typed set (one channel and a batch flushed once),
///          set-and-get and set-and-match, for T = dbr_string_t, short, float, unsigned short,
///          unsigned char, int and double.
///
/// Every operation takes a DBR type beside the caller's array; its value type (the DBR type
/// modulo 7) must be T's own (dbr_string_t 0, short 1, float 2, unsigned short 3, unsigned char 4,
/// int 5, double 6), since the array is handed to the converter of that value type. Any other
/// type, or one outside the plain, alarm and time classes (0 to 20; 0 to 6 for sets), is refused
/// with EZELK_INVALID_SWITCH_CASE and nothing is written.
///
/// An engine keeps working copies of record sub-records while an operation runs, so it serves
/// one call at a time. Construction and destruction touch no channel, registry or lock.
///
/// The definitions live in instant.cpp, instantiated there for the seven element types.
///
#ifndef ZELK_INSTANT_H
#define ZELK_INSTANT_H

#include <vector>

#include <cadef.h>
#include <db_access.h>

#include "conduit.h"
#include "granules.h"
#include "handleHelper.h"
#include "policies.h"
#include "policyHelper.h"
#include "requestBatch.h"
#include "transpose.h"
#include "zelkStatus.h"

/// Poll interval of set-and-match (microseconds) and the interval of its progress reports (s).
const unsigned int SET_AND_MATCH_POLL_MICROSECONDS = 20;
const double SET_AND_MATCH_REPORT_INTERVAL = 1.0;

template <typename T>
class Instant {
public:
    Instant();
    ~Instant();
    Instant(const Instant&) = delete;
    Instant& operator=(const Instant&) = delete;

    // --- typed get -----------------------------------------------------------------------------
    /// A fresh get into _val (room for the channel's client element count), or the cached read
    /// when a value monitor serves the channel under GET_FROM_CACHE.
    int get(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
            dbr_short_t& alarmSeverity, epicsTimeStamp& ts);

    // --- cached reads ----------------------------------------------------------------------------
    /// The record's cache element count of elements (1 for a scalar channel), under the channel's
    /// cache-wait policy; no request goes to the server.
    int getCache(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                 dbr_short_t& alarmSeverity, epicsTimeStamp& ts);
    int getCache(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                 dbr_short_t& alarmSeverity) {
        epicsTimeStamp ts;
        return getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts);
    }
    int getCache(const unsigned int _handle, const chtype _dbrType, T* _val) {
        dbr_short_t alarmStatus;
        dbr_short_t alarmSeverity;
        epicsTimeStamp ts;
        return getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts);
    }
    /// One element per handle (val[i] from handleArray[i]), each with its own status, alarm and
    /// stamp (written where _dbrType carries them). The first status other than 1, or
    /// IZELK_WAITING_FOR_PREV_CALLBACK when the wait for an array channel failed (the entries of
    /// that handle and the later ones are then not written).
    int getCache(const unsigned int* handleArray, const unsigned int nelem, const chtype _dbrType, T* val,
                 int* statusArray, dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity, epicsTimeStamp* ts);

    // --- typed set -------------------------------------------------------------------------------
    /// Writes _val (the put's element count of T) under the channel's put policy.
    int set(const unsigned int _handle, const chtype _dbrType, const T* _val);
    /// One value per handle, each put queued without waiting; one flush for the batch. Each
    /// channel's put policy and client element count are as before afterwards.
    int set(const unsigned int* handleArray, const unsigned int nelem, const chtype _dbrType, const T* val,
            int* statusArray);

    // --- set-and-get, set-and-match ------------------------------------------------------------
    /// Numeric engines: writes one element and reads it back; IZELK_SET_AND_GET_MISMATCH when the
    /// value read differs (a NaN matches nothing).
    int setAndGet(const unsigned int handleSet, const chtype dbrType, T valSet, T& valGet);
    /// String engine: the trimmed text is written and read back; texts that differ are compared
    /// as numbers, or a state name read back against the index written.
    int setAndGetDbrString(const unsigned int handleSet, const char* valSet, dbr_string_t& valGet);
    /// Numeric engines: sets each channel of handleSet and waits until each readback of
    /// handleMatch lies within tolerance of its partner's value, or timeout (s) has passed.
    int setAndMatchMany(std::vector<unsigned int> handleSet, const chtype dbrType, std::vector<T> valSet,
                        std::vector<unsigned int> handleMatch, T tolerance, double timeout, bool printFlag);

    // --- client requests -------------------------------------------------------------------------
    /// Get side: the record's data into _val by the converter of _dbrType's value type; alarm and
    /// stamp by its class (-1, -1 and zero where it carries none).
    int clientRequests(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                       dbr_short_t& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest);
    /// Put side: _val into the record's put buffer; the result is also kept in `status`.
    int clientRequests(const unsigned int _handle, const chtype _dbrType, const T* _val);

private:
    Transpose<dbr_string_t> renderString;
    Transpose<dbr_short_t> renderShort;
    Transpose<dbr_float_t> renderFloat;
    Transpose<dbr_enum_t> renderEnum;
    Transpose<dbr_char_t> renderChar;
    Transpose<dbr_long_t> renderLong;
    Transpose<dbr_double_t> renderDouble;
    ZELKStatus zelkStatus;
    Granules zelkGranules;
    PolicyHelper policyHelper;
    HandleHelper helper;
    Conduit cc;
    ChannelTimeoutPolicy channelTimeoutPolicyGet;
    ChannelRequestPolicy channelRequestPolicyGet;
    ChannelRequestStatus channelRequestStatusGet;
    ChannelRequestDataTypePolicy channelRequestDataTypePolicy;
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    bool useHandleHelper = true;
    int status = IZELK_NORMAL;

    /// The get side of clientRequests writing at most maxElements into _val; from the record
    /// `held` (numeric engines, under the caller's hold of the lock) when it is given.
    int readInto(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                 dbr_short_t& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest, unsigned int maxElements,
                 const Conduit* held = nullptr);
    /// The converter of T (a numeric engine's).
    Transpose<T>& numericRender();
    /// The cached read of one channel writing at most maxElements into _val.
    int getCacheBounded(const unsigned int _handle, const chtype _dbrType, T* _val, dbr_short_t& alarmStatus,
                        dbr_short_t& alarmSeverity, epicsTimeStamp& ts, unsigned int maxElements);
    /// Whether the cached reads wait for the record's pending get (copies its request status).
    bool mustWaitForPendingGet(const unsigned int _handle);
    /// Waits for a pending get of the channel with the self-governing retries of the get timeout
    /// policy, the retry lines opened by the location line (line, signature); IZELK_NORMAL or the
    /// failed wait's status.
    int waitForPendingGet(const unsigned int _handle, int line, const char* signature);
    /// A failed wait: the get is finished with the wait's status, which also becomes the record's.
    void finishFailedWait(const unsigned int _handle, int waitStatus);
    /// The final status store of get and set, by the path useHandleHelper chooses.
    void storeStatus(const unsigned int _handle, int s);

    /// One position of the many-channel set as the single set makes it: non-blocking with the
    /// caller's flush, one element, the policy and client count put back afterwards.
    int setOneOfMany(const unsigned int _handle, const chtype _dbrType, const T* _val);
    /// The many-channel set of a numeric engine through the batch (RequestBatch::set), with the
    /// engine's converter and setOneOfMany as its steps.
    int setInBatch(const unsigned int* handleArray, const unsigned int nelem, const chtype _dbrType, const T* val,
                   int* statusArray);
    /// The cached read of a scalar channel without a check or a wait, its single read's writes
    /// made in place under the caller's hold of the lock; false (nothing done) for any other
    /// position, whose read may print, wait or change the cache count.
    bool getCacheHeld(const Conduit& c, const unsigned int _handle, const chtype _dbrType, T* _val, int& s,
                      dbr_short_t& alarmStatus, dbr_short_t& alarmSeverity, epicsTimeStamp& ts);

    /// The typed steps of a many-channel cached read (see RequestBatch::CacheSteps): one element
    /// per position, with its status, alarm and stamp where the type carries them.
    class ManyCacheSteps final : public RequestBatch::CacheSteps {
    public:
        ManyCacheSteps(Instant& e, const unsigned int* h, chtype t, T* v, int* st, dbr_short_t* as,
                       dbr_short_t* sev, epicsTimeStamp* stamps)
            : engine(e), handles(h), dbrType(t), val(v), statusArray(st), alarmStatus(as), alarmSeverity(sev),
              ts(stamps) {}
        bool readHeld(zelkConduit_set_by_handle::iterator it, unsigned int i, int& s, bool& names) override;
        /// The single read of one element; an array channel's count is narrowed to one around it,
        /// after its pending get is waited for (a failed wait ends the call with 704).
        bool single(unsigned int i, int& s) override;

    private:
        void keep(unsigned int i, int s, dbr_short_t as, dbr_short_t sev, const epicsTimeStamp& stamp);
        Instant& engine;
        const unsigned int* handles;
        chtype dbrType;
        T* val;
        int* statusArray;
        dbr_short_t* alarmStatus;
        dbr_short_t* alarmSeverity;
        epicsTimeStamp* ts;
        HandleHelper callHelper;  // starts with its invalid-handle messages off
    };

    /// The typed steps of a many-channel set (see RequestBatch::PutSteps).
    class ManySetSteps final : public RequestBatch::PutSteps {
    public:
        ManySetSteps(Instant& e, const unsigned int* h, chtype t, const T* v)
            : engine(e), handles(h), dbrType(t), val(v) {}
        bool convertsQuietly(const Conduit& c, const ChannelRequestMetaData& request, unsigned int i) override;
        void fill(const Conduit& c, unsigned int i) override;
        int single(unsigned int i) override;

    private:
        Instant& engine;
        const unsigned int* handles;
        chtype dbrType;
        const T* val;
    };
    RequestBatch requestBatch;  // the many-channel requests' unit, its capacity reused
};

#endif  // ZELK_INSTANT_H
