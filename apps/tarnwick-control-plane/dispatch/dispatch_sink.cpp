/*
 * Checks the dispatch options, settles which URL applies, and returns closures over a shared
 * command runner, a shared POST target or plain printing. For a command or a URL, each dispatch
 * first asks for the fence, then formats the JSON line and blocks in run() or post(), while
 * `abandon` reaches the same object from another thread. The shared pointer in both closures keeps
 * that object alive as long as either closure exists. Printing takes no fence.
 */
#include "dispatch/dispatch_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "dispatch/child_processes.hpp"
#include "dispatch/dispatch_command.hpp"
#include "dispatch/dispatch_url.hpp"
#include "inputs/input_error.hpp"
#include "inputs/input_file.hpp"
#include "inputs/json_output.hpp"

namespace tarnwick_host {
namespace {

// One JSON line per dispatch, flushed at once so that a reader of a pipe sees it when it happens.
// A failed write is thrown, so the scheduler loop reports it instead of the dispatch passing for
// done.
void print_dispatch(const std::vector<std::string>& node_ids, const std::string& mode,
                    std::int64_t parallel) {
  std::string line = dispatch_line(node_ids, mode, parallel) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    // Saved first, before another library call can change it; clearing the stream's error flag
    // keeps this failure from sticking to later writes.
    int error = errno;
    std::clearerr(stdout);
    throw std::system_error(error, std::generic_category(),
                            "cannot write a dispatch line to standard output");
  }
}

std::string limit_text(double seconds) {
  return " (time limit " + dispatch_seconds_text(seconds) + " s)";
}

struct UrlText {
  std::string url;
  std::string source;  // where it came from, for messages
};

std::optional<UrlText> url_text(const DispatchSinkOptions& options) {
  if (options.url && options.url_file) {
    throw InputError("--dispatch-url and --dispatch-url-file: give one of them, not both");
  }
  if (options.url) return UrlText{*options.url, "--dispatch-url"};
  if (options.url_file) {
    std::string text = read_input_file(*options.url_file, {.max_bytes = options.max_url_file_bytes,
                                                           .option = "--max-settings-bytes"});
    // One line, as `echo URL > FILE` writes it.
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    std::size_t end = text.find_last_not_of(" \t\r\n");
    text = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    if (text.find('\n') != std::string::npos) {
      throw InputError("--dispatch-url-file " + *options.url_file +
                       ": holds more than one line; the file holds the URL alone");
    }
    if (text.empty()) throw InputError("--dispatch-url-file " + *options.url_file + ": is empty");
    return UrlText{std::move(text), "--dispatch-url-file " + *options.url_file + ":"};
  }
  const char* from_environment = std::getenv(kDispatchUrlVariable);
  // The environment counts only when no command was given, so a variable left set does not clash
  // with --dispatch-command; an empty value counts as unset.
  if (options.command.empty() && from_environment != nullptr && *from_environment != '\0') {
    return UrlText{from_environment, kDispatchUrlVariable};
  }
  return std::nullopt;
}

}  // namespace

DispatchSink make_dispatch_sink(const DispatchSinkOptions& options) {
  // Written as a negated comparison so that NaN is refused too; infinity passes and means no
  // limit.
  if (!(options.timeout_seconds > 0.0)) {
    throw InputError("--dispatch-timeout: must be a number of seconds greater than 0");
  }
  std::optional<UrlText> url = url_text(options);
  // With a command given, url_text() skips the environment, so a URL here came from one of the two
  // options.
  if (!options.command.empty() && url) {
    throw InputError(std::string("--dispatch-command and ") +
                     (options.url ? "--dispatch-url" : "--dispatch-url-file") +
                     ": give one of them, not both");
  }
  // The fence of this dispatch, read as it starts: none without a leader lock.
  auto fence_now = [fence = options.fence]() -> std::optional<DispatchFence> {
    // Without a callback the dispatch goes on unfenced; a nullopt from the callback itself makes
    // it fail instead.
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
    // Comes after the constructor, which throws for a program that cannot be run, and before the
    // first dispatch can leave descendants to adopt.
    become_child_subreaper();
    return {[command, fence_now](const std::vector<std::string>& node_ids, const std::string& mode,
                                 std::int64_t parallel) {
              // Lives in this call's frame; run() blocks until the command has ended, so the
              // pointer passed to it stays valid.
              std::optional<DispatchFence> fence = fence_now();
              command->run(dispatch_line(node_ids, mode, parallel) + "\n",
                           fence ? &*fence : nullptr);
            },
            [command](const std::string& reason) { return command->stop_running(reason); },
            "the command " + command->name() + limit_text(options.timeout_seconds),
            {}};
  }
  if (url) {
    auto target = std::make_shared<const DispatchUrl>(
        DispatchUrl::parse(url->url, options.timeout_seconds, url->source));
    std::vector<std::string> warnings;
    if (options.url && target->holds_secrets()) {
      warnings.push_back(
          "warning: the password or query of --dispatch-url can be read by every local user "
          "(ps, /proc); give the URL in --dispatch-url-file FILE or " +
          std::string(kDispatchUrlVariable) + " instead");
    }
    return {[target, fence_now](const std::vector<std::string>& node_ids, const std::string& mode,
                                std::int64_t parallel) {
              std::optional<DispatchFence> fence = fence_now();
              target->post(dispatch_line(node_ids, mode, parallel), fence ? &*fence : nullptr);
            },
            [target](const std::string& reason) { return target->stop_running(reason); },
            "POST " + target->shown() + limit_text(options.timeout_seconds), std::move(warnings)};
  }
  // `abandon` is an empty std::function here: a caller must test it first, since calling it throws
  // std::bad_function_call.
  return {print_dispatch, nullptr, "standard output as JSON lines", {}};
}

}  // namespace tarnwick_host
