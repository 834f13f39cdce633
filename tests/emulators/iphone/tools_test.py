#!/usr/bin/env python3
"""The emulated iPhone checked by Debian's own clients of the protocol
(libimobiledevice-utils over the real libimobiledevice, libusbmuxd, libplist
and OpenSSL). When a tool and the emulator disagree, the emulator is wrong.

    tools_test.py [KEY_FOLDER]
"""

import ctypes
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Emulator  # noqa: E402

KEYS = sys.argv.pop(1) if len(sys.argv) > 1 else None

TRUSTED = "00008110-000A1B2C3D4E5F60"
UNTRUSTED = "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeee"
LOCKED = "00008030-001122334455667A"


def tool(emulator, *args):
    done = subprocess.run(list(args), env=emulator.env, capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout, done.stderr


def key_values(text):
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


class Tools(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="iphone-tools-")
        root = os.path.join(self.folder, "phone")
        os.makedirs(os.path.join(root, "DCIM", "100APPLE"))
        devices = [
            {"udid": TRUSTED, "name": "Anna’s iPhone", "root": root, "trusted": True,
             "product_version": "17.5", "product_type": "iPhone15,2",
             "disk_usage": {"TotalDataCapacity": 118_000_000_000,
                            "TotalDataAvailable": 64_123_456_789,
                            "TotalDiskCapacity": 128_000_000_000}},
            {"udid": UNTRUSTED, "name": "Second", "root": root, "dialog": "pending"},
            {"udid": LOCKED, "name": "Locked one", "root": root, "trusted": True,
             "locked": True},
        ]
        self.emulator = Emulator(self.folder, devices, keys=KEYS, verbose=True)

    def tearDown(self):
        self.emulator.close()
        if os.environ.get("KEEP_EMULATOR_LOGS"):
            print(open(self.emulator.log_path).read(), file=sys.stderr)
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_idevice_id_lists_every_plugged_phone_and_reads_its_name(self):
        rc, out, _ = tool(self.emulator, "idevice_id", "-l")
        self.assertEqual(rc, 0)
        self.assertEqual(sorted(out.split()), sorted([TRUSTED, UNTRUSTED, LOCKED]))
        rc, out, _ = tool(self.emulator, "idevice_id")
        self.assertIn(TRUSTED + " (USB)", out.splitlines())
        rc, out, _ = tool(self.emulator, "idevice_id", TRUSTED)
        self.assertEqual((rc, out.strip()), (0, "Anna’s iPhone"))

        self.emulator.control(cmd="unplug", udid=UNTRUSTED)
        rc, out, _ = tool(self.emulator, "idevice_id", "-l")
        self.assertEqual(sorted(out.split()), sorted([TRUSTED, LOCKED]))
        self.emulator.control(cmd="plug", udid=UNTRUSTED)
        rc, out, _ = tool(self.emulator, "idevice_id", "-l")
        self.assertEqual(len(out.split()), 3)

    def test_ideviceinfo_shows_the_values_and_the_disk_usage_the_phone_was_set_up_with(self):
        rc, out, err = tool(self.emulator, "ideviceinfo", "-u", TRUSTED)
        self.assertEqual(rc, 0, err)
        values = key_values(out)
        self.assertEqual(values["DeviceName"], "Anna’s iPhone")
        self.assertEqual(values["ProductVersion"], "17.5")
        self.assertEqual(values["ProductType"], "iPhone15,2")
        self.assertEqual(values["UniqueDeviceID"], TRUSTED)

        rc, out, err = tool(self.emulator, "ideviceinfo", "-u", TRUSTED, "-q",
                            "com.apple.disk_usage")
        self.assertEqual(rc, 0, err)
        self.assertEqual(key_values(out), {"TotalDataCapacity": "118000000000",
                                           "TotalDataAvailable": "64123456789",
                                           "TotalDiskCapacity": "128000000000"})
        # The XML form carries them as integers, the type the program reads.
        rc, out, err = tool(self.emulator, "ideviceinfo", "-u", TRUSTED, "-q",
                            "com.apple.disk_usage", "-x")
        self.assertEqual(plistlib.loads(out.encode())["TotalDataAvailable"], 64_123_456_789)

        # Without a session (no pairing at all) the plain values still come.
        rc, out, err = tool(self.emulator, "ideviceinfo", "-u", UNTRUSTED, "-s", "-k",
                            "DeviceName")
        self.assertEqual((rc, out.strip()), (0, "Second"))

    def test_idevicepair_validate_succeeds_for_a_trusted_phone_and_fails_once_it_forgot_the_host(
            self):
        rc, out, _ = tool(self.emulator, "idevicepair", "-u", TRUSTED, "validate")
        self.assertEqual((rc, out.strip()), (0, "SUCCESS: Validated pairing with device "
                                             + TRUSTED))
        self.emulator.control(cmd="forget", udid=TRUSTED)
        rc, out, err = tool(self.emulator, "idevicepair", "-u", TRUSTED, "validate")
        self.assertNotEqual(rc, 0)
        self.assertIn("ERROR: Device %s is not paired with this host" % TRUSTED, out + err)

    def test_idevicepair_pair_goes_through_the_trust_dialog_pending_denied_then_accepted(self):
        rc, out, err = tool(self.emulator, "idevicepair", "-u", UNTRUSTED, "pair")
        self.assertIn("ERROR: Please accept the trust dialog on the screen of device %s, then "
                      "attempt to pair again." % UNTRUSTED, out + err)
        self.emulator.control(cmd="set", udid=UNTRUSTED, dialog="deny")
        rc, out, err = tool(self.emulator, "idevicepair", "-u", UNTRUSTED, "pair")
        self.assertIn("ERROR: Device %s said that the user denied the trust dialog." % UNTRUSTED,
                      out + err)
        self.assertFalse(self.emulator.control(cmd="state", udid=UNTRUSTED)["pair_record"])

        self.emulator.control(cmd="set", udid=UNTRUSTED, dialog="accept")
        rc, out, err = tool(self.emulator, "idevicepair", "-u", UNTRUSTED, "pair")
        self.assertEqual((rc, out.strip()), (0, "SUCCESS: Paired with device " + UNTRUSTED), err)
        # The record went to this usbmuxd, never to the system's folder.
        state = self.emulator.control(cmd="state", udid=UNTRUSTED)
        self.assertTrue(state["pair_record"])
        self.assertEqual(state["trusted_hosts"], 1)
        self.assertFalse(os.path.exists("/var/lib/lockdown/%s.plist" % UNTRUSTED))
        rc, out, _ = tool(self.emulator, "idevicepair", "-u", UNTRUSTED, "validate")
        self.assertEqual(out.strip(), "SUCCESS: Validated pairing with device " + UNTRUSTED)
        rc, out, _ = tool(self.emulator, "ideviceinfo", "-u", UNTRUSTED, "-k", "DeviceName")
        self.assertEqual((rc, out.strip()), (0, "Second"))

        rc, out, _ = tool(self.emulator, "idevicepair", "-u", UNTRUSTED, "unpair")
        self.assertEqual(out.strip(), "SUCCESS: Unpaired with device " + UNTRUSTED)
        self.assertFalse(self.emulator.control(cmd="state", udid=UNTRUSTED)["pair_record"])

    def test_a_passcode_locked_phone_refuses_pairing_and_sessions_until_it_is_unlocked(self):
        rc, out, err = tool(self.emulator, "idevicepair", "-u", LOCKED, "validate")
        self.assertIn("ERROR: Could not validate with device %s because a passcode is set." %
                      LOCKED, out + err)
        rc, out, err = tool(self.emulator, "ideviceinfo", "-u", LOCKED, "-k", "DeviceName")
        self.assertNotEqual(rc, 0)
        self.assertIn("Password protected (-17)", err)

        self.emulator.control(cmd="set", udid=LOCKED, locked=False)
        rc, out, err = tool(self.emulator, "ideviceinfo", "-u", LOCKED, "-k", "DeviceName")
        self.assertEqual((rc, out.strip()), (0, "Locked one"), err)

    def test_the_real_librarys_event_subscription_sees_attach_detach_and_paired(self):
        # No tool of libimobiledevice-utils 1.3.0 prints events, so the
        # library is asked directly: its Listen client is libusbmuxd's own.
        lib = ctypes.CDLL("libimobiledevice-1.0.so.6")

        class Event(ctypes.Structure):
            _fields_ = [("event", ctypes.c_int), ("udid", ctypes.c_char_p),
                        ("conn_type", ctypes.c_int)]

        seen, cond = [], threading.Condition()

        @ctypes.CFUNCTYPE(None, ctypes.POINTER(Event), ctypes.c_void_p)
        def callback(event, _user):
            with cond:
                seen.append((event.contents.event, event.contents.udid.decode()))
                cond.notify_all()

        def wait_for(item):
            with cond:
                self.assertTrue(cond.wait_for(lambda: item in seen, timeout=30), seen)

        os.environ["USBMUXD_SOCKET_ADDRESS"] = self.emulator.env["USBMUXD_SOCKET_ADDRESS"]
        add, remove, paired = 1, 2, 3
        self.assertEqual(lib.idevice_event_subscribe(callback, None), 0)
        try:
            for udid in (TRUSTED, UNTRUSTED, LOCKED):
                wait_for((add, udid))
            self.emulator.control(cmd="unplug", udid=LOCKED)
            wait_for((remove, LOCKED))
            self.emulator.control(cmd="plug", udid=LOCKED)
            with cond:
                self.assertTrue(cond.wait_for(lambda: seen.count((add, LOCKED)) == 2, timeout=30))
            self.emulator.control(cmd="set", udid=UNTRUSTED, dialog="accept")
            rc, out, err = tool(self.emulator, "idevicepair", "-u", UNTRUSTED, "pair")
            self.assertEqual(rc, 0, out + err)
            wait_for((paired, UNTRUSTED))
        finally:
            lib.idevice_event_unsubscribe()
            del os.environ["USBMUXD_SOCKET_ADDRESS"]

    def test_older_phones_are_read_over_tls_1_0_and_with_validatepair_before_the_session(self):
        # Below 10.0 the library caps TLS at 1.0; below 7.0 it also sends
        # ValidatePair first. Both must still reach the values.
        folder = os.path.join(self.folder, "older")
        os.makedirs(folder)
        old = [{"udid": "00008110-000A1B2C3D4E5F6%d" % i, "name": "Old %s" % version,
                "root": os.path.join(self.folder, "phone"), "trusted": True,
                "product_version": version} for i, version in enumerate(["9.3.5", "6.1.6"])]
        with Emulator(folder, old, keys=KEYS, verbose=True) as emulator:
            for phone in old:
                rc, out, err = tool(emulator, "ideviceinfo", "-u", phone["udid"], "-k",
                                    "DeviceName")
                self.assertEqual((rc, out.strip()), (0, phone["name"]), err)
            log = open(emulator.log_path).read()
        self.assertEqual(log.count("ValidatePair"), 1, log)

    def test_idevicepair_systembuid_and_hostid_read_this_usbmuxd(self):
        rc, buid, _ = tool(self.emulator, "idevicepair", "systembuid")
        rc, host_id, _ = tool(self.emulator, "idevicepair", "-u", TRUSTED, "hostid")
        self.assertRegex(buid.strip(), r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                       r"[0-9A-F]{12}$")
        self.assertRegex(host_id.strip(), r"^[0-9A-F-]{36}$")
        self.assertNotEqual(buid.strip(), host_id.strip())


if __name__ == "__main__":
    unittest.main(verbosity=2)
