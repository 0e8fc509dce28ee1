// The encoder's cost on a full frame, against a bare copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "cdr_serializer.hpp"
#include "rosidl_typesupport_cpp/message_type_support.hpp"
#include "rosidl_typesupport_introspection_cpp/identifier.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

namespace cdr = rclcpp::detail::cdr;

namespace {

// Asks the message's generic type support for its introspection variant, whose data member
// describes the fields one by one. The encoder and decoder walk that description.
const cdr::MessageMembers& cloudMembers() {
  const rosidl_message_type_support_t* h = get_message_typesupport_handle(
      rosidl_typesupport_cpp::get_message_type_support_handle<sensor_msgs::msg::PointCloud2>(),
      rosidl_typesupport_introspection_cpp::typesupport_identifier);
  return *static_cast<const cdr::MessageMembers*>(h->data);
}

sensor_msgs::msg::PointCloud2 frame() {
  sensor_msgs::msg::PointCloud2 c;
  c.header.frame_id = "kx";
  c.height = 1;
  c.width = 166000;
  c.point_step = 32;
  // 32 * 166000 = 5312000 bytes, the size that all three benchmarks report as processed per
  // iteration.
  c.row_step = 32 * c.width;
  c.data.assign(c.row_step, 0x5a);
  // The entries keep their default values; they are there to make the encoder walk a sequence of
  // nested messages beside the one large byte array.
  c.fields.resize(6);
  return c;
}

void BM_MemcpyFrame(benchmark::State& state) {
  const auto c = frame();
  std::vector<uint8_t> out(c.data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), c.data.data(), c.data.size());
    // Makes the copy's result count as used, so that the compiler cannot drop the copy.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * c.data.size());
}

void BM_SerializeFrame(benchmark::State& state) {
  const auto c = frame();
  const auto& type = cloudMembers();
  std::vector<uint8_t> out(cdr::serializedSize(type, &c));
  for (auto _ : state) {
    // Measured again inside the loop so that the cost of sizing counts as part of serializing; the
    // buffer above is allocated outside the timing.
    const size_t n = cdr::serializedSize(type, &c);
    benchmark::DoNotOptimize(cdr::serialize(type, &c, out.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * c.data.size());
}

void BM_DeserializeFrame(benchmark::State& state) {
  const auto c = frame();
  const auto& type = cloudMembers();
  std::vector<uint8_t> in(cdr::serializedSize(type, &c));
  // Encoded once before the loop, so only decoding is timed.
  cdr::serialize(type, &c, in.data(), in.size());
  sensor_msgs::msg::PointCloud2 back;  // reused, as a subscription reuses its message
  for (auto _ : state) {
    benchmark::DoNotOptimize(cdr::deserialize(type, in.data(), in.size(), &back));
  }
  state.SetBytesProcessed(state.iterations() * c.data.size());
}

}  // namespace

BENCHMARK(BM_MemcpyFrame);
BENCHMARK(BM_SerializeFrame);
BENCHMARK(BM_DeserializeFrame);
BENCHMARK_MAIN();
