// The record walk and the conversion, four records at a time in vector registers, into a
// packet's buffer of points. Each return goes through the double operations of decodeRecord
// and of the conversion (coordinate_conversion.hpp) in the same order, side by side with
// others in the lanes of a register (IEEE operations give the same bits in a lane as alone,
// and nothing is contracted), so every point has the bits the one-by-one walk gives it.
// A group of four records that holds a frame marker, or an angle outside one turn of the
// tables, goes through decodeRecord itself, as do the records after the last whole group.
// Rejected returns are converted and stored too, and then overwritten: the walk has no branch
// per return. The baseline lanes need SSE2, which every x86-64 processor has; AVX2 is used
// where the processor has it. Elsewhere the data path walks the records one by one.
#ifndef TERVANE_DRIVER__BATCH_DECODING_HPP_
#define TERVANE_DRIVER__BATCH_DECODING_HPP_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/protocol.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TERVANE_DRIVER_BATCH_DECODING 1
#else
#define TERVANE_DRIVER_BATCH_DECODING 0
#endif
// Where the compiler can build functions for AVX2 beside the baseline, a processor that has it
// takes four lanes of doubles at a time; the choice is made when the program runs. The AVX2
// functions use no FMA, which would round differently.
#if TERVANE_DRIVER_BATCH_DECODING && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TERVANE_DRIVER_BATCH_AVX2 1
#else
#define TERVANE_DRIVER_BATCH_AVX2 0
#endif

