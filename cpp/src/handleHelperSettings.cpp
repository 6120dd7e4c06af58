///
/// \file    handleHelperSettings.cpp
/// \brief   HandleHelper record settings: free handles, the consistency check against channel
///          access, device/attribute split, statuses, DBR classes, monitor actions and the new-data
///          mark, element and cache counts and offsets, enumeration questions, the pulse-id buffer
///          and alarm support.
///
/// Each writer reads the fields it derives its change from and applies the change under one hold
/// of the registry lock, since channel-access threads change the same records.
///
#include <utility>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>
#include <iostream>
#include <limits>
#include <tuple>
#include <type_traits>

#include <db_access.h>

#include "handleHelper.h"
#include "zelkTestSeams.h"
#include "zelkPosition.h"

namespace {

/// The two fields setDbrTypesFromZelkDbrType writes.
bool sameTypes(const ChannelRequestMetaData& a, const ChannelRequestMetaData& b) {
    // Comparing these two is enough when both descriptions started equal and only
    // setDbrTypesFromZelkDbrType ran on one of them, which is how setZelkDbrTypeHeld uses it.
    return a.zelkDbrType == b.zelkDbrType && a.dbrDataType == b.dbrDataType;
}

}  // namespace

namespace {

const char* const kEndingBang = " either never existed or no longer exists! ";

template <typename F>
bool withRecord(zelkConduit_set::iterator& cursor, unsigned int handle, F&& use) {
    // One hold covers the lookup and everything `use` does, so a change derived from the record's
    // present values cannot be overtaken by another thread. The callback gets the iterator, not
    // the record, because cs.modify needs a position in the set.
    RegistryLock lock;
    cursor = zelkFindHandle(handle);
    if (cursor == cs.end()) {
        return false;
    }
    use(cursor);
    return true;
}

/// A change of mutable members only is made in place (no key changes, so modify's re-check of
/// every index is not needed); any other through modify.
template <typename M>
bool modifyRecord(zelkConduit_set::iterator& cursor, unsigned int handle, M&& change) {
    return withRecord(cursor, handle, [&](zelkConduit_set::iterator it) {
        // The functor's parameter type makes the choice: one that takes a non-const Conduit&
        // cannot be called with a const record and goes through modify. Declaring a functor's
        // parameter const therefore routes it to the in-place path, where the compiler lets it
        // write mutable members only.
        if constexpr (std::is_invocable_v<M&, const Conduit&>) {
            inPlace(*it, change);
        } else {
            cs.modify(it, change);
        }
    });
}

/// The record's regalia `now` with the consistency check's corrections of `seen` (the copy it
/// compared with the channel) as they stand in `fixed`: each field group is taken from `fixed`
/// only where `now` still holds what `seen` held.
ChannelRegalia mergeCorrections(const ChannelRegalia& now, const ChannelRegalia& seen, const ChannelRegalia& fixed) {
    ChannelRegalia out = now;
    // The three connection fields are compared and taken over as one group. Merged one by one, the
    // record could end up with a connect flag that contradicts its connection state.
    const auto connection = [](const ChannelRegalia& g) {
        return std::make_tuple(g.connectionState, g.zelkConnectionState, g.connectFlag);
    };
    if (connection(fixed) != connection(seen) && connection(now) == connection(seen)) {
        out.connectionState = fixed.connectionState;
        out.zelkConnectionState = fixed.zelkConnectionState;
        out.connectFlag = fixed.connectFlag;
    }
    // Suppose the check saw 10 elements and the channel says 20. If the record still holds 10 it
    // becomes 20; if an event has since written 15, the 15 stays.
    if (fixed.nelem != seen.nelem && now.nelem == seen.nelem) {
        out.nelem = fixed.nelem;
    }
    if (fixed.dataType != seen.dataType && now.dataType == seen.dataType) {
        out.dataType = fixed.dataType;
    }
    if (fixed.accessRead != seen.accessRead && now.accessRead == seen.accessRead) {
        out.accessRead = fixed.accessRead;
    }
    if (fixed.accessWrite != seen.accessWrite && now.accessWrite == seen.accessWrite) {
        out.accessWrite = fixed.accessWrite;
    }
    return out;
}

void printHandleLine(unsigned int handle) {
    std::cout << "Handle=" << handle << " either never existed or no longer exists " << std::endl;
}

/// A record change that answers 1, or reports the unknown handle and answers 1017.
template <typename M>
int modifyOrReport(zelkConduit_set::iterator& cursor, unsigned int handle, M&& change) {
    // On false the lock has already been released, so the message is printed without holding up
    // other threads.
    if (!modifyRecord(cursor, handle, std::forward<M>(change))) {
        printHandleLine(handle);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

/// Elements that lie after `offset` in a request of `nelem`; none when the offset is at or past
/// the end (never the wrap-around of the unsigned difference).
unsigned int after(unsigned int nelem, unsigned int offset) { return nelem > offset ? nelem - offset : 0; }

/// A cache read count for `target` in a description: never more than lies after its offset, and
/// at least one stored; answers what a read can really return.
unsigned int storeCacheCount(ChannelRequestMetaData& d, unsigned int target) {
    // For 10 elements, offset 7 and a target of 5, three lie after the offset: 3 is stored and 3
    // returned. With offset 12 none do: 1 is stored, because a stored count of 0 is not wanted,
    // but the answer is 0.
    const unsigned int available = after(d.getNelem(), d.getOffset());
    const unsigned int stored = available >= target ? target : available;
    d.nelemCache = stored == 0 ? 1 : stored;
    return std::min(target, available);
}

unsigned int atLeastOne(unsigned int n) { return n == 0 ? 1 : n; }

bool neverConnected(const Conduit& c) {
    // The connect flag alone would also match a channel that was connected and later dropped. The
    // status narrows it to one that has had no connection yet.
    return !c.channelRegalia.getConnectFlag() && c.status == IZELK_CS_NEVER_CONN;
}

// hasAlarmStatusSeverity compares the channel's class name with these texts exactly, case
// included. The last entry is a message and not a record type: a channel whose class name reads
// like this is still checked for alarm limits.
const char* const kAlarmClassNames[] = {"ai",  "ao",  "calc", "calcout",      "dfanout", "longin",
                                        "longout", "pid", "sel", "steppermotor", "sub", "Not Supported by Gateway"};

}  // namespace

// --- free handles ---------------------------------------------------------------------------------

unsigned int HandleHelper::getNextFreeHandle() {
    std::vector<unsigned int> handles;
    {
        RegistryLock lock;
        handles.reserve(cs.size());
        for (itcs = cs.begin(); itcs != cs.end(); ++itcs) {
            handles.push_back(itcs->handle);
        }
    }
    // Finds the first gap by walking the handles beside a counter from 1, which works because the
    // set is taken to run in ascending handle order. Handles 1, 2, 4 give 3; an empty registry
    // gives 1. The lock is already released, so the number found is not reserved.
    unsigned int candidate = 1;
    for (unsigned int h : handles) {
        if (h != candidate) {
            return candidate;
        }
        // Counting on from the largest value would wrap to 0, so the walk stops here. The answer 0
        // means that no handle is free, since candidates start at 1.
        if (h == std::numeric_limits<unsigned int>::max()) {
            printHead(__LINE__, "HandleHelper::getNextFreeHandle()");
            std::cout << "THE MAXIMUM ALLOWED NUMBER OF HANDLES HAS BEEN REACHED " << std::endl;
            std::cout << "THIS MAXIMUM VALUE IS " << std::numeric_limits<unsigned int>::max() << std::endl;
            return 0;
        }
        ++candidate;
    }
    return candidate;
}

// --- widgets ----------------------------------------------------------------------------------------

int HandleHelper::addWidget(unsigned int _handle, void* widget) {
    return modifyOrReport(itcs, _handle, change_widgetInsert(widget));
}

// As with addWidget, the result tells whether the record exists. It does not say whether the
// widget was in the list.
int HandleHelper::removeWidget(unsigned int _handle, void* widget) {
    return modifyOrReport(itcs, _handle, change_widgetErase(widget));
}

// --- consistency with channel access -------------------------------------------------------------

int HandleHelper::checkConsistency(unsigned int _handle) {
    ChannelRegalia r;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) { r = it->channelRegalia; })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::checkConsistency(unsigned int _handle)", true);
        return EZELK_INVALID_HANDLE;
    }
    // Checked before any query because the channel access calls below need a real channel id.
    const chid id = r.getChannelID();
    if (id == nullptr) {
        return EZELK_NULLCHID;
    }

    // Keeps the record as it was copied while r takes the corrections. mergeCorrections needs
    // both, to tell what the check changed from what an event changed meanwhile.
    const ChannelRegalia seen = r;

    // Not under the lock: channel access answers these from its own state, under its own lock.
    std::string corrections;
    // If the channel has dropped, the count and type are compared as well. Channel access gives 0
    // elements and TYPENOTCONN for a disconnected channel, so one run can correct the connection,
    // the count and the type together.
    if (r.getConnectionState() == CA_OP_CONN_UP) {
        if (ca_state(id) != cs_conn) {
            r.setConnectionState(CA_OP_CONN_DOWN);
            r.setZelkConnectionState(IZELK_CS_DISCONN);
            r.setConnectFlag(false);
            corrections += "CONNECT TRUE WHEN FALSE\n";
        }
        const unsigned long count = ca_element_count(id);
        if (count != r.getNelem()) {
            // Channel access counts in unsigned long, which can be wider than the record's field.
            // A count past the field's maximum is stored as that maximum, not cut to its low bits.
            r.setNelem(static_cast<unsigned int>(std::min<unsigned long>(count, std::numeric_limits<unsigned int>::max())));
            corrections += "NELEM COUNT WRONG IN HASH TABLE\n";
        }
        const chtype type = ca_field_type(id);
        if (type != r.getDataType()) {
            r.setDataType(type);
            corrections += "NATIVE DATATYPE WRONG IN HASH TABLE\n";
        }
    } else if (ca_state(id) == cs_conn) {
        // In this direction the connection fields alone are corrected. Once the record says it is
        // up, a further check takes the first branch and compares the count and type.
        r.setConnectionState(CA_OP_CONN_UP);
        r.setZelkConnectionState(IZELK_CS_CONN);
        r.setConnectFlag(true);
        corrections += "CONNECT FALSE WHEN TRUE\n";
    }
    // Reduced to 0 or 1 so that it compares directly with the stored flag. Access rights are
    // checked in either connection state.
    const unsigned short readAccess = ca_read_access(id) ? 1 : 0;
    if (readAccess != r.getAccessRead()) {
        r.setAccessRead(readAccess);
        corrections += "READ ACCESS WRONG IN HASH TABLE\n";
    }
    const unsigned short writeAccess = ca_write_access(id) ? 1 : 0;
    if (writeAccess != r.getAccessWrite()) {
        r.setAccessWrite(writeAccess);
        corrections += "WRITE ACCESS WRONG IN HASH TABLE\n";
    }
    if (corrections.empty()) {
        return ECA_NORMAL;
    }
    zelkPositionLine("handleHelper", "/", __LINE__, "HandleHelper::checkConsistency(unsigned int _handle)");
    std::cout << "Following Corrections Made:" << std::endl;
    std::cout << corrections << std::endl;
    // Called at the point where the corrections are complete but not yet written, with the lock
    // free. Moving it past the write-back would take it out of the gap that mergeCorrections
    // exists for.
    zelkTestSeams::inConsistencyCheckWindow(_handle);
    // The queries ran without the lock, so a connection, access-rights or class-name event may
    // have written the record since it was copied: its word is the newer one. Only the fields
    // corrected go back, each where the record still holds what the correction was made from.
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            cs.modify(it, change_channelRegalia(mergeCorrections(it->channelRegalia, seen, r)));
        })) {
        // The record was removed while the queries ran, so there is nothing left to correct.
        return EZELK_INVALID_HANDLE;
    }
    // Returned whenever a difference was seen, even if events have meanwhile changed the fields
    // concerned and mergeCorrections kept the record's newer values.
    return EZELK_INCONSISTENT_CONTAINER_CORRECTED;
}

