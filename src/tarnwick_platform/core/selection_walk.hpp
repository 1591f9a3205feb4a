// What the walks of a selection share, whatever records they walk: how many records a walk reads
// ahead at once, and which of a decision's four lists a node's outcome puts its id in.
//
// Each adapter walks its own records (target_selection.hpp says why), but all of them walk the
// same way: they start the memory fetches of a batch of `kSelectionBatch` records (the records,
// their ids, the index slots the ids hash to) before reading the first, then classify the batch's
// nodes in order and file each id:
//
//   core::Outcome outcome = core::classify(source, reader, node, agent, moment, threshold);
//   core::list_for(decision, outcome).push_back(id);
//
// A *decision* here is anything with the four lists as members named as in ScheduleDecision
// (`eligible`, `skipped_decommissioned`, `skipped_no_heartbeat`, `skipped_stale`), whatever the
// lists hold: owned ids, views of ids, handles of a host's own lists. A walk that keeps state per
// list in arrays finds the outcome's place with `outcome_index` instead.
//
// Thread-safety: constants and pure functions; any thread.
#pragma once

#include <cstddef>

#include "tarnwick_platform/core/target_selection.hpp"

namespace tarnwick_platform::core {

// Records whose fetches a walk overlaps. At a million records nearly every probe misses the
// caches; each step of a batch waits once for the fetches of all its records, so a larger batch
// keeps more of them in flight. Its ids, hashes and records are kept in arrays of this size on
// the stack. One figure for every walk, so that a change to it is measured on all of them
// (scripts/bench.sh): at a million records, 32 was about 4% faster than 16 for the Python walk and
// 64 no faster than 32.
inline constexpr std::size_t kSelectionBatch = 32;

// The list of `decision` that a node with `outcome` goes to. Always inlined: it sits in the walks'
// innermost loop, where a call would cost more than the choice.
template <class Decision>
[[gnu::always_inline]] constexpr auto& list_for(Decision& decision, Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::eligible:
      return decision.eligible;
    case Outcome::skipped_decommissioned:
      return decision.skipped_decommissioned;
    case Outcome::skipped_no_heartbeat:
      return decision.skipped_no_heartbeat;
    case Outcome::skipped_stale:
      break;
  }
  return decision.skipped_stale;
}

// The lists of a decision, and where the list of `outcome` stands among them, in the order above,
// for a walk that keeps state per list in arrays. Chosen by the same switch as `list_for`, which
// GCC compiles to branches; the outcome's own value as the index compiled to an index computed
// from the heartbeat's comparison, which every later load of the list then waited for, and the
// Python pass measured a few percent slower.
inline constexpr std::size_t kOutcomes = 4;
[[gnu::always_inline]] constexpr std::size_t outcome_index(Outcome outcome) noexcept {
  struct Positions {
    std::size_t eligible = 0, skipped_decommissioned = 1, skipped_no_heartbeat = 2,
                skipped_stale = 3;
  } positions;
  return list_for(positions, outcome);
}
static_assert(outcome_index(Outcome::skipped_stale) == kOutcomes - 1);

}  // namespace tarnwick_platform::core
