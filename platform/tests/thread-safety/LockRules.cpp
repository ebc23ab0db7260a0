// Lock rules the thread-safety analysis must enforce through the
// annotations of Pt::System. Built with -DCASE=<n>: case 0 keeps every rule
// and must compile cleanly, each other case breaks exactly one.
#include <Pt/System/Condition.h>
#include <Pt/System/Mutex.h>
#include <Pt/System/RecursiveMutex.h>

using Pt::System::Condition;
using Pt::System::Mutex;
using Pt::System::MutexLock;
using Pt::System::RecursiveMutex;
using Pt::System::RecursiveMutexLock;

struct Account {
  Mutex m;
  Condition changed;
  int balance KIVO_GUARDED_BY(m) = 0;
  int* history KIVO_PT_GUARDED_BY(m) = nullptr;

  void add(int amount) KIVO_REQUIRES(m) { balance += amount; }
  void deposit(int amount) KIVO_EXCLUDES(m) {
    MutexLock lock(m);
    add(amount);
    changed.broadcast();
  }
};

struct Registry {
  RecursiveMutex m;
  int entries KIVO_GUARDED_BY(m) = 0;
};

#if CASE == 0
int keepsTheRules(Account& a, Registry& r) {
  a.deposit(1);
  int seen = 0;
  {
    MutexLock lock(a.m);
    while (a.balance == 0) a.changed.wait(a.m, 10);
    seen = a.balance + (a.history ? *a.history : 0);
  }
  {
    MutexLock later(a.m, Pt::System::kDeferLock);
    later.lock();
    a.add(2);
    later.unlock();
  }
  if (a.m.tryLock()) {
    a.add(3);
    a.m.unlock();
  }
  RecursiveMutexLock lock(r.m);
  return seen + ++r.entries;
}
#elif CASE == 1
int readsWithoutTheLock(Account& a) { return a.balance; }
#elif CASE == 2
int readsThroughAPointerWithoutTheLock(Account& a) { return *a.history; }
#elif CASE == 3
void callsARequiringFunctionUnlocked(Account& a) { a.add(1); }
#elif CASE == 4
void keepsTheLock(Account& a) { a.m.lock(); }
#elif CASE == 5
int readsAfterTheGuardUnlocked(Account& a) {
  MutexLock lock(a.m);
  lock.unlock();
  return a.balance;
}
#elif CASE == 6
void locksTwice(Account& a) {
  MutexLock lock(a.m);
  MutexLock again(a.m);
}
#elif CASE == 7
void entersAnExcludingFunctionLocked(Account& a) {
  MutexLock lock(a.m);
  a.deposit(1);
}
#elif CASE == 8
void waitsWithoutTheLock(Account& a) { a.changed.wait(a.m); }
#elif CASE == 9
int readsADeferredGuardUnlocked(Account& a) {
  MutexLock lock(a.m, Pt::System::kDeferLock);
  return a.balance;
}
#elif CASE == 10
void writesWhenTryLockFailed(Account& a) {
  if (a.m.tryLock())
    a.m.unlock();
  else
    a.balance = 1;
}
#elif CASE == 11
int readsARecursiveGuardedFieldUnlocked(Registry& r) { return r.entries; }
#endif
