#include "platform/desktop.h"
#include "platform/process.h"

namespace bf {

bool open_with_default_app(const std::filesystem::path& path) {
  // An absolute path cannot be taken for an option ("-x") or a URL ("mailto:x").
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) target = path;
  // xdg-open may wait for the application it starts; it is never waited for here.
  return spawn_detached({"xdg-open", target.string()});
}

}  // namespace bf
