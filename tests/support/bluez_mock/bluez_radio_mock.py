'''BlueZ on a private bus, with Bluetooth LE packet radios: a python-dbusmock template.

    DBUS_SYSTEM_BUS_ADDRESS=... /usr/bin/python3 -m dbusmock --system -t bluez_radio_mock.py

It serves org.bluez with the ObjectManager, Adapter1, Device1, GattService1,
GattCharacteristic1 and GattDescriptor1 objects a client uses, and a control interface
org.pelliton.BluezMock on "/" (see README.md). GATT objects exist only while a device is
connected, as BlueZ does for devices that are not bonded; they appear shortly after
Connect returns, followed by ServicesResolved.
'''
import dbus
import dbus.service
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.pelliton.BluezMock'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

OM = 'org.freedesktop.DBus.ObjectManager'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'
DESC = 'org.bluez.GattDescriptor1'

RADIO_SERVICE = '00001100-d102-11e1-9b23-00025b00a5a5'
RADIO_WRITE = '00001101-d102-11e1-9b23-00025b00a5a5'
RADIO_NOTIFY = '00001102-d102-11e1-9b23-00025b00a5a5'
FOREIGN_SERVICE = '0000ff00-0000-1000-8000-00805f9b34fb'
CCC = '00002902-0000-1000-8000-00805f9b34fb'

# Delay between Connect's reply and the services being resolved, as with a real stack.
RESOLVE_MS = 30


_ROOT = []


def load(mock, parameters):
    _ROOT.append(mock)
    mock.AddObject('/org/bluez', 'org.bluez.AgentManager1', {}, [
        ('RegisterAgent', 'os', '', ''),
        ('RequestDefaultAgent', 'o', '', ''),
        ('UnregisterAgent', 'o', '', ''),
    ])
    if parameters.get('adapter', True):
        _add_adapter(mock, 'hci0')


def _root():
    return _ROOT[0]


def _added(path, iface, props):
    _root().EmitSignal(OM, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), dbus.Dictionary({iface: dbus.Dictionary(props, signature='sv')}, signature='sa{sv}')])


def _removed(path, ifaces):
    _root().EmitSignal(OM, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), dbus.Array(ifaces, signature='s')])


def _error(name, text='mock error'):
    return dbus.exceptions.DBusException(text, name=name)


def _async(obj, iface, name, in_sig, out_sig, fn):
    '''A method that answers through callbacks, so that it can answer late or never.'''
    method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig,
                                 async_callbacks=('ok', 'err'))(fn)
    obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, method, method)


def _behave(obj, method, ok, err, action):
    '''Runs `action` unless the test scripted this method to hang or to fail.'''
    obj.calls.append(method)
    behaviour = obj.behaviour.get(method, 'ok')
    if behaviour == 'hang':
        obj.hanging.append((ok, err))  # the call stays open until the mock ends
        return
    if behaviour.startswith('error:'):
        err(_error(behaviour[len('error:'):]))
        return
    try:
        result = action()
    except dbus.exceptions.DBusException as e:
        err(e)
        return
    if result is None:
        ok()
    else:
        ok(result)


# --- adapter ---------------------------------------------------------------------------

