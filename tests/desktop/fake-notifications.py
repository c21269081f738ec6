#!/usr/bin/python3
# A stand-in desktop notification service for tests, run on a private session bus:
#   dbus-run-session -- /usr/bin/python3 tests/desktop/fake-notifications.py calls.jsonl
# Prints the bus address on its first line once it owns org.freedesktop.Notifications, then
# appends one JSON line per Notify call (title and body) to the given file.

import json
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""

out_path = sys.argv[1]
count = 0


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    global count
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "velmora-tests", "1", "1.2")))
    elif method == "Notify":
        app, _replaces, _icon, title, body = params.unpack()[:5]
        count += 1
        with open(out_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app": app, "title": title, "body": body}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (count,)))


def on_bus(conn, _name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(_conn, _name):
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
GLib.MainLoop().run()
