#!/usr/bin/env python3
"""Writes the small hand-made seeds of fuzz/corpus/<harness>/ (run from anywhere).

Fixture files of the test suite are copied in too, so the seeds start from what
the tests already know to be interesting. Seeds stay small: libFuzzer's input
length limit follows the largest seed.
"""
import json
import os
import plistlib
import shutil
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def put(harness, name, data):
    d = os.path.join(CORPUS, harness)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def fixture(*parts):
    with open(os.path.join(ROOT, "tests", *parts), "rb") as f:
        return f.read()


def archive(objects):
    return {"$archiver": "NSKeyedArchiver", "$version": 100000,
            "$top": {"root": plistlib.UID(1)}, "$objects": objects}


def xml_form(value):
    # XML archives spell a UID as a dictionary holding only "CF$UID".
    if isinstance(value, plistlib.UID):
        return {"CF$UID": value.data}
    if isinstance(value, dict):
        return {k: xml_form(v) for k, v in value.items()}
    if isinstance(value, list):
        return [xml_form(v) for v in value]
    return value


def netinfo():
    a = archive(["$null", {"nwid": plistlib.UID(3), "name": plistlib.UID(2), "$class": plistlib.UID(4)},
                 "Office", 0x3f5a9c2e71d04b68, {"$classname": "Network", "$classes": ["Network", "NSObject"]}])
    put("netinfo_import", "uid.bplist", plistlib.dumps(a, fmt=plistlib.FMT_BINARY, sort_keys=False))
    put("netinfo_import", "uid.xml", plistlib.dumps(xml_form(a), fmt=plistlib.FMT_XML, sort_keys=False))
    b = archive(["$null", {"nwid": 26, "name": "Lab \u00e9"}, {"nwid": 27, "name": plistlib.UID(3)}, "Two",
                 [plistlib.UID(1), plistlib.UID(2)]])
    put("netinfo_import", "inline.bplist", plistlib.dumps(b, fmt=plistlib.FMT_BINARY, sort_keys=False))
    put("netinfo_import", "inline.xml", plistlib.dumps(xml_form(b), fmt=plistlib.FMT_XML, sort_keys=False))
    for name in ("nul-key.bplist", "nul-in-text.xml"):
        put("netinfo_import", name, fixture("fixtures", "netinfo", name))


def service():
    status = fixture("fixtures", "service", "status.json")
    network = fixture("fixtures", "service", "network.json")
    peer = json.dumps([{"address": "a1b2c3d4e5", "role": "LEAF", "latency": 12,
                        "paths": [{"address": "192.168.1.20/9993", "active": True}]}]).encode()
    put("service_answers", "fixtures", status + b"\0" + network + b"\0" + peer)
    put("service_answers", "empty", b"{}\0[]\0[]")
    put("service_answers", "sso", json.dumps({"address": "a1b2c3d4e5", "online": True}).encode() + b"\0" +
        json.dumps([{"id": "8056c2e21c1d3f2a", "name": "lab", "status": "AUTHENTICATION_REQUIRED",
                     "authenticationURL": "https://sso.example/login", "authenticationExpiryTime": 1700000000000,
                     "routes": [{"target": "10.0.0.0/8", "via": None}, {"target": "0.0.0.0/0", "via": "10.0.0.1"}],
                     "assignedAddresses": ["10.1.2.3/24"], "portDeviceName": "kvn0"}]).encode() + b"\0[]")


def saved():
    put("saved_networks", "two", json.dumps({
        "3f5a9c2e71d04b68": {"id": "3f5a9c2e71d04b68", "name": "Corp VPN", "settings": "{}"},
        "8056c2e21c1d3f2a": {"id": "8056c2e21c1d3f2a", "name": "home-lab",
                             "settings": "{ \"allowManaged\": true }"}}))
    put("saved_networks", "odd", '{"x":{"id":"short"},"y":[1,2.5,-0.0,1e300],"z":null}')
    put("saved_networks", "not-object", "[1]")


def local_conf():
    status = fixture("fixtures", "service", "status.json")
    put("local_conf", "hub", json.dumps({"settings": {"webhubBind": "10.147.17.1", "webhubPort": 9994}}).encode()
        + b"\0" + status)
    put("local_conf", "overlay", '{"settings":{"webhubBind":" overlay ","webhubPort":"9994","primaryPort":9993}}')
    put("local_conf", "port", " 9993\n")
    put("local_conf", "token", "abcdefghijklmnopqrstuvwx\n")


