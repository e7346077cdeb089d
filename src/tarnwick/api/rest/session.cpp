#include "tarnwick/api/rest/session.h"

// GCC 12 takes a coroutine that may leave its loop early, inlined into its caller, for a frame
// freed with the wrong operator delete: a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "rt/tuple_awaitable.h"
#include "tarnwick/api/abandoned_call.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/deadline.h"
#include "tarnwick/api/goodbye.h"
#include "tarnwick/api/rest/h2.h"
#include "tarnwick/api/rest/head.h"
#include "tarnwick/api/rest/instance.h"
#include "tarnwick/api/rest/send_now.h"
#include "tarnwick/api/rest/websocket.h"
#include "tarnwick/stopper.h"

namespace tarnwick::api::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Body data is taken from the parser in pieces of this size.
constexpr std::size_t BODY_CHUNK = 4096;
// What is read and dropped of a body that no entry reads, for the connection to go on; the rest of
// a longer one is left unread, and the connection ends after the reply.
constexpr std::uint64_t DRAIN_LIMIT = 64 * 1024;

Tcp::socket& socket_of(Tcp::socket& s) { return s; }
Tcp::socket& socket_of(TlsStream& s) { return s.next_layer(); }

// A connection's stream, with what its task shares with what closes it (eviction, an address
// change, a time limit), on the connection's strand.
template <class Stream>
struct Conn {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Linger> linger;  // the server's
  // Nothing is being written (the task waits for the client's next request, or on a device call's
  // handler): a close now can be told (TLS).
  bool quiet = false;
  // The device calls of its requests, made with the first.
  std::shared_ptr<CallWatch> calls = nullptr;

  // Ends the connection, which ends the task's wait: a TLS client is told first when nothing is
  // being written, and the socket lingers for the client to close first.
  void close() {
    if (quiet) say_goodbye(*stream);
    linger->close(socket_of(*stream));
  }
};

// What the kernel reports on the connection now: POLLIN, POLLRDHUP (the client has ended its
// sending side, whatever of it is still unread), POLLERR or POLLHUP (broken); POLLNVAL once the
// socket is closed here.
short reported(Tcp::socket& socket) {
  if (!socket.is_open()) return POLLNVAL;
  pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// A client whose next request has come (pipelined) keeps the socket readable: its end is looked
// for this often.
constexpr std::chrono::seconds PIPELINED_LOOK_PERIOD{1};

// While a device call's handler runs, the connection reads nothing: this watch tells the handler's
// Answering that the connection has departed once its client is known gone (the kernel reports
// the connection broken: a reset) or it is closed here (eviction, retirement, a time limit), and
// the connection then ends. A client that has ended its sending side may still read its reply: the
// call's watch is told (the call is given up once the wait has passed), and the connection drops
// its Busy, so that a newcomer finds it idle when every place is taken (a client that closed its
// socket looks the same until a write to it fails); then the watch waits for the kernel's report
// alone, with no look every while (until_gone's), which a crowd of such connections would pay for
// every second: a break reported before that wait began is found when the reply is written, and
// the connection is idle until then. Plain asynchronous waits with handlers, on the connection's
// strand (the socket's executor), started and stopped there: a watch costs a device call little.
template <class Stream>
class Departure : public std::enable_shared_from_this<Departure<Stream>> {
 public:
  // `busy` is the connection's, which must outlive the watch's start and its stop.
  Departure(std::shared_ptr<Stream> stream, std::shared_ptr<CallWatch> calls,
            std::shared_ptr<Answering> answering, std::optional<ConnectionBudget::Busy>& busy)
      : stream_(std::move(stream)),
        calls_(std::move(calls)),
        answering_(std::move(answering)),
        busy_(busy),
        timer_(socket_of(*stream_).get_executor()) {}

  void start() { look(); }
  // Before the connection goes on (or ends): a wait under way ends at once, unheard.
  void stop() {
    stopped_ = true;
    waiting_.emit(asio::cancellation_type::terminal);
    timer_.cancel();
  }

 private:
  Tcp::socket& socket() { return socket_of(*stream_); }

  void look() {
    if (stopped_) return;
    const short now = reported(socket());
    if ((now & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      answering_->depart();
    } else if ((now & POLLRDHUP) != 0) {
      calls_->client_gone();
      busy_.reset();
      wait(Tcp::socket::wait_error, [](Departure& self) { self.answering_->depart(); });
    } else if ((now & POLLIN) != 0) {
      timer_.expires_after(PIPELINED_LOOK_PERIOD);
      timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->look();
      });
    } else {
      // Ends at the next report, or when the socket is closed here. A wake-up that finds nothing
      // new (the reactor reports readiness it had reported before) only waits again.
      wait(Tcp::socket::wait_read, [](Departure& self) { self.look(); });
    }
  }

  template <class Then>
  void wait(Tcp::socket::wait_type what, Then then) {
    auto done = [self = this->shared_from_this(), then](boost::system::error_code) {
      if (!self->stopped_) then(*self);
    };
    socket().async_wait(what, asio::bind_cancellation_slot(waiting_.slot(), std::move(done)));
  }

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<CallWatch> calls_;
  std::shared_ptr<Answering> answering_;
  std::optional<ConnectionBudget::Busy>& busy_;
  asio::steady_timer timer_;
  asio::cancellation_signal waiting_;
  bool stopped_ = false;
};

