"""Starts the emulated iPhone for a test or a benchmark and talks to its
control socket. The phones' folders and both sockets live in the caller's
folder; USBMUXD_SOCKET_ADDRESS in `env` points the real libraries there."""

import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "iphone_emulator.py")
# Debian's interpreter: its python3-cryptography is the one the setup installs.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Emulator:
    def __init__(self, folder, devices, keys=None, verbose=False, ready_timeout=120.0):
        self.folder = folder
        self.socket = os.path.join(folder, "usbmuxd")
        self.control_path = os.path.join(folder, "control")
        config = os.path.join(folder, "emulator.json")
        with open(config, "w") as f:
            json.dump({"devices": devices}, f)
        args = [PYTHON, EMULATOR, "--socket", self.socket, "--control", self.control_path,
                "--config", config]
        if keys:
            args += ["--keys", keys]
        if verbose:
            args.append("--verbose")
        self.log_path = os.path.join(folder, "emulator.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log)
        deadline = time.monotonic() + ready_timeout
        line = self.process.stdout.readline()
        if line.strip() != b"ready" or time.monotonic() > deadline:
            self.close()
            raise RuntimeError("emulator did not start: " + open(self.log_path).read())
        self.env = dict(os.environ, USBMUXD_SOCKET_ADDRESS="UNIX:" + self.socket)

    def control(self, **request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.control_path)
            s.sendall(json.dumps(request).encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        reply = json.loads(answer)
        if "error" in reply:
            raise RuntimeError("emulator control: " + reply["error"])
        return reply

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
