#include "manager/startup.h"

int main() {
  // Until the panel exists the program prepares its state and ends.
  auto engine = bf::create_engine_state(bf::StartupOptions{});
  return engine ? 0 : 1;
}
