#include "tarnwick/api/rest/websocket.h"

// GCC 12 takes a coroutine that may leave its loop early, inlined into its caller, for a frame
// freed with the wrong operator delete: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/logger.h>

#include <array>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "icd/rest.h"
#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/tuple_awaitable.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/deadline.h"
#include "tarnwick/api/goodbye.h"
#include "tarnwick/api/proxy_seq.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/stopper.h"
#include "velloc_dyn/de.h"

namespace tarnwick::api::rest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct WebsocketStart {
  std::shared_ptr<const Context> ctx;
  std::string devid;
  std::string path;
  std::string key;
  ConnectionPlace place;  // among the instance's open streams, given back when the stream ends
};

namespace {

// Frames the subscription holds when this stream is the one that opens it.
constexpr std::size_t SUBSCRIPTION_DEPTH = 64;
// Random bytes in each ping, which the client's pong must echo.
constexpr std::size_t PING_PAYLOAD = 8;
// What the client sends is read in pieces of this size and dropped: nothing of it is kept.
constexpr std::size_t READ_CHUNK = 4096;

std::atomic<std::size_t> LIVE{0};

class LiveStream {
 public:
  LiveStream() { LIVE.fetch_add(1, std::memory_order_relaxed); }
  ~LiveStream() { LIVE.fetch_sub(1, std::memory_order_relaxed); }
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;
};

struct StreamQuery {
  std::string path;
  std::string key;
};

std::expected<StreamQuery, HandlerError> read_stream_query(std::string_view query) {
  std::optional<std::string> path;
  std::optional<std::string> key;
  for (auto& [name, value] : read_query_form(query)) {
    std::optional<std::string>* field = name == "path" ? &path : name == "key" ? &key : nullptr;
    if (!field) continue;
    if (*field) return std::unexpected(query_error("duplicate field `" + name + "`"));
    *field = std::move(value);
  }
  if (!path) return std::unexpected(query_error("missing field `path`"));
  if (!key) return std::unexpected(query_error("missing field `key`"));
  return StreamQuery{std::move(*path), std::move(*key)};
}

// Whether a header of this name lists `token` (any letter case) among words separated by commas
// or blanks.
bool lists_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const Header& h : headers) {
    if (h.name != name) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(", \t");
      if (beast::iequals(rest.substr(0, end), token)) return true;
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  return false;
}

const std::string* first_value(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// The next layer of the websocket: the connection, whose writes can be swallowed while the
// websocket is being opened. The websocket library opens a stream only through its own accept,
// which writes a handshake reply of its own (with a Server header); ours is on the wire already.
// It counts the writes under way, the library's own among them (pongs, pings, its close frame),
// and notes a write that failed: it may have cut a frame short, after which nothing can follow.
template <class Next>
class Handover {
  // Counts a write from its start until its handler is called, or goes uncalled (which may be
  // after the stream has gone: the count is shared).
  class Mark {
   public:
    explicit Mark(std::shared_ptr<std::size_t> count) : count_(std::move(count)) { ++*count_; }
    Mark(Mark&& o) noexcept = default;
    Mark& operator=(Mark&&) = delete;
    ~Mark() { done(); }
    void done() {
      if (count_) --*std::exchange(count_, nullptr);
    }

   private:
    std::shared_ptr<std::size_t> count_;
  };

 public:
  using executor_type = typename Next::executor_type;

  Handover(Next next, std::shared_ptr<Linger> linger)
      : next_(std::move(next)), linger_(std::move(linger)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  void swallow_writes(bool on) { swallow_ = on; }
  Linger& linger() { return *linger_; }
  bool writing() const { return *writing_ > 0; }
  // Whole frames alone are on the wire, and nothing is being written: another may follow.
  bool between_frames() const { return *writing_ == 0 && !*cut_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Buffers b) {
          if (!swallow_) {
            // The write is over when its handler is called, which may go on writing: the mark
            // goes first. The handler's executor, allocator and cancellation slot stay its own.
            auto ex = asio::get_associated_executor(handler, next_.get_executor());
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto alloc = asio::get_associated_allocator(handler);
            next_.async_write_some(
                b,
                asio::bind_cancellation_slot(
                    slot,
                    asio::bind_executor(
                        ex, asio::bind_allocator(
                                alloc, [mark = Mark(writing_), cut = cut_, h = std::move(handler)](
                                           boost::system::error_code ec, std::size_t n) mutable {
                                  mark.done();
                                  if (ec) *cut = true;
                                  std::move(h)(ec, n);
                                }))));
            return;
          }
          const std::size_t n = asio::buffer_size(b);
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable {
            std::move(h)(boost::system::error_code{}, n);
          });
        },
        token, buffers);
  }

 private:
  Next next_;
  std::shared_ptr<Linger> linger_;  // the server's
  bool swallow_ = false;
  std::shared_ptr<std::size_t> writing_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> cut_ = std::make_shared<bool>(false);
};

