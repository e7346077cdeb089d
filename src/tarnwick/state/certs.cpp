#include "tarnwick/state/devices.h"
#include "tarnwick/state/registry_tx.h"
#include "tarnwick/state/trace_target.h"
#include "tarnwick/state/uuid7.h"
#include "trace/trace.h"

namespace tarnwick::state {

tls::CertificateAuthority Devices::check_create_certs() const {
  std::optional<tls::CertificateAuthority> ca;
  bool generated = false;
  {
    RegistryTx write(keyspace_);
    if (auto newest = tables_.certificates.last(write.tx())) {
      ca = tls::load_ca(newest->second.ca_cert, newest->second.cert_key);
    }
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
