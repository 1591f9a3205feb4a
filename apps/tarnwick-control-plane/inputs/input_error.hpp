// `InputError`: input that the user got wrong, as opposed to a fault of the program.
//
// Everything the program reads from outside (the command line, a configuration file, a fleet
// file, a credentials file, the environment) is checked before anything starts, and each refusal
// is an InputError whose message names the culprit (file, key or option) and says what is wrong
// and where, in one line. The command line turns it into that line on standard error and exit
// status 2 (as it does a JsonError and the database registries' DatabaseError); any other
// exception that reaches it is an unexpected failure, exit status 1.
//
//   throw tarnwick_host::InputError("fleet.json: /nodes/3 has no \"node_id\"");
//
// Pitfall: a message must never quote a secret. The credentials reader names the provider and the
// file, never the value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick_host {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnwick_host
