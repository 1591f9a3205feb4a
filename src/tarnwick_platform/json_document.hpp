// `JsonDocument`: one parsed, immutable JSON text, the owner of the `Value` views into it.
//
// Everything the library reads as data (fleet inventories, registry refreshes, configuration
// files) goes through `JsonDocument::parse`, which reads strictly: besides plain syntax errors it
// refuses an object that repeats a key, because parsers disagree on which of the two wins and a
// configuration or a record must not mean different things to different readers. It skips a
// leading UTF-8 byte order mark and reads an integer beyond 64 bits as the nearest double, as
// Python's json would let it through (json_leniency.hpp).
//
//   auto doc = tarnwick_platform::JsonDocument::parse(text, "fleet.json");
//   for (tarnwick_platform::Value node : doc.root()["nodes"].get_array()) { ... }
//
// A failure names the source and says where: `fleet.json: invalid JSON at line 3, column 14:
// syntax error while parsing object - unexpected ']'`, or `fleet.json: duplicate key "node_id"
// at /nodes/4`. Messages never quote the text around the error, so a document that holds a
// secret can be parsed without the secret reaching a log.
//
// A text parsed again and again (a registry refresh) goes through one long-lived `JsonParser`,
// which keeps simdjson's working buffers between parses and recycles the buffers of documents
// that nobody holds any more (document_buffers.hpp), so that a refresh runs on warm memory:
//
//   tarnwick_platform::JsonParser parser;
//   simdjson::padded_string text = ...;                      // read straight into padded memory
//   tarnwick_platform::JsonDocument doc = parser.parse_in_place(text, "fleet.json");
//
// A document owns only what its views need: its tape and its strings, sized for this text (about
// twice the text for record lists), never the parser's scratch space nor the text itself.
//
// Thread-safety: `parse` may run on any thread. A document is immutable; any number of threads
// may read it and its views at once, and the last reference may be dropped on any thread. Moving
// a document keeps its views valid (the tape lives on the heap).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarnwick_platform/errors.hpp"  // JsonError
#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform {

class JsonDocument {
 public:
  // Parses `text` with a parser of its own. `source` names the text in failure messages (a file
  // name, "nodes", ...). Throws JsonError on a syntax error, a repeated key or a text of 4 GiB or
  // more; std::bad_alloc when memory runs out.
  static JsonDocument parse(std::string_view text, std::string_view source = "JSON text");

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  // The top-level value; valid as long as this document lives.
  Value root() const noexcept;

 private:
  friend class JsonParser;
  struct Parsed;
  explicit JsonDocument(std::unique_ptr<Parsed> parsed) noexcept;
  std::unique_ptr<Parsed> parsed_;
};

// A reusable parser: the same strict reading as JsonDocument::parse, on buffers kept warm.
class JsonParser {
 public:
  JsonParser();
  ~JsonParser();
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  // Parses `text`, copying it first into a padded buffer that the parser keeps. Throws as
  // JsonDocument::parse. When simdjson's worst-case working memory does not fit (a large text
  // under `ulimit -v` or strict overcommit), parses once more with working memory in proportion
  // to the text before it gives up with std::bad_alloc. Any thread: a call that finds another one
  // running parses with a parser of its own rather than wait.
  JsonDocument parse(std::string_view text, std::string_view source = "JSON text");

  // Parses `text` in place, without a copy: its padding lets the parser read past the end.
  // Throws as `parse`.
  JsonDocument parse_in_place(const simdjson::padded_string& text,
                              std::string_view source = "JSON text");

  // Frees the working buffers and the spare document buffers kept for the next parse, for a
  // caller that parses no more for a while. Documents already parsed are not touched. Any thread.
  void release_memory() noexcept;

 private:
  struct State;
  JsonDocument parse_padded(const char* data, std::size_t size, bool padded,
                            std::string_view source);
  static JsonDocument parse_prepared(State& state, std::string_view text, const char* data,
                                     bool lean, std::string_view source);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick_platform
