// A generated fleet for the benchmarks: one JSON fleet document with node records and agent
// records in the mix a production fleet shows, written the same way at every size so that the
// C++ suite and the Python peer (peer.py, which reads the text that `tarnwick_bench_fleet` writes)
// measure exactly the same records.
//
//   std::string text = tarnwick_bench::generate_fleet_json(100'000);
//   // {"nodes": [...], "agents": [...]}, agents shuffled against the node order
//
// The mix, drawn per node from a fixed-seed generator (so a size always yields the same text):
//   70% eligible        in service, agent heartbeat 0-60 s before the reference instant
//   18% stale           in service, heartbeat 61 s to 7 days before it
//    5% decommissioned  "lifecycle": "decommissioned", agent with a fresh heartbeat
//    5% no agent        no agent record at all
//    2% no heartbeat    an agent record without "last_heartbeat"
// Heartbeats are RFC 3339 text with microseconds ("2026-12-31T11:59:17.482913Z"). The agents are
// listed in a shuffled order, as an inventory joined from two sources would list them, so that the
// agent index is probed at random rather than walked in step with the nodes.
//
// Thread-safety: pure functions; call them from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_bench {

// The instant every generated heartbeat is measured against: 2026-12-31T12:00:00Z.
inline tarnwick_platform::Instant reference_instant() {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{year{2026} / December / 31} + hours{12});
}

// The threshold the generated mix is drawn for, in seconds.
inline constexpr double kStaleAfterSeconds = 60.0;

// SplitMix64: small, fast and the same everywhere, which is all a fixed-seed fleet needs.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound).
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

enum class NodeKind { eligible, stale, decommissioned, no_agent, no_heartbeat };

inline NodeKind draw_kind(SplitMix64& random) {
  std::uint64_t percent = random.below(100);
  if (percent < 70) return NodeKind::eligible;
  if (percent < 88) return NodeKind::stale;
  if (percent < 93) return NodeKind::decommissioned;
  if (percent < 98) return NodeKind::no_agent;
  return NodeKind::no_heartbeat;
}

// Returns the fleet document for `node_count` nodes (compact JSON, one record after another).
inline std::string generate_fleet_json(std::size_t node_count) {
  static constexpr const char* kRegions[] = {"eu-central-1", "eu-west-2",  "us-east-1",
                                             "us-west-2",    "ap-south-1", "sa-east-1"};
  static constexpr const char* kProviders[] = {"aws", "gcp", "azure"};
  SplitMix64 random(0x7A52'4E57'1C4B'0001ULL ^ node_count);
  const tarnwick_platform::Instant now = reference_instant();

  std::string nodes = "[";
  std::vector<std::string> agents;
  agents.reserve(node_count);
  char id[64];
  for (std::size_t i = 0; i < node_count; ++i) {
    const char* region = kRegions[random.below(std::size(kRegions))];
    std::snprintf(id, sizeof id, "%s-n%07zu", region, i);
    NodeKind kind = draw_kind(random);
    if (i > 0) nodes += ',';
    nodes += R"({"node_id":")";
    nodes += id;
    nodes += R"(","hostname":")";
    nodes += id;
    nodes += R"(.fleet.internal","provider":")";
    nodes += kProviders[random.below(std::size(kProviders))];
    nodes += R"(","region":")";
    nodes += region;
    nodes += R"(","lifecycle":")";
    nodes += kind == NodeKind::decommissioned ? "decommissioned" : "active";
    nodes += "\"}";
    if (kind == NodeKind::no_agent) continue;

    std::string agent = R"({"agent_id":"ag-)";
    agent += std::to_string(random.next() & 0xFFFFFFFFFFULL);
    agent += R"(","node_id":")";
    agent += id;
    agent += R"(","version":"2.)";
    agent += std::to_string(random.below(8));
    agent += '"';
    if (kind != NodeKind::no_heartbeat) {
      // Ages in microseconds: fresh ones within the threshold, stale ones beyond it.
      std::int64_t age_us =
          kind == NodeKind::stale
              ? 61'000'000 + static_cast<std::int64_t>(random.below(7 * 86'400'000'000ULL))
              : static_cast<std::int64_t>(random.below(60'000'001));
      agent += R"(,"last_heartbeat":")";
      agent += tarnwick_platform::rfc3339::format(now - std::chrono::microseconds(age_us));
      agent += '"';
    }
    agent += '}';
    agents.push_back(std::move(agent));
  }
  nodes += ']';

  // Fisher-Yates with the same generator: a fixed, thorough shuffle.
  for (std::size_t i = agents.size(); i > 1; --i) {
    std::swap(agents[i - 1], agents[random.below(i)]);
  }
  std::string text = R"({"nodes":)";
  text += nodes;
  text += R"(,"agents":[)";
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) text += ',';
    text += agents[i];
  }
  text += "]}";
  return text;
}

}  // namespace tarnwick_bench
