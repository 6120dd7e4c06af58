///
/// \file    callbackHandlerCreate.cpp
/// \brief   The connection handler: at every connection it records the channel's facts, refreshes
///          the request descriptions, sizes the four request buffers, issues the four
///          connection-time gets and starts the monitors that waited; at a disconnection it marks
///          the record down and releases callers waiting for a get or put.
///
/// Runs on channel-access threads. Record changes happen under the registry lock through
/// cs.modify; every channel-access request is issued after the lock's scope has closed.
///
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>

#include "connect.h"
#include "conduitScratch.h"
#include "methodCallbacks.h"
#include "zelkPosition.h"
#include "zelkWall.h"

namespace {

const char* const kUnit = "callbackHandlerCreate";
const char* const kSignature = "ChannelCreatePolicy::callbackHandlerCreate";

unsigned int handleOf(chid ch) {
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(ca_puser(ch)));
}

/// Bytes of `n` elements of DBR type `t` as a 32-bit size (a count of 0 sized as one element).
unsigned int sizeOf(chtype t, unsigned long n) {
    const std::size_t bytes = zelkBuffers::dbrSize(t, static_cast<long>(std::min<unsigned long>(
                                                          n, static_cast<unsigned long>(std::numeric_limits<long>::max()))));
    return static_cast<unsigned int>(std::min<std::size_t>(bytes, std::numeric_limits<unsigned int>::max()));
}

/// The DBR type of native type `t` for a value request of class `cls`; a class other than plain
/// or STS is taken as TIME (and the class becomes TIME).
chtype dataRequestType(chtype t, ZELKNUM::DBR_TYPE& cls) {
    if (cls != ZELKNUM::DBR_PRIMITIVE && cls != ZELKNUM::DBR_STS && cls != ZELKNUM::DBR_TIME) {
        cls = ZELKNUM::DBR_TIME;
    }
    return MonitorPolicy::dbrTypeOf(t, cls);
}

/// The same for control requests: GR stays, anything else becomes CTRL.
chtype ctrlRequestType(chtype t, ZELKNUM::DBR_TYPE& cls) {
    if (cls != ZELKNUM::DBR_GR && cls != ZELKNUM::DBR_CTRL) {
        cls = ZELKNUM::DBR_CTRL;
    }
    return MonitorPolicy::dbrTypeOf(t, cls);
}

void describe(ChannelRequestMetaData& m, chid ch, unsigned int nelem, chtype t, bool dataKind) {
    m.channelID = ch;
    m.nelem = nelem;
    m.nelemCache = nelem;
    m.dataType = t;
    m.dbrDataType = dataKind ? dataRequestType(t, m.zelkDbrType) : ctrlRequestType(t, m.zelkDbrType);
}

/// Runs `f` on the record of `handle` under the lock; false when there is none.
template <typename F>
bool withRecord(unsigned int handle, F f) {
    RegistryLock lock;
    zelkConduit_set_by_handle& idx = cs.get<by_handle>();
    zelkConduit_set_by_handle::iterator it = idx.find(handle);
    if (it == idx.end()) {
        return false;
    }
    f(idx, it);
    return true;
}

typedef zelkConduit_set_by_handle Index;
typedef zelkConduit_set_by_handle::iterator Iter;

/// Marks a connection-time request pending before it is issued, so its completion (which may
/// come before the issuing call returns) is never overwritten by a later pending mark.
template <typename Change>
void markPending(unsigned int handle, ChannelRequestStatus Conduit::*field) {
    withRecord(handle, [field](Index& idx, Iter it) {
        ChannelRequestStatus s = (*it).*field;
        s.setCallbackKind(true, false);
        idx.modify(it, Change(s));
    });
}

/// After issuing: the request's status; a failure also clears the pending mark (no completion
/// will come) and becomes the record's status. A success keeps the progress, which the
/// completion may already have set.
template <typename Change>
void noteIssued(unsigned int handle, ChannelRequestStatus Conduit::*field, int st, int line, const char* what) {
    withRecord(handle, [&](Index& idx, Iter it) {
        ChannelRequestStatus s = (*it).*field;
        s.setRequestStatus(st);
        if (st != ECA_NORMAL) {
            s.setCallbackKind(false, false);
            idx.modify(it, change_status(st));
        }
        idx.modify(it, Change(s));
    });
    if (st != ECA_NORMAL) {
        zelkPositionLine(kUnit, "/", line, kSignature);
        std::cout << what << std::endl;
        ZELKStatus().report(st);
    }
}