// The websocket's closing handshake ends on the connection itself.
template <class Next>
void teardown(beast::role_type role, Handover<Next>& s, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Handover<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
using Websocket = beast::websocket::stream<Handover<Next>>;

// A handshake the websocket library accepts whatever the client sent; it only opens the stream.
http::request<http::empty_body> opening_request() {
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

// A close frame from the server (unmasked), status 1001: the service is going away.
constexpr std::string_view GOING_AWAY_FRAME("\x88\x02\x03\xe9", 4);

// Ends the connection when a branch of the stream ends, however it ends, so that the other
// branch's wait on the connection fails at once; and when the stream task ends. Between frames,
// the client is told first: once the service stops, with a close frame saying it goes away, and a
// TLS client with close_notify; then the socket lingers for the client to close first
// (api/closing.h). Told as far as the socket takes it at once: a client that reads nothing holds
// up neither the stop nor the close.
template <class Next>
class CloseOnExit {
 public:
  explicit CloseOnExit(Websocket<Next>& ws) : ws_(&ws) {}
  ~CloseOnExit() {
    Handover<Next>& connection = ws_->next_layer();
    if (connection.between_frames()) {
      const bool stopping = stopper::Stopper().is_stopped();
      say_goodbye(connection.next_layer(), stopping ? GOING_AWAY_FRAME : std::string_view{});
    }
    connection.linger().close(beast::get_lowest_layer(*ws_));
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Websocket<Next>* ws_;
};

struct Subscribed {
  velloc_schema::schema::owned::OwnedNamedType schema;
  velloc_rpc::host_client::HostClient client;
  velloc_rpc::host_client::RawMultiSubscription sub;
};

// The device, the topic and the subscription, checked in this order; the message of the first
// check that fails.
rt::awaitable<std::expected<Subscribed, std::string>> subscribe(const WebsocketStart& start) {
  const std::optional<std::uint64_t> serial = parse_devid(start.devid);
  if (!serial) co_return std::unexpected("Bad device ID");
  const auto key = tarnwick_api_icd::rest::foreign::parse({start.key});
  if (!key) co_return std::unexpected("Bad request key");
  const auto read = start.ctx->devices->try_get_device(state::Serial64::from_u64(*serial));
  if (!read) co_return std::unexpected("Unable to read the device from storage");
  const auto& device = *read;
  if (!device) co_return std::unexpected("Unknown device");
  const velloc_rpc::host_client::TopicReport* topic =
      find_topic(device->schema.topics_out, start.path, *key);
  if (!topic) co_return std::unexpected("Unknown topic");
  auto client = co_await start.ctx->devices->get_conn(*serial);
  if (!client) co_return std::unexpected("Device Disconnected");
  auto sub = co_await client->subscribe_multi_raw(*key, SUBSCRIPTION_DEPTH);
  if (!sub) co_return std::unexpected("Device Disconnected");
  co_return Subscribed{topic->ty, std::move(*client), std::move(*sub)};
}

std::string debug_form(const HandlerError& e) {
  std::string out = "HandlerError { status: " + std::to_string(e.status) + ", message: ";
  tarnwick_api_icd::rest::append_json_string(out, e.message);
  return out + " }";
}

// Reads and drops whatever the client sends; the websocket answers pings and a close frame by
// itself, and its reads take the pongs that keep the stream alive (PingWatch). Ends when the
// client goes or closes, or the stream is ended otherwise.
template <class Next>
rt::awaitable<void> drain(Websocket<Next>& ws) {
  CloseOnExit<Next> close(ws);
  std::array<char, READ_CHUNK> dropped;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(dropped), rt::tuple_awaitable);
    if (ec) co_return;
  }
}

// Every frame of the subscription as one binary message, the next only once the last is written.
// A client that takes nothing of a message for the write time-out is cut.
template <class Next>
rt::awaitable<void> forward(Websocket<Next>& ws, Subscribed s,
                            std::chrono::milliseconds write_timeout) {
  CloseOnExit<Next> close(ws);
  Deadline deadline(beast::get_lowest_layer(ws), write_timeout, Deadline::Since::Taken);
  for (;;) {
    auto frame = co_await s.sub.recv();
    if (!frame) co_return;  // lagged, or the device's connection has ended
    auto decoded = velloc_dyn::de::de_named_type(s.schema, frame->body);
    if (!decoded) co_return;  // later messages are not sent either
    nlohmann::json item = nlohmann::json::object();
    item["msg"] = std::move(decoded->first);
    item["seq_no"] = frame->header.seq_no.value();
    const std::string text = item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    deadline.arm();
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), rt::tuple_awaitable);
    if (!deadline.disarm() || ec) co_return;
  }
}

