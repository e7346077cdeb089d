#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/trace_target.h"
#include "tarnwick/state/uuid7.h"
#include "trace/trace.h"

namespace tarnwick::state {

tls::CertificateAuthority Devices::check_create_certs() const {
  const auto stored = [this](const auto& tx) -> std::optional<tls::CertificateAuthority> {
    auto newest = tables_.certificates.last(tx);
    if (!newest) return std::nullopt;
    return tls::load_ca(newest->second.ca_cert, newest->second.cert_key);
  };
  // Read first: at every start but the first the stored CA serves, and a read waits neither for
  // the writer nor for a database that makes room for writes.
  std::optional<tls::CertificateAuthority> ca = stored(keyspace_.read_tx());
  bool generated = false;
  if (!ca) {
    RegistryTx write(keyspace_);
    // Again in the one write transaction, so that two callers cannot both make a CA.
    ca = stored(write.tx());
    if (!ca) {
      tls::GeneratedCa fresh = tls::generate_ca();
      tables_.certificates.insert(write.tx(), new_uuid_v7(),
                                  state_types::Certificates{.ca_cert = fresh.ca.cert_pem,
                                                            .cert_key = std::move(fresh.key_pem)});
      std::move(write).commit();
      ca = std::move(fresh.ca);
      generated = true;
    }
  }
  // Only now, with the transaction released: storing this event takes it.
  if (generated) {
    TRACE_INFO("Generated new CA certificate");
  } else {
    TRACE_INFO("Loaded CA certificate");
  }
  return std::move(*ca);
}

}  // namespace tarnwick::state
