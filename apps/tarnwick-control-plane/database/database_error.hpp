// The database wing's errors: `DatabaseError`, a registry that refuses what it is given or what
// it holds, and `RegistryUnavailable`, a database that cannot be reached.
//
// - DatabaseError: a `--registry` URL or a query that cannot be used, a row that does not make a
//   record, a statement the server rejects, a refresh past its size limit. The message names the
//   registry (never its password), the option or the place, and says what is wrong, in one line.
//   The command line treats it as bad input, as it does InputError (input_error.hpp): the line on
//   standard error and exit status 2.
// - RegistryUnavailable: the database is not there, refuses the connection or loses it. At
//   start-up the fleet's source and `registry` stop with it as bad input; a sync that meets it
//   keeps the records it has.
//
//   throw tarnwick_host::DatabaseError(description + ": --nodes-query holds no statement");
//
// Both derive from std::runtime_error; neither derives from the other.
#pragma once

#include <stdexcept>

namespace tarnwick_host {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RegistryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnwick_host
