#pragma once
// Fuzz entry points for what arrives from outside the program: the bytes of a peer connection,
// one control frame's payload, one multicast DNS datagram, and the history file's text. Each
// takes arbitrary bytes, must never crash, hang or leak, and calls std::abort() when a property
// that must hold for every input fails. libFuzzer calls them through fuzz_main.cpp (clang, the
// fuzz build); replay_test.cpp replays their corpora in every other build.
#include <cstddef>
#include <cstdint>

namespace bf::fuzz {

// The first byte picks the read size; the rest is a connection's byte stream.
int frame_read(const std::uint8_t* data, std::size_t size);
// A control frame's payload after its kind byte: the JSON text.
int control_message(const std::uint8_t* data, std::size_t size);
// One received datagram.
int dns_message(const std::uint8_t* data, std::size_t size);
// The history file's whole text.
int history(const std::uint8_t* data, std::size_t size);

// Aborts with `what` on stderr, so a find says which property failed.
[[noreturn]] void property_failed(const char* what);

}  // namespace bf::fuzz
