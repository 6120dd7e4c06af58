///
/// \file    zelkInfo.cpp
/// \brief   The facade's reads that do more than pick an engine: the description supplement
///          through temporary companion channels, the one-call channel information snapshot, and
///          char waveforms read as text (fresh and cached).
///
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "global.h"
#include "zelk.h"
#include "zelkBounds.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "zelk";
const char* const kSupplementAll = "ZELK::supplementHandles()";
const char* const kSupplementGiven = "ZELK::supplementHandlesV(std::vector<unsigned int>)";
const char* const kDescField = "DESC";
const char* const kSeparator =
    "//-----------------------------------------------------------------------------------------------//";

// The caller passes its own __LINE__, because the macro expands where it is written; expanded in
// here it would give the same line for each report.
void location(int line, const char* signature) { zelkPositionLine(kUnit, "//", line, signature); }

/// The channel's name before its first ".", the whole name when it has none.
std::string baseName(const std::string& pv) { return pv.substr(0, pv.find('.')); }

/// The companion channel of a description, or "" when that name would not fit a channel name
/// (a cut name could name another channel).
std::string descriptionChannel(const std::string& pv) {
    // The field is cut before the new one is added, so "X:Y" and "X:Y.VAL" both lead to
    // "X:Y.DESC".
    const std::string name = baseName(pv) + "." + kDescField;
    // The comparison is strict, so a name of exactly PVNAME_SIZE characters is refused too.
    // Callers test for the empty string and then leave the description out.
    return name.size() < PVNAME_SIZE ? name : std::string();
}

}  // namespace

// ca_flush_io creates a Channel Access context when the calling thread has none. The check keeps a
// mere flush from having that side effect.
void ZELK::flushIfContext() {
    if (ca_current_context() != nullptr) {
        ca_flush_io();
    }
}

// --- description supplement ----------------------------------------------------------------------

int ZELK::supplementHandles() {
    std::vector<unsigned int> all;
    {
        // The lock covers only the copying of the handles. It is released before supplement()
        // starts, which sleeps and waits on the network; a handle that disappears in between is
        // caught there by readRecord.
        RegistryLock lock;
        for (const Conduit& c : cs.get<by_handle>()) {
            all.push_back(c.handle);
        }
    }
    return supplement(all, true);
}

int ZELK::supplementHandlesV(std::vector<unsigned int> handles) { return supplement(handles, false); }

