///
/// \file    conduitScratch.h
/// \brief   Scratch records to issue channel-access requests from, lent from a pool that every
///          thread shares.
///
/// The request operations of Conduit read only the handle, the channel facts and the request
/// descriptions, so a copy carrying those serves, and no record (with its status tables) is built
/// per request. The records are lent and given back rather than kept one per thread: a
/// thread_local record is destroyed when its thread ends, and under mingw-w64 that destructor runs
/// on storage already freed when a channel-access thread exits, which breaks the heap.
///
#ifndef ZELK_CONDUIT_SCRATCH_H
#define ZELK_CONDUIT_SCRATCH_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "conduit.h"

/// One lent record, given back to the pool when the lease ends. Taking and giving back hold only
/// the pool's own lock, so a lease may be filled under the registry lock.
class ConduitScratch {
public:
    ConduitScratch() = default;
    ConduitScratch(const ConduitScratch&) = delete;
    ConduitScratch& operator=(const ConduitScratch&) = delete;
    ~ConduitScratch() {
        if (record_) {
            giveBack(std::move(record_));
        }
    }

    /// The lent record (taken at the first call) holding the request facts of `from`.
    Conduit& copyOf(const Conduit& from) {
        if (!record_) {
            record_ = take();
        }
        Conduit& r = *record_;
        r.handle = from.handle;
        r.channelRegalia.channelID = from.channelRegalia.channelID;
        r.channelRegalia.dataType = from.channelRegalia.dataType;
        r.channelRegalia.nelem = from.channelRegalia.nelem;
        r.channelRequestMetaData = from.channelRequestMetaData;
        r.channelRequestMetaCtrl = from.channelRequestMetaCtrl;
        r.channelRequestMetaSTSACK = from.channelRequestMetaSTSACK;
        r.channelRequestMetaPrimitive = from.channelRequestMetaPrimitive;
        return r;
    }

private:
    /// Idle records beyond this many are freed: the pool holds about as many as run at once.
    static constexpr std::size_t IDLE_KEPT = 8;

    struct Pool {
        std::mutex mutex;
        std::vector<std::unique_ptr<Conduit>> idle;
    };
    // Never destroyed: a channel-access thread may still give a record back while the process ends.
    static Pool& pool() {
        static Pool* const p = new Pool;
        return *p;
    }
    static std::unique_ptr<Conduit> take() {
        Pool& p = pool();
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            if (!p.idle.empty()) {
                std::unique_ptr<Conduit> r = std::move(p.idle.back());
                p.idle.pop_back();
                return r;
            }
        }
        return std::unique_ptr<Conduit>(new Conduit());
    }
    static void giveBack(std::unique_ptr<Conduit> r) {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle.size() < IDLE_KEPT) {
            p.idle.push_back(std::move(r));
        }
    }

    std::unique_ptr<Conduit> record_;
};

#endif  // ZELK_CONDUIT_SCRATCH_H
