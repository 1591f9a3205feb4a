/*
 * Builds the status page as one HTML string from a snapshot of the service state and the live
 * facts passed in. Health verdicts give the banner and the loop rows, while the last decision
 * joined with the registry's heartbeats gives the node lists and the histogram. That join is the
 * costly part, so HeartbeatMemo keeps its result between requests and only the ages are computed
 * afresh for each page. Text from outside goes through escaped() before it enters the markup. The
 * same decision can also be returned as JSON.
 */
#include "serve/status_page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "inputs/json_output.hpp"
#include "serve/service_health.hpp"
#include "tarnwick_platform/json_selection/flat_index.hpp"
#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::Instant;

// An even number, so that when the histogram spans twice the threshold, the threshold falls
// exactly on the edge between bins 9 and 10.
constexpr int kBins = 20;

// Both kinds of quote are replaced too, so the result can stand inside an attribute value as well
// as in element text.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string setting_text(double seconds) {
  // NaN and infinity are spelled out here because printf's own spelling of NaN differs between C
  // libraries.
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", seconds);
  return text;
}

std::string age_text(std::optional<double> age) {
  if (!age) return "no heartbeat";
  // A negative age is a heartbeat later than now, as from a node whose clock runs ahead: -5
  // becomes "5.0 s ahead". The recursion ends after one step because the negated age is positive.
  if (*age < 0) return age_text(-*age) + " ahead";
  double a = *age;
  char text[48];
  // A unit is kept until the value reaches two of the next one: 90 gives "90.0 s", 5400 gives
  // "90.0 min", and 7200 is the first to read in hours, as "2.0 h".
  if (std::fabs(a) < 120) {
    std::snprintf(text, sizeof text, "%.1f s", a);
  } else if (std::fabs(a) < 7200) {
    std::snprintf(text, sizeof text, "%.1f min", a / 60);
  } else if (std::fabs(a) < 172800) {
    std::snprintf(text, sizeof text, "%.1f h", a / 3600);
  } else {
    std::snprintf(text, sizeof text, "%.1f d", a / 86400);
  }
  return text;
}

std::string instant_text(const std::optional<Instant>& at) {
  return at ? tarnwick_platform::rfc3339::format(*at) : std::string("never");
}

// Signed: negative when `to` lies before `from`. The callers rely on this to tell the past from
// the future.
double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

// A duration as a person says it: "4.2 s", "38 s", "8 min", "5 h", "3 d".
std::string span_text(double seconds) {
  char text[48];
  // The sign is dropped here; a caller that needs the direction adds it in words, as ago() does.
  double a = std::fabs(seconds);
  if (a < 10) {
    std::snprintf(text, sizeof text, "%.1f s", a);
  } else if (a < 120) {
    // Rounding down keeps a span from claiming time not yet passed: 119.9 s reads "119 s", where
    // plain "%.0f" would print "120 s".
    std::snprintf(text, sizeof text, "%.0f s", std::floor(a));
  } else if (a < 7200) {
    std::snprintf(text, sizeof text, "%.0f min", std::floor(a / 60));
  } else if (a < 172800) {
    std::snprintf(text, sizeof text, "%.0f h", std::floor(a / 3600));
  } else {
    std::snprintf(text, sizeof text, "%.0f d", std::floor(a / 86400));
  }
  return text;
}

// "8 min ago" (or "in 4.0 s"), with the instant itself in the element's title.
std::string ago(const std::optional<Instant>& at, Instant now) {
  if (!at) return "never";
  std::string exact = escaped(tarnwick_platform::rfc3339::format(*at));
  double seconds = seconds_between(*at, now);
  // An instant 4 s ahead gives -4 and reads "in 4.0 s"; one 500 s back reads "8 min ago", since
  // 500 / 60 is rounded down.
  std::string text = seconds >= 0 ? span_text(seconds) + " ago" : "in " + span_text(seconds);
  return "<time datetime=\"" + exact + "\" title=\"" + exact + "\">" + text + "</time>";
}

