/*
 * Reports the version and revision strings fixed at compile time by macros, "unknown" where either
 * is undefined.
 */
#include "inputs/build_info.hpp"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif
#ifndef TARNWICK_REVISION
#define TARNWICK_REVISION "unknown"
#endif

namespace tarnwick_host {

const char* build_version() noexcept { return TARNWICK_VERSION; }
const char* build_revision() noexcept { return TARNWICK_REVISION; }

}  // namespace tarnwick_host
