#!/usr/bin/env python3
"""An emulated iPhone (or several) behind a private usbmuxd socket.

Test-only. It answers on the Unix socket that libusbmuxd reads from
USBMUXD_SOCKET_ADDRESS=UNIX:<path> as the usbmuxd daemon does (device list,
attach and detach events, connections to device ports, pair records, the
system BUID) and, behind a Connect, as the phone does: lockdown on port 62078
(values and domains, pairing with the trust dialog, the session with its TLS
switch) and the Apple File Conduit over a folder of the test's choosing.

    iphone_emulator.py --socket S --control C --config CONFIG.json [--keys DIR]
                       [--verbose]

CONFIG: {"devices": [{"udid", "name", "root", "trusted", "locked", "dialog",
"product_version", "disk_usage", "tls", "read_delay_ms",
"hang_up_at_stop_session", ...}]}. "root" is the folder served as
the phone's media folder (it holds DCIM/...). Times come from the files' own
modification times and go out in nanoseconds, as a phone sends them.

The control socket takes one JSON object per line and answers one JSON line:
  {"cmd": "set", "udid": U, "locked": b, "dialog": "pending|accept|deny",
   "read_delay_ms": n, "name": s}
  {"cmd": "unplug", "udid": U}          connections closed, Detached sent
  {"cmd": "plug", "udid": U}            Attached sent
  {"cmd": "forget", "udid": U}          the phone forgets every host
  {"cmd": "fault", "udid": U, "op": "open|info|read_dir|read", "path": P,
   "status": n}                          that AFC request answers status n
  {"cmd": "trigger", "udid": U, "on": "read_dir|info|open|close|bytes",
   "count": n, "path": P?, "action": "unplug|detach|lock|delete|grow", "bytes": n?}
      the n-th such request (for "bytes": once n bytes of P were served) does
      the action: before the answer for read_dir/info/open, after it for
      close; "bytes" sends exactly up to the n-th byte, then acts. "detach"
      is usbmuxd seeing the phone go before its streams break: Detached is
      sent and the phone leaves the list, but the request in flight is still
      answered.
  {"cmd": "shape", "udid": U, "path": P, "listed_size": n?, "serve": n?,
   "held_while": F?}
      a file that lies: GET_FILE_INFO gives st_size n instead of its size
      (larger or smaller than what is served), and/or reads serve only its
      first n bytes and then answer 0 bytes, as a phone that ends it early;
      or one sent slowly: while the file F exists, each read of P waits up
      to a second for F to go (counted as "held") and, while it stays,
      serves 4 KiB at most, as a phone sending a long video that the test
      lets through when it removes F
  {"cmd": "clear", "udid": U}           faults, triggers and shapes removed
  {"cmd": "state", "udid": U}           counters and flags
The first line on standard output is "ready" once both sockets listen.
"""

import argparse
import datetime
import json
import os
import plistlib
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import uuid
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

LOCKDOWN_PORT = 62078
AFC_MAGIC = b"CFA6LPAA"

MUX_RESULT, MUX_PLIST = 1, 8
AFC_STATUS, AFC_DATA, AFC_READ_DIR, AFC_GET_FILE_INFO = 0x01, 0x02, 0x03, 0x0A
AFC_GET_DEVINFO, AFC_FILE_OPEN, AFC_FILE_OPEN_RES = 0x0B, 0x0D, 0x0E
AFC_FILE_READ, AFC_FILE_SEEK, AFC_FILE_TELL, AFC_FILE_TELL_RES = 0x0F, 0x11, 0x12, 0x13
AFC_FILE_CLOSE = 0x14
AFC_OK, AFC_INVALID_ARG, AFC_NOT_FOUND, AFC_IS_DIR, AFC_PERM_DENIED = 0, 7, 8, 9, 10
AFC_NOT_SUPPORTED = 15

LOG_LOCK = threading.Lock()
VERBOSE = False


def log(*parts):
    if VERBOSE:
        with LOG_LOCK:
            print("emulator:", *parts, file=sys.stderr, flush=True)


