// Reading a fuzzer's input as a stream of small values: whatever is missing at
// the end reads as zero, so every input, however short, is a complete run.
#ifndef TERVANE_DRIVER_FUZZ__FUZZ_BYTES_HPP_
#define TERVANE_DRIVER_FUZZ__FUZZ_BYTES_HPP_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace tervane_fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_ - position_; }
  bool empty() const { return remaining() == 0; }

  uint8_t byte() { return empty() ? 0 : data_[position_++]; }

  bool flag() { return (byte() & 1) != 0; }

  // The next sizeof(T) bytes as the machine stores a T.
  template <typename T>
  T value() {
    static_assert(std::is_trivially_copyable_v<T>, "raw bytes only");
    unsigned char bytes[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), remaining());
    std::memcpy(bytes, data_ + position_, n);
    position_ += n;
    T result;
    std::memcpy(&result, bytes, sizeof(T));
    return result;
  }

  // A length byte, then up to that many characters (at most `max_length`).
  std::string text(std::size_t max_length) {
    const std::size_t wanted = std::min<std::size_t>(byte(), max_length);
    const std::size_t n = std::min(wanted, remaining());
    std::string result(reinterpret_cast<const char*>(data_ + position_), n);
    position_ += n;
    return result;
  }

  // Up to `count` bytes into `out`, the rest of `out` left as it was; returns
  // how many were read.
  std::size_t copy(uint8_t* out, std::size_t count) {
    const std::size_t n = std::min(count, remaining());
    std::memcpy(out, data_ + position_, n);
    position_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A broken promise of the code under test: printed and turned into a crash, so
// the fuzzer keeps the input that shows it.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define TERVANE_FUZZ_CHECK(condition)                       \
  do {                                                      \
    if (!(condition)) {                                     \
      ::tervane_fuzz::fail(#condition, __FILE__, __LINE__); \
    }                                                       \
  } while (0)

}  // namespace tervane_fuzz

#endif  // TERVANE_DRIVER_FUZZ__FUZZ_BYTES_HPP_