// How long a stream waits on its client.
struct StreamTimeouts {
  std::chrono::milliseconds write;
  std::chrono::milliseconds idle;
};

// The answer the stream awaits from its client: the payload of its last ping, until a pong echoes
// it. The payload is random, so the client can echo it only by reading the ping, and with it all
// that was sent before it: pongs sent unasked, pings and other frames keep nothing alive, and a
// client whose kernel takes what is sent while the client itself reads nothing answers nothing.
// A client still taking the messages written before the ping cannot have read it yet: the limit
// runs whole once what was written by then has been taken (Since::Drained), so a slow listener
// behind a backlog keeps its stream, and one that takes nothing still loses it.
struct PingWatch {
  PingWatch(Tcp::socket& socket, std::chrono::milliseconds limit)
      : answer(socket, limit, Deadline::Since::Drained) {}

  // Installed as the websocket's control callback; runs within its reads.
  void on_control(beast::websocket::frame_type kind, beast::string_view payload) {
    if (kind != beast::websocket::frame_type::pong || !awaited) return;
    if (payload != beast::string_view(awaited->data(), awaited->size())) return;
    awaited.reset();
    answer.disarm();
  }

  std::optional<beast::websocket::ping_data> awaited;
  Deadline answer;  // armed from the ping's write until its answer
};

// Pings the client every half of the idle time-out, none while the last one is unanswered: its
// answer's limit ends the stream (PingWatch). A ping's write waits behind a message being written,
// and cuts a client that takes nothing of it for the write time-out.
template <class Next>
rt::awaitable<void> ping_client(Websocket<Next>& ws, PingWatch& watch, StreamTimeouts timeouts) {
  CloseOnExit<Next> close(ws);
  Deadline write_deadline(beast::get_lowest_layer(ws), timeouts.write, Deadline::Since::Taken);
  const std::chrono::milliseconds every = timeouts.idle / 2;
  for (;;) {
    co_await rt::sleep(every);
    if (watch.awaited) continue;  // its answer is still due
    beast::websocket::ping_data payload;
    payload.resize(PING_PAYLOAD);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), PING_PAYLOAD) != 1) co_return;
    watch.awaited = payload;
    write_deadline.arm();
    auto [ec] = co_await ws.async_ping(payload, rt::tuple_awaitable);
    if (!write_deadline.disarm() || ec) co_return;
    // The answer may have been read already.
    if (watch.awaited) watch.answer.arm();
  }
}

// The connection's place is held to the stream's end, and given back after its socket has gone to
// linger.
template <class Next>
rt::awaitable<void> stream_task(std::shared_ptr<WebsocketStart> start, Next next,
                                std::shared_ptr<spdlog::logger> log, StreamTimeouts timeouts,
                                std::shared_ptr<Linger> linger, Place place,
                                ConnectionBudget::Busy busy) {
  LiveStream live;
  // Released before the count drops: a stream counted as gone has given its place back.
  const std::shared_ptr<WebsocketStart> owned = std::move(start);
  const Place held_place = std::move(place);
  const ConnectionBudget::Busy held_busy = std::move(busy);
  Websocket<Next> ws(std::move(next), std::move(linger));
  const CloseOnExit<Next> close(ws);
  // A stream is busy for its whole life, so never evicted; but a client found taking nothing of
  // what waits for it is cut through its place's close function too: the socket closes on the
  // stream's strand, which ends every wait of the stream.
  Tcp::socket& lowest = beast::get_lowest_layer(ws);
  const auto here = std::make_shared<Tcp::socket*>(&lowest);
  held_place.on_evict([ex = lowest.get_executor(), weak = std::weak_ptr<Tcp::socket*>(here)] {
    asio::post(ex, [weak] {
      if (const auto socket = weak.lock()) {
        boost::system::error_code ignored;
        (*socket)->close(ignored);
      }
    });
  });
  ws.next_layer().swallow_writes(true);
  auto [ec] = co_await ws.async_accept(opening_request(), rt::tuple_awaitable);
  ws.next_layer().swallow_writes(false);
  if (ec) {
    log->error("Error upgrading connection: {}", ec.message());
    co_return;
  }
  std::expected<Subscribed, std::string> subscribed = std::unexpected("");
  try {
    subscribed = co_await subscribe(*owned);
  } catch (const std::exception& e) {
    // A broken invariant behind the registry ends this stream only.
    log->critical("handler handle_listen failed: {}", e.what());
    co_return;
  }
  if (!subscribed) {
    log->error("Error returned from handler: {}",
               debug_form(owned->ctx->bail(std::move(subscribed.error()))));
    co_return;  // the connection closes without a close frame
  }
  ws.binary(true);
  // The kernel takes what is sent whether or not the client reads, so neither the send queue nor
  // the write time-out sees a client that has stopped reading; its silence to pings does.
  PingWatch watch(beast::get_lowest_layer(ws), timeouts.idle / 2);
  ws.control_callback([&watch](beast::websocket::frame_type kind, beast::string_view payload) {
    watch.on_control(kind, payload);
  });
  co_await rt::race(drain(ws), forward(ws, std::move(*subscribed), timeouts.write),
                    ping_client(ws, watch, timeouts));
}