class Closed(Exception):
    pass


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        try:
            chunk = sock.recv(n - len(buf))
        except (OSError, ssl.SSLError) as e:
            raise Closed(str(e))
        if not chunk:
            raise Closed("eof")
        buf += chunk
    return bytes(buf)


# ---- keys and certificates ----

KEY_DIR = None  # where made keys are kept between runs (RSA making is slow)


def new_key(slot):
    """RSA 2048 key number `slot`, made once and then read from the key
    folder when one is given, so that a test's start is not spent on keys."""
    path = os.path.join(KEY_DIR, "rsa-%d.pem" % slot) if KEY_DIR else None
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if path:
        tmp = "%s.%d.tmp" % (path, os.getpid())
        with open(tmp, "wb") as f:
            f.write(pem_private(key))
        os.replace(tmp, path)
    return key


def certificate(subject_key, issuer_key, name, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    issuer_name = subject if issuer_key is subject_key or ca else \
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Root")])
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer_name)
               .public_key(subject_key.public_key())
               .serial_number(1)
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=3650))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return builder.sign(issuer_key, hashes.SHA256())


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def pem_private(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Host:
    """The one computer this usbmuxd belongs to: its BUID and, made on first
    need, the root and host keys of the pair records the emulator hands out
    for phones that start trusted."""

    def __init__(self):
        self.buid = str(uuid.uuid4()).upper()
        self.host_id = str(uuid.uuid4()).upper()
        self._keys = None

    def keys(self):
        if self._keys is None:
            root = new_key(0)
            host = new_key(1)
            root_cert = certificate(root, root, "Root", True)
            host_cert = certificate(host, root, "Host", False)
            self._keys = (root, root_cert, host, host_cert)
        return self._keys

    def pair_record(self, device):
        root, root_cert, host, host_cert = self.keys()
        device_cert = certificate(device.key, root, "Device", False)
        return plistlib.dumps({
            "DeviceCertificate": pem_cert(device_cert),
            "HostCertificate": pem_cert(host_cert),
            "HostPrivateKey": pem_private(host),
            "RootCertificate": pem_cert(root_cert),
            "RootPrivateKey": pem_private(root),
            "HostID": self.host_id,
            "SystemBUID": self.buid,
            "WiFiMACAddress": device.wifi,
        }, fmt=plistlib.FMT_XML)


# ---- the phone ----

class Device:
    def __init__(self, number, cfg, workdir):
        self.device_id = int(cfg.get("device_id", number))
        self.udid = cfg["udid"]
        self.name = cfg.get("name", "iPhone")
        self.root = os.path.realpath(cfg["root"])
        self.product_version = cfg.get("product_version", "17.5")
        self.product_type = cfg.get("product_type", "iPhone15,2")
        self.build_version = cfg.get("build_version", "21F79")
        self.serial = cfg.get("serial_number", "F2LXK0AAPLQ" + str(number))
        self.wifi = cfg.get("wifi_address", "a4:83:e7:00:00:%02x" % (number & 0xFF))
        self.disk_usage = cfg.get("disk_usage", {
            "TotalDataCapacity": 118_000_000_000,
            "TotalDataAvailable": 64_000_000_000,
            "TotalDiskCapacity": 128_000_000_000,
        })
        self.locked = bool(cfg.get("locked", False))
        self.dialog = cfg.get("dialog", "pending")
        self.tls = bool(cfg.get("tls", True))
        self.read_delay_ms = int(cfg.get("read_delay_ms", 0))
        self.present = bool(cfg.get("present", True))
        self.hang_up_at_stop_session = bool(cfg.get("hang_up_at_stop_session", False))
        self.trusted_hosts = set()
        self.faults = []
        self.triggers = []
        self.shapes = {}  # path -> {"listed_size": n?, "serve": n?, "held_while": F?}
        self.counters = {}
        self.served = {}  # bytes served per path
        self.conns = set()
        self.services = {}
        self.next_port = 49152 + number * 16
        self.key = new_key(1 + number)
        cert = certificate(self.key, self.key, self.name, False)
        self.cert_file = os.path.join(workdir, "device-%d.pem" % self.device_id)
        with open(self.cert_file, "wb") as f:
            f.write(pem_cert(cert) + pem_private(self.key))

    def public_key_pem(self):
        return self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.PKCS1)

    def properties(self):
        return {"ConnectionSpeed": 480000000, "ConnectionType": "USB",
                "DeviceID": self.device_id, "LocationID": 0x14100000 + self.device_id,
                "ProductID": 0x12A8, "SerialNumber": self.udid}

    def basic_values(self):
        return {"DeviceName": self.name, "ProductType": self.product_type,
                "ProductVersion": self.product_version, "BuildVersion": self.build_version,
                "UniqueDeviceID": self.udid, "SerialNumber": self.serial,
                "DeviceClass": "iPhone", "WiFiAddress": self.wifi,
                "PasswordProtected": self.locked, "ProductName": "iPhone OS"}


