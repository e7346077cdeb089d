// The REST API as a browser meets it: headless Chromium opens a page of another loopback origin
// whose script reads the device list with a header that needs a preflight and follows the
// simulator's temperature over a websocket, posting each outcome back to the page's own server.
// The page's server, not the DOM, carries the outcomes: a websocket item arrives in real time,
// which a virtual-time DOM dump would not wait for.

// GCC 12 warns about std::function members inside std::regex that it cannot see initialised
// (at -O1 with the sanitizers): a known false positive of the library's regex code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rest/rest_fixture.h"
#include "tarnwick/api/rest/websocket_testing.h"

namespace browser_test {
namespace {

using namespace e2e::rest;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr const char* CHROMIUM = "/usr/bin/chromium";

// The page: it learns where the service is, then posts three outcomes to /report/NAME, each as
// soon as it is known.
constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>tarnwick</title></head><body><script>
const report = (name, text) => fetch("/report/" + name, {method: "POST", body: text});
async function service() {
  for (;;) {
    const r = await fetch("/service");
    if (r.status === 200) return (await r.text()).split(" ");
    await new Promise((wake) => setTimeout(wake, 50));
  }
}
service().then(([port, listen]) => {
  const api = "127.0.0.1:" + port;
  // A JSON content type on a GET makes the browser ask the service first.
  fetch("http://" + api + "/api/devices", {headers: {"Content-Type": "application/json"}})
    .then(async (r) => report("list", r.status + " " + await r.text()))
    .catch((e) => report("list", "failed " + e.name));
  // A header that the preflight's answer does not allow is never sent.
  fetch("http://" + api + "/api/devices", {headers: {"X-Probe": "1"}})
    .then((r) => report("probe", String(r.status)))
    .catch((e) => report("probe", "failed " + e.name));
  const ws = new WebSocket("ws://" + api + listen);
  ws.binaryType = "arraybuffer";
  let opened = false, told = false;
  ws.onopen = () => { opened = true; };
  ws.onmessage = (m) => {
    if (told) return;
    told = true;
    report("ws", typeof m.data === "string" ? "text " + m.data
                                            : "binary " + new TextDecoder().decode(m.data));
  };
  ws.onclose = () => {
    if (told) return;
    told = true;
    report("ws", opened ? "closed" : "refused");
  };
});
</script></body></html>
)";

// Serves the page at "/" from 127.0.0.2, an origin other than the service's 127.0.0.1; tells it at
// /service where the service is, once the test knows (204 until then); keeps the last text the page
// posted to each /report/NAME.
class PageServer {
 public:
  PageServer() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.2"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PageServer() {
    io_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url() const { return "http://127.0.0.2:" + std::to_string(port_) + "/"; }

  // The service's port and the websocket target, for the page.
  void name_service(std::uint16_t port, const std::string& listen_target) {
    std::lock_guard lock(mutex_);
    service_ = std::to_string(port) + " " + listen_target;
  }

  std::map<std::string, std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // One request and its answer on a connection that closes afterwards.
  struct Exchange {
    explicit Exchange(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto x = std::make_shared<Exchange>(std::move(socket));
      http::async_read(x->socket, x->buffer, x->request,
                       [this, x](boost::system::error_code read_ec, std::size_t) {
                         if (read_ec) return;
                         answer(*x);
                         http::async_write(
                             x->socket, x->response, [x](boost::system::error_code, std::size_t) {
                               boost::system::error_code ignored;
                               x->socket.shutdown(tcp::socket::shutdown_both, ignored);
                             });
                       });
      accept();
    });
  }

