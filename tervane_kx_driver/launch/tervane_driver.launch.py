"""Starts one KX3300 driver (tervane_node) with its parameter file, optionally with RViz.

    ros2 launch tervane_kx_driver tervane_driver.launch.py
    ros2 launch tervane_kx_driver tervane_driver.launch.py params_file:=/path/to/my.yaml
    ros2 launch tervane_kx_driver tervane_driver.launch.py namespace:=front \\
        device_ip:=192.168.1.201 msop_port:=2370 difop_port:=2371
    ros2 launch tervane_kx_driver tervane_driver.launch.py rviz:=true
    ros2 launch tervane_kx_driver tervane_driver.launch.py composable:=true
    ros2 launch tervane_kx_driver tervane_driver.launch.py composable:=true container:=/my_container

The node's parameters are those of params_file for tervane_node (copy params/tervane_driver.yaml
and change it), then every parameter argument below that is not empty. They apply in any
namespace: the file's `tervane_node` entry is written for a node in the root namespace, which a
namespaced node would not match, so the launch reads the file and hands the parameters to the
node under its full name. Entries for `/**` or for the node's namespaced name apply as well.

composable:=true loads the node as the component tervane_driver::tervaneDriver into a new
component container (tervane_container, in the same namespace), or into the running container
named by container:=. Give each driver a container of its own.

rviz:=true starts RViz (package rviz2) with rviz/tervane_kx.rviz, in the driver's namespace, with
the driver's frame_id as the fixed frame and the display on the driver's topic_name.

tervane_two_sensors.launch.py, tervane_replay.launch.py and tervane_driver_component.launch.py
include this file.
"""

import re

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, OpaqueFunction
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.actions import ComposableNodeContainer, LoadComposableNodes, Node
from launch_ros.descriptions import ComposableNode
from launch_ros.parameter_descriptions import ParameterValue
from launch_ros.substitutions import FindPackageShare
import yaml

PACKAGE = 'tervane_kx_driver'
NODE_NAME = 'tervane_node'
COMPONENT = 'tervane_driver::tervaneDriver'
CONTAINER_NAME = 'tervane_container'

# The parameters that a launch argument may set, with the type the node declares them with: a
# launch argument is text, and the node refuses a value of another type (2370.0 for a port, 1
# for a double).
PARAMETER_ARGUMENTS = (
    ('device_ip', str, 'IPv4 address of the device'),
    ('msop_port', int, 'UDP port of the data packets'),
    ('difop_port', int, 'UDP port of the device-information packets'),
    ('frame_id', str, 'frame id of the point clouds'),
    ('topic_name', str, 'topic of the point clouds'),
    ('pcap', str, 'capture file to replay instead of the device'),
    ('packet_rate', float, 'replay rate of the capture, data packets per second'),
    ('read_once', bool, 'replay the capture once'),
    ('read_fast', bool, 'replay the capture as fast as it can be read'),
    ('repeat_delay', float, 'seconds between two replays of the capture'),
)

# The values the node takes when the file says nothing of them.
NODE_DEFAULTS = {'frame_id': 'laser_link', 'topic_name': 'tervane_point_cloud'}


def full_name(namespace):
    """The node's fully qualified name in `namespace`."""
    namespace = namespace.strip('/')
    return '/' + (namespace + '/' if namespace else '') + NODE_NAME


def key_matches(key, node_name):
    """Whether a parameter file's node key applies to the node `node_name`, as ROS matches it.

    `/*` stands for one name, `/**` for any number of them; a key without the leading slash is
    taken from the root. The file's plain `tervane_node` key applies to the driver wherever it
    runs, as the package's file is meant.
    """
    key = '/' + key.lstrip('/')
    if key == '/' + NODE_NAME:
        return True
    pattern = ''
    position = 0
    while position < len(key):
        if key.startswith('/**', position):
            pattern += r'(/\w+)*'
            position += 3
        elif key.startswith('/*', position):
            pattern += r'(/\w+)'
            position += 2
        else:
            pattern += re.escape(key[position])
            position += 1
    return re.fullmatch(pattern, node_name) is not None


def file_parameters(path, node_name):
    """The parameters that the file at `path` gives the node `node_name`; a later entry wins."""
    try:
        with open(path) as stream:
            document = yaml.safe_load(stream)
    except (OSError, yaml.YAMLError) as error:
        raise RuntimeError(f'cannot read the parameter file {path}: {error}') from None
    if document is None:
        return {}
    if not isinstance(document, dict):
        raise RuntimeError(f'the parameter file {path} holds no node entries')
    parameters = {}
    for key, entry in document.items():
        if not isinstance(entry, dict) or not key_matches(str(key), node_name):
            continue
        values = entry.get('ros__parameters')
        if isinstance(values, dict):
            parameters.update(values)
    return parameters


