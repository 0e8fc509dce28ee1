"""The launch files and the RViz configuration, checked without a ROS 2 distribution.

Where launch and launch_ros are missing, the launch files can only be compiled, and their own
logic (the parameters handed to the driver, the two drivers' ports) is run with stand-in modules
for the imports: nothing here starts a process. The RViz configuration is read as RViz reads it,
as YAML, and checked against the driver's defaults in params/tervane_driver.yaml.

    python3 test_launch_files.py PACKAGE_DIR
"""

import importlib.machinery
import os
import py_compile
import sys
import tempfile
import types
import unittest

import yaml

# Nothing written into the source tree.
sys.dont_write_bytecode = True

PACKAGE_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                              os.path.join(os.path.dirname(__file__), '..'))
LAUNCH_DIR = os.path.join(PACKAGE_DIR, 'launch')
PARAMS_FILE = os.path.join(PACKAGE_DIR, 'params', 'tervane_driver.yaml')
RVIZ_FILE = os.path.join(PACKAGE_DIR, 'rviz', 'tervane_kx.rviz')


def stand_in_modules():
    """Modules for every import of the launch files that this host lacks."""
    class Placeholder:
        def __init__(self, *args, **kwargs):
            pass

    class StandIn(types.ModuleType):
        __path__ = []

        def __getattr__(self, name):
            if name.startswith('__'):
                raise AttributeError(name)
            return Placeholder

    for name in ('launch', 'launch.actions', 'launch.substitutions',
                 'launch.launch_description_sources', 'launch_ros', 'launch_ros.actions',
                 'launch_ros.descriptions', 'launch_ros.parameter_descriptions',
                 'launch_ros.substitutions'):
        try:
            importlib.import_module(name)
        except ImportError:
            sys.modules[name] = StandIn(name)


def load_launch_file(name):
    stand_in_modules()
    loader = importlib.machinery.SourceFileLoader(name.replace('.', '_'),
                                                  os.path.join(LAUNCH_DIR, name))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


def parameter_file(text):
    handle = tempfile.NamedTemporaryFile('w', suffix='.yaml', delete=False)
    with handle:
        handle.write(text)
    return handle.name


class LaunchFiles(unittest.TestCase):

    def test_every_launch_file_compiles(self):
        names = sorted(n for n in os.listdir(LAUNCH_DIR) if n.endswith('.launch.py'))
        self.assertLessEqual({'tervane_driver.launch.py', 'tervane_driver_component.launch.py',
                              'tervane_replay.launch.py', 'tervane_two_sensors.launch.py'},
                             set(names))
        for name in names:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as folder:
                    py_compile.compile(os.path.join(LAUNCH_DIR, name), doraise=True,
                                       cfile=os.path.join(folder, 'out.pyc'))

    def test_every_launch_file_defines_its_description(self):
        for name in sorted(n for n in os.listdir(LAUNCH_DIR) if n.endswith('.launch.py')):
            with self.subTest(name):
                self.assertTrue(callable(load_launch_file(name).generate_launch_description))