// Checks the handles one after another without a hold over the whole run. The result is the last
// one that was not ECA_NORMAL, so an earlier EZELK_NULLCHID is replaced by a later correction
// code, and a handle closed since the listing counts as invalid.
int HandleHelper::checkConsistency() {
    int result = ECA_NORMAL;
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    getHandles(handles, names);
    for (unsigned int h : handles) {
        const int s = checkConsistency(h);
        if (s != ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

// --- names, statuses, alarm ---------------------------------------------------------------------------

int HandleHelper::setChannelDeviceAttribute(unsigned int _handle, std::string deliminator) {
    // The name is read and the split written under one hold, so the stored device and attribute
    // match the pv of that moment.
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            ChannelDeviceAttribute split;
            split.init(it->pv, deliminator);  // no delimiter character: device and attribute empty
            cs.modify(it, change_channelDeviceAttribute(split));
        })) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::setChannelDeviceAttribute(unsigned int _handle, std::string deliminator)",
                            true);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

int HandleHelper::setChannelDeviceAttribute(std::string deliminator) {
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    getHandles(handles, names);
    int result = ECA_NORMAL;
    for (unsigned int h : handles) {
        const int s = setChannelDeviceAttribute(h, deliminator);
        // Keeps the first failure, where checkConsistency() keeps the last. The loop goes on
        // either way, so the remaining records are still split.
        if (s != ECA_NORMAL && result == ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

int HandleHelper::modifyHandleIndexStatus(unsigned int _handle, long status) {
    return modifyOrReport(itcs, _handle, change_status(static_cast<int>(status)));
}

int HandleHelper::modifyChannelTimeoutPolicyGet(unsigned int _handle, ChannelTimeoutPolicy ctp) {
    return modifyOrReport(itcs, _handle, change_channelTimeoutPolicyGet(ctp));
}

int HandleHelper::modifyChannelRequestStatusGet(unsigned int _handle, ChannelRequestStatus crs) {
    return modifyOrReport(itcs, _handle, change_channelRequestStatusGet(crs));
}

// The description is passed on as given. The limits that setNelem and setOffset derive from the
// native count are not applied in this method, so the caller must supply a count and offset that
// fit the channel.
int HandleHelper::modifyChannelRequestMetaDataClient(unsigned int _handle, ChannelRequestMetaDataClient crmdc) {
    return modifyOrReport(itcs, _handle, change_channelRequestMetaDataClient(crmdc));
}

int HandleHelper::setSTS(unsigned int _handle, dbr_short_t alarmStatus, dbr_short_t alarmSeverity, epicsTimeStamp ts) {
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            // Three changes under one hold: a reader that takes the lock sees either the old
            // status, severity and time or the new ones, not a mixture.
            cs.modify(it, change_alarmStatus(alarmStatus));
            cs.modify(it, change_alarmSeverity(alarmSeverity));
            cs.modify(it, change_epicsTimeStamp(ts));
        })) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::setSTS(unsigned int _handle, dbr_short_t a, dbr_short_t s, epicsTimeStamp ets)",
                            true);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