  void answer(Exchange& x) {
    const std::string target(x.request.target());
    x.response.version(11);
    x.response.keep_alive(false);
    std::lock_guard lock(mutex_);
    if (x.request.method() == http::verb::get && target == "/") {
      x.response.result(http::status::ok);
      x.response.set(http::field::content_type, "text/html; charset=utf-8");
      x.response.body() = PAGE;
    } else if (x.request.method() == http::verb::get && target == "/service") {
      x.response.result(service_.empty() ? http::status::no_content : http::status::ok);
      x.response.body() = service_;
    } else if (x.request.method() == http::verb::post && target.starts_with("/report/")) {
      reports_[target.substr(8)] = x.request.body();
      x.response.result(http::status::no_content);
    } else {
      x.response.result(http::status::not_found);
    }
    x.response.prepare_payload();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string service_;
  std::map<std::string, std::string> reports_;
};

// A headless Chromium showing one page until it goes. It runs in a session of its own, so that it
// and every process it forks end together, with a new profile and home below `dir`.
class Chromium {
 public:
  Chromium(const fs::path& dir, const std::string& url) : dir_(dir) {
    fs::create_directories(dir_ / "home");
    std::vector<std::string> args{CHROMIUM,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--no-proxy-server",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (dir_ / "profile").string(),
                                  url};
    pid_ = e2e::spawn_in_session(std::move(args),
                                 {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin"},
                                 dir_ / "chromium.out", log_file());
  }

  // Ends the whole session at once: the browser, its zygotes, renderers and utility processes.
  // Its profile is thrown away, so nothing is lost by not letting it close (which takes seconds).
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (running()) ::waitpid(pid_, nullptr, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (session_alive() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (session_alive()) ADD_FAILURE() << "chromium's processes outlived SIGKILL";
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether the browser itself is still there; a browser that has ended posts nothing more.
  bool running() {
    if (pid_ > 0 && !reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return pid_ > 0 && !reaped_;
  }
  std::string log() const { return read_all(log_file()); }

 private:
  fs::path log_file() const { return dir_ / "chromium.log"; }

  // Whether a process of the session still runs. The browser's children are orphans once it is
  // gone, and the system may take a second or two to reap them: their remains do not count.
  bool session_alive() const {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // pid (comm) state ppid pgrp ...; the command may hold spaces and parentheses.
      const std::string stat = read_all(it->path() / "stat");
      const std::size_t comm_end = stat.rfind(')');
      if (comm_end == std::string::npos) continue;
      std::istringstream fields(stat.substr(comm_end + 1));
      char state = 0;
      long ppid = 0;
      long pgrp = 0;
      if (fields >> state >> ppid >> pgrp && pgrp == pid_ && state != 'Z' && state != 'X') {
        return true;
      }
    }
    return false;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class Browser : public RestApi {
 protected:
  void SetUp() override {
    RestApi::SetUp();
    ASSERT_EQ(::access(CHROMIUM, X_OK), 0)
        << CHROMIUM << " is missing: the Debian package chromium runs these tests "
        << "(scripts/install-deps installs it)";
  }

  // Starts the browser on the page and, while it starts, the service in plain mode with the
  // cross-origin mode as given; returns what the page posted once all three outcomes are in. The
  // bound is generous: under the sanitizers the service answers slowly.
  std::map<std::string, std::string> visit(bool decors) {
    PageServer server;
    Chromium browser(root_ / "chromium", server.url());
    service_ = start_service("insecure", decors);
    sim_ = serial_of(get("/api/devices").body, "Simulator");
    const std::string key = temperature_key(sim_);
    EXPECT_FALSE(key.empty());
    listen_ = "/api/devices/" + sim_ + "/listen?path=simulator%2Ftemperature&key=" + key;
    if (!browser.started() || service_ <= 0) return {};
    server.name_service(port_, listen_);
    const bool all = wait_until(
        service_, [&] { return server.reports().size() == 3 || !browser.running(); },
        std::chrono::seconds(90));
    std::map<std::string, std::string> reports = server.reports();
    EXPECT_TRUE(all && reports.size() == 3)
        << "the page reported " << reports.size() << " of 3 outcomes\n"
        << browser.log();
    return reports;
  }

  pid_t service_ = -1;
  std::string sim_;
  std::string listen_;
};

const std::regex ITEM(R"(\{"msg":\{"temp":[-+.0-9e]+\},"seq_no":[0-9]+\})");

TEST_F(Browser, CrossOriginModeLetsAPageOfAnotherOriginReadAndListen) {
  std::map<std::string, std::string> r = visit(true);
  // The list came through the preflight with the header it asked for.
  EXPECT_TRUE(r["list"].starts_with("200 [{\"serial\":\"")) << r["list"];
  EXPECT_NE(r["list"].find("\"serial\":\"" + sim_ + "\""), std::string::npos) << r["list"];
  EXPECT_EQ(r["probe"], "failed TypeError");
  // One item of the stream, as a binary message.
  EXPECT_TRUE(r["ws"].starts_with("binary ") && std::regex_match(r["ws"].substr(7), ITEM))
      << r["ws"];
  const e2e::Outcome end = stop(service_);
  EXPECT_EQ(end.err, "");
}

TEST_F(Browser, WithoutTheModeAPageOfAnotherOriginIsRefused) {
  std::map<std::string, std::string> r = visit(false);
  EXPECT_EQ(r["list"], "failed TypeError");
  EXPECT_EQ(r["probe"], "failed TypeError");
  EXPECT_EQ(r["ws"], "refused");
  // The same stream opens for a client that names no origin.
  {
    tarnwick::api::rest::testing::WsClient plain(port_, listen_);
    EXPECT_TRUE(plain.is_open()) << plain.failure();
    const auto msg = plain.read(std::chrono::seconds(10));
    EXPECT_TRUE(msg && std::regex_match(msg->text, ITEM)) << (msg ? msg->text : "no item");
  }
  const e2e::Outcome end = stop(service_);
  EXPECT_EQ(end.err, "");
}

}  // namespace
}  // namespace browser_test

#pragma GCC diagnostic pop
