///
/// \file    requestBatch.h
/// \brief   RequestBatch: the requests over many channels in one call (the get into value records,
///          the bundled get wait, the typed set, the put wait, the cached reads), run in phases.
///
/// The phases of a batch: classify and mark in one hold of the registry lock (the positions whose
/// request needs no step that prints, asks channel access or changes a request description get
/// the single request's writes there), issue with no lock held, refusals, wait, write back in one
/// hold. Every other position takes the single request at its own position, through the steps
/// interface its caller gives (GetSteps, PutSteps, CacheSteps): the batch never has a second copy
/// of what the single request does. Repeated handles, refusals and those fallbacks are decided
/// here, once.
///
/// The rules the batch shares with the single path (prepareGetDescription, preparePutDescription,
/// verifiesGetQuietly, verifiesPutQuietly, the verification's held writes) are the request
/// engine's (granules.h); this unit only asks them.
///
/// One object serves one call at a time: its slots and scratch vectors belong to the running
/// batch and keep their capacity for the next. Records found under a hold are read without the
/// lock only while the erasure count stays (RecordPeek, global.h); a close on another thread
/// makes the batch find them again.
///
#ifndef ZELK_REQUEST_BATCH_H
#define ZELK_REQUEST_BATCH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <cadef.h>

#include "PVHolder.h"
#include "conduit.h"
#include "granules.h"
#include "helper.h"

/// How the wait of a many-channel get left a position (see RequestBatch::waitForGets).
enum class ManyGetWait : std::uint8_t {
    NO_RECORD,  // the handle has no record (none when the wait began, or closed meanwhile)
    WAITING,
    ENDED,      // the get ended or the channel dropped: its answer, taken then, is written after the wait
    TIMED_OUT   // its tries ran out: the timeout is written already; a later reply still ends it
};

/// One position of a many-channel get: what the batch's first hold found (markGets) and what its
/// wait found (waitForGets).
struct BatchGet {
    unsigned int handle = 0;
    bool fast = false;   // verified, marked and closed in the batch's hold
    bool issue = false;  // to be sent by the batch (false: a get of it is pending already)
    chid channel = nullptr;
    chtype dbrType = 0;
    unsigned long count = 0;
    unsigned int prevOffset = 0;  // the request's offset before the closing step
    // the wait: the record, read without the lock only while no record has left the registry
    // since it was found (see findGetsAgain)
    const Conduit* record = nullptr;
    ManyGetWait wait = ManyGetWait::NO_RECORD;
    int answer = 0;  // of an ENDED position: what the pass that saw its end found
    // the closing hold: the get policy's callback status (the bundle response), and whether an
    // earlier position holds the same handle
    int bundle = 0;
    bool hasBundle = false;
    bool duplicate = false;
};

/// What the verification and the preparation of a many-channel put would write (see planPut).
struct PutPlan {
    ChannelRequestMetaDataClient client;  // the client description after the verification
    bool clientChanged = false;
    ChannelRequestMetaData request;  // the put description after the preparation
    bool requestChanged = false;
};

/// One position of a many-channel put whose request the batch makes itself (see markPut).
struct BatchPut {
    unsigned int handle = 0;
    bool fast = false;        // verified, prepared, filled and marked in the batch's hold
    bool earlyFlush = false;  // a put of the channel was pending at the mark
    chid channel = nullptr;
    chtype dbrType = 0;
    std::string name;  // the channel's name, taken only for the early flush's lines
    union {
        dbr_double_t d;
        char bytes[MAX_STRING_SIZE];
    } value = {};  // the one element sent: the put buffer may be regrown while the put is issued
};

/// The status a multi-handle call returns: the first failure it notes, unless one is set outright.
struct FirstFailure {
    int overall = IZELK_NORMAL;
    bool isGood = true;
    void note(int s) {
        if (s != IZELK_NORMAL && isGood) {
            overall = s;
            isGood = false;
        }
    }
};

class RequestBatch {
public:
    /// What a many-channel get leaves to the single path, at the position it belongs to.
    class GetSteps {
    public:
        /// The single non-blocking get of the handle (with the single get's checks and lines);
        /// `replaces`: the result becomes the call's status outright instead of being noted.
        virtual int single(unsigned int handle, bool& replaces) = 0;
        /// The single get's end after channel access refused the batch's issue.
        virtual int refused(unsigned int handle, int c) = 0;
        /// After the wait, the single read of the cache into pvd (and its reset on failure).
        virtual void readBack(unsigned int handle, PVDataHolder& pvd) = 0;
        /// The record's status as the single get stores it.
        virtual void storeStatus(unsigned int handle, int s) = 0;

