// Large buffers the data path reads and writes at every packet (the conversion tables, the
// clouds being filled) in transparent huge pages where the kernel offers them. The tables are
// read at an address that moves through them with the azimuth, and a frame's cloud is written
// through megabytes: in small pages nearly every packet would walk the page tables again, which
// in a virtual machine costs twice over. Where huge pages are not offered (another system, or
// the kernel's setting "never") the advice changes nothing.
#ifndef TERVANE_DRIVER__HUGE_PAGES_HPP_
#define TERVANE_DRIVER__HUGE_PAGES_HPP_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tervane_driver {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks for huge pages in the whole huge pages that [data, data + bytes) holds; pages already in
// use are left to the kernel. Only advice: nothing is reported when it is not taken.
inline void adviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePageSize - 1);
  if (last > first) {
    madvise(static_cast<char*>(data) + (first - start), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

// An allocator for large tables: storage of a huge page or more starts on a huge page and is
// rounded up to whole ones, so that all of it can be held in huge pages; smaller storage comes
// from std::allocator.
template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {
  }  // NOLINT: converting, as allocators are

  static bool large(std::size_t n) { return n * sizeof(T) >= kHugePageSize / 4; }

  T* allocate(std::size_t n) {
    if (!large(n)) {
      return std::allocator<T>().allocate(n);
    }
    const std::size_t bytes = (n * sizeof(T) + kHugePageSize - 1) & ~(kHugePageSize - 1);
    void* data = std::aligned_alloc(kHugePageSize, bytes);
    if (data == nullptr) {
      throw std::bad_alloc();
    }
    adviseHugePages(data, bytes);
    return static_cast<T*>(data);
  }

  void deallocate(T* data, std::size_t n) noexcept {
    if (!large(n)) {
      std::allocator<T>().deallocate(data, n);
      return;
    }
    std::free(data);
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const HugePageAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__HUGE_PAGES_HPP_
