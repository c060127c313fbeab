"""Reading and clicking the menu an indicator exports over
com.canonical.dbusmenu, the way a desktop panel does it."""

import time

from gi.repository import GLib

from .waiting import wait_until


def tree(node):
    """One exported layout node as a dict, children included."""
    ident, props, children = node
    item = {"id": ident, "label": props.get("label", ""), "enabled": props.get("enabled", True),
            "toggle": props.get("toggle-type", ""), "state": props.get("toggle-state", 0),
            "type": props.get("type", "standard"), "submenu": props.get("children-display", "") == "submenu",
            "visible": props.get("visible", True)}
    item["children"] = [tree(c) for c in children]
    return item


def render(items, depth=0):
    """Lines like the unit tests' rendering: "---", "> " submenus, " [x]", " (grey)"."""
    out = []
    for it in items:
        if not it["visible"]:
            continue
        pad = "  " * depth
        if it["type"] == "separator":
            out.append(pad + "---")
            continue
        mark = " [x]" if it["toggle"] == "checkmark" and it["state"] == 1 else ""
        grey = "" if it["enabled"] else " (grey)"
        if it["submenu"] or it["children"]:
            out.append(pad + "> " + it["label"] + mark)
            out.extend(render(it["children"], depth + 1))
        else:
            out.append(pad + it["label"] + mark + grey)
    return out


class TrayMenu:
    """Reads and clicks the menu an indicator exports over com.canonical.dbusmenu."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, name, path

    def call(self, method, args, reply=None):
        return self.bus.call_sync(self.name, self.path, "com.canonical.dbusmenu", method, args,
                                  GLib.VariantType(reply) if reply else None, 0, 5000, None)

    def layout(self):
        r = self.call("GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        return tree(r[1])["children"]

    def lines(self):
        return render(self.layout())

    def find(self, labels):
        """The item reached by following labels (submenu titles, then the entry)."""
        level = self.layout()
        item = None
        for label in labels:
            item = next((i for i in level if i["label"] == label and i["visible"]), None)
            if item is None:
                return None
            level = item["children"]
        return item

    def click(self, labels):
        # Ids change on every rebuild: look the entry up right before clicking.
        item = wait_until(lambda: self.find(labels), what="menu entry %r" % (labels,))
        self.call("Event", GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)))
        return item


def heartbeats(menu, seconds, interval=0.05):
    """GetLayout round trips for `seconds`: the list of their durations (s)."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        menu.layout()
        out.append(time.monotonic() - start)
        time.sleep(interval)
    return out
