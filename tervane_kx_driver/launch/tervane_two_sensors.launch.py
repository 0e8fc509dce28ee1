"""Starts two KX3300 drivers on one host, each in a namespace of its own.

    ros2 launch tervane_kx_driver tervane_two_sensors.launch.py
    ros2 launch tervane_kx_driver tervane_two_sensors.launch.py \\
        front_device_ip:=192.168.1.200 rear_device_ip:=192.168.1.201 rviz:=true

Each driver is tervane_driver.launch.py with its namespace (its node /front/tervane_node, its
clouds on /front/tervane_point_cloud, its services /front/set_frame_rate, ...), its device
address, its two ports and its frame id; every other parameter comes from its parameter file
(front_params_file and rear_params_file, by default both params_file).

Without multicast a UDP port can be bound by one driver only, so the four ports must all
differ: the launch refuses to start otherwise. Give each device its own ports and address
first, one device at a time on the defaults: with only the second device connected and
tervane_driver.launch.py running, `tervane_config set_data_port 2370`,
`tervane_config set_dev_port 2371` and `tervane_config set_data_ip 192.168.1.201`
(see tervane_config --help), then restart it with the new values.
composable:=true runs each driver as a component in a container of its own; rviz:=true starts
one RViz per driver.
"""

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, GroupAction, IncludeLaunchDescription
from launch.actions import OpaqueFunction
from launch.launch_description_sources import PythonLaunchDescriptionSource
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.substitutions import FindPackageShare

SENSORS = (
    # name, namespace, device address, data port, device-information port, frame id
    ('front', 'front', '192.168.1.200', '2368', '2369', 'front_laser_link'),
    ('rear', 'rear', '192.168.1.201', '2370', '2371', 'rear_laser_link'),
)


def check_sensors(ports, namespaces):
    """Refuses a port that two sockets would share, and one namespace for both drivers."""
    seen = {}
    for label, text in ports:
        try:
            port = int(text, 10)
        except ValueError:
            raise RuntimeError(f'launch argument {label}:={text} must be an integer') from None
        if port in seen:
            raise RuntimeError(
                f'{label} and {seen[port]} are both {port}: without multicast a UDP port can be '
                'bound by one driver socket only, so every port of the two drivers must differ')
        seen[port] = label
    if len({namespace.strip('/') for namespace in namespaces}) != len(namespaces):
        raise RuntimeError('the two drivers need different namespaces')


def check(context):
    def argument(name):
        return LaunchConfiguration(name).perform(context)

    ports = []
    for name, *_ in SENSORS:
        for port in ('msop_port', 'difop_port'):
            label = f'{name}_{port}'
            ports.append((label, argument(label)))
    check_sensors(ports, [argument(f'{name}_namespace') for name, *_ in SENSORS])
    return []


def generate_launch_description():
    share = FindPackageShare('tervane_kx_driver')
    arguments = [
        DeclareLaunchArgument(
            'params_file',
            default_value=PathJoinSubstitution([share, 'params', 'tervane_driver.yaml']),
            description='parameter file of both drivers'),
        DeclareLaunchArgument(
            'composable', default_value='false',
            description='run each driver as a component in a container of its own'),
        DeclareLaunchArgument(
            'rviz', default_value='false', description='start one RViz per driver'),
    ]
    drivers = []
    for name, namespace, device_ip, msop_port, difop_port, frame_id in SENSORS:
        values = (
            ('params_file', LaunchConfiguration('params_file'), 'parameter file'),
            ('namespace', namespace, 'namespace'),
            ('device_ip', device_ip, 'IPv4 address of the device'),
            ('msop_port', msop_port, 'UDP port of the data packets'),
            ('difop_port', difop_port, 'UDP port of the device-information packets'),
            ('frame_id', frame_id, 'frame id of the point clouds'),
        )
        for key, default, description in values:
            arguments.append(DeclareLaunchArgument(
                f'{name}_{key}', default_value=default,
                description=f'{description} of the {name} driver'))
        launch_arguments = [(key, LaunchConfiguration(f'{name}_{key}')) for key, _, _ in values]
        launch_arguments += [
            ('composable', LaunchConfiguration('composable')),
            ('container', ''),
            ('rviz', LaunchConfiguration('rviz')),
        ]
        # Scoped, so that the arguments of one driver never reach the other.
        drivers.append(GroupAction([IncludeLaunchDescription(
            PythonLaunchDescriptionSource(
                PathJoinSubstitution([share, 'launch', 'tervane_driver.launch.py'])),
            launch_arguments=launch_arguments)]))
    return LaunchDescription(arguments + [OpaqueFunction(function=check)] + drivers)