namespace tervane_driver {

// How a data path goes through a packet's records: one by one through decodeRecords and the
// conversion, or in lanes of two doubles (the baseline) or four (AVX2). All give the same
// bytes; the best the build and the processor offer is the one a data path starts with.
enum class BatchLanes {
  kOneByOne,
  kBaseline,
  kAvx2,
};

// Whether this build and processor can walk the records in `lanes`.
bool batchLanesAvailable(BatchLanes lanes);

inline BatchLanes bestBatchLanes() {
  return batchLanesAvailable(BatchLanes::kAvx2)       ? BatchLanes::kAvx2
         : batchLanesAvailable(BatchLanes::kBaseline) ? BatchLanes::kBaseline
                                                      : BatchLanes::kOneByOne;
}

// The conversions as the batch walk takes them; `point` is the one-by-one conversion, for the
// records that do not go through the lanes.
struct SphericalBatch {
  static constexpr bool kMirror = false;
  const double* trig_pairs;  // cosine and sine of each entry side by side
  Cartesian point(const Firing& firing) const {
    return sphericalToCartesian<2>(firing, trig_pairs, trig_pairs + 1);
  }
};

struct MirrorBatch {
  static constexpr bool kMirror = true;
  const double* trig_pairs;
  const double* mirror_terms;  // fillMirrorTerms' layout
  float offset;
  Cartesian point(const Firing& firing) const {
    return mirrorToCartesianTabled<2>(firing, trig_pairs, trig_pairs + 1, mirror_terms, offset);
  }
};

// Points one packet can give: its records, twice in double echo.
template <typename Echo>
inline constexpr std::size_t kPacketReturns = static_cast<std::size_t>(Echo::kRecordCount) *
                                              (Echo::kSecondReturn ? 2 : 1);

// A point made by the one-by-one conversion, into the buffer.
inline void storePoint(PointXYZIRT& point, const Cartesian& position, const Firing& firing) {
  PointHalf position_half;
  PointHalf rest_half;
  packPoint(position, firing, position_half, rest_half);
  std::memcpy(reinterpret_cast<unsigned char*>(&point), &position_half, sizeof(PointHalf));
  std::memcpy(reinterpret_cast<unsigned char*>(&point) + sizeof(PointHalf), &rest_half,
              sizeof(PointHalf));
}

#if TERVANE_DRIVER_BATCH_DECODING
namespace batch_detail {

// How far ahead of the group being converted the azimuth's table entry is fetched. The azimuth
// moves on by about one table line per group, and between two packets the frame's storage and
// the kernel take the table's lines from the caches.
inline constexpr int kAzimuthPrefetchRecords = 16;

// Fetches the cosine and sine of `record`'s azimuth ahead of their use; past the packet's end,
// those of its last record. The raw count of 0.01 degree, one turn added below zero, is the
// entry's index or its neighbour, which is near enough here; a 16-bit count is less than one
// turn either way, so the entry is always inside the table (a marker fetches a useless one).
template <typename Echo>
inline void prefetchAzimuthEntry(const uint8_t* data, int record, const double* trig_pairs) {
  static_assert(kTrigTableSize > 32767, "every 16-bit count has an entry");
  // Clamped rather than skipped: GCC drops a prefetch that a check of the record guards.
  record = record < Echo::kRecordCount ? record : Echo::kRecordCount - 1;
  int index = static_cast<int16_t>(protocol::readU16(data + record * Echo::kRecordSize));
  if (index < 0) {
    index += static_cast<int>(kTrigTableSize);
  }
  __builtin_prefetch(trig_pairs + 2 * static_cast<std::size_t>(index), 0, 3);
}

// The entries of the first groups, before the walk reaches them.
template <typename Echo>
inline void prefetchFirstAzimuthEntries(const uint8_t* data, const double* trig_pairs) {
  for (int record = 0; record < kAzimuthPrefetchRecords; record += 4) {
    prefetchAzimuthEntry<Echo>(data, record, trig_pairs);
  }
}

inline __m128i byteSwap32(__m128i v) {
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

inline __m128i load128(const uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Four consecutive records, one 32-bit lane each, every word as its big-endian value: bytes 0
// to 3 (azimuth, line, vertical angle), 4 to 7 (distance, intensity) and in double echo 8 to 11
// (the second return).
struct RecordWords {
  __m128i head;
  __m128i first;
  __m128i second;
};

// The same words in the bytes' order, before each is swapped to its big-endian value.
template <typename Echo>
inline RecordWords gatherRecordWords(const uint8_t* record) {
  static_assert(Echo::kRecordSize == 8 || Echo::kRecordSize == 12, "records of 8 or 12 bytes");
  RecordWords words;
  if constexpr (Echo::kRecordSize == 8) {
    const __m128 a = _mm_castsi128_ps(load128(record));
    const __m128 b = _mm_castsi128_ps(load128(record + 16));
    words.head = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    words.first = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    words.second = _mm_setzero_si128();
  } else {
    // 16 bytes from each record's start: its three words and the next record's first.
    const __m128i r0 = load128(record);
    const __m128i r1 = load128(record + 12);
    const __m128i r2 = load128(record + 24);
    const __m128i r3 = load128(record + 36);
    const __m128i low01 = _mm_unpacklo_epi32(r0, r1);
    const __m128i low23 = _mm_unpacklo_epi32(r2, r3);
    const __m128i high01 = _mm_unpackhi_epi32(r0, r1);
    words.head = _mm_unpacklo_epi64(low01, low23);
    words.first = _mm_unpackhi_epi64(low01, low23);
    words.second = _mm_unpacklo_epi64(high01, _mm_unpackhi_epi32(r2, r3));
  }
  return words;
}

template <typename Echo>
inline RecordWords loadRecords(const uint8_t* record) {
  RecordWords words = gatherRecordWords<Echo>(record);
  words.head = byteSwap32(words.head);
  words.first = byteSwap32(words.first);
  if constexpr (Echo::kSecondReturn) {
    words.second = byteSwap32(words.second);
  }
  return words;
}

// Lanes 2 and 3 moved to 0 and 1.
inline __m128i upperPair(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)); }
inline __m128 upperPair(__m128 v) { return _mm_movehl_ps(v, v); }

// `when` lane by lane: `a` where it is set, `b` elsewhere.
inline __m128d select(__m128d when, __m128d a, __m128d b) {
  return _mm_or_pd(_mm_and_pd(when, a), _mm_andnot_pd(when, b));
}

// What a packet's returns are filtered and timed with, in every lane.
struct Limits {
  __m128d min_range;
  __m128d max_range;
  __m128d scan_start;
  __m128d scan_end;
  __m128d vertical_scale;
  __m128d last_time;
  __m128d delta;
  __m128 distance_acc;
};

// Two returns (lanes), each as decodeRecord and the conversion see it.
struct Pair {
  __m128d distance;
  __m128d second_distance;
  __m128d azimuth;   // wrapped into one turn
  __m128d vertical;  // wrapped: the vertical angle, or with the mirror's offset
  __m128d time;
  __m128i azimuth_index;   // lanes 0 and 1
  __m128i vertical_index;  // lanes 0 and 1
  int accepted;            // bit per lane
  int second_accepted;
  bool wrapped;  // false when a mirror angle is still below zero after one turn added
};

template <typename Batch, bool kSecondReturn>
inline Pair decodePair(__m128i head, __m128 distance, __m128 second_distance, int n,
                       const Limits& limits, __m128d frame_start, float offset) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d turn = _mm_set1_pd(360.0);
  const __m128d hundred = _mm_set1_pd(100.0);
  Pair pair;
  pair.distance = _mm_cvtps_pd(distance);
  const __m128d azimuth = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srai_epi32(head, 16)), _mm_set1_pd(0.01));
  const __m128d rejected = _mm_or_pd(
      _mm_or_pd(_mm_cmpgt_pd(limits.min_range, pair.distance),
                _mm_cmpgt_pd(pair.distance, limits.max_range)),
      _mm_or_pd(_mm_cmplt_pd(azimuth, limits.scan_start), _mm_cmpgt_pd(azimuth, limits.scan_end)));
  pair.accepted = ~_mm_movemask_pd(rejected) & 3;
  if constexpr (kSecondReturn) {
    pair.second_distance = _mm_cvtps_pd(second_distance);
    const __m128d kept = _mm_and_pd(_mm_cmple_pd(limits.min_range, pair.second_distance),
                                    _mm_cmple_pd(pair.second_distance, limits.max_range));
    pair.second_accepted = pair.accepted & _mm_movemask_pd(kept);
  } else {
    pair.second_distance = zero;
    pair.second_accepted = 0;
  }
  const __m128d vertical = _mm_mul_pd(_mm_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(head, 18), 18)),
                                      limits.vertical_scale);
  // (n + 1) * delta after last_time, less the frame's start.
  const __m128d steps = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, n + 2, n + 1));
  pair.time =
      _mm_sub_pd(_mm_add_pd(limits.last_time, _mm_mul_pd(steps, limits.delta)), frame_start);
  pair.azimuth = select(_mm_cmplt_pd(azimuth, zero), _mm_add_pd(azimuth, turn), azimuth);
  if constexpr (Batch::kMirror) {
    const __m128d raised = _mm_add_pd(_mm_set1_pd(static_cast<double>(offset)), vertical);
    pair.vertical = select(_mm_cmplt_pd(raised, zero), _mm_add_pd(raised, turn), raised);
    // More than one turn below: decodeRecord adds the turn as often as it takes.
    pair.wrapped = _mm_movemask_pd(_mm_cmplt_pd(pair.vertical, zero)) == 0;
  } else {
    pair.vertical = select(_mm_cmplt_pd(vertical, zero), _mm_add_pd(vertical, turn), vertical);
    pair.wrapped = true;
  }
  pair.azimuth_index = _mm_cvttpd_epi32(_mm_mul_pd(pair.azimuth, hundred));
  pair.vertical_index = _mm_cvttpd_epi32(_mm_mul_pd(pair.vertical, hundred));
  return pair;
}

