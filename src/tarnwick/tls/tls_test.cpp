#include "tarnwick/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>

namespace tarnwick::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::make_address;

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;

// Every CA made here is the same expensive key generation: share them across tests.
const GeneratedCa& ca_one() {
  static const GeneratedCa ca = generate_ca();
  return ca;
}
const GeneratedCa& ca_two() {
  static const GeneratedCa ca = generate_ca();
  return ca;
}

std::vector<asio::ip::address> loopbacks() {
  return {make_address("127.0.0.1"), make_address("::1")};
}

X509Ptr cert_from_pem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr cert_from_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* next = der.data();
  return X509Ptr(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string name_text(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  return bio_text(bio.get());
}

std::string time_text(const ASN1_TIME* time) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                     static_cast<std::size_t>(ASN1_STRING_length(time)));
}

std::string octets(const ASN1_OCTET_STRING* string) {
  if (string == nullptr) return "(none)";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                     static_cast<std::size_t>(ASN1_STRING_length(string)));
}

std::string group_name(EVP_PKEY* key) {
  char name[64] = {};
  std::size_t length = 0;
  EVP_PKEY_get_group_name(key, name, sizeof name, &length);
  return name;
}

std::string pkcs8_pem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  Bio bio(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0,
                                nullptr, nullptr);
  return bio_text(bio.get());
}

// A certificate for "Test CA" signed by `key`, made with OpenSSL's own configuration strings so
// that it shares nothing with the code under test.
struct CertSpec {
  const char* basic_constraints = "critical,CA:TRUE";
  const char* key_usage = "critical,keyCertSign,cRLSign";
  const char* issuer_cn = "Test CA";
};
std::string self_signed_pem(EVP_PKEY* key, const CertSpec& spec = {}) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  auto set_cn = [](X509_NAME* name, const char* cn) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  };
  set_cn(X509_get_subject_name(cert.get()), "Test CA");
  set_cn(X509_get_issuer_name(cert.get()), spec.issuer_cn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, spec.basic_constraints},
        std::pair{NID_key_usage, spec.key_usage}, std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  const int id = EVP_PKEY_get_base_id(key);
  const bool hashes_itself = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
  EXPECT_GT(X509_sign(cert.get(), key, hashes_itself ? nullptr : EVP_sha256()), 0);
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

// X509_V_OK when `leaf` verifies with the certificate of `ca_pem` as the only trust anchor and
// names `ip`; otherwise OpenSSL's verification error.
int verify_leaf(const std::vector<std::uint8_t>& leaf_der, std::string_view ca_pem,
                const char* ip) {
  const X509Ptr leaf = cert_from_der(leaf_der);
  const X509Ptr anchor = cert_from_pem(ca_pem);
  Store store(X509_STORE_new());
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!leaf || !anchor || X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), ip) != 1) {
    return -1;
  }
  return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

TEST(Tls, NewCaHasTheFixedParameters) {
  const GeneratedCa& generated = ca_one();
  const X509Ptr cert = cert_from_pem(generated.ca.cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(name_text(X509_get_subject_name(cert.get())),
            "CN = Tarnwick Local CA, O = Fenrow GmbH");
  EXPECT_EQ(name_text(X509_get_issuer_name(cert.get())),
            name_text(X509_get_subject_name(cert.get())));
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  int critical = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, Freer<BASIC_CONSTRAINTS_free>> constraints(
      static_cast<BASIC_CONSTRAINTS*>(
          X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr)));
  ASSERT_TRUE(constraints);
  EXPECT_TRUE(constraints->ca);
  EXPECT_EQ(constraints->pathlen, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN);

  EXPECT_EQ(group_name(X509_get0_pubkey(cert.get())), "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "40960101000000Z");

  EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(cert.get())), V_ASN1_INTEGER);  // positive
  EXPECT_EQ(octets(X509_get0_authority_key_id(cert.get())),
            octets(X509_get0_subject_key_id(cert.get())));
  EXPECT_NE(octets(X509_get0_subject_key_id(cert.get())), "(none)");

  EXPECT_TRUE(generated.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(EVP_PKEY_eq(generated.ca.key.get(), X509_get0_pubkey(cert.get())), 1);

  const X509Ptr other = cert_from_pem(ca_two().ca.cert_pem);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(other.get())), 0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), X509_get0_pubkey(other.get())), 1);
}

