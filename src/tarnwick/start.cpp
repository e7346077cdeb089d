#include "tarnwick/start.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fsio/whole_file.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/api/listener.h"
#include "tarnwick/api/rest/server.h"
#include "tarnwick/api/tarnsock/server.h"
#include "tarnwick/cli.h"
#include "tarnwick/concierge/manage.h"
#include "tarnwick/concierge/manage_data.h"
#include "tarnwick/connections/device_manager.h"
#include "tarnwick/connections/usb.h"
#include "tarnwick/data_dir.h"
#include "tarnwick/descriptors.h"
#include "tarnwick/error_lines.h"
#include "tarnwick/fatal.h"
#include "tarnwick/prep_config.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/stopper.h"
#include "tarnwick/trace_target.h"
#include "tarnwick/tracing/db_layer.h"
#include "tarnwick/tracing/record.h"
#include "tarnwick/ui/run.h"
#include "trace/console.h"
#include "trace/console_output.h"
#include "trace/filter.h"
#include "trace/subscriber.h"
#include "trace/trace.h"

namespace tarnwick {

void write_ca_file(const std::filesystem::path& path, std::string_view pem) {
  // Clients read it: a new one is readable by all, unlike the rest of the data directory. An
  // operator may have linked it to where clients look, or set its mode: both are kept, and a file
  // made read-only is not written.
  if (auto r = fsio::replace_owned_file(*fsio::os(), path, pem, 0666); !r) {
    fatal_stop(
        "writing the CA certificate file",
        data_dir_write_failure(path.parent_path(), r.error().os_code, r.error().to_string()));
  }
}

namespace {

// With the terminal UI on the console, the error lines the console would print, kept until the UI
// has given the terminal back.
ErrorLines UI_ERROR_LINES;

// Headless, the console's way to standard output: set once, before the hook that reads it, and
// never freed.
std::atomic<trace::ConsoleOutput*> CONSOLE{nullptr};

// The console's lines wait for this long at most for a standard output that does not take them.
constexpr std::chrono::milliseconds CONSOLE_DRAIN_TIME(250);

// Headless: the console under its own level filter, and every span and event into the registry.
// The console's lines go out from a queue of their own: a standard output that nobody reads loses
// them rather than hold up whoever traced (a device's recording, the stop). With the terminal UI
// the console belongs to the UI: the registry records, and the error lines are kept
// (UI_ERROR_LINES), to be printed if they turn out to explain a halt.
void set_up_tracing(const std::shared_ptr<state::Devices>& devices, bool headless) {
  trace::Subscriber subscriber;
  if (headless) {
    const trace::ConsoleOptions options = trace::ConsoleOptions::from_env();
    static std::shared_ptr<trace::ConsoleOutput> console = trace::ConsoleOutput::start(
        STDOUT_FILENO, trace::ConsoleOutput::DEFAULT_BOUND,
        [options](std::uint64_t dropped) { return trace::console_drop_notice(dropped, options); });
    CONSOLE.store(console.get());
    subscriber.with(std::make_unique<trace::ConsoleLayer>(console, options),
                    std::make_unique<trace::LevelFilter>(trace::LevelFilter::from_env()));
  } else {
    subscriber.with(std::make_unique<trace::ConsoleLayer>(UI_ERROR_LINES.stream()),
                    std::make_unique<trace::LevelFilter>(trace::LevelFilter::parse("error")));
  }
  subscriber.with(std::make_unique<tracing::DbLayer>(devices));
  if (!trace::install(std::move(subscriber))) {
    fatal_stop("setting up tracing", "a tracing subscriber is already installed");
  }
  if (headless) TRACE_INFO("Starting headless mode");
}

// The registry whose queued trace records are stored before the process ends; set once, before
// the hook that reads it.
std::shared_ptr<state::Devices> DEVICES_AT_EXIT;

void before_exit(std::chrono::steady_clock::time_point deadline) {
  if (trace::ConsoleOutput* console = CONSOLE.load()) (void)console->drain(CONSOLE_DRAIN_TIME);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  DEVICES_AT_EXIT->flush_traces_before_exit(std::max(left, std::chrono::milliseconds(0)));
}

// The orderly stop waits this long at most for the service's tasks to end (the servers' last words
// to their clients included), and the whole end, history stored, this long after the signal. The
// process's own end comes after that and takes time too (its memory given back: up to about 0.2 s
// with the database's write buffer full), so the signal's two seconds keep a quarter second for it.
constexpr std::chrono::milliseconds STOP_TASKS_TIME(1000);
constexpr std::chrono::milliseconds SIGNAL_END_TIME(1750);

// The signals that stop the service.
sigset_t termination_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  return set;
}

// What a termination signal ends: the process, from the start on (and headless for good), or the
// terminal UI once start-up has handed the signals to it; once one has begun to end the process,
// its number. The start-up routine then leaves the end to the signal's thread.
constexpr int SIGNALS_END_THE_PROCESS = 0;
constexpr int SIGNALS_END_THE_UI = -1;
std::atomic<int> SIGNALS{SIGNALS_END_THE_PROCESS};

// On a thread of its own, so that the stop runs however busy (or stuck) the runtime's workers are,
// and whatever the start-up routine waits for.
void take_termination_signals() {
  pthread_setname_np(pthread_self(), "stop-signals");
  const sigset_t set = termination_signals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    int ends = SIGNALS_END_THE_PROCESS;
    if (!SIGNALS.compare_exchange_strong(ends, signal)) {
      request_ui_end();
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + SIGNAL_END_TIME;
    (void)stopper::stop_and_wait(STOP_TASKS_TIME);
    end_by_signal(signal, deadline);
  }
}

// A termination signal's end has begun: the start-up routine waits for it, starting nothing more.
rt::awaitable<void> leave_the_end_to_the_signal() {
  for (;;) co_await rt::sleep(std::chrono::hours(1));
}

enum class Api { Sdk, Http };

// An API server; one that cannot listen halts the service (its task panics), and says first what
// the operator can change.
rt::awaitable<void> serving(rt::awaitable<void> server, Api api, std::filesystem::path config) {
  try {
    co_await std::move(server);
  } catch (const api::CannotListen& e) {
    const std::string addr = api::addr_text(e.endpoint());
    const std::string_view name = api == Api::Sdk ? "socket API" : "REST API";
    const std::string_view table = api == Api::Sdk ? "[apis.sdk]" : "[apis.http]";
    if (e.code() == boost::system::errc::permission_denied) {
      // Only a privileged process may bind a port below the system's unprivileged bound.
      TRACE_ERROR(("The {} cannot listen: a port below 1024 needs a privilege the service lacks "
                   "(root, or CAP_NET_BIND_SERVICE): set `listener` under {} in the "
                   "configuration file to a port from 1024, or give the service that privilege",
                   name, table),
                  ("addr", addr), ("file", config.string()));
    } else {
      TRACE_ERROR(("The {} cannot listen: set `listener` under {} in the configuration file to "
                   "another port or address, or stop the process that holds this one",
                   name, table),
                  ("addr", addr), ("file", config.string()));
    }
    throw;
  }
}

// Waits for the end of a task started through the stop-signal starter, whatever its result.
rt::awaitable<void> join_discarding(std::optional<rt::JoinHandle<stopper::Outcome<void>>>& task) {
  if (!task) co_return;
  try {
    co_await task->join();
  } catch (...) {
    // A panic has already been reported and has halted the service.
  }
}

}  // namespace

