///
/// \file    stepByStep.h
/// \brief   The many-channel calls made one channel at a time through the library's single-channel
///          calls, kept in the test tree as the reference the batches are compared with: what
///          each position would give if the caller had asked for it alone, in position order.
///
/// The source line numbers of the library's position lines differ where a line is printed here
/// rather than by the library: compare through maskLineNumbers(text, {"zelk"}).
///
#ifndef PELMO_TEST_STEP_BY_STEP_H
#define PELMO_TEST_STEP_BY_STEP_H

#include <iostream>
#include <map>
#include <vector>

#include "global.h"
#include "instant.h"
#include "policyHelper.h"
#include "zelk.h"

namespace pelmoTest {

/// ZELK::get(handles, n, pvd) position by position: each channel's single get (or its time
/// monitor, under GET_FROM_CACHE), one wait for all of them, each holder filled by the single
/// cache read.
inline int stepByStepManyGet(ZELK& zelk, const unsigned int* handles, unsigned int n, PVDataHolder* pvd) {
    static const char* const kSignature =
        "ZELK::get(unsigned int * handleArray, unsigned int nelem, PVDataHolder * pvdArray)";
    int overall = IZELK_NORMAL;
    bool good = true;
    auto note = [&](int s) {
        if (s != IZELK_NORMAL && good) {
            overall = s;
            good = false;
        }
    };
    auto storeStatus = [](unsigned int h, int s) {
        RegistryLock lock;
        auto it = cs.get<by_handle>().find(h);
        if (it != cs.get<by_handle>().end()) {
            cs.get<by_handle>().modify(it, change_status(s));
        }
    };
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int h = handles[i];
        ZELKNUM::DBR_TYPE cdt = ZELKNUM::DBR_NONE;
        ChannelGetActionWhenMonitorPolicy actionWhenMonitor;
        bool found = false;
        {
            RegistryLock lock;
            auto it = cs.get<by_handle>().find(h);
            if (it != cs.get<by_handle>().end()) {
                found = true;
                cdt = it->channelRequestMetaData.getZelkDbrType();
                actionWhenMonitor = it->channelGetActionWhenMonitorPolicy;
            }
        }
        if (!found && zelk.handleHelper.getZelkDbrType(h, cdt) == EZELK_INVALID_HANDLE) {
            overall = EZELK_INVALID_HANDLE;  // not the recorded failure: a later one replaces it
            continue;
        }
        if (cdt != ZELKNUM::DBR_TIME) {
            zelk.handleHelper.setZelkDbrType(h, ZELKNUM::DBR_TIME);
        }
        if (actionWhenMonitor.getActionKind() == ZELKNUM::GET_FROM_CACHE && zelk.handleHelper.getNmonitorData(h) > 0) {
            std::vector<MonitorPolicy> mpV;
            zelk.handleHelper.getMonitorPolicyVector(h, mpV);
            bool serves = true;
            for (const MonitorPolicy& mp : mpV) {
                if (mp.getZelkDbrType() == ZELKNUM::DBR_TIME) {
                    continue;
                }
                serves = false;
                std::cout << "zelk:0\n" << kSignature << std::endl;
                std::cout << "***INFO*** YOU HAVE A MONITOR STARTED OM THIS CHANNEL " << std::endl;
                std::cout << "THAT DOES NOT RETRIEVE THE REQUESTED TIMESTAMPS " << std::endl;
                std::cout << "WE WILL THEREFORE ATTEMPT AN ASYNCHRONOUS GET WITH DRB_TIME " << std::endl;
                std::cout << "WE ADVICE THAT YOU MODIFY YOUR CODE TO START YOUR MONITOR WITH DRB_TIME" << std::endl;
                std::cout << "Handle= " << h << " PV= " << zelk.handleHelper.getPVFromHandle(h) << std::endl;
                mp.print();
            }
            if (serves && !mpV.empty()) {
                continue;  // its time monitor keeps the cache current
            }
        }
        note(zelk.get(h));
    }
    std::map<unsigned int, int> bundle;
    const int statusBundle = zelk.zelkGranules.waitForManyGetEvents(handles, n, bundle);
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int h = handles[i];
        if (zelk.getCacheNoWait(h, pvd[i]) != IZELK_NORMAL) {
            zelk.resetCallbackGet(h);
        }
        const auto b = bundle.find(h);
        if (b != bundle.end() && b->second != IZELK_NORMAL && pvd[i].status == IZELK_NORMAL) {
            pvd[i].status = b->second;
            if (b->second != EZELK_TIMEOUT) {
                storeStatus(h, b->second);
            }
        }
    }
    for (unsigned int i = 0; i < n; ++i) {
        note(pvd[i].status);
    }
    return overall != IZELK_NORMAL ? overall : statusBundle;
}

