#pragma once
// Starting engine threads. A thread that cannot be started leaves the engine in a state it
// cannot reason about, so the process ends at once instead.
//
// No exception may leave a thread body: std::terminate would end the whole program on account
// of one peer or one command. Every body runs under run_guarded, which reports an escaping
// exception on standard error and lets the thread end; the owner of the thread's connection or
// run then winds it down as after any other failure. Memory exhaustion is the exception to
// that: a change half made for lack of memory cannot be reasoned about, so the process ends.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>
#include <utility>

namespace bf {

// False when the body ended by an exception (already reported).
template <class Body>
bool run_guarded(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    std::fputs("brackenfly: out of memory\n", stderr);
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brackenfly: internal error, thread ended: %s\n", e.what());
  } catch (...) {
    std::fputs("brackenfly: internal error, thread ended\n", stderr);
  }
  return false;
}

template <class Body>
void spawn_detached(Body&& body) {
  try {
    std::thread([body = std::forward<Body>(body)]() mutable { run_guarded(body); }).detach();
  } catch (...) {
    std::abort();
  }
}

template <class Body>
std::thread spawn_joinable(Body&& body) {
  try {
    return std::thread([body = std::forward<Body>(body)]() mutable { run_guarded(body); });
  } catch (...) {
    std::abort();
  }
}

}  // namespace bf
