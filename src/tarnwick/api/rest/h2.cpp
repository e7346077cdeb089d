#include "tarnwick/api/rest/h2.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "rt/sleep.h"
#include "rt/tuple_awaitable.h"
#include "tarnwick/api/rest/deadline.h"
#include "tarnwick/api/rest/instance.h"
#include "tarnwick/stopper.h"

namespace tarnwick::api::rest {
namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_CHUNK = 16 * 1024;

Tcp::socket& socket_of(Tcp::socket& s) { return s; }
Tcp::socket& socket_of(TlsStream& s) { return s.next_layer(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One request stream: what its headers said, then its reply while it is being sent.
struct StreamState {
  Incoming in;
  std::size_t header_bytes = 0;
  body::Accumulator body;  // the request's DATA frames
  bool started = false;    // the handler is running or done
  // The reply: header texts kept here while nghttp2 holds pointers into them.
  std::vector<std::string> header_texts;
  std::string reply_body;
  std::size_t sent = 0;
};

// One connection. Everything here runs on the connection's executor (a strand): the session's
// callbacks, the reads, the writes and the steps of the answers, so nothing needs a lock. The
// connection is busy (never evicted) while a stream is open, an answer runs or a write is under
// way.
template <class Stream>
class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>> {
 public:
  H2Connection(Stream& stream, std::shared_ptr<const Instance> instance, const Place& place)
      : stream_(&stream),
        instance_(std::move(instance)),
        place_(&place),
        read_deadline_(socket_of(stream), instance_->bounds.idle_timeout),
        write_deadline_(socket_of(stream), instance_->bounds.idle_timeout) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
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
    if (!feed(received)) co_return close();
    std::array<char, READ_CHUNK> buf;
    for (;;) {
      settle();
      co_await flush();
      if (closed_ ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        break;
      }
      read_deadline_.arm();
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), rt::tuple_awaitable);
      if (!read_deadline_.disarm() || ec || closed_) break;
      if (!feed(std::string_view(buf.data(), n))) break;
    }
    close();
    // The stream belongs to the caller: no reply's write may still use it when this returns.
    boost::system::error_code ignored;
    socket_of(*stream_).close(ignored);
    while (writing_) co_await rt::sleep(std::chrono::milliseconds(1));
  }

 private:
  bool feed(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
  }

  void close() {
    closed_ = true;
    streams_.clear();
    settle();
  }

  // Tells the budget whether the connection is busy.
  void settle() {
    if (closed_ || (streams_.empty() && answering_ == 0 && !writing_)) {
      busy_.reset();
    } else if (!busy_) {
      busy_.emplace(place_->busy());
    }
  }

  // Sends what the session has to send; a second caller while a write is under way leaves it to
  // the first, which goes round again.
  rt::awaitable<void> flush() {
    if (writing_) {
      again_ = true;
      co_return;
    }
    auto self = this->shared_from_this();
    writing_ = true;
    do {
      again_ = false;
      std::string out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close();
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out.empty() || closed_) continue;
      write_deadline_.arm();
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), rt::tuple_awaitable);
      if (!write_deadline_.disarm() || ec) close();
    } while (again_ && !closed_);
    if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // What this write sent ended the session (a GOAWAY queued while another write was under
      // way): the reader, still waiting for the peer, is woken to end the connection now rather
      // than at its idle limit.
      boost::system::error_code ignored;
      socket_of(*stream_).cancel(ignored);
    }
    writing_ = false;
    settle();
  }

  rt::awaitable<void> answer(std::int32_t id, Incoming in) {
    auto self = this->shared_from_this();
    Reply reply = co_await respond(instance_, std::move(in));
    --answering_;
    settle();
    if (closed_) co_return;
    const auto it = streams_.find(id);
    if (it == streams_.end()) co_return;  // the client reset the stream meanwhile
    submit(id, *it->second, std::move(reply));
    co_await flush();
  }

  void submit(std::int32_t id, StreamState& s, Reply reply) {
    s.header_texts.clear();
    s.header_texts.push_back(std::to_string(reply.status));
    for (const Header& h : reply.headers) {
      s.header_texts.push_back(lower(h.name));
      s.header_texts.push_back(h.value);
    }
    s.reply_body = std::move(reply.body);
    std::vector<nghttp2_nv> nva;
    const auto nv = [](std::string_view name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", s.header_texts[0]));
    for (std::size_t i = 1; i + 1 < s.header_texts.size(); i += 2) {
      nva.push_back(nv(s.header_texts[i], s.header_texts[i + 1]));
    }
    if (reply.status != 204) {
      s.header_texts.push_back(std::to_string(s.reply_body.size()));
      nva.push_back(nv("content-length", s.header_texts.back()));
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(),
                            s.reply_body.empty() ? nullptr : &provider);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    const std::size_t n = std::min(length, s->reply_body.size() - s->sent);
    std::memcpy(buf, s->reply_body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static H2Connection& of(void* user) { return *static_cast<H2Connection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    of(user).streams_[frame->hd.stream_id] = std::make_unique<StreamState>();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& self = of(user);
    const auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    StreamState& s = *it->second;
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > self.instance_->bounds.header_limit) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.in.method = std::move(v);
    } else if (n == ":path") {
      s.in.target = std::move(v);
    } else if (n == ":authority" || (n == "host" && !s.in.host)) {
      s.in.host = std::move(v);
    } else if (n == "origin") {
      s.in.origin = std::move(v);
    } else if (n == "content-type") {
      s.in.content_type = std::move(v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto& self = of(user);
    const auto it = self.streams_.find(id);
    if (it != self.streams_.end()) {
      it->second->body.feed(std::string_view(reinterpret_cast<const char*>(data), len));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto& self = of(user);
    const auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end() || it->second->started) return 0;
    StreamState& s = *it->second;
    s.started = true;
    s.in.body = std::move(s.body).finish();
    ++self.answering_;
    auto ex = socket_of(*self.stream_).get_executor();
    stopper::spawn(ex, self.answer(frame->hd.stream_id, std::move(s.in)));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    of(user).streams_.erase(id);
    return 0;
  }

  Stream* stream_;
  std::shared_ptr<const Instance> instance_;
  const Place* place_;  // the session's: used only while the connection is open
  // Replies are written while the next frames are awaited: each wait has its own limit.
  Deadline read_deadline_;
  Deadline write_deadline_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  std::size_t answering_ = 0;  // answers running
  std::optional<ConnectionBudget::Busy> busy_;
  bool writing_ = false;
  bool again_ = false;
  bool closed_ = false;
};

template <class Stream>
rt::awaitable<void> serve_h2(Stream& stream, std::string received,
                             std::shared_ptr<const Instance> instance, const Place& place) {
  auto conn = std::make_shared<H2Connection<Stream>>(stream, std::move(instance), place);
  co_await conn->run(std::move(received));
}

}  // namespace

rt::awaitable<void> h2_connection(Tcp::socket& stream, std::string received,
                                  std::shared_ptr<const Instance> instance, const Place& place) {
  return serve_h2(stream, std::move(received), std::move(instance), place);
}

rt::awaitable<void> h2_connection(TlsStream& stream, std::string received,
                                  std::shared_ptr<const Instance> instance, const Place& place) {
  return serve_h2(stream, std::move(received), std::move(instance), place);
}

}  // namespace tarnwick::api::rest

#pragma GCC diagnostic pop