def _add_adapter(mock, name):
    path = '/org/bluez/' + name
    props = {
        'Address': dbus.String('00:11:22:33:44:' + '%02X' % (len(mockobject.objects) % 256)),
        'AddressType': dbus.String('public'),
        'Name': dbus.String('mock-' + name),
        'Alias': dbus.String('mock-' + name),
        'Powered': dbus.Boolean(True),
        'Discoverable': dbus.Boolean(False),
        'Pairable': dbus.Boolean(True),
        'Discovering': dbus.Boolean(False),
        'UUIDs': dbus.Array([], signature='s'),
    }
    mock.AddObject(path, ADAPTER, props, [])
    adapter = mockobject.objects[path]
    adapter.behaviour = {}
    adapter.hanging = []
    adapter.calls = []
    adapter.discovery_filter = {}

    def start(self, ok, err):
        def action():
            if self.props[ADAPTER]['Discovering']:
                raise _error('org.bluez.Error.InProgress', 'Operation already in progress')
            self.UpdateProperties(ADAPTER, {'Discovering': dbus.Boolean(True)})
        _behave(self, 'StartDiscovery', ok, err, action)

    def stop(self, ok, err):
        def action():
            if not self.props[ADAPTER]['Discovering']:
                raise _error('org.bluez.Error.Failed', 'No discovery started')
            self.UpdateProperties(ADAPTER, {'Discovering': dbus.Boolean(False)})
        _behave(self, 'StopDiscovery', ok, err, action)

    def set_filter(self, discovery_filter, ok, err):
        def action():
            self.discovery_filter = dict(discovery_filter)
        _behave(self, 'SetDiscoveryFilter', ok, err, action)

    def remove_device(self, device, ok, err):
        def action():
            if str(device) not in mockobject.objects:
                raise _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
            _remove_device(str(device))
        _behave(self, 'RemoveDevice', ok, err, action)

    _async(adapter, ADAPTER, 'StartDiscovery', '', '', start)
    _async(adapter, ADAPTER, 'StopDiscovery', '', '', stop)
    _async(adapter, ADAPTER, 'SetDiscoveryFilter', 'a{sv}', '', set_filter)
    _async(adapter, ADAPTER, 'RemoveDevice', 'o', '', remove_device)
    _added(path, ADAPTER, props)
    return path


# --- devices ---------------------------------------------------------------------------

def _device_path(address):
    for path, obj in mockobject.objects.items():
        if DEVICE in obj.props and str(obj.props[DEVICE]['Address']).upper() == address.upper():
            return path
    raise _error('org.pelliton.BluezMock.NoSuchDevice', 'no device ' + address)


def _target(name):
    '''A device by address, or an adapter by name ("hci0").'''
    if ':' in name:
        return mockobject.objects[_device_path(name)]
    path = '/org/bluez/' + name
    if path not in mockobject.objects:
        raise _error('org.pelliton.BluezMock.NoSuchAdapter', 'no adapter ' + name)
    return mockobject.objects[path]


def _add_device(mock, adapter_name, address, name, uuids, gatt):
    adapter_path = '/org/bluez/' + adapter_name
    if adapter_path not in mockobject.objects:
        raise _error('org.pelliton.BluezMock.NoSuchAdapter', 'no adapter ' + adapter_name)
    path = adapter_path + '/dev_' + address.upper().replace(':', '_')
    props = {
        'Address': dbus.String(address.upper()),
        'AddressType': dbus.String('random'),
        'Alias': dbus.String(name or address.upper().replace(':', '-')),
        'Paired': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'UUIDs': dbus.Array(uuids, signature='s'),
        'Adapter': dbus.ObjectPath(adapter_path),
        'RSSI': dbus.Int16(-60),
    }
    if name:  # BlueZ has no Name for a device that advertised none
        props['Name'] = dbus.String(name)
    mock.AddObject(path, DEVICE, props, [])
    dev = mockobject.objects[path]
    dev.behaviour = {}
    dev.hanging = []
    dev.calls = []           # every method called on the device and its characteristics
    dev.gatt = gatt          # list of (service path, service uuid, [(char path, uuid, flags)])
    dev.written = []         # every value written to a characteristic, in order
    dev.reply = 'ack'        # how the radio answers a data fragment: ack, refuse, none

    def connect(self, ok, err):
        def action():
            if self.props[DEVICE]['Connected']:
                raise _error('org.bluez.Error.AlreadyConnected', 'Already Connected')
            self.UpdateProperties(DEVICE, {'Connected': dbus.Boolean(True)})
            if self.behaviour.get('Resolve', 'ok') != 'hang':
                GLib.timeout_add(RESOLVE_MS, lambda: _resolve(self) and False)
        _behave(self, 'Connect', ok, err, action)

    def disconnect(self, ok, err):
        def action():
            if not self.props[DEVICE]['Connected']:
                raise _error('org.bluez.Error.NotConnected', 'Not Connected')
            _drop_link(self)
        _behave(self, 'Disconnect', ok, err, action)

    _async(dev, DEVICE, 'Connect', '', '', connect)
    _async(dev, DEVICE, 'Disconnect', '', '', disconnect)
    dev.AddMethods(DEVICE, [('Pair', '', '', ''), ('CancelPairing', '', '', '')])
    _added(path, DEVICE, props)
    return path


