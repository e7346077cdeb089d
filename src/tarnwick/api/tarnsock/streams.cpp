// Topic streams: every message a device publishes on one of its host-bound topics, forwarded to
// the client as it comes, under the stream frame key, until the stream is stopped, the device's
// connection ends, the client falls more than the subscription holds behind, or the client has
// gone: a write fails, or the connection's reader ends (at a read error; after a clean end of the
// client's sending side only once the client is found gone, since it may still read).
//
// A stop takes effect between frames: a frame being written is written whole (writes are not cut
// short by cancellation), so a stopped stream never leaves part of a frame on the connection.

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "tarnwick/api/memory_release.h"
#include "tarnwick/api/proxy_seq.h"
#include "tarnwick/api/tarnsock/dispatch.h"
#include "tarnwick/api/tarnsock/trace_target.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/state/uuid7.h"
#include "tarnwick/stopper.h"
#include "trace/trace.h"

namespace tarnwick::api::tarnsock {
namespace {

using namespace tarnwick_api_icd::tarnsock;
using velloc_rpc::host_client::RawMultiSubscription;
using velloc_rpc::host_client::SubscriptionRecvError;

constexpr std::size_t SUBSCRIPTION_DEPTH = 64;

// How a forwarding loop ended: a failed write, or the subscription's closed or lagged report.
struct LoopEnd {
  std::optional<SubscriptionRecvError> error;  // none: a write failed
};

std::string debug_text(const LoopEnd& end) {
  if (!end.error) return "Ok(())";
  return "Err(" + velloc_rpc::host_client::debug_string(*end.error) + ")";
}

std::string id_text(const Uuidv7& id) { return velloc::Uuid{id.bytes}.to_string(); }

rt::awaitable<LoopEnd> forward(Writer& writer, RawMultiSubscription& sub, const Uuidv7& id);

// A stream is one task of its connection's group, with no race of its own: a stop cancels the
// task where it waits (for the next message, or for the writer), which is between frames. The
// stop signal ends it there too, but with no event and no table update.
//
// `busy` keeps the connection from being evicted as idle for the stream's whole life; so a client
// that has gone without a word, its topic quiet, must be found by the kernel's probes instead, or
// it would keep its place for good.
rt::awaitable<void> subscrobbler(DispatchContext ctx, RawMultiSubscription sub, Uuidv7 id,
                                 [[maybe_unused]] ConnectionBudget::Busy busy) {
  detail::LiveTask live(detail::Live::Stream);
  const MemoryRelease::Hold memory = MemoryRelease::streams().hold();
  ctx.writer->probe_while_quiet();
  std::optional<LoopEnd> end;
  try {
    end = co_await forward(*ctx.writer, sub, id);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted || stopper::Stopper().is_stopped()) throw;
  }
  if (!end) {
    TRACE_INFO("Closing topic proxy stream due to commanded stoppage", ("stream_id", id_text(id)));
  } else {
    TRACE_INFO("Closing topic proxy due to subscrobbler stoppage", ("stream_id", id_text(id)),
               ("res", debug_text(*end)));
  }
  { auto dropped = std::move(sub); }
  // A stop that comes now finds the stream's entry gone or going: it need not end the removal.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await ctx.streams->take(id);
}

rt::awaitable<LoopEnd> forward(Writer& writer, RawMultiSubscription& sub, const Uuidv7& id) {
  for (;;) {
    // A message held by the subscription, and a free writer, are taken without a wait, where a
    // stop would be seen: it is looked for before each frame.
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    auto frame = co_await sub.recv();
    if (!frame) co_return LoopEnd{frame.error()};
    // Built whole before the writer is taken.
    std::vector<std::uint8_t> body;
    body.reserve(16 + 10 + frame->body.size());
    body.insert(body.end(), id.bytes.begin(), id.bytes.end());
    velloc::ser::serialize_into(body, frame->body);
    const VarHeader header{velloc_rpc::header::VarKey(STREAM_KEY), frame->header.seq_no};
    std::vector<std::uint8_t> out = reply_frame(STREAM_KEY, header, body);
    const bool written = co_await writer.write(std::move(out));
    if (!written) co_return LoopEnd{};
    TRACE_DEBUG("Proxied topic message to client", ("stream_id", id_text(id)),
                ("seq_no", frame->header.seq_no.value()));
  }
}

rt::awaitable<StreamStartResponse> start_stream(const DispatchContext& ctx,
                                                StreamStartRequest req) {
  const auto read = ctx.devices->try_get_device(state::Serial64::from_u64(req.serial));
  // A record that cannot be read: the subscription cannot be made.
  if (!read) co_return NoConnection{};
  const auto& device = *read;
  if (!device) co_return NoSuchDevice{};
  auto client = co_await ctx.devices->get_conn(req.serial);
  if (!client) co_return NoConnection{};
  if (!find_topic(device->schema.topics_out, req.path, req.key)) co_return NoSuchTopic{};
  const Uuidv7 id{state::new_uuid_v7().bytes};
  auto sub = co_await client->subscribe_multi_raw(req.key, SUBSCRIPTION_DEPTH);
  if (!sub) co_return NoConnection{};
  // A full table, or one closed because the connection's reader has ended, makes no stream. Both
  // are a subscription that could not be made: the replies have no tag of their own for a start
  // refused by a bound, and a client already takes this one for a start to try again later (a
  // tag of its own would be a change of the wire format that clients decode).
  // Marked busy here, while the request's own mark holds, not once the task first runs: a flood
  // of newcomers in between would find the connection idle and evict it.
  const StreamTable::Insert inserted = co_await ctx.streams->insert(id, [&] {
    return ctx.tasks->spawn(subscrobbler(ctx, std::move(*sub), id, ctx.writer->busy()));
  });
  if (inserted != StreamTable::Insert::Done) co_return NoConnection{};
  co_return id;
}

}  // namespace

rt::awaitable<void> handle_stream_start(DispatchContext ctx, VarHeader header,
                                        StreamStartRequest req) {
  const StreamStartResponse response = co_await start_stream(ctx, std::move(req));
  co_await reply<StartStreamEndpoint>(ctx, header, response);
}

rt::awaitable<void> handle_stream_stop(DispatchContext ctx, VarHeader header, Uuidv7 id) {
  const auto stop = co_await ctx.streams->take(id);
  if (stop) stop->cancel();
  co_await reply<StopStreamEndpoint>(ctx, header, velloc::Unit{});
}

}  // namespace tarnwick::api::tarnsock
