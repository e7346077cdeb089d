/*
 * Builds and reloads the service's certificate authority with OpenSSL, and signs server
 * certificates with it. A stored record and a newly made CA both go through parse_ca, so the two
 * meet the same conditions before they are used. For a new certificate, new_certificate fills in
 * the basic fields, the add_ helpers attach extensions, and X509_sign comes last because the
 * signature covers what was set before it. The helpers report failure by a false, null or empty
 * result and leave the details in OpenSSL's error queue for the thread. The two generators turn
 * such a failure into a fatal stop, while load_ca empties the queue and returns nothing.
 */
#include "tarnwick/tls/tls.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <initializer_list>

#include "tarnwick/fatal.h"

namespace tarnwick::tls {

// The deleters are defined here so that the header gets by with the forward declarations in
// openssl/types.h.
void X509Free::operator()(X509* cert) const noexcept { X509_free(cert); }
void PkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

// The free function is a template argument, so the deleter holds no state and the owning pointer
// stays as small as a raw one.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* object) const noexcept {
    // A result is dropped here: BIO_free, for one, returns an int.
    Free(object);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;

using BioPtr = Owned<BIO, BIO_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using OctetStringPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BasicConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using AuthorityKeyIdPtr = Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;

// OPENSSL_free is a macro and has no address, so it needs this function around it to serve as a
// template argument of Owned.
void openssl_free(void* memory) { OPENSSL_free(memory); }

constexpr std::string_view CA_COMMON_NAME = "Tarnwick Local CA";
constexpr std::string_view CA_ORGANISATION = "Fenrow GmbH";
// RFC 5280 form: the years up to 2049 become UTCTime, the later ones GeneralizedTime.
constexpr const char* NOT_BEFORE = "19750101000000Z";
constexpr const char* NOT_AFTER = "40960101000000Z";
// Smaller RSA keys are refused by TLS clients at the usual security levels.
constexpr int MIN_RSA_BITS = 2048;

// Every error OpenSSL queued on this thread, oldest first; empties the queue.
std::string openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  // The queue can be empty after a failed step, since some checks fail without OpenSSL:
  // add_key_identifiers refuses an empty authority_id by itself.
  return text.empty() ? "no OpenSSL error reported" : text;
}

[[noreturn]] void fail(std::string_view step) { fatal_stop(step, openssl_errors()); }

// The DER of the first PEM section of `text` when it carries `label`.
std::optional<std::vector<std::uint8_t>> pem_section(std::string_view text,
                                                     std::string_view label) {
  // BIO_new_mem_buf takes an int, and a negative length makes it look for a terminating NUL, which
  // a string_view need not have. The bound keeps the cast below from going negative.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // The three buffers belong to the caller only after a successful read, so the owners are set up
  // after this check.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return std::nullopt;
  const Owned<char, openssl_free> name_owner(name);
  const Owned<char, openssl_free> header_owner(header);
  const Owned<unsigned char, openssl_free> data_owner(data);
  // A header means an encrypted or otherwise wrapped section: not ours.
  if (label != name || header[0] != '\0') return std::nullopt;
  // The bytes are copied because data_owner frees the buffer on return.
  return std::vector<std::uint8_t>(data, data + length);
}

// Parses one whole DER value; trailing bytes make it unreadable.
template <class T, T* (*D2i)(T**, const unsigned char**, long), auto Free>
Owned<T, Free> from_der(const std::vector<std::uint8_t>& der) {
  // The decoder moves `next` past what it consumed. If a value takes 100 bytes of a 101-byte
  // buffer, `next` stops one short of the end and the object is dropped.
  const unsigned char* next = der.data();
  Owned<T, Free> object(D2i(nullptr, &next, static_cast<long>(der.size())));
  if (object && next != der.data() + der.size()) object.reset();
  return object;
}

