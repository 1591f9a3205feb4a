/*
 * Builds the whole command-line grammar, lets the parser fill one options struct per command, and
 * passes the chosen command's struct to its function. The helpers bind options to fields by
 * reference, so the structs live in run_cli until the command returns, and a field keeps its
 * initial value when its option is absent. Words after a lone "--" are cut out before the parse
 * and joined to the dispatch command after it. Errors caught from the parse or the command become
 * one line on standard error and an exit status.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "database/database_error.hpp"
#include "inputs/input_error.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/one_line.hpp"

#ifndef TARNWICK_VERSION
// Appended to a std::string below, so a build that defines it must supply a quoted string, not
// bare digits.
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick_host {
namespace {

constexpr int kBadInput = 2;
// Also the status when standard output cannot be written, which is neither bad input nor an
// exception.
constexpr int kUnexpected = 1;

// Messages quote values cut short already; this bounds what the command-line parser quotes whole.
constexpr std::size_t kLongestMessageBytes = 8192;

// One line on standard error, whatever the message holds (control characters escaped).
void report(const std::string& message) {
  std::string line = "tarnwick-control-plane: ";
  // The cut comes before the escaping, so the limit applies to the message as given; escapes may
  // make the printed line longer.
  tarnwick_platform::append_escaped(line,
                                    tarnwick_platform::cut_quoted(message, kLongestMessageBytes));
  // Added after the escaping, so that it stays a real line end.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// `path` stays empty when the option is absent, which keeps "not given" distinct from every value
// a user can type.
void add_config_option(CLI::App& command, std::optional<std::string>& path) {
  command
      .add_option("--config", path,
                  "JSON object of settings (sync_interval_seconds, test_interval_seconds, "
                  "test_mode, test_parallel, heartbeat_stale_after_seconds); missing ones take "
                  "their defaults")
      ->type_name("FILE");
}

// The parser sets no rule between these options: --fleet with --registry, or a query without a
// registry, parses without complaint. Rules on combinations belong to the code that reads
// FleetInputs.
void add_fleet_options(CLI::App& command, FleetInputs& inputs) {
  command
      .add_option("--fleet", inputs.fleet_path,
                  "JSON fleet file {\"nodes\": [...], \"agents\": [...]}; without it or "
                  "--registry, the embedded demo fleet")
      ->type_name("FILE");
  command
      .add_option("--registry", inputs.registry_url,
                  "Fleet registry database: sqlite:PATH or postgresql://... (a libpq URI; leave "
                  "the password to PGPASSWORD or PGPASSFILE)")
      ->type_name("URL");
  command
      .add_option("--nodes-query", inputs.nodes_query,
                  "Read-only SELECT returning node_id, lifecycle [, attributes] in registry "
                  "order; default: the tarnwick_nodes table")
      ->type_name("SQL");
  command
      .add_option("--agents-query", inputs.agents_query,
                  "Read-only SELECT returning node_id, last_heartbeat [, attributes]; default: "
                  "the tarnwick_agents table")
      ->type_name("SQL");
}

// Takes a plain string where add_fleet_options fills an optional field: required() makes the
// parser refuse a command line without the URL, so no "absent" state is needed.
void add_registry_url_option(CLI::App& command, std::string& url) {
  command
      .add_option("--registry", url,
                  "sqlite:PATH or postgresql://... (a libpq URI; leave the password to "
                  "PGPASSWORD or PGPASSFILE)")
      ->type_name("URL")
      ->required();
}

// The size limits of the input files (input_file.hpp); a bigger file is refused.
void add_limit_options(CLI::App& command, FleetInputs* fleet, std::uint64_t& settings_bytes) {
  // Null stands for a command that reads no fleet; --max-fleet-bytes is then not declared, and the
  // parser refuses it as unknown.
  if (fleet != nullptr) {
    command
        .add_option(
            "--max-fleet-bytes", fleet->max_fleet_bytes,
            "Largest fleet file read, or JSON text of one registry refresh, in bytes (default " +
                bytes_text(kDefaultFleetBytes) + ")")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber);
  }
  // Passed apart from `fleet` because the config command has this limit but no FleetInputs.
  // PositiveNumber refuses 0, so 0 cannot be used to mean "no limit".
  command
      .add_option("--max-settings-bytes", settings_bytes,
                  "Largest configuration or credentials file read, in bytes (default " +
                      bytes_text(kDefaultSettingsBytes) + ")")
      ->type_name("BYTES")
      ->check(CLI::PositiveNumber);
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app(
      "The Tarnwick control plane: keeps a fleet inventory fresh and schedules tests of the nodes "
      "whose agents report fresh heartbeats.",
      "tarnwick-control-plane");
  app.set_version_flag("--version", std::string("tarnwick-control-plane ") + TARNWICK_VERSION);
  // The man page is made from this (help2man), so it holds every command's options.
  app.set_help_all_flag("--help-all", "Print the help of every command and exit");
  app.footer(
      "Signals:\n"
      "  run: SIGINT and SIGTERM stop the loops, waiting up to --stop-timeout seconds for each; a "
      "second one exits at once with status 128 + its number. SIGHUP re-reads the --config file "
      "and the providers' secrets (environment, $CREDENTIALS_DIRECTORY/provider_<NAME>, "
      "--credentials): the new settings take effect at the loops' next waits, and a file that "
      "cannot be used leaves the settings in force as they were, reported in one line.\n\n"
      "Exit status:\n"
      "  0 on success, 2 for bad input (a message on standard error says what and where), 1 for "
      "an unexpected failure.");
  // Exactly one command: none at all is a parse error. The if/else chain at the end relies on this
  // when it takes config for whatever is left.
  app.require_subcommand(1);

  RunCommandOptions run;
  CLI::App* run_app = app.add_subcommand(
      "run",
      "Run the sync and scheduler loops; print each dispatch as a JSON line on standard "
      "output until SIGINT or SIGTERM; SIGHUP re-reads the configuration and credentials");
  add_config_option(*run_app, run.inputs.config_path);
  add_fleet_options(*run_app, run.inputs);
  add_limit_options(*run_app, &run.inputs, run.inputs.max_settings_bytes);
  run_app
      ->add_option("--provider", run.providers,
                   "Register a cloud provider with an API (repeatable); its secret comes from "
                   "TARNWICK_CREDENTIALS_<NAME>, $CREDENTIALS_DIRECTORY/provider_<NAME> or "
                   "--credentials, the first that has one")
      ->type_name("NAME");
  run_app
      ->add_option("--credentials", run.credentials_path, "JSON object of provider name to secret")
      ->type_name("FILE");
  // capture_default_str copies the field's value at this moment, 5 seconds, into the help, so a
  // new default in RunCommandOptions shows up here by itself.
  run_app
      ->add_option("--stop-timeout", run.stop_timeout_seconds,
                   "Seconds to wait for each loop to end on shut-down")
      ->type_name("SECONDS")
      ->capture_default_str();
  // Takes one word or more, up to the next one that looks like an option: `--dispatch-command
  // notify now --listen :0` stores notify and now. A word such as -v would be read as an option of
  // run, hence the lone -- handled below.
  run_app
      ->add_option("--dispatch-command", run.dispatch.command,
                   "Run CMD (no shell) for each dispatch with its JSON on standard input; "
                   "arguments that begin with '-' go after a lone --")
      ->type_name("CMD [ARG...]")
      ->expected(1, -1);
  run_app
      ->add_option("--dispatch-url", run.dispatch.url,
                   "POST each dispatch's JSON to URL (http or https); user:password@ in it "
                   "becomes basic authentication. Other local users can read it in ps: give a URL "
                   "with a password or token in --dispatch-url-file or TARNWICK_DISPATCH_URL")
      ->type_name("URL");
  run_app
      ->add_option("--dispatch-url-file", run.dispatch.url_file,
                   "As --dispatch-url, the URL read from FILE (its one line); without either, "
                   "TARNWICK_DISPATCH_URL is used when set and no --dispatch-command is given")
      ->type_name("FILE");
  run_app
      ->add_option("--dispatch-timeout", run.dispatch.timeout_seconds,
                   "Seconds a whole dispatch (a command with all it writes, or a POST with its "
                   "answer) may take before it is ended and counts as failed")
      ->type_name("SECONDS")
      ->capture_default_str();
  run_app
      ->add_option("--leader-lock", run.leader_lock,
                   "With a PostgreSQL registry: dispatch only while holding this advisory lock, "
                   "so that of several instances one leads")
      ->type_name("NAME");

  run_app
      ->add_option("--listen", run.listen,
                   "Serve the status page, /metrics (Prometheus), /healthz and /readyz on "
                   "ADDR:PORT; ADDR defaults to 127.0.0.1, port 0 picks a free one")
      ->type_name("ADDR:PORT");
  // The 300 is typed into the text, not captured from the field, so a change of the default must
  // be made here as well.
  run_app
      ->add_option("--sync-stuck-after", run.health.sync_stuck_after_seconds,
                   "Seconds a sync may run before the service counts as stuck: /healthz fails "
                   "and the systemd watchdog is no longer pinged (default 300)")
      ->type_name("SECONDS");
  // This default depends on another option, so there is no fixed number to capture while the
  // options are being declared: with --dispatch-timeout 30 it means 90 seconds.
  run_app
      ->add_option("--pass-stuck-after", run.health.pass_stuck_after_seconds,
                   "The same for a scheduling pass (default: --dispatch-timeout + 60)")
      ->type_name("SECONDS");
  run_app
      ->add_option("--ready-within-syncs", run.health.ready_sync_intervals,
                   "/readyz answers 503 once the last successful sync is older than N sync "
                   "intervals (at least 1 s)")
      ->type_name("N")
      ->capture_default_str();

  SelectCommandOptions select;
  CLI::App* select_app = app.add_subcommand(
      "select", "Make one selection on the fleet and print the decision as a JSON object");
  add_config_option(*select_app, select.inputs.config_path);
  add_fleet_options(*select_app, select.inputs);
  add_limit_options(*select_app, &select.inputs, select.inputs.max_settings_bytes);
  // Stored as text; the parse does not check the timestamp's form.
  select_app
      ->add_option("--now", select.now,
                   "Reference instant, RFC 3339 (e.g. 2026-12-31T04:24:37Z); default: now")
      ->type_name("TIMESTAMP");

  ConfigCommandOptions config;
  CLI::App* config_app = app.add_subcommand(
      "config",
      "Print the effective configuration as a JSON object (NaN and Infinity as Python "
      "writes them)");
  add_config_option(*config_app, config.config_path);
  add_limit_options(*config_app, nullptr, config.max_settings_bytes);

  // One struct serves all four actions. Only one action is parsed per run, so they can share
  // registry_url, and the fields of the other actions keep their initial values.
  RegistryCommandOptions registry;
  CLI::App* registry_app = app.add_subcommand(
      "registry", "Create, fill or update a database registry (sqlite:PATH or postgresql://...)");
  registry_app->require_subcommand(1);
  CLI::App* init_app = registry_app->add_subcommand(
      "init", "Create the tables tarnwick_nodes and tarnwick_agents where they are missing");
  // Declared on each action and not on `registry` itself, so the URL follows the action's name:
  // `registry init --registry sqlite:PATH`.
  add_registry_url_option(*init_app, registry.registry_url);
  CLI::App* import_app = registry_app->add_subcommand(
      "import", "Replace the registry's records with those of a fleet file, in one transaction");
  add_registry_url_option(*import_app, registry.registry_url);
  import_app->add_option("--fleet", registry.fleet_path, "JSON fleet file to load")
      ->type_name("FILE")
      ->required();
  CLI::App* heartbeat_app = registry_app->add_subcommand(
      "heartbeat", "Record one agent's heartbeat, as an agent or a heartbeat receiver would");
  add_registry_url_option(*heartbeat_app, registry.registry_url);
  heartbeat_app->add_option("NODE_ID", registry.node_id, "The node whose agent reports")
      ->required();
  heartbeat_app->add_option("--at", registry.at, "Heartbeat time, RFC 3339; default: now")
      ->type_name("TIMESTAMP");

  CLI::App* check_app = registry_app->add_subcommand(
      "check", "Read the fleet once, exactly as a sync does, and say how many records it holds");
  add_registry_url_option(*check_app, registry.registry_url);
  check_app->add_option("--nodes-query", registry.nodes_query, "As for run")->type_name("SQL");
  check_app->add_option("--agents-query", registry.agents_query, "As for run")->type_name("SQL");
  check_app
      ->add_option("--repeat", registry.repeat,
                   "Read N times in a row, as a run of syncs does, and report the first read "
                   "and the median of the others")
      ->type_name("N")
      ->capture_default_str();
  // The help names kDefaultFleetBytes, the same constant that initializes the field in
  // RegistryCommandOptions; the two must stay the same.
  check_app
      ->add_option("--max-fleet-bytes", registry.max_fleet_bytes,
                   "As for run: the largest JSON text of one read, in bytes (default " +
                       bytes_text(kDefaultFleetBytes) + ")")
      ->type_name("BYTES")
      ->check(CLI::PositiveNumber);

  // CLI11 would only say that a subcommand is required; name the word it did not know.
  if (argc > 1 && argv[1][0] != '-' &&
      app.get_subcommands([&](const CLI::App* command) { return command->get_name() == argv[1]; })
          .empty()) {
    // A first word with a leading '-' skips this test and goes to the parser, so --help and
    // --version still work. The list of commands is typed by hand: a new subcommand must be added
    // to it.
    report("unknown command " + tarnwick_platform::cut_quoted("\"" + std::string(argv[1]) + "\"") +
           ": the commands are run, select, config and registry (see --help)");
    return kBadInput;
  }

  // Everything after a lone "--" goes to the dispatch command as it is, options included; CLI11
  // would read those as the program's own.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::vector<std::string> dispatch_arguments;
  // The first lone -- splits the line; later ones are ordinary arguments. `run --dispatch-command
  // notify -- -v -- x` leaves three words for the parser and puts -v, -- and x aside.
  if (auto dashes = std::find(arguments.begin(), arguments.end(), "--");
      dashes != arguments.end()) {
    // Copied before the erase, which destroys these elements and invalidates `dashes`.
    dispatch_arguments.assign(dashes + 1, arguments.end());
    arguments.erase(dashes, arguments.end());
  }
  // The size test finds a -- with nothing after it: `run --` has argc 3, but one argument is left,
  // and 1 + 1 < 3. Without a -- the two sides are equal.
  if (!dispatch_arguments.empty() || arguments.size() + 1 < static_cast<std::size_t>(argc)) {
    // `run` has to be the very first word, and at least one argument has to follow the --.
    if (arguments.empty() || arguments.front() != "run" || dispatch_arguments.empty()) {
      report(
          "a lone -- is followed by the dispatch command's arguments: run --dispatch-command "
          "CMD -- ARG...");
      return kBadInput;
    }
  }

  try {
    std::reverse(arguments.begin(), arguments.end());  // CLI11 takes them last first
    app.parse(arguments);
  } catch (const CLI::CallForHelp& e) {
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // the general one, or --help would end as bad input. app.exit prints the text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Not passed to app.exit, which would print in CLI11's own format and return its own error
    // codes instead of 2.
    report(std::string(e.what()) + " (see --help)");
    return kBadInput;
  }

  if (!dispatch_arguments.empty()) {
    // Can be tested only after the parse has filled the command. The earlier check has already
    // made sure that the first word was `run`.
    if (run.dispatch.command.empty()) {
      report("run: arguments after -- belong to --dispatch-command, which is not given");
      return kBadInput;
    }
    // Appended behind the words the option took itself: notify, then -v and x, gives notify -v x.
    run.dispatch.command.insert(run.dispatch.command.end(), dispatch_arguments.begin(),
                                dispatch_arguments.end());
  }

  try {
    int status = 0;
    // An App converts to true when its subcommand was parsed.
    if (*run_app) {
      status = run_command(run);
    } else if (*select_app) {
      status = select_command(select);
    } else if (*registry_app) {
      // Heartbeat is what remains when the other three were not parsed, so a new action needs its
      // own test ahead of it.
      registry.action = *init_app     ? RegistryCommandOptions::Action::init
                        : *import_app ? RegistryCommandOptions::Action::import
                        : *check_app  ? RegistryCommandOptions::Action::check
                                      : RegistryCommandOptions::Action::heartbeat;
      status = registry_command(registry);
    } else {
      status = config_command(config);
    }
    // Output may sit in the buffer until now, so a full disk can first show up in this flush;
    // ferror also catches a write that failed earlier. Without the check, a command whose output
    // was lost would still report success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      report("cannot write to standard output");
      return kUnexpected;
    }
    return status;
  } catch (const InputError& e) {
    report(e.what());
    return kBadInput;
  } catch (const DatabaseError& e) {  // a registry's URL, query or rows: bad input too
    // DatabaseError derives from std::runtime_error, so this handler must precede the one for
    // std::exception, which would return 1.
    report(e.what());
    return kBadInput;
  } catch (const tarnwick_platform::JsonError& e) {
    report(e.what());
    return kBadInput;
  } catch (const std::exception& e) {
    report(std::string("unexpected failure: ") + e.what());
    return kUnexpected;
  } catch (...) {
    // For thrown values that are no std::exception; one that left run_cli uncaught could end the
    // process without a message or status of its own.
    report("unexpected failure");
    return kUnexpected;
  }
}

}  // namespace tarnwick_host