TEST(Tls, LeafHasTheFixedParameters) {
  const CertificateAuthority& ca = ca_one().ca;
  const std::vector<std::vector<asio::ip::address>> san_lists = {
      loopbacks(), {make_address("10.1.2.3")}, {}};
  for (const auto& sans : san_lists) {
    const LeafCert leaf = generate_leaf_cert("Tarnwick SDK API", sans, ca);
    const X509Ptr cert = cert_from_der(leaf.cert_der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(name_text(X509_get_subject_name(cert.get())), "CN = Tarnwick SDK API");
    EXPECT_EQ(name_text(X509_get_issuer_name(cert.get())),
              "CN = Tarnwick Local CA, O = Fenrow GmbH");

    std::vector<std::string> expected_sans;
    for (const auto& address : sans) {
      const auto bytes =
          address.is_v4()
              ? std::string(reinterpret_cast<const char*>(address.to_v4().to_bytes().data()), 4)
              : std::string(reinterpret_cast<const char*>(address.to_v6().to_bytes().data()), 16);
      expected_sans.push_back(bytes);
    }
    std::vector<std::string> got_sans;
    std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      ASSERT_EQ(name->type, GEN_IPADD);
      got_sans.push_back(octets(name->d.iPAddress));
    }
    EXPECT_EQ(got_sans, expected_sans);
    // No addresses, no extension: an empty one is invalid DER.
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1) >= 0, !sans.empty());

    EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);
    EXPECT_EQ(X509_get_key_usage(cert.get()), KU_DIGITAL_SIGNATURE);
    EXPECT_EQ(octets(X509_get0_authority_key_id(cert.get())),
              octets(X509_get0_subject_key_id(ca.cert.get())));
    EXPECT_EQ(group_name(X509_get0_pubkey(cert.get())), "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
    EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "750101000000Z");
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "40960101000000Z");

    // The key is PKCS#8 DER and belongs to the certificate.
    const unsigned char* next = leaf.key_der.data();
    const Pkcs8 pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &next, static_cast<long>(leaf.key_der.size())));
    ASSERT_TRUE(pkcs8);
    const PkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
    EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())), 1);
  }
}

TEST(Tls, LeafVerifiesAgainstTheCaPemForItsAddressesOnly) {
  const LeafCert leaf = generate_leaf_cert("Tarnwick SDK API", loopbacks(), ca_one().ca);
  struct Case {
    std::string_view ca_pem;
    const char* ip;
    int expected;
  };
  const Case cases[] = {
      {ca_one().ca.cert_pem, "127.0.0.1", X509_V_OK},
      {ca_one().ca.cert_pem, "::1", X509_V_OK},
      {ca_one().ca.cert_pem, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {ca_two().ca.cert_pem, "127.0.0.1", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_leaf(leaf.cert_der, c.ca_pem, c.ip), c.expected) << c.ip;
  }
}

// Both ends of a TLS handshake over loopback: the server with the leaf pair, the client trusting
// only `trusted_pem` and checking `checked_ip`. True when both ends complete it.
bool handshake(const LeafCert& leaf, std::string_view trusted_pem, const std::string& checked_ip) {
  asio::io_context io;
  ssl::context server_ctx(ssl::context::tls_server);
  server_ctx.use_certificate(asio::buffer(leaf.cert_der), ssl::context::asn1);
  server_ctx.use_private_key(asio::buffer(leaf.key_der), ssl::context::asn1);
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.add_certificate_authority(asio::buffer(trusted_pem));
  client_ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<asio::ip::tcp::socket> server_stream(io, server_ctx);
  ssl::stream<asio::ip::tcp::socket> client(io, client_ctx);
  client.set_verify_callback(ssl::host_name_verification(checked_ip));
  asio::ip::tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});

  boost::system::error_code server_error;
  std::thread server([&] {
    acceptor.accept(server_stream.lowest_layer(), server_error);
    if (!server_error) server_stream.handshake(ssl::stream_base::server, server_error);
  });
  boost::system::error_code client_error;
  client.lowest_layer().connect(acceptor.local_endpoint(), client_error);
  if (!client_error) client.handshake(ssl::stream_base::client, client_error);
  // A refusing client may leave the server waiting for more: closing ends its handshake.
  if (client_error) client.lowest_layer().close();
  server.join();
  return !client_error && !server_error;
}