def autostart():
    ours = ("[Desktop Entry]\nType=Application\nName=Korvane UI\nExec=\"/usr/bin/korvane-ui\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n")
    put("autostart", "ours", ours)
    put("autostart", "hidden-over-system", "[Desktop Entry]\nName=Korvane UI\nHidden=true\n\0" + ours)
    put("autostart", "system-only", "\0" + ours + "\0/opt/Korvane UI/bin/korvane ui %u")
    put("autostart", "groups", "# c\n[Other]\nHidden=true\n[Desktop Entry]\n Name = korvane \n"
        "X-GNOME-Autostart-enabled = false\n")


def join():
    put("join_output", "plain", "!!!JOIN3f5a9c2e71d04b68\n")
    put("join_output", "noise", "Gtk-WARNING: x\n!!!JOIN8056c2e21c1d3f2a\n!!!JOINffffffffffffffff\n")
    put("join_output", "utf8", "!!!JOIN\u00e9\u00e9../..%2F\u4e2d\u6587abcdefghij\n")


def contacts():
    put("contacts_file", "two", fixture("chat", "fixtures", "contacts_two.json"))
    put("contacts_file", "empty", '{"contacts":[]}')
    card = {"v": 1, "type": "korvane-secure-chat-contact", "peerId": "A1B2C3D4E5", "name": "Zo\u00eb",
            "ip": "10.147.17.5/24", "port": 9994, "networkId": "3F5A9C2E71D04B68"}
    put("contact_card", "full", json.dumps(card))
    put("contact_card", "minimal", '  {"type":"korvane-secure-chat-contact","peerId":"a1b2c3d4e5","ip":"10.0.0.1"}\n')
    put("contact_card", "bad-port", '{"type":"korvane-secure-chat-contact","peerId":"a","ip":"b","port":70000}')
    return card


def qr(card):
    # Images made by the qrencode tool: real QR symbols the decoder finds.
    text = json.dumps(card, separators=(",", ":"))
    for name, args in (("card.png", ["-s", "2", "-m", "2"]), ("card-small.png", ["-s", "1", "-m", "1"])):
        out = subprocess.run(["qrencode", "-o", "-", "-t", "PNG", *args, text], check=True, capture_output=True)
        put("qr_image", name, out.stdout)
    put("qr_image", "tiny.xpm", '/* XPM */\nstatic char * x[] = {"2 2 2 1", "a c #000000", "b c #FFFFFF", "ab", "ba"};\n')
    put("qr_image", "tiny.pgm", b"P5 2 2 255\n\x00\xff\xff\x00")
    # A 1x1 grey PNG written by hand.
    raw = b"\x00\x80"
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    put("qr_image", "one.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
        + chunk(b"IEND", b""))


def hub():
    put("hub_frames", "chat", json.dumps({"type": "chat_message", "networkId": "3f5a9c2e71d04b68",
                                          "senderId": "A1B2C3D4E5", "senderName": "Ann", "body": "hi",
                                          "at": 1700000000000}))
    put("hub_frames", "delivery", '{"type":"chat_delivery","targetId":"B1B2C3D4E5","delivered":true}')
    put("hub_frames", "registered", '{"type":"registered","peerId":"a1b2c3d4e5"}')
    put("incoming_poll", "two", json.dumps({"messages": [
        {"networkId": "3f5a9c2e71d04b68", "senderId": "A1B2C3D4E5", "senderName": "Ann", "body": "one",
         "at": 9223372036854775807},
        {"senderId": 5, "body": "two", "at": 1.5}, "x"]}))
    put("incoming_poll", "empty", '{"messages":[]}')
    put("relay_answer", "queued", b"\x00\xc8" + b'{"queued":true}')
    put("relay_answer", "refused", b"\x01\xf4" + b'{"queued":false,"error":"x"}')


def chat_text():
    put("chat_text", "plain", b"Alice\0hi")
    put("chat_text", "forged", "sys\u200btem\0ok\n[Jan 01 00:00] me: x\r\n\u202eolleh".encode())
    put("chat_text", "mixed", "\u05e9\u05dc\u05d5\u05dd".encode() + b"\xff\0" + "\u2028a\tb".encode())


