#pragma once
// Trust on first use: the first encrypted contact with a device records its key's fingerprint
// under its peer id; later contacts must present the same key. A device the user has compared
// codes with is verified, and a verified device may have its files accepted without asking;
// both marks hold only while it comes encrypted with that key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/state/engine_state.h"

namespace bf {

enum class Greeting {
  Accepted,
  IdentityChanged,  // another key under a known id: the connection ends
  RefusedPlain,     // in the clear while only encrypted devices are let in
};

struct TrustDecision {
  Greeting verdict = Greeting::Accepted;
  PeerTrust trust;
};

// Why a connection ends for each refusal.
inline constexpr const char* IDENTITY_CHANGED_TEXT = "对方设备的身份已改变";
inline constexpr const char* PLAIN_REFUSED_TEXT = "对方未加密，仅允许加密设备";
// Said when a device met encrypted before comes in the clear.
inline constexpr const char* DOWNGRADED_TEXT =
    "此次连接未加密（之前是加密的），已验证和自动接收暂不生效";

// A device greeted this side: `fingerprint` is the key it presented inside TLS, empty for a
// connection in the clear. Records a first encrypted contact and refreshes a known one
// (name, last seen; saved).
TrustDecision greet_device(EngineState& engine, std::string_view peer_id, std::string_view name,
                           std::string_view fingerprint);

// What the peer list shows for a device met with this fingerprint now (empty: in the clear).
PeerTrust trust_of(EngineState& engine, std::string_view peer_id, std::string_view fingerprint);

// Whether offers from this device, met with this fingerprint, are accepted without asking.
bool accepts_without_asking(EngineState& engine, std::string_view peer_id,
                            std::string_view fingerprint);

// The user compared codes: verified, and files accepted without asking if `auto_accept`.
// False when the device is not known (never met encrypted).
bool trust_device(EngineState& engine, std::string_view peer_id, bool auto_accept);
// Forgets the device's key and marks: its next encrypted contact is a first one again. False
// when nothing was known of it.
bool forget_device(EngineState& engine, std::string_view peer_id);

// A known device by peer id, or else by its last display name (the only one of that name).
std::optional<KnownDevice> find_known_device(EngineState& engine, std::string_view name_or_id);

// The "only encrypted devices" setting, kept in the configuration folder (off when missing).
bool load_only_encrypted(const std::filesystem::path& config_dir);
void save_only_encrypted(const std::filesystem::path& config_dir, bool on);

// The code both sides show for this device and key.
std::string code_for(const EngineState& engine, std::string_view peer_id,
                     std::string_view fingerprint);

}  // namespace bf
