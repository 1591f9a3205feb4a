// One pass over a fleet file's text that checks all of it and keeps only what `select` reads.
//
// Reading a large fleet into a parsed document costs the document (about twice the text) on top
// of the text and the parser's index; a one-shot selection needs only each record's node id,
// lifecycle and heartbeat. This scan walks the text once with simdjson's On-Demand reader, checks
// every value on the way (every text, number, truth value, null, nested list and object, and that
// no object at any depth repeats a key, compared unescaped), and keeps the two values of each
// record that the selection reads as views into the text (scanned_records.hpp):
//
//   std::optional<tarnwick_host::ScannedFleet> fleet = tarnwick_host::scan_fleet_text(text);
//   if (!fleet) { /* read the file the usual way (fleet_file.hpp), which reports the fault */ }
//
// The scan never reports: on anything it does not vouch for (a syntax error, a repeated key, a
// record of the wrong shape, an integer beyond 64 bits, a byte order mark, a document nested very
// deep, memory that runs out) it declines, and the caller reads the file as fleet_file.hpp does,
// which gives that text's result or message. So the scan accepts a text only if
// read_fleet_text accepts it, and then keeps the same records.
//
// Thread-safety: keeps no state; any thread.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "fleet/scanned_records.hpp"

namespace tarnwick_host {

// A growing array of records that never moves them while it grows by copying: it grows with
// realloc, which the C library does for large blocks by remapping pages. Records are trivially
// copyable views.
class ScannedRecordArray {
 public:
  ScannedRecordArray() = default;
  ScannedRecordArray(ScannedRecordArray&& other) noexcept;
  ScannedRecordArray& operator=(ScannedRecordArray&& other) noexcept;
  ScannedRecordArray(const ScannedRecordArray&) = delete;
  ScannedRecordArray& operator=(const ScannedRecordArray&) = delete;
  ~ScannedRecordArray();

  // False when memory ran out (the array is unchanged).
  bool push_back(const ScannedRecord& record) noexcept;

  const ScannedRecord* begin() const noexcept { return data_; }
  const ScannedRecord* end() const noexcept { return data_ + size_; }
  std::size_t size() const noexcept { return size_; }

 private:
  ScannedRecord* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The records of a fleet file, in file order. Views into the text given to the scan (which must
// outlive this) and into `unescaped`.
struct ScannedFleet {
  ScannedRecordArray nodes;
  ScannedRecordArray agents;
  std::deque<std::string> unescaped;  // kept texts that were written with escapes
};

// Scans `text` (its padding lets the reader look past the end). Returns the records, or nullopt
// to decline (see the head of the file). Throws nothing; allocates about four bytes of index per
// byte of text while it runs, and frees them before it returns.
std::optional<ScannedFleet> scan_fleet_text(simdjson::padded_string_view text) noexcept;

}  // namespace tarnwick_host
