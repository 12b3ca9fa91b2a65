#!/usr/bin/env python3
"""The Windows programs' resources as Windows reads them (resource_probe.exe
under wine): the version resource carries the project's version, the icon
group holds every size Windows asks for, and exactly one application manifest
(the loader's, number 1) asks for the controls of version 6, per-monitor DPI
awareness, no administrator rights, Windows 7 to 11 and long paths.

Usage: test_win_resources.py WINE RESOURCE_PROBE VERSION PROGRAM.exe...
"""
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

WINE, PROBE, VERSION = sys.argv[1:4]
PROGRAMS = sys.argv[4:]

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

# Windows 7, 8, 8.1 and 10 (which 11 shares).
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
ICON_SIZES = {16, 24, 32, 48, 64, 256}


def probe(program):
    """The probe's description of the program: its lines before the
    manifest, and the manifest's bytes."""
    windows_path = "Z:" + os.path.realpath(program).replace("/", "\\")
    out = subprocess.run([WINE, PROBE, windows_path], stdout=subprocess.PIPE, timeout=120, check=True).stdout
    head, _, manifest = out.partition(b"\nmanifest\n")
    return head.decode("utf-8").splitlines(), manifest


class Resources(unittest.TestCase):
    def check_program(self, program):
        name = os.path.basename(program)
        lines, manifest = probe(program)
        strings = {}
        fixed = icons = manifests = None
        for line in lines:
            kind, _, rest = line.partition(" ")
            if kind == "fixed":
                fixed = rest.split()
            elif kind == "string":
                key, _, value = rest.partition(" ")
                strings[key] = value
            elif kind == "icon":
                icons = (icons or []) + [tuple(int(x) for x in rest.split())]
            elif kind == "manifests":
                manifests = [int(x) for x in rest.split()]

        # The version: the project's, in the numbers and in the texts.
        numbers = VERSION.split(".") + ["0"] * (4 - len(VERSION.split(".")))
        self.assertEqual(fixed, [".".join(numbers)] * 2)
        self.assertEqual(strings.get("FileVersion"), VERSION)
        self.assertEqual(strings.get("ProductVersion"), VERSION)
        self.assertEqual(strings.get("ProductName"), "Tavelk")
        self.assertEqual(strings.get("OriginalFilename"), name)
        self.assertEqual(strings.get("InternalName"), name[: -len(".exe")])
        self.assertRegex(strings.get("LegalCopyright", ""), r"^Copyright \(C\) 20\d\d ")
        self.assertTrue(strings.get("FileDescription"))
        self.assertTrue(strings.get("CompanyName"))

        # The icon: one group, every size, in full colour with alpha.
        self.assertIsNotNone(icons, "no icon group")
        self.assertEqual({group for group, *_ in icons}, {1})
        self.assertEqual({(w, h) for _, w, h, _ in icons}, {(s, s) for s in ICON_SIZES})
        self.assertEqual({bits for *_, bits in icons}, {32})

        # One manifest, the one the loader reads for a program (number 1):
        # a second one (a toolchain's default) would make the loader pick.
        self.assertEqual(manifests, [1, 1])
        root = ET.fromstring(manifest)
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        controls = [
            a
            for a in root.iter(ASM_V1 + "assemblyIdentity")
            if a.get("name") == "Microsoft.Windows.Common-Controls"
        ]
        self.assertEqual(len(controls), 1)
        self.assertEqual(controls[0].get("version"), "6.0.0.0")
        self.assertEqual(controls[0].get("publicKeyToken"), "6595b64144ccf1df")
        levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])
        self.assertEqual({e.get("Id") for e in root.iter(COMPAT + "supportedOS")}, SUPPORTED_OS)
        settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertIsNotNone(settings)
        awareness = settings.find(SETTINGS_2016 + "dpiAwareness")
        self.assertEqual([a.strip() for a in awareness.text.split(",")], ["PerMonitorV2", "PerMonitor"])
        self.assertEqual(settings.find(SETTINGS_2005 + "dpiAware").text.strip(), "true/pm")
        self.assertEqual(settings.find(SETTINGS_2016 + "longPathAware").text.strip(), "true")

    def test_programs(self):
        self.assertTrue(PROGRAMS)
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                self.check_program(program)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