// --- DBR class of value gets ---------------------------------------------------------------------------

void HandleHelper::setZelkDbrTypeHeld(const Conduit& c, ZELKNUM::DBR_TYPE cdt, ChannelRequestMetaDataClient& client,
                                      ChannelRequestMetaData& request) {
    // The caller must already hold the registry lock, since the record is read and changed without
    // taking it. client and request are outputs: they end up as copies of the record's
    // descriptions with the new class set, whether or not a write was needed.
    client = c.channelRequestMetaDataClient;
    request = c.channelRequestMetaData;
    client.setDbrTypesFromZelkDbrType(cdt);
    request.setDbrTypesFromZelkDbrType(cdt);
    // A group read sets the class of every member on every read: only a change is written.
    if (!sameTypes(client, c.channelRequestMetaDataClient)) {
        inPlace(c, change_channelRequestMetaDataClient(client));
    }
    if (!sameTypes(request, c.channelRequestMetaData)) {
        inPlace(c, change_channelRequestMetaData(request));
    }
}

int HandleHelper::setZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE cdt) {
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            // Passes the helper's own members as the outputs, so they describe this handle after
            // the call.
            setZelkDbrTypeHeld(*it, cdt, channelRequestMetaDataClient, channelRequestMetaData);
        })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::setZelkDbrType(unsigned int _handle, ZELKNUM::DBR_TYPE cdt)",
                            true);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