class Emulator:
    def __init__(self, config, workdir):
        self.lock = threading.RLock()
        self.host = Host()
        self.records = {}  # udid -> pair record bytes, as usbmuxd keeps them
        self.listeners = set()
        self.devices = {}
        for i, cfg in enumerate(config.get("devices", []), start=1):
            d = Device(i, cfg, workdir)
            self.devices[d.udid] = d
            if cfg.get("trusted", False):
                self.records[d.udid] = self.host.pair_record(d)
                d.trusted_hosts.add(self.host.host_id)

    def by_id(self, device_id):
        for d in self.devices.values():
            if d.device_id == device_id:
                return d
        return None

    def count(self, device, kind, path=None):
        with self.lock:
            device.counters[kind] = device.counters.get(kind, 0) + 1
            for t in device.triggers:
                if t["on"] != kind or t.get("done"):
                    continue
                if t.get("path") is not None and t["path"] != path:
                    continue
                t["seen"] = t.get("seen", 0) + 1
                if t["seen"] >= int(t.get("count", 1)):
                    t["done"] = True
                    return t
        return None

    def act(self, device, trigger):
        action = trigger["action"]
        log("trigger", trigger)
        if action == "unplug":
            self.unplug(device)
        elif action == "detach":
            with self.lock:
                device.present = False
            self.push({"MessageType": "Detached", "DeviceID": device.device_id})
        elif action == "lock":
            with self.lock:
                device.locked = True
        elif action == "delete":
            os.unlink(resolve(device, trigger["path"]))
        elif action == "grow":
            with open(resolve(device, trigger["path"]), "ab") as f:
                f.write(b"\0" * int(trigger.get("bytes", 1)))

    # Unplugging closes every stream of the phone at once (as a cable pulled
    # out does) and tells the listeners.
    def unplug(self, device):
        with self.lock:
            device.present = False
            conns = list(device.conns)
            device.conns.clear()
            device.services.clear()
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.push({"MessageType": "Detached", "DeviceID": device.device_id})

    def plug(self, device):
        with self.lock:
            device.present = True
        self.push({"MessageType": "Attached", "DeviceID": device.device_id,
                   "Properties": device.properties()})

    def push(self, message):
        with self.lock:
            listeners = list(self.listeners)
        for s in listeners:
            try:
                s.sendall(mux_packet(message, 0))
            except OSError:
                pass


def resolve(device, path):
    """The file behind a device path. Relative and absolute paths both mean the
    media folder; nothing outside it is ever reached."""
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None
    return os.path.join(device.root, *parts)


# ---- usbmuxd ----

def mux_packet(message, tag):
    body = plistlib.dumps(message, fmt=plistlib.FMT_XML)
    return struct.pack("<IIII", 16 + len(body), 1, MUX_PLIST, tag) + body


def serve_mux(emu, sock):
    try:
        while True:
            length, version, message, tag = struct.unpack("<IIII", recv_exact(sock, 16))
            body = recv_exact(sock, length - 16) if length > 16 else b""
            if version != 1 or message != MUX_PLIST:
                sock.sendall(mux_packet({"MessageType": "Result", "Number": 1}, tag))
                continue
            request = plistlib.loads(body)
            kind = request.get("MessageType")
            log("mux", kind, {k: v for k, v in request.items() if k != "PairRecordData"})
            if not mux_request(emu, sock, kind, request, tag):
                return
    except Closed:
        pass
    finally:
        with emu.lock:
            emu.listeners.discard(sock)
        try:
            sock.close()
        except OSError:
            pass


