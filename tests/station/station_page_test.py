#!/usr/bin/env python3
"""The station page in a real browser: headless Chromium, driven by Selenium, watches
`zentool --watch --count 4 --http ...` flash four virtual boards under zentool-vdev (one fails, one is
plugged late, one has a serial made of markup), and the page's HTTP rules over the real binary.

Usage: station_page_test.py BUILD_DIR. Runs inside a network namespace of its own when it can, so the page
has loopback and nothing else. Exit 77 (skipped) without Chromium, its driver or Selenium.
ZENTOOL_STATION_SCREENSHOT=FILE keeps a screenshot of the page in the middle of the run.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
HOSTILE = "<script>window.pwned=1</script>\"'&amp;<b>"
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    # Debian's Selenium belongs to Debian's Python; another python3 first on the path lacks it.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    webdriver = None


def in_own_network():
    """Runs this script again in a network namespace that has only loopback, when the system lets it."""
    if os.environ.get("ZENTOOL_STATION_NETNS") or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    probe = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True)
    if probe.returncode != 0:
        return None
    env = dict(os.environ, ZENTOOL_STATION_NETNS="1")
    return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                           sys.executable, *sys.argv], env=env).returncode


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {result.stdout}{result.stderr}")
    return result


def pattern_file(path, size):
    with open(path, "wb") as out:
        out.write(bytes(((i * 2654435761) >> 13) & 0xFF for i in range(size)))
    return path


class Station:
    """zentool --watch under zentool-vdev with the given boards, and the page's address it printed."""

    def __init__(self, work, boards, args):
        self.work = work
        argv = [os.path.join(BUILD, "zentool-vdev"), "--trace", os.path.join(work, "trace.txt")]
        for board in boards:
            argv += ["--device", board]
        argv += ["--", os.path.join(BUILD, "zentool")] + args
        self.process = subprocess.Popen(argv, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, HOME=work))
        self.lines = []
        self.url = None
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            match = re.match(r"Station page: (http://\S+)$", line)
            if match:
                self.url = match.group(1)
                break

    def interrupt(self):
        """Ctrl-C to zentool, the one child of zentool-vdev."""
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/children") as children:
                for pid in children.read().split():
                    os.kill(int(pid), 2)

    def finish(self):
        out, err = self.process.communicate(timeout=300)
        self.lines += out.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
        return self.process.returncode, err.decode("utf-8", "replace")


class StationPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zentool-station-")
        pack = os.path.join(BUILD, "zentool-pack")
        w = lambda name: os.path.join(cls.work, name)
        run([pack, "loader", "-o", w("loader.bin"), "--chip", "0x20", "--version", "2.5", "--time",
             "2026-01-02 03:04:05", "--471", "ddr=" + pattern_file(w("ddr"), 1800), "--472",
             "usb=" + pattern_file(w("usb"), 6000), "--entry", "FlashData=" + pattern_file(w("data"), 3000),
             "--entry", "FlashBoot=" + pattern_file(w("fboot"), 20000)])
        with open(w("parameter.txt"), "w") as out:
            out.write("FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),-@0x00006000(rootfs:grow)\n")
        run([pack, "firmware", "-o", w("fw.img"), "--loader", w("loader.bin"), "--chip", "0x20", "--version",
             "1.2.3", "--time", "2026-02-03 04:05:06",
             "--item", "parameter:" + w("parameter.txt") + ",flash=0,psize=0x2000",
             "--item", "boot:" + pattern_file(w("boot.img"), 100000) + ",flash=0x4000,psize=0x2000",
             "--item", "rootfs:" + pattern_file(w("rootfs.img"), 3000000) + ",flash=0x6000,psize=max"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def board(self, port, mode, extra=""):
        image = os.path.join(self.work, f"board-{port}.img")
        if os.path.exists(image):
            os.remove(image)
        return f"port={port},mode={mode},size=64M,serial=S{port},write_mbps=1,image={image}{extra}"

    def browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--disable-dev-shm-usage", "--window-size=1024,768",
                     "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=self.work)):
            options.add_argument(flag)
        if not os.environ.get("ZENTOOL_STATION_NETNS"):
            # No namespace of our own: no name resolves but loopback, so nothing can load from elsewhere.
            options.add_argument("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.addCleanup(driver.quit)
        return driver

    def get(self, url, headers=None):
        request = urllib.request.Request(url, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    # The watch of four boards, seen live: tiles appear and change, the failed one shows zentool's error,
    # the counters end as the summary does, the markup serial is text, nothing loads from elsewhere.
    def test_watch_in_a_browser(self):
        driver = self.browser()  # up before the boards, so the page sees the late one come
        station = Station(self.work, [
            self.board("1-2", "maskrom"),
            self.board("1-3", "loader", ",fault=fail:0x15:12"),
            self.board("1-4", "loader").replace("serial=S1-4", "serial=" + HOSTILE),
            self.board("1-5", "maskrom", ",plug_at_ms=6000"),
        ], ["--watch", "--count", "4", "--http", "127.0.0.1:0", "UF", "fw.img"])
        self.assertIsNotNone(station.url, station.lines)
        driver.get(station.url)
        # Every change of a tile, as the page makes it; a reload would lose the marker.
        driver.execute_script("""
            window.loadedOnce = true; window.seen = {};
            const note = tile => { const list = (window.seen[tile.dataset.location] ||= []);
                                   if (list[list.length - 1] !== tile.dataset.state) list.push(tile.dataset.state); };
            document.querySelectorAll('.tile').forEach(note);
            new MutationObserver(changes => changes.forEach(change => {
                if (change.type === 'attributes') note(change.target);
                change.addedNodes.forEach(node => node.classList && node.classList.contains('tile') && note(node));
            })).observe(document.getElementById('tiles'), {subtree: true, childList: true, attributes: true,
                                                          attributeFilter: ['data-state']});""")
        wait = WebDriverWait(driver, 120, poll_frequency=0.1)
        tiles_at_start = driver.execute_script("return Object.keys(window.seen)")
        # In the middle of the run: the failed board shows as failed while the late one runs.
        wait.until(lambda d: d.execute_script(
            "const t = document.querySelector('.tile[data-location=\"15\"]');"
            "return t && t.dataset.state === 'running' && t.querySelector('.progress').textContent !== '–'"
            " && document.querySelector('.tile[data-state=\"failed\"]') !== null"))
        shot = os.environ.get("ZENTOOL_STATION_SCREENSHOT")
        if shot:
            driver.save_screenshot(shot)
        status, _ = station.finish()
        self.assertEqual(status, 255, "\n".join(station.lines))
        wait.until(lambda d: d.find_element(By.ID, "link").get_attribute("data-link") == "ended")

        self.assertTrue(driver.execute_script("return window.loadedOnce === true"), "the page reloaded")
        self.assertNotIn("15", tiles_at_start)  # the late board's tile came live
        seen = driver.execute_script("return window.seen")
        for location, last in (("12", "ok"), ("13", "failed"), ("14", "ok"), ("15", "ok")):
            self.assertEqual(seen[location][-1], last, seen)
        self.assertIn("running", seen["15"], seen)
        self.assertIn("running", seen["13"] + seen["12"] + seen["14"], seen)

        summary = next(line for line in station.lines if re.match(r"\d+ boards: ", line))
        self.assertEqual(summary, "4 boards: 3 ok, 1 failed")
        error = next(line[len("[13] failed: "):] for line in station.lines if line.startswith("[13] failed: "))
        self.assertIn("[13] " + error, station.lines)  # the summary names the same error
        failed = driver.find_element(By.CSS_SELECTOR, '.tile[data-location="13"]')
        self.assertEqual(failed.find_element(By.CLASS_NAME, "error").text, error)
        self.assertIn("FAILED", failed.find_element(By.CLASS_NAME, "state").text.upper())
        counter = lambda name: driver.find_element(By.ID, "count-" + name).text
        self.assertEqual((counter("ok"), counter("failed"), counter("yield"), counter("running")),
                         ("3", "1", "75.0 %", "0"))

        hostile = driver.find_element(By.CSS_SELECTOR, '.tile[data-location="14"] .serial')
        self.assertEqual(driver.execute_script("return arguments[0].textContent", hostile), HOSTILE)
        self.assertIsNone(driver.execute_script("return window.pwned === undefined ? null : window.pwned"))
        self.assertEqual(driver.execute_script("return document.querySelectorAll('script, b').length"), 1)
        self.assertFalse(driver.find_element(By.ID, "records").is_displayed())  # no --record, no records

        # The tiles in port order, whatever order the boards came in.
        self.assertEqual(driver.execute_script("return [...document.querySelectorAll('.tile')].map(t => t.dataset.location)"),
                         ["12", "13", "14", "15"])
        # Readable on a 1024x768 screen and on a phone: nothing wider than the window.
        for width, height in ((1024, 768), (390, 844)):
            driver.set_window_size(width, height)
            self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"),
                                 driver.execute_script("return window.innerWidth"), width)

        origin = station.url.rstrip("/")
        loaded = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(loaded, "the page loaded no files")
        self.assertEqual([name for name in loaded if not name.startswith(origin + "/")], [])

        # A station started again on the same address: the open page finds it by itself, without a reload.
        port = origin.rsplit(":", 1)[1]
        again = Station(self.work, [self.board("1-7", "loader", ",plug_at_ms=5000")],
                        ["--watch", "--count", "1", "--http", "127.0.0.1:" + port, "UL", "loader.bin"])
        self.assertEqual(again.url, station.url, again.lines)
        WebDriverWait(driver, 60, poll_frequency=0.1).until(
            lambda d: d.find_element(By.ID, "command").text == "UL" and not d.find_elements(By.CLASS_NAME, "tile"))
        WebDriverWait(driver, 60, poll_frequency=0.1).until(
            lambda d: [t.get_attribute("data-location") for t in d.find_elements(By.CLASS_NAME, "tile")] == ["17"])
        self.assertEqual(again.finish()[0], 0, again.lines)
        self.assertTrue(driver.execute_script("return window.loadedOnce === true"), "the page reloaded")

    # With --record the page lists the records the boards' processes wrote, newest first, with the serial
    # handed out and the failed board's error.
    def test_records_of_a_recorded_watch(self):
        pool = os.path.join(self.work, "pool.txt")
        with open(pool, "w") as out:
            out.write("SN-7001\nSN-7002\n")
        store = os.path.join(self.work, "records.db")
        if os.path.exists(store):
            os.remove(store)
        station = Station(self.work, [self.board("1-2", "loader"),
                                      self.board("1-3", "loader", ",fault=fail:0x15:12"),
                                      self.board("1-4", "loader", ",plug_at_ms=600000")],
                          ["--watch", "--count", "3", "--record", store, "--serials", pool,
                           "--http", "127.0.0.1:0", "UF", "fw.img"])
        self.assertIsNotNone(station.url, station.lines)
        try:
            driver = self.browser()
            driver.get(station.url)
            WebDriverWait(driver, 120, poll_frequency=0.1).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "#record-rows tr")) == 2)
            self.assertTrue(driver.find_element(By.ID, "records").is_displayed())
            status, body = self.get(station.url + "api/state")
            self.assertEqual(status, 200)
            records = {record["location"]: record for record in json.loads(body)["records"]}
            self.assertEqual(sorted(records), ["12", "13"])
            self.assertTrue(records["12"]["ok"])
            self.assertEqual(records["12"]["serial"], "SN-7001")
            self.assertFalse(records["13"]["ok"])
            self.assertNotEqual(records["13"]["error"], "")
            rows = {row.find_elements(By.TAG_NAME, "td")[2].text: row.text
                    for row in driver.find_elements(By.CSS_SELECTOR, "#record-rows tr")}
            self.assertIn("SN-7001", rows["12"])
            self.assertIn(records["13"]["error"], rows["13"])
        finally:
            station.interrupt()
            station.finish()
            os.remove(os.path.join(self.work, "trace.txt"))  # the next test reads a trace of its own

    # An address other than loopback needs a token, and then every request needs it.
    def test_token_over_the_network(self):
        station = Station(self.work, [self.board("1-2", "loader")],
                          ["--watch", "--count", "1", "--http", "0.0.0.0:0", "UF", "fw.img"])
        code, err = station.finish()
        self.assertEqual(code, 255)
        self.assertIn("--http 0.0.0.0:0 serves other machines: give it an access token "
                      "(--http-token or http_token in config.ini)!", "\n".join(station.lines))
        with open(os.path.join(self.work, "trace.txt")) as trace:
            self.assertEqual([line for line in trace if " attach " not in line], [])

        # A board that comes long after the test: the watch waits, the page stays up.
        station = Station(self.work, [self.board("1-2", "loader", ",plug_at_ms=600000")],
                          ["--watch", "--count", "1", "--http", "0.0.0.0:0", "--http-token", "t0k3n", "UF", "fw.img"])
        self.assertIsNotNone(station.url, station.lines)
        url = station.url.replace("0.0.0.0", "127.0.0.1")
        try:
            for path in ("", "station.js", "api/state", "events"):
                self.assertEqual(self.get(url + path)[0], 401, path)
            self.assertEqual(self.get(url + "api/state?token=wrong")[0], 401)
            status, body = self.get(url + "api/state", {"Authorization": "Bearer t0k3n"})
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["type"], "station")
            driver = self.browser()
            driver.get(url + "?token=t0k3n")
            WebDriverWait(driver, 60, poll_frequency=0.1).until(
                lambda d: d.find_element(By.ID, "link").get_attribute("data-link") == "live")
            self.assertEqual(driver.execute_script("return location.search"), "")  # the token left the address
        finally:
            station.interrupt()
            station.finish()


if __name__ == "__main__":
    if webdriver is None or not CHROMIUM or not DRIVER:
        print("skipped: needs chromium, chromium-driver and python3-selenium")
        sys.exit(77)
    for tool in ("zentool", "zentool-pack", "zentool-vdev"):
        if not os.access(os.path.join(BUILD, tool), os.X_OK):
            print(f"skipped: {tool} is not built")
            sys.exit(77)
    status = in_own_network()
    if status is not None:
        sys.exit(status)
    sys.exit(unittest.main(argv=[sys.argv[0]], verbosity=2, exit=False).result.wasSuccessful() is False)
