"""The installed korvane-ui, run from a DESTDIR tree away from the build tree
and with another working directory: the About box opens, and the tray's icon
is found in the installed data."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from korvane_testing.desktop import Process, text_of
from korvane_testing.desktop_standins import DesktopBus
from korvane_testing.standin import Standin
from korvane_testing.tray import TrayApp

BUILD = STANDIN = None
ROOT = PREFIX = EXE = None


def setUpModule():
    global ROOT, PREFIX, EXE
    ROOT = tempfile.mkdtemp(prefix="korvane-installed-")
    env = dict(os.environ, DESTDIR=ROOT)
    subprocess.run(["cmake", "--install", BUILD], env=env, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        PREFIX = next(l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_INSTALL_PREFIX:"))
    EXE = ROOT + PREFIX + "/bin/korvane-ui"
    # Nothing of the build tree in reach: another directory, no build paths around.
    os.chdir(ROOT)
    for key in [k for k, v in os.environ.items() if BUILD in v]:
        del os.environ[key]


def tearDownModule():
    shutil.rmtree(ROOT, ignore_errors=True)


def under(path, top):
    return os.path.realpath(path).startswith(os.path.realpath(top) + os.sep)


class InstalledAboutTest(unittest.TestCase):
    def test_about_box_opens(self):
        p = Process([EXE, "about", "1.0"])
        try:
            frame = p.find("frame", "About Korvane UI")
            text = p.find("text", root=frame, what="the About text")
            self.assertEqual(text_of(text).split("\n")[3], "Service: Korvane 1.0")
        finally:
            p.close()


class InstalledIconsTest(unittest.TestCase):
    def test_theme_names_resolve_to_installed_files(self):
        import gi
        gi.require_version("Gtk", "3.0")
        from gi.repository import Gtk
        theme = Gtk.IconTheme.new()
        theme.set_custom_theme("hicolor")
        theme.prepend_search_path(ROOT + PREFIX + "/share/icons")
        names = ["korvane-ui"] + ["korvane-ui-" + state for state in ("online", "offline", "sso")]
        for name in names + [n + "-symbolic" for n in names]:
            for size in (16, 22, 48, 256):
                with self.subTest(name=name, size=size):
                    info = theme.lookup_icon(name, size, 0)
                    self.assertIsNotNone(info)
                    path = info.get_filename()
                    self.assertTrue(under(path, ROOT), path)
                    self.assertIn(os.path.basename(path), (name + ".png", name + ".svg"))


class InstalledTrayTest(unittest.TestCase):
    def test_icon_found_in_installed_data(self):
        desktop = DesktopBus()
        with Standin(executable=STANDIN) as s:
            app = TrayApp(desktop, s.home, exe=EXE)
            try:
                props = {prop: app.item_property(prop) for prop in ("IconName", "IconThemePath")}
                name, theme = props["IconName"], props["IconThemePath"]
                self.assertTrue(name, props)
                # Outside /usr the panel cannot know our theme: the item must name it.
                self.assertTrue(under(theme, ROOT), props)
                found = [f for ext in ("png", "svg")
                         for f in [os.path.join(theme, name + "." + ext)]
                         + glob.glob(os.path.join(theme, "hicolor", "*", "*", name + "." + ext))
                         if os.path.isfile(f)]
                self.assertTrue(found, "icon %r not under %r" % (name, theme))
                self.assertIsNone(app.proc.poll())
            finally:
                app.stop()


if __name__ == "__main__":
    BUILD, STANDIN = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
