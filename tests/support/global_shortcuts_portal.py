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
opens its settings there), counted in "SettingsOpened"; '{"hold_sessions": true}' keeps each
CreateSession answer until Answer(), as a desktop that asks the person first, and gives none for
a request closed meanwhile (the session made with the request stays until it is closed);
'{"requests_late": true}' with it makes the Request, and the session, only as it answers, so a
Close before fails and the answer still comes, as a portal busy with the call does; a second
session under a name taken then is refused (response 2), as KDE does. Sessions are objects with
Close, counted in "Closed"; the property "Sessions" counts the CreateSession calls. Requests are
made and closed as tests/support/portal_requests.py says.
'''

import os
import sys

import dbus
import dbus.service
from dbusmock.mockobject import objects

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import portal_requests  # noqa: E402

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False

SESSIONS = []


def load(mock, parameters):
    mock.refuse = bool(parameters.get('refuse', False))
    mock.hold = bool(parameters.get('hold', False))
    mock.drop = set(str(i) for i in parameters.get('drop', []))
    mock.held = []
    mock.bind_on_create = bool(parameters.get('bind_on_create', False))
    mock.hold_sessions = bool(parameters.get('hold_sessions', False))
    mock.requests_late = bool(parameters.get('requests_late', False))
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'version': dbus.UInt32(1),
        'Bound': dbus.Array([], signature='s'),
        'Binds': dbus.UInt32(0),
        'SettingsOpened': dbus.UInt32(0),
        'Closed': dbus.UInt32(0),
        'Sessions': dbus.UInt32(0),
        'RequestsClosed': dbus.UInt32(0),
    }, signature='sv'))


def count(mock, name):
    mock.Set(MAIN_IFACE, name, dbus.UInt32(mock.Get(MAIN_IFACE, name) + 1))


def add_session(mock, session):
    mock.AddObject(session, 'org.freedesktop.portal.Session', {}, [
        ('Close', '', '', 'portal = objects["/org/freedesktop/portal/desktop"]; '
                          'portal.Set("org.freedesktop.portal.GlobalShortcuts", "Closed", '
                          'dbus.UInt32(portal.Get("org.freedesktop.portal.GlobalShortcuts", "Closed") + 1)); '
                          'portal.RemoveObject(self.__dbus_object_path__)'),
    ])


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender):
    count(self, 'Sessions')
    session = '/org/freedesktop/portal/desktop/session/%s/%s' % (
        portal_requests.escaped(sender), str(options.get('session_handle_token', 's')))
    if session in objects:
        raise dbus.exceptions.DBusException('a session %s is open already' % session,
                                            name='org.freedesktop.DBus.Error.Failed')
    if self.requests_late:
        path = portal_requests.request_path(sender, options)
    else:
        path = portal_requests.open_request(self, MAIN_IFACE, sender, options)
        add_session(self, session)
    from gi.repository import GLib

    def reply():
        if not self.requests_late and path not in objects:
            return  # closed: no answer
        if self.requests_late:
            if session in objects:  # as KDE: a second session under one name is refused
                portal_requests.respond(self, sender, path, 2, {})
                return
            add_session(self, session)
        SESSIONS.append(session)
        results = {'session_handle': dbus.String(session)}
        if self.bind_on_create:
            shortcuts = options.get('shortcuts', [])
            self.Set(MAIN_IFACE, 'Bound', dbus.Array(['%s=%s' % (str(i), str(p.get('preferred_trigger', '')))
                                                      for i, p in shortcuts], signature='s'))
            results['shortcuts'] = dbus.Array([dbus.Struct((i, dbus.Dictionary({'description': p.get('description', '')},
                                                                                signature='sv')), signature=None)
                                               for i, p in shortcuts], signature='(sa{sv})')
        portal_requests.respond(self, sender, path, 0, results)

    if self.hold_sessions:
        self.held.append(reply)
    else:
        GLib.idle_add(lambda: reply() and False)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
def BindShortcuts(self, session, shortcuts, parent, options, sender):
    path = portal_requests.open_request(self, MAIN_IFACE, sender, options)
    from gi.repository import GLib
    count(self, 'Binds')
    if self.bind_on_create:
        count(self, 'SettingsOpened')
        GLib.idle_add(lambda: portal_requests.respond(self, sender, path, 0, {}) and False)
        return dbus.ObjectPath(path)
    if self.refuse:
        reply = lambda: portal_requests.respond(self, sender, path, 1, {})
    else:
        kept = [(i, p) for i, p in shortcuts if str(i) not in self.drop]
        bound = ['%s=%s' % (str(i), str(p.get('preferred_trigger', ''))) for i, p in kept]
        self.Set(MAIN_IFACE, 'Bound', dbus.Array(bound, signature='s'))
        answer = dbus.Array([dbus.Struct((i, dbus.Dictionary({'description': p.get('description', ''),
                                                              'trigger_description': p.get('preferred_trigger', '')},
                                                             signature='sv')), signature=None)
                             for i, p in kept], signature='(sa{sv})')
        reply = lambda: portal_requests.respond(self, sender, path, 0, {'shortcuts': answer})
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
