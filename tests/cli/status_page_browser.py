#!/usr/bin/env python3
"""Opens kavori-cli's status page in headless Chromium and reports what a person would see.

usage: status_page_browser.py URL SECONDS

Chromium is driven through its own DevTools protocol on a pipe (--remote-debugging-pipe), with
nothing but the standard library. Every 200 ms the page's table is read from the live document;
each time its rows change, one JSON line goes to standard output:
    {"rows": [{"endpoint": ..., "cells": [name, serial, port, state, ...], "state_class": ...}],
     "note": "...", "at": seconds since the page was opened}
It ends after SECONDS, on SIGTERM, or when Chromium goes away, and always ends Chromium and its
children (their process group) first; a SIGKILL of this script ends Chromium too (PDEATHSIG).
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

READ_ROWS = """JSON.stringify({
  note: document.getElementById('note').textContent,
  rows: [...document.querySelectorAll('#phones tr')].map(r => ({
    endpoint: r.dataset.endpoint,
    cells: [...r.cells].map(c => c.textContent),
    state_class: (r.cells[3].querySelector('span') || {}).className || ''
  }))
})"""


def die_with_parent():
    os.setsid()  # a group of its own, ended whole
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Browser:
    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def child_setup():
            die_with_parent()
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        program = shutil.which("chromium") or shutil.which("chromium-browser")
        if program is None:
            raise SystemExit("no chromium on PATH (Debian package chromium)")
        # Its own temporary files (the singleton socket's folder) inside the profile, which is
        # removed at the end, not in /tmp.
        temporary = os.path.join(profile, "tmp")
        os.mkdir(temporary)
        self.process = subprocess.Popen(
            [program, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--disable-background-networking",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, TMPDIR=temporary),
            preexec_fn=child_setup, pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None, bound=15.0):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        until = time.monotonic() + bound
        while time.monotonic() < until:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                    return reply["result"]
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise SystemExit("chromium went away")
            self.buffer += chunk
        raise RuntimeError(method + ": no answer")

    def end(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    profile = tempfile.mkdtemp(prefix="kavori-browser-")
    browser = None
    try:
        browser = Browser(profile)
        target = browser.call("Target.createTarget", {"url": url})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        opened = time.monotonic()
        last = None
        while time.monotonic() - opened < seconds:
            result = browser.call("Runtime.evaluate",
                                  {"expression": READ_ROWS, "returnByValue": True},
                                  session)["result"]
            if result.get("type") == "string":
                seen = json.loads(result["value"])
                if seen["rows"] != last:
                    last = seen["rows"]
                    seen["at"] = round(time.monotonic() - opened, 3)
                    print(json.dumps(seen), flush=True)
            time.sleep(0.2)
    finally:
        if browser is not None:
            browser.end()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