// Lanes outside 0 to kTrigTableSize - 1, as a mask.
inline int outsideTable(__m128i index) {
  const __m128i below = _mm_cmplt_epi32(index, _mm_setzero_si128());
  const __m128i above =
      _mm_cmpgt_epi32(index, _mm_set1_epi32(static_cast<int>(kTrigTableSize) - 1));
  return _mm_movemask_epi8(_mm_or_si128(below, above));
}

// The cosines (first) and sines (second) of two table entries, lane by lane.
struct CosSin {
  __m128d cos;
  __m128d sin;
};

inline CosSin lookUp(const double* trig_pairs, int32_t index0, int32_t index1) {
  const __m128d a = _mm_loadu_pd(trig_pairs + 2 * static_cast<std::size_t>(index0));
  const __m128d b = _mm_loadu_pd(trig_pairs + 2 * static_cast<std::size_t>(index1));
  return {_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b)};
}

// Positions of a pair as floats in lanes 0 and 1: x, y, z of each return.
struct PairPositions {
  __m128 x;
  __m128 y;
  __m128 z;
  __m128 second_x;
  __m128 second_y;
  __m128 second_z;
};

template <bool kSecondReturn>
inline PairPositions sphericalPositions(const Pair& pair, const SphericalBatch& batch,
                                        const int32_t* azimuth_index,
                                        const int32_t* vertical_index) {
  const CosSin a = lookUp(batch.trig_pairs, azimuth_index[0], azimuth_index[1]);
  const CosSin v = lookUp(batch.trig_pairs, vertical_index[0], vertical_index[1]);
  PairPositions out;
  // As sphericalToCartesian: r = cos(v) d, x = sin(a) r, y = r cos(a), z = d sin(v).
  const __m128d r = _mm_mul_pd(v.cos, pair.distance);
  out.x = _mm_cvtpd_ps(_mm_mul_pd(a.sin, r));
  out.y = _mm_cvtpd_ps(_mm_mul_pd(r, a.cos));
  out.z = _mm_cvtpd_ps(_mm_mul_pd(pair.distance, v.sin));
  if constexpr (kSecondReturn) {
    const __m128d r2 = _mm_mul_pd(v.cos, pair.second_distance);
    out.second_x = _mm_cvtpd_ps(_mm_mul_pd(a.sin, r2));
    out.second_y = _mm_cvtpd_ps(_mm_mul_pd(r2, a.cos));
    out.second_z = _mm_cvtpd_ps(_mm_mul_pd(pair.second_distance, v.sin));
  }
  return out;
}