void reportUnknownHandle(unsigned int handle) {
    std::cout << kUnit << "/" << __LINE__ << "/" << kSignature << " called with an invalid ZELK handle:" << handle
              << std::endl;
    std::cout << "Actually this should not happen and this line should never appear!! " << std::endl;
}

}  // namespace

// --- the connection event applied to the record ------------------------------------------------------

void change_connectionHandlerArgs::operator()(Conduit& c) noexcept {
    const connection_handler_args& a = new_connectionHandlerArgs;
    ChannelRegalia& r = c.channelRegalia;

    if (a.op != CA_OP_CONN_UP) {
        // Channel access dropped the channel's outstanding requests before telling of the
        // disconnection, so the blocks of superseded plain gets can go.
        free_plainGetLandingsRetired()(c);
        r.connectionState = static_cast<int>(a.op);
        // Callers waiting for a get or put see it complete.
        c.channelRequestStatusGet.setCallbackKind(false, true);
        c.channelRequestStatusPut.setCallbackKind(false, true);
        r.zelkConnectionState = IZELK_CS_DISCONN;
        r.connectFlag = false;
        c.status = IZELK_CA_OP_CONN_DOWN;
        c.publishProgress();
        return;
    }

    const chtype t = new_facts.fieldType;
    const unsigned long n = new_facts.elementCount;
    const unsigned int n32 =
        static_cast<unsigned int>(std::min<unsigned long>(n, std::numeric_limits<unsigned int>::max()));

    r.connectionState = CA_OP_CONN_UP;
    r.connectFlag = true;
    r.nelem = n32;
    r.setHostName(new_facts.hostName);
    if (r.channelID != a.chid) {
        std::cout << ".././include/conduitConnectionHandlerArgs"
                  << "//" << __LINE__ << "//"
                  << "change_connectionHandlerArgs" << std::endl;
        std::cout << "Internal ZELK WARNING for handle : " << c.handle << std::endl;
        std::cout << "Channel ID has changed from " << r.channelID << " to " << a.chid << "  " << std::endl;
        std::cout << "This is a rare occurence and happens when the ca message buffer " << std::endl;
        std::cout << "is flushed ahead of schedule (does that when full) and this callback is " << std::endl;
        std::cout << "consequently activated before channel ID is written to the hash table " << std::endl;
        r.channelID = a.chid;
    }
    r.dataType = t;

    // Only the first connection describes what the caller receives; later ones keep the caller's.
    if (r.zelkConnectionState == IZELK_CS_NEVER_CONN) {
        describe(c.channelRequestMetaDataClient, a.chid, n32, t, true);
        c.channelRequestMetaDataClient.byteSize = sizeOf(c.channelRequestMetaDataClient.dbrDataType, n);
        describe(c.channelRequestMetaCtrlClient, a.chid, n32, t, false);
        c.channelRequestMetaCtrlClient.byteSize = sizeOf(c.channelRequestMetaCtrlClient.dbrDataType, n);
    }

    // byteSize of these four records the size of the buffer each describes: kept, so that the
    // buffer sizing that follows compares the need with what the buffer really holds.
    describe(c.channelRequestMetaData, a.chid, n32, t, true);
    const unsigned int nCtrl = n32 <= MAX_NELEM_FOR_CTRL_BUFFER ? n32 : DEFAULT_NELEM_FOR_CTRL_BUFFER;
    describe(c.channelRequestMetaCtrl, a.chid, nCtrl, t, false);

    ChannelRequestMetaData& ack = c.channelRequestMetaSTSACK;
    ack.channelID = a.chid;
    ack.nelem = n32 != 0 ? 1 : 0;
    ack.nelemCache = ack.nelem;
    ack.dataType = DBF_STRING;
    ack.dbrDataType = DBR_STSACK_STRING;
    ack.zelkDbrType = ZELKNUM::DBR_STSACK;

    ChannelRequestMetaData& prim = c.channelRequestMetaPrimitive;
    prim.channelID = a.chid;
    prim.nelem = n32;
    prim.dataType = t;
    prim.zelkDbrType = ZELKNUM::DBR_PRIMITIVE;
    prim.dbrDataType = MonitorPolicy::dbrTypeOf(t, ZELKNUM::DBR_PRIMITIVE);

    if (n > 1) {
        c.channelRequestDataTypePolicy.setRequestKind(ZELKNUM::LOWEST_DATATYPE);
        const double s = static_cast<double>(static_cast<unsigned long>(static_cast<double>(n) * 1e-6));
        const double timeout = s > 5 ? s : DEFAULT_TIMEOUT_PEND_IO_WF;
        for (ChannelTimeoutPolicy* p : {&c.channelTimeoutPolicyGet, &c.channelTimeoutPolicyPut}) {
            p->setTimeout(timeout);
            p->setDefaultTimeout(DEFAULT_TIMEOUT_PEND_IO_WF);
        }
    }

    r.zelkConnectionState = IZELK_CS_CONN;
    c.status = IZELK_CA_OP_CONN_UP;

    // The first value get is pending from the moment the channel shows connected: an open that
    // sees the connect flag waits for that value, and its completion comes only after this.
    c.channelRequestStatusGet.setCallbackKind(true, false);
    c.publishProgress();
}

