// The host program's command line: `tarnwick-control-plane run | select | config`, each with
// `--help`, and a top-level `--version`.
//
//   int main(int argc, char** argv) { return tarnwick_host::run_cli(argc, argv); }
//
// Exit status: 0 on success (also for --help and --version); 2 for bad input of any kind (an
// unknown option, a missing or unreadable file, bad JSON, a document of the wrong shape, a
// configuration value that does not convert), with one line on standard error that names the
// option, file or key; 1 for an unexpected failure, also with one line. `run` ends with 0 on the
// first SIGINT or SIGTERM (also during start-up), or with 128 + the signal number on a second
// one; SIGHUP re-reads its settings (settings_reload.hpp).
//
// Thread-safety: call once, from the main thread.
#pragma once

namespace tarnwick_host {

int run_cli(int argc, char** argv);

}  // namespace tarnwick_host