template <bool kSecondReturn>
inline PairPositions mirrorPositions(const Pair& pair, const MirrorBatch& batch,
                                     const int32_t* azimuth_index, const int32_t* vertical_index,
                                     const int32_t* line) {
  const CosSin a = lookUp(batch.trig_pairs, azimuth_index[0], azimuth_index[1]);
  const double* entry0 =
      batch.mirror_terms + 4 * (static_cast<std::size_t>(line[0]) * kTrigTableSize +
                                static_cast<std::size_t>(vertical_index[0]));
  const double* entry1 =
      batch.mirror_terms + 4 * (static_cast<std::size_t>(line[1]) * kTrigTableSize +
                                static_cast<std::size_t>(vertical_index[1]));
  const __m128d fm0 = _mm_loadu_pd(entry0);
  const __m128d fm1 = _mm_loadu_pd(entry1);
  const __m128d hq0 = _mm_loadu_pd(entry0 + 2);
  const __m128d hq1 = _mm_loadu_pd(entry1 + 2);
  const __m128d f = _mm_unpacklo_pd(fm0, fm1);
  const __m128d m = _mm_unpackhi_pd(fm0, fm1);
  const __m128d h = _mm_unpacklo_pd(hq0, hq1);
  const __m128d q = _mm_unpackhi_pd(hq0, hq1);
  // As mirrorFinish: x = (sin(a) q + cos(a) h) (m d), y = (cos(a) q - sin(a) h) (m d), z = f d.
  const __m128d across = _mm_add_pd(_mm_mul_pd(a.sin, q), _mm_mul_pd(a.cos, h));
  const __m128d along = _mm_sub_pd(_mm_mul_pd(a.cos, q), _mm_mul_pd(a.sin, h));
  const __m128d reach = _mm_mul_pd(m, pair.distance);
  PairPositions out;
  out.x = _mm_cvtpd_ps(_mm_mul_pd(across, reach));
  out.y = _mm_cvtpd_ps(_mm_mul_pd(along, reach));
  out.z = _mm_cvtpd_ps(_mm_mul_pd(f, pair.distance));
  if constexpr (kSecondReturn) {
    const __m128d reach2 = _mm_mul_pd(m, pair.second_distance);
    out.second_x = _mm_cvtpd_ps(_mm_mul_pd(across, reach2));
    out.second_y = _mm_cvtpd_ps(_mm_mul_pd(along, reach2));
    out.second_z = _mm_cvtpd_ps(_mm_mul_pd(f, pair.second_distance));
  }
  return out;
}

// Four points' halves from their fields, one point per lane: rows[j] is point j's half with
// a, b, c and a zero.
inline void transpose(__m128 a, __m128 b, __m128 c, __m128* rows) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 ab01 = _mm_unpacklo_ps(a, b);
  const __m128 ab23 = _mm_unpackhi_ps(a, b);
  const __m128 c01 = _mm_unpacklo_ps(c, zero);
  const __m128 c23 = _mm_unpackhi_ps(c, zero);
  rows[0] = _mm_movelh_ps(ab01, c01);
  rows[1] = _mm_movehl_ps(c01, ab01);
  rows[2] = _mm_movelh_ps(ab23, c23);
  rows[3] = _mm_movehl_ps(c23, ab23);
}

inline __m128 joinPairs(__m128 low, __m128 high) { return _mm_movelh_ps(low, high); }

// A group's four points (their halves from transpose) into points[count...], in record order,
// each counted only when accepted: a rejected point is stored too, and overwritten by the next.
// With `second` (double echo), each record's second return follows its first.
inline void storeGroup(const __m128* position, const __m128* rest, int accepted,
                       const __m128* second_position, const __m128* second_rest,
                       int second_accepted, PointXYZIRT* points, std::size_t& count) {
  for (int j = 0; j < 4; ++j) {
    float* point = reinterpret_cast<float*>(points + count);
    _mm_store_ps(point, position[j]);
    _mm_store_ps(point + 4, rest[j]);
    count += static_cast<std::size_t>((accepted >> j) & 1);
    if (second_position != nullptr) {
      float* second = reinterpret_cast<float*>(points + count);
      _mm_store_ps(second, second_position[j]);
      _mm_store_ps(second + 4, second_rest[j]);
      count += static_cast<std::size_t>((second_accepted >> j) & 1);
    }
  }
}

