// The two background loop bodies and the credentials check, written once for every host.
//
// `sync_loop` and `scheduler_loop` are the whole control flow of the threads "cp-sync" and
// "cp-scheduler": when they work, when they wait, and which failures they survive. What the work
// is, how a wait is made and which failures count as ordinary belong to the *loop host*, an object
// with these members (ControlPlaneLoops has one for C++, the Python binding one for Python):
//
//   double sync_interval_seconds();   // read from the shared configuration at each call
//   double test_interval_seconds();   // likewise
//   bool wait(double seconds);        // timed wait on the stop event: true when it is set
//   bool has_credentials_for_any();   // may throw: the failure ends the sync loop
//   void sync();                      // the sync callback with the registry
//   void scheduling_pass();           // one dispatch_scheduled_tests, its decision dropped
//   void guarded(std::string_view loop, F&& work);  // runs work; reports an ordinary failure
//                                                  // through on_error; lets every other through
//
// Pacing is fixed delay: each wait starts when the previous turn's work has ended, and the
// interval is read afresh at the start of every wait. Only the waits look at the stop event, so a
// turn that has begun runs to its end.
//
// Failures: inside `guarded` only the sync callback and the scheduling pass run. A failure of the
// credentials check, of a wait or of the error reporter, and every failure the host does not
// count as ordinary, leaves the body and so ends that loop's thread alone.
#pragma once

#include <string_view>

namespace tarnwick_platform::core {

template <class Host>
void sync_loop(Host& host) {
  // The first pass runs before any wait, even when the stop event is already set.
  if (host.has_credentials_for_any()) host.guarded("sync", [&] { host.sync(); });
  while (!host.wait(host.sync_interval_seconds())) {
    if (!host.has_credentials_for_any()) continue;  // costs a full interval too
    host.guarded("sync", [&] { host.sync(); });
  }
}

template <class Host>
void scheduler_loop(Host& host) {
  // The first pass comes one full interval after the thread starts.
  while (!host.wait(host.test_interval_seconds())) {
    host.guarded("scheduler", [&] { host.scheduling_pass(); });
  }
}

// True at the first provider, in the order given, for which `has_credentials` answers true; the
// providers after it are not asked. `providers` is walked once from the front. Catches nothing.
template <class Providers, class HasCredentials>
bool has_credentials_for_any(Providers&& providers, HasCredentials&& has_credentials) {
  for (auto&& provider : providers) {
    if (has_credentials(provider)) return true;
  }
  return false;
}

}  // namespace tarnwick_platform::core
