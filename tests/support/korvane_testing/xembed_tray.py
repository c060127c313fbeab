"""A minimal legacy (XEmbed) system tray: owns _NET_SYSTEM_TRAY_S0 and
embeds each icon that asks to dock into a 24x24 slot at one fixed place.
Prints "ready", then "docked X Y" (the slot's centre on the screen) per icon
and "undocked" each time an icon's window is hidden or goes.

    /usr/bin/python3 -m korvane_testing.xembed_tray   (DISPLAY set)
"""

import select
import sys

from Xlib import X, display
from Xlib.protocol import event

SLOT = 24
LEFT, TOP = 100, 100
REQUEST_DOCK = 0
EMBEDDED_NOTIFY = 0


def say(line):
    print(line, flush=True)


def main():
    d = display.Display()
    screen = d.screen()
    root = screen.root
    atom = d.intern_atom
    owner = root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent, override_redirect=True)
    selection = atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    owner.set_selection_owner(selection, X.CurrentTime)
    d.flush()
    if d.get_selection_owner(selection) != owner:
        sys.exit("could not take the tray selection")
    opcode, xembed = atom("_NET_SYSTEM_TRAY_OPCODE"), atom("_XEMBED")
    owner.change_property(atom("_NET_SYSTEM_TRAY_ORIENTATION"), atom("CARDINAL"), 32, [0])
    # Icons already running learn of the new tray from this message.
    root.send_event(event.ClientMessage(window=root, client_type=atom("MANAGER"),
                                        data=(32, [X.CurrentTime, selection, owner.id, 0, 0])),
                    event_mask=X.StructureNotifyMask)
    d.flush()
    say("ready")
    slots = {}
    while True:
        select.select([d], [], [], 1.0)
        while d.pending_events():
            e = d.next_event()
            if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == REQUEST_DOCK \
                    and e.data[1][2] not in slots:  # an icon may ask again
                icon = d.create_resource_object("window", e.data[1][2])
                # One place for all: the newest slot is on top, as an icon made anew
                # after its first window went is where a click must land.
                slot = root.create_window(LEFT, TOP, SLOT, SLOT, 0, screen.root_depth,
                                          background_pixel=screen.black_pixel, override_redirect=True)
                slot.map()
                icon.change_attributes(event_mask=X.StructureNotifyMask)
                icon.reparent(slot, 0, 0)
                icon.configure(width=SLOT, height=SLOT)
                icon.map()
                icon.send_event(event.ClientMessage(window=icon, client_type=xembed,
                                                    data=(32, [X.CurrentTime, EMBEDDED_NOTIFY, 0, slot.id, 0])))
                d.flush()
                slots[icon.id] = slot
                say("docked %d %d" % (LEFT + SLOT // 2, TOP + SLOT // 2))
            elif e.type in (X.DestroyNotify, X.UnmapNotify, X.MapNotify) and e.window.id in slots:
                # A slot shows only while its icon does, so a click finds the live icon.
                slot = slots[e.window.id]
                if e.type == X.MapNotify:
                    slot.map()
                    slot.configure(stack_mode=X.Above)
                else:
                    slot.unmap()
                    say("undocked")
                if e.type == X.DestroyNotify:
                    slot.destroy()
                    del slots[e.window.id]
                d.flush()


if __name__ == "__main__":
    main()
