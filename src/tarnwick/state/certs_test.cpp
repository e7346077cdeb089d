// The CA kept in the registry: made once, loaded afterwards, replaced (never deleted) when the
// newest stored record can no longer serve.
#include <gtest/gtest.h>

#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/uuid7.h"
#include "testkit/files.h"
#include "trace/testing.h"

namespace tarnwick::state {
namespace {

using testkit::TempDir;

// Every test gets its own directory and database, so each begins with no stored certificate. `dir`
// is declared before `devices` and so is destroyed after it.
class Certs : public ::testing::Test {
 protected:
  // The events check_create_certs raised, as "<message>" lines.
  std::vector<std::string> call(tls::CertificateAuthority& out) {
    auto recording = std::make_shared<trace::testing::Recording>();
    {
      // The subscriber lives only for the inner block, so nothing but the one call is recorded.
      // The recording is shared with the layer and can still be read once the subscriber has gone.
      trace::testing::ScopedSubscriber subscriber(
          trace::Subscriber().with(std::make_unique<trace::testing::RecordingLayer>(recording)));
      out = devices->check_create_certs();
    }
    return recording->take();
  }
  std::vector<state_types::Certificates> stored() const {
    std::vector<state_types::Certificates> out;
    // The tests index this list by age, which relies on rows coming in key order and on version 7
    // ids sorting by creation time.
    for (auto& [id, record] : devices->tables().certificates.all()) out.push_back(record);
    return out;
  }

  TempDir dir;
  std::shared_ptr<Devices> devices =
      Devices::open(dir.path() / "db", config::StorageLimits{}, config::BridgePolicy{});
};

const std::string GENERATED =
    "event INFO tarnwick::state parent=- message=Debug:Generated new CA certificate";
const std::string LOADED =
    "event INFO tarnwick::state parent=- message=Debug:Loaded CA certificate";

TEST_F(Certs, MadeOnceThenLoadedUnchanged) {
  tls::CertificateAuthority first;
  EXPECT_EQ(call(first), std::vector<std::string>{GENERATED});
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].ca_cert, first.cert_pem);
  EXPECT_NE(stored()[0].cert_key.find("BEGIN PRIVATE KEY"), std::string::npos);

  tls::CertificateAuthority second;
  EXPECT_EQ(call(second), std::vector<std::string>{LOADED});
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(second.cert_pem, first.cert_pem);
}

TEST_F(Certs, AnUnusableNewestRecordIsReplacedAndKept) {
  tls::CertificateAuthority first;
  call(first);
  // The certificate is good but the key does not parse, so loading this record yields no CA and a
  // new one has to be made.
  const state_types::Certificates broken{.ca_cert = first.cert_pem, .cert_key = "not a key"};
  {
    // The block ends this transaction before check_create_certs opens a write transaction of its
    // own.
    RegistryTx write(devices->keyspace());
    devices->tables().certificates.insert(write.tx(), new_uuid_v7(), broken);
    std::move(write).commit();
  }
  tls::CertificateAuthority replaced;
  EXPECT_EQ(call(replaced), std::vector<std::string>{GENERATED});
  const auto records = stored();
  // The good record at index 0 is not fallen back on, as only the newest one is ever tried.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], broken);
  EXPECT_EQ(records[2].ca_cert, replaced.cert_pem);
  EXPECT_NE(replaced.cert_pem, first.cert_pem);

  tls::CertificateAuthority again;
  EXPECT_EQ(call(again), std::vector<std::string>{LOADED});
  EXPECT_EQ(again.cert_pem, replaced.cert_pem);
}

}  // namespace
}  // namespace tarnwick::state
