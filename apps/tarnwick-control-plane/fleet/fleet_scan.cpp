#include "fleet/fleet_scan.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick_host {

ScannedRecordArray::ScannedRecordArray(ScannedRecordArray&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ScannedRecordArray& ScannedRecordArray::operator=(ScannedRecordArray&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

ScannedRecordArray::~ScannedRecordArray() { std::free(data_); }

bool ScannedRecordArray::push_back(const ScannedRecord& record) noexcept {
  static_assert(std::is_trivially_copyable_v<ScannedRecord>);
  if (size_ == capacity_) {
    std::size_t grown = capacity_ == 0 ? 1024 : capacity_ * 2;
    void* moved = std::realloc(data_, grown * sizeof(ScannedRecord));
    if (moved == nullptr) return false;
    data_ = static_cast<ScannedRecord*>(moved);
    capacity_ = grown;
  }
  data_[size_++] = record;
  return true;
}

namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;
using tarnwick_platform::core::ValueKind;

// Deeper documents are left to the full reader, which knows its own limit.
constexpr std::size_t kMaxDepth = 256;

// The first '"' or '\' at or after `p`, eight bytes at a time. A JSON string always ends in a
// quote before the end of the text, and the text's padding makes the last word readable.
const char* quote_or_backslash(const char* p) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  for (;; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t quotes = word ^ (kOnes * '"');
    const std::uint64_t backslashes = word ^ (kOnes * '\\');
    // A zero byte of either marks a match; the lowest marked byte is exact (the borrow of the
    // subtraction only runs upwards).
    const std::uint64_t found =
        ((quotes - kOnes) & ~quotes & kHighs) | ((backslashes - kOnes) & ~backslashes & kHighs);
    if (found != 0) return p + (__builtin_ctzll(found) >> 3);
  }
}

// The keys of one object, to refuse a repeated one: a short list for records, a hash set once an
// object grows past it. Keys are views into the text or the parser's unescaped strings, both alive
// for the whole scan. Each key of the list carries its first eight bytes and its length in one
// word, so that keys of a record that differ (all of them, but for a repeat) differ at once.
class KeySet {
 public:
  bool insert(std::string_view key) {
    if (!spilled_) {
      const std::uint64_t head = head_of(key);
      for (std::size_t i = 0; i < count_; ++i) {
        if (small_[i].head == head && small_[i].key == key) return false;
      }
      if (count_ < kSmall) {
        small_[count_++] = {head, key};
        return true;
      }
      for (const Seen& seen : small_) large_.insert(seen.key);
      spilled_ = true;
    }
    return large_.insert(key).second;
  }
  void clear() noexcept {
    count_ = 0;
    if (spilled_) {
      large_.clear();
      spilled_ = false;
    }
  }

 private:
  struct Seen {
    std::uint64_t head;
    std::string_view key;
  };
  static std::uint64_t head_of(std::string_view key) noexcept {
    std::uint64_t word = 0;
    if (key.size() >= 8) {
      std::memcpy(&word, key.data(), 8);
    } else {
      for (std::size_t i = 0; i < key.size(); ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
      }
    }
    return word ^ (key.size() * 0x9E3779B97F4A7C15ULL);
  }

  static constexpr std::size_t kSmall = 16;
  Seen small_[kSmall];
  std::size_t count_ = 0;
  bool spilled_ = false;
  std::unordered_set<std::string_view> large_;
};

class Scanner {
 public:
  explicit Scanner(ScannedFleet& fleet) : fleet_(fleet) {}

  bool document(od::document& doc) {
    od::object root;
    if (doc.get_object().get(root) != SUCCESS) return false;
    KeySet& keys = keys_at(0);
    bool nodes = false;
    bool agents = false;
    for (auto item : root) {
      od::field field;
      std::string_view key;
      if (std::move(item).get(field) != SUCCESS || !read_key(field, key) || !keys.insert(key))
        return false;
      if (key == "nodes") {
        nodes = true;
        if (!records(field.value(), fleet_.nodes, "lifecycle")) return false;
      } else if (key == "agents") {
        agents = true;
        if (!records(field.value(), fleet_.agents, "last_heartbeat")) return false;
      } else if (!value(field.value(), 1)) {
        return false;
      }
    }
    // Nothing after the root object: at the end, the reader has no place left to name.
    return nodes && agents && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
  }

 private:
  // The key set of an object that starts at `depth` (below kMaxDepth).
  KeySet& keys_at(std::size_t depth) {
    KeySet& keys = keys_[depth];
    keys.clear();
    return keys;
  }

  // A key as text, unescaped; a key without a backslash is its own bytes.
  static bool read_key(od::field& field, std::string_view& key) {
    const char* begin = field.key().raw();
    const char* end = quote_or_backslash(begin);
    if (*end == '"') {
      key = std::string_view(begin, static_cast<std::size_t>(end - begin));
      return true;
    }
    return field.unescaped_key().get(key) == SUCCESS;
  }

  // A text value, unescaped; a text without a backslash is a view of its own bytes (the reader
  // has checked the whole text's UTF-8 and control characters before the walk starts).
  bool read_text(od::value& v, std::string_view& text, bool keep) {
    const char* begin = v.raw_json_token().data() + 1;
    const char* end = quote_or_backslash(begin);
    if (*end == '"') {
      od::raw_json_string raw;
      if (v.get_raw_json_string().get(raw) != SUCCESS) return false;
      text = std::string_view(begin, static_cast<std::size_t>(end - begin));
      return true;
    }
    if (v.get_string().get(text) != SUCCESS) return false;
    if (keep) text = fleet_.unescaped.emplace_back(text);
    return true;
  }

  // A list of records; `other` names the value each record is read for besides its node id.
  bool records(od::value& list, ScannedRecordArray& out, std::string_view other) {
    od::array records;
    if (list.get_array().get(records) != SUCCESS) return false;
    for (auto item : records) {
      od::value element;
      ScannedRecord record;
      if (std::move(item).get(element) != SUCCESS || !read_record(element, record, other) ||
          !out.push_back(record)) {
        return false;
      }
    }
    return true;
  }

  bool read_record(od::value& v, ScannedRecord& record, std::string_view other) {
    od::object object;
    if (v.get_object().get(object) != SUCCESS) return false;
    KeySet& keys = keys_at(2);
    for (auto item : object) {
      od::field field;
      std::string_view key;
      if (std::move(item).get(field) != SUCCESS || !read_key(field, key) || !keys.insert(key))
        return false;
      ScannedField* kept = key == "node_id" ? &record.node_id
                           : key == other   ? &record.other
                                            : nullptr;
      if (!(kept ? keep(field.value(), *kept) : value(field.value(), 3))) return false;
    }
    return record.node_id.present && record.node_id.kind() == ValueKind::text;
  }

  // Checks a value of a record that the selection reads, and keeps its kind and text.
  bool keep(od::value& v, ScannedField& field) {
    field.present = true;
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    if (type == od::json_type::string) {
      std::string_view text;
      if (!read_text(v, text, true) || text.size() > UINT32_MAX) return false;
      field.data = text.data();
      field.size = static_cast<std::uint32_t>(text.size());
      field.kind_code = static_cast<std::uint8_t>(ValueKind::text);
      return true;
    }
    ValueKind kind = ValueKind::null;
    switch (type) {
      case od::json_type::array:
        kind = ValueKind::list;
        break;
      case od::json_type::object:
        kind = ValueKind::map;
        break;
      case od::json_type::number: {
        od::number number;
        if (v.get_number().get(number) != SUCCESS) return false;
        field.kind_code = static_cast<std::uint8_t>(number.is_double() ? ValueKind::floating
                                                                       : ValueKind::integer);
        return true;
      }
      case od::json_type::boolean:
        kind = ValueKind::boolean;
        break;
      default:
        break;
    }
    field.kind_code = static_cast<std::uint8_t>(kind);
    return value(v, 3);
  }

  // Checks one value and everything inside it; `depth` is its nesting below the root.
  bool value(od::value& v, std::size_t depth) {
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    switch (type) {
      case od::json_type::object: {
        if (depth >= kMaxDepth) return false;
        od::object object;
        if (v.get_object().get(object) != SUCCESS) return false;
        KeySet& keys = keys_at(depth);
        for (auto item : object) {
          od::field field;
          std::string_view key;
          if (std::move(item).get(field) != SUCCESS || !read_key(field, key) || !keys.insert(key) ||
              !value(field.value(), depth + 1)) {
            return false;
          }
        }
        return true;
      }
      case od::json_type::array: {
        if (depth >= kMaxDepth) return false;
        od::array array;
        if (v.get_array().get(array) != SUCCESS) return false;
        for (auto item : array) {
          od::value element;
          if (std::move(item).get(element) != SUCCESS || !value(element, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string: {
        std::string_view text;
        return read_text(v, text, false);
      }
      case od::json_type::number: {
        od::number number;
        return v.get_number().get(number) == SUCCESS;
      }
      case od::json_type::boolean: {
        bool truth;
        return v.get_bool().get(truth) == SUCCESS;
      }
      case od::json_type::null: {
        bool is_null = false;
        return v.is_null().get(is_null) == SUCCESS && is_null;
      }
    }
    return false;
  }

  ScannedFleet& fleet_;
  // One key set per depth: the walk is depth first, so at most one object of each depth is open
  // at a time. Sized once, so that references to them stay valid.
  std::vector<KeySet> keys_ = std::vector<KeySet>(kMaxDepth + 1);
};

}  // namespace

std::optional<ScannedFleet> scan_fleet_text(simdjson::padded_string_view text) noexcept {
  try {
    // A byte order mark is skipped by the full reader, which reads the rest the same way; this
    // reader leaves it to that one.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return std::nullopt;
    std::optional<ScannedFleet> fleet(std::in_place);
    {
      od::parser parser;
      od::document doc;
      if (parser.iterate(text).get(doc) != SUCCESS) return std::nullopt;
      Scanner scanner(*fleet);
      if (!scanner.document(doc)) return std::nullopt;
    }  // the parser's index is freed here
    return fleet;
  } catch (...) {
    // std::bad_alloc from the key sets or the kept texts: the full reader decides.
    return std::nullopt;
  }
}

}  // namespace tarnwick_host