class DriverParameters(unittest.TestCase):
    """The parameters that tervane_driver.launch.py hands to the driver."""

    @classmethod
    def setUpClass(cls):
        cls.launch = load_launch_file('tervane_driver.launch.py')

    def test_the_package_file_applies_in_every_namespace(self):
        with open(PARAMS_FILE) as stream:
            expected = yaml.safe_load(stream)['tervane_node']['ros__parameters']
        for namespace in ('', '/', 'front', '/front', 'robot/front'):
            with self.subTest(namespace=namespace):
                self.assertEqual(self.launch.node_parameters(PARAMS_FILE, namespace, {}),
                                 expected)

    def test_node_keys_match_as_ros_matches_them(self):
        cases = [
            ('tervane_node', '/tervane_node', True),
            ('tervane_node', '/front/tervane_node', True),
            ('/tervane_node', '/front/tervane_node', True),
            ('/**', '/front/tervane_node', True),
            ('/**', '/tervane_node', True),
            ('/front/tervane_node', '/front/tervane_node', True),
            ('front/tervane_node', '/front/tervane_node', True),
            ('/rear/tervane_node', '/front/tervane_node', False),
            ('/front/tervane_node', '/tervane_node', False),
            ('/*/tervane_node', '/front/tervane_node', True),
            ('/*/tervane_node', '/robot/front/tervane_node', False),
            ('/**/tervane_node', '/robot/front/tervane_node', True),
            ('/**/tervane_node', '/tervane_node', True),
            ('/front/*', '/front/tervane_node', True),
            ('other_node', '/tervane_node', False),
            ('/front.x/tervane_node', '/frontax/tervane_node', False),
        ]
        for key, node, matches in cases:
            with self.subTest(key=key, node=node):
                self.assertEqual(self.launch.key_matches(key, node), matches)

    def test_matching_entries_apply_in_file_order(self):
        path = parameter_file(
            'tervane_node:\n'
            '  ros__parameters: {device_ip: "10.0.0.1", msop_port: 2368, frame_id: "a"}\n'
            '/rear/tervane_node:\n'
            '  ros__parameters: {device_ip: "10.0.0.9"}\n'
            '/front/tervane_node:\n'
            '  ros__parameters: {device_ip: "10.0.0.2", msop_port: 2370}\n'
            '/**:\n'
            '  ros__parameters: {frame_id: "b"}\n'
            'viewer:\n'
            '  ros__parameters: {frame_id: "c"}\n')
        try:
            self.assertEqual(self.launch.node_parameters(path, 'front', {}),
                             {'device_ip': '10.0.0.2', 'msop_port': 2370, 'frame_id': 'b'})
            self.assertEqual(self.launch.node_parameters(path, '', {}),
                             {'device_ip': '10.0.0.1', 'msop_port': 2368, 'frame_id': 'b'})
        finally:
            os.unlink(path)

    def test_arguments_override_the_file_with_the_declared_types(self):
        arguments = {'device_ip': '192.168.1.201', 'msop_port': '2370', 'difop_port': '2371',
                     'frame_id': '1', 'topic_name': 'true', 'pcap': '/tmp/x.pcap',
                     'packet_rate': '100', 'read_once': 'true', 'read_fast': 'False',
                     'repeat_delay': '2'}
        parameters = self.launch.node_parameters(PARAMS_FILE, 'rear', arguments)
        expected = {'device_ip': '192.168.1.201', 'msop_port': 2370, 'difop_port': 2371,
                    'frame_id': '1', 'topic_name': 'true', 'pcap': '/tmp/x.pcap',
                    'packet_rate': 100.0, 'read_once': True, 'read_fast': False,
                    'repeat_delay': 2.0}
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(parameters[name], value)
                self.assertIs(type(parameters[name]), type(value))
        # An empty argument leaves the file's value.
        self.assertEqual(self.launch.node_parameters(PARAMS_FILE, '', {'msop_port': ''})
                         ['msop_port'], 2368)

    def test_an_argument_of_the_wrong_type_is_refused_with_its_name(self):
        for name, text in [('msop_port', '2370.0'), ('msop_port', 'front'),
                           ('packet_rate', 'fast'), ('read_once', 'maybe'), ('read_fast', '1')]:
            with self.subTest(name=name, text=text):
                with self.assertRaisesRegex(RuntimeError, f'{name}:={text} must be'):
                    self.launch.node_parameters(PARAMS_FILE, '', {name: text})

    def test_an_unreadable_parameter_file_is_named(self):
        with self.assertRaisesRegex(RuntimeError, 'cannot read the parameter file /no/such'):
            self.launch.node_parameters('/no/such/file.yaml', '', {})
        path = parameter_file('tervane_node: [1, 2\n')
        try:
            with self.assertRaisesRegex(RuntimeError, 'cannot read the parameter file'):
                self.launch.node_parameters(path, '', {})
        finally:
            os.unlink(path)