// Works in three stages: choose the channels that need a description, open and read their
// companions as one batch, then copy each description into the record of its channel. With
// wholeRegistry set, it polls channels whose status is not normal, skips those still in error and
// prints more; with given handles it reports such a status and carries on. Problems with single
// handles are printed, and only a failed open changes the return value.
int ZELK::supplement(const std::vector<unsigned int>& handles, bool wholeRegistry) {
    const char* const op = wholeRegistry ? kSupplementAll : kSupplementGiven;
    struct Supplemented {
        unsigned int handle;
        std::string pv;
        std::string companion;
    };
    // Holds copies of the names, so the last loop can still look up the companion and print a
    // message when the channel's own record has gone.
    std::vector<Supplemented> chosen;
    std::vector<std::string> allPVs;
    // Two channels of one record share a companion: "X.VAL" and "X.HIGH" both add "X.DESC", which
    // the set keeps once.
    std::set<std::string> pvsToClose;  // opened by this call; each closed once

    for (const unsigned int h : handles) {
        std::string pv;
        int latest = IZELK_NORMAL;
        bool hasDesc = false;
        if (!readRecord(h, [&](const Conduit& c) {
                pv = c.pv;
                latest = c.status;
                hasDesc = c.hasDesc;
            })) {
            location(__LINE__, op);
            zelkStatus.report(EZELK_INVALID_HANDLE);
            std::cout << "Handle=" << h << " either never existed or no longer exists " << std::endl;
            continue;
        }
        if (wholeRegistry && latest != IZELK_NORMAL) {
            // the channel may still wait for its connection-time get
            int nPoll = 0;
            ZELKNUM::CallbackProgressKind progress = ZELKNUM::NOT_INITIATED;
            bool connected = false;
            // Refreshes progress, connected and latest from one visit to the record, so the three
            // belong together. If the handle has gone, they keep their former values.
            auto look = [&] {
                readRecord(h, [&](const Conduit& c) {
                    progress = c.channelRequestStatusGet.callbackProgressKind;
                    connected = c.channelRegalia.getConnectFlag();
                    latest = c.status;
                });
            };
            look();
            // Waits at most 20 times 2 ms, about 40 ms for each channel, and stops as soon as the
            // get is no longer pending. The status test below then uses the refreshed value.
            while (progress == ZELKNUM::PENDING && nPoll < 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++nPoll;
                look();
            }
            location(__LINE__, op);
            std::cout << op << " nPoll=" << nPoll << std::endl;
            if (connected && progress == ZELKNUM::PENDING) {
                std::cout << kUnit << ":" << __LINE__ << std::endl;
                std::cout << op << std::endl;
                std::cout << pv << " with handle " << h << std::endl;
                std::cout << "Value of 1 is pending, Value of 2 is complete" << std::endl;
                std::cout << "Callback PENDING for GET?:         " << progress << std::endl;
            }
        }
        // IZELK_CS_CLOSED is let through like a normal status, so such a channel is still
        // supplemented.
        if (latest != IZELK_NORMAL && latest != IZELK_CS_CLOSED) {
            if (wholeRegistry) {
                std::cout << kSeparator << std::endl;
                location(__LINE__, op);
                zelkStatus.report(latest);
                std::cout << "Handle=" << h << " pv=" << pv << " error retrieving PVCtrlHolder " << std::endl;
                std::cout << "Handle ***not*** supplemented!" << std::endl;
                std::cout << kSeparator << std::endl;
                continue;
            }
            location(__LINE__, op);
            zelkStatus.report(latest);
            std::cout << "Handle=" << h << " pv=" << pv << " error retrieving PVCtrlHolder " << std::endl;
        }
        const std::string::size_type dot = pv.find('.');
        if (dot != std::string::npos) {
            const std::string field = pv.substr(dot);
            if (wholeRegistry) {
                std::cout << "field = " << field << std::endl;
                std::cout << "pv.substr = " << baseName(pv) << std::endl;
            }
            // A description channel would be its own companion, since "X.DESC" maps to "X.DESC".
            // The search also matches longer fields that contain the word, such as ".DESC$".
            if (field.find(kDescField) != std::string::npos) {
                std::cout << "This pv is not supplemented = " << pv << std::endl;
                continue;
            }
            if (hasDesc) {
                std::cout << "This pv has already been supplemented = " << pv << std::endl;
                continue;
            }
        }
        const std::string companion = descriptionChannel(pv);
        if (companion.empty()) {
            continue;  // no companion name fits
        }
        chosen.push_back({h, pv, companion});
        // Asked before anything is opened, so 0 means that the companion is not yet open and this
        // call must close it later. A companion already open stays out of the set and survives the
        // call.
        if (handleHelper.getHandleFromPV(companion.c_str()) == 0) {
            pvsToClose.insert(companion);
        }
        allPVs.push_back(companion);
    }

    const bool savedPyZelkFlag = pyZelkFlag;
    // Shared by the failure path and the normal end, so both close the same channels and restore
    // pyZelkFlag. The two flush policies are not saved; they are left at FLUSH_AUTOMATIC and
    // WITH_POLL.
    auto closeOpened = [&] {
        // Flushing is left to the client while the channels are closed, so one flushIfContext()
        // after the loop serves the whole batch.
        channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
        channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_FLUSH_IO);
        for (const std::string& name : pvsToClose) {
            // Looked up again by name, because after a failed open some companions may have no
            // handle; those give 0 and are skipped.
            const unsigned int h = handleHelper.getHandleFromPV(name.c_str());
            if (h != 0) {
                close(h);
            }
        }
        flushIfContext();
        channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_AUTOMATIC);
        channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
        pyZelkFlag = savedPyZelkFlag;
    };

    pyZelkFlag = false;
    channelOpenPolicy.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
    channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_POLL);
    std::vector<unsigned int> allHandles;
    try {
        open(allPVs, allHandles);
    } catch (const ZELKException_open& e) {
        if (wholeRegistry) {
            openNowAndWait(2.0);
        } else {
            openNowAndWaitHandleV(allHandles, channelOpenPolicy.getTimeout());
        }
        closeOpened();  // companions opened before the failure go too
        // The exception ends here: callers get its status code, and no description has been
        // changed.
        return e.pvEx.statusCode;
    }
    if (wholeRegistry) {
        openNowAndWait(2.0);
    } else {
        openNowAndWaitHandleV(allHandles, channelOpenPolicy.getTimeout());
        // Allows up to 20 pauses of 100 ms, 2 s in all, for the initial callbacks after the open
        // wait. An empty list leaves the loop at once.
        for (int i = 0; i < 20; ++i) {
            if (allHandles.empty() || initCallbackComplete(allHandles.data(), static_cast<unsigned int>(allHandles.size()))) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // For given handles the flag is back before the get below; for the whole registry it stays
        // false until closeOpened().
        pyZelkFlag = savedPyZelkFlag;
    }

    std::vector<int> statusV;
    get(allHandles, statusV);
    std::vector<int> vRB;
    // The results of the group get and of this wait are not examined; the status of each cache
    // read below decides whether a description is used.
    waitForBundledEvents(allHandles, vRB);

    for (const Supplemented& s : chosen) {
        std::string desc;
        const int read = getCache(s.companion.c_str(), desc);
        if (wholeRegistry && read != IZELK_NORMAL) {
            location(__LINE__, op);
            std::cout << "pv=" << s.companion << " reports error: " << std::endl;
            zelkStatus.report(read);
        }
        // The channel may have been closed during the waits above, so its handle is checked again
        // before its record is changed.
        if (!isKnown(s.handle)) {
            std::cout << op << " INVALID HANDLE for " << s.pv << std::endl;
        } else if (read == IZELK_NORMAL) {
            changeRecord(s.handle, change_supplementDescription(desc));
        }
    }
    // Must follow the loop, which reads the caches of the companions by name.
    closeOpened();
    return IZELK_NORMAL;
}