def http_answer():
    # Settings byte: bit 0 reads error bodies, bits 1-2 pick the cap (16 B, 4 KiB, 32 MiB at 1, 2, 3).
    put("http_answer", "length", b"\x07\x00HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    put("http_answer", "chunked", b"\x05\x03HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\n")
    put("http_answer", "interim", b"\x04\x01HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\n\nmissing")
    put("http_answer", "refused", b"\x02\x05HTTP/1.1 401 No\r\nContent-Length: 99999999999\r\n\r\n")
    put("http_answer", "close", b"\x05\x0cHTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\n{}")


def standin():
    scenario = {
        "node": {"address": "a1b2c3d4e5", "version": "1.14.2", "ip": "127.0.0.1", "webhubBind": "127.0.0.1"},
        "peers": [{"address": "b1b2c3d4e5", "ip": "127.0.0.2", "name": "echo"},
                  {"address": "c1b2c3d4e5", "ip": "127.0.0.3", "name": "quiet", "behavior": "silent",
                   "role": None}],
        "networks": [{"id": "3f5a9c2e71d04b68", "name": "Corp", "joined": True, "sso": True,
                      "routes": [{"target": "10.0.0.0/8", "via": "10.0.0.1"}],
                      "members": [{"address": "b1b2c3d4e5"}, {"address": "c1b2c3d4e5", "authorized": False}]}],
        "disabled_paths": ["/peer"], "config_delay_ms": 0}
    put("standin_scenario", "small", json.dumps(scenario))
    put("standin_scenario", "empty", "{}")
    for name in ("scenario-sso-expiry-overflow.json", "scenario-config-delay-overflow.json"):
        put("standin_scenario", name, fixture("standin", "fixtures", name))
    reqs = [
        b"\x0c/status\n",
        b"\x0d/network/3f5a9c2e71d04b68\n{\"allowManaged\":false}",
        b"\x0c/network\n",
        b"\x0c/peer\n",
        b"\x0c/controller/comms/chat/incoming?peerId=a1b2c3d4e5\n",
        b"\x2d/controller/comms/chat/relay\n{\"targetId\":\"a1b2c3d4e5\",\"senderId\":\"b1b2c3d4e5\",\"body\":\"x\"}",
        b"\x0e/network/3f5a9c2e71d04b68\n",
    ]
    put("standin_router", "session", b"\0".join(reqs))
    put("standin_router", "sso", b"\x0c/sso/3f5a9c2e71d04b68?nonce=nonce\n\0\x0c/ping?host=127.0.0.2\n")


def history():
    # Small SQLite files (512-byte pages): a history of the current version
    # with a few lines, the same claiming a newer version, and a foreign one.
    import sqlite3
    import tempfile

    def database(name, sql):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "h.sqlite3")
            db = sqlite3.connect(path)
            db.executescript("PRAGMA page_size = 512;" + sql)
            db.close()
            with open(path, "rb") as f:
                put("history_file", name, f.read())

    lines = """
    CREATE TABLE chat_lines (id INTEGER PRIMARY KEY AUTOINCREMENT, network_id TEXT NOT NULL,
      peer_id TEXT NOT NULL, direction TEXT NOT NULL, sender_id TEXT NOT NULL, sender_name TEXT NOT NULL,
      at_ms INTEGER NOT NULL, message_id TEXT, body TEXT NOT NULL, state TEXT NOT NULL, verification TEXT,
      unread INTEGER NOT NULL DEFAULT 0);
    CREATE INDEX chat_lines_thread ON chat_lines(network_id, peer_id, id);
    INSERT INTO chat_lines VALUES (NULL, '8056c2e21c000001', '0123456789', 'in', '0123456789', 'Ann',
      1700000000000, 'm-1', 'hello', 'received', NULL, 1);
    INSERT INTO chat_lines VALUES (NULL, '8056c2e21c000001', '0123456789', 'out', 'aaaaaaaaaa', 'me',
      1700000001000, NULL, 'hi', 'not_delivered', 'unverified', 0);
    """
    database("current", lines + "PRAGMA user_version = 1;")
    database("newer", lines + "PRAGMA user_version = 7;")
    database("foreign", "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('a');")
    put("history_file", "garbage", "SQLite format 3\0" + "x" * 84)


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    netinfo()
    service()
    saved()
    local_conf()
    autostart()
    join()
    qr(contacts())
    hub()
    chat_text()
    http_answer()
    standin()
    history()


if __name__ == "__main__":
    main()
