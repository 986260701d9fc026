'''What the tests' desktop-portal stand-ins share: each request makes a Request object at the
path its handle token gives, as the portal does; a Close on it is counted in the property
"RequestsClosed" of the stand-in's interface. The Response is sent to the caller alone.
'''

import dbus
from dbusmock.mockobject import objects

MAIN_OBJ = '/org/freedesktop/portal/desktop'


def escaped(sender):
    return sender[1:].replace('.', '_')


def request_path(sender, options):
    return '%s/request/%s/%s' % (MAIN_OBJ, escaped(sender), str(options.get('handle_token', 't')))


def open_request(mock, interface, sender, options):
    '''Makes the Request object for a call with these options; gives its path.'''
    path = request_path(sender, options)
    mock.AddObject(path, 'org.freedesktop.portal.Request', {}, [
        ('Close', '', '', 'portal = objects["%s"]; '
                          'portal.Set("%s", "RequestsClosed", dbus.UInt32(portal.Get("%s", "RequestsClosed") + 1)); '
                          'portal.RemoveObject(self.__dbus_object_path__)' % (MAIN_OBJ, interface, interface)),
    ])
    return path


def respond(mock, sender, path, code, results):
    mock.EmitSignalDetailed('org.freedesktop.portal.Request', 'Response', 'ua{sv}',
                            [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')],
                            {'path': path, 'destination': sender})
    if path in objects:
        mock.RemoveObject(path)
