// Growth of text buffers that can reach many megabytes: whole documents
// being written, whole files being read.
#pragma once

#include <cstddef>
#include <string>

namespace quodra::base {

// From this capacity on a buffer is backed by transparent huge pages where
// the system grants them on request. Filling hundreds of megabytes of fresh
// memory one small page fault at a time costs more than writing the bytes
// (on virtual machines many times more).
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Makes the capacity of `s` at least `capacity` bytes, keeping its text.
// Large buffers are allocated afresh and advised for huge pages before their
// first byte is touched; the advice is a hint, so a system without huge
// pages just gets an ordinary buffer.
void ReserveBuffer(std::string& s, std::size_t capacity);

// The capacity a buffer that outgrows kLargeBufferBytes jumps to. Memory
// is only taken as the text reaches it, so the unused part costs address
// space alone, while growing step by step would copy the text again at
// every doubling.
inline constexpr std::size_t kLargeBufferJump = std::size_t{256} << 20;

// Makes room for `extra` more bytes after the text of `s`, at least doubling
// the capacity when it grows (appends stay amortised constant time), and
// jumping to kLargeBufferJump once the buffer becomes large.
inline void MakeRoom(std::string& s, std::size_t extra) {
  if (s.capacity() - s.size() >= extra) return;
  const std::size_t need = s.size() + extra;
  std::size_t capacity = need > 2 * s.capacity() ? need : 2 * s.capacity();
  if (capacity >= kLargeBufferBytes && capacity < kLargeBufferJump) capacity = kLargeBufferJump;
  ReserveBuffer(s, capacity);
}

}  // namespace quodra::base