// Records n to n + 3 into points[count...], the accepted ones counted; false, with nothing
// written, when the group must go through decodeRecord.
template <typename Echo, typename Batch>
inline bool convertGroup(const uint8_t* data, int n, const Limits& limits, double frame_start,
                         const Batch& batch, PointXYZIRT* points, std::size_t& count) {
  constexpr bool kSecond = Echo::kSecondReturn;
  const RecordWords words = loadRecords<Echo>(data + n * Echo::kRecordSize);
  const __m128i marker = _mm_set1_epi32(static_cast<int>(0xFFAABBCCu));
  static_assert(protocol::kFrameMarker[0] == 0xFF && protocol::kFrameMarker[1] == 0xAA &&
                    protocol::kFrameMarker[2] == 0xBB && protocol::kFrameMarker[3] == 0xCC,
                "the marker compared as one word");
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(words.head, marker)) != 0) {
    return false;
  }
  const __m128 distance =
      _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(words.first, 8)), limits.distance_acc);
  __m128 second_distance = _mm_setzero_ps();
  if constexpr (kSecond) {
    second_distance =
        _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(words.second, 8)), limits.distance_acc);
  }
  float offset = 0.0f;
  if constexpr (Batch::kMirror) {
    offset = batch.offset;
  }
  const __m128d start = _mm_set1_pd(frame_start);
  const Pair low =
      decodePair<Batch, kSecond>(words.head, distance, second_distance, n, limits, start, offset);
  const Pair high =
      decodePair<Batch, kSecond>(upperPair(words.head), upperPair(distance),
                                 upperPair(second_distance), n + 2, limits, start, offset);
  const __m128i azimuth_index = _mm_unpacklo_epi64(low.azimuth_index, high.azimuth_index);
  const __m128i vertical_index = _mm_unpacklo_epi64(low.vertical_index, high.vertical_index);
  if (!low.wrapped || !high.wrapped ||
      (outsideTable(azimuth_index) | outsideTable(vertical_index)) != 0) {
    return false;
  }
  // A group of four rejected returns (empty ones: sky, or out of range) gives nothing, and such
  // groups are frequent in a scan.
  if ((low.accepted | high.accepted) == 0) {
    return true;
  }
  alignas(16) int32_t azimuth_at[4];
  alignas(16) int32_t vertical_at[4];
  alignas(16) int32_t line[4];
  const __m128i lines = _mm_srli_epi32(_mm_slli_epi32(words.head, 16), 30);
  _mm_store_si128(reinterpret_cast<__m128i*>(azimuth_at), azimuth_index);
  _mm_store_si128(reinterpret_cast<__m128i*>(vertical_at), vertical_index);
  PairPositions p0;
  PairPositions p1;
  if constexpr (Batch::kMirror) {
    _mm_store_si128(reinterpret_cast<__m128i*>(line), lines);
    p0 = mirrorPositions<kSecond>(low, batch, azimuth_at, vertical_at, line);
    p1 = mirrorPositions<kSecond>(high, batch, azimuth_at + 2, vertical_at + 2, line + 2);
  } else {
    p0 = sphericalPositions<kSecond>(low, batch, azimuth_at, vertical_at);
    p1 = sphericalPositions<kSecond>(high, batch, azimuth_at + 2, vertical_at + 2);
  }
  // ring, then padding_ring zero, as one 32-bit lane.
  const __m128 ring = _mm_castsi128_ps(lines);
  const __m128 time = joinPairs(_mm_cvtpd_ps(low.time), _mm_cvtpd_ps(high.time));
  __m128 position[4];
  __m128 rest[4];
  transpose(joinPairs(p0.x, p1.x), joinPairs(p0.y, p1.y), joinPairs(p0.z, p1.z), position);
  transpose(_mm_cvtepi32_ps(_mm_and_si128(words.first, _mm_set1_epi32(0xFF))), ring, time, rest);
  const int accepted = low.accepted | (high.accepted << 2);
  if constexpr (kSecond) {
    __m128 second_position[4];
    __m128 second_rest[4];
    transpose(joinPairs(p0.second_x, p1.second_x), joinPairs(p0.second_y, p1.second_y),
              joinPairs(p0.second_z, p1.second_z), second_position);
    transpose(_mm_cvtepi32_ps(_mm_and_si128(words.second, _mm_set1_epi32(0xFF))), ring, time,
              second_rest);
    const int second_accepted = low.second_accepted | (high.second_accepted << 2);
    storeGroup(position, rest, accepted, second_position, second_rest, second_accepted, points,
               count);
  } else {
    storeGroup(position, rest, accepted, nullptr, nullptr, 0, points, count);
  }
  return true;
}

// The whole groups of a packet; returns the first record not walked.
template <typename Echo, typename Batch, typename One, typename Marker>
inline int walkGroups(const uint8_t* data, const DecodeSettings& settings, double scan_start,
                      double scan_end, double last_time, double delta, double& frame_start_time,
                      const Batch& batch, PointXYZIRT* points, std::size_t& count, One& one,
                      Marker& marker) {
  Limits limits;
  limits.min_range = _mm_set1_pd(settings.min_range);
  limits.max_range = _mm_set1_pd(settings.max_range);
  limits.scan_start = _mm_set1_pd(scan_start);
  limits.scan_end = _mm_set1_pd(scan_end);
  limits.vertical_scale = _mm_set1_pd(settings.vertical_angle_scale);
  limits.last_time = _mm_set1_pd(last_time);
  limits.delta = _mm_set1_pd(delta);
  limits.distance_acc = _mm_set1_ps(settings.distance_acc);
  prefetchFirstAzimuthEntries<Echo>(data, batch.trig_pairs);
  int n = 0;
  for (; n + 4 <= Echo::kRecordCount; n += 4) {
    prefetchAzimuthEntry<Echo>(data, n + kAzimuthPrefetchRecords, batch.trig_pairs);
    if (!convertGroup<Echo>(data, n, limits, frame_start_time, batch, points, count)) {
      for (int r = n; r < n + 4; ++r) {
        decodeRecord<Echo>(data, r, settings, scan_start, scan_end, last_time, delta,
                           frame_start_time, one, marker);
      }
    }
  }
  return n;
}

}  // namespace batch_detail
#endif

