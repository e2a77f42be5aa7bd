#pragma once
// This installation's identity towards other devices: a key pair of its own, made once and
// kept in the configuration folder, and the fingerprint by which people and programs know it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace bf {

inline constexpr const char* DEVICE_KEY_FILE = "device_key.pem";

// This installation's TLS identity: an Ed25519 key and a self-signed certificate over it.
struct DeviceIdentity {
  std::string private_key_pem;
  std::string certificate_pem;
  std::string fingerprint;  // fingerprint_of_public_key(the key's SubjectPublicKeyInfo)
};

struct IdentityLoad {
  DeviceIdentity identity;
  bool replaced = false;  // a key file was there but could not be used; a new one was made
};

// Before the process's first use of OpenSSL: it must not clean itself up at exit, when detached
// engine threads may still be letting go of a connection's TLS state (the engine keeps no
// destructible static object for the same reason).
void prepare_crypto();

// Reads config_dir/device_key.pem (the key and the certificate, PEM, one file) or makes a new
// key pair and certificate (CN "Brackenfly", valid from now-1 day for 100 years, serial random)
// and writes it readable by the user only (0600 on Linux, created so; on Windows an ACL for the
// current user alone). A file is used only when it holds an unencrypted Ed25519 key and a
// certificate over that same key. Never fails: a file that cannot be written leaves the
// identity in memory.
IdentityLoad load_or_create_device_identity(const std::filesystem::path& config_dir);

// SHA-256 of a DER SubjectPublicKeyInfo, as 52 characters of base32 (RFC 4648 alphabet,
// uppercase A-Z2-7, no padding).
std::string fingerprint_of_public_key(std::span<const std::uint8_t> spki_der);

// The fingerprint of a certificate given as DER (what a TLS peer presents), empty if
// unreadable (also when bytes follow the certificate).
std::string fingerprint_of_certificate(std::span<const std::uint8_t> certificate_der);

// For showing: groups of 4 separated by spaces ("ABCD EFGH …").
std::string grouped_fingerprint(std::string_view fingerprint);

}  // namespace bf
