// tervane_cloud_view: watches the driver's point clouds.  Once a second it prints the frame rate,
// the points per frame, the latest stamp and the device's fault code; after a number of frames it
// writes the last frame as a picture (PNG, top and side view) and as a binary PCD, then exits.
// It exits with status 1 when no cloud arrives in time.
#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <sstream>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tervane_driver/view/cloud_picture.hpp"

namespace view = tervane_driver::view;
using Clock = std::chrono::steady_clock;

namespace {

// Settings from the command line, with defaults that hold when an option is left out. parseOptions
// accepts only frames of at least 1 and a timeout above 0; main relies on both.
struct Options {
  std::string topic = "tervane_point_cloud";
  std::string fault_topic = "tervane_fault_code";
  int frames = 10;
  double timeout = 10.0;
  std::string output = "tervane_view";
  std::string name = "frame";
  view::Colouring colouring = view::Colouring::kIntensity;
};

// Printed by --help alone; bad arguments get a one-line hint from main instead, so keep the
// defaults quoted here in step with Options.
void usage() {
  std::cout << R"(usage: tervane_cloud_view [options] [--ros-args ...]

Subscribes to the driver's point clouds and fault code, prints a summary once a second and, after
N frames, writes the last frame as DIR/NAME.png (top and side view) and DIR/NAME.pcd (binary).

  --topic NAME        point-cloud topic (default tervane_point_cloud)
  --fault-topic NAME  fault-code topic (default tervane_fault_code)
  --frames N          frames to collect before writing (default 10)
  --timeout SEC       give up when no cloud arrives for this long (default 10)
  --output DIR        folder for the picture and the PCD (default ./tervane_view)
  --name NAME         file name without extension (default frame)
  --colour intensity|line   colouring of the points (default intensity)

Exit status: 0 when the files were written, 1 when no cloud arrived in time or the files could
not be written, 2 on bad arguments.
)";
}

// Separates our options from the ROS arguments, which go to rclcpp::init untouched.
bool parseOptions(int argc, char** argv, Options& o, std::vector<char*>& ros_args) {
  // rclcpp::init expects an argv-like array, so the program name has to come first even when no
  // ROS arguments follow.
  ros_args.push_back(argv[0]);
  bool in_ros = false;
  // One pass with two states. For "--topic a --ros-args -r x:=y -- --frames 5" the ROS list
  // becomes the program name, "--ros-args", "-r", "x:=y" and "--", while the topic and the frame
  // count are read as our own options.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ros-args") in_ros = true;
    if (in_ros) {
      ros_args.push_back(argv[i]);
      // The closing "--" has already been handed on to ROS by the line above; it only switches the
      // following words back to our options.
      if (a == "--") in_ros = false;
      continue;
    }
    // Takes the word after the option and moves i past it, which works because i is captured by
    // reference; the loop then goes on behind the value. With no word left it returns false and
    // does not touch out.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      usage();
      std::exit(0);
    } else if (a == "--topic") {
      if (!value(o.topic)) return false;
    } else if (a == "--fault-topic") {
      if (!value(o.fault_topic)) return false;
    } else if (a == "--frames") {
      if (!value(v)) return false;
      o.frames = std::atoi(v.c_str());
      // atoi gives 0 for text without a leading number, so this test also turns down "--frames
      // abc". At least one frame is needed because main dereferences the last message once the
      // count is reached.
      if (o.frames < 1) return false;
    } else if (a == "--timeout") {
      if (!value(v)) return false;
      o.timeout = std::atof(v.c_str());
      // Written as a negated comparison so that NaN, which atof can return, is refused together
      // with zero and negative values.
      if (!(o.timeout > 0)) return false;
    } else if (a == "--output") {
      if (!value(o.output)) return false;
    } else if (a == "--name") {
      if (!value(o.name)) return false;
    } else if (a == "--colour" || a == "--color") {
      if (!value(v)) return false;
      if (v == "intensity") {
        o.colouring = view::Colouring::kIntensity;
      } else if (v == "line") {
        o.colouring = view::Colouring::kLine;
      } else {
        return false;
      }
    } else {
      std::cerr << "tervane_cloud_view: unknown option " << a << "\n";
      return false;
    }
  }
  return true;
}

// Formats a stamp as seconds, a dot and nine digits. The zero padding matters: 5 s and 42000000 ns
// must read 5.042000000, while without it the text would be 5.42000000, a different time.
std::string stampText(const builtin_interfaces::msg::Time& t) {
  std::ostringstream s;
  s << t.sec << '.' << std::setw(9) << std::setfill('0') << t.nanosec;
  return s.str();
}