/// ZELK::set(handles, n, doubles, statuses) position by position: each channel's single set of one
/// element, non-blocking with the caller's flush, its put policy and client count put back after
/// it; one flush at the end.
inline int stepByStepManySet(ZELK& zelk, const unsigned int* handles, unsigned int n, const double* values,
                             int* statuses) {
    HandleHelper helper;
    PolicyHelper policyHelper;
    int overall = IZELK_NORMAL;
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int h = handles[i];
        unsigned int previous = 1;
        bool narrowed = false;
        if (helper.getNelemNative(h) > 1) {
            previous = helper.getNelemClient(h);
            if (previous > 1) {
                narrowed = true;
                helper.setNelem(h, 1);
            }
        }
        ChannelRequestPolicy original;
        const bool saved = policyHelper.getChannelRequestPolicyPut(h, original) == ECA_NORMAL;
        if (saved) {
            ChannelRequestPolicy p = original;
            p.setWaitKind(ZELKNUM::NON_BLOCKING);
            p.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
            policyHelper.setChannelRequestPolicyPut(h, p);
        }
        statuses[i] = zelk.zelkInstantDouble.set(h, DBR_DOUBLE, &values[i]);
        if (saved) {
            policyHelper.setChannelRequestPolicyPut(h, original);
        }
        if (narrowed) {
            helper.setNelem(h, previous);
        }
        if (statuses[i] != IZELK_NORMAL && overall == IZELK_NORMAL) {
            overall = statuses[i];
        }
    }
    ca_flush_io();
    return overall;
}

/// Instant<T>::getCache(handles, n, ...) position by position: each channel's single cached read of
/// one element, an array channel's cache count narrowed to one for it and put back after it.
template <typename T>
int stepByStepTypedCacheRead(Instant<T>& engine, const unsigned int* handles, unsigned int n, chtype type, T* val,
                             int* statuses, dbr_short_t* alarmStatus, dbr_short_t* alarmSeverity, epicsTimeStamp* ts) {
    HandleHelper helper;
    int overall = IZELK_NORMAL;
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int h = handles[i];
        const bool arrayChannel = helper.getNelemNative(h) != 1;
        unsigned int previous = 1;
        if (arrayChannel) {
            previous = helper.getNelemNative(h);
            helper.setNelemToRetrieveFromCache(h, 1);
        }
        dbr_short_t as = -1;
        dbr_short_t sev = -1;
        epicsTimeStamp stamp = {0, 0};
        statuses[i] = engine.getCache(h, type, &val[i], as, sev, stamp);
        if (type >= DBR_TIME_STRING && type <= DBR_TIME_DOUBLE) {
            ts[i] = stamp;
        }
        if (type >= DBR_STS_STRING && type <= DBR_TIME_DOUBLE) {
            alarmStatus[i] = as;
            alarmSeverity[i] = sev;
        }
        if (helper.getNelemNative(h) != 1) {
            helper.setNelemToRetrieveFromCache(h, previous);
        }
        if (statuses[i] != IZELK_NORMAL && overall == IZELK_NORMAL) {
            overall = statuses[i];
        }
    }
    return overall;
}

}  // namespace pelmoTest

#endif  // PELMO_TEST_STEP_BY_STEP_H
