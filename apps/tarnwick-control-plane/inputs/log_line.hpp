// The program's lines on standard error, each with the time it was written, as a person reading a
// log file or a terminal needs: "2026-12-31T16:20:01.123Z tarnwick-control-plane: running ...".
// Under systemd, whose journal stamps every line itself, the time is left out: standard error is
// then the stream that JOURNAL_STREAM names (systemd.exec(5)).
//
//   tarnwick_host::write_log_line("tarnwick-control-plane: stopped");
//
// Thread-safety: any thread, at any time (the exit included): the line is built in memory and
// handed to write(2) whole (tarnwick_platform/detail/stderr_line.hpp), so lines of several
// threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_host {

// Writes `line` (no newline of its own) and a newline, after the time unless the journal adds
// one. Returns 0, or the errno of the write that failed. Never throws (std::bad_alloc aside).
int write_log_line(std::string_view line);

// Whether standard error is the journal's stream (decided once, at the first call).
bool stderr_is_journal();

// "2026-12-31T16:20:01.123Z ", or "" under the journal.
std::string log_time_prefix();

}  // namespace tarnwick_host
