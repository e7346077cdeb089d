// The README's examples, run as a reader runs them: every ```sh block of the README, in order, in
// one shell with a fresh HOME, against the service that its first block starts (the built binary,
// with the configuration and the flags written there, on the default ports). They run pasted all
// at once, right as the service starts, and again once the devices have logged and published a
// while. Each block must succeed and print what the README says it prints; a block added without
// a check here fails.

// GCC 12 warns about std::function members inside std::regex that it cannot see initialised
// (at -O1 with the sanitizers): a known false positive of the library's regex code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "operator.h"
#include "rest/rest_fixture.h"

namespace e2e::readme {
namespace {

using nlohmann::json;

// The README of this checkout, named relative to the test binary like the service binary.
fs::path readme_path() {
  return (fs::canonical("/proc/self/exe").parent_path() / TARNWICK_SOURCE_FROM_TEST / "README.md")
      .lexically_normal();
}

struct Example {
  std::string name;
  std::string code;
};

// Every fenced sh block, named by the marker line right above its fence. A block without one is
// a failure: it would never run.
std::vector<Example> examples_of(const std::string& readme) {
  static const std::regex marker(R"(^<!-- readme-example: ([a-z-]+) -->$)");
  std::vector<Example> examples;
  std::istringstream lines(readme);
  std::string line, previous;
  for (int number = 1; std::getline(lines, line); ++number, previous = line) {
    if (line != "```sh") continue;
    std::smatch m;
    Example example;
    if (std::regex_match(previous, m, marker)) {
      example.name = m[1];
    } else {
      ADD_FAILURE() << "README.md:" << number << ": a ```sh block without a readme-example marker";
    }
    while (std::getline(lines, line) && line != "```") example.code += line + "\n";
    ++number;
    examples.push_back(std::move(example));
  }
  return examples;
}

// The values of a text of JSON values written one after another, as curl prints several replies.
std::vector<json> json_values(const std::string& text) {
  std::vector<json> values;
  std::istringstream in(text);
  try {
    while ((in >> std::ws).peek() != std::char_traits<char>::eof()) {
      json value;
      in >> value;
      values.push_back(std::move(value));
    }
  } catch (const json::exception& e) {
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << text;
  }
  return values;
}

bool is_uuid(const json& v) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return v.is_string() && std::regex_match(v.get<std::string>(), uuid);
}

// A history reply: records of an id and a message, their ids running the given way; at least
// `at_least` of them.
void expect_history(const json& reply, std::size_t at_least, bool oldest_first,
                    bool (*message_ok)(const json&)) {
  ASSERT_TRUE(reply.is_array()) << reply;
  EXPECT_GE(reply.size(), at_least) << reply;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const json& item = reply[i];
    ASSERT_TRUE(item.is_object() && item.size() == 2 && item.contains("uuidv7") &&
                item.contains("msg"))
        << item;
    ASSERT_TRUE(is_uuid(item["uuidv7"])) << item;
    EXPECT_TRUE(message_ok(item["msg"])) << item;
    if (i == 0) continue;
    const std::string before = reply[i - 1]["uuidv7"], now = item["uuidv7"];
    EXPECT_EQ(before < now, oldest_first) << reply;
  }
}

// Run right as the service starts, the history may hold little yet; once the devices have logged
// and published a while, enough to show the order of its replies.
enum class History { Young, Settled };

void check_socket(const std::string& out, History) {
  // The frame as it came: COBS code byte, flags, the device list's response key, sequence number
  // 1, two devices, ..., the frame's end.
  static const std::regex frame("[0-9a-f]{2} c0 d3 5c ca d4 9f 68 6f d6 01 02( [0-9a-f]{2})+ 00");
  ASSERT_TRUE(std::regex_match(out, frame)) << out;
  std::string bytes;
  for (std::size_t at = 0; at + 2 <= out.size(); at += 3) {
    bytes += static_cast<char>(std::stoi(out.substr(at, 2), nullptr, 16));
  }
  EXPECT_NE(bytes.find("Simulator"), std::string::npos) << out;
  EXPECT_NE(bytes.find("InterfaceTester"), std::string::npos) << out;
}