def mux_result(sock, tag, number):
    sock.sendall(mux_packet({"MessageType": "Result", "Number": number}, tag))


def mux_request(emu, sock, kind, request, tag):
    """Answers one request; False when the socket has been handed on or is done."""
    if kind == "ListDevices":
        with emu.lock:
            entries = [{"DeviceID": d.device_id, "MessageType": "Attached",
                        "Properties": d.properties()}
                       for d in emu.devices.values() if d.present]
        sock.sendall(mux_packet({"DeviceList": entries}, tag))
    elif kind == "Listen":
        mux_result(sock, tag, 0)
        with emu.lock:
            emu.listeners.add(sock)
            present = [d for d in emu.devices.values() if d.present]
        for d in present:
            sock.sendall(mux_packet({"MessageType": "Attached", "DeviceID": d.device_id,
                                     "Properties": d.properties()}, 0))
    elif kind == "ReadBUID":
        sock.sendall(mux_packet({"BUID": emu.host.buid}, tag))
    elif kind == "ReadPairRecord":
        with emu.lock:
            record = emu.records.get(request.get("PairRecordID"))
        if record is None:
            mux_result(sock, tag, 2)
        else:
            sock.sendall(mux_packet({"PairRecordData": record}, tag))
    elif kind == "SavePairRecord":
        data = request.get("PairRecordData")
        try:
            parsed = plistlib.loads(data) if data else None
        except Exception:
            parsed = None
        if not isinstance(parsed, dict):
            mux_result(sock, tag, 22)
        else:
            with emu.lock:
                emu.records[request.get("PairRecordID")] = data
            mux_result(sock, tag, 0)
            if "DeviceID" in request:
                emu.push({"MessageType": "Paired", "DeviceID": request["DeviceID"]})
    elif kind == "DeletePairRecord":
        with emu.lock:
            found = emu.records.pop(request.get("PairRecordID"), None)
        mux_result(sock, tag, 0 if found is not None else 2)
    elif kind == "Connect":
        device = emu.by_id(int(request.get("DeviceID", 0)))
        raw = int(request.get("PortNumber", 0))
        port = ((raw & 0xFF) << 8) | ((raw >> 8) & 0xFF)
        with emu.lock:
            if device is None or not device.present:
                number = 2
            elif port == LOCKDOWN_PORT or port in device.services:
                number = 0
                device.conns.add(sock)
                # A started service takes one connection, as on the phone.
                device.services.pop(port, None)
            else:
                number = 3
        mux_result(sock, tag, number)
        if number != 0:
            return True
        if port == LOCKDOWN_PORT:
            Lockdown(emu, device, sock).run()
        else:
            Afc(emu, device, sock).run()
        return False
    else:
        mux_result(sock, tag, 1)
    return True


# ---- lockdown ----

