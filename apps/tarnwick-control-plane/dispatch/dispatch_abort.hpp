// Ends the dispatch under way from another thread: the shut-down when its wait has run out, or
// whoever else must stop a dispatch at once. A dispatch watches it beside its own deadline:
//
//   tarnwick_host::DispatchAbort abort;              // one per sink, shared by both sides
//   // the dispatching thread, for the length of one dispatch:
//   tarnwick_host::DispatchAbort::Scope under_way(abort);
//   poll({..., {under_way.fd(), POLLIN, 0}}, ...);    // readable once the dispatch is stopped
//   if (under_way.stopped()) throw DispatchError("... stopped: " + under_way.reason());
//   // any other thread:
//   abort.stop("the program is stopping");           // true: a dispatch was under way
//
// A stop reaches only the dispatch under way when it is called: with none, it does nothing and
// returns false, so that it never fails the next one.
//
// Thread-safety: `stop` from any thread; a Scope on the dispatching thread, one at a time.
#pragma once

#include <mutex>
#include <string>

namespace tarnwick_host {

class DispatchAbort {
 public:
  // Throws std::system_error when its eventfd cannot be made.
  DispatchAbort();
  ~DispatchAbort();
  DispatchAbort(const DispatchAbort&) = delete;
  DispatchAbort& operator=(const DispatchAbort&) = delete;

  // Stops the dispatch under way, if there is one, and says whether there was. `reason` ends
  // its error message ("the program is stopping"). Never throws; any thread.
  bool stop(const std::string& reason) noexcept;

  // One dispatch, from its start to its end.
  class Scope {
   public:
    explicit Scope(DispatchAbort& abort);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Readable (POLLIN) once the dispatch is stopped; owned by the DispatchAbort.
    int fd() const noexcept { return abort_.event_fd_; }
    bool stopped() const;
    // Why, once stopped.
    std::string reason() const;

   private:
    DispatchAbort& abort_;
  };

 private:
  int event_fd_ = -1;
  mutable std::mutex mutex_;
  bool under_way_ = false;
  bool stopped_ = false;
  std::string reason_;
};

}  // namespace tarnwick_host