class TwoSensors(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.launch = load_launch_file('tervane_two_sensors.launch.py')

    def ports(self, front_msop, front_difop, rear_msop, rear_difop):
        return [('front_msop_port', front_msop), ('front_difop_port', front_difop),
                ('rear_msop_port', rear_msop), ('rear_difop_port', rear_difop)]

    def test_the_default_sensors_are_accepted(self):
        sensors = self.launch.SENSORS
        self.launch.check_sensors(
            self.ports(*(port for sensor in sensors for port in sensor[3:5])),
            [sensor[1] for sensor in sensors])

    def test_a_shared_port_is_refused(self):
        cases = [
            (('2368', '2369', '2368', '2371'), 'rear_msop_port and front_msop_port are both 2368'),
            (('2368', '2369', '2370', '2369'), 'rear_difop_port and front_difop_port'),
            (('2368', '2369', '2369', '2371'), 'rear_msop_port and front_difop_port'),
            (('2368', '2368', '2370', '2371'), 'front_difop_port and front_msop_port'),
        ]
        for ports, message in cases:
            with self.subTest(ports=ports):
                with self.assertRaisesRegex(RuntimeError, message):
                    self.launch.check_sensors(self.ports(*ports), ['front', 'rear'])

    def test_one_namespace_for_both_is_refused(self):
        with self.assertRaisesRegex(RuntimeError, 'different namespaces'):
            self.launch.check_sensors(self.ports('2368', '2369', '2370', '2371'),
                                      ['front', '/front'])
        with self.assertRaisesRegex(RuntimeError, 'must be an integer'):
            self.launch.check_sensors(self.ports('2368', '2369', 'x', '2371'), ['a', 'b'])


class RvizConfiguration(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with open(RVIZ_FILE) as stream:
            cls.config = yaml.safe_load(stream)
        with open(PARAMS_FILE) as stream:
            cls.defaults = yaml.safe_load(stream)['tervane_node']['ros__parameters']

    def test_fixed_frame_is_the_driver_frame(self):
        options = self.config['Visualization Manager']['Global Options']
        self.assertEqual(options['Fixed Frame'], 'laser_link')
        self.assertEqual(options['Fixed Frame'], self.defaults['frame_id'])

    def test_one_point_cloud_display_of_the_driver_topic_coloured_by_intensity(self):
        displays = self.config['Visualization Manager']['Displays']
        clouds = [d for d in displays if d['Class'] == 'rviz_default_plugins/PointCloud2']
        self.assertEqual(len(clouds), 1)
        cloud = clouds[0]
        self.assertIs(cloud['Enabled'], True)
        self.assertEqual(cloud['Topic']['Value'], 'tervane_point_cloud')
        self.assertEqual(cloud['Topic']['Value'], self.defaults['topic_name'])
        self.assertEqual(cloud['Color Transformer'], 'Intensity')
        self.assertEqual(cloud['Channel Name'], 'intensity')
        self.assertEqual(cloud['Position Transformer'], 'XYZ')
        # Reliable, as the driver's default publisher: a best-effort display loses whole clouds.
        self.assertEqual(cloud['Topic']['Reliability Policy'], 'Reliable')
        self.assertEqual(self.defaults['cloud_reliability'], 'reliable')

    def test_every_display_and_panel_names_its_class(self):
        manager = self.config['Visualization Manager']
        for entry in manager['Displays'] + self.config['Panels'] + manager['Tools']:
            with self.subTest(entry=entry.get('Name', entry['Class'])):
                self.assertRegex(entry['Class'], r'^rviz_(common|default_plugins)/\w')
        self.assertEqual(manager['Views']['Current']['Class'], 'rviz_default_plugins/Orbit')


if __name__ == '__main__':
    unittest.main(verbosity=2)
