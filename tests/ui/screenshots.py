"""Takes docs/join-dialog.png and docs/about-box.png from the real windows.

Run on a private X server:
  PYTHONPATH=tests/support tests/support/with-desktop.sh /usr/bin/python3 tests/ui/screenshots.py build/korvane-ui
"""
import os
import subprocess
import sys

from korvane_testing.desktop import Process, sensitive, text_of, wait_until

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def shoot(p, title, name):
    wid = p.window_id(title)
    subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True)
    out = os.path.join(DOCS, name)
    subprocess.run(["import", "-window", str(wid), out], check=True)
    print("wrote", os.path.normpath(out))


def main(exe):
    os.makedirs(DOCS, exist_ok=True)
    p = Process([exe, "join_prompt"])
    try:
        entry = p.find("text", "Enter 16-digit Network ID to Join:")
        entry.queryEditableText().setTextContents("8056C2E2-1C000001")
        join = p.find("push button", "Join")
        wait_until(lambda: text_of(entry) == "8056c2e21c000001" and sensitive(join), "the filtered ID")
        shoot(p, "Join Korvane Network", "join-dialog.png")
    finally:
        p.close()
    p = Process([exe, "about", "1.14.2"])
    try:
        p.find("push button", "Ok")
        shoot(p, "About Korvane UI", "about-box.png")
    finally:
        p.close()


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
