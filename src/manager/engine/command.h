#pragma once
// User requests to the engine, carried to the command loop over an unbounded channel.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bf {

struct SendFiles {
  std::optional<std::string> target;  // absent: every connected peer
  std::vector<std::filesystem::path> paths;
};
struct SendText {
  std::string text;
  std::string target;
};
struct AcceptOffer {
  std::string offer_key;
};
struct RejectOffer {
  std::string offer_key;
};
struct DeleteTransfer {
  std::string record_id;
};
// Stops a waiting or running transfer, on either side.
struct CancelTransfer {
  std::string record_id;
};
struct DismissText {
  std::string message_id;
};
struct ClearStatus {};
// The user compared the codes with this device: verified, and with `auto_accept` its files
// are taken without asking.
struct TrustDevice {
  std::string peer_id;
  bool auto_accept = false;
};
// The device's key and marks are forgotten (also a changed key that was refused).
struct ForgetDevice {
  std::string peer_id;
};
// Whether connections in the clear are refused; kept in the configuration folder.
struct SetOnlyEncrypted {
  bool on = false;
};
struct Shutdown {};

using EngineCommand =
    std::variant<SendFiles, SendText, AcceptOffer, RejectOffer, DeleteTransfer, CancelTransfer,
                 DismissText, ClearStatus, TrustDevice, ForgetDevice, SetOnlyEncrypted, Shutdown>;

// What the panel and the command-line tool send commands through.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // Never blocks; a command sent after the loop has ended is dropped without notice.
  virtual void send_command(EngineCommand command) = 0;
};

// Unbounded multi-producer, single-consumer channel.
class CommandChannel : public CommandSink {
 public:
  void send_command(EngineCommand command) override;
  // Blocks for the next command; nullopt once the channel is closed and drained.
  std::optional<EngineCommand> receive();
  // The consumer has ended: later commands are discarded.
  void close();

 private:
  std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable ready_;
  std::deque<EngineCommand> queue_;
  bool closed_ = false;
};

}  // namespace bf
