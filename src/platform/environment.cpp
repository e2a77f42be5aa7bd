/*
 * Resolves the home folder by asking env_text afresh on each call; an empty HOME ends the search.
 */
#include "platform/environment.h"

#include "platform/utf8_path.h"

namespace bf {

std::filesystem::path home_folder() {
  if (auto home = env_text("HOME")) return path_from_utf8(*home);
  if (auto profile = env_text("USERPROFILE")) return path_from_utf8(*profile);
  return ".";
}

}  // namespace bf
