// Decoding and conversion speed on one core: packets of a full-rate scan run
// through the node's data path (decoder, bound conversion, both clouds,
// frame hand-over to the pool), plus the pieces on their own so that a
// profile can be read against them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "scan_packets.hpp"
#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/data_path.hpp"
#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/thread_pool.hpp"

namespace tervane_driver {
namespace {

// The data path as the node runs it: each completed frame is taken by a task on a pool of two
// workers, as for publication, and sent nowhere.
struct PooledPath {
  PooledPath() {
    path.onFrameReady([this] {
      pool.enqueue([this] { path.takeFrame([](const PointCloudXYZIRT&, double) {}); });
    });
  }
  DataPath path;
  // Declared last, so that its workers are joined before the path goes.
  ThreadPool pool{2};
};

template <typename Echo>
const std::vector<std::array<uint8_t, 1206>>& framePackets() {
  static const auto packets = bench::scanFrame(Echo::kSecondReturn);
  return packets;
}

// Returns each packet delivers to the conversion with the node's default limits.
template <typename Echo>
std::vector<int64_t> returnsPerPacket(const DataPath& node) {
  std::vector<int64_t> counts;
  DecodeSettings settings;
  settings.min_range = node.min_range;
  settings.max_range = node.max_range;
  settings.scan_start_angle = node.scan_start_angle;
  settings.scan_end_angle = node.scan_end_angle;
  for (const auto& packet : framePackets<Echo>()) {
    int64_t count = 0;
    double frame_start = 0.0;
    decodeRecords<Echo>(
        packet.data(), settings, 0.0, 0.0, frame_start, [&count](const Firing&) { ++count; },
        [] {});
    counts.push_back(count);
  }
  return counts;
}

// `lanes` as the data path chooses them, unless the benchmark names others.
template <typename Echo, bool kMirror, BatchLanes kLanes = BatchLanes::kAvx2, bool kBest = true>
void BM_DataPath(benchmark::State& state) {
  const auto& packets = framePackets<Echo>();
  PooledPath pooled;
  DataPath& node = pooled.path;
  node.conversion = kMirror ? Conversion::kMirror : Conversion::kSpherical;
  if (!kBest) {
    if (!batchLanesAvailable(kLanes)) {
      state.SkipWithError("not available on this build or processor");
      return;
    }
    node.batch_lanes = kLanes;
  }
  const std::vector<int64_t> counts = returnsPerPacket<Echo>(node);
  double time = 1.0;
  // One frame first, so the clouds know the frame size as in a running node.
  for (const auto& packet : packets) {
    node.current_packet_time = time += 90e-6;
    node.decodePacket<Echo>(packet.data());
  }
  std::size_t i = 0;
  int64_t returns = 0;
  for (auto _ : state) {
    node.current_packet_time = time += 90e-6;
    node.decodePacket<Echo>(packets[i].data());
    returns += counts[i];
    if (++i == packets.size()) {
      i = 0;
    }
  }
  state.SetItemsProcessed(returns);
  state.counters["returns_per_s"] =
      benchmark::Counter(static_cast<double>(returns), benchmark::Counter::kIsRate);
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same record walk, conversion and appends in a bare loop over the headers, without the
// data path's members: two local clouds, both written, emptied at each marker. The gap between
// this and DataPath/single/convertCoordinate is what the data path's own structure costs.
void BM_BareLoop(benchmark::State& state) {
  const auto& packets = framePackets<SingleEcho>();
  DataPath tables;
  DecodeSettings settings;
  settings.min_range = 0.3;
  settings.max_range = 150.0;
  settings.scan_start_angle = -60;
  settings.scan_end_angle = 60;
  PointCloudXYZIRT first;
  PointCloudXYZIRT second;
  first.points.reserve(200000);
  second.points.reserve(200000);
  const double* cos_table = tables.cos_table.data();
  const double* sin_table = tables.sin_table.data();
  double frame_start = 0.0;
  double time = 1.0;
  std::size_t i = 0;
  int64_t returns = 0;
  for (auto _ : state) {
    const double last = time;
    time += 90e-6;
    decodeRecords<SingleEcho>(
        packets[i].data(), settings, last, time, frame_start,
        [&](const Firing& f) {
          appendPoint(first, second, sphericalToCartesian(f, cos_table, sin_table), f);
          ++returns;
        },
        [&] {
          first.points.clear();
          second.points.clear();
        });
    if (++i == packets.size()) {
      i = 0;
    }
  }
  state.counters["returns_per_s"] =
      benchmark::Counter(static_cast<double>(returns), benchmark::Counter::kIsRate);
}

// The record walk alone: filters and field decoding, no conversion.
template <typename Echo>
void BM_DecodeOnly(benchmark::State& state) {
  const auto& packets = framePackets<Echo>();
  DecodeSettings settings;
  settings.min_range = 0.3;
  settings.max_range = 150.0;
  settings.scan_start_angle = -60;
  settings.scan_end_angle = 60;
  std::size_t i = 0;
  int64_t returns = 0;
  double frame_start = 0.0;
  double sum = 0.0;
  for (auto _ : state) {
    decodeRecords<Echo>(
        packets[i].data(), settings, 1.0, 1.00009, frame_start,
        [&](const Firing& f) {
          sum += f.distance;
          ++returns;
        },
        [] {});
    if (++i == packets.size()) {
      i = 0;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(returns);
}

// The conversions alone, over the firings of one frame, without the clouds.
template <bool kMirror>
void BM_ConvertOnly(benchmark::State& state) {
  DataPath node;
  std::vector<Firing> firings;
  DecodeSettings settings;
  settings.min_range = 0.3;
  settings.max_range = 150.0;
  settings.scan_start_angle = -60;
  settings.scan_end_angle = 60;
  double frame_start = 0.0;
  for (const auto& packet : framePackets<SingleEcho>()) {
    decodeRecords<SingleEcho>(
        packet.data(), settings, 1.0, 1.00009, frame_start,
        [&](const Firing& f) { firings.push_back(f); }, [] {});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const Firing& f = firings[i];
    PointXYZIRT p = kMirror ? mirrorPoint(f, node.cos_table.data(), node.sin_table.data(),
                                          node.tilt_cos.data(), node.tilt_sin.data(), 6.37f)
                            : sphericalPoint(f, node.cos_table.data(), node.sin_table.data());
    benchmark::DoNotOptimize(p);
    if (++i == firings.size()) {
      i = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_DataPath, SingleEcho, false)->Name("DataPath/single/convertCoordinate");
BENCHMARK_TEMPLATE(BM_DataPath, SingleEcho, true)
    ->Name("DataPath/single/convertCoordinateDistortion");
BENCHMARK_TEMPLATE(BM_DataPath, DoubleEcho, false)->Name("DataPath/double/convertCoordinate");
BENCHMARK_TEMPLATE(BM_DataPath, DoubleEcho, true)
    ->Name("DataPath/double/convertCoordinateDistortion");
// The same through each way of walking the records, for comparing them.
BENCHMARK_TEMPLATE(BM_DataPath, SingleEcho, false, BatchLanes::kBaseline, false)
    ->Name("Lanes/baseline/single/convertCoordinate");
BENCHMARK_TEMPLATE(BM_DataPath, SingleEcho, true, BatchLanes::kBaseline, false)
    ->Name("Lanes/baseline/single/convertCoordinateDistortion");
BENCHMARK_TEMPLATE(BM_DataPath, SingleEcho, false, BatchLanes::kOneByOne, false)
    ->Name("Lanes/onebyone/single/convertCoordinate");
BENCHMARK_TEMPLATE(BM_DataPath, SingleEcho, true, BatchLanes::kOneByOne, false)
    ->Name("Lanes/onebyone/single/convertCoordinateDistortion");
BENCHMARK(BM_BareLoop)->Name("BareLoop/single/convertCoordinate");
BENCHMARK_TEMPLATE(BM_DecodeOnly, SingleEcho)->Name("DecodeOnly/single");
BENCHMARK_TEMPLATE(BM_DecodeOnly, DoubleEcho)->Name("DecodeOnly/double");
BENCHMARK_TEMPLATE(BM_ConvertOnly, false)->Name("ConvertOnly/sphericalPoint");
BENCHMARK_TEMPLATE(BM_ConvertOnly, true)->Name("ConvertOnly/mirrorPoint");

}  // namespace
}  // namespace tervane_driver

BENCHMARK_MAIN();
