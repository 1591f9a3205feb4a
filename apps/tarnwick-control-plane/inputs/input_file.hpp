// Reading an input file of the program (fleet, configuration, credentials) into memory, bounded.
//
// Every file is read with a byte limit, so that a wrong path (`--fleet /dev/zero`), a runaway
// generator or a hostile file cannot make the program take all memory; the limit is named in the
// refusal together with the option that changes it. The kind of file decides how it is read:
//
// - a regular file: refused at once when its size is over the limit; read whole; refused when its
//   size or modification time moved during the read (a file rewritten in place can otherwise be
//   read half old, half new), which is why fleet files are best replaced by an atomic rename;
// - a FIFO or a pipe (`--credentials <(vault read ...)`): read until its writer closes it, with the
//   same limit and a time limit for the whole read (kPipeTimeout), so that a writer that never
//   comes or never ends does not hold up a start-up or a sync for ever;
// - a directory or a device (`/dev/zero`, `/dev/urandom`, a disk) is refused: no input is one.
//
//   std::string text = tarnwick_host::read_input_file(
//       "fleet.json", {.max_bytes = kDefaultFleetBytes, .option = "--max-fleet-bytes"});
//
// Running out of memory while reading is reported as an InputError that names the file.
// Thread-safety: keeps no state; runs on the calling thread and touches only that file.
#pragma once

#include <simdjson.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick_host {

// The fleet file's default limit: 4 GiB holds some 30 million nodes with their agents at about
// 140 bytes a pair, as fleet generators and inventory exports write them.
inline constexpr std::uint64_t kDefaultFleetBytes = std::uint64_t{4} << 30;
// The configuration and credentials files' default limit: a few settings or secrets need far less.
inline constexpr std::uint64_t kDefaultSettingsBytes = std::uint64_t{1} << 20;
// The time a FIFO or pipe has to deliver all of its text.
inline constexpr std::chrono::seconds kPipeTimeout{60};

struct InputLimit {
  std::uint64_t max_bytes = kDefaultSettingsBytes;
  std::string_view option;  // the option that changes the limit, named in the refusal
};

// Reads the whole file at `path`. Throws InputError naming the path: "PATH:
// cannot read: REASON" (missing, no permission, a directory), "PATH: is a device, not a file",
// "PATH: is larger than the limit of N bytes (OPTION changes it)", "PATH: changed while it was
// read", "PATH: the pipe did not end within 60 s", "PATH: not enough memory to read it".
// Blocks at most kPipeTimeout on a FIFO or pipe; a regular file is read at disk speed.
std::string read_input_file(const std::string& path, const InputLimit& limit);

// As read_input_file, but straight into memory padded for the JSON parser, which then reads it in
// place: a large fleet file is read once and never copied (a pipe's text is copied once). Throws
// as read_input_file.
simdjson::padded_string read_padded_input_file(const std::string& path, const InputLimit& limit);

// read_input_file that calls `between_reads` after each block it read, for tests that change the
// file in the middle of a read.
std::string read_input_file_observed(const std::string& path, const InputLimit& limit,
                                     const std::function<void()>& between_reads);

// True when two stats of a file show the same file with the same size and modification time:
// the test for a file that changed while it was read.
bool same_file_stamp(const struct stat& a, const struct stat& b) noexcept;

// "1 MiB (1048576 bytes)", for messages and help texts.
std::string bytes_text(std::uint64_t bytes);

}  // namespace tarnwick_host
