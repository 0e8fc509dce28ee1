/* An independent DDS peer for the interop test, on Cyclone DDS: it knows nothing of our code,
 * only ROS 2's wire conventions (rt/ topic prefix, pkg::msg::dds_::Type_ type names, plain CDR).
 * It takes `count` clouds of `points` points from rt/interop_cloud and checks every byte, then
 * publishes std_msgs/String samples on rt/interop_text. Exit status 0 when all were right.
 * `graph` reads our node graph (within a deadline), `call` sends a request as an
 * rmw_cyclonedds client does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "ros2_types.h"

static const char* kNames[] = {"x", "y", "z", "intensity", "ring", "timestamp"};
static const uint8_t kTypes[] = {7, 7, 7, 7, 4, 8};
static const uint32_t kOffsets[] = {0, 4, 8, 16, 20, 24};

/* The same content the C++ side generates for (points, seed). */
static int check_cloud(const sensor_msgs_msg_dds__PointCloud2_* c, uint32_t points) {
  unsigned seed = 0;
  if (sscanf(c->header.frame_id, "kx_frame_%u", &seed) != 1) return 0;
  if (c->header.stamp.sec != (int32_t)(1700000000 + seed)) return 0;
  if (c->header.stamp.nanosec != 123456789u + seed) return 0;
  if (c->height != 1 || c->width != points || c->is_bigendian) return 0;
  if (c->point_step != 32 || c->row_step != 32 * points) return 0;
  if (c->is_dense != ((seed % 2) == 0)) return 0;
  if (c->fields._length != 6) return 0;
  for (uint32_t i = 0; i < 6; ++i) {
    const sensor_msgs_msg_dds__PointField_* f = &c->fields._buffer[i];
    if (strcmp(f->name, kNames[i]) != 0 || f->offset != kOffsets[i] || f->datatype != kTypes[i] ||
        f->count != 1) {
      return 0;
    }
  }
  if (c->data._length != 32 * points) return 0;
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < c->data._length; ++i) {
    x = x * 1664525u + 1013904223u;
    if (c->data._buffer[i] != (uint8_t)(x >> 24)) return 0;
  }
  return (int)seed + 1;
}

/* Waits for our participant's entry in ros_discovery_info to list the node ns/name with the
 * given numbers of readers and writers, each a GUID of that participant; fails if that takes
 * longer than deadline_ms from the start. */
static int graph(const char* ns, const char* name, uint32_t readers, uint32_t writers,
                 long deadline_ms) {
  const dds_time_t start = dds_time();
  dds_entity_t pp = dds_create_participant(0, NULL, NULL);
  dds_entity_t topic = dds_create_topic(pp, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                                        "ros_discovery_info", NULL, NULL);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  dds_entity_t reader = dds_create_reader(pp, topic, qos, NULL);
  dds_delete_qos(qos);
  if (pp < 0 || topic < 0 || reader < 0) return 11;
  int found = 0;
  const dds_time_t deadline = dds_time() + DDS_SECS(30);
  while (!found && dds_time() < deadline) {
    void* samples[1] = {NULL};
    dds_sample_info_t info[1];
    const dds_return_t n = dds_take(reader, samples, info, 1, 1);
    if (n <= 0) {
      dds_sleepfor(DDS_MSECS(10));
      continue;
    }
    const rmw_dds_common_msg_dds__ParticipantEntitiesInfo_* p = samples[0];
    for (uint32_t i = 0; info[0].valid_data && i < p->node_entities_info_seq._length; ++i) {
      const rmw_dds_common_msg_dds__NodeEntitiesInfo_* node = &p->node_entities_info_seq._buffer[i];
      printf("cyclone_peer: node %s %s readers=%u writers=%u\n", node->node_namespace,
             node->node_name, node->reader_gid_seq._length, node->writer_gid_seq._length);
      if (strcmp(node->node_namespace, ns) || strcmp(node->node_name, name) ||
          node->reader_gid_seq._length != readers || node->writer_gid_seq._length != writers) {
        continue;
      }
      found = 1;
      for (uint32_t k = 0; k < readers + writers; ++k) {
        const uint8_t* gid = k < readers ? node->reader_gid_seq._buffer[k].data
                                         : node->writer_gid_seq._buffer[k - readers].data;
        static const uint8_t zeros[8] = {0};
        const int reader_kind = (gid[15] & 0x04) != 0;
        if (memcmp(gid, p->gid.data, 12) != 0 || memcmp(gid + 16, zeros, 8) != 0 ||
            reader_kind != (k < readers)) {
          printf("cyclone_peer: endpoint %u is not one of this participant's %s\n", k,
                 k < readers ? "readers" : "writers");
          found = -1;
        }
      }
    }
    dds_return_loan(reader, samples, n);
  }
  const long took_ms = (long)((dds_time() - start) / DDS_MSECS(1));
  printf("cyclone_peer: %s after %ld ms\n", found == 1 ? "node graph" : "no node graph", took_ms);
  dds_delete(pp);
  return found == 1 && took_ms <= deadline_ms ? 0 : 1;
}