int HandleHelper::setZelkDbrTypeV(std::vector<unsigned int> handleV, ZELKNUM::DBR_TYPE cdt) {
    int result = ECA_NORMAL;
    for (unsigned int h : handleV) {
        // Each handle is found and changed under its own hold, so other threads may run between
        // two of them. An unknown handle is reported and makes the result an error, but the
        // remaining handles are still set.
        if (!withRecord(itcs, h, [&](zelkConduit_set::iterator it) {
                channelRequestMetaDataClient = it->channelRequestMetaDataClient;
                channelRequestMetaData = it->channelRequestMetaData;
                channelRequestMetaDataClient.setDbrTypesFromZelkDbrType(cdt);
                channelRequestMetaData.setDbrTypesFromZelkDbrType(cdt);
                cs.modify(it, change_channelRequestMetaDataClient(channelRequestMetaDataClient));
                cs.modify(it, change_channelRequestMetaData(channelRequestMetaData));
            })) {
            reportInvalidHandle(h, __LINE__, "HandleHelper::setZelkDbrType(vector<unsigned int> _handle, ZELKNUM::DBR_TYPE cdt)",
                                true);
            result = EZELK_INVALID_HANDLE;
        }
    }
    return result;
}

// --- monitor actions and the new-data mark ---------------------------------------------------------------

int HandleHelper::addMonitorAction(unsigned int _handle, std::string action) {
    return modifyOrReport(itcs, _handle, change_monitorAction(action));
}

int HandleHelper::eraseMonitorAction(unsigned int _handle) {
    std::vector<std::string> actions;
    // Works from a copy because erasing changes the record's own list, and a loop over that list
    // could not go on through its own removals. An action added after the copy stays unless its
    // text equals one being erased; clearMonitorAction empties the list in one step.
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) { actions = it->monitorAction; })) {
        printHandleLine(_handle);
        return EZELK_INVALID_HANDLE;
    }
    // One erase per entry of the copy: a text listed twice goes with the first pass, and the
    // second reports it as not found.
    for (const std::string& a : actions) {
        modifyRecord(itcs, _handle, change_monitorActionErase(a));
    }
    return ECA_NORMAL;
}

int HandleHelper::clearMonitorAction(unsigned int _handle) {
    return modifyOrReport(itcs, _handle, change_monitorActionClear());
}

int HandleHelper::clearMonitorAction() {
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    getHandles(handles, names);
    int result = ECA_NORMAL;
    // A failure does not end the loop; the last one is returned. The expected cause is a handle
    // closed between the listing and its turn.
    for (unsigned int h : handles) {
        const int s = clearMonitorAction(h);
        if (s != ECA_NORMAL) {
            result = s;
        }
    }
    return result;
}

// Merges the action texts of the records into one list without repeats, in order of first
// appearance. Records listing "x", "y" and "y", "z" give x, y, z.
std::vector<std::string> HandleHelper::getMonitorAction(bool onlyIfNewData) {
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    getHandles(handles, names);
    std::vector<std::string> result;
    // The 50 is a starting capacity and not a limit; the list grows past it if there are more
    // distinct actions.
    result.reserve(std::min<std::size_t>(handles.size(), 50));
    for (unsigned int h : handles) {
        // Read and clear under one hold, so a monitor event between the two is not lost.
        withRecord(itcs, h, [&](zelkConduit_set::iterator it) {
            if (onlyIfNewData && !it->hasNewData) {
                return;
            }
            for (const std::string& a : it->monitorAction) {
                if (std::find(result.begin(), result.end(), a) == result.end()) {
                    result.push_back(a);
                }
            }
            // The mark is cleared for each record that was read, also when onlyIfNewData is false.
            // A call with false therefore uses up the marks, and a following call with true
            // returns a record's actions only after new data has set its mark again.
            cs.modify(it, change_hasNewData(false));
        });
    }
    return result;
}

