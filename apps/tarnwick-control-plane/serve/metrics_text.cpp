/*
 * Builds the whole metrics page as one string from three inputs: a snapshot of the service's
 * counters and loop records, facts gathered for the request, and a steady-clock reading. Process
 * figures come first, then build and settings, counters, per-loop instants and health, and
 * leadership last. Text passes through a Writer that remembers the current family's name, so a
 * family has to be opened before its samples are added. Figures that are absent drop their
 * samples, and a family left with none drops its header too.
 */
#include "serve/metrics_text.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "serve/process_metrics.hpp"

namespace tarnwick_host {
namespace {

constexpr const char* kPrefix = "tarnwick_control_plane_";

// A sample value: integers exactly, other numbers in the shortest text that reads back.
std::string number(double value) {
  // Handled first because printf would spell these nan and inf, whereas the exposition format uses
  // NaN, +Inf and -Inf.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 each whole double is exact and fits a long long, so 5000.0 becomes "5000" with no
  // exponent. Larger whole numbers take the path below, where 1e15 becomes "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  // Tries more digits until the text parses back to the same double. For 0.25, one digit gives
  // 0.2, which fails, and two give 0.25, which is returned. Seventeen digits are enough for any
  // finite double.
  for (int precision = 1; precision <= 17; ++precision) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// Counters get their own overload because a trip through double would round values above 2^53. An
// argument of plain int would be ambiguous between the two, hence the casts at some calls.
std::string number(std::uint64_t value) { return std::to_string(value); }

// A label value: backslash, double quote and newline escaped.
std::string label_value(const std::string& text) {
  // Each input character is looked at once, so a backslash added as an escape is never escaped
  // again.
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

// Keeps fractions of a second; the result counts from the epoch of Instant's own clock.
double unix_seconds(tarnwick_platform::Instant at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Collects the text of one page. The samples of a family must follow its header directly, since
// sample() takes the name from the last family opened. Help text and label lists are written as
// given: help must hold no newline, and label values must already be quoted and escaped.
class Writer {
 public:
  void family(const std::string& name, const char* type, const char* help) {
    standard_family(kPrefix + name, type, help);
  }
  // A name used as every exporter spells it, without the program's prefix.
  void standard_family(const std::string& name, const char* type, const char* help) {
    current_ = name;
    out_ += "# HELP " + current_ + " " + help + "\n# TYPE " + current_ + " " + type + "\n";
  }
  void sample(const std::string& labels, const std::string& value, const char* suffix = "") {
    out_ += current_ + suffix;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }
  void histogram(const std::string& labels, const DurationHistogram& h) {
    // The le label joins any labels of the caller: loop="sync" would give loop="sync",le="0.5",
    // while an empty list gives le="0.5" without a leading comma.
    std::string comma = labels.empty() ? "" : labels + ",";
    for (std::size_t i = 0; i < DurationHistogram::kBuckets.size(); ++i) {
      // The format wants cumulative buckets and nothing is summed here, so h.le[i] must already
      // count every observation up to its bound.
      sample(comma + "le=\"" + number(DurationHistogram::kBuckets[i]) + "\"", number(h.le[i]),
             "_bucket");
    }
    // The +Inf bucket takes in every observation, so it has to equal _count; both are written from
    // h.count.
    sample(comma + "le=\"+Inf\"", number(h.count), "_bucket");
    sample(labels, number(h.sum_seconds), "_sum");
    sample(labels, number(h.count), "_count");
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string current_;
};

// Runs parallel to kLoops: index i must mean the same loop in both arrays. Code below also uses
// index 0 for sync and 1 for scheduler directly.
const char* const kLoopLabels[] = {"loop=\"sync\"", "loop=\"scheduler\""};
constexpr Loop kLoops[] = {Loop::kSync, Loop::kScheduler};

void process_families(Writer& w) {
  ProcessFigures p = read_process_figures();
  const struct {
    const char* name;
    const char* type;
    const char* help;
    // A reference into p, which therefore has to outlive the table.
    const std::optional<double>& value;
  } figures[] = {
      {"process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.", p.start_time_seconds},
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       p.cpu_seconds},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       p.resident_memory_bytes},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
       p.virtual_memory_bytes},
      {"process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", p.max_fds},
  };
  for (const auto& figure : figures) {
    // Tests presence, not value: a figure of 0 is still written, and one that could not be read
    // loses its header as well.
    if (!figure.value) continue;
    w.standard_family(figure.name, figure.type, figure.help);
    w.sample("", number(*figure.value));
  }
}

}  // namespace

// The same `now` goes to the stuck, alive and ready checks, so one page judges them all at a
// single moment.
std::string metrics_text(const ServiceSnapshot& s, const LiveFacts& live, SteadyTime now) {
  Writer w;
  process_families(w);

  w.family("build_info", "gauge", "Always 1; the labels say which build runs.");
  // These two values are runtime strings and need escaping; the other label values on the page are
  // literals.
  w.sample("version=\"" + label_value(live.version) + "\",revision=\"" +
               label_value(live.revision) + "\"",
           "1");
  w.family("start_time_seconds", "gauge", "When the service started, Unix time.");
  w.sample("", number(unix_seconds(s.started_at)));

  const auto& c = live.config;
  const auto& b = live.bounds;
  w.family("config_sync_interval_seconds", "gauge", "Seconds between fleet syncs, as configured.");
  w.sample("", number(c.sync_interval_seconds));
  w.family("config_test_interval_seconds", "gauge",
           "Seconds between scheduling passes, as configured.");
  w.sample("", number(c.test_interval_seconds));
  w.family("config_heartbeat_stale_after_seconds", "gauge",
           "Heartbeat age beyond which a node counts as stale, as configured.");
  w.sample("", number(c.heartbeat_stale_after_seconds));
  w.family("config_test_parallel", "gauge", "Parallelism handed to each dispatch, as configured.");
  // The cast selects the double overload of number().
  w.sample("", number(static_cast<double>(c.test_parallel)));
  w.family("config_stuck_after_seconds", "gauge",
           "How long a loop's turn may run before the service counts as stuck (not alive).");
  // Taken from the bounds that stuck() is given further down, so the published threshold is the
  // one the gauge is judged by.
  w.sample(kLoopLabels[0], number(b.sync_stuck_after_seconds));
  w.sample(kLoopLabels[1], number(b.pass_stuck_after_seconds));
  w.family("config_fleet_max_age_seconds", "gauge",
           "Age of the last successful sync beyond which the service is not ready (+Inf: the "
           "fleet is read once).");
  w.sample("", number(b.fleet_max_age_seconds));

  w.family("passes_total", "counter", "Scheduling passes that ended, by outcome.");
  // Both outcomes are written even at 0, so each series exists before its first event.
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
  w.sample(kLoopLabels[0], number(s.sync_errors_reported));
  w.sample(kLoopLabels[1], number(s.scheduler_errors_reported));

  // Without a decision the family is left out, which lets a 0 here mean a list that really was
  // empty.
  if (const auto* d = s.last_decision.get()) {
    w.family("last_decision_nodes", "gauge", "Size of each list of the last pass's decision.");
    w.sample("list=\"eligible\"", number(std::uint64_t(d->eligible.size())));
    w.sample("list=\"skipped_decommissioned\"",
             number(std::uint64_t(d->skipped_decommissioned.size())));
    w.sample("list=\"skipped_no_heartbeat\"",
             number(std::uint64_t(d->skipped_no_heartbeat.size())));
    w.sample("list=\"skipped_stale\"", number(std::uint64_t(d->skipped_stale.size())));
  }

  // Both counts are needed; if either is missing, neither family is written.
  if (live.registry_nodes && live.registry_agents) {
    w.family("registry_nodes", "gauge", "Node records in the registry in use.");
    w.sample("", number(std::uint64_t(*live.registry_nodes)));
    w.family("registry_agents", "gauge", "Agent records in the registry in use.");
    w.sample("", number(std::uint64_t(*live.registry_agents)));
  }

  // Instants: only those that have happened.
  auto instants = [&](const char* name, const char* help, auto member) {
    // Avoids a header with no samples. If only the scheduler has a value, the header and the
    // loop="scheduler" line appear and sync gets no line.
    bool any = s.sync.*member || s.scheduler.*member;
    if (!any) return;
    w.family(name, "gauge", help);
    for (int i = 0; i < 2; ++i) {
      const auto& at = s.of(kLoops[i]).*member;
      if (at) w.sample(kLoopLabels[i], number(unix_seconds(*at)));
    }
  };
  instants("last_success_timestamp_seconds",
           "When the loop's work last succeeded (the start-up load counts as a sync), Unix time.",
           &LoopRecord::last_success);
  instants("last_failure_timestamp_seconds", "When the loop's work last failed, Unix time.",
           &LoopRecord::last_failure);

  w.family("in_progress", "gauge", "1 while a sync or a scheduling pass is under way, by loop.");
  for (int i = 0; i < 2; ++i) {
    // Only the presence of in_progress_since matters here; the time exported next comes from
    // in_progress_since_at.
    w.sample(kLoopLabels[i], s.of(kLoops[i]).in_progress_since ? "1" : "0");
  }
  instants("in_progress_since_timestamp_seconds",
           "When the sync or pass under way started, Unix time; no sample while none is.",
           &LoopRecord::in_progress_since_at);
  w.family(
      "stuck", "gauge",
      "1 while the loop's turn under way has run past its bound (config_stuck_after_seconds).");
  for (int i = 0; i < 2; ++i) {
    w.sample(kLoopLabels[i], stuck(s.of(kLoops[i]), kLoops[i], b, now) ? "1" : "0");
  }

  w.family("pass_duration_seconds", "histogram", "Duration of the scheduling passes.");
  w.histogram("", s.pass_durations);
  w.family("sync_duration_seconds", "histogram", "Duration of the fleet syncs (each turn).");
  w.histogram("", s.sync_durations);
  w.family("dispatch_duration_seconds", "histogram",
           "Duration of the dispatch calls, whether they went through or failed.");
  w.histogram("", s.dispatch_durations);

  w.family("loop_thread_alive", "gauge", "1 while the loop's thread runs, 0 once it has ended.");
  w.sample(kLoopLabels[0], live.sync_alive ? "1" : "0");
  w.sample(kLoopLabels[1], live.scheduler_alive ? "1" : "0");

  w.family("alive", "gauge",
           "1 while /healthz answers 200: both loop threads run and neither is stuck.");
  // Receives the same records, thread flags, bounds and time as the gauges above, so those show
  // which loop brought this to 0.
  w.sample("", liveness({s.sync, s.scheduler}, live.threads(), b, now).ok ? "1" : "0");
  w.family("ready", "gauge",
           "1 while /readyz answers 200: the last successful sync is within "
           "config_fleet_max_age_seconds.");
  // Looks at the sync record alone, so scheduler failures do not change it.
  w.sample("", readiness(s.sync, b, now).ok ? "1" : "0");

  if (live.leader != LeaderState::kNoLockConfigured) {
    w.family("leader", "gauge",
             "1 while this instance holds the leader lock and has confirmed it, else 0.");
    // Every state but kLeads gives 0. With kUnknown, leader is 0 while leader_state has 1 on
    // "unknown" and 0 on the other three.
    w.sample("", live.leader == LeaderState::kLeads ? "1" : "0");
    w.family("leader_state", "gauge",
             "1 for what this instance knows of its leadership (unknown: a lock check is "
             "unanswered past its bound), 0 for the others.");
    // The list's element type is deduced from the first entry, so that one must keep its explicit
    // std::pair.
    for (auto [state, label] : {std::pair{LeaderState::kLeads, "leading"},
                                {LeaderState::kFollows, "following"},
                                {LeaderState::kNotLeading, "not_leading"},
                                {LeaderState::kUnknown, "unknown"}}) {
      w.sample(std::string("state=\"") + label + "\"", live.leader == state ? "1" : "0");
    }
  }
  // Moves the text out, so the writer must not be used after this.
  return w.take();
}

}  // namespace tarnwick_host
