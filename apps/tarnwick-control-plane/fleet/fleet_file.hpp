// The fleet file: a JSON document that lists a fleet's node records and agent records, and
// `FileBackedFleet`, a trust registry kept in step with one.
//
//   {
//     "nodes":  [{"node_id": "fra-01"}, {"node_id": "fra-02", "lifecycle": "decommissioned"}],
//     "agents": [{"node_id": "fra-01", "last_heartbeat": "2026-12-31T04:24:37Z"}]
//   }
//
// Both keys are required and hold arrays; every record is an object with a text "node_id". A
// node's "lifecycle" (exactly "decommissioned" retires it) and an agent's "last_heartbeat" (RFC
// 3339 text; anything else counts as no heartbeat) are read by the control plane; every other
// key, in the records and at the top level, is kept and ignored.
//
// Reading checks the whole shape before anything is used, so that a registry fed from a fleet
// file either takes all of a new file or keeps what it had:
//
//   tarnwick_host::FleetSnapshot fleet =
//       tarnwick_host::read_fleet_text(text, "fleet.json");   // throws on bad input
//   tarnwick_host::install_fleet(registry, fleet);            // swaps both lists at once
//
// The host program's `--fleet FILE` reads the file once at start-up (bad input stops the program
// before anything runs) and hands a FileBackedFleet's `sync_fn` to the background loops as their
// sync callback, so that every sync re-reads the file:
//
//   tarnwick_host::FileBackedFleet fleet("fleet.json", tarnwick_host::kDefaultFleetBytes);
//   fleet.load_into(*registry);                        // at start-up: throws on bad input
//   control_plane::ControlPlaneLoops loops(registry, dispatch, config,
//                                          {.sync_fn = fleet.sync_fn()});
//
// A sync that succeeds swaps the new records in whole. A sync that fails (the file is missing or
// unreadable, not JSON, or of the wrong shape) throws an error that names the file and the place,
// which the sync loop reports through its error callback, and leaves the registry with its last
// good records: a half-written edit never empties the fleet.
//
// Thread-safety: the functions keep no state and may run on any thread; a FleetSnapshot is
// immutable and may be shared. A FileBackedFleet's `load_into` and its sync callback may run on
// any thread; the object holds only the path and the limit, which never change, and the callback
// holds its own copy of the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "inputs/input_file.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_host {

// One parsed fleet document and its two record lists, which are views into it.
struct FleetSnapshot {
  std::shared_ptr<const tarnwick_platform::JsonDocument> document;
  tarnwick_platform::Value nodes;   // a JSON array of node records, inside `document`
  tarnwick_platform::Value agents;  // a JSON array of agent records, inside `document`
  std::size_t node_count = 0;
  std::size_t agent_count = 0;
};

// Reads a fleet document from `text`; `source` names it in messages (a path, "demo fleet").
// Returns the snapshot; never returns one that is only partly checked.
// Throws tarnwick_platform::JsonError for text that is not JSON (the message says
// "SOURCE: invalid JSON at line L, column C: ...") or repeats a key in an object, and InputError
// (input_error.hpp) for a document of the wrong shape, naming the place as a JSON pointer:
// "SOURCE: /agents/2: \"node_id\" is a number, not text". Both derive from std::runtime_error;
// nothing else is thrown but std::bad_alloc. Messages never quote the text around an error.
FleetSnapshot read_fleet_text(std::string_view text, std::string_view source);

// Reads the file at `path` into padded memory (read_padded_input_file, at most `max_bytes`, the
// limit that --max-fleet-bytes sets) and parses it in place with `parser`, whose recycled buffers
// the snapshot then uses (give the registry's, see TrustRegistry::parser); the text is freed
// before this returns. Checks as read_fleet_text, with the path as the source, and throws what
// those throw; running out of memory is an InputError that names the file.
FleetSnapshot read_fleet_file(const std::string& path, tarnwick_platform::JsonParser& parser,
                              std::uint64_t max_bytes = kDefaultFleetBytes);

// As above, with a parser of its own, for a file read once (`registry import`).
FleetSnapshot read_fleet_file(const std::string& path);

// Replaces both lists of `registry` with the snapshot's, in one swap; readers holding older lists
// keep them. Throws only what TrustRegistry::replace throws for arrays (std::bad_alloc).
void install_fleet(tarnwick_platform::registry::TrustRegistry& registry,
                   const FleetSnapshot& fleet);

class FileBackedFleet {
 public:
  // `max_bytes`: the file's size limit (read_fleet_file).
  FileBackedFleet(std::string path, std::uint64_t max_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}

  // Reads the file and installs its records into `registry`. Returns the number of node records.
  // Parses with the registry's parser, so that every sync reuses the buffers of the snapshot it
  // replaces. Throws InputError or tarnwick_platform::JsonError (see read_fleet_text) and then
  // leaves the registry unchanged.
  std::size_t load_into(tarnwick_platform::registry::TrustRegistry& registry) const;

  // The sync callback: `load_into` on the registry it is given, result dropped.
  tarnwick_platform::control_plane::SyncFn sync_fn() const;

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  std::uint64_t max_bytes_;
};

}  // namespace tarnwick_host
