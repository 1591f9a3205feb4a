#include "tarnwick_platform/duplicate_keys.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_platform {
namespace {

using PathStep = std::variant<std::string_view, std::size_t>;

// Formats a path as a JSON pointer, the notation operators can paste into jq or an editor.
std::string json_pointer(const std::vector<PathStep>& path) {
  if (path.empty()) return "the top level";
  std::string out;
  for (const PathStep& step : path) {
    out += '/';
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      out += std::to_string(*index);
      continue;
    }
    for (char c : std::get<std::string_view>(step)) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }
  return out;
}

class DuplicateKeyCheck {
 public:
  explicit DuplicateKeyCheck(std::string_view source) : source_(source) {}

  void visit(Value value) {
    simdjson::dom::array array;
    if (value.get_array().get(array) == simdjson::SUCCESS) {
      std::size_t index = 0;
      for (Value item : array) {
        path_.emplace_back(index++);
        visit(item);
        path_.pop_back();
      }
      return;
    }
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return;
    keys_.clear();
    for (auto field : object) keys_.push_back(field.key);
    check_keys();
    for (auto field : object) {
      path_.emplace_back(field.key);
      visit(field.value);
      path_.pop_back();
    }
  }

 private:
  void check_keys() {
    // Records have a handful of keys: comparing pairs beats sorting.
    constexpr std::size_t kSortAbove = 16;
    if (keys_.size() <= kSortAbove) {
      for (std::size_t i = 1; i < keys_.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (keys_[i] == keys_[j]) fail(keys_[i]);
        }
      }
      return;
    }
    // Sorted by key and then by position, each run of equal keys starts with the first occurrence
    // and continues with the repeats; the repeat met first in the document is the one with the
    // smallest position among all second members of a run.
    by_key_.clear();
    by_key_.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) by_key_.emplace_back(keys_[i], i);
    std::sort(by_key_.begin(), by_key_.end());
    std::size_t first_repeat = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 1; i < by_key_.size(); ++i) {
      if (by_key_[i].first == by_key_[i - 1].first) {
        first_repeat = std::min(first_repeat, by_key_[i].second);
      }
    }
    if (first_repeat != std::numeric_limits<std::size_t>::max()) fail(keys_[first_repeat]);
  }

  [[noreturn]] void fail(std::string_view key) const {
    std::string quoted_key = nlohmann::json(std::string(key)).dump();
    throw DuplicateKeyError(std::string(source_) + ": duplicate key " + quoted_key +
                                " in the object at " + json_pointer(path_),
                            key);
  }

  std::string_view source_;
  std::vector<PathStep> path_;
  std::vector<std::string_view> keys_;
  std::vector<std::pair<std::string_view, std::size_t>> by_key_;
};

}  // namespace

void refuse_duplicate_keys(Value root, std::string_view source) {
  DuplicateKeyCheck(source).visit(root);
}

}  // namespace tarnwick_platform