// Keeps the newest cloud, the frame count, the arrival time and the newest fault code. The two
// subscription callbacks write this state and main reads it through the accessors. main runs the
// callbacks through spin_some on its own thread; the mutex keeps the accessors consistent should
// the node ever be spun from another one.
class CloudWatcher {
 public:
  CloudWatcher(const rclcpp::Node::SharedPtr& node, const Options& o) : options_(o) {
    // The callbacks capture this, so the object must stay where it is while the subscriptions
    // live; the mutex member already rules out copying. The 10 is a keep-last queue depth with
    // rclcpp's default reliable delivery, so a publisher that offers only best effort would not be
    // matched.
    cloud_sub_ = node->create_subscription<sensor_msgs::msg::PointCloud2>(
        o.topic, 10, [this](sensor_msgs::msg::PointCloud2::SharedPtr msg) { onCloud(msg); });
    fault_sub_ = node->create_subscription<std_msgs::msg::String>(
        o.fault_topic, 10, [this](std_msgs::msg::String::SharedPtr msg) {
          std::lock_guard<std::mutex> lock(mutex_);
          fault_code_ = msg->data;
        });
  }

  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // Holds the clock's epoch until the first cloud comes in, so it means something only when
  // frames() is above 0; main tests that first.
  Clock::time_point lastArrival() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_arrival_;
  }
  // Hands out shared ownership, so the caller may go on using the message after the lock is
  // released and even after a newer cloud has replaced it here. Null until the first cloud
  // arrives.
  sensor_msgs::msg::PointCloud2::SharedPtr last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::string faultCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_code_.empty() ? "(none yet)" : fault_code_;
  }

  // One summary line covering the frames since the previous line.
  void printSummary(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames since the last line, not since the start. With 42 frames now and 32 at the previous
    // line, n is 10, and over 1.0 s that prints 10.0 frames/s.
    const int n = frames_ - frames_at_summary_;
    std::cout << "tervane_cloud_view: " << std::fixed << std::setprecision(1) << n / seconds
              << " frames/s, " << (last_ ? last_->width * last_->height : 0) << " points/frame, "
              << "stamp " << (last_ ? stampText(last_->header.stamp) : std::string("-"))
              << ", fault code " << (fault_code_.empty() ? "(none yet)" : fault_code_) << std::endl;
    // Moves the baseline under the same lock that covered the count above, so no frame is left out
    // of, or counted in, two summary lines.
    frames_at_summary_ = frames_;
  }

 private:
  // Sets last_ and frames_ under one lock, which gives the rule main builds on: once frames() is
  // at least 1, last() is not null. Only the pointer is stored; the point data is not copied.
  void onCloud(const sensor_msgs::msg::PointCloud2::SharedPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = msg;
    ++frames_;
    // Arrival is measured on the steady clock and not taken from the message stamp, so the timeout
    // works whatever time the device reports.
    last_arrival_ = Clock::now();
  }

  Options options_;
  rclcpp::Subscription<sensor_msgs::msg::PointCloud2>::SharedPtr cloud_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr fault_sub_;
  // Mutable because the const accessors have to lock it too.
  mutable std::mutex mutex_;
  sensor_msgs::msg::PointCloud2::SharedPtr last_;
  int frames_ = 0;
  // Value of frames_ when the last summary line was printed.
  int frames_at_summary_ = 0;
  Clock::time_point last_arrival_{};
  std::string fault_code_;
};

// Reads one numeric field of a point, whatever its type in the message.
class FieldReader {
 public:
  // Looks the field up by name once, so that read() needs no search for each point. When the name
  // is absent offset_ stays at -1, and if a name occurred twice the later entry would win.
  FieldReader(const sensor_msgs::msg::PointCloud2& msg, const std::string& name) {
    for (const auto& f : msg.fields) {
      if (f.name == name) {
        offset_ = static_cast<int>(f.offset);
        type_ = f.datatype;
      }
    }
    swap_ = msg.is_bigendian;
  }
  bool present() const { return offset_ >= 0; }
  // Copies the field's bytes into a local buffer, in reverse order if the message is big-endian,
  // and converts them according to the declared type. A missing field reads as 0.0, so a cloud
  // without "intensity" or "ring" can still be drawn. The caller must pass the start of a complete
  // point record.
  double read(const uint8_t* point) const {
    if (offset_ < 0) return 0.0;
    const uint8_t* p = point + offset_;
    // Eight bytes hold the widest type, FLOAT64.
    uint8_t b[8];
    const int size = sizeOf(type_);
    // For a big-endian UINT16 stored as 01 02, b becomes 02 01, which a little-endian host reads
    // as 258.
    for (int i = 0; i < size; ++i) b[i] = swap_ ? p[size - 1 - i] : p[i];
    // A double represents every value of these integer types and of float exactly, so one return
    // type serves them all. A datatype outside the list falls through to 0.0.
    switch (type_) {
      case sensor_msgs::msg::PointField::INT8:
        return static_cast<int8_t>(b[0]);
      case sensor_msgs::msg::PointField::UINT8:
        return b[0];
      case sensor_msgs::msg::PointField::INT16:
        return as<int16_t>(b);
      case sensor_msgs::msg::PointField::UINT16:
        return as<uint16_t>(b);
      case sensor_msgs::msg::PointField::INT32:
        return as<int32_t>(b);
      case sensor_msgs::msg::PointField::UINT32:
        return as<uint32_t>(b);
      case sensor_msgs::msg::PointField::FLOAT32:
        return as<float>(b);
      case sensor_msgs::msg::PointField::FLOAT64:
        return as<double>(b);
    }
    return 0.0;
  }

