#pragma once
// One socket API connection: its byte stream (plain TCP or TLS), the writer that every task of
// the connection writes whole frames through, its table of topic streams, and the context that
// its tasks share.
//
// Every task of a connection (its reader, its request handlers, its stream forwarders) runs on the
// connection's strand, the executor its socket was accepted with; so the stream is never used from
// two threads at once, which OpenSSL streams require.
//
// The socket stays open while the reader, a request other than a device call, or a stream holds
// the connection. A device call holds it only through a DetachedWriter: when the client goes, the
// socket closes (and its place in the server's budget is given back) while the call waits on, its
// reply dropped, for at most Bounds::abandoned_call_wait more (DispatchContext::calls).
//
// In the server's budget a connection is busy (never evicted as idle) while a request is handled,
// while part of a frame has come (for at most the frame time-out), and while a stream is open;
// keepalive probes then find a client that has gone without a word.
//
// A client that ends its sending side may still read. The reader then waits for the requests in
// progress and keeps the streams going until the last ends, a write fails, or the kernel reports
// the connection broken: a client that has really gone answers what is written to it with a reset
// (a bare frame delimiter is written at once to find out), or stops answering keepalive probes.
//
// Locks, in the order they are taken: the stream table's mutex, then the writer's mutex. Neither is
// held while a handler waits on a device.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "icd/tarnsock.h"
#include "rt/awaitable.h"
#include "rt/mutex.h"
#include "rt/semaphore.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/abandoned_call.h"
#include "tarnwick/api/connection_budget.h"
#include "tarnwick/api/exchange_budget.h"
#include "tarnwick/api/tarnsock/bounds.h"
#include "tarnwick/stopper.h"

namespace tarnwick::state {
class Devices;
}

namespace tarnwick::api::tarnsock {

using tarnwick_api_icd::tarnsock::Uuidv7;

// Writes whole frames to a connection, one at a time. A write is never cut short by the
// cancellation of the task that makes it (the frame goes out whole, or the connection is closed);
// a write of which the client takes nothing for the write time-out closes the connection, and
// from then on every write fails at once.
class Writer {
 public:
  virtual ~Writer() = default;
  // True when the whole frame was written.
  virtual rt::awaitable<bool> write(std::vector<std::uint8_t> frame) = 0;
  // Closes the connection's socket; writes and the reader fail from here on.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Keeps the connection from counting as idle in the server's budget while it lives.
  virtual ConnectionBudget::Busy busy() = 0;
  // Has the kernel probe the connection while it carries nothing, so that a client that has gone
  // without a word is found (the reader's wait then fails) even though nothing is written to it.
  virtual void probe_while_quiet() = 0;
};

// The writer of a device call: it writes through the connection while something else keeps the
// connection open, and fails once nothing does.
class DetachedWriter final : public Writer {
 public:
  explicit DetachedWriter(std::weak_ptr<Writer> connection) : connection_(std::move(connection)) {}

  rt::awaitable<bool> write(std::vector<std::uint8_t> frame) override;
  void close() override;
  bool is_closed() const override;
  ConnectionBudget::Busy busy() override;
  void probe_while_quiet() override;

 private:
  std::weak_ptr<Writer> connection_;
};

// The open topic streams of a connection, by id, each with the handle of its forwarding task (a
// task of the connection's group: stopping a stream cancels it). Closed when the connection's
// reader ends: every stream is stopped and no new one starts. Used on the connection's strand.
class StreamTable {
 public:
  struct IdHash {
    std::size_t operator()(const Uuidv7& id) const noexcept;
  };
  enum class Insert { Done, Full, Closed };
  using Stop = stopper::Group::Task;

  explicit StreamTable(std::size_t max_streams) : max_(max_streams) {}

  // Starts the stream (`start` spawns its task) and keeps it under `id`, unless the table is full
  // or closed: then nothing is started.
  rt::awaitable<Insert> insert(const Uuidv7& id, std::function<Stop()> start);
  // The stop handle of the stream, taken out of the table; nothing for an unknown id.
  rt::awaitable<std::optional<Stop>> take(const Uuidv7& id);
  // Stops every stream and refuses new ones.
  rt::awaitable<void> close();
  // Streams open now.
  rt::awaitable<std::size_t> size();
  // Completes once the table holds no stream, at once when it holds none. Meant for a table that
  // gets no more streams (its connection's requests have ended): a stream added later is not
  // waited for.
  rt::awaitable<void> emptied();

 private:
  rt::Mutex mutex_;
  std::shared_ptr<rt::WaitQueue> emptied_;  // under mutex_, made by the first emptied()
  std::unordered_map<Uuidv7, Stop, IdHash> streams_;
  bool closed_ = false;
  std::size_t max_;
};

// The schema reports of the devices a connection talks to, each under the device connection it
// was read for. A device's stored report changes only when the device is managed again, which
// gives it a new connection, so a report found for the current connection is the stored one.
class SchemaCache {
 public:
  using Report = velloc_rpc::host_client::SchemaReport;
  static constexpr std::size_t MAX_ENTRIES = 16;

  std::shared_ptr<const Report> find(std::uint64_t serial,
                                     const std::weak_ptr<const void>& connection) const;
  void put(std::uint64_t serial, std::weak_ptr<const void> connection,
           std::shared_ptr<const Report> report);

 private:
  struct Entry {
    std::uint64_t serial;
    std::weak_ptr<const void> connection;
    std::shared_ptr<const Report> report;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// What every task of one connection shares. Copied into each task; the members are shared.
struct DispatchContext {
  std::shared_ptr<const state::Devices> devices;
  std::shared_ptr<Writer> writer;
  std::shared_ptr<StreamTable> streams;
  std::shared_ptr<SchemaCache> schemas;
  boost::asio::ip::tcp::endpoint addr;
  std::shared_ptr<const Bounds> bounds;
  // The server's, shared by all of its connections.
  std::shared_ptr<ExchangeBudget> device_calls;
  // The connection's strand: every task of the connection is started on it.
  boost::asio::any_io_executor executor;
  // The connection's request handlers and stream forwarders, on that strand.
  std::shared_ptr<stopper::Group> tasks;
  // The connection's device calls, told when the connection is closed or gone: its client has
  // gone for those that still wait.
  std::shared_ptr<CallWatch> calls;
};

// Connections, request handlers and stream forwarders of the socket API alive in this process.
struct LiveCounts {
  std::size_t connections = 0;
  std::size_t handlers = 0;
  std::size_t streams = 0;
};
LiveCounts live_counts();

namespace detail {
enum class Live { Connection, Handler, Stream };
// Counts one live task of its kind for its lifetime.
class LiveTask {
 public:
  explicit LiveTask(Live kind);
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
  ~LiveTask();

 private:
  Live kind_;
};
}  // namespace detail

}  // namespace tarnwick::api::tarnsock
