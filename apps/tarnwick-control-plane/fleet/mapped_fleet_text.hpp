// A fleet file mapped into memory, read-only, with the padding that the JSON reader needs after
// the text, for a one-shot read (`select`).
//
// Mapping shares the file's pages with the page cache instead of copying them into fresh memory,
// which on a large fleet is much of the cost of a selection. The padding is an untouched
// anonymous mapping after the file's pages, which reads as zeros and costs no memory.
//
//   std::optional<MappedFleetText> mapped = MappedFleetText::open("fleet.json", limit);
//   if (!mapped) { /* read it the usual way (input_file.hpp), which reports what is wrong */ }
//   use(mapped->text());
//   if (!mapped->unchanged()) { /* the file moved under the read: read it the usual way */ }
//
// Like the scan that reads it, this declines rather than reports: anything but a regular,
// non-empty file within the limit that opens, stats and maps is left to read_input_file, whose
// messages are the program's. So is a file on which this process cannot take a read lease
// (fcntl F_SETLEASE): the lease, held for as long as the mapping lives, makes another process that
// opens the file to write or truncates it wait until the mapping is gone (at most the kernel's
// lease-break-time), so that the text cannot change or be cut short under the reader, where a
// mapping would fault with SIGBUS. The kernel grants it only to the file's owner (or a process
// with CAP_LEASE), and only while no one has the file open to write. A lease-break notice is sent
// as SIGURG, ignored by default. `unchanged` compares the size and modification time with those
// at the mapping, as read_input_file does after its read.
//
// Thread-safety: immutable once opened; any thread may read the text.
#pragma once

#include <simdjson.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick_host {

class MappedFleetText {
 public:
  // Maps the file at `path` if it is a regular file of 1 to `max_bytes` bytes; nullopt otherwise
  // or when any step fails. Throws nothing; touches only that file.
  static std::optional<MappedFleetText> open(const std::string& path,
                                             std::uint64_t max_bytes) noexcept;

  MappedFleetText(MappedFleetText&& other) noexcept;
  MappedFleetText& operator=(MappedFleetText&&) = delete;
  MappedFleetText(const MappedFleetText&) = delete;
  MappedFleetText& operator=(const MappedFleetText&) = delete;
  ~MappedFleetText();

  // The file's text, followed by at least simdjson::SIMDJSON_PADDING readable bytes.
  simdjson::padded_string_view text() const noexcept;

  // True when the file still has the size, modification time and identity it had when mapped.
  bool unchanged() const noexcept;

 private:
  MappedFleetText(int fd, const struct stat& stamp, char* base, std::size_t mapped) noexcept;
  int fd_ = -1;
  struct stat stamp_ {};
  char* base_ = nullptr;
  std::size_t mapped_ = 0;  // bytes reserved: the text rounded up to pages, and the padding
};

}  // namespace tarnwick_host
