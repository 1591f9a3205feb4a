// The file-backed fleet: a trust registry kept in step with a fleet file (fleet_file.hpp).
//
// The host program's `--fleet FILE` reads the file once at start-up (bad input stops the program
// before anything runs) and hands `sync` to the background loops as their sync callback, so that
// every sync re-reads the file:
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
// Thread-safety: `load_into` and the sync callback may run on any thread; the object holds only
// the path and the limit, which never change. The callback holds its own copy of the path.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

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