template <class T>
std::vector<std::uint8_t> to_der(int (*i2d)(const T*, unsigned char**), const T* object) {
  // The first call, with no buffer, only measures. The second writes and advances the pointer it
  // is given, hence the separate `next`. Failure gives an empty vector, which callers must test
  // for.
  const int length = i2d(object, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* next = der.data();
  if (i2d(object, &next) != length) return {};
  return der;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL and goes away with
  // the BIO, so the text is copied by length.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The digest to sign with `key`, null for Ed25519 (which hashes by itself); nothing when the key
// is of a kind the CA may not have.
std::optional<const EVP_MD*> signing_digest(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      // This is a filled optional holding a null pointer, not an empty one. Callers must test the
      // optional and not the digest, or Ed25519 keys would be refused.
      return nullptr;
    case EVP_PKEY_EC: {
      char group[64];
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return std::nullopt;
      // The group arrives under OpenSSL's short name, prime256v1 for a key made as "P-256". A name
      // that OBJ_sn2nid does not know gives NID_undef, which matches neither curve and is refused.
      const int nid = OBJ_sn2nid(group);
      if (nid == NID_X9_62_prime256v1) return EVP_sha256();
      if (nid == NID_secp384r1) return EVP_sha384();
      return std::nullopt;
    }
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key) < MIN_RSA_BITS) return std::nullopt;
      return EVP_sha256();
    default:
      return std::nullopt;
  }
}

std::optional<CertificateAuthority> parse_ca(std::string_view cert_pem, std::string_view key_pem) {
  const auto cert_der = pem_section(cert_pem, PEM_STRING_X509);
  if (!cert_der) return std::nullopt;
  auto cert = from_der<X509, d2i_X509, X509_free>(*cert_der);
  if (!cert) return std::nullopt;
  const std::uint32_t flags = X509_get_extension_flags(cert.get());
  // EXFLAG_CA comes from the certificate's extensions, so it counts only if these could be
  // decoded, which EXFLAG_INVALID would deny.
  if ((flags & EXFLAG_INVALID) != 0 || (flags & EXFLAG_CA) == 0) return std::nullopt;
  // Self-issued (names and key identifiers agree) and, when key usage is given, allowed to sign
  // certificates: otherwise clients that trust this PEM could not verify what it signs.
  if (X509_check_issued(cert.get(), cert.get()) != X509_V_OK) return std::nullopt;

  // The label must be exactly "PRIVATE KEY": an "EC PRIVATE KEY" or "ENCRYPTED PRIVATE KEY"
  // section is refused even if the key inside would suit.
  const auto key_der = pem_section(key_pem, PEM_STRING_PKCS8INF);
  if (!key_der) return std::nullopt;
  const auto pkcs8 =
      from_der<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(*key_der);
  if (!pkcs8) return std::nullopt;
  PkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  if (!key || !signing_digest(key.get())) return std::nullopt;
  // Compares the public halves. Keys of different types give a negative result, so the test is
  // against 1 and not for zero.
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) return std::nullopt;

  // The certificate changes hands through release() because Owned and X509Ptr have different
  // deleter types. The PEM is kept as it was given, not encoded anew.
  return CertificateAuthority{std::string(cert_pem), X509Ptr(cert.release()), std::move(key)};
}

// RFC 5280's first method: SHA-1 of the subject public key bits.
std::vector<std::uint8_t> public_key_id(const X509* cert) {
  // The certificate must already have its public key set. An empty result means failure, and
  // add_key_identifiers refuses it.
  std::vector<std::uint8_t> id(SHA_DIGEST_LENGTH);
  unsigned int length = 0;
  if (X509_pubkey_digest(cert, EVP_sha1(), id.data(), &length) != 1) return {};
  id.resize(length);
  return id;
}

// The key identifier a certificate issued by `issuer` names: the issuer's own subject key
// identifier when it has one, so that chains link up for CAs made elsewhere too.
std::vector<std::uint8_t> issuer_key_id(X509* issuer) {
  // The identifier found here still belongs to the issuer, so its bytes are copied out.
  if (const ASN1_OCTET_STRING* own = X509_get0_subject_key_id(issuer)) {
    const unsigned char* data = ASN1_STRING_get0_data(own);
    return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(own));
  }
  return public_key_id(issuer);
}