std::string count_text(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three, but not before the first
    // digit: 1234567 gets one with six digits left and one with three, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Each node's heartbeat, from the registry's current agent records (the last record per node).
class Heartbeats {
 public:
  explicit Heartbeats(std::optional<tarnwick_platform::registry::RecordList> agents) {
    if (!agents) return;
    // The list is stored in the member before the index is built, because the index keys are views
    // of the ids' text and not copies of it.
    agents_ = std::move(agents);
    by_node_.reserve(agents_->size());
    for (tarnwick_platform::Value agent : *agents_) {
      std::string_view id;
      // A record whose node_id is missing or not a string cannot be matched to a listed node and
      // is left out.
      if (agent["node_id"].get_string().get(id) != simdjson::SUCCESS) continue;
      tarnwick_platform::Value beat;
      std::optional<tarnwick_platform::Value> value;
      if (agent["last_heartbeat"].get(beat) == simdjson::SUCCESS) value = beat;
      // The entry is written even when the record has no heartbeat, so a node's later record
      // replaces its earlier one in that case too.
      by_node_.insert_or_assign(id, Index::hash(id),
                                tarnwick_platform::registry::_parse_timestamp(value));
    }
  }

  std::optional<Instant> beat(const std::string& node) const {
    const std::optional<Instant>* found = by_node_.find(node, Index::hash(node));
    // A node missing from the registry and a node without a usable heartbeat both give an empty
    // result; the page shows them alike.
    return found ? *found : std::nullopt;
  }

 private:
  // The library's flat index: a node-based map's probes and allocations took most of the page's
  // time at 10^6 agents.
  using Index = tarnwick_platform::json_selection::FlatIndex<std::optional<Instant>>;
  std::optional<tarnwick_platform::registry::RecordList> agents_;  // keeps the ids' text alive
  Index by_node_;
};

// Each listed node's heartbeat for one decision over one snapshot of the agents: ages are taken
// against them afresh for each page.
struct DecisionBeats {
  std::shared_ptr<const cp::ScheduleDecision> decision;
  std::optional<tarnwick_platform::registry::RecordList> agents;  // the snapshot read
  std::vector<std::optional<Instant>> eligible;                   // per id of the list
  std::vector<std::optional<Instant>> stale;                      // per id of the list
  std::vector<std::optional<Instant>> decommissioned;             // the first kIdsShown ids
  std::vector<std::size_t> stale_oldest_first;                    // at most kIdsShown indices
};

bool same_snapshot(const tarnwick_platform::registry::RecordList& a,
                   const tarnwick_platform::registry::RecordList& b) {
  // Compares where the lists begin and how long they are, not their contents, so the cost does not
  // grow with the fleet. An equal list read again into another place counts as different and
  // merely causes the beats to be worked out again.
  return a.begin() == b.begin() && a.size() == b.size();
}

std::shared_ptr<const DecisionBeats> work_out_beats(
    std::shared_ptr<const cp::ScheduleDecision> decision,
    std::optional<tarnwick_platform::registry::RecordList> agents) {
  auto beats = std::make_shared<DecisionBeats>();
  // Copied before the list is moved into the index below. The memo later compares this copy with
  // the registry's current list.
  beats->agents = agents;
  Heartbeats heartbeats(std::move(agents));
  if (decision) {
    // Looks up heartbeats in the order of the id list, up to `cap` of them, so position i in the
    // result belongs to ids[i].
    auto of = [&](const std::vector<std::string>& ids, std::size_t cap) {
      std::vector<std::optional<Instant>> out;
      out.reserve(std::min(ids.size(), cap));
      for (std::size_t i = 0; i < ids.size() && i < cap; ++i)
        out.push_back(heartbeats.beat(ids[i]));
      return out;
    };
    // The eligible and stale lists are looked up whole because the histogram counts all their
    // nodes, not only the ids shown. The decommissioned nodes are not in the histogram, so the
    // shown ones suffice.
    beats->eligible = of(decision->eligible, decision->eligible.size());
    beats->stale = of(decision->skipped_stale, decision->skipped_stale.size());
    beats->decommissioned = of(decision->skipped_decommissioned, kIdsShown);
    // Sorts positions rather than ids, so that one position finds both the id in the decision and
    // its heartbeat in beats->stale.
    std::vector<std::size_t> order(beats->stale.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto shown = order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), kIdsShown));
    // Only the part to be shown is put in order, which is cheaper than a full sort when the stale
    // list is far longer than the cap.
    std::partial_sort(order.begin(), shown, order.end(), [&](std::size_t a, std::size_t b) {
      // A missing heartbeat counts as the earliest possible instant and so sorts as the oldest.
      // Equal heartbeats keep their list order through the index comparison, which keeps the page
      // steady between reloads.
      Instant beat_a = beats->stale[a].value_or(Instant::min());
      Instant beat_b = beats->stale[b].value_or(Instant::min());
      return beat_a < beat_b || (beat_a == beat_b && a < b);
    });
    order.erase(shown, order.end());
    beats->stale_oldest_first = std::move(order);
  }
  // Moved last, since the lookups above still read the decision. With no decision the lists stay
  // empty, and the page draws an empty histogram.
  beats->decision = std::move(decision);
  return beats;
}

