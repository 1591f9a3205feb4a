#include "dispatch_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "dispatch_command.hpp"
#include "dispatch_url.hpp"
#include "input_error.hpp"
#include "json_output.hpp"

namespace tarnwick_host {
namespace {

// One JSON line per dispatch, flushed at once so that a reader of a pipe sees it when it happens.
// A failed write is thrown, so the scheduler loop reports it instead of the dispatch passing for
// done.
void print_dispatch(const std::vector<std::string>& node_ids, const std::string& mode,
                    std::int64_t parallel) {
  std::string line = dispatch_line(node_ids, mode, parallel) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    int error = errno;
    std::clearerr(stdout);
    throw std::system_error(error, std::generic_category(),
                            "cannot write a dispatch line to standard output");
  }
}

std::string limit_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(" (time limit ") + text + " s)";
}

}  // namespace

DispatchSink make_dispatch_sink(const DispatchSinkOptions& options) {
  if (!(options.timeout_seconds > 0.0)) {
    throw InputError("--dispatch-timeout: must be a number of seconds greater than 0");
  }
  if (!options.command.empty() && options.url) {
    throw InputError("--dispatch-command and --dispatch-url: give one of them, not both");
  }
  // The fence of this dispatch, read as it starts: none without a leader lock.
  auto fence_now = [fence = options.fence]() -> std::optional<DispatchFence> {
    if (!fence) return std::nullopt;
    std::optional<DispatchFence> now = fence();
    if (!now) {
      throw DispatchError(
          "not dispatched: this instance's leadership was lost or could not be confirmed");
    }
    return now;
  };
  if (!options.command.empty()) {
    auto command =
        std::make_shared<const DispatchCommand>(options.command, options.timeout_seconds);
    return {[command, fence_now](const std::vector<std::string>& node_ids, const std::string& mode,
                                 std::int64_t parallel) {
              std::optional<DispatchFence> fence = fence_now();
              command->run(dispatch_line(node_ids, mode, parallel) + "\n",
                           fence ? &*fence : nullptr);
            },
            [command] { return command->kill_running(); },
            "the command " + command->name() + limit_text(options.timeout_seconds)};
  }
  if (options.url) {
    auto target = std::make_shared<const DispatchUrl>(
        DispatchUrl::parse(*options.url, options.timeout_seconds));
    return {[target, fence_now](const std::vector<std::string>& node_ids, const std::string& mode,
                                std::int64_t parallel) {
              std::optional<DispatchFence> fence = fence_now();
              target->post(dispatch_line(node_ids, mode, parallel), fence ? &*fence : nullptr);
            },
            [target] { return target->abort_running(); },
            "POST " + target->shown() + limit_text(options.timeout_seconds)};
  }
  return {print_dispatch, nullptr, "standard output as JSON lines"};
}

}  // namespace tarnwick_host