enum class Opening { Http1, Http2, Gone };

// Reads until the buffer holds the HTTP/2 connection preface, or bytes that can't begin it. Gone
// when the client closes or the read fails first: the connection must end then, as no later read
// would tell (the stream reports its end once).
template <class Stream>
rt::awaitable<Opening> opening(Stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(have.size(), H2_PREFACE.size());
    if (have.substr(0, n) != H2_PREFACE.substr(0, n)) co_return Opening::Http1;
    if (n == H2_PREFACE.size()) co_return Opening::Http2;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), rt::tuple_awaitable);
    if (ec) co_return Opening::Gone;
    buffer.commit(got);
  }
}

std::optional<std::string> header(const http::fields& fields, http::field f) {
  const auto it = fields.find(f);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

enum class BodyEnd {
  Whole,      // read to its end
  Cut,        // longer than the reader was to take: the rest is left unread
  Malformed,  // its framing is not HTTP's (a bad chunk)
  Broken,     // the transport failed or the time limit ran out
};

bool framing_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Reads the body through the accumulator, which keeps what is within its limit, until its end or
// until `cut_after` bytes have come. After anything but Whole the connection can't go on: it must
// not be read again (a stream that reported its end never completes another read).
template <class Stream>
rt::awaitable<BodyEnd> read_body(
    Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
    body::Accumulator& acc, std::uint64_t cut_after = std::numeric_limits<std::uint64_t>::max()) {
  std::array<char, BODY_CHUNK> chunk;
  while (!parser.is_done()) {
    if (acc.received() >= cut_after) co_return BodyEnd::Cut;
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, rt::tuple_awaitable);
    acc.feed(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      acc.fail(ec.message());
      co_return framing_error(ec) ? BodyEnd::Malformed : BodyEnd::Broken;
    }
  }
  co_return BodyEnd::Whole;
}

enum class Head { Whole, TooLarge, Gone };

// Reads until the buffer holds the request's whole head, which is then mended for the parser
// (head.h), or more than `limit` bytes without one. One empty line before the request line is
// dropped: some clients send a CRLF after a body that its length does not count.
template <class Stream>
rt::awaitable<Head> read_head(Stream& stream, beast::flat_buffer& buffer, std::size_t limit,
                              Mended& mended) {
  bool started = false;  // past where an empty line may stand
  for (;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!started && have.size() >= 2) {
      started = true;
      if (have.starts_with("\r\n")) {
        buffer.consume(2);
        continue;
      }
    }
    if (const std::optional<std::size_t> n = head_length(have.substr(0, limit))) {
      mended = mend_head(std::span<char>(static_cast<char*>(buffer.data().data()), *n));
      co_return Head::Whole;
    }
    if (have.size() >= limit) co_return Head::TooLarge;
    auto [ec, got] =
        co_await stream.async_read_some(buffer.prepare(BODY_CHUNK), rt::tuple_awaitable);
    if (ec) co_return Head::Gone;
    buffer.commit(got);
  }
}

// The head is buffered whole: the parser takes it from the buffer as the asynchronous read would,
// without the trip through the executor that read makes even when it reads nothing. False when
// the parser wants more (it did not take the head as found): the asynchronous read goes on then.
bool parse_buffered_head(beast::flat_buffer& buffer,
                         http::request_parser<http::buffer_body>& parser,
                         boost::system::error_code& ec) {
  while (!parser.is_header_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) {
      ec = {};
      return false;
    }
    if (ec) break;
  }
  return true;
}

