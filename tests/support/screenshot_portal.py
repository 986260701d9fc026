'''Stand-in for the desktop portal's Screenshot (python-dbusmock template), for what the real
portal does not do on demand: answer late, or answer "cancelled".

Start with: /usr/bin/python3 -m dbusmock --template tests/support/screenshot_portal.py
Screenshot answers through a Request's Response (tests/support/portal_requests.py): it saves a
small PNG in the folder of the parameter "folder" and answers its "uri". Parameters:
'{"cancel": true}' answers that the request was cancelled, as KDE's portal does when it cannot
save the picture; '{"hold": true}' keeps each answer until Answer() is called on the mock
interface, which gives the files saved, and gives none for a request closed meanwhile;
'{"requests_late": true}' with it makes the Request only as it answers, so a Close before
fails and the answer, with its picture, still comes, as a portal busy with the call does.
'''

import os
import struct
import sys
import zlib

import dbus
import dbus.service
from dbusmock.mockobject import objects

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import portal_requests  # noqa: E402

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Screenshot'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.cancel = bool(parameters.get('cancel', False))
    mock.hold = bool(parameters.get('hold', False))
    mock.requests_late = bool(parameters.get('requests_late', False))
    mock.folder = str(parameters.get('folder', '/tmp'))
    mock.held = []
    mock.saved = 0
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'version': dbus.UInt32(2),
        'RequestsClosed': dbus.UInt32(0),
    }, signature='sv'))


def png(width, height):
    '''An opaque grey picture.'''
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    rows = b''.join(b'\0' + b'\x80\x80\x80' * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def save(mock):
    mock.saved += 1
    path = os.path.join(mock.folder, 'Screenshot_%d.png' % mock.saved)
    with open(path, 'wb') as f:
        f.write(png(64, 48))
    return path


@dbus.service.method(MAIN_IFACE, in_signature='sa{sv}', out_signature='o', sender_keyword='sender')
def Screenshot(self, parent_window, options, sender):
    if self.requests_late:
        path = portal_requests.request_path(sender, options)
    else:
        path = portal_requests.open_request(self, MAIN_IFACE, sender, options)

    def reply():
        if not self.requests_late and path not in objects:
            return ''  # closed: no answer
        if self.cancel:
            portal_requests.respond(self, sender, path, 1, {})
            return ''
        saved = save(self)
        portal_requests.respond(self, sender, path, 0, {'uri': dbus.String('file://' + saved)})
        return saved

    if self.hold:
        self.held.append(reply)
    else:
        from gi.repository import GLib
        GLib.idle_add(lambda: reply() and False)
    return dbus.ObjectPath(path)


@dbus.service.method('org.freedesktop.DBus.Mock', in_signature='', out_signature='as')
def Answer(self):
    '''Gives the held answers; says which files they saved.'''
    held, self.held = self.held, []
    return dbus.Array([f for f in (reply() for reply in held) if f], signature='s')
