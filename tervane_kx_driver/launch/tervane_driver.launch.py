"""Starts the KX3300 driver node with the package's parameter file.

    ros2 launch tervane_kx_driver tervane_driver.launch.py
    ros2 launch tervane_kx_driver tervane_driver.launch.py params_file:=/path/to/my.yaml

Copy params/tervane_driver.yaml, change device_ip, the ports or pcap, and pass the copy as
params_file.  The node's name must stay tervane_node for the file's top key to apply.
"""

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.actions import Node
from launch_ros.substitutions import FindPackageShare


def generate_launch_description():
    default_params = PathJoinSubstitution(
        [FindPackageShare('tervane_kx_driver'), 'params', 'tervane_driver.yaml'])
    return LaunchDescription([
        DeclareLaunchArgument(
            'params_file', default_value=default_params,
            description='parameter file of tervane_node'),
        DeclareLaunchArgument(
            'namespace', default_value='',
            description='namespace of the node, its topics and its services'),
        Node(
            package='tervane_kx_driver',
            executable='tervane_driver_node',
            name='tervane_node',
            namespace=LaunchConfiguration('namespace'),
            output='screen',
            parameters=[LaunchConfiguration('params_file')],
        ),
    ])