// --- channel information snapshot ----------------------------------------------------------------

void ZELK::readDescription(unsigned int handle, std::string& desc) {
    // Returns the former element count, which is put back at the end. A 0 means there is nothing
    // to restore, and desc is left as it was.
    const unsigned int nelemPrevious = setNelemToOne(handle);
    if (nelemPrevious == 0) {
        return;
    }
    const std::unique_ptr<dbr_string_t[]> cell(new dbr_string_t[scratchCount(handle)]());
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    if (zelkInstantString.get(handle, DBR_STRING, cell.get(), as, asv, ts) == IZELK_NORMAL) {
        // The length is bounded by the cell size, so the text does not depend on a terminating
        // null. After a failed read desc keeps its old content.
        desc.assign(cell[0], zelkBounds::boundedLength(cell[0], MAX_STRING_SIZE));
    }
    setNelemToPrevious(handle, nelemPrevious);
}

// The return value is that of the cache read into pvd alone. A description that cannot be read
// shows only in desc, which then stays as the caller passed it.
int ZELK::getAllChannelInfo(unsigned int handle, ChannelRegalia& channelInfo, PVCtrlHolder& pvc, PVDataHolder& pvd,
                            std::string& desc) {
    HandleHelper helper;
    std::string pv;
    if (!readRecord(handle, [&](const Conduit& c) {
            channelInfo = c.channelRegalia;
            c.getPVCtrlHolder(pvc);
            pv = c.pv;
        })) {
        return EZELK_INVALID_HANDLE;
    }
    const std::string companion = descriptionChannel(pv);
    if (!companion.empty()) {
        const unsigned int found = helper.getHandleFromPV(companion.c_str());
        // A companion that is open and connected is read directly. One that is open but not
        // connected goes through open() again and is left open, while one that was not open is
        // closed after the read.
        if (found != 0 && helper.isChannelConnected(found)) {
            readDescription(found, desc);
        } else {
            unsigned int h = 0;
            open(companion.c_str(), h);  // a ZELKException_open passes to the caller
            readDescription(h, desc);
            if (found == 0) {
                close(h);  // only what this call opened
            }
        }
    }
    // The count is saved and put back around the cache read, so the handle's setting is the same
    // after the snapshot as before.
    const unsigned int saved = helper.getNelemToRetrieveFromCache(handle);
    const int s = getCache(handle, pvd);
    helper.setNelemToRetrieveFromCache(handle, saved);
    return s;
}

int ZELK::getChannelDataStore(unsigned int handle, ChannelDataStore& cds) {
    ChannelRegalia regalia;
    PVCtrlHolder pvc;
    // The data holder is sized from the handle's request count before the snapshot fills it.
    PVDataHolder pvd(handleHelper.getNelemRequest(handle));
    std::string desc;
    const int s = getAllChannelInfo(handle, regalia, pvc, pvd, desc);
    // The parts are copied whatever the status, so after an invalid handle cds holds freshly
    // constructed ones. If open() throws, these lines are not reached and cds is unchanged.
    cds.description = desc;
    cds.info = regalia;
    cds.pvd = pvd;
    cds.pvc = pvc;
    return s;
}

