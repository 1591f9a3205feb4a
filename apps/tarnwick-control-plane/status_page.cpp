#include "status_page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::Instant;

constexpr int kBins = 20;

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

std::string seconds_text(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", seconds);
  return text;
}

std::string age_text(std::optional<double> age) {
  if (!age) return "no heartbeat";
  if (*age < 0) return age_text(-*age) + " ahead";
  double a = *age;
  char text[48];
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

// Each node's heartbeat, from the registry's current agent records (the last record per node).
class Heartbeats {
 public:
  explicit Heartbeats(const tarnwick_platform::registry::TrustRegistry* registry) {
    if (!registry) return;
    agents_ = registry->list_agents();
    for (tarnwick_platform::Value agent : *agents_) {
      std::string_view id;
      if (agent["node_id"].get_string().get(id) != simdjson::SUCCESS) continue;
      tarnwick_platform::Value beat;
      std::optional<tarnwick_platform::Value> value;
      if (agent["last_heartbeat"].get(beat) == simdjson::SUCCESS) value = beat;
      by_node_[id] = tarnwick_platform::registry::_parse_timestamp(value);
    }
  }

  std::optional<double> age(const std::string& node, Instant at) const {
    auto found = by_node_.find(node);
    if (found == by_node_.end() || !found->second) return std::nullopt;
    return std::chrono::duration<double>(at - *found->second).count();
  }

 private:
  std::optional<tarnwick_platform::registry::RecordList> agents_;  // keeps the ids' text alive
  std::unordered_map<std::string_view, std::optional<Instant>> by_node_;
};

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
    span = 2 * threshold;
  } else {
    for (double a : ages) span = std::max(span, a);
  }
  if (!(span > 0)) span = 1;
  std::vector<std::size_t> counts(kBins, 0);
  for (double a : ages) {
    double position = std::clamp(a, 0.0, span) / span * kBins;
    counts[static_cast<std::size_t>(std::clamp(static_cast<int>(position), 0, kBins - 1))]++;
  }
  std::size_t tallest = std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
  double plot_w = width - left - right, plot_h = height - top - bottom, bar_w = plot_w / kBins;

  std::string svg =
      "<svg id=\"heartbeat-histogram\" xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"640\" height=\"220\" viewBox=\"0 0 640 220\" role=\"img\" "
      "aria-label=\"Heartbeat ages against the threshold\">";
  char piece[512];
  for (int i = 0; i < kBins; ++i) {
    double h = plot_h * static_cast<double>(counts[i]) / static_cast<double>(tallest);
    double lower = span * i / kBins;
    bool stale = std::isfinite(threshold) && lower >= threshold;
    std::snprintf(piece, sizeof piece,
                  "<rect class=\"bin%s\" data-count=\"%zu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                  "height=\"%.1f\" "
                  "fill=\"%s\"><title>%s to %s: %zu</title></rect>",
                  stale ? " stale" : "", counts[i], left + i * bar_w + 1, top + plot_h - h,
                  bar_w - 2, h, stale ? "#c0504d" : "#4f81bd", age_text(lower).c_str(),
                  age_text(span * (i + 1) / kBins).c_str(), counts[i]);
    svg += piece;
  }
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

}  // namespace

