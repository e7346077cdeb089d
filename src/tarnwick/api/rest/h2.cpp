#include "tarnwick/api/rest/h2.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "rt/race.h"
#include "rt/sleep.h"
#include "rt/task.h"
#include "rt/tuple_awaitable.h"
#include "rt/wait_queue.h"
#include "tarnwick/api/abandoned_call.h"
#include "tarnwick/api/closing.h"
#include "tarnwick/api/deadline.h"
#include "tarnwick/api/goodbye.h"
#include "tarnwick/api/rest/conventions.h"
#include "tarnwick/api/rest/instance.h"
#include "tarnwick/api/rest/send_now.h"
#include "tarnwick/api/tcp_peer.h"
#include "tarnwick/stopper.h"

namespace tarnwick::api::rest {
namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_CHUNK = 16 * 1024;
// What one write takes from the session: frames until this much (send_body pauses the session
// there, so one DATA frame more at most). A reply's bytes go back to the reply budget as they are
// taken into frames, so this is what the connection holds beyond its budget; and what the session
// queued meanwhile (a PING's answer, a reply to a request that ended) waits for no more than this
// and what the kernel holds unsent: UNSENT_LIMIT, however slowly the client reads.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
constexpr std::uint32_t UNSENT_LIMIT = 16 * 1024;
// What the write buffer keeps between writes, so that a usual reply's frames cost no allocation;
// what a larger one grew it to goes once written.
constexpr std::size_t KEPT_WRITE_BUFFER = 16 * 1024;

using Clock = std::chrono::steady_clock;

Tcp::socket& socket_of(Tcp::socket& s) { return s; }
Tcp::socket& socket_of(TlsStream& s) { return s.next_layer(); }

void lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// One request stream: what its headers said, its answer while it runs, then its reply while it is
// being sent. A running answer shares it with the connection and keeps it when the stream goes
// first, so that a stream costs one allocation.
struct StreamState {
  Incoming in;
  std::size_t header_bytes = 0;
  bool too_large = false;  // its header list passed the bound: answered 431, the rest not kept
  bool head = false;       // a HEAD request: its reply is the headers alone
  body::Accumulator body;  // the request's DATA frames
  bool whole = false;      // the request has ended: its answer waits, runs or is done
  Clock::time_point due;   // when the request must have ended
  bool cut = false;        // it had not by then: the stream is being reset
  std::optional<Prepared> prepared;  // from the request's end until its handler takes it
  bool answering = false;            // its answer runs
  // Closed when the stream goes before its answer ends (the client reset it, or the connection
  // ended): an answer whose handler has not started gives up, and none sends its reply.
  rt::WaitQueue gone;
  // A device call's, told too: the call gives up waiting on its device in the end.
  std::shared_ptr<CallWatch> calls = nullptr;
  bool orphan = false;     // its client reset it: counted against the stream bound until it ends
  std::string reply_body;  // what is left of it: the bytes before `sent` are freed as they go
  std::size_t sent = 0;
  rt::ByteBudget::Hold held;  // reply_body's bytes in the reply budget
};

// One connection. Everything here runs on the connection's executor (a strand): the session's
// callbacks, the reads, the writes and the steps of the answers, so nothing needs a lock.
//
// The reader reads on while replies go out, so that what the client sends meanwhile (a request's
// end, WINDOW_UPDATE, RST_STREAM, PING) is taken in however slowly it reads. One write at a time,
// started by what gives the session something to send (the reader, an answer, the request timer)
// unless one is under way, which takes it up: it goes on by itself until the session has nothing
// more to send (a plain socket first takes what it can at once, in the caller). Each write takes
// at most WRITE_CHUNK from the session, and its time limit runs from the socket's last progress: a
// client that reads slowly but steadily gets every reply. Reply data held up by the client's
// flow-control window has a time limit of its own, running while none of it can be taken into
// frames.
//
// An answer (a task per stream whose request is whole) starts at once while the connection's
// replies that wait to be written, with the reservations of the answers running, hold less than
// Bounds::connection_reply_bytes; otherwise it waits its turn, in arrival order. A history answer
// then waits for its reservation in the server's reply budget. Either wait ends when the stream
// goes. The connection is busy (never evicted) while a stream is open, an answer runs or a write
// is under way.
//
// A request must end within the time limit from its HEADERS, as one over HTTP/1.1 must arrive
// whole: a stream whose request has not is reset (CANCEL), and one timer, started only while some
// request is unfinished after a read, serves them all. While the connection waits on its client
// alone (no answer runs, no reply waits), the read deadline runs from what last moved a request
// on: a stream opened, body bytes, a request's end, or the end of the server's own work (the last
// of its replies written). Frames that carry no request (PING, SETTINGS, WINDOW_UPDATE, PRIORITY,
// empty DATA) leave it as it is, so a client that sends only those, with streams it never
// finishes, goes at the deadline. The server's work is written once the kernel has taken it, but
// the deadline does not run out while the kernel still holds reply bytes that the client is taking
// (Deadline::Since::Drained): a slow reader that pings meanwhile is not idle.
//
// Before the server closes the connection (that deadline, eviction, an address change, the stop,
// the end of the reading), a GOAWAY (NO_ERROR, the last stream processed) and under TLS a
// close_notify go out where the socket takes them at once: not while a write is under way, and
// never waiting on a client that does not read. Then the socket lingers (api/closing.h): what the
// client sends until it closes is dropped, never answered with a reset that would make its kernel
// throw away the replies it has not read yet.
template <class Stream>
class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>> {
 public:
  H2Connection(std::shared_ptr<Stream> stream, std::shared_ptr<const Instance> instance,
               const Place& place)
      : stream_(std::move(stream)),
        instance_(std::move(instance)),
        place_(&place),
        read_deadline_(socket_of(*stream_), instance_->bounds.idle_timeout,
                       Deadline::Since::Drained, [this] { end_soon(true); }),
        write_deadline_(socket_of(*stream_), instance_->bounds.idle_timeout,
                        Deadline::Since::Taken),
        stall_deadline_(socket_of(*stream_), instance_->bounds.idle_timeout),
        request_timer_(socket_of(*stream_).get_executor()),
        writer_idle_(socket_of(*stream_).get_executor()) {
    bound_unsent(socket_of(*stream_).native_handle(), UNSENT_LIMIT);
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, on_invalid_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cbs, send_body);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(cbs);
      throw std::bad_alloc();
    }
    // A closed stream is not kept for the priorities of streams to come: it goes when it closes.
    nghttp2_option_set_no_closed_streams(options, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw std::bad_alloc();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
         static_cast<std::uint32_t>(instance_->bounds.max_streams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(instance_->bounds.header_limit)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  ~H2Connection() { nghttp2_session_del(session_); }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  rt::awaitable<void> run(std::string received) {
    auto self = this->shared_from_this();
    // However the reading ends (the stop's cancellation among the ways), the connection ends then.
    struct Ending {
      H2Connection& c;
      ~Ending() { c.end(); }
    } ending{*this};
    close_on_evict();
    bool fed = take_in(received);
    std::array<char, READ_CHUNK> buf;
    boost::system::error_code ec;
    while (fed) {
      co_await give_ready();
      send_soon();
      if (closed_ || (!writing_ && !nghttp2_session_want_read(session_) &&
                      !nghttp2_session_want_write(session_))) {
        break;
      }
      // The read deadline is kept by settle(): a read alone does not move it.
      std::size_t n = 0;
      std::tie(ec, n) = co_await stream_->async_read_some(asio::buffer(buf), rt::tuple_awaitable);
      if (ec || closed_) break;
      fed = take_in(std::string_view(buf.data(), n));
    }
    if (ec == asio::error::eof) co_await answer_half_closed();
  }

 private:
  // The session takes in what was read; the answers that can start do. False when the session
  // refuses the bytes.
  bool take_in(std::string_view bytes) {
    in_reader_ = true;
    const auto rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv >= 0) {
      settle();
    } else {
      failed_ = true;
    }
    in_reader_ = false;
    return rv >= 0;
  }

  // The answers that wait for nothing, started while the reader took in its bytes: given in turn
  // by the reader itself before it writes, so that their replies go out with that write.
  rt::awaitable<void> give_ready() {
    for (std::size_t i = 0; i < ready_.size(); ++i) {
      const Ready r = std::move(ready_[i]);
      co_await give(r.id, *r.stream);
    }
    ready_.clear();  // its room kept for the next read's
  }

  // The connection ends: its last words where they can go, then its socket lingers, and no time
  // limit may close it afterwards (answers still running keep this object).
  void end() {
    goodbye();
    close();
    instance_->linger->close(socket_of(*stream_));
    for (Deadline* d : {&read_deadline_, &write_deadline_, &stall_deadline_}) d->forget();
    request_timer_.cancel();
    writer_idle_.cancel();
  }

  // Eviction and an address change close the connection, on its strand.
  void close_on_evict() {
    place_->on_evict([ex = socket_of(*stream_).get_executor(), weak = this->weak_from_this()] {
      asio::post(ex, [weak] {
        if (const auto self = weak.lock()) self->end_soon(false);
      });
    });
  }

  // The read deadline, eviction or an address change ends the connection, with its last words:
  // the socket's end ends the reader's wait, and the connection with it. A write under way has
  // no last words after it; the read deadline's close waits for it to end (frames without reply
  // data, the only writes beside which the deadline runs; their write has its own limit), an
  // eviction's does not.
  void end_soon(bool after_write) {
    if (closed_) return;
    if (writing_ && after_write) {
      end_after_write_ = true;
      return;
    }
    goodbye();
    instance_->linger->close(socket_of(*stream_));
  }

  // A GOAWAY that names the last stream processed, and under TLS the close_notify: a client so
  // told knows which of its requests were taken up. Only where the socket takes them at once,
  // never in the middle of a write; once.
  void goodbye() {
    if (said_goodbye_ || closed_ || writing_) return;
    said_goodbye_ = true;
    out_.clear();
    // A session that refused the client's bytes is not asked for more of its own.
    if (!failed_) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      take_chunk();
    }
    say_goodbye(*stream_, out_);
  }