bool add_name_entry(X509_NAME* name, int nid, std::string_view value) {
  // Position -1 with set 0 appends the entry as a name component of its own, so the order of calls
  // is the order in the name. OpenSSL applies its length limits: a common name that is empty or
  // longer than 64 characters fails.
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool set_random_serial(X509* cert) {
  // Positive and at most 20 octets, as RFC 5280 asks.
  BignumPtr serial(BN_new());
  // With 159 bits and the top one set, the value lies between 2^158 and 2^159 - 1. It fills 20
  // octets and leaves the sign bit clear; a 160-bit value would need a leading zero octet, making
  // 21. The number is written into the certificate's own serial field, so the returned pointer is
  // not to be freed.
  return serial && BN_rand(serial.get(), 159, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool add_basic_constraints(X509* cert, bool ca) {
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return false;
  // 0xFF is how DER writes true. No path length is set, so the CA certificate states no limit on
  // the chain below it.
  constraints->ca = ca ? 0xFF : 0;
  return X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) ==
         1;
}

bool add_key_usage(X509* cert, std::initializer_list<int> bits) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) return false;
  // Bit 0 is the highest bit of the first octet. The CA's bits 0, 5 and 6 give 0x80 + 0x04 + 0x02
  // = 0x86, and a leaf's single bit 0 gives 0x80.
  for (const int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) return false;
  }
  return X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

// Copies the bytes, so a temporary array such as the one from to_bytes() may be passed. Null means
// failure.
OctetStringPtr octet_string(std::span<const std::uint8_t> bytes) {
  OctetStringPtr octets(ASN1_OCTET_STRING_new());
  if (octets &&
      ASN1_OCTET_STRING_set(octets.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
    octets.reset();
  }
  return octets;
}

// The public key must be in the certificate before this call, as the subject identifier is
// computed from it. The authority identifier is the caller's choice: the CA passes its own, a leaf
// passes its issuer's.
bool add_key_identifiers(X509* cert, std::span<const std::uint8_t> authority_id) {
  const auto subject_id = public_key_id(cert);
  auto subject_octets = octet_string(subject_id);
  AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
  if (subject_id.empty() || authority_id.empty() || !subject_octets || !authority) return false;
  // From here the octet string belongs to `authority` and is freed with it.
  authority->keyid = octet_string(authority_id).release();
  return authority->keyid != nullptr &&
         X509_add1_ext_i2d(cert, NID_subject_key_identifier, subject_octets.get(), 0,
                           X509V3_ADD_DEFAULT) == 1 &&
         X509_add1_ext_i2d(cert, NID_authority_key_identifier, authority.get(), 0,
                           X509V3_ADD_DEFAULT) == 1;
}

bool add_ip_addresses(X509* cert, std::span<const boost::asio::ip::address> addresses) {
  // An empty list would be an invalid extension: leave it out.
  if (addresses.empty()) return true;
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const auto& address : addresses) {
    OctetStringPtr octets;
    if (address.is_v4()) {
      octets = octet_string(address.to_v4().to_bytes());
    } else {
      octets = octet_string(address.to_v6().to_bytes());
    }
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!octets || !name) return false;
    // The name takes over the octets, so they are released here and not freed twice.
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
    // The list stores the bare pointer. Ownership is given up only after the push has succeeded;
    // if it fails, `name` still frees the entry.
    if (sk_GENERAL_NAME_push(names.get(), name.get()) == 0) return false;
    name.release();
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// A version 3 certificate with a random serial and the fixed validity, before its extensions.
Owned<X509, X509_free> new_certificate(const X509_NAME* subject, const X509_NAME* issuer,
                                       EVP_PKEY* key) {
  // The names are copied and the key is shared by reference count, so the caller keeps its own
  // objects. Only the public half of `key` goes into the certificate, which is still unsigned when
  // returned.
  Owned<X509, X509_free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_random_serial(cert.get()) || X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(cert.get(), issuer) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), NOT_BEFORE) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), NOT_AFTER) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    cert.reset();
  }
  return cert;
}

}  // namespace

