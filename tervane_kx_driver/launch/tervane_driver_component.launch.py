"""Loads the KX3300 driver as the component tervane_driver::tervaneDriver into a container.

    ros2 launch tervane_kx_driver tervane_driver_component.launch.py
    ros2 launch tervane_kx_driver tervane_driver_component.launch.py container:=/my_container
    ros2 launch tervane_kx_driver tervane_driver_component.launch.py pcap:=/path/to/capture.pcap

tervane_driver.launch.py with composable:=true: without container, a new component_container
named tervane_container (in the driver's namespace) holds the driver; with container, the driver
is loaded into that running container. The component starts itself once loaded: it prints the
parameter listing, waits for the first data packet while the container answers its services,
then publishes. A failed start prints its red line and leaves the component inert; the container
goes on. Every argument of tervane_driver.launch.py applies here too.

The same by hand:
    ros2 run rclcpp_components component_container
    ros2 component load /ComponentManager tervane_kx_driver tervane_driver::tervaneDriver \\
        -p device_ip:=192.168.1.200
"""

from launch import LaunchDescription
from launch.actions import IncludeLaunchDescription
from launch.launch_description_sources import PythonLaunchDescriptionSource
from launch.substitutions import PathJoinSubstitution
from launch_ros.substitutions import FindPackageShare


def generate_launch_description():
    share = FindPackageShare('tervane_kx_driver')
    return LaunchDescription([
        IncludeLaunchDescription(
            PythonLaunchDescriptionSource(
                PathJoinSubstitution([share, 'launch', 'tervane_driver.launch.py'])),
            launch_arguments=[('composable', 'true')]),
    ])
