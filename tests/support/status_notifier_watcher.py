'''Stand-in for the desktop's status-notifier watcher (python-dbusmock template).

Start with: /usr/bin/python3 -m dbusmock --template tests/support/status_notifier_watcher.py
Registered items are recorded as mock calls (org.freedesktop.DBus.Mock.GetCalls) and listed in
the RegisteredStatusNotifierItems property as given (an object path or a bus name). A host is
registered unless the parameters say '{"host": false}' (a watcher that no tray shows).
'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'IsStatusNotifierHostRegistered': dbus.Boolean(parameters.get('host', True)),
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    }, signature='sv'))
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '',
         'items = self.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")\n'
         'item = args[0]\n'
         'self.Set("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", '
         'dbus.Array(list(items) + [item], signature="s"))\n'
         'self.EmitSignal("org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered", "s", [item])'),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
