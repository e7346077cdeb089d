#pragma once
// Listener seams for servers run inside a test: the machine has the one address 127.0.0.1, the
// test announces address changes itself, and it learns each bound port.
//
//   ListenerProbe probe;
//   options.hooks = probe.hooks();         // before each start of a server
//   probe.wait_bound();                    // then connect to probe.port
//   probe.change_to({a, b});               // the server makes a new leaf and binds again
//   ASSERT_TRUE(probe.busy_becomes(1));    // the server has read what makes a connection busy

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rt/mpsc.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "tarnwick/api/listener.h"

namespace tarnwick::api::testing {

struct ListenerProbe {
  std::atomic<std::uint16_t> port{0};
  std::atomic<int> binds{0};
  std::optional<rt::mpsc::Sender<IpSet>> feed;
  std::mutex budget_mutex;
  std::shared_ptr<const ConnectionBudget> budget;  // the running server's, under budget_mutex

  // Fresh hooks for one server run (the port reads 0 until it has bound).
  ListenerHooks hooks() {
    auto [tx, rx] = rt::mpsc::channel<IpSet>(4);
    feed.emplace(std::move(tx));
    auto changes = std::make_shared<rt::mpsc::Receiver<IpSet>>(std::move(rx));
    ListenerHooks h;
    h.local_ips = [] { return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")}; };
    h.wait_ip_change = [changes](IpSet) -> rt::awaitable<IpSet> {
      std::optional<IpSet> next = co_await changes->recv();
      while (!next) co_await rt::sleep(std::chrono::hours(1));
      co_return std::move(*next);
    };
    // A server's pause before it binds again is not waited out here.
    h.pause = [](std::chrono::milliseconds) -> rt::awaitable<void> { co_return; };
    h.on_bound = [this](const Tcp::endpoint& at) {
      port.store(at.port());
      ++binds;
    };
    h.on_budget = [this](std::shared_ptr<const ConnectionBudget> b) {
      std::lock_guard lock(budget_mutex);
      budget = std::move(b);
    };
    port.store(0);
    std::lock_guard lock(budget_mutex);
    budget.reset();
    return h;
  }

  void wait_bound() const {
    while (port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits until the running server counts exactly `n` of its connections busy (a request in
  // progress, part of a frame or a request read, a stream); false when it has not within `limit`.
  bool busy_becomes(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(budget_mutex);
        if (budget && budget->busy_count() == n) return true;
      }
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Announces a new address set and waits until the server has bound again.
  void change_to(IpSet addresses) {
    const int before = binds.load();
    rt::block_on(feed->send(std::move(addresses)));
    while (binds.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace tarnwick::api::testing