int HandleHelper::updateMonitorPolicyDeltaMS(unsigned int _handle, unsigned int monitorId, unsigned short milliSeconds) {
    bool found = false;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            for (const MonitorPolicy& mp : it->mpV) {
                if (mp.getID() == monitorId) {
                    MonitorPolicy changed(mp);  // a copy keeps the id; a new description would draw one
                    changed.setNotifyDeltaMilliSeconds(milliSeconds);
                    cs.modify(it, change_monitorPolicy(changed));
                    found = true;
                    // The loop must end here: the change may have altered the vector being walked,
                    // so mp and the loop's position are not to be used again.
                    break;
                }
            }
        })) {
        reportInvalidHandle(_handle, __LINE__, nullptr, true);
        return EZELK_INVALID_HANDLE;
    }
    if (!found) {
        std::cout << "cpp/include/conduit.h" << "//" << __LINE__ << std::endl;
        std::cout << "getMonitorPolicyVector(monitor_id):  " << monitorId << " NOT FOUND! " << std::endl;
        std::cout << "Could not modify entry!" << std::endl;
        std::cout << "mpid " << monitorId << " NOT FOUND! " << std::endl;
        std::cout << "Could not modify entry!" << std::endl;
    }
    // An unknown monitor id on a known handle still answers ECA_NORMAL; the printed lines above
    // are the sign that nothing was changed.
    return ECA_NORMAL;
}

// --- element counts, cache counts and offset ----------------------------------------------------------------

unsigned int HandleHelper::setNelemHeld(const Conduit& c, unsigned int nelem, ChannelRequestMetaDataClient& client) {
    // For a channel of 100 elements, a request for 500 stores 100 and a request for 0 stores 1. A
    // native count of 0 also gives 1. The caller must hold the lock, because the native count and
    // the client description are read from the live record.
    const unsigned int stored = atLeastOne(std::min(nelem, c.channelRegalia.getNelem()));
    client = c.channelRequestMetaDataClient;
    client.nelem = stored;
    inPlace(c, change_channelRequestMetaDataClient(client));
    return stored;
}

// Returns the count actually stored, which may be less than asked. Since at least 1 is stored for
// a known handle, 0 means that the handle is unknown.
unsigned int HandleHelper::setNelem(unsigned int _handle, unsigned int nelem) {
    unsigned int stored = 0;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            stored = setNelemHeld(*it, nelem, channelRequestMetaDataClient);
        })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::setNelem(unsigned int _handle, unsigned int _nelem)", true);
        return 0;
    }
    return stored;
}

unsigned int HandleHelper::setNelem(unsigned int _handle) {
    return setNelem(_handle, std::numeric_limits<unsigned int>::max());  // the native count, 0 taken as 1
}

unsigned int HandleHelper::setNelem() {
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    getHandles(handles, names);
    unsigned int result = 1;
    for (unsigned int h : handles) {
        const unsigned int n = setNelem(h);
        // The result is the last count other than 1: stored counts 1, 8, 1, 4 give 4, and a run of
        // ones gives 1. It is a hint that some channel has several elements, not a sum or a
        // maximum.
        if (n != 1) {
            result = n;
        }
    }
    return result;
}

unsigned int HandleHelper::setNelemCtrl(unsigned int _handle, unsigned int nelem) {
    unsigned int stored = 0;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            // The control buffer adds a third limit. The smallest of the request, the native count
            // and MAX_NELEM_FOR_CTRL_BUFFER is stored, and at least 1.
            stored = atLeastOne(std::min({nelem, it->channelRegalia.getNelem(), MAX_NELEM_FOR_CTRL_BUFFER}));
            channelRequestMetaCtrlClient = it->channelRequestMetaCtrlClient;
            channelRequestMetaCtrlClient.nelem = stored;
            cs.modify(it, change_channelRequestMetaCtrlClient(channelRequestMetaCtrlClient));
        })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::setNelemCtrl(unsigned int _handle, unsigned int _nelem)",
                            true, kEndingBang);
        return 0;
    }
    return stored;
}

unsigned int HandleHelper::setNelemToRetrieveFromCache(unsigned int _handle, unsigned int nelem) {
    unsigned int answer = 0;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            // Two limits apply in turn: first the native count, then what the request description
            // leaves after its offset. With 100 native elements, 50 asked, and a request of 20 at
            // offset 5, the target is 50 and both the stored count and the answer are 15.
            const unsigned int target = atLeastOne(std::min(nelem, it->channelRegalia.getNelem()));
            channelRequestMetaData = it->channelRequestMetaData;
            answer = storeCacheCount(channelRequestMetaData, target);
            cs.modify(it, change_channelRequestMetaData(channelRequestMetaData));
        })) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::setNelemToRetrieveFromCache(unsigned int _handle, unsigned int _nelem)", true);
        return 0;
    }
    return answer;
}

unsigned int HandleHelper::setNelemToRetrieveFromCache(unsigned int _handle) {
    // The largest value means "as many as possible": the limits in the other overload bring it
    // down to what the request leaves after its offset.
    return setNelemToRetrieveFromCache(_handle, std::numeric_limits<unsigned int>::max());
}

