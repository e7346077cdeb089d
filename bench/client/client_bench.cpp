// Request round trips through HostClient over the in-memory channel transport, with 1, 8 and 64
// callers at once, against an echoing device task; beside them the floor: a bare coroutine
// ping-pong over the same bounded queues (one shared request queue to the same echo task, a
// reply queue per caller), with no header, key matching or wait map.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rt/mpsc.h"
#include "rt/task.h"
#include "velloc/ser.h"
#include "velloc_rpc/header.h"
#include "velloc_rpc/host_client/host_client.h"
#include "velloc_rpc/host_client/test_channels.h"
#include "velloc_rpc/standard_icd.h"

namespace {

using namespace velloc_rpc;
using Frame = std::vector<std::uint8_t>;
constexpr std::size_t QUEUE_DEPTH = 64;  // the simulated devices' links
constexpr int ROUND_TRIPS = 20000;       // per benchmark iteration, spread over the callers

// Answers every ping with its own value under the response key folded to two bytes, the way the
// interface tester does, until the host goes away.
rt::awaitable<void> echo_device(rt::mpsc::Receiver<Frame> rx, rt::mpsc::Sender<Frame> tx) {
  const header::VarKey resp =
      header::VarKey(standard_icd::PingEndpoint::RESP_KEY).shrunk_to(header::VarKeyKind::Key2);
  for (;;) {
    std::optional<Frame> f = co_await rx.recv();
    if (!f) co_return;
    auto h = header::VarHeader::take_from_slice(*f);
    if (!h) continue;
    Frame out = header::VarHeader{resp, h->first.seq_no}.write_to_vec();
    out.insert(out.end(), h->second.begin(), h->second.end());
    auto sent = co_await tx.send(std::move(out));
    if (!sent) co_return;
  }
}

rt::awaitable<void> client_caller(host_client::HostClient& client, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await client.send_resp<standard_icd::PingEndpoint>(static_cast<std::uint32_t>(i));
    if (!r || *r != static_cast<std::uint32_t>(i)) throw std::runtime_error("bad ping reply");
  }
}

void BM_HostClientPing(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto [to_dev_tx, to_dev_rx] = rt::mpsc::channel<Frame>(QUEUE_DEPTH);
  auto [to_host_tx, to_host_rx] = rt::mpsc::channel<Frame>(QUEUE_DEPTH);
  rt::spawn(echo_device(std::move(to_dev_rx), std::move(to_host_tx)));
  host_client::HostClient client =
      host_client::test_channels::new_from_channels(std::move(to_dev_tx), std::move(to_host_rx));
  for (auto _ : state) {
    rt::block_on([](host_client::HostClient& c, int callers) -> rt::awaitable<void> {
      std::vector<rt::JoinHandle<void>> tasks;
      for (int i = 0; i < callers; ++i)
        tasks.push_back(rt::spawn(client_caller(c, ROUND_TRIPS / callers)));
      for (auto& t : tasks) co_await t.join();
    }(client, callers));
  }
  state.SetItemsProcessed(state.iterations() * (ROUND_TRIPS / callers) * callers);
  client.close();
}
BENCHMARK(BM_HostClientPing)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

struct BareRequest {
  int caller;
  Frame bytes;
};

rt::awaitable<void> bare_echo(rt::mpsc::Receiver<BareRequest> rx,
                              std::vector<rt::mpsc::Sender<Frame>> replies) {
  for (;;) {
    std::optional<BareRequest> r = co_await rx.recv();
    if (!r) co_return;
    auto sent = co_await replies[r->caller].send(std::move(r->bytes));
    if (!sent) co_return;
  }
}

rt::awaitable<void> bare_caller(rt::mpsc::Sender<BareRequest> tx, rt::mpsc::Receiver<Frame>& rx,
                                int caller, int n) {
  for (int i = 0; i < n; ++i) {
    // Built apart: GCC 12 mishandles an aggregate temporary inside a co_await expression.
    BareRequest request{caller, *velloc::ser::serialize_with_flavor(static_cast<std::uint32_t>(i))};
    auto sent = co_await tx.send(std::move(request));
    if (!sent) throw std::runtime_error("echo gone");
    auto back = co_await rx.recv();
    if (!back) throw std::runtime_error("echo gone");
  }
}

void BM_BarePingPong(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto [req_tx, req_rx] = rt::mpsc::channel<BareRequest>(QUEUE_DEPTH);
  std::vector<rt::mpsc::Sender<Frame>> reply_tx;
  std::vector<rt::mpsc::Receiver<Frame>> reply_rx;
  for (int i = 0; i < callers; ++i) {
    auto [tx, rx] = rt::mpsc::channel<Frame>(QUEUE_DEPTH);
    reply_tx.push_back(std::move(tx));
    reply_rx.push_back(std::move(rx));
  }
  rt::spawn(bare_echo(std::move(req_rx), std::move(reply_tx)));
  for (auto _ : state) {
    rt::block_on([](rt::mpsc::Sender<BareRequest> tx, std::vector<rt::mpsc::Receiver<Frame>>& rx,
                    int callers) -> rt::awaitable<void> {
      std::vector<rt::JoinHandle<void>> tasks;
      for (int i = 0; i < callers; ++i) {
        tasks.push_back(rt::spawn(bare_caller(tx, rx[i], i, ROUND_TRIPS / callers)));
      }
      for (auto& t : tasks) co_await t.join();
    }(req_tx, reply_rx, callers));
  }
  state.SetItemsProcessed(state.iterations() * (ROUND_TRIPS / callers) * callers);
}
BENCHMARK(BM_BarePingPong)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
