// The program's child processes, and the descendants it adopts: nothing a dispatch command starts
// may outlive the dispatch or the program.
//
// A command may leave processes behind: a background child, one that called setsid(2) and so left
// the command's process group, a daemon that forked twice. Killing the command's process group
// misses the last two. As a child subreaper (PR_SET_CHILD_SUBREAPER) the program adopts every
// descendant whose parent dies, instead of init, so that killing all its children, round after
// round until none is left, reaches all of them:
//
//   tarnwick_host::become_child_subreaper();     // before the first command starts
//   {
//     auto spawning = tarnwick_host::hold_spawning();
//     posix_spawn(...);                            // a child kill_all_children cannot miss
//   }
//   ... after the command has been reaped:
//   tarnwick_host::kill_all_children();           // what it left behind
//
// The program starts no other child processes: every child is a dispatch command's or one it left.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>

namespace tarnwick_host {

// Makes the process a child subreaper. Throws std::system_error when the kernel refuses.
void become_child_subreaper();

// Held around starting a child: the kills below wait for it, so that no child starts unseen.
// Do not call the kills while holding it.
std::unique_lock<std::mutex> hold_spawning();

// Kills every child process with SIGKILL and reaps it, then the ones adopted as those die, until
// a look finds none (at most a bounded number of rounds). Returns how many were killed. A child
// is reached through a pidfd and checked to be ours first, so that a pid reused meanwhile is never
// signalled. Blocks until each killed child has died, and, once kill_all_children_for_good has
// begun, for ever: a thread that would end the process normally meanwhile waits for that exit
// instead of deciding the exit status. Never throws.
std::size_t kill_all_children() noexcept;

// For an exit at once: waits for a child being started or killed elsewhere, kills and reaps as
// kill_all_children, and keeps any other child from starting, and any other kill from returning,
// until the process ends. Never throws.
void kill_all_children_for_good() noexcept;

}  // namespace tarnwick_host