def _radio_gatt(path, foreign):
    svc = path + '/service0010'
    if not foreign:
        return [(svc, RADIO_SERVICE, [(svc + '/char0011', RADIO_WRITE, ['write-without-response', 'write']),
                                      (svc + '/char0013', RADIO_NOTIFY, ['notify'])])]
    other = path + '/service0020'
    return [(svc, RADIO_SERVICE, [(svc + '/char0013', RADIO_NOTIFY, ['notify'])]),
            (other, FOREIGN_SERVICE, [(other + '/char0021', RADIO_WRITE, ['write-without-response', 'write'])])]


def _resolve(dev):
    '''Exports the device's GATT objects, then says the services are resolved.'''
    if not dev.props[DEVICE]['Connected'] or dev.props[DEVICE]['ServicesResolved']:
        return True
    for svc_path, svc_uuid, chars in dev.gatt:
        props = {'UUID': dbus.String(svc_uuid), 'Primary': dbus.Boolean(True),
                 'Device': dbus.ObjectPath(dev.path), 'Includes': dbus.Array([], signature='o')}
        _root().AddObject(svc_path, SERVICE, props, [])
        _added(svc_path, SERVICE, props)
        for char_path, uuid, flags in chars:
            _add_characteristic(dev, char_path, uuid, flags, svc_path)
    dev.UpdateProperties(DEVICE, {'ServicesResolved': dbus.Boolean(True)})
    return True


def _add_characteristic(dev, path, uuid, flags, svc_path):
    props = {'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(svc_path),
             'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
             'Flags': dbus.Array(flags, signature='s')}
    _root().AddObject(path, CHAR, props, [])
    char = mockobject.objects[path]
    char.device = dev

    def write_value(self, value, options, ok, err):
        def action():
            if not self.device.props[DEVICE]['Connected']:
                raise _error('org.bluez.Error.NotConnected', 'Not Connected')
            if 'write' not in self.props[CHAR]['Flags'] and 'write-without-response' not in self.props[CHAR]['Flags']:
                raise _error('org.bluez.Error.NotPermitted', 'Write not permitted')
            data = [int(b) for b in value]
            self.device.written.append(data)
            _answer(self.device, data)
        _behave(self.device, 'WriteValue', ok, err, action)

    def start_notify(self, ok, err):
        def action():
            if 'notify' not in self.props[CHAR]['Flags'] and 'indicate' not in self.props[CHAR]['Flags']:
                raise _error('org.bluez.Error.NotSupported', 'Operation is not supported')
            self.UpdateProperties(CHAR, {'Notifying': dbus.Boolean(True)})
        _behave(self.device, 'StartNotify', ok, err, action)

    def stop_notify(self, ok, err):
        def action():
            self.UpdateProperties(CHAR, {'Notifying': dbus.Boolean(False)})
        _behave(self.device, 'StopNotify', ok, err, action)

    def read_value(self, options, ok, err):
        _behave(self.device, 'ReadValue', ok, err,
                lambda: dbus.Array(self.props[CHAR]['Value'], signature='y'))

    _async(char, CHAR, 'WriteValue', 'aya{sv}', '', write_value)
    _async(char, CHAR, 'StartNotify', '', '', start_notify)
    _async(char, CHAR, 'StopNotify', '', '', stop_notify)
    _async(char, CHAR, 'ReadValue', 'a{sv}', 'ay', read_value)
    _added(path, CHAR, props)
    if 'notify' in flags:
        desc_path = path + '/desc' + '%04x' % (int(path[-4:], 16) + 1)
        desc = {'UUID': dbus.String(CCC), 'Characteristic': dbus.ObjectPath(path),
                'Value': dbus.Array([], signature='y')}
        _root().AddObject(desc_path, DESC, desc, [])
        _added(desc_path, DESC, desc)


