'''Stand-in for the desktop portal's GlobalShortcuts (python-dbusmock template), as KDE Plasma
offers it; the real one needs a whole Plasma session (KWin, kglobalaccel).

Start with: /usr/bin/python3 -m dbusmock --template tests/support/global_shortcuts_portal.py
CreateSession and BindShortcuts answer through a Request's Response, as the portal does; the
bound shortcuts are kept in the property "Bound" (the last BindShortcuts' ids and triggers, as
"id=trigger" texts). Press(id) and Release(id) on the mock interface emit Activated and
Deactivated for the last session. The property "Binds" counts the BindShortcuts calls.
Parameters: '{"refuse": true}' answers that the person cancelled; '{"hold": true}' keeps each
BindShortcuts answer until Answer() is called on the mock interface, as a desktop that asks the
person does; '{"drop": ["id", ...]}' leaves those ids out of the bound set, as a person who
unassigns a key does; '{"bind_on_create": true}' binds as KDE Plasma 5.27 does: CreateSession
binds the "shortcuts" of its options and answers them, and BindShortcuts binds nothing (Plasma
opens its settings there), counted in "SettingsOpened". Sessions are objects with Close, counted
in "Closed".
'''

import dbus
import dbus.service

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False

SESSIONS = []


def request_path(sender, token):
    return '/org/freedesktop/portal/desktop/request/%s/%s' % (sender[1:].replace('.', '_'), token)


def load(mock, parameters):
    mock.refuse = bool(parameters.get('refuse', False))
    mock.hold = bool(parameters.get('hold', False))
    mock.drop = set(str(i) for i in parameters.get('drop', []))
    mock.held = []
    mock.bind_on_create = bool(parameters.get('bind_on_create', False))
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'version': dbus.UInt32(1),
        'Bound': dbus.Array([], signature='s'),
        'Binds': dbus.UInt32(0),
        'SettingsOpened': dbus.UInt32(0),
        'Closed': dbus.UInt32(0),
    }, signature='sv'))


def respond(mock, sender, token, code, results):
    path = request_path(sender, token)
    mock.EmitSignalDetailed('org.freedesktop.portal.Request', 'Response', 'ua{sv}',
                            [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')],
                            {'path': path, 'destination': sender})


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender):
    token = str(options.get('handle_token', 't'))
    session = '/org/freedesktop/portal/desktop/session/%s/%s' % (
        sender[1:].replace('.', '_'), str(options.get('session_handle_token', 's')))
    SESSIONS.append(session)
    path = request_path(sender, token)
    from gi.repository import GLib
    self.AddObject(session, 'org.freedesktop.portal.Session', {}, [
        ('Close', '', '', 'portal = objects["/org/freedesktop/portal/desktop"]; '
                          'portal.Set("org.freedesktop.portal.GlobalShortcuts", "Closed", '
                          'dbus.UInt32(portal.Get("org.freedesktop.portal.GlobalShortcuts", "Closed") + 1)); '
                          'portal.RemoveObject(self.__dbus_object_path__)'),
    ])
    results = {'session_handle': dbus.String(session)}
    if self.bind_on_create:
        shortcuts = options.get('shortcuts', [])
        self.Set(MAIN_IFACE, 'Bound', dbus.Array(['%s=%s' % (str(i), str(p.get('preferred_trigger', '')))
                                                  for i, p in shortcuts], signature='s'))
        results['shortcuts'] = dbus.Array([dbus.Struct((i, dbus.Dictionary({'description': p.get('description', '')},
                                                                            signature='sv')), signature=None)
                                           for i, p in shortcuts], signature='(sa{sv})')
    GLib.idle_add(lambda: respond(self, sender, token, 0, results) and False)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
def BindShortcuts(self, session, shortcuts, parent, options, sender):
    token = str(options.get('handle_token', 't'))
    path = request_path(sender, token)
    from gi.repository import GLib
    self.Set(MAIN_IFACE, 'Binds', dbus.UInt32(self.Get(MAIN_IFACE, 'Binds') + 1))
    if self.bind_on_create:
        self.Set(MAIN_IFACE, 'SettingsOpened', dbus.UInt32(self.Get(MAIN_IFACE, 'SettingsOpened') + 1))
        GLib.idle_add(lambda: respond(self, sender, token, 0, {}) and False)
        return dbus.ObjectPath(path)
    if self.refuse:
        reply = lambda: respond(self, sender, token, 1, {})
    else:
        kept = [(i, p) for i, p in shortcuts if str(i) not in self.drop]
        bound = ['%s=%s' % (str(i), str(p.get('preferred_trigger', ''))) for i, p in kept]
        self.Set(MAIN_IFACE, 'Bound', dbus.Array(bound, signature='s'))
        answer = dbus.Array([dbus.Struct((i, dbus.Dictionary({'description': p.get('description', ''),
                                                              'trigger_description': p.get('preferred_trigger', '')},
                                                             signature='sv')), signature=None)
                             for i, p in kept], signature='(sa{sv})')
        reply = lambda: respond(self, sender, token, 0, {'shortcuts': answer})
    if self.hold:
        self.held.append(reply)
    else:
        GLib.idle_add(lambda: reply() and False)
    return dbus.ObjectPath(path)


@dbus.service.method('org.freedesktop.DBus.Mock', in_signature='', out_signature='u')
def Answer(self):
    """Gives the held answers; says how many."""
    held, self.held = self.held, []
    for reply in held:
        reply()
    return dbus.UInt32(len(held))


@dbus.service.method('org.freedesktop.DBus.Mock', in_signature='s', out_signature='')
def Press(self, shortcut_id):
    self.EmitSignal(MAIN_IFACE, 'Activated', 'osta{sv}',
                    [dbus.ObjectPath(SESSIONS[-1]), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature='sv')])


@dbus.service.method('org.freedesktop.DBus.Mock', in_signature='s', out_signature='')
def Release(self, shortcut_id):
    self.EmitSignal(MAIN_IFACE, 'Deactivated', 'osta{sv}',
                    [dbus.ObjectPath(SESSIONS[-1]), shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature='sv')])
