/*
 * Binds one call's positional tuple and keyword dict to a table of parameters, leaving one slot
 * per parameter in table order. The constructor works in passes: it counts the kinds of parameter,
 * refuses surplus positionals, fills slots from the tuple, then from the keywords, and last looks
 * for required slots still null. The first problem found ends the call with a TypeError, so the
 * order of the passes decides which message a caller with several mistakes sees. The helpers above
 * it only word those messages.
 */
#include "arguments.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace tarnwick_platform::python {
namespace {

using Kind = Parameter::Kind;

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + std::string(names[i]) + "'";
  }
  return text;
}

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Without the swap case "nwo" against "now" would cost 2 edits instead of 1, and closest
      // allows a three-letter name only 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The parameter a misspelt keyword most likely meant: a prefix of it, or within a third of its
// length in edits. Null when none is close.
const char* closest(std::span<const Parameter> parameters, std::string_view given) {
  const char* best = nullptr;
  // One more than the largest distance accepted, since the test below is strict: 9 letters give 11
  // / 3 + 1 = 4, so up to 3 edits pass. On a tie the earlier parameter stays.
  std::size_t best_distance = (given.size() + 2) / 3 + 1;
  for (const Parameter& p : parameters) {
    std::string_view name = p.name;
    std::size_t distance = edit_distance(name, given);
    // A prefix counts as one edit at most, so "heartbeat" still finds
    // "heartbeat_stale_after_seconds", 20 insertions away. An empty keyword has limit 1 and so
    // matches nothing.
    if (name.starts_with(given) || given.starts_with(name))
      distance = std::min<std::size_t>(distance, 1);
    if (distance < best_distance) {
      best = p.name;
      best_distance = distance;
    }
  }
  return best;
}

[[noreturn]] void fail(const char* function, const std::string& message) {
  throw py::type_error(std::string(function) + "() " + message);
}

}  // namespace

Arguments::Arguments(const char* function, std::span<const Parameter> parameters,
                     const py::args& args, const py::kwargs& kwargs)
    : values_(parameters.size()) {
  std::size_t positional = 0;
  std::size_t required_positional = 0;
  std::vector<std::string_view> keyword_only;
  for (const Parameter& p : parameters) {
    if (p.kind == Kind::positional_or_keyword) {
      ++positional;
      if (p.required) ++required_positional;
    } else {
      keyword_only.push_back(p.name);
    }
  }

  std::size_t given = args.size();
  if (given > positional) {
    std::string takes =
        positional == required_positional
            ? std::to_string(positional)
            : "from " + std::to_string(required_positional) + " to " + std::to_string(positional);
    std::string message = "takes " + takes + " positional argument" +
                          (positional == 1 && positional == required_positional ? "" : "s") +
                          " but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                          " given";
    if (!keyword_only.empty()) {
      std::string names;
      for (std::size_t i = 0; i < keyword_only.size(); ++i) {
        if (i > 0) names += i + 1 == keyword_only.size() ? " and " : ", ";
        names += keyword_only[i];
      }
      message += " (" + names + (keyword_only.size() == 1 ? " is" : " are") +
                 " keyword-only: name " + (keyword_only.size() == 1 ? "it" : "them") +
                 " at the call)";
    }
    fail(function, message);
  }
  // Tuple position equals slot index only because positional-or-keyword parameters lead the table;
  // the check above keeps `given` within them.
  for (std::size_t i = 0; i < given; ++i) values_[i] = args[i];

  for (auto [key, value] : kwargs) {
    std::string name = py::str(key);
    auto found = std::find_if(parameters.begin(), parameters.end(),
                              [&](const Parameter& p) { return name == p.name; });
    if (found == parameters.end()) {
      std::string message = "got an unexpected keyword argument '" + name + "'";
      if (const char* meant = closest(parameters, name)) {
        message += std::string(" (did you mean '") + meant + "'?)";
      }
      fail(function, message);
    }
    auto index = static_cast<std::size_t>(found - parameters.begin());
    // Dict keys are unique, so a filled slot here was taken by a positional argument. This relies
    // on the tuple being copied first.
    if (values_[index]) fail(function, "got multiple values for argument '" + name + "'");
    values_[index] = py::reinterpret_borrow<py::object>(value);
  }

  std::vector<std::string_view> missing_positional;
  std::vector<std::string_view> missing_keyword_only;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // A passed None is a real object, not a null handle, so it counts as given.
    if (!parameters[i].required || values_[i]) continue;
    (parameters[i].kind == Kind::keyword_only ? missing_keyword_only : missing_positional)
        .push_back(parameters[i].name);
  }
  // Missing positionals are reported first; missing keyword-only names are mentioned only when no
  // positional is missing, because fail throws.
  for (auto [missing, kind] : {std::pair{&missing_positional, "positional"},
                               std::pair{&missing_keyword_only, "keyword-only"}}) {
    if (missing->empty()) continue;
    fail(function, "missing " + std::to_string(missing->size()) + " required " + kind +
                       " argument" + (missing->size() == 1 ? "" : "s") + ": " +
                       quoted_list(*missing));
  }
}

}  // namespace tarnwick_platform::python
