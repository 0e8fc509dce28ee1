#include "cdr_serializer.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "rosidl_typesupport_introspection_cpp/field_types.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the encoder writes the host's byte order and labels it little endian");

namespace rclcpp {
namespace detail {
namespace cdr {
namespace {

namespace ts = rosidl_typesupport_introspection_cpp;
using ts::MessageMember;

struct Malformed {};

// Size of one element in memory and on the wire. They differ only for wchar (char16_t held,
// sent as a 4-byte code unit).
struct Primitive {
  size_t memory;
  size_t wire;
};

Primitive primitiveOf(uint8_t type_id) {
  switch (type_id) {
    case ts::ROS_TYPE_FLOAT:
    case ts::ROS_TYPE_INT32:
    case ts::ROS_TYPE_UINT32:
      return {4, 4};
    case ts::ROS_TYPE_DOUBLE:
    case ts::ROS_TYPE_INT64:
    case ts::ROS_TYPE_UINT64:
      return {8, 8};
    case ts::ROS_TYPE_LONG_DOUBLE:
      return {sizeof(long double), 16};
    case ts::ROS_TYPE_CHAR:
    case ts::ROS_TYPE_BOOLEAN:
    case ts::ROS_TYPE_OCTET:
    case ts::ROS_TYPE_UINT8:
    case ts::ROS_TYPE_INT8:
      return {1, 1};
    case ts::ROS_TYPE_UINT16:
    case ts::ROS_TYPE_INT16:
      return {2, 2};
    case ts::ROS_TYPE_WCHAR:
      return {sizeof(char16_t), 4};
    default:
      return {0, 0};
  }
}

size_t wireAlignment(uint8_t type_id) {
  const size_t wire = primitiveOf(type_id).wire;
  return wire > 8 ? 8 : wire;
}

bool isPrimitive(uint8_t type_id) { return primitiveOf(type_id).wire != 0; }

const MessageMembers& nestedOf(const MessageMember& m) {
  return *static_cast<const MessageMembers*>(m.members_->data);
}

bool isFixedArray(const MessageMember& m) {
  return m.is_array_ && m.array_size_ > 0 && !m.is_upper_bound_;
}

// Element size in memory of a non-primitive array element (string, wstring or message).
size_t elementMemorySize(const MessageMember& m) {
  switch (m.type_id_) {
    case ts::ROS_TYPE_STRING:
      return sizeof(std::string);
    case ts::ROS_TYPE_WSTRING:
      return sizeof(std::u16string);
    case ts::ROS_TYPE_MESSAGE:
      return nestedOf(m).size_of_;
    default:
      return primitiveOf(m.type_id_).memory;
  }
}

// Output policy that only counts: the same walk as the writer, so the two never disagree.
class Counter {
 public:
  void align(size_t n) { pos_ += (n - pos_ % n) & (n - 1); }
  void put(const void*, size_t n) { pos_ += n; }
  void zeros(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }

 private:
  size_t pos_ = 0;
};

class Writer {
 public:
  explicit Writer(uint8_t* body) : body_(body) {}
  void align(size_t n) {
    const size_t pad = (n - pos_ % n) & (n - 1);
    zeros(pad);
  }
  void put(const void* src, size_t n) {
    if (n) std::memcpy(body_ + pos_, src, n);
    pos_ += n;
  }
  void zeros(size_t n) {
    std::memset(body_ + pos_, 0, n);
    pos_ += n;
  }
  size_t pos() const { return pos_; }