TEST(Tls, HandshakeSucceedsOnlyWithTheCaAndTheRightAddress) {
  const LeafCert leaf = generate_leaf_cert("Tarnwick SDK API", loopbacks(), ca_one().ca);
  struct Case {
    std::string_view trusted_pem;
    std::string ip;
    bool succeeds;
  };
  const Case cases[] = {
      {ca_one().ca.cert_pem, "127.0.0.1", true},
      {ca_one().ca.cert_pem, "127.0.0.2", false},
      {ca_two().ca.cert_pem, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshake(leaf, c.trusted_pem, c.ip), c.succeeds) << c.ip;
  }
}

TEST(Tls, LoadCaGivesBackTheGeneratedCa) {
  const GeneratedCa& generated = ca_one();
  const auto loaded = load_ca(generated.ca.cert_pem, generated.key_pem);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cert_pem, generated.ca.cert_pem);
  EXPECT_EQ(X509_cmp(loaded->cert.get(), generated.ca.cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(loaded->key.get(), generated.ca.key.get()), 1);
  const LeafCert leaf = generate_leaf_cert("Tarnwick REST API", loopbacks(), *loaded);
  EXPECT_EQ(verify_leaf(leaf.cert_der, generated.ca.cert_pem, "::1"), X509_V_OK);
}

TEST(Tls, UnusableRecordsGiveNothing) {
  const GeneratedCa& one = ca_one();
  const GeneratedCa& two = ca_two();
  const PkeyPtr key(EVP_EC_gen("P-256"));
  const std::string key_pem = pkcs8_pem(key.get());
  struct Case {
    const char* what;
    std::string cert_pem;
    std::string key_pem;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"not PEM", "hello", one.key_pem},
      {"certificate truncated", one.ca.cert_pem.substr(0, one.ca.cert_pem.size() / 2), one.key_pem},
      {"key truncated", one.ca.cert_pem, one.key_pem.substr(0, one.key_pem.size() / 2)},
      {"certificate body not DER",
       "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n", one.key_pem},
      {"texts swapped", one.key_pem, one.ca.cert_pem},
      {"key of another CA", one.ca.cert_pem, two.key_pem},
      {"encrypted key", one.ca.cert_pem, pkcs8_pem(one.ca.key.get(), EVP_aes_128_cbc())},
      {"not a CA", self_signed_pem(key.get(), {.basic_constraints = "CA:FALSE"}), key_pem},
      {"may not sign certificates",
       self_signed_pem(key.get(), {.key_usage = "critical,digitalSignature"}), key_pem},
      {"not self-issued", self_signed_pem(key.get(), {.issuer_cn = "Someone Else"}), key_pem},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(load_ca(c.cert_pem, c.key_pem)) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
  }
  // The table's own fixture is sound: with the defaults the same key gives a usable CA.
  EXPECT_TRUE(load_ca(self_signed_pem(key.get()), key_pem));
}

TEST(Tls, CaKeysOfTheAcceptedKindsSignLeaves) {
  struct Case {
    const char* kind;
    PkeyPtr key;
    int signature_nid;  // NID_undef: the kind is refused
  };
  Case cases[] = {
      {"Ed25519", PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), NID_ED25519},
      {"P-256", PkeyPtr(EVP_EC_gen("P-256")), NID_ecdsa_with_SHA256},
      {"P-384", PkeyPtr(EVP_EC_gen("P-384")), NID_ecdsa_with_SHA384},
      {"RSA 2048", PkeyPtr(EVP_RSA_gen(2048)), NID_sha256WithRSAEncryption},
      {"P-521", PkeyPtr(EVP_EC_gen("P-521")), NID_undef},
      {"Ed448", PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")), NID_undef},
      {"RSA 1024", PkeyPtr(EVP_RSA_gen(1024)), NID_undef},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.key) << c.kind;
    const std::string cert_pem = self_signed_pem(c.key.get());
    const auto ca = load_ca(cert_pem, pkcs8_pem(c.key.get()));
    ASSERT_EQ(ca.has_value(), c.signature_nid != NID_undef) << c.kind;
    if (!ca) continue;
    const LeafCert leaf = generate_leaf_cert("Tarnwick SDK API", loopbacks(), *ca);
    EXPECT_EQ(X509_get_signature_nid(cert_from_der(leaf.cert_der).get()), c.signature_nid)
        << c.kind;
    EXPECT_EQ(verify_leaf(leaf.cert_der, cert_pem, "127.0.0.1"), X509_V_OK) << c.kind;
  }
}

}  // namespace
}  // namespace tarnwick::tls