#if TERVANE_DRIVER_BATCH_AVX2
namespace avx2_detail {

#define TERVANE_AVX2 __attribute__((target("avx2")))

// What a packet's returns are filtered and timed with, in every lane.
struct Limits {
  __m256d min_range;
  __m256d max_range;
  __m256d scan_start;
  __m256d scan_end;
  __m256d vertical_scale;
  __m256d last_time;
  __m256d delta;
  __m128 distance_acc;
};

TERVANE_AVX2 inline __m128i byteSwap32(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// batch_detail::loadRecords with one byte shuffle per word.
template <typename Echo>
TERVANE_AVX2 inline batch_detail::RecordWords loadRecords(const uint8_t* record) {
  batch_detail::RecordWords words = batch_detail::gatherRecordWords<Echo>(record);
  words.head = byteSwap32(words.head);
  words.first = byteSwap32(words.first);
  if constexpr (Echo::kSecondReturn) {
    words.second = byteSwap32(words.second);
  }
  return words;
}

// Lanes below zero raised by one turn, the others as they are.
TERVANE_AVX2 inline __m256d wrapOnce(__m256d angle) {
  const __m256d below = _mm256_cmp_pd(angle, _mm256_setzero_pd(), _CMP_LT_OQ);
  return _mm256_blendv_pd(angle, _mm256_add_pd(angle, _mm256_set1_pd(360.0)), below);
}

// The cosines and sines of four table entries, lane by lane.
TERVANE_AVX2 inline void lookUp(const double* trig_pairs, const int32_t* index, __m256d& cos,
                                __m256d& sin) {
  auto pair = [trig_pairs, index](int j) {
    return _mm_loadu_pd(trig_pairs + 2 * static_cast<std::size_t>(index[j]));
  };
  const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(2), 1);
  const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(1)), pair(3), 1);
  cos = _mm256_unpacklo_pd(even, odd);
  sin = _mm256_unpackhi_pd(even, odd);
}

