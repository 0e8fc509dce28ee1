// The cloud a frame is gathered in. Its points live in the kind of storage a PointCloud2
// message carries its data in, a std::vector<uint8_t>, so that the publication hands a frame's
// bytes to the message and takes them back by swapping storage, where a copy of megabytes would
// cost a millisecond on each frame.
#ifndef TERVANE_DRIVER__POINT_CLOUD_HPP_
#define TERVANE_DRIVER__POINT_CLOUD_HPP_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "tervane_driver/huge_pages.hpp"
#include "tervane_driver/point_types.hpp"

namespace tervane_driver {

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(PointXYZIRT),
              "byte storage from operator new holds aligned points");

// A growable array of points over byte storage. The bytes in the vector (its size) have all
// been written once and may run past the points in use: a recycled cloud is filled again
// without being zeroed first, and only storage it never used is zeroed as it is taken into use
// (a vector gives no other way to extend its size).
class PointBuffer {
 public:
  using value_type = PointXYZIRT;

  PointBuffer() = default;
  PointBuffer(const PointBuffer& other) { *this = other; }
  PointBuffer(PointBuffer&& other) noexcept { *this = std::move(other); }
  PointBuffer& operator=(const PointBuffer& other) {
    if (this != &other) {
      clear();
      append(other.data(), other.size());
    }
    return *this;
  }
  PointBuffer& operator=(PointBuffer&& other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);
      size_ = other.size_;
      slots_ = other.slots_;
      other.bytes_.clear();
      other.size_ = 0;
      other.slots_ = 0;
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return bytes_.capacity() / sizeof(PointXYZIRT); }
  void reserve(std::size_t points) {
    if (points <= capacity()) {
      return;
    }
    // Only the points in use move to the new storage, not bytes merely written once.
    bytes_.resize(size_ * sizeof(PointXYZIRT));
    slots_ = size_;
    bytes_.reserve(points * sizeof(PointXYZIRT));
    // A frame's points are megabytes, written and then read through once a frame.
    adviseHugePages(bytes_.data(), bytes_.capacity());
  }
  void clear() { size_ = 0; }

  PointXYZIRT* data() { return reinterpret_cast<PointXYZIRT*>(bytes_.data()); }
  const PointXYZIRT* data() const { return reinterpret_cast<const PointXYZIRT*>(bytes_.data()); }
  PointXYZIRT& operator[](std::size_t i) { return data()[i]; }
  const PointXYZIRT& operator[](std::size_t i) const { return data()[i]; }
  PointXYZIRT* begin() { return data(); }
  PointXYZIRT* end() { return data() + size_; }
  const PointXYZIRT* begin() const { return data(); }
  const PointXYZIRT* end() const { return data() + size_; }
  PointXYZIRT& back() { return data()[size_ - 1]; }
  const PointXYZIRT& back() const { return data()[size_ - 1]; }

  // A new last point whose bytes are left as they are: the caller writes all 32 of them.
  PointXYZIRT& appendUnset() {
    if (size_ == slots_) {
      extendTo(size_ + 1);
    }
    return data()[size_++];
  }
  // A new last point, value-initialised as a vector's would be.
  PointXYZIRT& emplace_back() { return appendUnset() = PointXYZIRT(); }
  void push_back(const PointXYZIRT& point) { appendUnset() = point; }
  void append(const PointXYZIRT* points, std::size_t count) {
    if (count == 0) {
      return;
    }
    if (size_ + count > slots_) {
      extendTo(size_ + count);
    }
    std::memcpy(data() + size_, points, count * sizeof(PointXYZIRT));
    size_ += count;
  }

  // Exchanges the bytes of the points in use with `bytes`. Handing a frame to a message is a
  // swap with the message's (empty) data; the second swap, after the publication, takes them
  // back. Whatever `bytes` held becomes this buffer's points, its length rounded down to whole
  // points.
  void swapBytes(std::vector<uint8_t>& bytes) {
    bytes_.resize(size_ * sizeof(PointXYZIRT));
    bytes_.swap(bytes);
    size_ = bytes_.size() / sizeof(PointXYZIRT);
    bytes_.resize(size_ * sizeof(PointXYZIRT));
    slots_ = size_;
  }

 private:
  // Takes storage into use for at least `points` points: within the capacity all of it, at
  // once, beyond it twice as much as before, as a vector grows.
  void extendTo(std::size_t points) {
    std::size_t slots = capacity();
    if (points > slots) {
      slots = std::max(points, 2 * slots);
      reserve(slots);
    }
    bytes_.resize(slots * sizeof(PointXYZIRT));
    slots_ = slots;
  }

  std::vector<uint8_t> bytes_;
  std::size_t size_ = 0;   // points in use
  std::size_t slots_ = 0;  // points the bytes hold: bytes_.size() / sizeof(PointXYZIRT)
};

// One frame's points, in the order they were decoded: a single row.
struct PointCloudXYZIRT {
  PointBuffer points;
  uint32_t width = 0;  // the number of points appended
  bool is_dense = true;

  std::size_t size() const { return points.size(); }
  bool empty() const { return points.empty(); }
  void clear() {
    points.clear();
    width = 0;
  }
};

// The cloud as PCL's, one row, for PCL's algorithms and conversions.
inline pcl::PointCloud<PointXYZIRT> toPcl(const PointCloudXYZIRT& cloud) {
  pcl::PointCloud<PointXYZIRT> pcl_cloud;
  pcl_cloud.points.assign(cloud.points.begin(), cloud.points.end());
  pcl_cloud.width = static_cast<uint32_t>(cloud.size());
  pcl_cloud.height = 1;
  pcl_cloud.is_dense = cloud.is_dense;
  return pcl_cloud;
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__POINT_CLOUD_HPP_
