/*
 * Reports that the system has no language setting of its own.
 */
#include "platform/ui_language.h"

namespace bf {

std::optional<std::string> system_ui_language() {
  return std::nullopt;
}

}  // namespace bf
