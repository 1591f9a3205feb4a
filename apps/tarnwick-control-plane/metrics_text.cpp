#include "metrics_text.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnwick_host {
namespace {

constexpr const char* kPrefix = "tarnwick_control_plane_";

// A sample value: integers exactly, other numbers in the shortest text that reads back.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  for (int precision = 1; precision <= 17; ++precision) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// A label value: backslash, double quote and newline escaped.
std::string label_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

double unix_seconds(tarnwick_platform::Instant at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

class Writer {
 public:
  void family(const std::string& name, const char* type, const char* help) {
    current_ = kPrefix + name;
    out_ += "# HELP " + current_ + " " + help + "\n# TYPE " + current_ + " " + type + "\n";
  }
  void sample(const std::string& labels, const std::string& value, const char* suffix = "") {
    out_ += current_ + suffix;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string current_;
};

}  // namespace

std::string metrics_text(const ServiceSnapshot& s, const LiveFacts& live) {
  Writer w;
  w.family("build_info", "gauge", "Always 1; the labels say which build runs.");
  w.sample("version=\"" + label_value(live.version) + "\"", "1");

  w.family("passes_total", "counter", "Scheduling passes that ended, by outcome.");
  w.sample("outcome=\"succeeded\"", number(s.passes_succeeded));
  w.sample("outcome=\"failed\"", number(s.passes_failed));

  w.family("syncs_total", "counter", "Fleet syncs that ended, by outcome.");
  w.sample("outcome=\"succeeded\"", number(s.syncs_succeeded));
  w.sample("outcome=\"failed\"", number(s.syncs_failed));

  w.family("dispatches_total", "counter", "Dispatches handed to the sink successfully.");
  w.sample("", number(s.dispatches));
  w.family("dispatched_nodes_total", "counter", "Node ids in the successful dispatches.");
  w.sample("", number(s.dispatched_nodes));

  w.family("loop_failures_total", "counter",
           "Failures reported through a loop's error path, by loop.");
  w.sample("loop=\"sync\"", number(s.sync_errors_reported));
  w.sample("loop=\"scheduler\"", number(s.scheduler_errors_reported));

  w.family("last_decision_nodes", "gauge", "Size of each list of the last pass's decision.");
  const auto* d = s.last_decision.get();
  auto size = [&](auto member) { return number(std::uint64_t(d ? (d->*member).size() : 0)); };
  using Decision = tarnwick_platform::control_plane::ScheduleDecision;
  w.sample("list=\"eligible\"", size(&Decision::eligible));
  w.sample("list=\"skipped_decommissioned\"", size(&Decision::skipped_decommissioned));
  w.sample("list=\"skipped_no_heartbeat\"", size(&Decision::skipped_no_heartbeat));
  w.sample("list=\"skipped_stale\"", size(&Decision::skipped_stale));

  w.family("last_success_timestamp_seconds", "gauge",
           "When the loop's work last succeeded (the start-up load counts as a sync), Unix time.");
  if (s.last_successful_sync)
    w.sample("loop=\"sync\"", number(unix_seconds(*s.last_successful_sync)));
  if (s.last_successful_pass) {
    w.sample("loop=\"scheduler\"", number(unix_seconds(*s.last_successful_pass)));
  }

  w.family("pass_duration_seconds", "histogram", "Duration of the scheduling passes.");
  for (std::size_t i = 0; i < ServiceSnapshot::kPassDurationBuckets.size(); ++i) {
    w.sample("le=\"" + number(ServiceSnapshot::kPassDurationBuckets[i]) + "\"",
             number(s.pass_duration_le[i]), "_bucket");
  }
  w.sample("le=\"+Inf\"", number(s.pass_duration_count), "_bucket");
  w.sample("", number(s.pass_duration_sum_seconds), "_sum");
  w.sample("", number(s.pass_duration_count), "_count");

  w.family("loop_thread_alive", "gauge", "1 while the loop's thread runs, 0 once it has ended.");
  w.sample("loop=\"sync\"", live.sync_alive ? "1" : "0");
  w.sample("loop=\"scheduler\"", live.scheduler_alive ? "1" : "0");

  w.family("ready", "gauge", "1 once a fleet load or sync has succeeded.");
  w.sample("", s.ready() ? "1" : "0");

  if (live.leader != LeaderState::kNoLockConfigured) {
    w.family("leader", "gauge",
             "1 while this instance holds the leader lock and has confirmed it, else 0.");
    w.sample("", live.leader == LeaderState::kLeads ? "1" : "0");
    w.family("leader_state", "gauge",
             "1 for what this instance knows of its leadership (unknown: a lock check is "
             "unanswered past its bound), 0 for the others.");
    for (auto [state, label] : {std::pair{LeaderState::kLeads, "leading"},
                                {LeaderState::kFollows, "following"},
                                {LeaderState::kNotLeading, "not_leading"},
                                {LeaderState::kUnknown, "unknown"}}) {
      w.sample(std::string("state=\"") + label + "\"", live.leader == state ? "1" : "0");
    }
  }
  return w.take();
}

}  // namespace tarnwick_host