// Records n to n + 3 as batch_detail::convertGroup makes them, four returns per register.
// `steps` holds n + 1 to n + 4.
template <typename Echo, typename Batch>
TERVANE_AVX2 inline bool convertGroup(const uint8_t* data, int n, __m256d steps,
                                      const Limits& limits, __m256d frame_start, const Batch& batch,
                                      PointXYZIRT* points, std::size_t& count) {
  constexpr bool kSecond = Echo::kSecondReturn;
  const batch_detail::RecordWords words = loadRecords<Echo>(data + n * Echo::kRecordSize);
  if (_mm_movemask_epi8(
          _mm_cmpeq_epi32(words.head, _mm_set1_epi32(static_cast<int>(0xFFAABBCCu)))) != 0) {
    return false;
  }
  const __m256d distance = _mm256_cvtps_pd(
      _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(words.first, 8)), limits.distance_acc));
  const __m256d azimuth =
      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_srai_epi32(words.head, 16)), _mm256_set1_pd(0.01));
  const __m256d vertical =
      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(words.head, 18), 18)),
                    limits.vertical_scale);
  const __m256d wrapped_azimuth = wrapOnce(azimuth);
  __m256d wrapped_vertical;
  if constexpr (Batch::kMirror) {
    wrapped_vertical =
        wrapOnce(_mm256_add_pd(_mm256_set1_pd(static_cast<double>(batch.offset)), vertical));
    // More than one turn below: decodeRecord adds the turn as often as it takes.
    if (_mm256_movemask_pd(_mm256_cmp_pd(wrapped_vertical, _mm256_setzero_pd(), _CMP_LT_OQ)) != 0) {
      return false;
    }
  } else {
    wrapped_vertical = wrapOnce(vertical);
  }
  const __m256d hundred = _mm256_set1_pd(100.0);
  const __m128i azimuth_index = _mm256_cvttpd_epi32(_mm256_mul_pd(wrapped_azimuth, hundred));
  const __m128i vertical_index = _mm256_cvttpd_epi32(_mm256_mul_pd(wrapped_vertical, hundred));
  if ((batch_detail::outsideTable(azimuth_index) | batch_detail::outsideTable(vertical_index)) !=
      0) {
    return false;
  }
  const __m256d rejected =
      _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(limits.min_range, distance, _CMP_GT_OQ),
                                _mm256_cmp_pd(distance, limits.max_range, _CMP_GT_OQ)),
                   _mm256_or_pd(_mm256_cmp_pd(azimuth, limits.scan_start, _CMP_LT_OQ),
                                _mm256_cmp_pd(azimuth, limits.scan_end, _CMP_GT_OQ)));
  const int accepted = ~_mm256_movemask_pd(rejected) & 15;
  // A group of four rejected returns (empty ones: sky, or out of range) gives nothing, and such
  // groups are frequent in a scan.
  if (accepted == 0) {
    return true;
  }
  const __m256d time = _mm256_sub_pd(
      _mm256_add_pd(limits.last_time, _mm256_mul_pd(steps, limits.delta)), frame_start);

  // Gathers are slow on processors whose microcode guards them against data sampling, so the
  // entries are loaded one by one.
  alignas(16) int32_t azimuth_at[4];
  alignas(16) int32_t vertical_at[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(azimuth_at), azimuth_index);
  _mm_store_si128(reinterpret_cast<__m128i*>(vertical_at), vertical_index);
  __m256d cos_a;
  __m256d sin_a;
  lookUp(batch.trig_pairs, azimuth_at, cos_a, sin_a);
  const __m128i lines = _mm_srli_epi32(_mm_slli_epi32(words.head, 16), 30);
  __m256d x;
  __m256d y;
  __m256d z;
  __m256d second_x;
  __m256d second_y;
  __m256d second_z;
  __m256d second_distance = _mm256_setzero_pd();
  int second_accepted = 0;
  if constexpr (kSecond) {
    second_distance = _mm256_cvtps_pd(
        _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(words.second, 8)), limits.distance_acc));
    const __m256d kept =
        _mm256_and_pd(_mm256_cmp_pd(limits.min_range, second_distance, _CMP_LE_OQ),
                      _mm256_cmp_pd(second_distance, limits.max_range, _CMP_LE_OQ));
    second_accepted = accepted & _mm256_movemask_pd(kept);
  }
  if constexpr (Batch::kMirror) {
    alignas(16) int32_t line[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(line), lines);
    __m256d entries[4];
    for (int j = 0; j < 4; ++j) {
      entries[j] = _mm256_loadu_pd(batch.mirror_terms +
                                   4 * (static_cast<std::size_t>(line[j]) * kTrigTableSize +
                                        static_cast<std::size_t>(vertical_at[j])));
    }
    const __m256d fh01 = _mm256_unpacklo_pd(entries[0], entries[1]);
    const __m256d mq01 = _mm256_unpackhi_pd(entries[0], entries[1]);
    const __m256d fh23 = _mm256_unpacklo_pd(entries[2], entries[3]);
    const __m256d mq23 = _mm256_unpackhi_pd(entries[2], entries[3]);
    const __m256d f = _mm256_permute2f128_pd(fh01, fh23, 0x20);
    const __m256d h = _mm256_permute2f128_pd(fh01, fh23, 0x31);
    const __m256d m = _mm256_permute2f128_pd(mq01, mq23, 0x20);
    const __m256d q = _mm256_permute2f128_pd(mq01, mq23, 0x31);
    const __m256d across = _mm256_add_pd(_mm256_mul_pd(sin_a, q), _mm256_mul_pd(cos_a, h));
    const __m256d along = _mm256_sub_pd(_mm256_mul_pd(cos_a, q), _mm256_mul_pd(sin_a, h));
    const __m256d reach = _mm256_mul_pd(m, distance);
    x = _mm256_mul_pd(across, reach);
    y = _mm256_mul_pd(along, reach);
    z = _mm256_mul_pd(f, distance);
    if constexpr (kSecond) {
      const __m256d reach2 = _mm256_mul_pd(m, second_distance);
      second_x = _mm256_mul_pd(across, reach2);
      second_y = _mm256_mul_pd(along, reach2);
      second_z = _mm256_mul_pd(f, second_distance);
    }
  } else {
    __m256d cos_v;
    __m256d sin_v;
    lookUp(batch.trig_pairs, vertical_at, cos_v, sin_v);
    const __m256d r = _mm256_mul_pd(cos_v, distance);
    x = _mm256_mul_pd(sin_a, r);
    y = _mm256_mul_pd(r, cos_a);
    z = _mm256_mul_pd(distance, sin_v);
    if constexpr (kSecond) {
      const __m256d r2 = _mm256_mul_pd(cos_v, second_distance);
      second_x = _mm256_mul_pd(sin_a, r2);
      second_y = _mm256_mul_pd(r2, cos_a);
      second_z = _mm256_mul_pd(second_distance, sin_v);
    }
  }
  const __m128 ring = _mm_castsi128_ps(lines);
  const __m128 stamp = _mm256_cvtpd_ps(time);
  __m128 position[4];
  __m128 rest[4];
  batch_detail::transpose(_mm256_cvtpd_ps(x), _mm256_cvtpd_ps(y), _mm256_cvtpd_ps(z), position);
  batch_detail::transpose(_mm_cvtepi32_ps(_mm_and_si128(words.first, _mm_set1_epi32(0xFF))), ring,
                          stamp, rest);
  if constexpr (kSecond) {
    __m128 second_position[4];
    __m128 second_rest[4];
    batch_detail::transpose(_mm256_cvtpd_ps(second_x), _mm256_cvtpd_ps(second_y),
                            _mm256_cvtpd_ps(second_z), second_position);
    batch_detail::transpose(_mm_cvtepi32_ps(_mm_and_si128(words.second, _mm_set1_epi32(0xFF))),
                            ring, stamp, second_rest);
    batch_detail::storeGroup(position, rest, accepted, second_position, second_rest,
                             second_accepted, points, count);
  } else {
    batch_detail::storeGroup(position, rest, accepted, nullptr, nullptr, 0, points, count);
  }
  return true;
}

