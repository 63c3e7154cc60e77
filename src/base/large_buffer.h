// Growth of buffers that can reach many megabytes: whole documents being
// written, whole files being read, the element arrays, sort keys and hash
// tables of collections with a million elements.
//
// Memory that large comes fresh from the system on every allocation, and
// touching it the first time costs a page fault per 4 KiB page, which on a
// virtual machine can cost more than the work done with the page. Advising
// the kernel to back such a buffer with huge pages cuts those faults by a
// factor of 512. The advice is only a hint: where huge pages are not offered
// the buffer behaves as before.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quodra::base {

// From this size on a buffer is backed by transparent huge pages where the
// system grants them on request; smaller ones are left to the allocator's
// reused memory.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Asks for huge pages under the whole 2 MiB pages inside [data, data+bytes)
// when the range is large (kLargeBufferBytes or more); does nothing
// otherwise. Best done before the range is first written.
void AdviseHugePages(const void* data, std::size_t bytes) noexcept;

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

// Reserves room for `n` elements in `v` (which is best empty, so the
// reserved memory is not yet touched) and advises huge pages for it.
template <typename T>
void ReserveLarge(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  AdviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// Appends `x`, growing the storage by doubling through ReserveLarge: for
// arrays whose final size is not known in advance.
template <typename T, typename U>
void AppendLarge(std::vector<T>& v, U&& x) {
  if (v.size() == v.capacity()) {
    std::vector<T> grown;
    ReserveLarge(grown, v.capacity() < 16 ? 16 : v.capacity() * 2);
    for (T& moved : v) grown.push_back(std::move(moved));
    v = std::move(grown);
  }
  v.push_back(std::forward<U>(x));
}

}  // namespace quodra::base
