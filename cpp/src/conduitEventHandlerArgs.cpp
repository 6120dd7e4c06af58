///
/// \file    conduitEventHandlerArgs.cpp
/// \brief   The event store: the one place where data arriving from channel access enter a
///          channel record. Runs under the registry lock, on a callback thread, in place or
///          inside cs.modify.
///
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "conduit.h"
#include "helper.h"
#include "zelkBounds.h"
#include "zelkPosition.h"

namespace {

const char* const kUnit = "conduitEventHandlerArgs";
const char* const kMethod = "change_eventHandlerArgs";

/// Where an event of one class lands: its buffer, the description that records its size, and
/// the DBR type the buffer is sized for (the TIME or CTRL form, so one buffer serves every class
/// of its kind).
struct Target {
    db_access_val** buffer = nullptr;
    ChannelRequestMetaData* meta = nullptr;
    long sizingType = -1;
    const char* name = "";
};

Target targetOf(const Conduit& c, long type, ZELKNUM::DBR_TYPE cls) {
    Target t;
    const long ft = type % 7;
    switch (cls) {
    case ZELKNUM::DBR_PRIMITIVE:
    case ZELKNUM::DBR_STS:
    case ZELKNUM::DBR_TIME:
        t = {&c.dataBuffer, &c.channelRequestMetaData, ft + DBR_TIME_STRING, "dataBuffer"};
        break;
    case ZELKNUM::DBR_GR:
    case ZELKNUM::DBR_CTRL:
        t = {&c.ctrlBuffer, &c.channelRequestMetaCtrl, ft + DBR_CTRL_STRING, "dataBuffer"};
        break;
    case ZELKNUM::DBR_STSACK:
        t = {&c.stsackBuffer, &c.channelRequestMetaSTSACK, type, "stsackBuffer"};
        break;
    default:
        break;
    }
    return t;
}

/// Strings of a value array end within their 40 bytes, whatever the server sent.
void terminateStrings(db_access_val* buf, long layoutType, std::size_t n) {
    char* v = reinterpret_cast<char*>(buf) + dbr_value_offset[layoutType];
    for (std::size_t k = 0; k < n; ++k) {
        v[k * MAX_STRING_SIZE + MAX_STRING_SIZE - 1] = '\0';
    }
}

}  // namespace

/// Asks at once for every line of the record's leading members (up to the regalia's native
/// count, see the head of Conduit's fields) and for its value buffer, so that a store into a
/// record the cache no longer holds waits about one miss instead of one per line in turn. A hint
/// only: nothing is read but the buffer pointer, nothing is written.
void change_eventHandlerArgs::prefetch(const Conduit& c) noexcept {
#if defined(__GNUC__)
    const char* p = reinterpret_cast<const char*>(&c);
    const char* last = reinterpret_cast<const char*>(&c.channelRegalia.nelem);
    for (; p < last; p += 64) {
        __builtin_prefetch(p, 1);
    }
    __builtin_prefetch(last, 1);
    __builtin_prefetch(c.dataBuffer, 1);
#else
    (void)c;
#endif
}

