///
/// \file    tsanWithoutLockOrder.h
/// \brief   Included by the one source of a live test program that makes and destroys channel
///          access contexts itself: under ThreadSanitizer, no lock-order checking in it.
///
/// Channel access takes two of its own mutexes in one order when a context is made and in the
/// other when it is destroyed, which cannot overlap for one context; TSan, which sees the locks
/// but not the uninstrumented code taking them, reports the pair as a potential deadlock, and its
/// report cannot be told from one about the library's registry lock (an EPICS mutex as well). Only
/// these programs lose the check; races are still reported in them.
///
#ifndef PELMO_TEST_TSAN_WITHOUT_LOCK_ORDER_H
#define PELMO_TEST_TSAN_WITHOUT_LOCK_ORDER_H

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif

#endif  // PELMO_TEST_TSAN_WITHOUT_LOCK_ORDER_H
