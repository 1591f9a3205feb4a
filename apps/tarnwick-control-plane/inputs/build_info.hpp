// Which build runs: the version (the VERSION file) and the source's commit, for `--version`-like
// reports, the metrics' build_info and the status page.
//
//   std::string label = tarnwick_host::build_revision();  // "1a2b3c4d5e6f", or "unknown"
//
// Thread-safety: constants; any thread.
#pragma once

namespace tarnwick_host {

const char* build_version() noexcept;
// The commit the build was configured from (git rev-parse --short=12 HEAD); "unknown" for a
// tree without git.
const char* build_revision() noexcept;

}  // namespace tarnwick_host
