#pragma once
// Why a responder operation failed. Texts are for diagnostics; callers decide on the kind.
#include <string>

namespace bf::mdns {

enum class MdnsErrorKind {
  InvalidName,  // a label or name breaks RFC 1035 / RFC 6763 limits
  InvalidTxt,   // a TXT string is too long or a key is unusable
  Conflict,     // another responder on the link owns the name
  Network,      // the socket could not be opened or bound
  Stopped,      // the responder is shutting down or no longer answers
  Malformed,    // a received message broke the wire format
};

struct MdnsError {
  MdnsErrorKind kind = MdnsErrorKind::Malformed;
  std::string text;
};

}  // namespace bf::mdns