struct NamedList {
  const char* key;
  const char* title;
  const std::vector<std::string>* ids;
};

std::string histogram_svg(const std::vector<double>& ages, double threshold) {
  const double width = 640, height = 220, left = 48, right = 16, top = 16, bottom = 40;
  // Around the threshold when there is one (ages beyond twice it share the last bin), else up to
  // the oldest heartbeat; a heartbeat from the future counts in the first bin.
  bool bounded = std::isfinite(threshold) && threshold > 0;
  double span = 0;
  if (bounded) {
    // A threshold of 300 s gives a span of 600 s and bins of 30 s, half of them below the
    // threshold and half from it upwards.
    span = 2 * threshold;
  } else {
    for (double a : ages) span = std::max(span, a);
  }
  // With no ages, or none above 0, the span would be 0 and the divisions below would have no
  // meaning.
  if (!(span > 0)) span = 1;
  std::vector<std::size_t> counts(kBins, 0);
  for (double a : ages) {
    // With a span of 600 s, an age of 45 s gives 45 / 600 * 20 = 1.5 and lands in bin 1. An age of
    // 900 s is clamped to 600, which gives 20, and the second clamp brings that back to the last
    // bin, 19.
    double position = std::clamp(a, 0.0, span) / span * kBins;
    counts[static_cast<std::size_t>(std::clamp(static_cast<int>(position), 0, kBins - 1))]++;
  }
  // At least 1, so that with no ages the bar heights are 0 / 1 and not 0 / 0.
  std::size_t tallest = std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
  // The margins leave 576 by 164 units for the plot, so each of the 20 bins is 28.8 wide.
  double plot_w = width - left - right, plot_h = height - top - bottom, bar_w = plot_w / kBins;

  std::string svg =
      "<svg id=\"heartbeat-histogram\" xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"640\" height=\"220\" viewBox=\"0 0 640 220\" role=\"img\" "
      "aria-label=\"Heartbeat ages against the threshold\">";
  // snprintf cuts off what does not fit, which would leave broken markup. Anything added to the
  // pieces below must still fit in this buffer together with its values.
  char piece[512];
  for (int i = 0; i < kBins; ++i) {
    double h = plot_h * static_cast<double>(counts[i]) / static_cast<double>(tallest);
    double lower = span * i / kBins;
    // A bin is coloured stale by its lower edge: at a threshold of 300 s, bin 10 starts at 300 and
    // is the first stale one. An infinite or NaN threshold colours none.
    bool stale = std::isfinite(threshold) && lower >= threshold;
    // SVG's y axis points down, so a bar starts at the base line minus its height. One unit is
    // left free on each side of it to separate neighbours.
    std::snprintf(piece, sizeof piece,
                  "<rect class=\"bin%s\" data-count=\"%zu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                  "height=\"%.1f\" "
                  "fill=\"%s\"><title>%s to %s: %zu</title></rect>",
                  stale ? " stale" : "", counts[i], left + i * bar_w + 1, top + plot_h - h,
                  bar_w - 2, h, stale ? "#c0504d" : "#4f81bd", age_text(lower).c_str(),
                  age_text(span * (i + 1) / kBins).c_str(), counts[i]);
    svg += piece;
  }
  // The base line and the axis labels. The right-hand label gets a "greater or equal" sign in the
  // bounded case, because the last bin then also holds the ages beyond the span.
  std::snprintf(piece, sizeof piece,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>"
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">0</text>"
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%s</text>"
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">%zu</text>"
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\">heartbeat "
                "age now</text>",
                left, top + plot_h, width - right, top + plot_h, left, top + plot_h + 14,
                width - right, top + plot_h + 14,
                escaped((bounded ? "\u2265 " : "") + age_text(span)).c_str(), 4.0, top + 10,
                tallest, left + plot_w / 2, height - 6);
  svg += piece;
  // In the bounded case the line stands in the middle, at 48 + 576 / 2 = 336. A threshold of 0
  // puts it at the left edge, and an infinite, NaN or negative one draws no line.
  if (std::isfinite(threshold) && threshold >= 0 && threshold <= span) {
    double x = left + plot_w * threshold / span;
    std::snprintf(piece, sizeof piece,
                  "<line id=\"threshold\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                  "stroke=\"#c00\" stroke-dasharray=\"4 3\" stroke-width=\"2\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#c00\">stale after %s"
                  "</text>",
                  x, top, x, top + plot_h, x + 4, top + 10, escaped(age_text(threshold)).c_str());
    svg += piece;
  }
  return svg + "</svg>";
}

