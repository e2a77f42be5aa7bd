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

// A multicast operation the system refused on one interface, while the responder goes on
// with the others. The same failure is reported again only after the operation has worked.
struct LinkProblem {
  enum class Operation {
    Join,  // membership of 224.0.0.251: nothing sent to the group arrives
    Send,  // multicast out of the interface: nobody hears us there
  };
  Operation operation = Operation::Join;
  std::string interface_name;
  std::string reason;  // the system's text
};

}  // namespace bf::mdns