std::string status_page_html(const ServiceSnapshot& s, const LiveFacts& live,
                             const StatusPageContext& context) {
  Instant now = tarnwick_platform::UTC.now();
  std::shared_ptr<const RunSettings> in_force = context.in_force->get();
  const cp::ControlPlaneConfig& c = in_force->config;
  // Ages against the current records, now: what a person reading the page wants to know.
  Instant decided = now;
  Heartbeats heartbeats(context.registry.get());
  static const cp::ScheduleDecision kNone;
  const cp::ScheduleDecision& d = s.last_decision ? *s.last_decision : kNone;
  const NamedList lists[] = {
      {"eligible", "Eligible (dispatched)", &d.eligible},
      {"skipped_decommissioned", "Decommissioned", &d.skipped_decommissioned},
      {"skipped_no_heartbeat", "No heartbeat", &d.skipped_no_heartbeat},
      {"skipped_stale", "Stale heartbeat", &d.skipped_stale},
  };

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Tarnwick control plane</title><style>"
      "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222;max-width:72em}"
      "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em}"
      "table{border-collapse:collapse}td,th{padding:.2em .8em;border-bottom:1px solid #ddd;"
      "text-align:left;vertical-align:top}.bad{color:#b00;font-weight:bold}.good{color:#070}"
      ".lists{display:flex;flex-wrap:wrap;gap:1.5em}.lists section{min-width:14em}"
      "code{font-size:.95em}</style></head><body>\n";
  html += "<h1>Tarnwick control plane <small>" + escaped(live.version) + "</small></h1>\n";
  html += "<p>Page made at " + escaped(instant_text(now)) + ".</p>\n";

  auto state_cell = [](bool good, const char* yes, const char* no) {
    return std::string("<td class=\"") + (good ? "good\">" : "bad\">") + (good ? yes : no) +
           "</td>";
  };
  html += "<h2>Health</h2>\n<table id=\"health\">";
  html += "<tr><th>sync loop</th>" + state_cell(live.sync_alive, "running", "ended") + "</tr>";
  html += "<tr><th>scheduler loop</th>" + state_cell(live.scheduler_alive, "running", "ended") +
          "</tr>";
  html += "<tr><th>ready</th>" + state_cell(s.ready(), "yes", "not yet") + "</tr>";
  if (live.leader != LeaderState::kNoLockConfigured) {
    // Following is as healthy as leading; not knowing, or having no lock, is not.
    bool fine = live.leader == LeaderState::kLeads || live.leader == LeaderState::kFollows;
    html += std::string("<tr><th>leader</th><td id=\"leader\" class=\"") + (fine ? "good" : "bad") +
            "\">" + escaped(live.leader_text) + "</td></tr>";
  }
  html += "<tr><th>last successful sync</th><td>" + escaped(instant_text(s.last_successful_sync)) +
          "</td></tr>";
  html += "<tr><th>last successful pass</th><td>" + escaped(instant_text(s.last_successful_pass)) +
          "</td></tr>";
  html += "<tr><th>passes</th><td>" + std::to_string(s.passes_succeeded) + " succeeded, " +
          std::to_string(s.passes_failed) + " failed; " + std::to_string(s.dispatches) +
          " dispatches</td></tr></table>\n";

  html += "<h2>Last decision</h2>\n";
  if (!s.last_decision) {
    html += "<p id=\"no-decision\">No pass has completed yet.</p>\n";
  } else {
    html += "<p>Pass at " + escaped(instant_text(s.last_successful_pass)) + ": ";
    for (const NamedList& list : lists) {
      html += std::string(list.title) + " <b>" + std::to_string(list.ids->size()) + "</b>" +
              (&list == &lists[3] ? "." : ", ");
    }
    html += "</p>\n<div class=\"lists\">";
    for (const NamedList& list : lists) {
      html += std::string("<section><h3>") + list.title + " (" + std::to_string(list.ids->size()) +
              ")</h3><table id=\"" + list.key + "\" class=\"node-list\">";
      std::size_t shown = std::min(list.ids->size(), kIdsShown);
      for (std::size_t i = 0; i < shown; ++i) {
        const std::string& id = (*list.ids)[i];
        html += "<tr><td><code>" + escaped(id) + "</code></td><td>" +
                escaped(age_text(heartbeats.age(id, decided))) + "</td></tr>";
      }
      if (shown < list.ids->size()) {
        html += "<tr><td colspan=\"2\">and " + std::to_string(list.ids->size() - shown) +
                " more</td></tr>";
      }
      html += "</table></section>";
    }
    html += "</div>\n";
  }

  html += "<h2>Heartbeat ages</h2>\n";
  std::vector<double> ages;
  for (const auto* list : {&d.eligible, &d.skipped_stale}) {
    for (const std::string& id : *list) {
      if (auto age = heartbeats.age(id, decided)) ages.push_back(*age);
    }
  }
  html += "<p>" + std::to_string(ages.size()) +
          " nodes of the eligible and stale lists, by heartbeat age now; the dashed line is the "
          "threshold (" +
          escaped(seconds_text(c.heartbeat_stale_after_seconds)) + " s).</p>\n";
  html += histogram_svg(ages, c.heartbeat_stale_after_seconds) + "\n";

  html += "<h2>Configuration in force</h2>\n<table id=\"configuration\">";
  const std::pair<const char*, std::string> fields[] = {
      {"sync_interval_seconds", seconds_text(c.sync_interval_seconds)},
      {"test_interval_seconds", seconds_text(c.test_interval_seconds)},
      {"test_mode", c.test_mode},
      {"test_parallel", std::to_string(c.test_parallel)},
      {"heartbeat_stale_after_seconds", seconds_text(c.heartbeat_stale_after_seconds)},
  };
  for (const auto& [name, value] : fields) {
    html +=
        std::string("<tr><th>") + name + "</th><td><code>" + escaped(value) + "</code></td></tr>";
  }
  html += "<tr><th>sync</th><td>" + escaped(in_force->sync_description) + "</td></tr>";
  for (const auto& [label, value] : context.settings) {
    html += "<tr><th>" + escaped(label) + "</th><td>" + escaped(value) + "</td></tr>";
  }
  html += "</table>\n";

  html += "<h2>Last errors</h2>\n";
  if (s.last_errors.empty()) {
    html += "<p id=\"no-errors\">None.</p>\n";
  } else {
    html += "<table id=\"errors\"><tr><th>time</th><th>loop</th><th>message</th></tr>";
    for (auto e = s.last_errors.rbegin(); e != s.last_errors.rend(); ++e) {
      html += "<tr><td>" + escaped(instant_text(e->at)) + "</td><td>" + escaped(e->loop) +
              "</td><td>" + escaped(e->message) + "</td></tr>";
    }
    html += "</table>\n";
  }
  return html + "</body></html>\n";
}

}  // namespace tarnwick_host