// --- waveform text -------------------------------------------------------------------------------

int ZELK::getWFAsString(unsigned int handle, std::string& psWF) {
    status = IZELK_NORMAL;
    unsigned int n = 0;
    chtype native = TYPENOTCONN;
    if (!readRecord(handle, [&](const Conduit& c) {
            // The smaller of the channel's own count and the client's request: 256 elements with a
            // request for 100 give 100.
            n = std::min(c.channelRegalia.nelem, c.channelRequestMetaDataClient.nelem);
            native = c.channelRegalia.dataType;
        })) {
        if (printErrorPolicy.getInvalidHandle()) {
            std::cout << kUnit << ":" << __LINE__ << std::endl;
            std::cout << "int ZELK::getWFAsString(unsigned int handle, string & psWF)" << std::endl;
            zelkStatus.report(EZELK_INVALID_HANDLE);
        }
        return EZELK_INVALID_HANDLE;
    }
    const std::unique_ptr<dbr_char_t[]> bytes(new dbr_char_t[std::max(n, scratchCount(handle))]());
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    status = zelkInstantChar.get(handle, DBR_CHAR, bytes.get(), as, asv, ts);
    psWF.clear();
    if (native == DBF_CHAR) {
        unsigned int m = 0;
        // The request count is read again after the get and capped by n, so the loop stays inside
        // the buffer. If the handle has gone meanwhile, m stays 0 and the text is empty.
        readRecord(handle, [&](const Conduit& c) { m = std::min(n, c.channelRequestMetaData.nelem); });
        for (unsigned int i = 0; i < m; ++i) {
            // Zero bytes are skipped and do not end the text: 'A', 0, 'B' gives "AB".
            if (bytes[i] != 0) {
                psWF.push_back(static_cast<char>(bytes[i]));
            }
        }
    }
    return status;
}

int ZELK::getWFAsStringCache(unsigned int handle, std::string& psWF) {
    status = IZELK_NORMAL;
    unsigned int n = 0;
    unsigned int rawCache = 1;
    chtype native = TYPENOTCONN;
    if (!readRecord(handle, [&](const Conduit& c) {
            const ChannelRequestMetaData& d = c.channelRequestMetaData;
            // signed: an offset beyond the request count must not wrap round
            const long long afterOffset = static_cast<long long>(d.nelem) - static_cast<long long>(d.offset);
            // With nelem 100, offset 90 and nelemCache 20, 10 elements remain after the offset, so
            // r is 10. With offset 120 the difference is -20, n becomes 0 and the text is empty.
            const long long r = std::min<long long>(d.nelemCache, afterOffset);
            n = r > 0 ? static_cast<unsigned int>(std::min<long long>(r, c.channelRegalia.nelem)) : 0;
            // Kept apart from n because it sizes the buffer: in the case of 20 cached elements and
            // n of 10, the buffer must still hold 20.
            rawCache = d.nelemCache;
            native = c.channelRegalia.dataType;
        })) {
        if (printErrorPolicy.getInvalidHandle()) {
            std::cout << kUnit << ":" << __LINE__ << std::endl;
            std::cout << "int ZELK::getWFAsStringCache(unsigned int handle, string & psWF)" << std::endl;
            zelkStatus.report(EZELK_INVALID_HANDLE);
        }
        return EZELK_INVALID_HANDLE;
    }
    // the cache read takes the raw cache count, whatever the bounds above say
    const std::unique_ptr<dbr_char_t[]> bytes(new dbr_char_t[std::max({n, rawCache, scratchCount(handle)})]());
    dbr_short_t as, asv;
    epicsTimeStamp ts;
    status = zelkInstantChar.getCache(handle, DBR_CHAR, bytes.get(), as, asv, ts);
    psWF.clear();
    // A channel of another native type gives an empty string, yet the status of the read is still
    // returned.
    if (native == DBF_CHAR) {
        for (unsigned int i = 0; i < n; ++i) {
            if (bytes[i] != 0) {
                psWF.push_back(static_cast<char>(bytes[i]));
            }
        }
    }
    return status;
}