namespace {

/// The event's bytes into the buffer: the common sizes (a single numeric value of the STS and
/// TIME classes) as two overlapping fixed-size copies, which the compiler writes inline; others
/// through memcpy. Exactly `n` bytes either way.
inline void copyEvent(void* to, const void* from, std::size_t n) noexcept {
    if (n >= 16 && n <= 32) {
        char* d = static_cast<char*>(to);
        const char* s = static_cast<const char*>(from);
        std::memcpy(d, s, 16);
        std::memcpy(d + n - 16, s + n - 16, 16);
        return;
    }
    std::memcpy(to, from, n);
}

// Skips the class helper, the target table and the size function of the general path: the
// receive thread runs this back to back for every reply of a many-channel get. The plan and the
// store are inline here so that the monitor's store (both in one call) pays no calls between them.
inline bool planValue(const event_handler_args& e, change_eventHandlerArgs::ValueEvent& v) noexcept {
    const long type = e.type;
    // A count beyond 32 bits is never held by a buffer (its size is 32 bits): the general path
    // reports it.
    if (e.status != ECA_NORMAL || type < DBR_STRING || type > DBR_TIME_DOUBLE || e.dbr == nullptr || e.count < 1 ||
        static_cast<unsigned long long>(e.count) > std::numeric_limits<unsigned int>::max()) {
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(e.count);
    const long ft = type % 7;
    const long sizing = ft + DBR_TIME_STRING;  // the buffer serves every value class at TIME size
    v.n = static_cast<unsigned int>(n);
    v.type = type;
    v.fieldType = ft;
    v.need = dbr_size[sizing] + (n - 1) * static_cast<std::size_t>(dbr_value_size[sizing]);
    v.bytes = dbr_size[type] + (n - 1) * static_cast<std::size_t>(dbr_value_size[type]);
    v.cls = type <= DBR_DOUBLE ? ZELKNUM::DBR_PRIMITIVE : type <= DBR_STS_DOUBLE ? ZELKNUM::DBR_STS : ZELKNUM::DBR_TIME;
    const db_access_val* src = static_cast<const db_access_val*>(e.dbr);
    if (v.cls == ZELKNUM::DBR_PRIMITIVE) {
        v.alarmStatus = -1;
        v.alarmSeverity = -1;
    } else {
        v.alarmStatus = src->tdblval.status;
        v.alarmSeverity = src->tdblval.severity;
    }
    v.ts = {0, 0};
    if (v.cls == ZELKNUM::DBR_TIME) {
        epicsTimeStamp ts;
        std::memcpy(&ts, reinterpret_cast<const char*>(src) + offsetof(dbr_time_double, stamp), sizeof ts);
        v.ts = zelkNormalisedTimeStamp(ts);
    }
    return true;
}

inline bool storeValue(const Conduit& c, const event_handler_args& e,
                       const change_eventHandlerArgs::ValueEvent& v) noexcept {
    ChannelRequestMetaData& meta = c.channelRequestMetaData;
    if (c.dataBuffer == nullptr || v.need > meta.byteSize) {
        return false;
    }
    c.status = ECA_NORMAL;
    c.dataType = v.fieldType;
    c.dbrDataType = v.type;
    c.zelkDbrType = v.cls;
    c.hasNewData = true;
    c.usrArgs = e.usr;
    meta.nelem = v.n;
    meta.dataType = v.fieldType;
    meta.dbrDataType = v.type;
    meta.zelkDbrType = v.cls;
    meta.usrArg = e.usr;
    if (v.n > c.channelRegalia.nelem) {
        c.channelRegalia.nelem = v.n;
    }
    copyEvent(c.dataBuffer, e.dbr, v.bytes);
    if (v.fieldType == DBR_STRING) {
        terminateStrings(c.dataBuffer, v.type, v.n);
    }
    c.alarmStatus = v.alarmStatus;
    c.alarmSeverity = v.alarmSeverity;
    c.ts = v.ts;
    return true;
}

}  // namespace

bool change_eventHandlerArgs::planValueEvent(const event_handler_args& e, ValueEvent& v) noexcept {
    return planValue(e, v);
}

bool change_eventHandlerArgs::storeValueEvent(const Conduit& c, const event_handler_args& e,
                                              const ValueEvent& v) noexcept {
    return storeValue(c, e, v);
}

bool change_eventHandlerArgs::storeValueEvent(const Conduit& c) const noexcept {
    ValueEvent v;
    return planValue(new_eventHandlerArgs, v) && storeValue(c, new_eventHandlerArgs, v);
}

// No ca_name here: each takes channel access's lock, and a completion needs the name only for a
// message. The record's channel was created under the record's own name, so that name is the one.
change_eventHandlerArgs::change_eventHandlerArgs(const event_handler_args& args)
    : new_eventHandlerArgs(args), caName(args.chid ? nullptr : "") {}

void change_eventHandlerArgs::operator()(const Conduit& c) noexcept {
    prefetch(c);  // the receive thread meets each record cold: fetch its lines together
    if (!storeValueEvent(c)) {
        storeAnyEvent(c);
    }
}

void change_eventHandlerArgs::storeAnyEvent(const Conduit& c) const noexcept {
    const event_handler_args& e = new_eventHandlerArgs;

    // 1. Status: a failed event shows only here; the data stay as they were.
    c.status = e.status;
    if (e.status != ECA_NORMAL) {
        std::cout << kMethod << " STATUS IS " << e.status << std::endl;
        std::cout << kMethod << " return from method ***IS*** enforced " << std::endl;
        return;
    }

    const Helper helper;
    const long type = e.type;
    const ZELKNUM::DBR_TYPE cls = helper.convertToZELKDbrTypeClass(type);
    const long count = e.count;
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    Target target = targetOf(c, type, cls);

    // 5. Growth first: when memory is exhausted the record keeps its buffer and data, and only
    //    the status tells (the host process must go on).
    auto exhausted = [&] {
        ZELK_POSITION(kUnit, "/", kMethod);
        std::printf("Virtual memory exhausted for channel %s \n", caName ? caName : c.pv.c_str());
        std::fflush(stdout);
        c.status = ECA_ALLOCMEM;
    };
    const bool enumStates = e.dbr != nullptr && (type == DBR_GR_ENUM || type == DBR_CTRL_ENUM);
    if (enumStates && !c.channelEnumStrings.held()) {
        try {
            c.channelEnumStrings.edit();
        } catch (const std::bad_alloc&) {
            exhausted();
            return;
        }
    }
    if (target.buffer != nullptr) {
        const std::size_t need = zelkBuffers::dbrSize(target.sizingType, count);
        if (*target.buffer == nullptr || target.meta->byteSize < need) {
            ZELK_POSITION(kUnit, "/", kMethod);
            std::cout << "CHANGE OF BUFFER SIZE: FROM " << target.meta->byteSize << " bytes TO " << need << " bytes"
                      << std::endl;
            std::cout << "Channel-" << c.pv << " ca-name=" << (caName ? caName : c.pv.c_str()) << " type=" << type
                      << " type=" << zelkDbrTypeText(type) << std::endl;
            if (*target.buffer == nullptr) {
                ZELK_POSITION(kUnit, "/", kMethod);
                std::cout << "ZELK INTERNAL FUNNY: HOW CAN " << target.name << " NOT ALREADY EXIST?" << std::endl;
                std::cout << "CREATING " << target.name << " " << std::endl;
            }
            db_access_val* fresh =
                need <= std::numeric_limits<unsigned int>::max() ? zelkBuffers::allocate(need) : nullptr;
            if (fresh == nullptr) {
                exhausted();
                return;
            }
            std::free(*target.buffer);
            *target.buffer = fresh;
            target.meta->byteSize = static_cast<unsigned int>(need);
        }
    }

    // 2. Common fields of every stored event.
    c.dataType = type % 7;
    c.dbrDataType = type;
    c.zelkDbrType = cls;
    c.hasNewData = true;
    c.usrArgs = e.usr;

    // 4. The description of the buffer the event fills.
    if (target.meta != nullptr) {
        target.meta->nelem = static_cast<unsigned int>(n);
        target.meta->dataType = type % 7;
        target.meta->dbrDataType = type;
        target.meta->zelkDbrType = cls;
        target.meta->usrArg = e.usr;
    }

    // 6. The native count follows the largest count seen.
    if (count > 0 && n > c.channelRegalia.nelem && n <= std::numeric_limits<unsigned int>::max()) {
        c.channelRegalia.nelem = static_cast<unsigned int>(n);
    }

    // 7. Alarm and stamp that the class does not carry.
    if (cls == ZELKNUM::DBR_PRIMITIVE) {
        c.alarmStatus = -1;
        c.alarmSeverity = -1;
        c.ts = {0, 0};
    } else if (cls == ZELKNUM::DBR_STS) {
        c.ts = {0, 0};
    }

    // 8. The data, in the event type's own layout. Channel access owns e.dbr only for the
    //    duration of the callback, so everything kept is copied now.
    if (e.dbr == nullptr) {
        // nothing delivered to copy
    } else if (cls == ZELKNUM::DBR_PRIMITIVE || cls == ZELKNUM::DBR_STS || cls == ZELKNUM::DBR_TIME ||
               cls == ZELKNUM::DBR_GR || cls == ZELKNUM::DBR_CTRL) {
        // The fixed part always; values only as many as were delivered.
        const std::size_t bytes = n > 0 ? zelkBuffers::dbrSize(type, count) : dbr_value_offset[type];
        std::memcpy(*target.buffer, e.dbr, bytes);
        const db_access_val* src = static_cast<const db_access_val*>(e.dbr);
        if (type % 7 == DBR_STRING) {
            terminateStrings(*target.buffer, type, n);
        }
        if (cls == ZELKNUM::DBR_STS || cls == ZELKNUM::DBR_TIME) {
            c.alarmStatus = src->tdblval.status;
            c.alarmSeverity = src->tdblval.severity;
        }
        if (cls == ZELKNUM::DBR_TIME) {
            std::memcpy(&c.ts, reinterpret_cast<const char*>(src) + offsetof(dbr_time_double, stamp), sizeof c.ts);
        }
        if (enumStates) {
            const dbr_ctrl_enum& en = src->cenmval;
            ChannelEnumStrings& states = c.channelEnumStrings.edit();
            states.noOptions = static_cast<short>(zelkBounds::clampCount(en.no_str, MAX_ENUM_STATES));
            for (int k = 0; k < MAX_ENUM_STATES; ++k) {
                zelkBounds::copyBounded(states.options[k], MAX_ENUM_STRING_SIZE, en.strs[k], MAX_ENUM_STRING_SIZE);
            }
        }
    } else if (cls == ZELKNUM::DBR_STSACK) {
        // Kept in DBR_STS_STRING layout: status, severity, then the strings at its value position.
        const dbr_stsack_string* src = static_cast<const dbr_stsack_string*>(e.dbr);
        dbr_sts_string* dst = &(*target.buffer)->sstrval;
        dst->status = static_cast<dbr_short_t>(src->status);
        dst->severity = static_cast<dbr_short_t>(src->severity);
        std::memcpy(reinterpret_cast<char*>(*target.buffer) + dbr_value_offset[DBR_STS_STRING],
                    reinterpret_cast<const char*>(src) + dbr_value_offset[DBR_STSACK_STRING], n * MAX_STRING_SIZE);
        terminateStrings(*target.buffer, DBR_STS_STRING, n);
    } else if (cls == ZELKNUM::DBR_CLASS) {
        c.channelRegalia.setClassName(static_cast<const char*>(e.dbr));
    } else if (cls == ZELKNUM::DBR_PUT) {
        ZELK_POSITION(kUnit, "/", kMethod);
        std::cout << "ZELK INTERNAL FUNNY: UNKNOWN ZELKNUM::DBR_TYPE= " << cls << std::endl;
        std::cout << "ZELK INTERNAL ERROR: This line should never appear! " << std::endl;
        ZELK_POSITION(kUnit, "/", kMethod);
        std::cout << "Method does not support this DBR_TYPE: " << zelkDbrTypeText(type) << std::endl;
    } else {
        ZELK_POSITION(kUnit, "/", kMethod);
        if (type > LAST_BUFFER_TYPE) {
            std::cout << "ZELK INTERNAL FUNNY: UNKNOWN event_handler_args.type= " << type << std::endl;
        }
        std::cout << "ZELK INTERNAL ERROR. Datatype not catered for: " << dbf_type_to_text(type) << " " << type
                  << std::endl;
        std::cout << "ZELK INTERNAL ERROR: This line should never appear! " << std::endl;
        ZELK_POSITION(kUnit, "/", kMethod);
        std::cout << "Method does not support this DBR_TYPE: " << zelkDbrTypeText(type) << std::endl;
    }

    // 9. A stamp with nanoseconds beyond one second is kept with 0 nanoseconds.
    c.ts = zelkNormalisedTimeStamp(c.ts);
}