unsigned int HandleHelper::setNelemToRetrieveFromCtrlCache(unsigned int _handle, unsigned int nelem) {
    unsigned int answer = 0;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            const unsigned int target =
                atLeastOne(std::min({nelem, it->channelRegalia.getNelem(), MAX_NELEM_FOR_CTRL_BUFFER}));
            channelRequestMetaCtrl = it->channelRequestMetaCtrl;
            // As with the value cache, the answer can be 0 while 1 is stored, when the control
            // description's offset is at or past its count.
            answer = storeCacheCount(channelRequestMetaCtrl, target);
            cs.modify(it, change_channelRequestMetaCtrl(channelRequestMetaCtrl));
        })) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::setNelemToRetrieveFromCtrlCache(unsigned int _handle, unsigned int _nelem)",
                            true);
        return 0;
    }
    return answer;
}

unsigned int HandleHelper::setNelemToRetrieveFromCtrlCache(unsigned int _handle) {
    // The default for control data is one element, unlike the value cache, whose default asks for
    // as many as there are.
    return setNelemToRetrieveFromCtrlCache(_handle, 1);
}

unsigned int HandleHelper::setOffset(unsigned int _handle, unsigned int offset) {
    unsigned int stored = 0;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            const unsigned int native = it->channelRegalia.getNelem();
            // The last element is the furthest a read may start; with no elements there is none,
            // and an offset kept then would point past any buffer.
            stored = native == 0 ? 0 : std::min(offset, native - 1);
            // Native count 10 and offset 25 store 9. The change goes to the client description,
            // and the request description keeps its old offset. The answer 0 can mean a stored
            // offset of 0 or an unknown handle.
            channelRequestMetaDataClient = it->channelRequestMetaDataClient;
            channelRequestMetaDataClient.offset = stored;
            cs.modify(it, change_channelRequestMetaDataClient(channelRequestMetaDataClient));
        })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::setOffset(unsigned int _handle, unsigned int _offset)",
                            true, kEndingBang);
        return 0;
    }
    return stored;
}

// --- enumeration questions ------------------------------------------------------------------------------------

namespace {

/// Reads the cached control data with one element: the cache read count is lowered for the read
/// and set back from the control request count afterwards.
int fillCtrlOneElement(HandleHelper& hh, zelkConduit_set::iterator& cursor, unsigned int handle, PVCtrlHolder& pvc) {
    // The count, the lowering, the read and the setting back take the lock separately, so another
    // thread can act between them. For that reason the function must not be seen as one atomic
    // step on the record.
    const unsigned int a = hh.getNelemRequestCtrl(handle);
    if (a > 1) {
        hh.setNelemToRetrieveFromCtrlCache(handle, 1);
    }
    // The holder gets the request count and not 1; the read is kept to one element by the cache
    // count lowered above. A count of 0 is raised to 1.
    pvc.setNelem(a == 0 ? 1 : a);
    // Stays at this value if the record disappears before the read, so the callers treat that as a
    // failed read.
    int status = EZELK_INVALID_HANDLE;
    withRecord(cursor, handle, [&](zelkConduit_set::iterator it) { status = it->getPVCtrlHolder(pvc); });
    // Set back from the request count, not from the former cache count. With a request count of 5
    // and an earlier cache count of 3, the cache count ends at 5 if the native count, the buffer
    // limit and the offset allow it.
    if (a != 1) {
        hh.setNelemToRetrieveFromCtrlCache(handle, a);
    }
    return status;
}

// The value-data twin of fillCtrlOneElement, with the same steps and the same effect on the value
// cache count: it ends up derived from the request count.
int fillDataOneElement(HandleHelper& hh, zelkConduit_set::iterator& cursor, unsigned int handle, PVDataHolder& pvd) {
    const unsigned int c = hh.getNelemRequest(handle);
    if (c > 1) {
        hh.setNelemToRetrieveFromCache(handle, 1);
    }
    pvd.setNelem(c == 0 ? 1 : c);
    int status = EZELK_INVALID_HANDLE;
    withRecord(cursor, handle, [&](zelkConduit_set::iterator it) { status = it->getPVDataHolder(pvd); });
    if (c != 1) {
        hh.setNelemToRetrieveFromCache(handle, c);
    }
    return status;
}

}  // namespace

