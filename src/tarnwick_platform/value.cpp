#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform {

std::string compact_json(Value value) { return simdjson::minify(value); }

}  // namespace tarnwick_platform