def _notify_char(dev):
    for _svc, svc_uuid, chars in dev.gatt:
        for char_path, uuid, _flags in chars:
            if uuid == RADIO_NOTIFY and svc_uuid == RADIO_SERVICE and char_path in mockobject.objects:
                return mockobject.objects[char_path]
    return None


def _notify(dev, value):
    char = _notify_char(dev)
    if char is None or not char.props[CHAR]['Notifying']:
        raise _error('org.pelliton.BluezMock.NotNotifying', 'nobody subscribed to the notify characteristic')
    char.UpdateProperties(CHAR, {'Value': dbus.Array([dbus.Byte(b) for b in value], signature='y')})


def _answer(dev, data):
    '''The radio's answer to a data fragment (command 31), after the write's reply.'''
    if len(data) < 4 or data[0:2] != [0x00, 0x02] or ((data[2] << 8) | data[3]) != 31 or dev.reply == 'none':
        return
    result = 0 if dev.reply == 'ack' else 1

    def later():
        try:
            _notify(dev, [0x00, 0x02, 0x80, 0x1f, result])
        except dbus.exceptions.DBusException:
            pass
        return False
    GLib.timeout_add(5, later)


def _gatt_paths(dev):
    paths = []
    for svc_path, _uuid, chars in dev.gatt:
        for char_path, _cuuid, _flags in chars:
            desc_path = char_path + '/desc' + '%04x' % (int(char_path[-4:], 16) + 1)
            paths += [(desc_path, DESC), (char_path, CHAR)]
        paths.append((svc_path, SERVICE))
    return paths


