// `run`: the host's start-up, running and shut-down.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "database/leader_lock.hpp"
#include "database/open_registry.hpp"
#include "dispatch/child_processes.hpp"
#include "dispatch/dispatch_sink.hpp"
#include "fleet/demo_fleet.hpp"
#include "fleet/fleet_source.hpp"
#include "inputs/build_info.hpp"
#include "inputs/config_file.hpp"
#include "inputs/input_error.hpp"
#include "inputs/log_line.hpp"
#include "inputs/loop_settings.hpp"
#include "inputs/provider_credentials.hpp"
#include "serve/current_settings.hpp"
#include "serve/error_log.hpp"
#include "serve/service_health.hpp"
#include "serve/service_loops.hpp"
#include "serve/service_state.hpp"
#include "serve/status_server.hpp"
#include "serve/systemd_notify.hpp"
#include "settings_reload.hpp"
#include "shutdown_signals.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/one_line.hpp"

namespace tarnwick_host {
namespace {

namespace cp = tarnwick_platform::control_plane;

// Loops whose stop ran out, kept reachable until the process exits (see run_command).
ServiceLoops* kept_until_exit = nullptr;

// Whatever a dispatch command left is killed on every way out of run_command; a second signal
// kills it through the hook of shutdown_signals.hpp.
struct ChildrenKilledAtExit {
  ChildrenKilledAtExit() { before_exit_at_once(kill_all_children_for_good); }
  ~ChildrenKilledAtExit() { kill_all_children(); }
  ChildrenKilledAtExit(const ChildrenKilledAtExit&) = delete;
  ChildrenKilledAtExit& operator=(const ChildrenKilledAtExit&) = delete;
};

// One line on standard error, with its time (log_line.hpp); names and paths in it are escaped,
// so it stays one line.
void say(const std::string& line) {
  std::string text = "tarnwick-control-plane: ";
  tarnwick_platform::append_escaped(text, line);
  (void)write_log_line(text);  // standard error gone: no one left to tell
}

// The leader lock asked for with --leader-lock, tried once so that the start line can say who
// leads; null without one. It connects on its own to the registry's database, whose URL the
// fleet's source has already opened (and so checked).
std::shared_ptr<LeaderLock> open_leader_lock(const std::optional<std::string>& name,
                                             const std::optional<std::string>& registry_url) {
  if (!name) return nullptr;
  if (name->empty()) throw InputError("--leader-lock: the name is empty");
  if (!registry_url || !is_postgres_registry_url(*registry_url)) {
    throw InputError("--leader-lock: needs a PostgreSQL registry (--registry postgresql://...)");
  }
  auto lock = std::make_shared<LeaderLock>(PostgresEndpoint::parse(*registry_url), *name, say);
  lock->check_once();
  return lock;
}

}  // namespace

int run_command(const RunCommandOptions& options) {
  // First of all: a signal during the start-up load must stop it, and no thread may exist yet.
  watch_shutdown_signals();
  if (!(options.stop_timeout_seconds >= 0.0)) {
    throw InputError("--stop-timeout: must be a number of seconds, 0 or more");
  }

  // Everything from outside is read and checked first; nothing has started yet.
  LoadedConfig loaded = load_config(options.inputs.config_path, options.inputs.max_settings_bytes);
  auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
  FleetSource fleet = open_fleet(options.inputs, *registry, tarnwick_platform::UTC.now());
  std::shared_ptr<LeaderLock> leader_lock =
      open_leader_lock(options.leader_lock, options.inputs.registry_url);
  std::vector<ProviderStatus> providers = register_providers(
      options.providers, options.credentials_path, std::getenv, options.inputs.max_settings_bytes);
  auto config =
      std::make_shared<const cp::ControlPlaneConfig>(effective_config(loaded, fleet.demo));
  if (fleet.demo) {
    DemoFleet::register_demo_provider();
    providers.insert(providers.begin(), {DemoFleet::kProvider, "demo"});
  }
  std::vector<std::string> warnings = check_loop_settings(
      *config, options.inputs.config_path ? *options.inputs.config_path : "the configuration");

  DispatchSinkOptions dispatch_options = options.dispatch;
  if (leader_lock) {
    // Every dispatch goes under the term and lease of the moment it starts.
    dispatch_options.fence = [lock = std::weak_ptr<const LeaderLock>(leader_lock)] {
      auto held = lock.lock();
      return held ? held->fence() : std::nullopt;
    };
  }
  dispatch_options.max_url_file_bytes = options.inputs.max_settings_bytes;
  DispatchSink sink = make_dispatch_sink(dispatch_options);
  warnings.insert(warnings.end(), sink.warnings.begin(), sink.warnings.end());
  ChildrenKilledAtExit children_killed_at_exit;

  // Whether this instance leads, for the metrics and the status page (std::nullopt: no lock).
  LeaderStatus leading = leader_status(leader_lock);
  auto state = std::make_shared<ServiceState>();
  state->record_sync(tarnwick_platform::UTC.now(), /*initial=*/true);
  // What a reload (SIGHUP) replaces: the loops and the status page read it afresh.
  auto in_force = std::make_shared<CurrentSettings>(RunSettings{
      *config, sync_description(ServiceLoops::has_credentials_for_any(), *config, providers)});
  const std::string sync_text = in_force->get()->sync_description;
  auto errors = std::make_shared<ErrorLog>();
  auto loops = std::make_unique<ServiceLoops>(
      registry, dispatch_while_leading(leader_lock, counting_dispatches(state, sink.dispatch)),
      in_force, ServiceLoopsOptions{.sync_fn = fleet.sync_fn, .state = state, .errors = errors});
  // The bounds are checked now (a bad flag is refused before anything starts) and worked out
  // again at each question, since a reload may change the sync interval and the credentials.
  (void)health_bounds(*config, options.health, options.dispatch.timeout_seconds,
                      ServiceLoops::has_credentials_for_any());
  // What the probes, the watchdog, the metrics and the page ask afresh each time.
  auto live = [loops = loops.get(), leading, in_force, registry, health = options.health,
               dispatch_timeout = options.dispatch.timeout_seconds] {
    std::optional<LeaderStatusView> leads = leading();
    LeaderState leader = LeaderState::kNoLockConfigured;
    if (leads) {
      switch (leads->state) {
        case Leadership::kLeading:
          leader = LeaderState::kLeads;
          break;
        case Leadership::kFollowing:
          leader = LeaderState::kFollows;
          break;
        case Leadership::kNotLeading:
          leader = LeaderState::kNotLeading;
          break;
        case Leadership::kUnknown:
          leader = LeaderState::kUnknown;
          break;
      }
    }
    std::shared_ptr<const RunSettings> settings = in_force->get();
    return LiveFacts{.sync_alive = loops->loop_alive("sync"),
                     .scheduler_alive = loops->loop_alive("scheduler"),
                     .leader = leader,
                     .leader_text = leads ? leads->text : std::string(),
                     .version = build_version(),
                     .revision = build_revision(),
                     .bounds = health_bounds(settings->config, health, dispatch_timeout,
                                             ServiceLoops::has_credentials_for_any()),
                     .config = settings->config,
                     .registry_nodes = registry->list_nodes().size(),
                     .registry_agents = registry->list_agents().size()};
  };
  std::unique_ptr<StatusServer> server;
  if (options.listen) {
    ListenAddress address = parse_listen_address(*options.listen);
    StatusPageContext page{
        registry, in_force, {{"fleet", fleet.description}, {"dispatches go to", sink.description}}};
    if (leader_lock) page.settings.emplace_back("leader lock", leader_lock->name());
    server = std::make_unique<StatusServer>(address, StatusSources{state, live, std::move(page)});
  }

  for (const std::string& warning : warnings) say(warning);
  // Before the start line: whoever reads it and sends a signal must get the ordinary stop.
  begin_running();
  say("running on " + fleet.description + ", " + std::to_string(fleet.node_count) +
      (fleet.node_count == 1 ? " node; " : " nodes; ") + sync_text + "; tests every " +
      seconds_text(config->test_interval_seconds) + " s, heartbeats stale after " +
      seconds_text(config->heartbeat_stale_after_seconds) + " s; " +
      (leader_lock ? "leader lock " + leader_lock->name() + ": " + leader_lock->status().text + "; "
                   : std::string()) +
      "dispatches go to " + sink.description + "; press Ctrl-C to stop");
  if (leader_lock) {
    // Leadership lost or unconfirmed ends the dispatch under way (its pass fails).
    leader_lock->start([abandon = sink.abandon] {
      if (abandon) abandon("this instance's leadership was lost or could not be confirmed in time");
    });
  }
  loops->start();
  if (server) {
    server->start();  // only now: its handlers read the loops' thread list
    say("serving the status page, /metrics, /healthz and /readyz on " + server->url());
    if (!server->loopback()) {
      say("warning: --listen " + *options.listen +
          " is reachable from other machines; the status page and the metrics need no login");
    }
  }
  // Under systemd (Type=notify): ready now, with the fleet loaded and both loops started.
  SystemdNotifier systemd;
  const std::string running_status = "running on " + fleet.description + ", " +
                                     std::to_string(fleet.node_count) +
                                     (fleet.node_count == 1 ? " node" : " nodes");
  systemd.ready(running_status);
  // Pings only while alive as /healthz means it: a loop thread that ended or a sync or pass stuck
  // past its bound stops them, and systemd restarts the service (WatchdogSec=).
  systemd.start_watchdog([state, live] {
    LiveFacts facts = live();
    return liveness(state->loops(), facts.threads(), facts.bounds, std::chrono::steady_clock::now())
        .ok;
  });

  int signal = 0;
  while ((signal = wait_for_signal()) == SIGHUP) {
    systemd.reloading();
    for (const std::string& line : reload_settings(options, fleet.demo, *in_force)) say(line);
    loops->settings_replaced();
    systemd.ready(running_status);
  }
  systemd.stopping(std::string("stopping on ") + signal_name(signal));
  say(std::string(signal_name(signal)) + " received, stopping (waiting up to " +
      seconds_text(options.stop_timeout_seconds) + " s for each loop; a second signal exits at " +
      "once)");
  loops->stop(options.stop_timeout_seconds);
  if (server) server->stop();
  errors->flush();

  if (loops->any_alive() && sink.abandon && sink.abandon("the program is stopping")) {
    // A dispatch command still running has its own process group and would outlive the program:
    // it is killed (a POST is aborted), its pass fails, and the scheduler thread ends at its next
    // wait.
    say(options.dispatch.command.empty()
            ? "a POST of a dispatch was still under way after " +
                  seconds_text(options.stop_timeout_seconds) + " s; it was aborted"
            : "a dispatch command was still running after " +
                  seconds_text(options.stop_timeout_seconds) +
                  " s; it and its process group were killed");
    loops->stop(options.stop_timeout_seconds);
  }
  // After the loops: a dispatch that the stop waits for still goes under a confirmed lease.
  if (leader_lock) leader_lock->stop();
  if (loops->any_alive()) {
    // The destructor would stop and wait once more; the wait already promised is over. The
    // object is kept reachable so that the busy thread's shared state stays valid until exit.
    kept_until_exit = loops.release();
    say("stopped; a loop still busy after " + seconds_text(options.stop_timeout_seconds) +
        " s is left to the exit");
  } else {
    say("stopped");
  }
  return 0;
}

}  // namespace tarnwick_host