// The headers of a websocket handshake, each occurrence as sent, names in lower case.
template <class Request>
Headers handshake_headers(const Request& req) {
  static constexpr std::pair<http::field, std::string_view> NAMES[] = {
      {http::field::connection, "connection"},
      {http::field::upgrade, "upgrade"},
      {http::field::sec_websocket_version, "sec-websocket-version"},
      {http::field::sec_websocket_key, "sec-websocket-key"},
  };
  Headers out;
  for (const auto& f : req) {
    for (const auto& [field, name] : NAMES) {
      if (f.name() == field) out.push_back({std::string(name), std::string(f.value())});
    }
  }
  return out;
}

// Writes what the socket takes at once of the serializer's bytes (the head alone for `head_only`):
// true when that was all of them. What is left (or a failure) goes to the asynchronous write,
// which takes up the serializer where this left it.
bool send_ready(Tcp::socket& socket, http::response_serializer<http::string_body>& serializer,
                bool head_only) {
  const auto done = [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); };
  if (head_only) serializer.split(true);
  while (!done()) {
    boost::system::error_code ec;
    std::size_t sent = 0;
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::array<asio::const_buffer, 16> pieces;
      std::size_t count = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
        pieces[count++] = *it;
      }
      sent = send_now(socket, std::span(pieces.data(), count));
    });
    if (ec || sent == 0) return false;
    serializer.consume(sent);
  }
  return true;
}

// The reply's bytes stay in the reply budget until the whole reply is written: its body is one
// buffer, freed then. A reply to HEAD is its head alone, with the length its body would have.
// `deadline` cuts a client that takes nothing of it for a while, never one that takes it slowly.
template <class Stream>
rt::awaitable<bool> write_reply(Stream& stream, Deadline& deadline, Outgoing out, bool keep_alive,
                                unsigned version, bool head = false) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(out.reply.status);
  for (Header& h : out.reply.headers) res.insert(h.name, h.value);
  res.body() = std::move(out.reply.body);
  if (out.reply.status != 101) {
    // A protocol switch carries exactly its own headers: no length, no keep-alive.
    res.keep_alive(keep_alive);
    // A reply that can't have a body carries no length either (the body is empty then).
    if (out.reply.status != 204 && out.reply.status != 304) res.prepare_payload();
  }
  http::response_serializer<http::string_body> serializer(res);
  if constexpr (std::is_same_v<Stream, Tcp::socket>) {
    if (send_ready(stream, serializer, head)) co_return true;
  }
  deadline.arm();
  auto [ec, n] = head ? co_await http::async_write_header(stream, serializer, rt::tuple_awaitable)
                      : co_await http::async_write(stream, serializer, rt::tuple_awaitable);
  co_return deadline.disarm() && !ec;
}

// The answer to a request the parser refused, after which the connection ends.
template <class Stream>
rt::awaitable<void> write_refusal(Stream& stream, Deadline& deadline, const Instance& instance,
                                  const HandlerError& e) {
  Prepared prepared = refuse(e);
  rt::ByteBudget::Hold held = co_await reserve_reply(instance, 0);
  // No handler runs for a refusal: the instance is not kept. (Named: g++ 12 destroys a temporary
  // passed by value to a coroutine twice.)
  std::shared_ptr<const Instance> no_handler;
  Outgoing out = co_await respond(std::move(no_handler), std::move(prepared), std::move(held));
  co_await write_reply(stream, deadline, std::move(out), false, 11);
}

// One Host, a target of a form the server takes, and a body whose end is known: anything else is
// refused whole and ends the connection, since what follows its head can't be told from a next
// request.
bool framing_sound(const http::request_parser<http::buffer_body>::value_type& req) {
  if (req.count(http::field::host) > 1) return false;
  if (!target_form_taken(req.method_string(), req.target())) return false;
  const auto [first, last] = req.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) codings.push_back(it->value());
  return chunked_alone(codings);
}

bool lists_continue(const http::fields& fields) {
  const auto it = fields.find(http::field::expect);
  return it != fields.end() && beast::iequals(it->value(), "100-continue");
}

// What the request names as its target and host: an absolute-form target names both.
void take_target(Incoming& in, std::string_view target) {
  if (std::optional<AbsoluteTarget> absolute = absolute_target(target)) {
    in.host = std::move(absolute->authority);
    in.target = std::move(absolute->origin_form);
  } else {
    in.target = std::string(target);
  }
}