def _drop_link(dev):
    dev.UpdateProperties(DEVICE, {'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)})
    for path, iface in _gatt_paths(dev):
        if path in mockobject.objects:
            _root().RemoveObject(path)
            _removed(path, [iface])


def _remove_device(path):
    dev = mockobject.objects[path]
    for p, iface in _gatt_paths(dev):
        if p in mockobject.objects:
            _root().RemoveObject(p)
    _root().RemoveObject(path)
    _removed(path, [DEVICE])


# --- control interface -----------------------------------------------------------------

@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def AddAdapter(self, name):
    return _add_adapter(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='sssa{sv}', out_signature='o')
def AddRadio(self, adapter, address, name, options):
    '''A radio: the radio service with its write and notify characteristics.
    options: advertise (b, default true: the radio service is in the advertised UUIDs),
             foreign (b: the write characteristic sits in another service).'''
    advertise = bool(options.get('advertise', True))
    foreign = bool(options.get('foreign', False))
    path = '/org/bluez/' + adapter + '/dev_' + address.upper().replace(':', '_')
    return _add_device(self, adapter, address, name, [RADIO_SERVICE] if advertise else [],
                       _radio_gatt(path, foreign))


@dbus.service.method(MAIN_IFACE, in_signature='sssas', out_signature='o')
def AddDevice(self, adapter, address, name, uuids):
    '''Any other LE device: no GATT services.'''
    return _add_device(self, adapter, address, name, [str(u) for u in uuids], [])


@dbus.service.method(MAIN_IFACE, in_signature='suu', out_signature='as')
def AddDevices(self, adapter, first, count):
    '''`count` nameless devices without GATT services, numbered from `first` (addresses
    DA:00:00:xx:xx:xx), as short-lived advertisers come and go. Returns their addresses.'''
    out = []
    for i in range(int(first), int(first) + int(count)):
        address = 'DA:00:00:%02X:%02X:%02X' % ((i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)
        _add_device(self, adapter, address, '', [], [])
        out.append(address)
    return dbus.Array(out, signature='s')


@dbus.service.method(MAIN_IFACE, in_signature='as', out_signature='')
def RemoveDevices(self, addresses):
    '''Each device object vanishes, as RemoveDevice.'''
    paths = {str(obj.props[DEVICE]['Address']).upper(): path
             for path, obj in mockobject.objects.items() if DEVICE in obj.props}
    for address in addresses:
        if str(address).upper() not in paths:
            raise _error('org.pelliton.BluezMock.NoSuchDevice', 'no device ' + address)
        _remove_device(paths[str(address).upper()])


@dbus.service.method(MAIN_IFACE, in_signature='sss', out_signature='')
def SetBehaviour(self, target, method, behaviour):
    '''target: a device address or an adapter name. method: Connect, Disconnect,
    StartNotify, StopNotify, WriteValue, ReadValue (the device's characteristics),
    StartDiscovery, StopDiscovery, SetDiscoveryFilter, RemoveDevice (an adapter's),
    Resolve (hang: after Connect the services are never resolved), or Reply (ack, refuse,
    none: the radio's answer to a data fragment). behaviour: ok, hang, or
    error:<D-Bus error name>.'''
    obj = _target(target)
    if method == 'Reply':
        obj.reply = behaviour
    else:
        obj.behaviour[method] = behaviour


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='aay')
def Written(self, address):
    dev = mockobject.objects[_device_path(address)]
    return dbus.Array([dbus.Array([dbus.Byte(b) for b in w], signature='y') for w in dev.written], signature='ay')


@dbus.service.method(MAIN_IFACE, in_signature='say', out_signature='')
def Notify(self, address, value):
    _notify(mockobject.objects[_device_path(address)], [int(b) for b in value])


@dbus.service.method(MAIN_IFACE, in_signature='ssay', out_signature='')
def ChangeValue(self, address, uuid, value):
    '''The Value of the device's characteristic `uuid` (any service) changes, as a
    notification of that characteristic would show it, subscribed or not.'''
    dev = mockobject.objects[_device_path(address)]
    for _svc, _svc_uuid, chars in dev.gatt:
        for char_path, char_uuid, _flags in chars:
            if char_uuid == uuid and char_path in mockobject.objects:
                mockobject.objects[char_path].UpdateProperties(
                    CHAR, {'Value': dbus.Array([dbus.Byte(int(b)) for b in value], signature='y')})
                return
    raise _error('org.pelliton.BluezMock.NoSuchCharacteristic', 'no characteristic ' + uuid)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='as')
def Calls(self, target):
    '''The methods called on a device (its characteristics' included) or an adapter, in order.'''
    return dbus.Array(_target(target).calls, signature='s')


@dbus.service.method(MAIN_IFACE, in_signature='sayu', out_signature='')
def SendFrame(self, address, frame, chunk):
    '''Sends a frame as the radio does: command-9 notifications of `chunk` data bytes
    each (0: 50), fragment numbers counting from 0, bit 7 on the last.'''
    dev = mockobject.objects[_device_path(address)]
    data = [int(b) for b in frame]
    chunk = int(chunk) or 50
    pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [[]]
    for i, piece in enumerate(pieces):
        header = (i & 0x3f) | (0x80 if i == len(pieces) - 1 else 0)
        _notify(dev, [0x00, 0x02, 0x00, 0x09, 0x02, header] + piece)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def DropLink(self, address):
    '''The radio went out of range: Connected and ServicesResolved become false and the
    GATT objects go away.'''
    dev = mockobject.objects[_device_path(address)]
    if dev.props[DEVICE]['Connected']:
        _drop_link(dev)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def ConnectDevice(self, address):
    '''Another program connects the device: Connected becomes true, with no call from the
    client under test (its services resolve as after Connect).'''
    dev = mockobject.objects[_device_path(address)]
    if not dev.props[DEVICE]['Connected']:
        dev.UpdateProperties(DEVICE, {'Connected': dbus.Boolean(True)})
        GLib.timeout_add(RESOLVE_MS, lambda: _resolve(dev) and False)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def RemoveDevice(self, address):
    '''The device object vanishes (InterfacesRemoved), without a disconnection first.'''
    _remove_device(_device_path(address))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='b')
def IsConnected(self, address):
    return bool(mockobject.objects[_device_path(address)].props[DEVICE]['Connected'])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='b')
def IsDiscovering(self, adapter):
    return bool(_target(adapter).props[ADAPTER]['Discovering'])


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='b')
def IsNotifying(self, address):
    char = _notify_char(mockobject.objects[_device_path(address)])
    return bool(char is not None and char.props[CHAR]['Notifying'])