  // A client that has ended its sending side still gets the replies to what it asked: the answers
  // running or held back, and what the session holds, go out before the connection ends, unless
  // the client is found gone first. One that has closed its socket answers what is written to it
  // with a reset, so it is written a frame that asks for no answer (a byte more of window for the
  // client) while answers run, and the kernel probes it while nothing else goes.
  rt::awaitable<void> answer_half_closed() {
    if (!replies_due()) co_return;
    if (answering_ > 0 || !held_back_.empty()) {
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1);
      send_soon();
      probe_while_quiet(socket_of(*stream_).native_handle(),
                        instance_->bounds.unacknowledged_limit);
    }
    co_await rt::race(replies_written(), until_gone(socket_of(*stream_)));
  }

  bool replies_due() const {
    return !closed_ && (writing_ || answering_ > 0 || !held_back_.empty() ||
                        nghttp2_session_want_write(session_) != 0);
  }

  // Until replies_due() no longer holds: each writer's end and each answer's end wakes it.
  rt::awaitable<void> replies_written() {
    while (replies_due()) {
      writer_idle_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await writer_idle_.async_wait(rt::tuple_awaitable);
      (void)ec;  // woken by the writer's end or an answer's (a cancel), or by the stop's
    }
  }

  void close() {
    closed_ = true;
    for (auto& [id, s] : streams_) forget(*s);
    streams_.clear();
    unfinished_ = 0;
    held_back_.clear();
    settle();
  }

  // A stream that goes: its answer, if running, gives up or runs on unheard; what is left of its
  // reply goes back.
  void forget(StreamState& s, bool reset_by_client = false) {
    if (s.answering) {
      s.gone.close();
      if (s.calls) s.calls->client_gone();
      if (reset_by_client) {
        s.orphan = true;
        ++orphans_;
      }
    }
    unsent_ -= s.reply_body.size() - s.sent;
    holding_ -= s.held.bytes();
  }

  bool room() const { return claimed_ + holding_ < instance_->bounds.connection_reply_bytes; }

  // Starts the answers held back while the connection's replies leave room, and tells the budget
  // whether the connection is busy.
  void settle() {
    while (!closed_ && !held_back_.empty() && room()) {
      const std::int32_t id = held_back_.front();
      held_back_.pop_front();
      const auto it = find_stream(id);
      if (it != streams_.end()) start(id, it->second);  // else reset meanwhile: nothing to do
    }
    if (closed_ || (streams_.empty() && answering_ == 0 && !writing_)) {
      busy_.reset();
    } else if (!busy_) {
      busy_.emplace(place_->busy());
    }
    // Replies being written are the server's work still: a slow reader is not cut while it takes
    // them. A write of frames without reply data (a PING's answer) is not: PINGs keep nothing.
    const bool on_client = !closed_ && answering_ == 0 && unsent_ == 0 && held_back_.empty() &&
                           !(writing_ && replies_in_write_);
    if (on_client && (progress_ || !read_armed_)) {
      read_deadline_.arm();
      read_armed_ = true;
    } else if (!on_client && read_armed_) {
      read_deadline_.disarm();
      read_armed_ = false;
    }
    progress_ = false;
    watch_unfinished();
  }

  static bool unfinished(const StreamState& s) { return !s.whole && !s.cut; }

  // Waits for the first unfinished request's limit, unless the timer waits already.
  void watch_unfinished() {
    if (closed_ || unfinished_ == 0 || request_timer_waiting_) return;
    const auto first =
        std::ranges::find_if(streams_, [](const auto& s) { return unfinished(*s.second); });
    if (first == streams_.end()) return;
    request_timer_waiting_ = true;
    request_timer_.expires_at(first->second->due);
    request_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->request_timer_waiting_ = false;
      if (!ec) self->cut_overdue();
      self->watch_unfinished();
    });
  }

  // Resets the streams whose request is past its limit; a task of its own sends the resets.
  void cut_overdue() {
    const auto now = Clock::now();
    bool any = false;
    for (auto& [id, s] : streams_) {
      if (!unfinished(*s) || s->due > now) continue;
      s->cut = true;
      --unfinished_;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      any = true;
    }
    if (any) send_soon();
  }

  void start(std::int32_t id, const std::shared_ptr<StreamState>& stream) {
    StreamState& s = *stream;
    s.answering = true;
    claimed_ += s.prepared->reserve();
    ++answering_;
    // An answer that waits for nothing (a refusal, or a handler that answers at once without a
    // reservation) is given by the reader when it is the reader that starts it: a task of its own
    // would be queued to the runtime, where another worker, woken for it, takes it up on another
    // core, and its frames are allocated on one thread and freed on the other.
    const Prepared& p = *s.prepared;
    if (in_reader_ && p.reserve() == 0 && (!p.entry || p.entry->answers_at_once)) {
      ready_.push_back({id, stream});
      return;
    }
    // Not raced against the stop signal, as the connection's task is: an answer ends with its
    // handler or with its stream, which the connection's end closes, and the race would cost
    // each request a strand, two more tasks and a cancellation thrown and caught.
    rt::spawn(socket_of(*stream_).get_executor(), answer(this->shared_from_this(), id, stream));
  }

  // The request's reservation in the reply budget; nothing when its stream goes first.
  rt::awaitable<std::optional<rt::ByteBudget::Hold>> admitted(StreamState& s, std::size_t reserve) {
    if (s.gone.is_closed()) co_return std::nullopt;
    if (reserve == 0) co_return instance_->replies->take(0);
    auto r = co_await rt::race(instance_->replies->reserve(reserve), s.gone.wait());
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  // The answer is a task of its own that nothing cancels: the handler runs within it. Not a
  // coroutine, so that the request moves from the stream straight into the handler's frame: the
  // answer's own frame, without a request in it, is small enough for the runtime to reuse.
  rt::awaitable<Outgoing> respond_to(StreamState& s, rt::ByteBudget::Hold held) {
    if (s.prepared->entry != nullptr && s.prepared->entry->calls_device()) {
      s.calls = CallWatch::make(instance_->bounds.abandoned_call_wait);
      s.prepared->params.calls = s.calls;
    }
    return respond(instance_, std::move(*s.prepared), std::move(held), HandlerRun::InCaller);
  }

  // `self` keeps the connection from the spawn on: the task first runs only after the spawner's
  // step, by which time the connection's own task may have ended and let it go.
  rt::awaitable<void> answer(std::shared_ptr<H2Connection> self, std::int32_t id,
                             std::shared_ptr<StreamState> stream) {
    const stopper::Stopper panic_guard;  // an exception escaping the answer halts the service
    (void)self;                          // held to the answer's end
    co_await give(id, *stream);
    send_soon();
  }

  // The answer's reply goes to the session, unless its stream went first; the caller writes it.
  rt::awaitable<void> give(std::int32_t id, StreamState& s) {
    const stopper::Stopper panic_guard;  // as in answer, when the reader gives it
    const std::size_t claim = s.prepared->reserve();
    std::optional<rt::ByteBudget::Hold> held = co_await admitted(s, claim);
    std::optional<Outgoing> out;
    if (held) out = co_await respond_to(s, std::move(*held));
    s.prepared.reset();
    s.answering = false;
    claimed_ -= claim;
    --answering_;
    if (s.orphan) --orphans_;
    // A stream not gone is still the connection's.
    if (out && !s.gone.is_closed()) submit(id, s, std::move(*out));
    settle();
    writer_idle_.cancel();  // a reader waiting for the answers (answer_half_closed)
  }

  // Sends what the session has, unless a write is under way (it takes that up when it ends). The
  // write goes on by itself, with no task of its own: a plain socket first takes what it can at
  // once, in the caller.
  void send_soon() {
    if (writing_ || closed_) return;
    writing_ = true;
    write_next();
  }

  // The writer (writing_ set): what is left of the write buffer, then chunk after chunk until the
  // session has nothing more. Each piece the socket takes moves the write's time limit on.
  void write_next() {
    while (!closed_ && (out_sent_ < out_.size() || take_chunk())) {
      if (out_sent_ == 0) send_at_once();
      if (out_sent_ == out_.size()) continue;
      write_deadline_.arm();
      stream_->async_write_some(
          asio::buffer(out_) + out_sent_,
          [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (!self->write_deadline_.disarm() || ec) {
              self->close();
              self->wrote();
              return;
            }
            self->out_sent_ += n;
            self->write_next();
          });
      return;
    }
    wrote();
  }

  // The frames the session has to send next, into the write buffer: about WRITE_CHUNK at most.
  // False when there are none.
  bool take_chunk() {
    std::string& out = out_;
    out.clear();
    out_sent_ = 0;
    while (!closed_ && out.size() < WRITE_CHUNK) {
      // DATA frames are written into `out` by send_body within the call, the others returned.
      const std::size_t before = out.size();
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) close();
      if (n < 0 || (n == 0 && out.size() == before)) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    replies_in_write_ = taken_ > 0;
    watch_stall();
    return !out.empty() && !closed_;
  }

  // A plain socket takes what it can of the write buffer without waiting: no time limit armed, no
  // trip through the executor (most replies go whole this way).
  void send_at_once() {
    if constexpr (std::is_same_v<Stream, Tcp::socket>) {
      const asio::const_buffer rest = asio::buffer(out_) + out_sent_;
      out_sent_ += send_now(*stream_, std::span(&rest, 1));
    }
  }

  // The writer is done.
  void wrote() {
    if (out_.capacity() > KEPT_WRITE_BUFFER) std::string().swap(out_);
    writing_ = false;
    writer_idle_.cancel();
    if (end_after_write_) {
      end_soon(false);
    } else if (!closed_ && !nghttp2_session_want_read(session_) &&
               !nghttp2_session_want_write(session_)) {
      // What this write sent ended the session (a GOAWAY): the reader, waiting for the peer, is
      // woken to end the connection now rather than at its idle limit.
      boost::system::error_code ignored;
      socket_of(*stream_).cancel(ignored);
    }
    settle();
  }

  // Reply data that waits on the client's flow-control window must move within the time limit,
  // whatever else the client sends meanwhile (PINGs, SETTINGS, WINDOW_UPDATEs that open nothing):
  // the limit runs while replies wait and a look at the session takes none of their bytes. While
  // their bytes are taken, their write has its own limit.
  void watch_stall() {
    if (closed_ || unsent_ == 0 || taken_ > 0) {
      if (stall_armed_) stall_deadline_.disarm();
      stall_armed_ = false;
    } else if (!stall_armed_) {
      stall_deadline_.arm();
      stall_armed_ = true;
    }
    taken_ = 0;
  }

  void submit(std::int32_t id, StreamState& s, Outgoing out) {
    Reply& reply = out.reply;
    // The library copies the fields it is given: they point into the reply, which goes after this.
    const std::string status = std::to_string(reply.status);
    const std::string length = std::to_string(reply.body.size());
    std::vector<nghttp2_nv>& nva = fields_;
    nva.clear();
    const auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", status));
    for (Header& h : reply.headers) {
      lower(h.name);
      nva.push_back(nv(h.name, h.value));
      // A request id is new on every reply: kept in the header compression table it would only
      // push out the fields that repeat, and the library looks a field up by walking every entry
      // of its name, which the ids would fill: most of what a small reply cost beyond HTTP/1.1.
      if (h.name == REQUEST_ID_HEADER) nva.back().flags = NGHTTP2_NV_FLAG_NO_INDEX;
    }
    if (reply.status != 204) nva.push_back(nv("content-length", length));
    if (s.head) reply.body.clear();
    s.reply_body = std::move(reply.body);
    s.held = std::move(out.held);
    unsent_ += s.reply_body.size();
    holding_ += s.held.bytes();
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(),
                            s.reply_body.empty() ? nullptr : &provider);
  }

  // The library is told how much of the reply goes in the next DATA frame and leaves the frame to
  // send_body, which writes the reply's bytes straight into the write buffer: no copy of them in
  // the library's own frame buffer first.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    const auto* s = static_cast<const StreamState*>(source->ptr);
    const std::size_t n = std::min(length, s->reply_body.size() - s->sent);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // All of it goes with the stream, which ends with this.
    if (s->sent + n == s->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A DATA frame whose size read_body chose: its header, then the bytes (no padding is ever asked
  // for, so there is none to write).
  static int send_body(nghttp2_session*, nghttp2_frame*, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* user) {
    auto& self = of(user);
    auto* s = static_cast<StreamState*>(source->ptr);
    self.out_.append(reinterpret_cast<const char*>(framehd), 9);
    self.out_.append(s->reply_body, s->sent, length);
    s->sent += length;
    self.unsent_ -= length;
    self.taken_ += length;
    // The write takes no more than its chunk: the session stops here, and the rest waits.
    const int go_on = self.out_.size() >= WRITE_CHUNK ? NGHTTP2_ERR_PAUSE : 0;
    if (s->sent < s->reply_body.size() && s->sent >= WRITE_CHUNK &&
        2 * s->sent >= s->reply_body.size()) {
      // The part taken is freed once it is half of what is kept: its bytes go back to the budget
      // as they go out, at the cost of one copy of the reply in all.
      s->reply_body.erase(0, s->sent);
      s->reply_body.shrink_to_fit();
      s->held.give_back(s->sent);
      self.holding_ -= s->sent;
      s->sent = 0;
    }
    return go_on;
  }

  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  using Streams = std::vector<std::pair<std::int32_t, std::shared_ptr<StreamState>>>;
  static bool before_id(const Streams::value_type& s, std::int32_t id) { return s.first < id; }
  Streams::iterator find_stream(std::int32_t id) {
    const auto at = std::lower_bound(streams_.begin(), streams_.end(), id, before_id);
    return at != streams_.end() && at->first == id ? at : streams_.end();
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(user);
    if (self.calming_) return 0;
    // The library refuses a stream past the bound of open streams itself. When the streams whose
    // client reset them, still being answered, make it pass, the client resets faster than it is
    // served: the connection ends.
    const std::size_t bound = self.instance_->bounds.max_streams;
    if (self.streams_.size() + self.orphans_ >= bound) {
      self.calming_ = true;
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    const std::int32_t id = frame->hd.stream_id;
    auto stream = std::make_shared<StreamState>();
    stream->due = Clock::now() + self.instance_->bounds.idle_timeout;
    const auto at = std::lower_bound(self.streams_.begin(), self.streams_.end(), id, before_id);
    if (at != self.streams_.end() && at->first == id) {
      if (unfinished(*at->second)) --self.unfinished_;
      at->second = std::move(stream);
    } else {
      self.streams_.emplace(at, id, std::move(stream));
    }
    ++self.unfinished_;
    self.progress_ = true;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& self = of(user);
    const auto it = self.find_stream(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    StreamState& s = *it->second;
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > self.instance_->bounds.header_limit) s.too_large = true;
    if (s.too_large) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    // Only the fields kept are copied: a client's others (its user agent) cost nothing.
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.head = v == "HEAD";
      s.in.method = v;
    } else if (n == ":path") {
      s.in.target = v;
    } else if (n == ":authority" || (n == "host" && !s.in.host)) {
      s.in.host = v;
    } else if (n == "origin") {
      s.in.origin = v;
    } else if (n == "content-type") {
      s.in.content_type = v;
    }
    return 0;
  }

  // The library drops a field whose value it does not take (a control byte), as it does without
  // this callback; a Content-Type is kept as sent, for the body reader to refuse with its own
  // message as it does over HTTP/1.1.
  static int on_invalid_header(nghttp2_session* session, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t namelen,
                               const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags,
                               void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) != "content-type") return 0;
    return on_header(session, frame, name, namelen, value, valuelen, flags, user);
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto& self = of(user);
    const auto it = self.find_stream(id);
    if (it != self.streams_.end() && unfinished(*it->second)) {
      it->second->body.feed(std::string_view(reinterpret_cast<const char*>(data), len));
      if (len > 0) self.progress_ = true;
    }
    return 0;
  }

  // A request that is whole is answered at once when there is room, else after those held back.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto& self = of(user);
    const std::int32_t id = frame->hd.stream_id;
    const auto it = self.find_stream(id);
    if (it == self.streams_.end() || !unfinished(*it->second)) return 0;
    StreamState& s = *it->second;
    s.whole = true;
    --self.unfinished_;
    self.progress_ = true;
    s.in.body = std::move(s.body).finish();
    s.prepared.emplace(s.too_large ? refuse(headers_too_large())
                                   : prepare(*self.instance_, std::move(s.in)));
    if (self.held_back_.empty() && self.room()) {
      self.start(id, it->second);
    } else {
      self.held_back_.push_back(id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = of(user);
    const auto it = self.find_stream(id);
    if (it == self.streams_.end()) return 0;
    if (unfinished(*it->second)) --self.unfinished_;
    // A stream closes before its answer has ended only when its client resets it.
    self.forget(*it->second, true);
    self.streams_.erase(it);
    return 0;
  }

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<const Instance> instance_;
  const Place* place_;  // the session's: used only while the connection is open
  // Replies are written while the next frames are awaited: each wait has its own limit (a write's
  // from its last progress), and reply data held up by the client's window has one more.
  Deadline read_deadline_;
  Deadline write_deadline_;
  Deadline stall_deadline_;
  bool stall_armed_ = false;
  bool read_armed_ = false;
  bool progress_ = false;  // a request moved on since the last settle
  // The limits of unfinished requests (see the class).
  asio::steady_timer request_timer_;
  bool request_timer_waiting_ = false;
  std::size_t unfinished_ = 0;  // open streams whose request has neither ended nor been cut
  nghttp2_session* session_ = nullptr;
  // The open streams by rising id: a client opens them in that order, so a new one goes last, and
  // a look-up is a search among at most the bound of open streams, without a node per stream.
  Streams streams_;
  std::deque<std::int32_t> held_back_;  // streams whose answer waits for room, in arrival order
  struct Ready {
    std::int32_t id;
    std::shared_ptr<StreamState> stream;
  };
  std::vector<Ready> ready_;   // answers the reader gives before its next write (give_ready)
  bool in_reader_ = false;     // the reader is taking in what it read
  std::size_t answering_ = 0;  // answers running
  std::size_t orphans_ = 0;    // of those, the ones whose client reset their stream
  std::size_t claimed_ = 0;    // the reservations of the answers running, from their start
  std::size_t holding_ = 0;    // bytes of the replies kept to be sent
  std::size_t unsent_ = 0;     // of those, the ones not yet taken into frames
  std::size_t taken_ = 0;      // taken into frames since the last look for a stall
  std::optional<ConnectionBudget::Busy> busy_;
  std::string out_;                 // what the write under way sends (the writer's own)
  std::size_t out_sent_ = 0;        // of that, what the socket has taken
  bool replies_in_write_ = false;   // it holds reply data
  asio::steady_timer writer_idle_;  // cancelled when a writer ends, for a reader that waits
  // A reply's fields as the library takes them (submit's own): kept, so a reply costs no allocation
  // for them.
  std::vector<nghttp2_nv> fields_;
  bool writing_ = false;
  bool closed_ = false;
  bool failed_ = false;  // the session refused the client's bytes
  bool said_goodbye_ = false;
  bool end_after_write_ = false;  // the read deadline ran out while a write was under way
  bool calming_ = false;          // ended for resetting faster than it is served
};

template <class Stream>
rt::awaitable<void> serve_h2(std::shared_ptr<Stream> stream, std::string received,
                             std::shared_ptr<const Instance> instance, const Place& place) {
  auto conn = std::make_shared<H2Connection<Stream>>(std::move(stream), std::move(instance), place);
  co_await conn->run(std::move(received));
}

}  // namespace

rt::awaitable<void> h2_connection(std::shared_ptr<Tcp::socket> stream, std::string received,
                                  std::shared_ptr<const Instance> instance, const Place& place) {
  return serve_h2(std::move(stream), std::move(received), std::move(instance), place);
}

rt::awaitable<void> h2_connection(std::shared_ptr<TlsStream> stream, std::string received,
                                  std::shared_ptr<const Instance> instance, const Place& place) {
  return serve_h2(std::move(stream), std::move(received), std::move(instance), place);
}

}  // namespace tarnwick::api::rest

#pragma GCC diagnostic pop
