# The driver's sources, listed once: the package's build compiles them into its libraries and the
# fuzz build (fuzz/CMakeLists.txt, a project of its own) compiles the same files again with the
# sanitizers and libFuzzer's coverage.
get_filename_component(tervane_source_dir "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)

# Packet sources: the UDP and capture-replay cores need no ROS, so tests use
# them directly; the node-facing classes in src/input.cpp wrap them.
set(tervane_input_sources
  "${tervane_source_dir}/udp_receiver.cpp"
  "${tervane_source_dir}/replay_loop.cpp"
  "${tervane_source_dir}/pcap_replay.cpp"
  "${tervane_source_dir}/mcap_replay.cpp"
  "${tervane_source_dir}/run_flag.cpp")

# MCAP files (mcap.dev): the writer of tervane_record and the reader of the replay. They need
# libzstd, and liblz4 for lz4 chunks (TERVANE_HAVE_LZ4).
set(tervane_mcap_sources
  "${tervane_source_dir}/mcap_format.cpp"
  "${tervane_source_dir}/mcap_writer.cpp"
  "${tervane_source_dir}/mcap_reader.cpp")

# The node: everything but the entry point, so that tests link the node as it runs.
set(tervane_driver_core_sources
  "${tervane_source_dir}/tervane_driver.cpp"
  "${tervane_source_dir}/device_info.cpp"
  "${tervane_source_dir}/configuration.cpp"
  "${tervane_source_dir}/input.cpp"
  "${tervane_source_dir}/input_topic.cpp"
  "${tervane_source_dir}/packet_publisher.cpp"
  "${tervane_source_dir}/acquisition.cpp"
  "${tervane_source_dir}/decoding.cpp"
  "${tervane_source_dir}/conversion.cpp"
  "${tervane_source_dir}/diagnostics.cpp"
  "${tervane_source_dir}/self_starting_driver.cpp")
