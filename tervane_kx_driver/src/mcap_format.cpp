/*
 * Packs and unpacks blocks of bytes and computes the CRC-32 that guards them. A compression name
 * from a file becomes an enum value through compressionFromName, which succeeds just for methods
 * this build can handle; that value then selects the branch in compress or decompress. Both of
 * these fill the caller's string and report failure by returning false with an error text. No
 * state stays between calls except the CRC table, which is built on first use.
 */
#include <zstd.h>

#include <array>
#include <cstring>
#include <string>

#include "tervane_driver/mcap/format.hpp"
#ifdef TERVANE_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace tervane_driver {
namespace mcap {

namespace {

// zstd's default level: several hundred MB/s on one core, well above a device's packet stream.
constexpr int kZstdLevel = 3;

// One entry per byte value, holding what eight shifts through the reflected polynomial do to it,
// so crc32 can take a byte per step. For n = 128, seven shifts leave 1 and the eighth gives
// 0xEDB88320.
std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  return table;
}

}  // namespace

const char* compressionName(Compression compression) {
  switch (compression) {
    case Compression::kZstd:
      return "zstd";
    case Compression::kLz4:
      return "lz4";
    case Compression::kNone:
      break;
  }
  return "";
}

// The empty name is what compressionName gives for kNone, so the two functions agree. A known
// method that is not built in sets compression and still returns false.
bool compressionFromName(const std::string& name, Compression& compression) {
  if (name.empty() || name == "none") {
    compression = Compression::kNone;
  } else if (name == "zstd") {
    compression = Compression::kZstd;
  } else if (name == "lz4") {
    compression = Compression::kLz4;
  } else {
    return false;
  }
  return compressionAvailable(compression);
}

bool compressionAvailable(Compression compression) {
#ifndef TERVANE_HAVE_LZ4
  if (compression == Compression::kLz4) {
    return false;
  }
#endif
  (void)compression;
  return true;
}

// Start with 0 and pass the result back in to continue: the final inversion is undone by the next
// call's first one, so crc32(crc32(0, a), b) equals the CRC of a followed by b. Zero bytes return
// crc unchanged.
uint32_t crc32(uint32_t crc, const void* data, std::size_t size) {
  static const std::array<uint32_t, 256> table = crcTable();
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

bool compress(Compression compression, const uint8_t* data, std::size_t size, std::string& out,
              std::string& error) {
  switch (compression) {
    case Compression::kNone:
      out.assign(reinterpret_cast<const char*>(data), size);
      return true;
    case Compression::kZstd: {
      // The bound is the worst case for incompressible input, so the output cannot run out of
      // room; the string is cut to the real length afterwards.
      out.resize(ZSTD_compressBound(size));
      const std::size_t written = ZSTD_compress(out.data(), out.size(), data, size, kZstdLevel);
      if (ZSTD_isError(written) != 0) {
        error = std::string("zstd: ") + ZSTD_getErrorName(written);
        return false;
      }
      out.resize(written);
      return true;
    }
    case Compression::kLz4: {
#ifdef TERVANE_HAVE_LZ4
      out.resize(LZ4F_compressFrameBound(size, nullptr));
      const std::size_t written = LZ4F_compressFrame(out.data(), out.size(), data, size, nullptr);
      if (LZ4F_isError(written) != 0) {
        error = std::string("lz4: ") + LZ4F_getErrorName(written);
        return false;
      }
      out.resize(written);
      return true;
#else
      break;
#endif
    }
  }
  error = "this build has no lz4";
  return false;
}

bool decompress(Compression compression, const uint8_t* data, std::size_t size,
                std::size_t uncompressed_size, std::string& out, std::string& error) {
  // The sizes are checked where the data say them, before anything is allocated for them.
  if (compression == Compression::kNone && size != uncompressed_size) {
    error = "chunk sizes disagree";
    return false;
  }
  // A frame may leave its size out, which passes here and is settled by the real decompression.
  // With a stated chunk size of 1000, a frame that claims 5000 is refused now, while one that
  // claims 800 fails the length comparison further down.
  if (compression == Compression::kZstd) {
    const unsigned long long stated = ZSTD_getFrameContentSize(data, size);
    if (stated == ZSTD_CONTENTSIZE_ERROR ||
        (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated > uncompressed_size)) {
      error = "zstd: the frame does not hold the chunk's stated size";
      return false;
    }
  }
  out.resize(uncompressed_size);
  switch (compression) {
    case Compression::kNone:
      // An empty chunk may come with a null pointer, which memcpy must not get even for zero
      // bytes.
      if (size != 0) {
        std::memcpy(out.data(), data, size);
      }
      return true;
    case Compression::kZstd: {
      const std::size_t got = ZSTD_decompress(out.data(), out.size(), data, size);
      if (ZSTD_isError(got) != 0) {
        error = std::string("zstd: ") + ZSTD_getErrorName(got);
        return false;
      }
      if (got != uncompressed_size) {
        error = "zstd: chunk shorter than its stated size";
        return false;
      }
      return true;
    }
    case Compression::kLz4: {
#ifdef TERVANE_HAVE_LZ4
      LZ4F_dctx* context = nullptr;
      if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)) != 0) {
        error = "lz4: no decompression context";
        return false;
      }
      std::size_t in_done = 0;
      std::size_t out_done = 0;
      // LZ4F_decompress returns 0 once the frame is complete, so 1 just lets the loop start.
      std::size_t hint = 1;
      while (hint != 0 && in_done < size) {
        std::size_t in_step = size - in_done;
        std::size_t out_step = uncompressed_size - out_done;
        hint = LZ4F_decompress(context, out.data() + out_done, &out_step, data + in_done, &in_step,
                               nullptr);
        if (LZ4F_isError(hint) != 0) {
          error = std::string("lz4: ") + LZ4F_getErrorName(hint);
          LZ4F_freeDecompressionContext(context);
          return false;
        }
        in_done += in_step;
        out_done += out_step;
        // No input taken and no output made means the frame wants more room than the stated size
        // gives; without this exit the loop would spin forever.
        if (in_step == 0 && out_step == 0) {
          break;
        }
      }
      LZ4F_freeDecompressionContext(context);
      if (hint != 0 || out_done != uncompressed_size) {
        error = "lz4: chunk shorter than its stated size";
        return false;
      }
      return true;
#else
      break;
#endif
    }
  }
  error = "this build has no lz4";
  return false;
}

}  // namespace mcap
}  // namespace tervane_driver