    protected:
        ~GetSteps() = default;
    };

    /// What a many-channel set leaves to its typed engine: the value's conversion, and the single
    /// set at the positions the batch does not take.
    class PutSteps {
    public:
        /// Under the hold: whether the value of position i goes into the one-element put that
        /// `request` describes with no line.
        virtual bool convertsQuietly(const Conduit& c, const ChannelRequestMetaData& request, unsigned int i) = 0;
        /// Under the hold, after the mark: the value of position i into the record's put buffer.
        virtual void fill(const Conduit& c, unsigned int i) = 0;
        /// The single set of position i, non-blocking, sent by the batch's one flush.
        virtual int single(unsigned int i) = 0;

    protected:
        ~PutSteps() = default;
    };

    /// What a many-channel cached read leaves to its caller: a position's read inside the
    /// batch's hold, and the single read.
    class CacheSteps {
    public:
        /// Under the hold: the read of position i from its record `it` with the single read's
        /// writes, when that read neither waits, prints nor asks channel access; false (nothing
        /// written) leaves the position to `single`. `s`: the position's status; `names`: the
        /// record's names are copied into the position's value record, in the same hold.
        virtual bool readHeld(zelkConduit_set_by_handle::iterator it, unsigned int i, int& s, bool& names) = 0;
        /// The single read of position i (a handle without a record too); false ends the call,
        /// `s` its status.
        virtual bool single(unsigned int i, int& s) = 0;

    protected:
        ~CacheSteps() = default;
    };

    RequestBatch() = default;
    RequestBatch(const RequestBatch&) = delete;
    RequestBatch& operator=(const RequestBatch&) = delete;

    /// The many-channel get into value records: the records' names and data in pvd, one status
    /// per position; the first failure of the positions (or the one an unknown handle sets), else
    /// the wait's EZELK_TIMEOUT, else IZELK_NORMAL. `granules` is the caller's request engine, whose
    /// verification the write-back uses.
    int get(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, Granules& granules, GetSteps& steps);
    /// The same get, each position's element 0, types, status and states into first[i]
    /// (FirstElement) in place of a value record: no names, nothing else of the record. The
    /// requests, waits, statuses, lines and the records' contents are the get's above.
    int get(const unsigned int* handles, unsigned int n, FirstElement* first, Granules& granules, GetSteps& steps);

    /// The bundled wait for the gets of the handles (issued before): flushes once, waits, and
    /// gives each distinct known handle its get policy's callback status; a repeated handle's
    /// lines follow the wait. EZELK_TIMEOUT when a get was left timed out, else IZELK_NORMAL.
    int waitForBundledGets(const unsigned int* handles, unsigned int n, std::map<unsigned int, int>& bundleResponse);

    /// The many-channel set of one element of dbrType per position: the positions whose put needs
    /// no step that prints are verified, prepared, filled and marked in one hold and sent with no
    /// lock held; a handle's later positions and every other one take the single set at their
    /// position. One status per position into statusArray, one flush at the end; the first failure.
    int set(const unsigned int* handles, unsigned int n, chtype dbrType, int* statusArray, Granules& granules,
            PutSteps& steps);

    /// The many-channel cached read: runs of positions read in one hold each (when `inHolds`),
    /// the single read at a position the hold leaves, in position order. With `names`, the names
    /// of a record read in a hold are copied into names[i] in that hold, right after its data:
    /// one pass over records and holders. The first status other than 1 of the positions, or
    /// what a single read that ends the call gives.
    int readCache(const unsigned int* handles, unsigned int n, PVDataHolder* names, bool inHolds, CacheSteps& steps);

    /// The wait for the puts of the handles (issued before): one hold finds every handle's put;
    /// those still pending are waited for one after the other, each with its own timeout and
    /// clock; a last hold takes each put's answer (takePutAnswer). The first failure, or
    /// EZELK_INVALID_HANDLE when a handle has no record. `granules` is the caller's request
    /// engine, whose single put wait each position takes.
    int waitForPuts(const unsigned int* handles, unsigned int n, Granules& granules);

private:
    /// The positions that may repeat an earlier one, counted once per batch (an open-addressing
    /// set of handles, cleared per batch).
    class HandleSet {
    public:
        void reset(std::size_t n);
        /// Whether the handle is new to the set (it is in the set afterwards).
        bool insert(unsigned int handle);