struct Overall {
  const char* word;  // "ok", "degraded", "failing"
  std::vector<std::string> reasons;
};

Overall overall_state(const ServiceSnapshot& s, const LiveFacts& live, SteadyTime steady) {
  Overall overall{"ok", {}};
  Verdict alive = liveness({s.sync, s.scheduler}, live.threads(), live.bounds, steady);
  Verdict ready = readiness(s.sync, live.bounds, steady);
  if (!alive.ok) overall.reasons.push_back("not alive: " + alive.reason);
  if (!ready.ok) overall.reasons.push_back("not ready: " + ready.reason);
  // Failing either check is the worst state and returns at once, so the milder reasons below
  // appear only while both checks pass.
  if (!overall.reasons.empty()) {
    overall.word = "failing";
    return overall;
  }
  for (Loop loop : {Loop::kSync, Loop::kScheduler}) {
    const LoopRecord& r = s.of(loop);
    // A loop counts as failed only while its latest failure is newer than its latest success. The
    // next success clears the warning although the old failure stays recorded.
    if (r.last_failure && (!r.last_success || *r.last_failure > *r.last_success)) {
      overall.reasons.push_back(std::string("the last ") +
                                (loop == Loop::kSync ? "sync" : "scheduling pass") + " failed");
    }
  }
  // Leading, following and running without a lock are normal states. Only a lock that is not held
  // as it should be, or one that cannot be judged, degrades the page.
  if (live.leader == LeaderState::kUnknown || live.leader == LeaderState::kNotLeading) {
    overall.reasons.push_back("leader lock: " + live.leader_text);
  }
  if (!overall.reasons.empty()) overall.word = "degraded";
  return overall;
}

std::string loop_row(const char* title, Loop loop, bool alive, const ServiceSnapshot& s,
                     const LiveFacts& live, SteadyTime steady, Instant now) {
  const LoopRecord& r = s.of(loop);
  std::string state;
  // An ended thread is checked first, because its record may still show a turn under way and would
  // otherwise read as stuck.
  if (!alive) {
    state = "<td class=\"bad\">ended</td>";
  } else if (stuck(r, loop, live.bounds, steady)) {
    state = "<td class=\"bad\">stuck</td>";
  } else {
    state = "<td class=\"good\">running</td>";
  }
  std::string work = "idle";
  // The running time and the stuck check above use the same steady instant, so the row cannot
  // contradict itself.
  if (auto running = seconds_in_progress(r, steady)) {
    double bound = loop == Loop::kSync ? live.bounds.sync_stuck_after_seconds
                                       : live.bounds.pass_stuck_after_seconds;
    work = std::string(loop == Loop::kSync ? "sync" : "pass") + " under way for " +
           span_text(*running) + " (stuck after " + span_text(bound) + ")";
  }
  // The same rule as in overall_state, so the red cell and the banner's reason appear together.
  bool failed_last = r.last_failure && (!r.last_success || *r.last_failure > *r.last_success);
  return std::string("<tr><th>") + title + "</th>" + state + "<td>" + work +
         "</td><td>last success " + ago(r.last_success, now) + "</td><td" +
         (failed_last ? " class=\"bad\"" : "") + ">last failure " + ago(r.last_failure, now) +
         "</td></tr>";
}

}  // namespace