 private:
  // Field width in bytes. The default covers the 4-byte types INT32, UINT32 and FLOAT32; an
  // unknown type also gets 4, but read() then ignores the copied bytes.
  static int sizeOf(uint8_t type) {
    switch (type) {
      case sensor_msgs::msg::PointField::INT8:
      case sensor_msgs::msg::PointField::UINT8:
        return 1;
      case sensor_msgs::msg::PointField::INT16:
      case sensor_msgs::msg::PointField::UINT16:
        return 2;
      case sensor_msgs::msg::PointField::FLOAT64:
        return 8;
      default:
        return 4;
    }
  }
  // Goes through memcpy because point fields need not be aligned for T, and because reading bytes
  // through a cast pointer would break the aliasing rules.
  template <typename T>
  static T as(const uint8_t* b) {
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  int offset_ = -1;
  uint8_t type_ = 0;
  bool swap_ = false;
};

// Turns the raw message into the points the picture is drawn from. Positions are mandatory:
// without x, y or z the result is empty. Intensity and ring are optional and become 0 when absent,
// so colouring by a missing field treats all points alike.
std::vector<view::PicturePoint> picturePoints(const sensor_msgs::msg::PointCloud2& msg) {
  const FieldReader x(msg, "x"), y(msg, "y"), z(msg, "z"), intensity(msg, "intensity"),
      ring(msg, "ring");
  std::vector<view::PicturePoint> points;
  if (!x.present() || !y.present() || !z.present()) return points;
  // The cast comes before the product, so that the multiplication is done in size_t and not in 32
  // bits.
  points.reserve(static_cast<size_t>(msg.width) * msg.height);
  for (uint32_t row = 0; row < msg.height; ++row) {
    for (uint32_t col = 0; col < msg.width; ++col) {
      // Rows are addressed by row_step and not by width times point_step, since a row may end in
      // padding. With row_step 320 and point_step 32, the point at row 1, column 2 starts at byte
      // 384.
      const size_t at = static_cast<size_t>(row) * msg.row_step + col * msg.point_step;
      // Guards against a message whose data is shorter than its width and height promise. The
      // break ends only this row; the following rows run into the same test.
      if (at + msg.point_step > msg.data.size()) break;
      const uint8_t* p = msg.data.data() + at;
      points.push_back({static_cast<float>(x.read(p)), static_cast<float>(y.read(p)),
                        static_cast<float>(z.read(p)), static_cast<float>(intensity.read(p)),
                        static_cast<uint16_t>(ring.read(p))});
    }
  }
  return points;
}

// The message as PCL's generic cloud, every field kept (padding becomes PCD's "_" fields).
pcl::PCLPointCloud2 toPcl(const sensor_msgs::msg::PointCloud2& msg) {
  pcl::PCLPointCloud2 c;
  c.header.frame_id = msg.header.frame_id;
  // PCL keeps the stamp in microseconds, so the last three digits of the nanoseconds are dropped:
  // 5 s and 42000000 ns become 5042000.
  c.header.stamp = static_cast<std::uint64_t>(msg.header.stamp.sec) * 1000000ull +
                   msg.header.stamp.nanosec / 1000ull;
  c.height = msg.height;
  c.width = msg.width;
  for (const auto& f : msg.fields) {
    pcl::PCLPointField pf;
    pf.name = f.name;
    pf.offset = f.offset;
    pf.datatype = f.datatype;
    pf.count = f.count;
    c.fields.push_back(pf);
  }
  c.is_bigendian = msg.is_bigendian;
  c.point_step = msg.point_step;
  c.row_step = msg.row_step;
  c.data = msg.data;
  c.is_dense = msg.is_dense;
  return c;
}

// Writes the PCD first and the picture second. A failed PCD ends the function before the picture
// is tried, while a failed picture leaves the PCD on disk; both cases return false.
bool writeFrame(const sensor_msgs::msg::PointCloud2& msg, const Options& o,
                const std::string& fault_code) {
  // The error_code overloads report through ec and do not throw. It is not examined here: a folder
  // that could not be created shows up as a failed write below.
  std::error_code ec;
  std::filesystem::create_directories(o.output, ec);
  // Made absolute so that the paths printed at the end can be found from another directory.
  const std::filesystem::path dir = std::filesystem::absolute(o.output, ec);
  const std::string png = (dir / (o.name + ".png")).string();
  const std::string pcd = (dir / (o.name + ".pcd")).string();

  pcl::PCDWriter writer;
  if (writer.writeBinary(pcd, toPcl(msg)) != 0) {
    std::cerr << "tervane_cloud_view: cannot write " << pcd << "\n";
    return false;
  }

  const std::vector<view::PicturePoint> points = picturePoints(msg);
  view::PictureOptions po;
  po.colouring = o.colouring;
  po.title = "KX3300 point cloud, " + std::to_string(points.size()) + " points";
  po.subtitle = "topic " + o.topic + ", frame " + msg.header.frame_id + ", stamp " +
                stampText(msg.header.stamp) + ", fault code " + fault_code + ", coloured by " +
                (o.colouring == view::Colouring::kLine ? "line" : "intensity");
  std::string error;
  if (!view::writeCloudPicture(points, png, po, &error)) {
    std::cerr << "tervane_cloud_view: cannot write " << png << ": " << error << "\n";
    return false;
  }
  std::cout << "tervane_cloud_view: wrote a frame of " << points.size() << " points" << std::endl;
  std::cout << "tervane_cloud_view: picture: " << png << std::endl;
  std::cout << "tervane_cloud_view: point cloud: " << pcd << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<char*> ros_args;
  if (!parseOptions(argc, argv, o, ros_args)) {
    std::cerr << "tervane_cloud_view: bad arguments (try --help)\n";
    return 2;
  }
  // Receives only the ROS part of the command line; the tool's own options never reach it.
  rclcpp::init(static_cast<int>(ros_args.size()), ros_args.data());
  auto node = std::make_shared<rclcpp::Node>("tervane_cloud_view");
  CloudWatcher watcher(node, o);
  std::cout << "tervane_cloud_view: waiting for " << o.frames << " frames on " << o.topic
            << std::endl;

  const auto start = Clock::now();
  auto next_summary = start + std::chrono::seconds(1);
  auto last_summary = start;
  // The limit is a fraction of a second in general (--timeout 0.5), so it is converted to the
  // steady clock's own ticks for the comparisons in the loop.
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  // Negative means keep running; a value of 0 or above ends the loop and becomes the exit status.
  int status = -1;
  while (status < 0 && rclcpp::ok()) {
    // Runs the callbacks that are ready and returns without waiting, so the timeouts and the
    // summary below are still looked at when no message comes.
    rclcpp::spin_some(node);
    const auto now = Clock::now();
    if (now >= next_summary) {
      watcher.printSummary(std::chrono::duration<double>(now - last_summary).count());
      // The rate is divided by the time that really passed, while next_summary advances in fixed
      // one-second steps, so a late pass neither distorts the rate nor shifts the later lines.
      last_summary = now;
      next_summary += std::chrono::seconds(1);
    }
    // Read once, so that all three branches below judge the same count.
    const int frames = watcher.frames();
    if (frames >= o.frames) {
      watcher.printSummary(std::chrono::duration<double>(now - last_summary).count());
      // last() cannot be null here, as o.frames is at least 1 and onCloud stores the message
      // before it counts it.
      status = writeFrame(*watcher.last(), o, watcher.faultCode()) ? 0 : 1;
    } else if (frames == 0 && now - start > timeout) {
      std::cerr << "tervane_cloud_view: no point cloud on topic " << o.topic << " within "
                << o.timeout << " s; is the driver running and publishing?" << std::endl;
      status = 1;
    } else if (frames > 0 && now - watcher.lastArrival() > timeout) {
      std::cerr << "tervane_cloud_view: the point clouds stopped after " << frames
                << " frames; writing the last one" << std::endl;
      // The frame is still saved for inspection, but the status is 1 whether or not the write
      // succeeds, because fewer frames came than were asked for.
      writeFrame(*watcher.last(), o, watcher.faultCode());
      status = 1;
    }
    // spin_some does not block, so without this pause the loop would keep a core busy. Messages
    // that arrive meanwhile wait in the subscription queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still negative only when rclcpp::ok() turned false, for example after Ctrl-C, before any
  // branch had decided the outcome. Nothing is written in that case.
  if (status < 0) {
    std::cerr << "tervane_cloud_view: interrupted before " << o.frames << " frames arrived"
              << std::endl;
    status = 1;
  }
  rclcpp::shutdown();
  return status;
}
