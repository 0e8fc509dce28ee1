"""Replays a capture through the KX3300 driver instead of listening to a device.

    ros2 launch tervane_kx_driver tervane_replay.launch.py
    ros2 launch tervane_kx_driver tervane_replay.launch.py pcap:=/path/to/capture.pcap \\
        read_once:=true
    ros2 launch tervane_kx_driver tervane_replay.launch.py read_fast:=true repeat_delay:=1.0
    ros2 launch tervane_kx_driver tervane_replay.launch.py rviz:=true

tervane_driver.launch.py with pcap set, by default to the bundled capture kx3300_sample.pcap
(three seconds of the simulated device, from 192.168.1.200, the default device_ip). The capture
filter keeps the packets that come from device_ip to msop_port and difop_port: set these as the
capture was recorded. read_once, read_fast, repeat_delay and packet_rate are the parameters of
that name (empty: as params_file says; the package's file replays at 11111 packets per second,
over and over, without a pause). Every argument of tervane_driver.launch.py applies here too.
"""

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, IncludeLaunchDescription
from launch.launch_description_sources import PythonLaunchDescriptionSource
from launch.substitutions import PathJoinSubstitution
from launch_ros.substitutions import FindPackageShare


def generate_launch_description():
    share = FindPackageShare('tervane_kx_driver')
    return LaunchDescription([
        DeclareLaunchArgument(
            'pcap',
            default_value=PathJoinSubstitution([share, 'captures', 'kx3300_sample.pcap']),
            description='capture file (pcap) to replay'),
        DeclareLaunchArgument(
            'read_once', default_value='',
            description='stop at the end of the capture instead of starting it again'),
        DeclareLaunchArgument(
            'read_fast', default_value='',
            description='deliver the packets as fast as they can be read, not at packet_rate'),
        DeclareLaunchArgument(
            'repeat_delay', default_value='',
            description='seconds to wait at the end of the capture before replaying it'),
        # The arguments above reach the included file as launch configurations of the same name.
        IncludeLaunchDescription(PythonLaunchDescriptionSource(
            PathJoinSubstitution([share, 'launch', 'tervane_driver.launch.py']))),
    ])