std::optional<CertificateAuthority> load_ca(std::string_view cert_pem, std::string_view key_pem) {
  auto ca = parse_ca(cert_pem, key_pem);
  // An unusable record is an answer, not an error: leave nothing for the next error report.
  ERR_clear_error();
  return ca;
}

GeneratedCa generate_ca() {
  constexpr std::string_view STEP = "Could not make a new CA certificate";
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail(STEP);
  NamePtr subject(X509_NAME_new());
  if (!subject || !add_name_entry(subject.get(), NID_commonName, CA_COMMON_NAME) ||
      !add_name_entry(subject.get(), NID_organizationName, CA_ORGANISATION)) {
    fail(STEP);
  }
  // Subject and issuer are the same name, which makes the certificate self-issued, as parse_ca
  // demands.
  auto cert = new_certificate(subject.get(), subject.get(), key.get());
  // The first step that fails ends the chain. Bit 5 and the matching key identifiers are needed
  // for the X509_check_issued test in parse_ca. X509_sign returns the signature's size, so failure
  // is zero or less.
  if (!cert || !add_basic_constraints(cert.get(), true) ||
      !add_key_usage(cert.get(),
                     {0 /* digitalSignature */, 5 /* keyCertSign */, 6 /* cRLSign */}) ||
      !add_key_identifiers(cert.get(), public_key_id(cert.get())) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    fail(STEP);
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted under the "PRIVATE KEY" label, the form that
  // parse_ca reads.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    fail(STEP);
  }
  std::string cert_pem = bio_text(cert_bio.get());
  std::string key_pem = bio_text(key_bio.get());
  // Read back through the same path as a stored record, so a CA that could not be loaded again
  // on the next start never goes out.
  auto ca = parse_ca(cert_pem, key_pem);
  // Calls fatal_stop directly because parse_ca can refuse a record without any OpenSSL error to
  // report.
  if (!ca) fatal_stop(STEP, "the new CA certificate does not load back");
  return GeneratedCa{std::move(*ca), std::move(key_pem)};
}

LeafCert generate_leaf_cert(std::string_view common_name,
                            std::span<const boost::asio::ip::address> subject_alt_names,
                            const CertificateAuthority& ca) {
  // The leaf's key is P-256 whatever kind of key the CA has; the CA's key decides only the
  // signature.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("Expected to generate leaf certificate");

  constexpr std::string_view CREATE = "Expected to create leaf certificate";
  // The digest follows the CA's key, since that key signs. It may be null inside a filled
  // optional, which is what X509_sign expects for Ed25519.
  const auto digest = signing_digest(ca.key.get());
  if (!digest) fatal_stop(CREATE, "the CA key is of an unsupported kind");
  NamePtr subject(X509_NAME_new());
  if (!subject || !add_name_entry(subject.get(), NID_commonName, common_name)) fail(CREATE);
  // The issuer field is taken from the CA's subject, so that clients can match the two names when
  // they build the chain.
  auto cert = new_certificate(subject.get(), X509_get_subject_name(ca.cert.get()), key.get());
  if (!cert || !add_basic_constraints(cert.get(), false) ||
      !add_key_usage(cert.get(), {0 /* digitalSignature */}) ||
      !add_key_identifiers(cert.get(), issuer_key_id(ca.cert.get())) ||
      !add_ip_addresses(cert.get(), subject_alt_names) ||
      X509_sign(cert.get(), ca.key.get(), *digest) <= 0) {
    fail(CREATE);
  }

  constexpr std::string_view ENCODE = "Expected to decode created leaf cert";
  LeafCert leaf{to_der(i2d_X509, cert.get()), {}};
  const Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  // If the conversion failed, key_der stays empty and the check below catches it together with a
  // failed encoding.
  if (pkcs8) leaf.key_der = to_der(i2d_PKCS8_PRIV_KEY_INFO, pkcs8.get());
  if (leaf.cert_der.empty() || leaf.key_der.empty()) fail(ENCODE);
  return leaf;
}

}  // namespace tarnwick::tls
