"""Takes the secure chat window's pictures from the real windows, against the
stand-in's demo world:
  docs/chat-window.png       the main window, a conversation with the echo peer
  docs/chat-add-contact.png  Add Contact, its picker filled from the network's peers
  docs/chat-my-qr.png        My QR after Generate
  docs/chat-my-qr-code.png   the card PNG that Generate wrote
  docs/chat-scan-qr.png      Scan QR with a pasted card

Run on a private X server (with the build's korvane-ui and korvane-standin):
  flock /tmp/korvane-desktop.lock env PYTHONPATH=tests/support \
    tests/support/with-desktop.sh /usr/bin/python3 tests/chat_ui/screenshots.py build
"""
import json
import os
import shutil
import subprocess
import sys

from korvane_testing.chat_window import ChatWindow, contact_record
from korvane_testing.desktop import text_of, wait_until
from korvane_testing.standin import Standin

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")
HOME_LAB = "c7d3a1f0e8b24a61"
QUIET_CARD = {"v": 1, "type": "korvane-secure-chat-contact", "peerId": "5d1b9e0f37", "name": "Quiet Member",
              "ip": "127.0.0.3", "port": 9994, "networkId": HOME_LAB}
SCAN_TEXT = "Paste contact JSON or enter a QR image file path"


def shoot(w, title, name):
    wid = w.p.window_id(title)
    subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True)
    # Let the focus change and the last text update paint.
    subprocess.run(["sleep", "0.3"], check=True)
    out = os.path.join(DOCS, name)
    subprocess.run(["import", "-window", str(wid), out], check=True)
    print("wrote", os.path.normpath(out))


def main(build_dir):
    os.makedirs(DOCS, exist_ok=True)
    exe = os.path.join(build_dir, "korvane-ui")
    with Standin(os.path.join(build_dir, "korvane-standin")) as s:
        contacts = [contact_record("e60c4a7d21", "Echo", "127.0.0.2", s.webhub_port, HOME_LAB)]
        w = ChatWindow(exe, s.home, contacts=contacts)
        try:
            w.select_network("home-lab")
            wait_until(lambda: w.send_enabled() and w.contacts_shown()[0].startswith("\u25cf Echo"),
                       "the Echo contact selected and online", 40)
            for text in ("Hello from the home lab", "Are you getting these?", "Good, see you at 6"):
                w.send(text)
                wait_until(lambda: "echo: " + text in w.thread(), "the echo of %r" % text)
            w.compose_box().queryEditableText().setTextContents("Typing the next one…")
            shoot(w, "Korvane", "chat-window.png")
            w.compose_box().queryEditableText().setTextContents("")

            w.press("Add Contact")
            w.frame("Add Contact")
            wait_until(lambda: w.entry_text("IP", "Add Contact") != "", "the picker's first peer filled in")
            shoot(w, "Add Contact", "chat-add-contact.png")
            w.press("Cancel", "Add Contact")
            w.wait_hidden("Add Contact")

            w.press("My QR")
            w.frame("My QR")
            w.set_entry("Display name", "My QR", "Home lab node")
            w.press("Generate", "My QR")
            w.expect_message("My QR", prefix="QR saved to ")
            wait_until(lambda: any(text_of(x).startswith("Saved: ") for x in w.all("label", "My QR")),
                       "the path label")
            shoot(w, "My QR", "chat-my-qr.png")
            shutil.copyfile(w.qr_path(), os.path.join(DOCS, "chat-my-qr-code.png"))
            print("wrote", os.path.normpath(os.path.join(DOCS, "chat-my-qr-code.png")))
            w.press("Close", "My QR")
            w.wait_hidden("My QR")

            w.press("Scan QR")
            w.frame("Scan QR")
            pasted = w.entry(SCAN_TEXT, "Scan QR")
            card = json.dumps(QUIET_CARD)
            pasted.queryEditableText().setTextContents(card)
            wait_until(lambda: text_of(w.entry(SCAN_TEXT, "Scan QR")) == card, "the pasted card")
            shoot(w, "Scan QR", "chat-scan-qr.png")
            w.press("Cancel", "Scan QR")
            w.wait_hidden("Scan QR")
        finally:
            w.close()


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build"))