// Remembers the heartbeats worked out for one decision and one agent list. Requests benefit from
// each other only when they use the same memo, so it has to outlive a single page.
class HeartbeatMemo {
 public:
  std::shared_ptr<const DecisionBeats> for_decision(
      const std::shared_ptr<const cp::ScheduleDecision>& decision,
      const tarnwick_platform::registry::TrustRegistry* registry) {
    std::optional<tarnwick_platform::registry::RecordList> agents;
    // The list is read before the lock is taken, so requests queue only for the comparison and the
    // work itself. Without a registry it stays absent, and nodes are shown without heartbeats.
    if (registry) agents = registry->list_agents();
    std::lock_guard lock(mutex_);  // one worker at a time: the second request then reuses it
    // The decision is compared by address. That is sound because the stored result holds a
    // reference to its decision, so the address cannot be taken by a new one. A new pass brings a
    // new object and so a fresh join.
    if (last_ && last_->decision == decision && last_->agents.has_value() == agents.has_value() &&
        (!agents || same_snapshot(*last_->agents, *agents))) {
      return last_;
    }
    // Runs under the lock on purpose. If it throws, last_ keeps the previous result, and the next
    // request tries again.
    last_ = work_out_beats(decision, std::move(agents));
    return last_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const DecisionBeats> last_;
};

std::shared_ptr<HeartbeatMemo> make_heartbeat_memo() { return std::make_shared<HeartbeatMemo>(); }

std::optional<std::string> decision_json(const ServiceSnapshot& snapshot) {
  // Empty until the first pass has succeeded, which lets the caller tell "no decision yet" from a
  // decision with empty lists.
  if (!snapshot.last_decision) return std::nullopt;
  const cp::ScheduleDecision& d = *snapshot.last_decision;
  DecisionViews views;
  // The views point into the ids of the snapshot's decision and copy no text. They are valid here
  // because the snapshot outlives the call that writes the JSON.
  auto copy = [](const std::vector<std::string>& from, std::vector<std::string_view>& to) {
    to.assign(from.begin(), from.end());
  };
  copy(d.eligible, views.eligible);
  copy(d.skipped_decommissioned, views.skipped_decommissioned);
  copy(d.skipped_no_heartbeat, views.skipped_no_heartbeat);
  copy(d.skipped_stale, views.skipped_stale);
  return decision_json_text(views);
}

std::string status_page_html(const ServiceSnapshot& s, const LiveFacts& live,
                             const StatusPageContext& context, const StatusPageRequest& request) {
  // Each clock is read once for the whole page, so the ages agree with one another. UTC is for
  // recorded instants and heartbeats; the steady clock is for running times and the health bounds.
  Instant now = tarnwick_platform::UTC.now();
  SteadyTime steady = std::chrono::steady_clock::now();
  std::shared_ptr<const DecisionBeats> beats =
      context.memo->for_decision(s.last_decision, context.registry.get());
  // Stands in before the first successful pass, so that the list pointers below are valid and lead
  // to empty lists.
  static const cp::ScheduleDecision kNone;
  const cp::ScheduleDecision& d = s.last_decision ? *s.last_decision : kNone;
  const cp::ControlPlaneConfig& c = live.config;
  // The order matters: further down, the first entry is treated as the stale list and opened, and
  // the last one ends the summary sentence.
  const NamedList lists[] = {
      {"skipped_stale", "Stale heartbeat", &d.skipped_stale},
      {"eligible", "Eligible (dispatched)", &d.eligible},
      {"skipped_no_heartbeat", "No heartbeat", &d.skipped_no_heartbeat},
      {"skipped_decommissioned", "Decommissioned", &d.skipped_decommissioned},
  };

  int refresh = 0;
  // Only one to four digits get through, so stoi can neither throw nor overflow. "10" reloads
  // every 10 s, while "0", "5000", "-5" and "abc" all mean no reload.
  if (!request.refresh_seconds.empty() && request.refresh_seconds.size() <= 4 &&
      request.refresh_seconds.find_first_not_of("0123456789") == std::string::npos) {
    refresh = std::stoi(request.refresh_seconds);
    if (refresh < 1 || refresh > 3600) refresh = 0;
  }
  Overall overall = overall_state(s, live, steady);

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  if (refresh > 0) {
    html += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh) + "\">";
  }
  // The overall word is one of three fixed literals and needs no escaping. It is also the class
  // that selects the banner's colour.
  html += "<title>" + std::string(overall.word) +
          " \u2014 Tarnwick control plane</title><style>"
          "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222;max-width:72em}"
          "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em}"
          "table{border-collapse:collapse}td,th{padding:.2em .8em;border-bottom:1px solid #ddd;"
          "text-align:left;vertical-align:top}.bad{color:#b00;font-weight:bold}.good{color:#070}"
          "#overall{padding:.6em 1em;border-radius:.3em;color:#fff;font-size:1.3em}"
          "#overall.ok{background:#2e7d32}#overall.degraded{background:#b26a00}"
          "#overall.failing{background:#b71c1c}#overall ul{margin:.3em 0 0;font-size:.75em}"
          ".meta{color:#444}details{margin:.6em 0}summary{cursor:pointer;font-weight:bold}"
          ".node-list{columns:18em;column-gap:2em;margin:.4em 0}"
          ".node-list div{break-inside:avoid;border-bottom:1px solid #eee}"
          ".node-list code{margin-right:.6em}code{font-size:.95em}</style></head><body>\n";
  // The word is compared as a std::string because comparing two char pointers would compare
  // addresses, not text.
  html += "<div id=\"overall\" class=\"" + std::string(overall.word) + "\">" +
          (overall.word == std::string("ok")         ? "OK"
           : overall.word == std::string("degraded") ? "DEGRADED"
                                                     : "FAILING");
  if (!overall.reasons.empty()) {
    html += "<ul>";
    // Reasons can carry the leader text, which is not fixed here, so they are escaped.
    for (const std::string& reason : overall.reasons) html += "<li>" + escaped(reason) + "</li>";
    html += "</ul>";
  }
  html += "</div>\n";
  html += "<h1>Tarnwick control plane <small>" + escaped(live.version) + " (" +
          escaped(live.revision) + ")</small></h1>\n";