template <class Next>
void spawn_stream(std::shared_ptr<WebsocketStart> start, Next next,
                  std::shared_ptr<spdlog::logger> log, const Bounds& bounds,
                  std::shared_ptr<Linger> linger, Place place, ConnectionBudget::Busy busy) {
  auto ex = next.get_executor();
  const StreamTimeouts timeouts{bounds.stream_write_timeout, bounds.stream_idle_timeout};
  stopper::spawn(ex, stream_task(std::move(start), std::move(next), std::move(log), timeouts,
                                 std::move(linger), std::move(place), std::move(busy)));
}

}  // namespace

rt::awaitable<HandlerResult> handle_listen(std::shared_ptr<const Context> ctx, Params params) {
  auto query = read_stream_query(params.query);
  if (!query) co_return std::unexpected(std::move(query.error()));
  if (auto refusal = handshake_refusal(params.handshake)) {
    co_return std::unexpected(HandlerError{400, std::move(*refusal), {}});
  }
  ConnectionPlace place(ctx->open_streams, ctx->max_listen_streams);
  if (!place.taken())
    co_return std::unexpected(HandlerError{503, "Too many open topic streams", {}});
  Reply reply{101,
              {{"connection", "Upgrade"},
               {"upgrade", "websocket"},
               {"sec-websocket-accept",
                websocket_accept(*first_value(params.handshake, "sec-websocket-key"))}},
              {}};
  reply.websocket = std::make_shared<WebsocketStart>(
      WebsocketStart{ctx, std::move(params.devid), std::move(query->path), std::move(query->key),
                     std::move(place)});
  co_return std::move(reply);
}

std::optional<std::string> handshake_refusal(const Headers& handshake) {
  if (!lists_token(handshake, "connection", "upgrade")) return "expected connection upgrade";
  if (!lists_token(handshake, "upgrade", "websocket")) return "unexpected protocol for upgrade";
  const std::string* version = first_value(handshake, "sec-websocket-version");
  if (!version || *version != "13") return "missing or invalid websocket version";
  if (!first_value(handshake, "sec-websocket-key")) return "missing websocket key";
  return std::nullopt;
}

std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view MAGIC = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string text = std::string(key) + std::string(MAGIC);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> out;
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

void start_stream(std::shared_ptr<WebsocketStart> start, Tcp::socket socket,
                  std::shared_ptr<spdlog::logger> log, const Bounds& bounds,
                  std::shared_ptr<Linger> linger, Place place, ConnectionBudget::Busy busy) {
  spawn_stream(std::move(start), std::move(socket), std::move(log), bounds, std::move(linger),
               std::move(place), std::move(busy));
}

void start_stream(std::shared_ptr<WebsocketStart> start, TlsStream stream,
                  std::shared_ptr<spdlog::logger> log, const Bounds& bounds,
                  std::shared_ptr<Linger> linger, Place place, ConnectionBudget::Busy busy) {
  spawn_stream(std::move(start), std::move(stream), std::move(log), bounds, std::move(linger),
               std::move(place), std::move(busy));
}

std::size_t live_streams() { return LIVE.load(std::memory_order_relaxed); }

}  // namespace tarnwick::api::rest

#pragma GCC diagnostic pop