// --- the handler --------------------------------------------------------------------------------------

namespace {

void applyConnectionEvent(const connection_handler_args& args) {
    const unsigned int handle = handleOf(args.chid);

    if (args.op != CA_OP_CONN_UP) {
        const ChannelConnectionFacts none;
        if (!withRecord(handle, [&](Index& idx, Iter it) { idx.modify(it, change_connectionHandlerArgs(args, none)); })) {
            reportUnknownHandle(handle);
        }
        requestEnds::note();  // the drop ended the channel's get and put: a wait for them looks again
        return;
    }

    // Read before the lock: these queries take channel access's own lock.
    ChannelConnectionFacts facts;
    facts.fieldType = ca_field_type(args.chid);
    facts.elementCount = ca_element_count(args.chid);
    ca_get_host_name(args.chid, facts.hostName, sizeof facts.hostName);
    facts.readAccess = ca_read_access(args.chid) ? 1 : 0;
    facts.writeAccess = ca_write_access(args.chid) ? 1 : 0;

    ConduitScratch scratch;  // the requests are issued from it after the lock's scope
    Conduit* req = nullptr;
    std::vector<MonitorPolicy> waiting;
    unsigned int n = 0;
    chtype t = -1;
    const bool found = withRecord(handle, [&](Index& idx, Iter it) {
        idx.modify(it, change_connectionHandlerArgs(args, facts));

        // Put, control, data and alarm-acknowledge buffers, in that order; one large enough is kept.
        const chtype nativeType = it->channelRegalia.dataType;
        const bool plain = nativeType >= DBF_STRING && nativeType <= DBF_DOUBLE;
        idx.modify(it, change_dataBufferSize_PRIMITIVE(it->channelRequestMetaPrimitive.dbrDataType));
        idx.modify(it, change_dataBufferSize_CTRL(plain ? nativeType + DBR_CTRL_STRING : -1));
        idx.modify(it, change_dataBufferSize_TIME(plain ? nativeType + DBR_TIME_STRING : -1));
        idx.modify(it, change_dataBufferSize_STSACK());

        if (it->channelRegalia.accessRead != facts.readAccess) {
            std::cout << " This will only occur if ZELK's access right handler is not used " << std::endl;
            std::cout << " accessRightsEventHandler not called BEFORE channelEventHandler! " << std::endl;
            std::cout << " FORCING MODIFICATION IN HASH TABLE FOR READ ACCESS=" << facts.readAccess << std::endl;
            idx.modify(it, change_accessRead(facts.readAccess));
        }
        if (it->channelRegalia.accessWrite != facts.writeAccess) {
            std::cout << " This will only occur if ZELK's access right handler is not used " << std::endl;
            std::cout << " accessRightsEventHandler not called BEFORE channelEventHandler! " << std::endl;
            std::cout << " FORCING MODIFICATION IN HASH TABLE FOR WRITE ACCESS=" << facts.writeAccess << std::endl;
            idx.modify(it, change_accessWrite(facts.writeAccess));
        }
        req = &scratch.copyOf(*it);
        n = it->channelRegalia.nelem;
        t = it->channelRegalia.dataType;
    });
    if (!found) {
        reportUnknownHandle(handle);
        return;
    }

    // The four connection-time gets, each after the lock's scope: channel access may run the
    // completion on another thread before the call returns, and that takes the lock.
    int st = req->getWithCallback(CALLBACK_ZELK::handlerGet);
    noteIssued<change_channelRequestStatusGet>(handle, &Conduit::channelRequestStatusGet, st, __LINE__,
                                               "getWithCallback(CALLBACK_ZELK::handlerGet) reported error:");

    markPending<change_channelRequestStatusGetCtrl>(handle, &Conduit::channelRequestStatusGetCtrl);
    st = req->getCtrlWithCallback(CALLBACK_ZELK::handlerGetCtrlAtConnect);
    noteIssued<change_channelRequestStatusGetCtrl>(
        handle, &Conduit::channelRequestStatusGetCtrl, st, __LINE__,
        "getCtrlWithCallback(CALLBACK_ZELK::handlerGetCtrl) reported error:");

    markPending<change_channelRequestStatusGetSTSACK>(handle, &Conduit::channelRequestStatusGetSTSACK);
    st = req->getSTSACKWithCallback(CALLBACK_ZELK::handlerGetSTSACK);
    noteIssued<change_channelRequestStatusGetSTSACK>(
        handle, &Conduit::channelRequestStatusGetSTSACK, st, __LINE__,
        "getSTSACKWithCallback(CALLBACK_ZELK::handlerGetSTSACK) reported error:");

    // The class-name get: pending while outstanding, so a reconnection is not taken as complete
    // on the last connection's mark; a failure puts the mark back and changes nothing else.
    ChannelRequestStatus before;
    withRecord(handle, [&](Index& idx, Iter it) {
        before = it->channelRequestStatusGetClassName;
        ChannelRequestStatus s = before;
        s.setCallbackKind(true, false);
        idx.modify(it, change_channelRequestStatusGetClassName(s));
    });
    st = req->getClassNameWithCallback(CALLBACK_ZELK::handlerGetClassName);
    if (st != ECA_NORMAL) {
        withRecord(handle,
                   [&](Index& idx, Iter it) { idx.modify(it, change_channelRequestStatusGetClassName(before)); });
        zelkPositionLine(kUnit, "/", __LINE__, kSignature);
        std::cout << "getClassNameWithCallback(CALLBACK_ZELK::handlerGetClassName) reported error:" << std::endl;
        ZELKStatus().report(st);
    }

    // Requests made in a callback wait in channel access's send queue until something flushes
    // it. Its receive thread wakes the sender after a connection only while the send thread has
    // not yet taken the channel, which it may have done (woken by other traffic) before these
    // were issued: unflushed they would wait for another request's flush, or for the circuit's
    // idle echo half a minute later.
    ca_flush_io();

    // Monitors asked for while the channel was down. The waiting list is read only now, after the
    // connect flag was set, so a start that saw the channel down has already appended to it.
    withRecord(handle, [&](Index&, Iter it) { waiting = it->mpInWaitingV; });
    if (waiting.empty()) {
        return;
    }
    for (MonitorPolicy& mp : waiting) {
        if (mp.getNelem() == 0) {
            mp.setNelem(n);
        }
        if (mp.getDataType() == ZELK_NOT_REQUESTED) {
            mp.setDataType(t);
        }
        mp.setStatus(req->monitorStart(mp));
        // Moved in one hold, and only while still waiting: a stop that took it off the waiting
        // list meanwhile must not find it running afterwards.
        bool moved = false;
        withRecord(handle, [&](Index& idx, Iter it) {
            const std::vector<MonitorPolicy>& w = it->mpInWaitingV;
            const unsigned int id = mp.getID();
            if (std::none_of(w.begin(), w.end(), [id](const MonitorPolicy& m) { return m.getID() == id; })) {
                return;
            }
            idx.modify(it, change_monitorPolicyInsert(mp));
            idx.modify(it, change_monitorPolicyInWaitingErase(id));
            moved = true;
        });
        if (!moved) {
            if (mp.getEventID() != nullptr) {
                ca_clear_subscription(mp.getEventID());
            }
            std::cout << "mpid " << mp.getID() << " NOT FOUND! " << std::endl;
            std::cout << "Could not delete entry!" << std::endl;
        }
    }
    ca_flush_io();  // the subscriptions, for the same reason
}

}  // namespace

void ChannelCreatePolicy::callbackHandlerCreate(struct connection_handler_args args) {
    zelkCallbackWall(kSignature, [&] { applyConnectionEvent(args); });
}