// True when the connection went to a websocket stream, which took `place` with it. `deadline` is
// armed: the first request must be whole within the limit that runs from the connection's opening.
template <class Stream>
rt::awaitable<bool> http1(Conn<Stream>& conn, beast::flat_buffer& buffer,
                          std::shared_ptr<const Instance> instance, Place& place,
                          Deadline& deadline) {
  Stream& stream = *conn.stream;
  Deadline reply_deadline(socket_of(stream), instance->bounds.idle_timeout, Deadline::Since::Taken);
  // From a request's first byte until its reply is written, and on while the next request's bytes
  // are already buffered.
  std::optional<ConnectionBudget::Busy> busy;
  for (bool first = true;; first = false) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(instance->bounds.header_limit));
    // The accumulator bounds what is kept of a body; the rest is read and dropped.
    parser.body_limit(boost::none);
    // The whole request, body included, must arrive within one time limit, from the last reply
    // (the first request's runs from the opening).
    if (!first) deadline.arm();
    if (buffer.size() == 0) {
      // Idle until the request's first byte: the connection may be evicted meanwhile.
      busy.reset();
      conn.quiet = true;
      auto [ec, n] =
          co_await stream.async_read_some(buffer.prepare(BODY_CHUNK), rt::tuple_awaitable);
      conn.quiet = false;
      if (ec) {
        deadline.disarm();
        co_return false;
      }
      buffer.commit(n);
    }
    if (!busy) busy.emplace(place.busy());
    Mended mended;
    const Head head = co_await read_head(stream, buffer, instance->bounds.header_limit, mended);
    boost::system::error_code ec;
    if (head == Head::Whole && !parse_buffered_head(buffer, parser, ec)) {
      std::tie(ec, std::ignore) =
          co_await http::async_read_header(stream, buffer, parser, rt::tuple_awaitable);
    }
    if (head == Head::Gone || (ec && !framing_error(ec))) {
      deadline.disarm();
      co_return false;
    }
    const auto& req = parser.get();
    if (head == Head::TooLarge || ec || !framing_sound(req)) {
      if (!deadline.disarm()) co_return false;
      const bool too_large = head == Head::TooLarge || ec == http::error::header_limit;
      const HandlerError refusal = too_large ? headers_too_large() : malformed_request();
      co_await write_refusal(stream, reply_deadline, *instance, refusal);
      co_return false;
    }
    Incoming in{std::string(req.method_string()),
                {},
                header(req, http::field::host),
                header(req, http::field::origin),
                std::nullopt,
                std::string(),
                handshake_headers(req),
                req.version() < 11};
    take_target(in, req.target());
    Prepared prepared = route_request(*instance, std::move(in));
    // Only a body the entry reads is asked for, and read to its end; another is dropped, as far
    // as a short one goes.
    const bool expects_continue = req.version() >= 11 && lists_continue(req) && !parser.is_done();
    BodyEnd body_end = BodyEnd::Whole;
    if (prepared.reads_body()) {
      if (expects_continue) {
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, n] =
            co_await asio::async_write(stream, asio::buffer(CONTINUE), rt::tuple_awaitable);
        if (wec) {
          deadline.disarm();
          co_return false;
        }
      }
      body::Accumulator acc;
      body_end = co_await read_body(stream, buffer, parser, acc);
      take_body(prepared, mended.content_type, std::move(acc).finish());
    } else {
      body::Accumulator dropped(0);
      body_end =
          co_await read_body(stream, buffer, parser, dropped, expects_continue ? 0 : DRAIN_LIMIT);
      if (body_end == BodyEnd::Malformed) prepared = refuse(malformed_request());
    }
    if (!deadline.disarm()) co_return false;
    // An HTTP/1.0 peer knows no transfer coding: one that sent a body framed by one may not read
    // it as the server did, so nothing after it is read (RFC 9112 §6.1).
    const bool keep_alive = body_end == BodyEnd::Whole && req.keep_alive() &&
                            (req.version() >= 11 || req.count(http::field::transfer_encoding) == 0);
    rt::ByteBudget::Hold held = co_await reserve_reply(*instance, prepared.reserve());
    std::optional<Outgoing> out;
    if (prepared.entry != nullptr && prepared.entry->calls_device()) {
      if (!conn.calls) conn.calls = CallWatch::make(instance->bounds.abandoned_call_wait);
      prepared.params.calls = conn.calls;
      auto answering = answer_apart(instance, std::move(prepared), std::move(held));
      auto watch = std::make_shared<Departure<Stream>>(conn.stream, conn.calls, answering, busy);
      // However the wait ends (the stop's cancellation among the ways), the watch ends with it.
      struct Watching {
        Departure<Stream>& watch;
        Conn<Stream>& conn;
        ~Watching() {
          watch.stop();
          conn.quiet = false;
        }
      } watching{*watch, conn};
      conn.quiet = true;
      watch->start();
      out = co_await answering->reply();
      if (!out) {
        // The client went, or the connection was closed here: its place and socket go now.
        conn.calls->client_gone();
        co_return false;
      }
      // A client that ended its sending side was idle meanwhile; its reply makes it busy again.
      if (!busy) busy.emplace(place.busy());
    } else {
      out = co_await respond(instance, std::move(prepared), std::move(held));
    }
    std::shared_ptr<WebsocketStart> websocket = std::move(out->reply.websocket);
    if (!co_await write_reply(stream, reply_deadline, std::move(*out), keep_alive, req.version(),
                              req.method() == http::verb::head)) {
      co_return false;
    }
    if (websocket) {
      // Bytes read past the request are dropped: a client sends nothing before it has the 101.
      // The stream is busy for its whole life, so never evicted.
      start_stream(std::move(websocket), std::move(stream), instance->api.logger, instance->bounds,
                   instance->linger, std::move(place), std::move(*busy));
      co_return true;
    }
    if (!keep_alive) co_return false;
  }
}