 private:
  uint8_t* body_;
  size_t pos_ = 0;
};

template <typename Out>
void writeU32(Out& out, uint32_t v) {
  out.align(4);
  out.put(&v, 4);
}

template <typename Out>
void writeString(Out& out, const std::string& s) {
  // c_str() semantics: the length stops at the first NUL, as Fast-CDR sends it.
  const size_t n = std::strlen(s.c_str());
  writeU32(out, static_cast<uint32_t>(n + 1));
  out.put(s.data(), n);
  out.zeros(1);
}

template <typename Out>
void writeWString(Out& out, const std::u16string& s) {
  writeU32(out, static_cast<uint32_t>(s.size()));
  for (char16_t c : s) {
    const uint32_t v = c;
    out.put(&v, 4);
  }
}

template <typename Out>
void writePrimitive(Out& out, uint8_t type_id, const void* src) {
  const Primitive p = primitiveOf(type_id);
  out.align(wireAlignment(type_id));
  if (type_id == ts::ROS_TYPE_WCHAR) {
    const uint32_t v = *static_cast<const char16_t*>(src);
    out.put(&v, 4);
  } else if (type_id == ts::ROS_TYPE_LONG_DOUBLE) {
    uint8_t raw[16] = {};
    std::memcpy(raw, src, p.memory < 16 ? p.memory : 16);
    out.put(raw, 16);
  } else {
    out.put(src, p.wire);
  }
}

// count contiguous elements in memory; one block copy whenever memory and wire layouts agree.
template <typename Out>
void writePrimitiveBlock(Out& out, uint8_t type_id, const void* src, size_t count) {
  if (count == 0) return;
  const Primitive p = primitiveOf(type_id);
  if (p.memory == p.wire) {
    out.align(wireAlignment(type_id));
    out.put(src, p.wire * count);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < count; ++i) writePrimitive(out, type_id, bytes + i * p.memory);
}

template <typename Out>
void writeMessage(Out& out, const MessageMembers& type, const uint8_t* msg);

template <typename Out>
void writeElement(Out& out, const MessageMember& m, const void* elem) {
  switch (m.type_id_) {
    case ts::ROS_TYPE_STRING:
      writeString(out, *static_cast<const std::string*>(elem));
      break;
    case ts::ROS_TYPE_WSTRING:
      writeWString(out, *static_cast<const std::u16string*>(elem));
      break;
    case ts::ROS_TYPE_MESSAGE:
      writeMessage(out, nestedOf(m), static_cast<const uint8_t*>(elem));
      break;
    default:
      writePrimitive(out, m.type_id_, elem);
  }
}

template <typename Out>
void writeMember(Out& out, const MessageMember& m, const uint8_t* field) {
  if (!m.is_array_) {
    writeElement(out, m, field);
    return;
  }
  size_t count;
  if (isFixedArray(m)) {
    count = m.array_size_;
  } else {
    count = m.size_function(field);
    writeU32(out, static_cast<uint32_t>(count));
  }
  if (count == 0) return;
  if (isPrimitive(m.type_id_)) {
    // std::vector<bool> has no element addresses; everything else is contiguous.
    if (m.type_id_ == ts::ROS_TYPE_BOOLEAN && !isFixedArray(m) && !m.get_const_function) {
      for (size_t i = 0; i < count; ++i) {
        bool b = false;
        m.fetch_function(field, i, &b);
        const uint8_t v = b ? 1 : 0;
        out.put(&v, 1);
      }
      return;
    }
    const void* data = isFixedArray(m) ? field : m.get_const_function(field, 0);
    writePrimitiveBlock(out, m.type_id_, data, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const void* elem =
        m.get_const_function ? m.get_const_function(field, i) : field + i * elementMemorySize(m);
    writeElement(out, m, elem);
  }
}

template <typename Out>
void writeMessage(Out& out, const MessageMembers& type, const uint8_t* msg) {
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember& m = type.members_[i];
    writeMember(out, m, msg + m.offset_);
  }
}

class Reader {
 public:
  Reader(const uint8_t* body, size_t length, bool swap) : body_(body), len_(length), swap_(swap) {}

  void align(size_t n) {
    const size_t pad = (n - pos_ % n) & (n - 1);
    need(pad);
    pos_ += pad;
  }
  void need(size_t n) const {
    if (n > len_ - pos_) throw Malformed{};
  }
  size_t remaining() const { return len_ - pos_; }