def parameter_value(name, kind, text):
    """The launch argument `text` as a value of the parameter's type."""
    if kind is str:
        return text
    try:
        if kind is bool:
            value = yaml.safe_load(text)
            if isinstance(value, bool):
                return value
            raise ValueError(text)
        if kind is int:
            return int(text, 10)
        return float(text)
    except ValueError:
        expected = {bool: 'true or false', int: 'an integer', float: 'a number'}[kind]
        raise RuntimeError(f'launch argument {name}:={text} must be {expected}') from None


def node_parameters(params_file, namespace, arguments):
    """The driver's parameters: the file's, then every argument that is not empty."""
    parameters = file_parameters(params_file, full_name(namespace))
    for name, kind, _ in PARAMETER_ARGUMENTS:
        text = arguments.get(name, '')
        if text != '':
            parameters[name] = parameter_value(name, kind, text)
    return parameters


def launch_parameters(parameters):
    """The parameters as launch_ros passes them on, each string kept a string.

    launch_ros reads every string value as YAML, which would make a frame_id of 1 an integer
    and a topic_name of true a bool.
    """
    return {name: ParameterValue(value, value_type=str) if isinstance(value, str) else value
            for name, value in parameters.items()}


def driver_actions(context):
    def argument(name):
        return LaunchConfiguration(name).perform(context)

    namespace = argument('namespace')
    parameters = node_parameters(
        argument('params_file'), namespace,
        {name: argument(name) for name, _, _ in PARAMETER_ARGUMENTS})

    actions = []
    if parameter_value('composable', bool, argument('composable')):
        driver = ComposableNode(
            package=PACKAGE, plugin=COMPONENT, name=NODE_NAME, namespace=namespace,
            parameters=[launch_parameters(parameters)])
        container = argument('container')
        if container:
            actions.append(LoadComposableNodes(
                target_container=container, composable_node_descriptions=[driver]))
        else:
            actions.append(ComposableNodeContainer(
                package='rclcpp_components', executable='component_container',
                name=CONTAINER_NAME, namespace=namespace, output='screen',
                composable_node_descriptions=[driver]))
    else:
        actions.append(Node(
            package=PACKAGE, executable='tervane_driver_node', name=NODE_NAME,
            namespace=namespace, output='screen', parameters=[launch_parameters(parameters)]))

    if parameter_value('rviz', bool, argument('rviz')):
        frame_id = str(parameters.get('frame_id', NODE_DEFAULTS['frame_id']))
        topic = str(parameters.get('topic_name', NODE_DEFAULTS['topic_name']))
        remappings = []
        if topic != NODE_DEFAULTS['topic_name']:
            remappings.append((NODE_DEFAULTS['topic_name'], topic))
        actions.append(Node(
            package='rviz2', executable='rviz2', name='rviz2', namespace=namespace,
            arguments=['-d', argument('rviz_config'), '-f', frame_id],
            remappings=remappings, output='screen'))
    return actions


def generate_launch_description():
    share = FindPackageShare(PACKAGE)
    arguments = [
        DeclareLaunchArgument(
            'params_file',
            default_value=PathJoinSubstitution([share, 'params', 'tervane_driver.yaml']),
            description='parameter file of tervane_node'),
        DeclareLaunchArgument(
            'namespace', default_value='',
            description='namespace of the node, its topics and its services'),
    ]
    for name, _, description in PARAMETER_ARGUMENTS:
        arguments.append(DeclareLaunchArgument(
            name, default_value='', description=description + ' (empty: as params_file says)'))
    arguments += [
        DeclareLaunchArgument(
            'composable', default_value='false',
            description='load the driver as a component into a container instead of '
                        'starting tervane_driver_node'),
        DeclareLaunchArgument(
            'container', default_value='',
            description='with composable: the running container to load the driver into '
                        '(empty: start tervane_container)'),
        DeclareLaunchArgument(
            'rviz', default_value='false',
            description='also start RViz showing the point clouds'),
        DeclareLaunchArgument(
            'rviz_config',
            default_value=PathJoinSubstitution([share, 'rviz', 'tervane_kx.rviz']),
            description='RViz configuration'),
    ]
    return LaunchDescription(arguments + [OpaqueFunction(function=driver_actions)])
