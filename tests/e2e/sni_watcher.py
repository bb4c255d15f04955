#!/usr/bin/python3
"""A StatusNotifierWatcher with a host, on the session bus: enough of a tray for Qt to place its
icon on it, so a test can reach the icon and its menu over D-Bus. Prints the registered items'
services, one a line, on standard output."""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
items = []


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        service = params.unpack()[0]
        # Qt registers with its bus name or with an object path on the caller's name.
        if service.startswith('/'):
            service = sender + service
        items.append(service)
        print(service, flush=True)
        connection.emit_signal(None, '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher',
                               'StatusNotifierItemRegistered', GLib.Variant('(s)', (service,)))
    invocation.return_value(None)


def on_get(connection, sender, path, interface, name):
    if name == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if name == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    if name == 'ProtocolVersion':
        return GLib.Variant('i', 0)
    return None


def main():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_bus(connection, name):
        connection.register_object('/StatusNotifierWatcher', node.interfaces[0], on_call, on_get, None)

    def on_name(connection, name):
        print('ready', flush=True)

    def on_lost(connection, name):
        print('lost', flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop.run()


if __name__ == '__main__':
    sys.exit(main())