// The whole groups of a packet; returns the first record not walked.
template <typename Echo, typename Batch, typename One, typename Marker>
TERVANE_AVX2 int walkGroups(const uint8_t* data, const DecodeSettings& settings, double scan_start,
                            double scan_end, double last_time, double delta,
                            double& frame_start_time, const Batch& batch, PointXYZIRT* points,
                            std::size_t& count, One& one, Marker& marker) {
  Limits limits;
  limits.min_range = _mm256_set1_pd(settings.min_range);
  limits.max_range = _mm256_set1_pd(settings.max_range);
  limits.scan_start = _mm256_set1_pd(scan_start);
  limits.scan_end = _mm256_set1_pd(scan_end);
  limits.vertical_scale = _mm256_set1_pd(settings.vertical_angle_scale);
  limits.last_time = _mm256_set1_pd(last_time);
  limits.delta = _mm256_set1_pd(delta);
  limits.distance_acc = _mm_set1_ps(settings.distance_acc);
  // Record numbers plus one, as doubles: whole numbers, exact however often four are added.
  __m256d steps = _mm256_setr_pd(1.0, 2.0, 3.0, 4.0);
  const __m256d four = _mm256_set1_pd(4.0);
  batch_detail::prefetchFirstAzimuthEntries<Echo>(data, batch.trig_pairs);
  int n = 0;
  for (; n + 4 <= Echo::kRecordCount; n += 4) {
    batch_detail::prefetchAzimuthEntry<Echo>(data, n + batch_detail::kAzimuthPrefetchRecords,
                                             batch.trig_pairs);
    if (!convertGroup<Echo>(data, n, steps, limits, _mm256_set1_pd(frame_start_time), batch, points,
                            count)) {
      for (int r = n; r < n + 4; ++r) {
        decodeRecord<Echo>(data, r, settings, scan_start, scan_end, last_time, delta,
                           frame_start_time, one, marker);
      }
    }
    steps = _mm256_add_pd(steps, four);
  }
  return n;
}

#undef TERVANE_AVX2

}  // namespace avx2_detail
#endif

inline bool batchLanesAvailable(BatchLanes lanes) {
  switch (lanes) {
    case BatchLanes::kOneByOne:
      return true;
    case BatchLanes::kBaseline:
      return TERVANE_DRIVER_BATCH_DECODING != 0;
    case BatchLanes::kAvx2:
#if TERVANE_DRIVER_BATCH_AVX2
    {
      static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
      return avx2;
    }
#else
      return false;
#endif
  }
  return false;
}

// The points of one packet's records, as decodeRecords and the conversion of `batch` give them,
// into `points` (room for kPacketReturns<Echo>); `flush(const PointXYZIRT*, std::size_t)`
// takes those gathered so far before each marker's `on_marker()` and at the end. `lanes` must
// be available; kOneByOne walks every record through decodeRecord.
template <typename Echo, typename Batch, typename Flush, typename OnMarker>
inline void decodeRecordsBatched(BatchLanes lanes, const uint8_t* data,
                                 const DecodeSettings& settings, double last_time, double time,
                                 double& frame_start_time, const Batch& batch, PointXYZIRT* points,
                                 Flush&& flush, OnMarker&& on_marker) {
  const double delta = (time - last_time) * Echo::kTimeStepFactor;
  const double scan_start = settings.scan_start_angle;
  const double scan_end = settings.scan_end_angle;
  std::size_t count = 0;
  auto one = [&](const Firing& firing) {
    storePoint(points[count++], batch.point(firing), firing);
  };
  auto marker = [&] {
    flush(static_cast<const PointXYZIRT*>(points), count);
    count = 0;
    on_marker();
  };
  int n = 0;
#if TERVANE_DRIVER_BATCH_AVX2
  if (lanes == BatchLanes::kAvx2) {
    n = avx2_detail::walkGroups<Echo>(data, settings, scan_start, scan_end, last_time, delta,
                                      frame_start_time, batch, points, count, one, marker);
  }
#endif
#if TERVANE_DRIVER_BATCH_DECODING
  if (lanes == BatchLanes::kBaseline) {
    n = batch_detail::walkGroups<Echo>(data, settings, scan_start, scan_end, last_time, delta,
                                       frame_start_time, batch, points, count, one, marker);
  }
#endif
  for (; n < Echo::kRecordCount; ++n) {
    decodeRecord<Echo>(data, n, settings, scan_start, scan_end, last_time, delta, frame_start_time,
                       one, marker);
  }
  flush(static_cast<const PointXYZIRT*>(points), count);
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__BATCH_DECODING_HPP_