template <class Stream>
rt::awaitable<void> connection(Conn<Stream>& conn, std::shared_ptr<const Instance> instance,
                               Place& place) {
  Stream& stream = *conn.stream;
  beast::flat_buffer buffer;
  // The look at the opening bytes is part of the first HTTP/1.1 request's time limit; it does not
  // run out while the client is still taking a reply.
  Deadline deadline(socket_of(stream), instance->bounds.idle_timeout, Deadline::Since::Drained,
                    [&conn] { conn.close(); });
  deadline.arm();
  conn.quiet = true;
  const Opening opened = co_await opening(stream, buffer);
  conn.quiet = false;
  if (opened == Opening::Gone) co_return;
  if (opened == Opening::Http2) {
    if (!deadline.disarm()) co_return;
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await h2_connection(conn.stream, std::string(have), instance, place);
  } else if (co_await http1(conn, buffer, std::move(instance), place, deadline)) {
    co_return;  // the websocket stream owns the connection now
  }
  // The task's end tells the client and shuts the write side (session_task).
}

// The connection's task holds its socket, and so its place, until it ends (or hands both to a
// websocket stream).
template <class Stream>
rt::awaitable<void> session_task(std::shared_ptr<Conn<Stream>> conn,
                                 std::shared_ptr<const Instance> instance, Place place) {
  // However the task ends (the stop's cancellation among the ways), the client is told, and the
  // socket goes to linger before the place goes (a socket handed to a websocket stream is no
  // longer here). Nothing is being written by then: an HTTP/2 connection has ended its socket if
  // its writer is still there.
  struct Closing {
    Conn<Stream>& conn;
    ~Closing() {
      say_goodbye(*conn.stream);
      conn.close();
    }
  } closing{*conn};
  co_await connection(*conn, std::move(instance), place);
}

// The place closes the connection on eviction, with its last words where they can go, on the
// connection's strand, while the connection is still there.
template <class Stream>
void start(std::shared_ptr<Stream> stream, std::shared_ptr<const Instance> instance, Place place) {
  auto ex = stream->get_executor();
  auto conn = std::make_shared<Conn<Stream>>(Conn<Stream>{std::move(stream), instance->linger});
  place.on_evict([ex, weak = std::weak_ptr<Conn<Stream>>(conn)] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->close();
    });
  });
  stopper::spawn(ex, session_task(std::move(conn), std::move(instance), std::move(place)));
}

}  // namespace

void start_session(Tcp::socket socket, std::shared_ptr<const Instance> instance, Place place) {
  start(std::make_shared<Tcp::socket>(std::move(socket)), std::move(instance), std::move(place));
}

void start_session(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Instance> instance,
                   Place place) {
  start(std::move(stream), std::move(instance), std::move(place));
}

}  // namespace tarnwick::api::rest

#pragma GCC diagnostic pop