void hold_termination_signals() {
  const sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Blocked, a signal stays pending whatever the disposition; the default one keeps it so for
  // certain (sigwait need not take an ignored signal), and is what end_by_signal ends by.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGTERM, &default_action, nullptr);
  ::sigaction(SIGINT, &default_action, nullptr);
}

void end_on_termination_signal() { std::thread(take_termination_signals).detach(); }

bool hand_termination_signals_to_ui() {
  int ends = SIGNALS_END_THE_PROCESS;
  return SIGNALS.compare_exchange_strong(ends, SIGNALS_END_THE_UI);
}

rt::awaitable<void> inner_main(int argc, char** argv) {
  const cli::Cli cli = cli::parse_or_exit(argc, argv);
  const std::filesystem::path data_dir = data_dir_or_exit();
  const config::ServiceConfig config = prep_config(cli.config_path, data_dir);
  // Before anything opens files: the connection bounds are sized to what the table then holds.
  const ApiConnections connections = api_connections_within(raise_descriptor_limit());

  std::shared_ptr<state::Devices> devices =
      state::Devices::open(data_dir / "db", config.storage, config.bridges);

  DEVICES_AT_EXIT = devices;
  set_before_exit(before_exit);

  // Marks where this run's history begins; written directly, before any layer exists.
  devices->record_trace(state::new_uuid_v7(), tracing::StartOfRun{});

  const auto ca = devices->check_create_certs();
  write_ca_file(data_dir / "ca-cert.pem", ca.cert_pem);

  set_up_tracing(devices, cli.headless);

  // Unless headless, the terminal UI runs on the blocking pool; the run ends when it does.
  std::optional<rt::JoinHandle<std::expected<UiEnd, UiFailed>>> ui;
  if (!cli.headless) {
    // Until now a termination signal has ended the start itself, however long the database kept
    // it: the terminal is still the shell's, with nothing of it to give back.
    if (!hand_termination_signals_to_ui()) co_await leave_the_end_to_the_signal();
    ui = rt::spawn_blocking([devices]() { return run(devices); });
  }

  auto [manage_tx, manage_rx] = concierge::manage_queue();
  // The USB watcher, started last, is given `manage_tx` itself.
  stopper::spawn(concierge::manage_task(manage_tx, std::move(manage_rx), devices));
  api::tarnsock::ServeOptions sdk_options;
  sdk_options.bounds.max_connections = connections.sdk;
  const std::filesystem::path config_file = config_file_in_use(cli.config_path, data_dir);
  // Named, then moved: g++ 12 may destroy a temporary passed by value to a coroutine twice.
  rt::awaitable<void> sdk_server =
      api::tarnsock::serve(devices, config.sdk, std::move(sdk_options));
  stopper::spawn(serving(std::move(sdk_server), Api::Sdk, config_file));
  if (config.http) {
    api::rest::ServeOptions http_options;
    http_options.bounds.max_connections = connections.http;
    rt::awaitable<void> http_server = api::rest::serve(
        devices, config.http->socket, config.http->unsafe_inhibit_cors, std::move(http_options));
    stopper::spawn(serving(std::move(http_server), Api::Http, config_file));
  }
  std::optional<rt::JoinHandle<stopper::Outcome<void>>> simulators;
  if (cli.simulator_devices) {
    simulators = stopper::spawn(
        connections::sim::device_manager(devices, manage_tx, *cli.simulator_devices));
  }
  std::optional<rt::JoinHandle<stopper::Outcome<void>>> testers;
  if (cli.interface_testers) {
    testers = stopper::spawn(
        connections::sim2::device_manager(devices, manage_tx, *cli.interface_testers));
  }
  std::optional<rt::JoinHandle<stopper::Outcome<void>>> usb_watcher =
      stopper::spawn(connections::usb::device_manager(devices, std::move(manage_tx)));

  bool ui_halted = false;
  if (ui) {
    std::expected<UiEnd, UiFailed> ended = std::unexpected(UiFailed{});
    try {
      ended = co_await ui->join();
    } catch (...) {
      fatal_stop("running the terminal UI", "its task failed");
    }
    if (!ended) fatal_stop("running the terminal UI", ended.error().cause);
    // A panic (the UI thread's, or a task's that closed the stop signal while the UI ran) halted
    // the service: the terminal is back, so the error lines that say why are printed now, as the
    // console would have printed them headless.
    ui_halted = *ended != UiEnd::Ended;
    if (*ended == UiEnd::Halted) {
      const std::vector<std::string> lines = UI_ERROR_LINES.take();
      for (const std::string& line : lines) std::cerr << line;
      if (lines.empty()) std::cerr << "Fatal error: the service halted while the terminal UI ran\n";
      std::cerr.flush();
    }
    // The same orderly stop as a termination signal's headless: every server tells its clients.
    co_await rt::spawn_blocking([] { return stopper::stop_and_wait(STOP_TASKS_TIME); }).join();
    exit_process(ui_halted ? EXIT_FATAL_STOP : 0);
  }
  // Headless, the run goes on until the process is ended from outside or a task panics (the
  // watcher only ends once the stop signal has closed or nobody takes devices any more).
  co_await join_discarding(simulators);
  co_await join_discarding(testers);
  co_await join_discarding(usb_watcher);
  // A termination signal's stop: its own thread ends the process.
  if (SIGNALS.load() > 0) co_await leave_the_end_to_the_signal();
  // A task's panic has halted the service (headless, nothing else closes the stop signal): the
  // run ends as a fatal stop does, so that a service manager or a script sees the failure.
  if (stopper::Stopper().is_stopped()) exit_process(EXIT_FATAL_STOP);
  co_return;
}

void main(int argc, char** argv) {
  end_on_termination_signal();
  rt::runtime();
  rt::block_on(inner_main(argc, argv));
}

}  // namespace tarnwick
