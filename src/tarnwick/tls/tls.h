#pragma once
// The service's own certificate authority and the server certificates it signs for the TLS
// listeners. Pure functions on OpenSSL objects: storing the CA is the registry's business.

#include <openssl/types.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tls {

struct X509Free {
  void operator()(X509* cert) const noexcept;
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The CA as the service uses it: the PEM text that clients are given to trust, that certificate
// parsed (the issuer of every leaf) and its key pair.
struct CertificateAuthority {
  std::string cert_pem;
  X509Ptr cert;
  PkeyPtr key;
};

// Rebuilds the CA from its stored texts: a PEM certificate and a PEM PKCS#8 private key. Returns
// nothing, and leaves no OpenSSL error behind, when the record can't serve as the CA: either text
// is no readable PEM of its kind, the certificate is not a self-issued CA allowed to sign
// certificates, the key is not Ed25519, ECDSA P-256, ECDSA P-384 or RSA of 2048 bits or more, or
// the key does not belong to the certificate.
std::optional<CertificateAuthority> load_ca(std::string_view cert_pem, std::string_view key_pem);

// A new CA: "Tarnwick Local CA" of "Fenrow GmbH", ECDSA P-256 with SHA-256, valid from 1975 to
// 4096. `key_pem` is its private key as PEM PKCS#8, to be stored beside `ca.cert_pem`. A failure
// of OpenSSL here is a fatal stop.
struct GeneratedCa {
  CertificateAuthority ca;
  std::string key_pem;
};
GeneratedCa generate_ca();

// A server certificate for `common_name` and exactly the given IP addresses, with a new ECDSA
// P-256 key, signed by `ca`: certificate DER and PKCS#8 key DER. A failure is a fatal stop.
struct LeafCert {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;
};
LeafCert generate_leaf_cert(std::string_view common_name,
                            std::span<const boost::asio::ip::address> subject_alt_names,
                            const CertificateAuthority& ca);

}  // namespace tarnwick::tls
