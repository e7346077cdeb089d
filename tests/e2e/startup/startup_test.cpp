#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "operator.h"
#include "tarnwick/state/devices.h"
#include "tarnwick/tracing/record.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::read_file;

// The DER of the certificate's public key; empty when the text is no PEM certificate.
std::string public_key_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The stored history of the service's own tracing, one word per record: "start" for a start of
// run, the message for an event, the kind for anything else.
std::vector<std::string> history(const fs::path& db) {
  auto devices = tarnwick::state::Devices::open(db, tarnwick::config::StorageLimits{},
                                                tarnwick::config::BridgePolicy{});
  std::vector<std::string> out;
  for (const auto& [id, record] : devices->tables().tracing.all()) {
    if (std::holds_alternative<tarnwick::tracing::StartOfRun>(record)) {
      out.push_back("start");
    } else if (const auto* e = std::get_if<tarnwick::tracing::Event>(&record)) {
      const auto& message = e->event.fields.at("message");
      out.push_back(std::get<tarnwick::tracing::TraceValue::Debug>(message));
    } else {
      out.push_back("span record");
    }
  }
  return out;
}

class Startup : public e2e::Operator {
 protected:
  fs::path ca_file() const { return data_dir() / "ca-cert.pem"; }
};

TEST_F(Startup, HeadlessRunsKeepTheirCaAndRecordTheirStart) {
  const Outcome first = run({"--headless"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");  // the console shows only errors unless asked for more
  EXPECT_TRUE(fs::is_directory(data_dir() / "db"));
  const std::string key = public_key_of(read_file(ca_file()));
  EXPECT_FALSE(key.empty());

  fs::remove(ca_file());
  const Outcome second = run({"--headless"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(public_key_of(read_file(ca_file())), key);

  // Each run's history starts with its start record and the headless notice; what start-up did
  // before tracing was set up, such as making or loading the CA, is not in it.
  const auto records = history(data_dir() / "db");
  const std::vector<std::string> expected{"start", "Starting headless mode", "start",
                                          "Starting headless mode"};
  EXPECT_EQ(records, expected);
}

TEST_F(Startup, ConsoleFilterLetsInfoThrough) {
  const Outcome r = run({"--headless"}, {{"TARNWICK_LOG", "info"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" INFO tarnwick: Starting headless mode\n"), std::string::npos) << r.out;
}

TEST_F(Startup, UnwritableCaFileStopsAfterTheRegistryOpened) {
  fs::create_directories(ca_file());
  const Outcome r = run({"--headless"});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("CA certificate file"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(data_dir() / "db"));
  EXPECT_EQ(history(data_dir() / "db"), std::vector<std::string>{"start"});
}

}  // namespace