void check_devices(const std::string& out, History) {
  const std::vector<json> replies = json_values(out);
  ASSERT_EQ(replies.size(), 1u) << out;
  const json& list = replies[0];
  ASSERT_TRUE(list.is_array() && list.size() == 2) << out;
  std::vector<std::string> makers;
  for (const json& device : list) {
    std::vector<std::string> fields;
    for (const auto& [name, _] : device.items()) fields.push_back(name);
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, (std::vector<std::string>{"is_connected", "manufacturer", "name", "product",
                                                "serial"}));
    EXPECT_EQ(device.value("is_connected", false), true) << device;
    makers.push_back(device.value("manufacturer", ""));
  }
  std::sort(makers.begin(), makers.end());
  EXPECT_EQ(makers, (std::vector<std::string>{"InterfaceTester", "Simulator"}));
}

void check_schemas(const std::string& out, History) {
  const std::vector<json> replies = json_values(out);
  ASSERT_EQ(replies.size(), 1u) << out;
  const json& report = replies[0];
  for (const char* part : {"types", "topics_in", "topics_out", "endpoints"}) {
    EXPECT_TRUE(report.contains(part)) << part;
  }
  // The key the history example names.
  const json topics = report.value("topics_out", json::array());
  EXPECT_TRUE(std::any_of(topics.begin(), topics.end(), [](const json& t) {
    return t.value("path", "") == "simulator/temperature" &&
           t.value("key", "") == "583A352440D70716";
  })) << topics;
}

void check_history(const std::string& out, History history) {
  const std::vector<json> replies = json_values(out);
  ASSERT_EQ(replies.size(), 3u) << out;
  const auto line = [](const json& msg) { return msg.is_string(); };
  const auto reading = [](const json& msg) {
    return msg.is_object() && msg.size() == 1 && msg.contains("temp") && msg["temp"].is_number();
  };
  const bool settled = history == History::Settled;
  expect_history(replies[0], settled ? 1 : 0, true, line);
  // A range After its anchor runs newest first (two lines at least were recorded first).
  expect_history(replies[1], settled ? 2 : 0, false, line);
  expect_history(replies[2], settled ? 1 : 0, true, reading);
}

void check_proxy(const std::string& out, History) {
  const std::vector<json> replies = json_values(out);
  ASSERT_EQ(replies.size(), 1u) << out;
  EXPECT_EQ(replies[0], json::parse(R"({"resp_key":"C95C6A5A9862BABD","seq_no":1,"body":false})"));
}

struct Check {
  std::string name;
  void (*check)(const std::string& out, History history);
};

// The README's blocks after the one that starts the service, in their order there.
const std::vector<Check> CHECKS = {{"socket", check_socket},
                                   {"devices", check_devices},
                                   {"schemas", check_schemas},
                                   {"history", check_history},
                                   {"proxy", check_proxy}};

class Readme : public Operator {
 protected:
  Readme() { default_ports_ = true; }

  // A failed assertion leaves the test early: the service it started must not outlive it.
  void TearDown() override {
    if (service_ > 0) stop(service_);
  }

  // Runs a bash script as a reader's shell would: HOME as the service's, the system's PATH, and
  // nothing else. Ends it after two minutes.
  Outcome shell(const std::string& script) {
    const fs::path file = root_ / "example.sh";
    testkit::write_file(file, script);
    const fs::path out = root_ / "example.out", err = root_ / "example.err";
    const pid_t pid =
        spawn_in_session({"/bin/bash", file.string()},
                         {"HOME=" + home_.string(), "PATH=/usr/local/bin:/usr/bin:/bin"}, out, err);
    Outcome outcome;
    if (pid < 0) return outcome;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the examples did not end within two minutes";
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = testkit::read_all(out);
    outcome.err = testkit::read_all(err);
    return outcome;
  }

