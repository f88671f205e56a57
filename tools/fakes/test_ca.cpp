#include "fakes/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tle::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* ext) const noexcept { X509_EXTENSION_free(ext); }
};
struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

[[noreturn]] void fail(const std::string& step) {
  char detail[256] = "no detail";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, detail, sizeof detail);
  throw std::runtime_error("test certificates: " + step + " failed: " + detail);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void set_name(X509_NAME* name, const std::string& common_name) {
  const auto* text = reinterpret_cast<const unsigned char*>(common_name.c_str());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text, -1, -1, 0) != 1) fail("subject name");
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension " + value);
}

Cert new_certificate(EVP_PKEY* key, const std::string& subject, int valid_days) {
  Cert cert(X509_new());
  if (!cert) fail("certificate allocation");
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("serial number");
  std::uint64_t serial = 0;
  for (const unsigned char b : serial_bytes) serial = (serial << 8) | b;
  serial = (serial & 0x7FFFFFFFFFFFFFFFu) | 1u;  // positive and never zero
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1) fail("serial number");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // tolerate a clock a little behind
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("public key");
  set_name(X509_get_subject_name(cert.get()), subject);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "w"));
  if (!file) throw std::runtime_error("test certificates: cannot write " + path.string());
  const int ok = cert != nullptr
                     ? PEM_write_X509(file.get(), cert)
                     : PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) fail("writing " + path.string());
}

}  // namespace

TlsFiles make_test_certificates(const std::filesystem::path& dir, const TestCaOptions& options) {
  std::filesystem::create_directories(dir);

  const Key ca_key = new_key();
  const Cert ca = new_certificate(ca_key.get(), options.ca_name, options.valid_days);
  if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1) fail("CA issuer");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("CA signature");

  const Key server_key = new_key();
  const Cert server = new_certificate(server_key.get(), options.server_name, options.valid_days);
  if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1) fail("server issuer");
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  std::string alt_names;
  for (const auto& ip : options.ip_addresses) alt_names += (alt_names.empty() ? "" : ",") + ("IP:" + ip);
  for (const auto& dns : options.dns_names) alt_names += (alt_names.empty() ? "" : ",") + ("DNS:" + dns);
  if (!alt_names.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) fail("server signature");

  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(files.ca_cert, ca.get(), nullptr);
  write_pem(files.server_cert, server.get(), nullptr);
  write_pem(files.server_key, nullptr, server_key.get());
  return files;
}

}  // namespace tle::testing