  // Reads count elements of size `size` each, swapping each when the payload is big endian.
  void get(void* dst, size_t size, size_t count) {
    const size_t total = size * count;
    if (count && total / count != size) throw Malformed{};
    need(total);
    if (total) std::memcpy(dst, body_ + pos_, total);
    pos_ += total;
    if (swap_ && size > 1) {
      auto* p = static_cast<uint8_t*>(dst);
      for (size_t i = 0; i < count; ++i, p += size) {
        for (size_t a = 0, b = size - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
      }
    }
  }
  uint32_t u32() {
    align(4);
    uint32_t v;
    get(&v, 4, 1);
    return v;
  }
  const uint8_t* raw(size_t n) {
    need(n);
    const uint8_t* p = body_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  const uint8_t* body_;
  size_t len_;
  bool swap_;
  size_t pos_ = 0;
};

void readString(Reader& in, std::string& s) {
  const uint32_t n = in.u32();
  if (n == 0) {
    s.clear();
    return;
  }
  const auto* p = reinterpret_cast<const char*>(in.raw(n));
  s.assign(p, p[n - 1] == '\0' ? n - 1 : n);
}

void readWString(Reader& in, std::u16string& s) {
  const uint32_t n = in.u32();
  if (n > in.remaining() / 4) throw Malformed{};
  s.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v;
    in.get(&v, 4, 1);
    s[i] = static_cast<char16_t>(v);
  }
}

void readPrimitive(Reader& in, uint8_t type_id, void* dst) {
  const Primitive p = primitiveOf(type_id);
  in.align(wireAlignment(type_id));
  switch (type_id) {
    case ts::ROS_TYPE_WCHAR: {
      uint32_t v;
      in.get(&v, 4, 1);
      *static_cast<char16_t*>(dst) = static_cast<char16_t>(v);
      break;
    }
    case ts::ROS_TYPE_LONG_DOUBLE: {
      uint8_t raw[16];
      in.get(raw, 16, 1);
      std::memcpy(dst, raw, p.memory < 16 ? p.memory : 16);
      break;
    }
    case ts::ROS_TYPE_BOOLEAN: {
      uint8_t v;
      in.get(&v, 1, 1);
      *static_cast<bool*>(dst) = v != 0;
      break;
    }
    default:
      in.get(dst, p.wire, 1);
  }
}

void readPrimitiveBlock(Reader& in, uint8_t type_id, void* dst, size_t count) {
  if (count == 0) return;
  const Primitive p = primitiveOf(type_id);
  if (p.memory == p.wire && type_id != ts::ROS_TYPE_BOOLEAN) {
    in.align(wireAlignment(type_id));
    in.get(dst, p.wire, count);
    return;
  }
  auto* bytes = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < count; ++i) readPrimitive(in, type_id, bytes + i * p.memory);
}

void readMessage(Reader& in, const MessageMembers& type, uint8_t* msg);

void readElement(Reader& in, const MessageMember& m, void* elem) {
  switch (m.type_id_) {
    case ts::ROS_TYPE_STRING:
      readString(in, *static_cast<std::string*>(elem));
      break;
    case ts::ROS_TYPE_WSTRING:
      readWString(in, *static_cast<std::u16string*>(elem));
      break;
    case ts::ROS_TYPE_MESSAGE:
      readMessage(in, nestedOf(m), static_cast<uint8_t*>(elem));
      break;
    default:
      readPrimitive(in, m.type_id_, elem);
  }
}

void readMember(Reader& in, const MessageMember& m, uint8_t* field) {
  if (!m.is_array_) {
    readElement(in, m, field);
    return;
  }
  size_t count;
  if (isFixedArray(m)) {
    count = m.array_size_;
  } else {
    count = in.u32();
    if (m.is_upper_bound_ && count > m.array_size_) throw Malformed{};
    // Every element takes at least one byte: refuse counts that cannot fit before allocating.
    if (count > in.remaining()) throw Malformed{};
    m.resize_function(field, count);
  }
  if (count == 0) return;
  if (isPrimitive(m.type_id_)) {
    if (m.type_id_ == ts::ROS_TYPE_BOOLEAN && !isFixedArray(m) && !m.get_function) {
      for (size_t i = 0; i < count; ++i) {
        const bool b = *in.raw(1) != 0;
        m.assign_function(field, i, &b);
      }
      return;
    }
    void* data = isFixedArray(m) ? field : m.get_function(field, 0);
    readPrimitiveBlock(in, m.type_id_, data, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    void* elem = m.get_function ? m.get_function(field, i) : field + i * elementMemorySize(m);
    readElement(in, m, elem);
  }
}

void readMessage(Reader& in, const MessageMembers& type, uint8_t* msg) {
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember& m = type.members_[i];
    readMember(in, m, msg + m.offset_);
  }
}

}  // namespace

size_t serializedSize(const MessageMembers& type, const void* msg) {
  Counter c;
  writeMessage(c, type, static_cast<const uint8_t*>(msg));
  return kEncapsulationSize + c.pos();
}

size_t serialize(const MessageMembers& type, const void* msg, uint8_t* buf, size_t capacity) {
  const size_t total = serializedSize(type, msg);
  if (capacity < total) return 0;
  buf[0] = 0x00;
  buf[1] = 0x01;
  buf[2] = 0x00;
  buf[3] = 0x00;
  Writer w(buf + kEncapsulationSize);
  writeMessage(w, type, static_cast<const uint8_t*>(msg));
  return total;
}

bool deserialize(const MessageMembers& type, const uint8_t* buf, size_t length, void* msg,
                 size_t* trailing) {
  if (length < kEncapsulationSize || buf[0] != 0x00 || buf[1] > 0x01) return false;
  Reader in(buf + kEncapsulationSize, length - kEncapsulationSize, buf[1] == 0x00);
  try {
    readMessage(in, type, static_cast<uint8_t*>(msg));
    if (trailing) *trailing = in.remaining();
  } catch (const Malformed&) {
    return false;
  } catch (const std::exception&) {
    // A resize past a bounded sequence's limit or an allocation failure.
    return false;
  }
  return true;
}

bool hasFixedSize(const MessageMembers& type) {
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember& m = type.members_[i];
    if (m.is_array_ && !isFixedArray(m)) return false;
    if (m.type_id_ == ts::ROS_TYPE_STRING || m.type_id_ == ts::ROS_TYPE_WSTRING) return false;
    if (m.type_id_ == ts::ROS_TYPE_MESSAGE && !hasFixedSize(nestedOf(m))) return false;
  }
  return true;
}

bool hasBulkSequence(const MessageMembers& type) {
  for (uint32_t i = 0; i < type.member_count_; ++i) {
    const MessageMember& m = type.members_[i];
    if (m.type_id_ == ts::ROS_TYPE_MESSAGE) {
      if (hasBulkSequence(nestedOf(m))) return true;
    } else if (m.is_array_ && !m.is_upper_bound_ && m.array_size_ == 0 && isPrimitive(m.type_id_)) {
      return true;
    }
  }
  return false;
}

}  // namespace cdr
}  // namespace detail
}  // namespace rclcpp
