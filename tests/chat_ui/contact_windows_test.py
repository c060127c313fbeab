"""The secure chat window's contact windows (Add Contact, My QR, Scan QR) as a
real process under Xvfb, driven through AT-SPI against the stand-in service."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from korvane_testing.chat_window import (ChatWindow, combo_items, combo_selected, decode_png, demo_scenario, qr_png,
                                         shows)
import pyatspi

from korvane_testing import desktop
from korvane_testing.desktop import text_of, wait_until
from korvane_testing.standin import Standin

EXE = None
STANDIN = os.environ.get("KORVANE_STANDIN", "")
SELF = "8f3e2a91c4"
ECHO = "e60c4a7d21"
QUIET = "5d1b9e0f37"
STRANGER = "0c0ffee123"  # a peer the service knows but no network lists: no address
HOME_LAB = "c7d3a1f0e8b24a61"
CARD_TYPE = "korvane-secure-chat-contact"


def home_lab_world():
    """The demo world with home-lab as its only network."""
    s = demo_scenario(STANDIN)
    s["networks"] = [n for n in s["networks"] if n["id"] == HOME_LAB]
    return s


def card(**fields):
    c = {"v": 1, "type": CARD_TYPE}
    c.update(fields)
    return {k: v for k, v in c.items() if v is not None}


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def shown_code(window_id, folder):
    """The text of the QR code a screenshot of the window shows, or None."""
    shot = os.path.join(folder, "window-%d.png" % window_id)
    subprocess.run(["import", "-window", str(window_id), shot], check=True, capture_output=True)
    try:
        return decode_png(shot)
    except subprocess.CalledProcessError:
        return None


def window_width(window_id):
    info = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Width: (\d+)", info).group(1))


def without_added_at(records):
    return [{k: v for k, v in r.items() if k != "added_at"} for r in records]


class WindowTestCase(unittest.TestCase):
    """One stand-in and one window for the whole class; its tests run in name order."""
    viewer = False

    @classmethod
    def world(cls):
        return home_lab_world()

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin(scenario_json=cls.world()).start()
        cls.hub = cls.standin.webhub_port
        cls.files = tempfile.mkdtemp(prefix="korvane-contact-windows-")
        try:
            cls.w = ChatWindow(EXE, cls.standin.home, viewer=cls.viewer)
            cls.w.frame()
            wait_until(lambda: cls.w.thread_header() == "Select a saved contact on %s" % HOME_LAB,
                       "home-lab selected")
        except Exception:
            cls.standin.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.standin.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    shows = staticmethod(shows)


ADD = "Add Contact"


class AddContactTest(WindowTestCase):
    @classmethod
    def world(cls):
        s = home_lab_world()
        s["peers"].append({"address": STRANGER, "ip": "127.0.0.4", "name": "Stranger", "behavior": "echo"})
        return s

    def fields(self):
        return [self.w.entry_text(n, ADD) for n in ("Name", "IP", "Port")]

    def open_on(self, index, peer):
        w = self.w
        w.open_window(ADD, ADD)
        picker = lambda: w.find("combo box", "Peer", ADD)  # noqa: E731
        self.shows("the picker", lambda: combo_items(picker()),
                   [STRANGER + " \u00b7 \u2014", QUIET + " \u00b7 127.0.0.3", ECHO + " \u00b7 127.0.0.2"])
        picker().querySelection().selectChild(index)
        wait_until(lambda: self.fields()[0] == peer, "the fields of %s" % peer)

    def test_1_fields_are_filled_from_the_chosen_peer(self):
        for index, peer, ip in ((2, ECHO, "127.0.0.2"), (0, STRANGER, ""), (1, QUIET, "127.0.0.3")):
            with self.subTest(peer=peer):
                self.open_on(index, peer)
                # The port is this node's own hub port, whatever the peer.
                self.shows("the fields", self.fields, [peer, ip, str(self.hub)])
                self.w.press("Cancel", ADD)
                self.w.wait_hidden(ADD)
        # Opened again, the peers are loaded anew and the one picked last is still picked.
        self.w.open_window(ADD, ADD)
        self.shows("the picked peer", lambda: combo_selected(self.w.find("combo box", "Peer", ADD)),
                   QUIET + " \u00b7 127.0.0.3")
        self.shows("the fields", self.fields, [QUIET, "127.0.0.3", str(self.hub)])
        self.w.press("Cancel", ADD)
        self.w.wait_hidden(ADD)
        self.assertEqual(self.w.stored_contacts(), [])

    def test_2_save_and_its_errors(self):
        w, hub = self.w, self.hub
        saved = "Contact saved"
        cases = [
            # picker index, name, ip, port field -> message, stored (name, ip, port) or None
            (2, "Echo", "127.0.0.2", "0", "Port must be between 1 and 65535", None),
            (2, "Echo", "10.0.0", "4000", "Valid IPv4 address is required", None),
            (2, "Echo", "\u2014", "4000", "Valid IPv4 address is required", None),
            (0, "Stranger", None, "4000", "Valid IPv4 address is required", None),  # its address is unknown
            (2, "Echo", "127.0.0.2", "70000", saved, ("Echo", "127.0.0.2", hub)),
            (2, "Echo", "127.0.0.2", "abc", saved, ("Echo", "127.0.0.2", hub)),
            (2, "Echo", "127.0.0.2", " 4242 ", saved, ("Echo", "127.0.0.2", 4242)),
            (2, "  Echo Two  ", " 127.0.0.2/24", "65535", saved, ("Echo Two", "127.0.0.2", 65535)),
            (2, "   ", "127.0.0.2", "4243", saved, (ECHO, "127.0.0.2", 4243)),
        ]
        peers = [STRANGER, QUIET, ECHO]
        for index, name, ip, port, message, stored in cases:
            with self.subTest(name=name, ip=ip, port=port):
                before = w.stored_contacts()
                self.open_on(index, peers[index])
                w.set_entry("Name", ADD, name)
                if ip is not None:
                    w.set_entry("IP", ADD, ip)
                w.set_entry("Port", ADD, port)
                typed = self.fields()
                w.press("Save", ADD)
                w.expect_message(ADD, message)
                if stored is None:
                    self.assertTrue(w.showing(ADD))
                    self.assertEqual(self.fields(), typed)
                    self.assertEqual(w.stored_contacts(), before)
                    w.press("Cancel", ADD)
                    w.wait_hidden(ADD)
                else:
                    w.wait_hidden(ADD)
                    self.assertEqual(without_added_at(w.stored_contacts()),
                                     [{"peer_id": peers[index], "name": stored[0], "ip": stored[1],
                                       "port": stored[2], "network_id": HOME_LAB}])
                    self.shows("the contacts", w.contacts_shown,
                               ["\u25cf %s \u00b7 %s:%d" % stored])


class AddContactWithoutPeersTest(WindowTestCase):
    @classmethod
    def world(cls):
        s = home_lab_world()
        s["peers"] = []
        s["networks"][0]["members"] = []
        return s

    def test_save_asks_for_a_peer(self):
        w = self.w
        w.open_window(ADD, ADD)
        self.shows("the picker", lambda: combo_items(w.find("combo box", "Peer", ADD)), ["No VL1 peers available"])
        self.assertEqual([w.entry_text(n, ADD) for n in ("Name", "IP", "Port")], ["", "", ""])
        w.set_entry("Name", ADD, "Somebody")
        w.set_entry("IP", ADD, "127.0.0.9")
        w.press("Save", ADD)
        w.expect_message(ADD, "Select a peer from the list")
        self.assertTrue(w.showing(ADD))
        self.assertEqual(w.entry_text("Name", ADD), "Somebody")
        self.assertEqual(w.stored_contacts(), [])


MY_QR = "My QR"


class MyQrTest(WindowTestCase):
    """This node has its own address on home-lab, which the card carries."""
    viewer = True

    @classmethod
    def world(cls):
        s = home_lab_world()
        s["node"]["ip"] = "127.0.0.10"
        return s

    def path_label(self):
        texts = [text_of(label) for label in self.w.all("label", MY_QR)]
        return texts[texts.index("Display name") + 1]

    def test_1_open_png_needs_a_generated_code(self):
        w = self.w
        w.open_window(MY_QR, MY_QR)
        self.shows("the name", lambda: w.entry_text("Display name", MY_QR), SELF)
        self.assertEqual(self.path_label(), "Generate QR to save a PNG file")
        w.press("Open PNG", MY_QR)
        w.expect_message(MY_QR, "Generate a QR first")
        self.assertTrue(w.showing(MY_QR))
        self.assertFalse(os.path.exists(w.qr_path()))

    def test_2_generate_writes_this_nodes_card(self):
        w, path = self.w, self.w.qr_path()
        for typed, name in (("Ada Lovelace", "Ada Lovelace"), ("   ", SELF), ("Zo\u00eb \"Z\" M\u00fcller", None)):
            with self.subTest(name=typed):
                w.set_entry("Display name", MY_QR, typed)
                w.press("Generate", MY_QR)
                w.expect_message(MY_QR, "QR saved to %s\nShare this so others can add you to their contact list."
                                 % path)
                self.assertEqual(self.path_label(), "Saved: %s" % path)
                # The card carries this node's chat key; the window shows its fingerprint.
                key = json.loads(decode_png(path)).get("key", "")
                self.assertRegex(key, r"^[A-Za-z0-9_-]{43}$")
                texts = [text_of(label) for label in self.w.all("label", MY_QR)]
                self.assertRegex(texts[texts.index("Display name") + 2], r"^Key fingerprint: [0-9a-f]{4}( [0-9a-f]{4}){4}$")
                expected = {"ip": "127.0.0.10", "key": key, "name": name or typed, "networkId": HOME_LAB,
                            "peerId": SELF, "port": self.hub, "type": CARD_TYPE, "v": 1}
                self.assertEqual(decode_png(path), compact(expected))
                # The window shows the code itself, big enough for a phone's camera.
                self.shows("the code in the window", lambda: shown_code(w.p.window_id(MY_QR), self.files),
                           compact(expected))
                code = w.find("image", "Your contact QR code", MY_QR).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                self.assertGreaterEqual(min(code.width, code.height), 240)

    def test_3_open_png_shows_it_in_the_default_viewer(self):
        w = self.w
        w.press("Open PNG", MY_QR)
        self.shows("the viewer's files", w.opened_images, [w.qr_path()])

    def test_4_reopening_starts_afresh(self):
        w = self.w
        w.set_entry("Display name", MY_QR, "Someone Else")
        w.press("Close", MY_QR)
        w.wait_hidden(MY_QR)
        w.open_window(MY_QR, MY_QR)
        self.shows("the name", lambda: w.entry_text("Display name", MY_QR), SELF)
        self.assertEqual(self.path_label(), "Generate QR to save a PNG file")
        self.shows("no code", lambda: shown_code(w.p.window_id(MY_QR), self.files), None)

    def test_5_png_follows_the_umask(self):
        # The window was started with the test's umask (022 under ctest, else what the shell set).
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(self.w.qr_path()).st_mode & 0o777, 0o666 & ~mask)


class SmallWindowsCloseTest(WindowTestCase):
    """The title bar's close button and Escape hide a small window like its
    Cancel or Close button; it opens again as usual afterwards."""

    def test_close_button_and_escape_hide_each_window(self):
        w = self.w
        for title, button in ((ADD, ADD), (MY_QR, MY_QR), (SCAN, SCAN)):
            for how in ("close button", "Escape"):
                with self.subTest(window=title, by=how):
                    w.open_window(button, title)
                    wid = w.p.window_id(title)
                    if how == "close button":
                        desktop.request_close(wid)
                    else:
                        desktop.focus(wid)
                        desktop.xdotool("key", "Escape")
                    w.wait_hidden(title)
                    self.assertTrue(w.showing("Korvane"))
        # Still whole: a reopened Scan QR window imports as before.
        w.open_window(SCAN, SCAN)
        w.set_entry(PASTE, SCAN, compact(card(peerId="f0f0f0f0f0", name="Fay", ip="127.0.0.11")))
        w.press("Import", SCAN)
        w.expect_message(SCAN, "Added contact Fay (f0f0f0f0f0)")
        w.wait_hidden(SCAN)

    def test_windows_carry_the_app_icon(self):
        w = self.w
        for title in ("Korvane", MY_QR):
            if title != "Korvane":
                w.open_window(title, title)
            icon = subprocess.run(["xprop", "-id", str(w.p.window_id(title)), "_NET_WM_ICON"],
                                  capture_output=True, text=True).stdout
            self.assertIn("_NET_WM_ICON(CARDINAL)", icon, title)
        w.press("Close", MY_QR)
        w.wait_hidden(MY_QR)


SCAN = "Scan QR"
PASTE = "Paste contact JSON or enter a QR image file path"


class ScanQrTest(WindowTestCase):
    def file(self, name):
        return os.path.join(self.files, name)

    def inputs(self):
        return [self.w.entry_text(PASTE, SCAN), self.w.entry_text("Image path", SCAN)]

    def open_scan(self):
        self.w.open_window(SCAN, SCAN)
        self.shows("the empty inputs", self.inputs, ["", ""])

    def fill(self, pasted, image):
        self.w.set_entry(PASTE, SCAN, pasted)
        self.w.set_entry("Image path", SCAN, image)

    def test_1_errors_keep_the_window_and_its_input(self):
        w = self.w
        good = compact(card(peerId="a1b2c3d4e5", ip="127.0.0.5"))
        qr_png(self.file("not-json.png"), "hello, not json")
        subprocess.run(["convert", "-size", "120x120", "xc:white", self.file("blank.png")], check=True)
        with open(self.file("text.png"), "w") as f:
            f.write("not an image\n")
        missing = self.file("missing.png")
        cases = [
            # pasted, image path -> exact message, or (prefix,)
            ("", "", "Paste JSON or enter an image file path"),
            (" \n\t ", "   ", "Paste JSON or enter an image file path"),
            ("{not json", "", ("Invalid JSON: ",)),
            (compact(card(type=CARD_TYPE.upper(), peerId="a1b2c3d4e5", ip="127.0.0.5")), "",
             "Not a Korvane secure chat contact QR"),
            (compact(card(ip="127.0.0.5")), "", "Missing peerId"),
            (compact(card(peerId="a1b2c3d4e5")), "", "Missing ip"),
            (compact(card(peerId="a1b2c3d4e5", ip="127.0.0.5", port=70000)), "", "Port must be between 1 and 65535"),
            (compact(card(peerId="a1b2c3d4e5", ip="127.0.0.5", port=0)), "", "Port must be between 1 and 65535"),
            (compact(card(peerId="a1b2c3d4e", ip="127.0.0.5")), "", "Peer ID must be 10 characters"),
            (compact(card(peerId="a1b2c3d4e5", ip="127.0.5")), "", "Valid IPv4 address is required"),
            (compact(card(peerId="a1b2c3d4e5", ip="127.0.0.5", name="  ")), "", "Name is required"),
            ("", missing, ("Failed to open image: ",)),
            (good, missing, ("Failed to open image: ",)),  # the image wins over valid JSON
            ("", self.file("text.png"), ("Failed to open image: ",)),
            ("", self.file("blank.png"), "No QR code found in image"),
            ("", self.file("not-json.png"), ("QR content is not valid JSON: ",)),
        ]
        self.open_scan()
        for pasted, image, message in cases:
            with self.subTest(pasted=pasted, image=image):
                self.fill(pasted, image)
                w.press("Import", SCAN)
                if isinstance(message, tuple):
                    text = w.expect_message(SCAN, prefix=message[0])
                    self.assertGreater(len(text), len(message[0]))
                else:
                    w.expect_message(SCAN, message)
                self.assertTrue(w.showing(SCAN))
                self.assertEqual(self.inputs(), [pasted, image])
                self.assertEqual(w.stored_contacts(), [])
        w.press("Cancel", SCAN)
        w.wait_hidden(SCAN)

    def test_2_imports_from_an_image_or_pasted_json(self):
        w = self.w
        alice = card(peerId="A1B2C3D4E5", name="Alice", ip="127.0.0.5/24", networkId="C7D3A1F0E8B24A61")
        carol = card(peerId="c0c0c0c0c0", name="Carol", ip="127.0.0.7", port=4100)
        dave = card(peerId="d0d0d0d0d0", name="Dave", ip="127.0.0.8")
        cases = [
            # pasted, image -> message, stored record
            ("", qr_png(self.file("alice.png"), compact(alice)), "Added contact Alice (a1b2c3d4e5)",
             {"peer_id": "a1b2c3d4e5", "name": "Alice", "ip": "127.0.0.5", "port": 9994, "network_id": HOME_LAB}),
            ("\n  " + json.dumps(card(peerId="B0B0B0B0B0", ip="127.0.0.6", port=9994.5)) + "\n", "",
             "Added contact B0B0B0B0B0 (b0b0b0b0b0)",
             {"peer_id": "b0b0b0b0b0", "name": "B0B0B0B0B0", "ip": "127.0.0.6", "port": 9994, "network_id": ""}),
            (compact(dave), "  " + qr_png(self.file("carol.png"), compact(carol)) + " ",
             "Added contact Carol (c0c0c0c0c0)",
             {"peer_id": "c0c0c0c0c0", "name": "Carol", "ip": "127.0.0.7", "port": 4100, "network_id": ""}),
            # A card for a stored peer replaces its contact.
            (compact(card(peerId="a1b2c3d4e5", name="Alice Again", ip="127.0.0.15", port=4200)), "",
             "Added contact Alice Again (a1b2c3d4e5)",
             {"peer_id": "a1b2c3d4e5", "name": "Alice Again", "ip": "127.0.0.15", "port": 4200, "network_id": ""}),
        ]
        stored = []
        for pasted, image, message, record in cases:
            with self.subTest(message=message):
                self.open_scan()
                self.fill(pasted, image)
                w.press("Import", SCAN)
                w.expect_message(SCAN, message)
                w.wait_hidden(SCAN)
                stored = [r for r in stored if r["peer_id"] != record["peer_id"]] + [record]
                stored.sort(key=lambda r: r["name"].lower())
                self.assertEqual(without_added_at(w.stored_contacts()), stored)
                self.shows("the contacts", lambda: sorted(w.contacts_shown()),
                           sorted("\u25cf %s \u00b7 %s:%d" % (r["name"], r["ip"], r["port"]) for r in stored))
                # The refill selects a listed contact (the first one then; probe
                # results arriving afterwards may move it down the list).
                self.assertIn(combo_selected(w.contact_combo()), w.contacts_shown())

    def test_4_refusals_that_keep_the_window_usable(self):
        w = self.w
        fifo = self.file("waiting.png")
        os.mkfifo(fifo)
        own = compact(card(peerId=SELF.upper(), name="Me", ip="127.0.0.10"))
        before = w.stored_contacts()
        cases = [
            # A FIFO nobody writes to is refused at once, not waited on.
            ("", fifo, "Failed to open image: not a regular file"),
            ("", self.files, "Failed to open image: not a regular file"),
            # This node's own card, pasted or scanned.
            (own, "", "This is your own contact card; you cannot add yourself as a contact"),
            ("", qr_png(self.file("own.png"), own),
             "This is your own contact card; you cannot add yourself as a contact"),
        ]
        self.open_scan()
        for pasted, image, message in cases:
            with self.subTest(pasted=pasted, image=image):
                self.fill(pasted, image)
                w.press("Import", SCAN)
                w.expect_message(SCAN, message)
                self.assertTrue(w.showing(SCAN))
                self.assertEqual(w.stored_contacts(), before)
        # The next import runs as usual.
        self.fill(compact(card(peerId="0a0a0a0a0a", name="Gil", ip="127.0.0.12")), "")
        w.press("Import", SCAN)
        w.expect_message(SCAN, "Added contact Gil (0a0a0a0a0a)")
        w.wait_hidden(SCAN)

    def test_5_a_very_long_name_leaves_the_window_narrow(self):
        w = self.w
        main = w.p.window_id("Korvane")
        before = window_width(main)
        name = "N" * 2000
        self.open_scan()
        self.fill(compact(card(peerId="1b1b1b1b1b", name=name, ip="127.0.0.13", networkId=HOME_LAB)), "")
        w.press("Import", SCAN)
        # Card names are shown cut to 64 characters.
        w.expect_message(SCAN, "Added contact %s\u2026 (1b1b1b1b1b)" % name[:64])
        w.wait_hidden(SCAN)
        self.shows("the long name", lambda: any(name[:64] in item for item in w.contacts_shown()), True)
        # The selector and the labels show it shortened; the window keeps its width.
        w.barrier()
        self.assertEqual(window_width(main), before)
        self.assertLessEqual(before, 1280)

    def test_6_a_nul_in_a_name_shows_as_a_replacement_mark(self):
        w = self.w
        self.open_scan()
        self.fill(compact(card(peerId="2c2c2c2c2c", name="Nul\u0000Name", ip="127.0.0.14", networkId=HOME_LAB)), "")
        w.press("Import", SCAN)
        w.expect_message(SCAN, "Added contact Nul\ufffdName (2c2c2c2c2c)")
        w.wait_hidden(SCAN)
        # Listed with the mark, beside the others, instead of blanking the list.
        self.shows("the marked name", lambda: any("Nul\ufffdName (2c2c2c2c2c)" in row for row in w.contact_list()), True)
        self.assertTrue(any("Gil (0a0a0a0a0a)" in row for row in w.contact_list()), w.contact_list())

    def test_7_a_changed_key_is_stored_only_once_the_user_says_yes(self):
        w = self.w
        # Two valid Ed25519 public keys (RFC 8032's first two test vectors).
        old, new = (base64.urlsafe_b64encode(bytes.fromhex(h)).rstrip(b"=").decode() for h in (
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"))
        peer = "e0e0e0e0e0"

        def stored_key():
            return [r.get("public_key") for r in w.stored_contacts() if r["peer_id"] == peer]

        def import_card(key):
            self.open_scan()
            self.fill(compact(card(peerId=peer, name="Erin", ip="127.0.0.9", key=key)), "")
            w.press("Import", SCAN)

        def shows_fingerprint_of(key):
            # Erin selected, the details line shows the stored key's fingerprint (10-byte BLAKE2b).
            w.select_contact(wait_until(lambda: next((i + 1 for i, item in enumerate(w.contacts_shown())
                                                      if " Erin \u00b7 " in item), None), "Erin listed") - 1)
            digest = hashlib.blake2b(base64.urlsafe_b64decode(key + "="), digest_size=10).hexdigest()
            shows("Erin's key line", w.contact_key_line,
                  "Key fingerprint of Erin: " + " ".join(digest[i:i + 4] for i in range(0, 20, 4)))

        import_card(old)
        w.expect_message(SCAN, "Added contact Erin (%s)" % peer)
        self.assertEqual(stored_key(), [old])
        shows_fingerprint_of(old)
        for answer, message, kept in (("No", "Not imported: the stored key of Erin was kept", old),
                                      ("Yes", "Added contact Erin (%s)" % peer, new)):
            with self.subTest(answer=answer):
                import_card(new)
                box = w.alert("Key changed")
                self.assertIn("changed", box.text)
                box.press(answer)
                w.expect_message(SCAN, message)
                self.assertEqual(stored_key(), [kept])
                shows_fingerprint_of(kept)

    def test_3_choose_file_puts_the_path_in_the_field(self):
        w = self.w
        erin = qr_png(self.file("card of erin.png"), compact(card(peerId="e0e0e0e0e0", name="Erin", ip="127.0.0.9")))
        self.open_scan()
        w.press("Choose File\u2026", SCAN)
        w.choose_file(erin)
        self.shows("the image path", lambda: w.entry_text("Image path", SCAN), erin)
        w.press("Import", SCAN)
        w.expect_message(SCAN, "Added contact Erin (e0e0e0e0e0)")
        w.wait_hidden(SCAN)
        self.assertIn("e0e0e0e0e0", [c["peer_id"] for c in w.stored_contacts()])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
