// Large buffers of the typed value library: the element and entry arrays,
// sort keys and hash tables of collections with a million elements.
//
// Memory that large comes fresh from the system on every call (the
// allocator maps it afresh and unmaps it when freed), and touching it the
// first time costs a page fault per 4 KiB page, which on a virtual machine
// can cost more than the work done with the page. Advising the kernel to
// back such a buffer with huge pages cuts those faults by a factor of 512.
// The advice is only a hint: where huge pages are not offered the buffer
// behaves as before.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quodra::platform::cty {

// Asks for huge pages under the whole 2 MiB pages inside [data, data+bytes)
// when the range is large (several MiB); does nothing otherwise. Best done
// before the range is first written.
void AdviseHugePages(const void* data, std::size_t bytes) noexcept;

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

}  // namespace quodra::platform::cty