namespace {

/// The rule of an enumeration channel, as the one-element control read tells it: a normal read
/// (any record gives one) with at least one state string in the GR/CTRL enumeration layout.
bool holdsEnumStates(const Conduit& c) {
    const chtype t = c.channelRequestMetaCtrl.dbrDataType;
    if (t != DBR_GR_ENUM && t != DBR_CTRL_ENUM) {
        return false;
    }
    // The graphic layout counts only if the channel's native type is an enumeration too.
    // DBR_CTRL_ENUM is accepted whatever the native type.
    if (c.channelRegalia.dataType != DBF_ENUM && t != DBR_CTRL_ENUM) {
        return false;
    }
    // The order matters: the buffer must exist and reach past the state strings before no_str is
    // read from it. Reading through the control member serves both types, because the graphic and
    // control enumeration layouts in db_access.h agree up to `value`.
    return c.ctrlBuffer != nullptr && c.channelRequestMetaCtrl.byteSize >= offsetof(dbr_ctrl_enum, value) &&
           c.ctrlBuffer->cenmval.no_str > 0;
}

/// The control read reports a control type outside the GR and CTRL classes unless the channel
/// was never connected or is closed.
bool controlReadComplains(const Helper& helper, const Conduit& c) {
    // These two states are let through before the type is looked at, so a channel without a
    // connection does not count as complaining over a control type it has not yet got.
    const int state = c.channelRegalia.zelkConnectionState;
    if (state == IZELK_CS_NEVER_CONN || state == IZELK_CS_CLOSED) {
        return false;
    }
    const ZELKNUM::DBR_TYPE cls = helper.convertToZELKDbrTypeClass(c.channelRequestMetaCtrl.dbrDataType);
    return cls != ZELKNUM::DBR_GR && cls != ZELKNUM::DBR_CTRL;
}

/// The control cache count as the one-element read leaves it (lowered to one, then set from the
/// control request count), written only when it changes. The caller holds the lock.
void settleCtrlCacheCount(zelkConduit_set::iterator it) {
    const unsigned int a = it->channelRequestMetaCtrl.getNelem();
    // With a request count of 1 the one-element read leaves the cache count alone, so there is
    // nothing to settle.
    if (a == 1) {
        return;
    }
    ChannelRequestMetaData d = it->channelRequestMetaCtrl;
    storeCacheCount(d, atLeastOne(std::min({a, it->channelRegalia.getNelem(), MAX_NELEM_FOR_CTRL_BUFFER})));
    // The new count is worked out on a copy and written only if it differs, which spares modify's
    // check of the indexes when many handles are asked in a row.
    if (d.nelemCache != it->channelRequestMetaCtrl.nelemCache) {
        cs.modify(it, change_channelRequestMetaCtrl(d));
    }
}

}  // namespace

bool HandleHelper::isEnum(unsigned int _handle) {
    // The empty callback makes this a test of existence. An unknown handle is reported once under
    // this method's name, before the helper calls below would report it under theirs.
    if (!withRecord(itcs, _handle, [](zelkConduit_set::iterator) {})) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::isEnum(unsigned int _handle)", true);
        return false;
    }
    PVCtrlHolder pvc;
    const int status = fillCtrlOneElement(*this, itcs, _handle, pvc);
    return status == ECA_NORMAL && pvc.getNoEnumStrings() > 0;
}

// Answers many handles under one hold of the lock and without copying into a holder. The three
// arrays need n entries each. answers[i] means something only where decided[i] is true; for the
// rest the caller asks the one-handle isEnum, which also prints what there is to report.
void HandleHelper::isEnum(const unsigned int* handles, unsigned int n, bool* answers, bool* decided) {
    // Unknown handles and complaining reads print: they are left to the one-handle question.
    const Helper helper;
    RegistryLock lock;
    for (unsigned int i = 0; i < n; ++i) {
        answers[i] = false;
        const zelkConduit_set::iterator it = zelkFindHandle(handles[i]);
        decided[i] = it != cs.end() && !controlReadComplains(helper, *it);
        if (decided[i]) {
            // Done for each decided handle, also when the answer is false, because the one-handle
            // question moves the cache count in the same way whatever it finds.
            settleCtrlCacheCount(it);
            answers[i] = holdsEnumStates(*it);
        }
    }
}

// Returns -1 for an unknown handle, a channel that has not yet connected, and a failed control
// read. The second case is silent: without a connection there is no control data, so it is sorted
// out before a read that would report an error.
int HandleHelper::getEnumFromString(unsigned int _handle, std::string enumString) {
    bool never = false;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) { never = neverConnected(*it); })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getEnumFromString(unsigned int _handle, std::string enumString)",
                            true);
        return -1;
    }
    if (never) {
        return -1;
    }
    PVCtrlHolder pvc;
    const int status = fillCtrlOneElement(*this, itcs, _handle, pvc);
    if (status != ECA_NORMAL) {
        printHead(__LINE__, "HandleHelper::getEnumFromString(unsigned int _handle, std::string enumString)");
        zelkStatus.report(status);
        std::cout << "Error for handle=" << _handle << " in (*it_handle).getPVCtrlHolder(_pvc) " << std::endl;
        return -1;
    }
    return pvc.getEnumFromString(enumString);
}

// The reverse lookup, with the same checks in the same order as getEnumFromString. An empty string
// takes the place of -1 for the three failures.
std::string HandleHelper::getStringFromEnum(unsigned int _handle, unsigned short enumValue) {
    bool never = false;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) { never = neverConnected(*it); })) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::getStringFromEnum(unsigned int _handle, unsigned short enumValue)", true);
        return std::string();
    }
    if (never) {
        return std::string();
    }
    PVCtrlHolder pvc;
    const int status = fillCtrlOneElement(*this, itcs, _handle, pvc);
    if (status != ECA_NORMAL) {
        printHead(__LINE__, "HandleHelper::getStringFromEnum(unsigned int _handle, unsigned short enumValue)");
        zelkStatus.report(status);
        std::cout << "Error for handle=" << _handle << " in (*it_handle).getPVCtrlHolder(_pvc) " << std::endl;
        return std::string();
    }
    return pvc.getStringFromEnum(enumValue);
}