  // One line of facts: time, uptime, leader, next pass, links.
  std::string leader =
      live.leader == LeaderState::kNoLockConfigured ? "no leader lock" : escaped(live.leader_text);
  // The cases go from the most certain to the computed one: a pass under way, then a loop that has
  // ended, then an interval that is not finite. Only after these does a due time make sense, and
  // an infinite interval must not reach the conversion to microseconds below.
  std::string next;
  if (s.scheduler.in_progress_since_at) {
    next = "a pass is under way since " + ago(s.scheduler.in_progress_since_at, now);
  } else if (!live.scheduler_alive) {
    next = "no pass will come: the scheduler loop has ended";
  } else if (!std::isfinite(c.test_interval_seconds)) {
    next = "no pass is due (test interval inf)";
  } else {
    // The wait counts from the end of the last pass, whether it succeeded or failed, and before
    // the first pass from the service's start. With an end at 12:00:00 and an interval of 300 s, a
    // page made at 12:04:00 says "in 60 s".
    Instant from = s.scheduler.last_end.value_or(s.started_at);
    auto due = from + std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::duration<double>(std::max(c.test_interval_seconds, 0.0)));
    next = "next pass due " + ago(due, now);
  }
  html += "<p class=\"meta\" id=\"facts\">Page made at " + escaped(instant_text(now)) +
          " \u00b7 up " + span_text(seconds_between(s.started_at, now)) + " (since " +
          escaped(instant_text(s.started_at)) + ") \u00b7 leader: <span id=\"leader\">" + leader +
          "</span> \u00b7 <span id=\"next-pass\">" + next + "</span></p>\n";
  html += "<p class=\"meta\">";
  // The link to "./" carries no query string, which is what ends the reloading.
  html += refresh > 0
              ? "Reloads every " + std::to_string(refresh) + " s: <a href=\"./\">stop reloading</a>"
              : std::string("<a href=\"?refresh=10\">reload every 10 s</a>");
  html +=
      " \u00b7 <a href=\"decision.json\">the last decision as JSON</a> \u00b7 <a "
      "href=\"metrics\">metrics</a></p>\n";

  html += "<h2>Health</h2>\n<table id=\"health\">";
  html += loop_row("sync loop", Loop::kSync, live.sync_alive, s, live, steady, now);
  html += loop_row("scheduler loop", Loop::kScheduler, live.scheduler_alive, s, live, steady, now);
  // Uses the same steady instant as the banner, so this row and the banner give the same answer.
  Verdict ready = readiness(s.sync, live.bounds, steady);
  // Each alternative closes the class attribute itself, which is why the quote and the bracket are
  // inside the literals.
  html += std::string("<tr><th>ready</th><td class=\"") + (ready.ok ? "good\">yes" : "bad\">no") +
          "</td><td colspan=\"3\">" + (ready.ok ? "the fleet is fresh" : escaped(ready.reason)) +
          "</td></tr>";
  if (live.leader != LeaderState::kNoLockConfigured) {
    // Following is as healthy as leading; not knowing, or having no lock, is not.
    bool fine = live.leader == LeaderState::kLeads || live.leader == LeaderState::kFollows;
    // `leader` was escaped when it was built; escaping it again would show the entities as text.
    html += std::string("<tr><th>leader</th><td id=\"leader-state\" class=\"") +
            (fine ? "good" : "bad") + "\">" + leader + "</td><td colspan=\"3\"></td></tr>";
  }
  html += "<tr><th>counts</th><td colspan=\"4\">passes: " + count_text(s.passes_succeeded) +
          " succeeded, " + count_text(s.passes_failed) +
          " failed; syncs: " + count_text(s.syncs_succeeded) + " succeeded, " +
          count_text(s.syncs_failed) + " failed; " + count_text(s.dispatches) + " dispatches of " +
          count_text(s.dispatched_nodes) + " nodes</td></tr></table>\n";

  html += "<h2>Last errors</h2>\n";
  if (s.last_errors.empty()) {
    html += "<p id=\"no-errors\">None.</p>\n";
  } else {
    html +=
        "<table id=\"errors\"><tr><th>times</th><th>loop</th><th>message</th><th>first</th>"
        "<th>last</th></tr>";
    // The snapshot lists the least recently seen error first, so walking it backwards puts the
    // newest at the top.
    for (auto e = s.last_errors.rbegin(); e != s.last_errors.rend(); ++e) {
      html += "<tr><td>" + count_text(e->count) + "\u00d7</td><td>" + escaped(e->loop) +
              "</td><td>" + escaped(e->message) + "</td><td>" + ago(e->first, now) + "</td><td>" +
              ago(e->last, now) + "</td></tr>";
    }
    html += "</table>\n";
  }

  html += "<h2>Last decision</h2>\n";
  if (!s.last_decision) {
    html += "<p id=\"no-decision\">No pass has completed yet.</p>\n";
  } else {
    // A failed pass does not replace the decision, so its time is the last success and not the
    // last end.
    html += "<p>Pass " + ago(s.scheduler.last_success, now) + ": ";
    for (const NamedList& list : lists) {
      // The address tells the last entry apart. This works because the loop variable is a
      // reference into the array; a copy would never match.
      html += std::string(list.title) + " <b>" + count_text(list.ids->size()) + "</b>" +
              (&list == &lists[3] ? "." : ", ");
    }
    html += "</p>\n";
    for (const NamedList& list : lists) {
      bool stale = &list == &lists[0];
      // The ids shown, each with its heartbeat: the stale ones oldest first, the others in order.
      std::vector<std::pair<const std::string*, std::optional<Instant>>> ids;
      std::size_t shown = std::min(list.ids->size(), kIdsShown);
      ids.reserve(shown);
      for (std::size_t i = 0; i < shown; ++i) {
        if (stale) {
          // The sorted positions were cut to the same length as `shown`, the smaller of the list
          // size and kIdsShown, so the index is in range. The position then leads back to the id
          // and its heartbeat.
          std::size_t at = beats->stale_oldest_first[i];
          ids.emplace_back(&(*list.ids)[at], beats->stale[at]);
        } else if (list.ids == &d.eligible) {
          ids.emplace_back(&(*list.ids)[i], beats->eligible[i]);
        } else if (list.ids == &d.skipped_decommissioned) {
          ids.emplace_back(&(*list.ids)[i], beats->decommissioned[i]);
        } else {
          // These nodes were skipped for having no heartbeat, so none is looked up, and the page
          // says so beside each of them.
          ids.emplace_back(&(*list.ids)[i], std::nullopt);
        }
      }
      html += std::string("<details") + (stale ? " open" : "") + "><summary>" + list.title + " (" +
              count_text(list.ids->size()) + ")</summary>";
      // Fewer rows than ids means that the cap was reached, so the reader is pointed to the JSON,
      // which holds the complete lists.
      if (ids.size() < list.ids->size()) {
        html += "<p class=\"cap\">The " + std::string(stale ? "oldest " : "first ") +
                count_text(ids.size()) + " of " + count_text(list.ids->size()) +
                " shown (at most " + count_text(kIdsShown) + " per list); the whole decision is " +
                "at <a href=\"decision.json\">decision.json</a>.</p>";
      } else if (stale && !ids.empty()) {
        html += "<p class=\"cap\">Oldest heartbeat first.</p>";
      }
      html += "<div id=\"" + std::string(list.key) + "\" class=\"node-list\">";
      for (const auto& [id, beat] : ids) {
        std::optional<double> age;
        // The age is taken now and not at the pass, so it keeps growing between passes while the
        // decision stays the same.
        if (beat) age = seconds_between(*beat, now);
        html += "<div><code>" + escaped(*id) + "</code>" + escaped(age_text(age)) + "</div>";
      }
      if (ids.size() < list.ids->size()) {
        html += "<div>and " + count_text(list.ids->size() - ids.size()) + " more</div>";
      }
      html += "</div></details>\n";
    }
  }

  html += "<h2>Heartbeat ages</h2>\n";
  std::vector<double> ages;
  ages.reserve(beats->eligible.size() + beats->stale.size());
  // All heartbeats of both lists count here, beyond the ids shown above. Nodes without one are
  // left out, so the total can be lower than the two list sizes together. An eligible node may by
  // now have passed the threshold and appear in a stale bin.
  for (const auto* list : {&beats->eligible, &beats->stale}) {
    for (const std::optional<Instant>& beat : *list) {
      if (beat) ages.push_back(seconds_between(*beat, now));
    }
  }
  html += "<p>" + count_text(ages.size()) +
          " nodes of the eligible and stale lists, by heartbeat age now; the dashed line is the "
          "threshold (" +
          escaped(setting_text(c.heartbeat_stale_after_seconds)) + " s).</p>\n";
  html += histogram_svg(ages, c.heartbeat_stale_after_seconds) + "\n";

  html += "<h2>Configuration in force</h2>\n<table id=\"configuration\">";
  // The first five are the control plane's own settings, the other three the health bounds derived
  // from them and the command line. When no sync runs, the readiness bound is infinite and reads
  // "inf".
  const std::pair<const char*, std::string> fields[] = {
      {"sync_interval_seconds", setting_text(c.sync_interval_seconds)},
      {"test_interval_seconds", setting_text(c.test_interval_seconds)},
      {"test_mode", c.test_mode},
      {"test_parallel", std::to_string(c.test_parallel)},
      {"heartbeat_stale_after_seconds", setting_text(c.heartbeat_stale_after_seconds)},
      {"a sync is stuck after (s)", setting_text(live.bounds.sync_stuck_after_seconds)},
      {"a pass is stuck after (s)", setting_text(live.bounds.pass_stuck_after_seconds)},
      {"ready while the last sync is at most (s) old",
       setting_text(live.bounds.fleet_max_age_seconds)},
  };
  for (const auto& [name, value] : fields) {
    html +=
        std::string("<tr><th>") + name + "</th><td><code>" + escaped(value) + "</code></td></tr>";
  }
  if (context.in_force) {
    // get() hands over a shared pointer that lives until the end of this statement, so the
    // description stays valid while it is copied, even if a reload replaces the settings
    // meanwhile.
    html +=
        "<tr><th>sync</th><td>" + escaped(context.in_force->get()->sync_description) + "</td></tr>";
  }
  for (const auto& [label, value] : context.settings) {
    html += "<tr><th>" + escaped(label) + "</th><td>" + escaped(value) + "</td></tr>";
  }
  html += "</table>\n";
  return html + "</body></html>\n";
}

}  // namespace tarnwick_host