class Lockdown:
    def __init__(self, emu, device, sock):
        self.emu, self.device, self.raw, self.sock = emu, device, sock, sock
        self.session = None

    def send(self, message):
        body = plistlib.dumps(message, fmt=plistlib.FMT_XML)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def run(self):
        try:
            while True:
                (length,) = struct.unpack(">I", recv_exact(self.sock, 4))
                request = plistlib.loads(recv_exact(self.sock, length))
                name = request.get("Request")
                log("lockdown", self.device.udid, name,
                    {k: v for k, v in request.items() if k not in ("PairRecord", "Request")})
                handler = getattr(self, "do_" + str(name), None)
                if handler is None:
                    self.send({"Request": name, "Error": "InvalidRequest"})
                    continue
                handler(request)
        except (Closed, ssl.SSLError, OSError, plistlib.InvalidFileException):
            pass
        finally:
            with self.emu.lock:
                self.device.conns.discard(self.raw)
            try:
                self.sock.close()
            except OSError:
                pass

    def do_QueryType(self, _request):
        self.send({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"})

    def do_GetValue(self, request):
        d = self.device
        domain, key = request.get("Domain"), request.get("Key")
        reply = {"Request": "GetValue"}
        if domain is not None:
            reply["Domain"] = domain
        if key is not None:
            reply["Key"] = key
        if domain == "com.apple.disk_usage":
            if self.session is None:
                reply["Error"] = "GetProhibited"
            else:
                value = dict(d.disk_usage)
                reply["Value"] = value if key is None else value.get(key)
        elif domain is not None:
            reply["Error"] = "MissingValue"
        else:
            with self.emu.lock:
                values = d.basic_values()
            values["DevicePublicKey"] = d.public_key_pem()
            if key is None:
                reply["Value"] = values
            elif key in values:
                reply["Value"] = values[key]
            else:
                reply["Error"] = "MissingValue"
        if "Error" not in reply and reply.get("Value") is None:
            reply.pop("Value", None)
            reply["Error"] = "MissingValue"
        self.send(reply)

    def host_of(self, request):
        record = request.get("PairRecord") or {}
        return record.get("HostID")

    def do_Pair(self, request):
        d = self.device
        host_id = self.host_of(request)
        # Counted, so that a test can act once the phone has been asked.
        self.emu.count(d, "pair")
        with self.emu.lock:
            locked, dialog = d.locked, d.dialog
        if not host_id:
            self.send({"Request": "Pair", "Error": "MissingHostID"})
        elif locked:
            self.send({"Request": "Pair", "Error": "PasswordProtected"})
        elif dialog == "deny":
            self.send({"Request": "Pair", "Error": "UserDeniedPairing"})
        elif dialog != "accept":
            self.send({"Request": "Pair", "Error": "PairingDialogResponsePending"})
        else:
            with self.emu.lock:
                d.trusted_hosts.add(host_id)
            self.send({"Request": "Pair", "EscrowBag": os.urandom(32)})

    def do_ValidatePair(self, request):
        with self.emu.lock:
            trusted = self.host_of(request) in self.device.trusted_hosts
        if trusted:
            self.send({"Request": "ValidatePair"})
        else:
            self.send({"Request": "ValidatePair", "Error": "InvalidHostID"})

    def do_Unpair(self, request):
        with self.emu.lock:
            self.device.trusted_hosts.discard(self.host_of(request))
        self.send({"Request": "Unpair"})

    def do_StartSession(self, request):
        d = self.device
        with self.emu.lock:
            trusted = request.get("HostID") in d.trusted_hosts
            locked, tls = d.locked, d.tls
        if not request.get("HostID"):
            self.send({"Request": "StartSession", "Error": "MissingHostID"})
            return
        if not trusted:
            self.send({"Request": "StartSession", "Error": "InvalidHostID"})
            return
        if locked:
            self.send({"Request": "StartSession", "Error": "PasswordProtected"})
            return
        self.session = str(uuid.uuid4()).upper()
        self.send({"Request": "StartSession", "SessionID": self.session,
                   "EnableSessionSSL": tls})
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            # The library's certificates are SHA-1 signed and it runs at
            # security level 0; so must the phone's side.
            context.set_ciphers("ALL:@SECLEVEL=0")
            with warnings.catch_warnings():
                # Phones before 10.0 speak TLS 1.0 only.
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = ssl.TLSVersion.TLSv1
            context.load_cert_chain(d.cert_file)
            self.sock = context.wrap_socket(self.raw, server_side=True)

    def do_StopSession(self, request):
        if self.session is None or request.get("SessionID") != self.session:
            self.send({"Request": "StopSession", "Error": "InvalidSessionID"})
            return
        with self.emu.lock:
            hang_up = self.device.hang_up_at_stop_session
        if hang_up:
            # As a phone that dropped the session meanwhile: the stream ends
            # with no answer, and the client's TLS goodbye meets a closed socket.
            raise Closed("hung up at StopSession")
        self.send({"Request": "StopSession"})
        self.session = None
        # The client now sends close_notify and closes its end; the phone
        # reads on until then.

    def do_StartService(self, request):
        d = self.device
        service = request.get("Service")
        if self.session is None:
            self.send({"Request": "StartService", "Service": service,
                       "Error": "SessionInactive"})
            return
        if service != "com.apple.afc":
            self.send({"Request": "StartService", "Service": service,
                       "Error": "InvalidService"})
            return
        with self.emu.lock:
            if d.locked:
                self.send({"Request": "StartService", "Service": service,
                           "Error": "PasswordProtected"})
                return
            port = d.next_port
            d.next_port = 49152 + ((d.next_port - 49152 + 1) % 16000)
            d.services[port] = service
        self.send({"Request": "StartService", "Service": service, "Port": port,
                   "EnableServiceSSL": False})


# ---- Apple File Conduit ----

class Afc:
    def __init__(self, emu, device, sock):
        self.emu, self.device, self.sock = emu, device, sock
        self.files = {}
        self.next_handle = 1

    def reply(self, num, op, data=b"", payload=b""):
        this = 40 + len(data)
        self.sock.sendall(AFC_MAGIC + struct.pack("<QQQQ", this + len(payload), this, num, op)
                          + data + payload)

    def status(self, num, code):
        self.reply(num, AFC_STATUS, struct.pack("<Q", code))

    def run(self):
        try:
            while True:
                header = recv_exact(self.sock, 40)
                entire, this, num, op = struct.unpack("<QQQQ", header[8:40])
                data = recv_exact(self.sock, this - 40) if this > 40 else b""
                if entire > this:
                    recv_exact(self.sock, entire - this)
                self.handle(num, op, data)
        except (Closed, OSError):
            pass
        finally:
            for f in self.files.values():
                f["file"].close()
            with self.emu.lock:
                self.device.conns.discard(self.sock)
            try:
                self.sock.close()
            except OSError:
                pass

    def fault(self, op, path):
        with self.emu.lock:
            for f in self.device.faults:
                if f["op"] == op and f.get("path") == path:
                    return int(f["status"])
        return None

    def shape(self, path):
        with self.emu.lock:
            return dict(self.device.shapes.get(path, {}))

    def before(self, kind, path):
        """Counts the request; a trigger that fires before the answer runs
        here. True when the phone is gone and nothing may be answered."""
        trigger = self.emu.count(self.device, kind, path)
        if trigger is not None:
            self.emu.act(self.device, trigger)
            return trigger["action"] == "unplug"
        return False

    def handle(self, num, op, data):
        d = self.device
        if op == AFC_READ_DIR:
            path = norm(data)
            log("afc read_dir", path)
            if self.before("read_dir", path):
                return
            if (code := self.fault("read_dir", path)) is not None:
                return self.status(num, code)
            target = resolve(d, path)
            if target is None or not os.path.exists(target):
                return self.status(num, AFC_NOT_FOUND)
            if not os.path.isdir(target):
                return self.status(num, AFC_INVALID_ARG)
            try:
                names = sorted(os.listdir(target))
            except PermissionError:
                return self.status(num, AFC_PERM_DENIED)
            listing = b"".join(n.encode("utf-8", "surrogateescape") + b"\0"
                               for n in [".", ".."] + names)
            self.reply(num, AFC_DATA, payload=listing)
        elif op == AFC_GET_FILE_INFO:
            path = norm(data)
            if self.before("info", path):
                return
            if (code := self.fault("info", path)) is not None:
                return self.status(num, code)
            target = resolve(d, path)
            try:
                st = os.lstat(target) if target else None
            except OSError:
                st = None
            if st is None:
                return self.status(num, AFC_NOT_FOUND)
            if os.path.isdir(target):
                kind, nlink = "S_IFDIR", len(os.listdir(target)) + 2
            elif os.path.islink(target):
                kind, nlink = "S_IFLNK", 1
            else:
                kind, nlink = "S_IFREG", 1
            size = self.shape(path).get("listed_size", st.st_size)
            values = [("st_size", size), ("st_blocks", st.st_blocks),
                      ("st_nlink", nlink), ("st_ifmt", kind),
                      ("st_mtime", st.st_mtime_ns), ("st_birthtime", st.st_mtime_ns)]
            self.reply(num, AFC_DATA, payload=b"".join(
                k.encode() + b"\0" + str(v).encode() + b"\0" for k, v in values))
        elif op == AFC_GET_DEVINFO:
            vfs = os.statvfs(d.root)
            values = [("Model", d.product_type), ("FSTotalBytes", vfs.f_blocks * vfs.f_frsize),
                      ("FSFreeBytes", vfs.f_bavail * vfs.f_frsize), ("FSBlockSize", 4096)]
            self.reply(num, AFC_DATA, payload=b"".join(
                k.encode() + b"\0" + str(v).encode() + b"\0" for k, v in values))
        elif op == AFC_FILE_OPEN:
            (mode,) = struct.unpack("<Q", data[:8])
            path = norm(data[8:])
            log("afc open", path, mode)
            if self.before("open", path):
                return
            if (code := self.fault("open", path)) is not None:
                return self.status(num, code)
            if mode != 1:
                return self.status(num, AFC_PERM_DENIED)
            target = resolve(d, path)
            if target is None or not os.path.exists(target):
                return self.status(num, AFC_NOT_FOUND)
            if os.path.isdir(target):
                return self.status(num, AFC_IS_DIR)
            handle = self.next_handle
            self.next_handle += 1
            self.files[handle] = {"file": open(target, "rb"), "path": path}
            self.reply(num, AFC_FILE_OPEN_RES, struct.pack("<Q", handle))
        elif op == AFC_FILE_READ:
            handle, length = struct.unpack("<QQ", data[:16])
            f = self.files.get(handle)
            if f is None:
                return self.status(num, AFC_INVALID_ARG)
            if (code := self.fault("read", f["path"])) is not None:
                return self.status(num, code)
            with self.emu.lock:
                delay = d.read_delay_ms
            if delay:
                time.sleep(delay / 1000.0)
            shape = self.shape(f["path"])
            held_while = shape.get("held_while")
            if held_while and os.path.exists(held_while):
                self.emu.count(d, "held", f["path"])
                # Each read still answers within a second, far within the
                # host's wait, and the host may stop between two of them.
                until = time.monotonic() + 1.0
                while os.path.exists(held_while) and time.monotonic() < until:
                    time.sleep(0.01)
                if os.path.exists(held_while):
                    length = min(length, 4096)
            serve = shape.get("serve")
            if serve is not None:
                length = max(0, min(length, int(serve) - f["file"].tell()))
            chunk = f["file"].read(length)
            self.serve_bytes(num, f["path"], chunk)
        elif op == AFC_FILE_SEEK:
            handle, whence, offset = struct.unpack("<QQq", data[:24])
            f = self.files.get(handle)
            if f is None:
                return self.status(num, AFC_INVALID_ARG)
            f["file"].seek(offset, whence)
            self.status(num, AFC_OK)
        elif op == AFC_FILE_TELL:
            (handle,) = struct.unpack("<Q", data[:8])
            f = self.files.get(handle)
            if f is None:
                return self.status(num, AFC_INVALID_ARG)
            self.reply(num, AFC_FILE_TELL_RES, struct.pack("<Q", f["file"].tell()))
        elif op == AFC_FILE_CLOSE:
            (handle,) = struct.unpack("<Q", data[:8])
            f = self.files.pop(handle, None)
            if f is None:
                return self.status(num, AFC_INVALID_ARG)
            f["file"].close()
            self.status(num, AFC_OK)
            trigger = self.emu.count(d, "close", f["path"])
            if trigger is not None:
                self.emu.act(d, trigger)
        else:
            self.status(num, AFC_NOT_SUPPORTED)

    def serve_bytes(self, num, path, chunk):
        """Sends file data; a "bytes" trigger cuts it at its byte count and
        then acts, so the host has received exactly that many bytes."""
        d = self.device
        fire = None
        with self.emu.lock:
            before = d.served.get(path, 0)
            d.served[path] = before + len(chunk)
            for t in d.triggers:
                if t["on"] != "bytes" or t.get("done"):
                    continue
                if t.get("path") is not None and t["path"] != path:
                    continue
                limit = int(t["count"])
                if before + len(chunk) >= limit:
                    t["done"] = True
                    chunk = chunk[:max(0, limit - before)]
                    fire = t
                    break
        self.reply(num, AFC_DATA, payload=chunk)
        if fire is not None:
            self.emu.act(d, fire)


def norm(data):
    path = data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
    return "/".join(p for p in path.split("/") if p not in ("", "."))


# ---- control ----

def control(emu, request):
    cmd = request.get("cmd")
    device = emu.devices.get(request.get("udid"))
    if device is None:
        return {"error": "no such device"}
    if cmd == "set":
        with emu.lock:
            for key in ("locked", "dialog", "read_delay_ms", "name", "tls"):
                if key in request:
                    setattr(device, key, request[key])
    elif cmd == "unplug":
        emu.unplug(device)
    elif cmd == "plug":
        emu.plug(device)
    elif cmd == "forget":
        with emu.lock:
            device.trusted_hosts.clear()
    elif cmd == "fault":
        with emu.lock:
            device.faults.append({"op": request["op"], "path": request["path"],
                                  "status": request["status"]})
    elif cmd == "trigger":
        with emu.lock:
            t = {k: request[k] for k in ("on", "count", "path", "action", "bytes")
                 if k in request}
            if t.get("path") is not None:
                t["path"] = "/".join(p for p in t["path"].split("/") if p)
            device.triggers.append(t)
            if t["on"] == "bytes":
                device.served.pop(t.get("path"), None)
    elif cmd == "shape":
        with emu.lock:
            path = "/".join(p for p in request["path"].split("/") if p not in ("", "."))
            device.shapes[path] = {k: int(request[k]) for k in ("listed_size", "serve")
                                   if k in request}
            if "held_while" in request:
                device.shapes[path]["held_while"] = str(request["held_while"])
    elif cmd == "clear":
        with emu.lock:
            device.faults.clear()
            device.triggers.clear()
            device.shapes.clear()
    elif cmd != "state":
        return {"error": "unknown command"}
    with emu.lock:
        return {"ok": True, "present": device.present, "locked": device.locked,
                "dialog": device.dialog, "trusted_hosts": len(device.trusted_hosts),
                "pair_record": device.udid in emu.records,
                "counters": dict(device.counters),
                "triggers_fired": sum(1 for t in device.triggers if t.get("done"))}


def serve_control(emu, sock):
    with sock, sock.makefile("rwb") as stream:
        for line in stream:
            try:
                answer = control(emu, json.loads(line))
            except Exception as e:  # a bad request is answered, never fatal
                answer = {"error": repr(e)}
            stream.write(json.dumps(answer).encode() + b"\n")
            stream.flush()


def listen(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(64)
    return s


def accept_loop(server, handler):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def follow_parent(parent):
    """Ends the emulator when the test that started it is gone, however it
    ended (a crashed test runs no clean-up)."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    global VERBOSE
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--keys", help="folder keeping the made RSA keys between runs")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    VERBOSE = args.verbose
    global KEY_DIR
    if args.keys:
        os.makedirs(args.keys, exist_ok=True)
        KEY_DIR = args.keys
    with open(args.config) as f:
        config = json.load(f)
    # The phones' TLS files live beside the sockets, in the caller's folder.
    workdir = tempfile.mkdtemp(prefix="emulator-", dir=os.path.dirname(os.path.abspath(args.socket)))
    emu = Emulator(config, workdir)
    mux = listen(args.socket)
    ctl = listen(args.control)
    threading.Thread(target=accept_loop, args=(ctl, lambda c: serve_control(emu, c)),
                     daemon=True).start()
    threading.Thread(target=follow_parent, args=(os.getppid(),), daemon=True).start()
    print("ready", flush=True)
    try:
        accept_loop(mux, lambda c: serve_mux(emu, c))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