std::vector<std::string> HandleHelper::getEnumStrings(unsigned int _handle) {
    bool never = false;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) { never = neverConnected(*it); })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::getEnumStrings(unsigned int _handle)", true);
        return std::vector<std::string>();
    }
    if (never) {
        return std::vector<std::string>();
    }
    PVCtrlHolder pvc;
    const int status = fillCtrlOneElement(*this, itcs, _handle, pvc);
    if (status != ECA_NORMAL) {
        printHead(__LINE__, "HandleHelper::getEnumStrings(unsigned int _handle)");
        zelkStatus.report(status);
        std::cout << "Error for handle=" << _handle << " in (*it_handle).getPVCtrlHolder(_pvc) " << std::endl;
        return std::vector<std::string>();
    }
    // The texts come from the holder filled above, so they are copies and stay good after the
    // record changes or closes.
    return pvc.getEnumStrings();
}

// --- pulse-id buffer ---------------------------------------------------------------------------------------------

int HandleHelper::setMapPulseIDBufferSize(unsigned int _handle, unsigned short size) {
    // A size of 0 is raised to 1, so the buffer keeps room for at least one entry.
    if (!modifyRecord(itcs, _handle, change_mapPulseIDBufferSize(size == 0 ? 1 : size))) {
        reportInvalidHandle(_handle, __LINE__,
                            "HandleHelper::setMapPulseIDBufferSize(unsigned int _handle, unsigned short size)", true,
                            kEndingBang);
        return EZELK_INVALID_HANDLE;
    }
    return ECA_NORMAL;
}

int HandleHelper::setMapPulseIDBufferSizeAll(unsigned short size) {
    std::vector<unsigned int> handles;
    std::vector<std::string> names;
    getHandles(handles, names);
    for (unsigned int h : handles) {
        // The result is not looked at: a handle closed since the listing is passed over without a
        // message, and the method answers ECA_NORMAL in any case.
        modifyRecord(itcs, h, change_mapPulseIDBufferSize(size == 0 ? 1 : size));
    }
    return ECA_NORMAL;
}

// --- alarm support -----------------------------------------------------------------------------------------------

bool HandleHelper::hasAlarmStatusSeverity(unsigned int _handle) {
    // The question is settled in steps, cheapest evidence first: a present minor or major alarm
    // means yes; otherwise the stored severities decide if the record has them; otherwise the
    // class name must be on the list and a limit must be set. A later step is reached only if the
    // earlier ones left the matter open.
    bool never = false;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) { never = neverConnected(*it); })) {
        reportInvalidHandle(_handle, __LINE__, "HandleHelper::hasAlarmStatusSeverity(unsigned int _handle)", true);
        return false;
    }
    if (never) {
        return false;
    }

    PVDataHolder pvd;
    const int status = fillDataOneElement(*this, itcs, _handle, pvd);
    // A severity of SEV_INVALID does not settle the question here, and neither does a failed read;
    // both go on to the configured severities and limits.
    if (status == ECA_NORMAL && (pvd.getAlarmSeverity() == SEV_MINOR || pvd.getAlarmSeverity() == SEV_MAJOR)) {
        return true;
    }

    bool hasSeverities = false;
    alarmSeverityStruct sev;
    std::string className;
    if (!withRecord(itcs, _handle, [&](zelkConduit_set::iterator it) {
            // The three fields are copied together under a new hold, because the read above has
            // released the lock. If the record has gone by now, the answer is false.
            hasSeverities = it->hasAlarmSevStruct;
            sev = it->aSevStruct;
            className = it->channelRegalia.getClassNameAsString();
        })) {
        return false;
    }
    if (hasSeverities) {
        std::cout << "HandleHelper::hasAlarmStatusSeverity(unsigned int _handle)" << " is true " << std::endl;
        // One severity from minor to invalid among the four is enough. If all four are outside
        // that range the answer is false at once, without a look at the limits. Here SEV_INVALID
        // does count, as it is a configured reaction and not the present state.
        for (short s : {sev.hhsv, sev.hsv, sev.lsv, sev.llsv}) {
            if (s >= SEV_MINOR && s <= SEV_INVALID) {
                return true;
            }
        }
        return false;
    }
    if (std::find(std::begin(kAlarmClassNames), std::end(kAlarmClassNames), className) == std::end(kAlarmClassNames)) {
        return false;
    }

    PVCtrlHolder pvc;
    if (fillCtrlOneElement(*this, itcs, _handle, pvc) != ECA_NORMAL) {
        return false;
    }
    for (double limit : {pvc.getLowerAlarmLimit_AsDouble(), pvc.getLowerWarningLimit_AsDouble(),
                         pvc.getUpperWarningLimit_AsDouble(), pvc.getUpperAlarmLimit_AsDouble()}) {
        // A limit counts as set if it is neither NaN nor 0. Limits NaN, 0, 0 and 80 answer true;
        // four zeros answer false. The NaN test is needed because NaN compares unequal to 0 and
        // would otherwise pass as a set limit.
        if (!std::isnan(limit) && limit != 0) {
            return true;
        }
    }
    return false;
}