  // Runs the service block's shell lines up to its `build/tarnwick ... &` line, then starts the
  // service with that line's arguments here, so that the test can stop it. The lines after it are
  // left in `rest`, for the shell that runs the examples.
  pid_t start_as_written(const std::string& block, std::string& rest) {
    static const std::regex start_line(R"(build/tarnwick ((?:[a-z0-9-]+ )+)&)");
    std::string before;
    std::vector<std::string> args;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!args.empty()) {
        rest += line + "\n";
      } else if (std::regex_match(line, m, start_line)) {
        std::istringstream words(m[1]);
        for (std::string word; words >> word;) args.push_back(word);
      } else {
        before += line + "\n";
      }
    }
    EXPECT_FALSE(args.empty()) << "no `build/tarnwick ... &` line in:\n" << block;
    const Outcome prepared = shell("set -euo pipefail\n" + before);
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    return start(args);
  }

  // Runs the examples in one shell, as a reader pastes them (later blocks use the variables that
  // earlier ones set), and checks what each printed. A marker line before each block splits the
  // output (curl ends its output without a line break).
  void run_examples(const std::string& script, History history) {
    const Outcome ran = shell(script + "printf '\\n@@ end\\n'\n");
    EXPECT_EQ(ran.status, 0) << "an example failed (the last one that began is the last below):\n"
                             << ran.out << ran.err;
    std::map<std::string, std::string> out_of;
    std::string* current = nullptr;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("@@ ")) {
        current = &out_of[line.substr(3)];
      } else if (current != nullptr) {
        *current += line + "\n";
      }
    }
    ASSERT_TRUE(out_of.contains("end")) << ran.out << ran.err;
    for (const Check& c : CHECKS) {
      SCOPED_TRACE("README example " + c.name);
      std::string& out = out_of[c.name];
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      c.check(out, history);
    }
  }

  pid_t service_ = -1;

  // What the examples read is there: both devices connected, two log lines (so that their order
  // shows) and a reading recorded.
  bool ready(pid_t pid) {
    const std::string ca = (data_dir() / "ca-cert.pem").string();
    const std::string api = "https://127.0.0.1:4444/api/devices";
    return wait_until(pid, [&] {
      const json list = json::parse(rest::curl({"--cacert", ca, api}).body, nullptr, false);
      if (!list.is_array() || list.size() != 2) return false;
      std::string sim;
      for (const json& d : list) {
        if (d.value("is_connected", false) != true) return false;
        if (d.value("manufacturer", "") == "Simulator") sim = d.value("serial", "");
      }
      const std::string logs = rest::curl({"--cacert", ca, api + "/" + sim + "/logs?count=2"}).body;
      const std::string readings = rest::curl({"--cacert", ca,
                                               api + "/" + sim +
                                                   "/topics?path=simulator/temperature"
                                                   "&key=583A352440D70716&count=1"})
                                       .body;
      return count_of(logs, "uuidv7") == 2 && readings.starts_with("[{");
    });
  }
};

TEST_F(Readme, ExamplesRunAsWrittenAgainstTheServiceTheyDescribe) {
  const std::vector<Example> examples = examples_of(testkit::read_all(readme_path()));
  std::vector<std::string> names, expected{"service"};
  for (const Example& e : examples) names.push_back(e.name);
  for (const Check& c : CHECKS) expected.push_back(c.name);
  ASSERT_EQ(names, expected) << "each example of the README needs a check here, in its order";

  std::string script = "set -euo pipefail\n";
  service_ = start_as_written(examples[0].code, script);
  for (std::size_t i = 1; i < examples.size(); ++i) {
    script += "printf '\\n@@ %s\\n' " + examples[i].name + "\n" + examples[i].code;
  }
  {
    SCOPED_TRACE("pasted all at once as the service starts");
    run_examples(script, History::Young);
  }
  ASSERT_TRUE(ready(service_)) << testkit::read_all(out_file()) << testkit::read_all(err_file());
  SCOPED_TRACE("run again once the devices have logged and published");
  run_examples(script, History::Settled);
}

}  // namespace
}  // namespace e2e::readme

#pragma GCC diagnostic pop