/* Calls the service `name` (AddTwoInts) once, as an rmw_cyclonedds client does, once a server's
 * request reader has matched; leaves a second later, when the request has been delivered. */
static int call(const char* name, long long a, long long b) {
  char topic_name[256];
  snprintf(topic_name, sizeof topic_name, "rq/%sRequest", name);
  dds_entity_t pp = dds_create_participant(0, NULL, NULL);
  dds_entity_t topic = dds_create_topic(
      pp, &compat_test_interfaces_srv_dds__AddTwoInts_Request__desc, topic_name, NULL, NULL);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  dds_entity_t writer = dds_create_writer(pp, topic, qos, NULL);
  dds_delete_qos(qos);
  if (pp < 0 || topic < 0 || writer < 0) return 11;
  dds_publication_matched_status_t matched = {0};
  const dds_time_t deadline = dds_time() + DDS_SECS(30);
  while (matched.current_count == 0 && dds_time() < deadline) {
    dds_get_publication_matched_status(writer, &matched);
    dds_sleepfor(DDS_MSECS(10));
  }
  if (matched.current_count == 0) return 12;
  compat_test_interfaces_srv_dds__AddTwoInts_Request_ request = {0x1122334455667788ull, 1, a, b};
  if (dds_write(writer, &request) < 0) return 13;
  dds_sleepfor(DDS_SECS(1));
  dds_delete(pp);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 5 && strcmp(argv[1], "graph") == 0) {
    return graph(argv[2], argv[3], (uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]),
                 argc > 6 ? atol(argv[6]) : 30000);
  }
  if (argc > 4 && strcmp(argv[1], "call") == 0) {
    return call(argv[2], atoll(argv[3]), atoll(argv[4]));
  }
  const uint32_t points = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 1000;
  const int count = argc > 2 ? atoi(argv[2]) : 1;

  dds_entity_t pp = dds_create_participant(0, NULL, NULL);
  if (pp < 0) {
    fprintf(stderr, "cyclone_peer: no participant: %s\n", dds_strretcode(-pp));
    return 10;
  }
  dds_entity_t cloud_topic =
      dds_create_topic(pp, &sensor_msgs_msg_dds__PointCloud2__desc, "rt/interop_cloud", NULL, NULL);
  dds_entity_t text_topic =
      dds_create_topic(pp, &std_msgs_msg_dds__String__desc, "rt/interop_text", NULL, NULL);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  dds_entity_t reader = dds_create_reader(pp, cloud_topic, qos, NULL);
  dds_entity_t writer = dds_create_writer(pp, text_topic, qos, NULL);
  dds_delete_qos(qos);
  if (reader < 0 || writer < 0) {
    fprintf(stderr, "cyclone_peer: no reader or writer\n");
    return 11;
  }

  /* A volatile reader starts with what is written after both sides know of each other, which
   * Cyclone may learn later than the Fast-DDS writer: the test keeps publishing until our
   * answer comes, so missed clouds do not matter, a wrong one does. */
  int good = 0, bad = 0;
  const dds_time_t deadline = dds_time() + DDS_SECS(60);
  while (good < count && dds_time() < deadline) {
    void* samples[1] = {NULL};
    dds_sample_info_t info[1];
    const dds_return_t n = dds_take(reader, samples, info, 1, 1);
    if (n > 0) {
      if (info[0].valid_data) {
        const int seed = check_cloud((const sensor_msgs_msg_dds__PointCloud2_*)samples[0], points);
        if (seed > 0) {
          ++good;
        } else {
          ++bad;
        }
      }
      dds_return_loan(reader, samples, n);
      continue;
    }
    dds_sleepfor(DDS_MSECS(5));
  }
  printf("cyclone_peer: %d good clouds, %d bad\n", good, bad);

  dds_publication_matched_status_t matched;
  while (dds_time() < deadline) {
    dds_get_publication_matched_status(writer, &matched);
    if (matched.current_count > 0) break;
    dds_sleepfor(DDS_MSECS(10));
  }
  char text[64];
  for (int i = 0; i < 40; ++i) {
    std_msgs_msg_dds__String_ s;
    snprintf(text, sizeof text, "hello from cyclone %d", i);
    s.data = text;
    dds_write(writer, &s);
    dds_sleepfor(DDS_MSECS(50));
  }
  dds_delete(pp);
  return (bad == 0 && good >= count) ? 0 : 1;
}