    private:
        std::vector<unsigned long long> slots;  // handle plus one; 0 is free
    };

    // --- get phases --------------------------------------------------------------------------
    /// In one hold: for each handle whose get needs no step that prints, asks channel access or
    /// changes a request description (a connected, readable channel with the default get
    /// callback, already in the time class, with a client description its verification keeps, a
    /// count its preparation keeps and no value monitor that may serve it), the writes of the
    /// single get's verification, its pending mark and its closing step, in position order. The
    /// others (`fast` false) are left to the single get.
    void markGets(const unsigned int* handles, unsigned int n);
    /// The issue-failed write of a batch get that channel access refused, its old offset back.
    static void refuseGet(const BatchGet& slot, int c);
    /// The wait over `slots` (their handles set): the lock is held only to find the records at
    /// the start, to take the answers of the gets a pass saw end (one hold per pass) and for a
    /// get whose deadline passed. Each position's `record` and `wait` tell how it ended; the
    /// `answer` of an ENDED one is written in the closing hold (answerGet). When `names` is
    /// given, the found records' names are copied into it while the first replies travel.
    /// EZELK_TIMEOUT when a position was left timed out, else IZELK_NORMAL.
    int waitForGets(std::vector<BatchGet>& slots, PVDataHolder* names);
    /// Under the hold: when a record has left the registry since the wait found them, each
    /// position's record found again, a position whose handle has none made NO_RECORD.
    void findGetsAgain(std::vector<BatchGet>& slots);
    /// Under the hold: the answer of an ENDED position into its record's get policy.
    static void answerGet(const BatchGet& slot);
    /// Under the hold: marks the positions whose handle an earlier position holds; whether any.
    bool markDuplicateGets();
    /// The closing of the get after its wait: answers, bundle response and the data of the
    /// records that are connected and readable in one hold, the repeated handles' lines, then
    /// the single cache read at the other positions.
    /// Into value records (pvd) or first elements (first), whichever is given.
    void writeBack(const unsigned int* handles, PVDataHolder* pvd, FirstElement* first, Granules& granules,
                   GetSteps& steps);
    /// Both gets: into value records or into first elements, the other null.
    int runGet(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, FirstElement* first,
               Granules& granules, GetSteps& steps);

    // --- put-wait phases -------------------------------------------------------------------------
    /// Under the registry lock: the status of the record's last put when its completion came from
    /// the server and was not yet answered (a refusal is then marked answered), else 1.
    static int takePutAnswer(const Conduit& record);

    // --- put phases --------------------------------------------------------------------------
    /// Under the hold: whether the put of one element of dbrType to record c, as the many-channel
    /// set makes it (non-blocking, flushed by the batch, an array channel's client count narrowed
    /// to one for the preparation and put back after it), needs no step that prints, asks channel
    /// access, fails before the issue or leaves a policy or client count other than it found: a
    /// connected, writable channel under the default put callback (or none), with request kinds
    /// its policy switch stores quietly, and a one-element put description after the
    /// preparation. What its verification and preparation would write goes into plan.
    bool planPut(const Conduit& c, chtype dbrType, PutPlan& plan) const;
    /// Under the hold, for a planned position: the writes of the verification and the
    /// preparation, the early-flush check, the pending mark and the record's status 1 (before
    /// the issue, so a failed completion's status is not overwritten); the slot gets the channel
    /// and the put's type.
    static void markPut(const Conduit& c, const PutPlan& plan, BatchPut& slot);

    std::vector<BatchGet> gets;          // the running get's positions
    std::vector<unsigned int> refusals;  // handles whose batch issue channel access refused
    std::vector<unsigned int> readLater;  // positions left to the single cache read
    std::vector<BatchPut> puts;          // the running set's positions
    /// What the running put wait found of each handle's put in its first hold.
    struct PutState {
        bool known = false;
        bool pending = false;  // the put was still in flight when the wait began
        double timeout = 0;
        int answer = IZELK_NORMAL;
        WatchedRecord record;  // the registry's record, polled without the lock while it is there
    };
    std::vector<PutState> putStates;
    HandleSet handleSet;
    Helper helper;
    unsigned long seen = 0;                      // the erasure count when the wait last found its records
    std::vector<const Conduit*> pendingRecords;  // a pass's pending records, to count them once each
};

#endif  // ZELK_REQUEST_BATCH_H
