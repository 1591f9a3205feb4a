// `InputError`: input that the user got wrong, as opposed to a fault of the program.
//
// Everything the program reads from outside (the command line, a configuration file, a fleet
// file, a credentials file, the environment) is checked before anything starts, and each refusal
// is an InputError whose message names the culprit (file, key or option) and says what is wrong
// and where, in one line. The command line turns it into that line on standard error and exit
// status 2; any other exception that reaches it is an unexpected failure, exit status 1.
//
//   throw tarnwick_host::InputError("fleet.json: /nodes/3 has no \"node_id\"");
//
// Pitfall: a message must never quote a secret. The credentials reader names the provider and the
// file, never the value.
#pragma once

#include <simdjson.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick_host {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the whole file at `path` into memory. Throws InputError "PATH: cannot read: REASON" when
// it cannot be opened or read (missing, a directory, no permission). Runs on the calling thread;
// touches only that file. Blocks while the file blocks (a FIFO waits for its writer).
std::string read_text_file(const std::string& path);

// As read_text_file, but straight into memory padded for the JSON parser, which then reads it
// in place: a large fleet file is read once and never copied. Throws as read_text_file.
simdjson::padded_string read_padded_file(const std::string& path);

}  // namespace tarnwick_host
