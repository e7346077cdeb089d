#pragma once
// A REST client for the end-to-end tests: curl over loopback against a headless service with a
// simulator and an interface tester, the replies split into status, headers in order and body.

#include <strings.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "operator.h"

namespace e2e::rest {

namespace fs = std::filesystem;
using testkit::read_all;

struct Response {
  std::string status_line;
  unsigned status = 0;
  // As sent, without content-length and connection.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// curl -i with the given arguments; the reply split into its parts.
inline Response curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -S -i --max-time 20";
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  Response r;
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.body = out.substr(end + 4);
  std::string head = out.substr(0, end);
  std::size_t at = head.find("\r\n");
  r.status_line = head.substr(0, at);
  while (r.status_line.ends_with(' ')) r.status_line.pop_back();
  const std::size_t sp = r.status_line.find(' ');
  if (sp != std::string::npos) r.status = std::stoul(r.status_line.substr(sp + 1, 3));
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next - (at + 2));
    at = next;
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // What the protocol layer sends of itself.
    if (strcasecmp(name.c_str(), "content-length") == 0) continue;
    if (strcasecmp(name.c_str(), "connection") == 0) continue;
    r.headers.emplace_back(name, line.substr(colon + 2));
  }
  return r;
}

inline std::string error_body(const std::string& id, const std::string& message) {
  return "{\n  \"request_id\": \"" + id + "\",\n  \"message\": \"" + message + "\"\n}";
}

class RestApi : public Operator {
 protected:
  // Starts the service with the REST API in `security`, and waits until both devices are listed
  // as connected.
  pid_t start_service(const char* security, bool decors = false) {
    port_ = free_port();
    tls_ = std::string(security) == "tls-self-signed";
    std::string config = free_ports_config() + "[apis.http]\nsecurity = \"" + security +
                         "\"\nlistener.local-only = { port = " + std::to_string(port_) + " }\n";
    if (decors) config += "[experimental]\nunsafe-inhibit-cors = true\n";
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    testkit::write_file(default_file(), config);
    const pid_t pid = start({"--headless", "--simulator-devices", "1", "--interface-testers", "1"},
                            {{"NO_COLOR", "1"}});
    const bool up = wait_until(pid, [&] {
      const Response r = get("/api/devices");
      return r.status == 200 && count_of(r.body, "\"is_connected\":true") == 2;
    });
    EXPECT_TRUE(up) << read_all(out_file()) << read_all(err_file());
    return pid;
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  Response get(const std::string& path, std::vector<std::string> args = {}) {
    if (tls_) {
      args.push_back("--cacert");
      args.push_back((data_dir() / "ca-cert.pem").string());
    }
    args.push_back(url(path));
    return curl(args);
  }

  // A POST of `body` with the given content type (none when empty).
  Response post(const std::string& path, const std::string& body,
                const std::string& content_type = "application/json",
                std::vector<std::string> args = {}) {
    args.insert(args.end(), {"-X", "POST", "--data-binary", body, "-H",
                             "Content-Type:" + (content_type.empty() ? "" : " " + content_type)});
    return get(path, std::move(args));
  }

  // The serial text of the device listed with this manufacturer.
  std::string serial_of(const std::string& body, const std::string& manufacturer) {
    const std::regex entry("\\{\"serial\":\"([0-9A-F]{16})\",[^}]*\"manufacturer\":\"" +
                           manufacturer + "\"");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(body, m, entry)) << body;
    return m.size() > 1 ? m[1].str() : "";
  }

  // The key text of the simulator's temperature topic, as the device's schema report lists it.
  std::string temperature_key(const std::string& sim) {
    const std::string schemas = get("/api/devices/" + sim + "/schemas").body;
    const std::regex topic("\"path\":\"simulator/temperature\",\"key\":\"([0-9A-F]{16})\"");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(schemas, m, topic)) << schemas;
    return m.size() > 1 ? m[1].str() : "";
  }

  void expect_error(const Response& r, unsigned status, const std::string& message,
                    bool cross_origin = false) {
    EXPECT_EQ(r.status, status) << r.status_line << r.body;
    const std::string id = r.header("x-request-id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(r.body, error_body(id, message));
    std::vector<std::string> want{"content-type", "x-request-id"};
    if (cross_origin) want.insert(want.begin(), "Access-Control-Allow-Origin");
    EXPECT_EQ(r.names(), want) << message;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }

  struct ErrorCase {
    std::vector<std::string> args;  // more curl arguments
    std::string path;
    unsigned status;
    std::string message;
  };
  void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(c.path);
      expect_error(get(c.path, c.args), c.status, c.message);
    }
  }

  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace e2e::rest
