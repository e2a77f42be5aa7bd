#pragma once
// Starting engine threads. A thread that cannot be started leaves the engine in a state it
// cannot reason about, so the process ends at once instead.
#include <cstdlib>
#include <thread>
#include <utility>

namespace bf {

template <class Body>
void spawn_detached(Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
  } catch (...) {
    std::abort();
  }
}

template <class Body>
std::thread spawn_joinable(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (...) {
    std::abort();
  }
}

}  // namespace bf
