#!/usr/bin/env python3
# The self-replacement with real processes under wine: the probe program of
# tests/selfimage, built for Windows, commits, its temporary copy replaces it
# and it comes back once with "deltemp". Driven from the Linux side, in a
# fresh wine prefix of its own (scripts/wine-env.sh), in a folder whose name
# holds a blank, under a program file name with a blank.
#   test_win_selfreplace.py <wine loader> <selfimage_probe.exe> exchange|crash <scanner_standin.exe>
# This process makes itself the subreaper of what it starts: a wine program
# starts another one detached (forked twice), which then becomes our child,
# so every process of an exchange can be seen, killed (SIGKILL: a real crash;
# the wine server lets go of what the process held) and reaped.
import ctypes
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WINE, PROBE, PART, SCANNER = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
NAME = "my probe.exe"
ARGUMENT = "my?probe.exe"
TEMP = "temp0a0.exe"
PLAIN_OUT = "HTMLData 0 Left  Top \n"


def start_prefix():
    out = subprocess.run(["bash", "-c", '. "$0/wine-env.sh"; tavelk_wine_start >&2; printf %s "$WINEPREFIX"',
                          SCRIPTS], check=True, stdout=subprocess.PIPE, timeout=300).stdout.decode()
    os.environ["WINEPREFIX"] = out
    os.environ["WINEDEBUG"] = "-all"
    os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    os.environ.pop("DISPLAY", None)


def stop_prefix():
    subprocess.run(["bash", "-c", '. "$0/wine-env.sh"; tavelk_wine_stop', SCRIPTS], timeout=120)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    if os.path.lexists(path):
        os.chmod(path, 0o644)
        os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def remove_block(image, name):
    start = image.find(b"SO!#" + name.upper())
    if start < 0:
        return image
    end = image.find(b"EO!#" + name.upper(), start)
    return image if end < 0 else image[:start] + image[end + 4 + len(name):]


def committed_image(program, payload):
    """The image the probe commits: the program's bytes without its blocks,
    then "HTMLData" with the payload, "Left" 323 and "Top" -4."""
    for name in (b"HTMLData", b"Left", b"Top"):
        program = remove_block(program, name)
    for name, value in ((b"HTMLData", payload), (b"Left", b"323"), (b"Top", b"-4")):
        program += b"SO!#" + name.upper() + value + b"EO!#" + name.upper()
    return program


def children():
    try:
        with open(f"/proc/self/task/{os.getpid()}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def probe_children():
    """Our living children that belong to an exchange: everything but the
    helpers wine starts on its own (the desktop process) and the scanner's
    stand-in."""
    return [p for p in children() if "explorer.exe" not in command_line(p)
            and "scanner_standin" not in command_line(p)]


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def reap():
    """Reaps what has ended; returns the process ids reaped."""
    done = []
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return done
        if pid == 0:
            return done
        done.append(pid)


def wait_all(bound):
    """Waits until no process of an exchange is left; kills them all when the
    bound passes first and returns False."""
    deadline = time.monotonic() + bound
    while probe_children() or reap():
        reap()
        if time.monotonic() > deadline:
            for p in probe_children():
                os.kill(p, signal.SIGKILL)
            time.sleep(0.5)
            reap()
            return False
        time.sleep(0.002)
    return True


def read_log(work):
    """The probe's log: (event, process id, ns, argument, file name) per line."""
    entries = []
    path = os.path.join(work, "probe.log")
    if not os.path.exists(path):
        return entries
    for line in read(path).decode().splitlines():
        event, pid, ns, arg, name = line.split(" ", 4)
        arg = "" if arg == "-" else arg.replace("%20", " ").replace("%25", "%")
        entries.append((event, int(pid), int(ns), arg, name))
    return entries


class Work:
    """A fresh folder "<tmp>/tavelk-XXXXXX/work dir/" with a copy of the probe."""

    def __init__(self):
        self.outer = tempfile.mkdtemp(prefix="tavelk-")
        self.dir = os.path.join(self.outer, "work dir")
        os.mkdir(self.dir)
        self.original = read(PROBE)

    def reset(self, name=NAME, mode=0o755):
        for entry in os.listdir(self.dir):
            path = os.path.join(self.dir, entry)
            os.chmod(path, 0o755)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        write(self.path(name), self.original, mode)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, program, args=(), env=None, out="run"):
        environment = dict(os.environ, **(env or {}))
        with open(os.path.join(self.outer, out + ".out"), "wb") as o, \
                open(os.path.join(self.outer, out + ".err"), "wb") as e:
            return subprocess.Popen([WINE, self.path(program), *args], cwd=self.dir, env=environment, stdout=o,
                                    stderr=e, stdin=subprocess.DEVNULL)

    def output(self, out="run"):
        # The probe's standard output is in text mode: lines end with CR LF.
        return read(os.path.join(self.outer, out + ".out")).decode().replace("\r\n", "\n"), \
            read(os.path.join(self.outer, out + ".err")).decode().replace("\r\n", "\n")

    def run(self, program, args=(), env=None, bound=30):
        """Runs the program and all it starts to their end; returns its exit
        status (None when the bound passed), its output and its errors."""
        process = self.start(program, args, env)
        deadline = time.monotonic() + bound
        status = None
        while time.monotonic() < deadline:
            status = process.poll()
            if status is not None:
                break
            time.sleep(0.002)
        if status is None:
            process.kill()
        if not wait_all(max(1.0, deadline - time.monotonic())):
            status = None
        return (status, *self.output())

    def snapshot(self):
        result = {}
        for entry in sorted(os.listdir(self.dir)):
            if entry == "probe.log":
                continue
            path = self.path(entry)
            result[entry] = "folder" if os.path.isdir(path) else (read(path), os.stat(path).st_mode & 0o7777)
        return result

    def close(self):
        wait_all(10)
        for root, dirs, files in os.walk(self.outer):
            for entry in dirs + files:
                os.chmod(os.path.join(root, entry), 0o755)
        shutil.rmtree(self.outer, ignore_errors=True)


def payload(size):
    return bytes(i * 7 % 256 for i in range(size))  # every byte value, zeros included


class Exchange(unittest.TestCase):
    def setUp(self):
        self.work = Work()

    def tearDown(self):
        self.work.close()

    def commit_and_check(self, name, mode=0o755):
        """One commit from start to end; checks everything the exchange promises."""
        work = self.work
        log = work.path("probe.log")
        if os.path.exists(log):
            os.unlink(log)
        before = read(work.path(name))
        data = payload(300000)
        write(work.path("probe-commit"), data)
        # Each run stays a while after its loop ended: a run that did not wait
        # for the one before it would overlap it.
        status, out, err = work.run(name, env={"TAVELK_PROBE_LINGER_MS": "150"})
        self.assertEqual(status, 0, err)
        self.assertEqual(read(work.path(name)), committed_image(before, data), "the committed image, exactly")
        self.assertFalse(os.path.exists(work.path(TEMP)))
        self.assertFalse(os.path.exists(work.path("probe-commit")))
        self.assertEqual([e for e in os.listdir(work.dir) if e.endswith(".tavelk-new")], [])
        self.assertEqual(os.stat(work.path(name)).st_mode & 0o200, 0o200, "writable")

        # Three processes in turn: P commits, T hands over, P comes back once.
        by_pid, order = {}, []
        for event, pid, ns, arg, file in read_log(work.dir):
            if pid not in by_pid:
                order.append(pid)
                by_pid[pid] = {}
            by_pid[pid][event] = (ns, arg, file)
        self.assertEqual(len(order), 3, read_log(work.dir))
        p, t, back = (by_pid[pid] for pid in order)
        self.assertEqual(p["enter"][1:], ("", name))
        self.assertIn("commit", p)
        self.assertEqual(t["enter"][1:], (name.replace(" ", "?"), TEMP))
        self.assertEqual(back["enter"][1:], ("deltemp", name))
        for run in (p, t, back):
            self.assertIn("handoff-done", run)
            self.assertIn("exit", run)
        # Never two at once: each one's work begins after the one before it ended.
        self.assertGreater(t["handoff-done"][0], p["exit"][0])
        self.assertGreater(back["handoff-done"][0], t["exit"][0])

    def test_commit_replaces_the_program_file_and_comes_back_once(self):
        cases = [  # program file name, its mode
            (NAME, 0o755),
            (NAME, 0o555),  # read-only: replaced all the same, and writable after
            ("t\u00e4velk pr\u00f8be.exe", 0o755),
        ]
        for name, mode in cases:
            with self.subTest(name=name, mode=oct(mode)):
                self.work.reset(name, mode)
                self.commit_and_check(name)
                status, out, err = self.work.run(name)
                self.assertEqual((status, out), (0, "HTMLData 300000 Left 323 Top -4\n"), err)
                # A second commit replaces the blocks instead of adding more.
                self.commit_and_check(name)
                self.assertEqual(read(self.work.path(name)), committed_image(self.work.original, payload(300000)))

    # The fresh file of the write cannot be made (a folder holds its name):
    # the program's file stays as it was, the program comes back once from it
    # with the reason, and the temporary copy goes.
    def test_replacement_that_cannot_be_written_brings_the_program_back_with_the_reason(self):
        work = self.work
        work.reset()
        os.mkdir(work.path(NAME + ".tavelk-new"))
        write(work.path("probe-commit"), b"d" * (256 << 10))
        status, out, err = work.run(NAME, env={"TAVELK_PROBE_LINGER_MS": "150"})
        self.assertEqual(status, 0, err)
        self.assertEqual(read(work.path(NAME)), work.original, "the program's file, unchanged")
        self.assertFalse(os.path.exists(work.path(TEMP)))
        self.assertFalse(os.path.exists(work.path(TEMP + ".tavelk-new")))
        self.assertRegex(out, r'^shown: "my probe.exe" was not replaced: Cannot create file my probe.exe \(.+\)\. '
                              r'The file is as it was; nothing was stored\.\n' + re.escape(PLAIN_OUT) + "$")
        events = sorted(f"{e} {a or '-'} {n}" for e, _, _, a, n in read_log(work.dir))
        expected = sorted([f"enter - {NAME}", f"handoff-done - {NAME}", f"commit - {NAME}", f"exit - {NAME}",
                           f"enter {ARGUMENT} {TEMP}", f"failed {ARGUMENT} {TEMP}", f"enter deltemp {NAME}",
                           f"handoff-done deltemp {NAME}", f"exit deltemp {NAME}"])
        self.assertEqual(events, expected)
        # Shown once: the next start is a plain one.
        self.assertEqual(work.run(NAME)[:2], (0, PLAIN_OUT))

    # Two runs of one program, and both commit: the second commit comes while
    # the first one's temporary copy waits for the second run to end. It is
    # refused ("Cannot create file temp0a0.exe"), that run goes on, and the
    # first commit is stored by one temporary copy; the program comes back once.
    def test_second_runs_commit_while_the_first_is_on_its_way_is_refused(self):
        work = self.work
        work.reset()
        first, second = b"a" * 100000, b"b" * 100000
        # The second run starts first and looks for its commit a while later.
        work.start(NAME, env={"TAVELK_PROBE_DELAY_MS": "4000", "TAVELK_PROBE_LINGER_MS": "200"}, out="b")
        self.assertTrue(self.await_event("handoff-done", 20))
        write(work.path("probe-commit"), first)
        work.start(NAME, out="a")
        deadline = time.monotonic() + 20
        while os.path.exists(work.path("probe-commit")) and time.monotonic() < deadline:
            time.sleep(0.002)
        self.assertFalse(os.path.exists(work.path("probe-commit")), "the first run did not commit")
        self.assertTrue(self.await_event("enter", 20, name=TEMP), "no temporary copy")
        write(work.path("probe-commit"), second)
        self.assertTrue(wait_all(40))

        self.assertEqual(work.output("b")[0], "refused: Cannot create file temp0a0.exe\n")
        self.assertEqual(read(work.path(NAME)), committed_image(work.original, first), "the first commit, exactly")
        self.assertFalse(os.path.exists(work.path(TEMP)))
        self.assertEqual([e for e in os.listdir(work.dir) if e.endswith(".tavelk-new")], [])
        log = read_log(work.dir)
        self.assertEqual(sum(e == "enter" and n == TEMP for e, _, _, _, n in log), 1, "one temporary copy")
        self.assertEqual(sum(e == "enter" and a == "deltemp" for e, _, _, a, _ in log), 1, "one restart")
        self.assertEqual(sum(e == "refused" for e, _, _, _, _ in log), 1)

    def await_event(self, event, bound, name=NAME):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if any(e == event and n == name for e, _, _, _, n in read_log(self.work.dir)):
                return True
            time.sleep(0.01)
        return False

    def start_scanner(self, name, hold_ms):
        """A virus scanner's stand-in on the work folder that holds the file
        NAME without sharing for hold_ms whenever it is fresh; ended with the
        test."""
        self.scanner_log = os.path.join(self.work.outer, "scanner.log")
        if os.path.exists(self.scanner_log):
            os.unlink(self.scanner_log)
        scanner = subprocess.Popen([WINE, SCANNER, winpath(self.work.dir), str(hold_ms), "120000",
                                    winpath(self.scanner_log), name], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def stop():
            scanner.kill()
            scanner.wait(10)
            scanner.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(scanner.stdout.readline().strip(), b"ready")

    def await_scanner(self, event, bound=30):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if os.path.exists(self.scanner_log) and event in read(self.scanner_log).decode().splitlines():
                return True
            time.sleep(0.01)
        return False

    # A scanner that keeps the fresh temporary copy longer than the commit
    # waits for it: the commit ends with the reason, nothing is stored and
    # the program goes on; once the scanner has let go, the next start
    # removes the copy.
    def test_commit_whose_copy_a_scanner_keeps_ends_with_the_reason(self):
        work = self.work
        work.reset()
        self.start_scanner(TEMP, 8000)
        # Large enough that the stand-in takes the fresh copy while it is
        # being written.
        write(work.path("probe-commit"), b"c" * (8 << 20))
        status, out, err = work.run(NAME, bound=40)
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"^refused: Cannot start temp0a0\.exe: .+\. Nothing was stored; the program's file "
                              r"is as it was\.\n$")
        self.assertEqual(read(work.path(NAME)), work.original)
        self.assertTrue(self.await_scanner("held " + TEMP))
        self.assertTrue(self.await_scanner("released " + TEMP))
        self.assertEqual(work.run(NAME)[:2], (0, PLAIN_OUT))
        self.assertFalse(os.path.exists(work.path(TEMP)))

    # A scanner that keeps the program's new file longer than the temporary
    # copy waits to start it: the document is stored all the same. Without
    # anybody to ask, the copy ends with the reason and leaves the program to
    # be started by hand, which shows the new document and removes the copy;
    # told to try once more, the copy starts it once the scanner has let go.
    def test_copy_that_cannot_start_the_stored_program_asks_to_try_again(self):
        cases = [  # times the copy is told to try again, the program comes back by itself
            (0, False),
            (1, True),
        ]
        for retries, comes_back in cases:
            with self.subTest(retries=retries):
                work = self.work
                work.reset()
                self.start_scanner(NAME, 8000)
                data = payload(8 << 20)  # the stand-in takes the fresh file while it is written
                write(work.path("probe-commit"), data)
                status, out, err = work.run(NAME, env={"TAVELK_PROBE_RETRIES": str(retries)}, bound=60)
                self.assertEqual(status, 0, err)
                self.assertEqual(read(work.path(NAME)), committed_image(work.original, data))
                log = read_log(work.dir)
                asked = sum(e == "asked" and n == TEMP for e, _, _, _, n in log)
                back = sum(e == "enter" and a == "deltemp" for e, _, _, a, _ in log)
                self.assertEqual((asked, back), (retries, 1 if comes_back else 0), (out, err, log))
                if comes_back:
                    self.assertFalse(os.path.exists(work.path(TEMP)))
                else:
                    self.assertRegex(err, r'tavelk: "my probe\.exe" holds the new document, but it could not be '
                                          r'started again: .+\. Start it again yourself\.')
                    self.assertTrue(self.await_scanner("released " + NAME))
                    self.assertEqual(work.run(NAME)[:2], (0, f"HTMLData {len(data)} Left 323 Top -4\n"))
                    self.assertFalse(os.path.exists(work.path(TEMP)))
                self.doCleanups()

    def test_start_removes_leftovers_of_a_killed_commit(self):
        work = self.work
        work.reset()
        leftovers = [NAME + ".tavelk-new", TEMP + ".tavelk-new", TEMP]
        for name in leftovers:
            write(work.path(name), b"half of an image", 0o755)
        self.assertEqual(work.run(NAME)[:2], (0, PLAIN_OUT))
        for name in leftovers:
            self.assertFalse(os.path.exists(work.path(name)), name)
        self.assertEqual(read(work.path(NAME)), work.original)

    def test_cleanup_argument(self):
        cases = [  # first argument, a read-only temporary copy lies there, it is there afterwards
            ("deltemp", True, False),
            ("deltemp", False, False),
            ("Deltemp", True, True),  # not the cleanup argument: a normal start leaves it
            ("DELTEMP", True, True),
        ]
        for argument, present, remains in cases:
            with self.subTest(argument=argument, present=present):
                self.work.reset()
                if present:
                    write(self.work.path(TEMP), self.work.original, 0o555)
                status, out, err = self.work.run(NAME, [argument], bound=20)
                self.assertEqual((status, out), (0, PLAIN_OUT), err)
                self.assertEqual(os.path.exists(self.work.path(TEMP)), remains)

    # A temporary copy without a usable argument ends at once with a message
    # and changes nothing; a name that leads elsewhere (a folder, a drive, a
    # stream) is not taken, though the file it names exists.
    def test_temporary_copy_without_a_usable_argument_changes_nothing(self):
        work = self.work
        work.reset()
        copy = "Temp0a0.EXE"  # any case takes the role
        write(work.path(copy), work.original, 0o755)
        os.mkdir(work.path("sub"))
        write(work.path(os.path.join("sub", NAME)), work.original, 0o755)
        write(work.path("other"), b"not a program")
        drive = "Z:"  # wine's drive of the Unix root, where the work folder lies
        before = work.snapshot()
        sub_before = read(work.path(os.path.join("sub", NAME)))
        for argument in ["", "sub\\" + ARGUMENT, "sub/" + ARGUMENT, drive + ARGUMENT,
                         "..\\work?dir\\" + ARGUMENT, ARGUMENT + ":stream", "no?such?file", copy, "deltemp"]:
            with self.subTest(argument=argument):
                status, out, err = work.run(copy, [argument], {"TAVELK_PROBE_TIMEOUT_MS": "2000"}, bound=20)
                self.assertEqual(status, 3, out + err)
                self.assertIn("tavelk: ", err)
                self.assertEqual(work.snapshot(), before)
                self.assertEqual(read(work.path(os.path.join("sub", NAME))), sub_before)

    def test_temporary_copy_gives_up_on_a_target_that_keeps_running_and_brings_it_back(self):
        work = self.work
        work.reset()
        work.start(NAME, env={"TAVELK_PROBE_LINGER_MS": "4000"}, out="holder")
        # Only now: a normal start removes a temporary copy that nobody runs.
        self.assertTrue(self.await_event("handoff-done", 20))
        write(work.path(TEMP), committed_image(work.original, b"new"), 0o755)
        began = time.monotonic()
        copy = work.start(TEMP, [ARGUMENT], {"TAVELK_PROBE_TIMEOUT_MS": "500"}, out="copy")
        self.assertEqual(copy.wait(20), 3)
        self.assertLess(time.monotonic() - began, 4)
        self.assertIn("still running", work.output("copy")[1])
        self.assertEqual(read(work.path(NAME)), work.original)
        # The program comes back from its unchanged file, says why, and
        # removes the temporary copy.
        self.assertTrue(wait_all(20))
        self.assertEqual(read(work.path(NAME)), work.original)
        self.assertFalse(os.path.exists(work.path(TEMP)))
        self.assertEqual(work.output("copy")[0], 'shown: "my probe.exe" was not replaced: it is still running after '
                                                 '500 ms. The file is as it was; nothing was stored.\n' + PLAIN_OUT)

    # The copy keeps running without the temporary-copy role: a hard link
    # under another name is the same file, and so it is in use.
    def test_cleanup_gives_up_on_a_temporary_copy_that_keeps_running(self):
        work = self.work
        work.reset()
        write(work.path(TEMP), work.original, 0o555)  # read-only, and stays so
        os.link(work.path(TEMP), work.path("twin.exe"))
        work.start("twin.exe", env={"TAVELK_PROBE_LINGER_MS": "4000"}, out="holder")
        self.assertTrue(self.await_event("handoff-done", 20, name="twin.exe"))
        began = time.monotonic()
        back = work.start(NAME, ["deltemp"], {"TAVELK_PROBE_TIMEOUT_MS": "500"}, out="back")
        self.assertEqual(back.wait(20), 3)
        self.assertLess(time.monotonic() - began, 4)
        self.assertIn("could not be deleted", work.output("back")[1])
        self.assertTrue(os.path.exists(work.path(TEMP)))
        self.assertEqual(os.stat(work.path(TEMP)).st_mode & 0o7777, 0o555)
        self.assertTrue(wait_all(20))


ROLES = ("program", "temporary copy", "restarted program")
# Past this age a process of the exchange that has not begun never will; the
# next start ends it once it is this old (3 s in the store, and a margin).
UNBEGUN_S = 3.5


class CrashSafety(unittest.TestCase):
    """One of the three processes of an exchange is killed (SIGKILL) at a
    random moment of its life, many times over. Afterwards the program's file
    is always the old or the new image, whole, and runs, and its next start
    leaves nothing of the broken exchange in the folder."""

    def exchange(self, work, victim=None, delay=0.0):
        """Runs one exchange; kills the victim role's process delay seconds
        after it was first seen. Returns per role how long it was seen alive,
        whether the kill landed, the command lines of the processes still
        running when the exchange did not end in its bound (None when it did),
        and the role of a process left unbegun (None when there is none)."""
        p = work.start(NAME, out="p")
        pids = [p.pid, None, None]
        seen = [time.monotonic(), None, None]
        life = [0.0, 0.0, 0.0]
        killed = False
        deadline = time.monotonic() + 60
        while True:
            for pid in reap():
                for role in range(3):
                    if pids[role] == pid:
                        life[role] = time.monotonic() - seen[role]
            living = probe_children()
            if not living:
                reap()
                break
            for pid in living:
                # A process forked by another shows the forker's command line
                # until it has started its program: a role is taken by the
                # first process whose command line names it.
                line = command_line(pid)
                role = 2 if "deltemp" in line else 1 if TEMP in line else None
                if role is not None and pids[role] is None and pid not in pids:
                    pids[role], seen[role] = pid, time.monotonic()
            # A process whose starter was killed while starting it never
            # begins (the system lets a new program run only at the end of its
            # start); the next start of the program ends it.
            for role in (1, 2):
                if pids[role] in living and time.monotonic() - seen[role] > UNBEGUN_S and not any(
                        e == "enter" and (n == TEMP if role == 1 else a == "deltemp")
                        for e, _, _, a, n in read_log(work.dir)):
                    return life, killed, None, role
            if victim is not None and not killed and pids[victim] in living \
                    and time.monotonic() - seen[victim] >= delay:
                os.kill(pids[victim], signal.SIGKILL)
                killed = True
            if time.monotonic() > deadline:
                left = [command_line(pid) for pid in probe_children()]
                for pid in probe_children():
                    os.kill(pid, signal.SIGKILL)
                time.sleep(0.5)
                reap()
                return life, killed, left, None
            time.sleep(0.0005)
        return life, killed, None, None

    def test_kill_at_random_moments_leaves_old_or_new_image_that_runs(self):
        work = Work()
        self.addCleanup(work.close)
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        print(f"seed {seed}", flush=True)
        data = rng.randbytes(8 << 20)  # writes long enough for kills to land inside them
        new = committed_image(work.original, data)

        def fresh():
            work.reset()
            write(work.path("probe-commit"), data)

        # Calibration: how long each role lives in an undisturbed exchange.
        lives = [0.0, 0.0, 0.0]
        for _ in range(2):
            fresh()
            life, _, left, _ = self.exchange(work)
            self.assertIsNone(left)
            self.assertEqual(read(work.path(NAME)), new)
            lives = [max(a, b) for a, b in zip(lives, life)]
        print("lives up to " + ", ".join(f"{ROLES[r]} {lives[r] * 1000:.0f} ms" for r in range(3)), flush=True)

        kills, counts, unbegun_count = [0, 0, 0], {"old": 0, "new": 0}, [0, 0, 0]
        began = time.monotonic()
        rounds = 0
        while rounds < 90 and time.monotonic() - began < 150:
            fresh()
            victim = rounds % 3
            rounds += 1
            delay = rng.uniform(0, lives[victim] * 1.1)
            _, killed, left, unbegun = self.exchange(work, victim, delay)
            what = f"after killing the {ROLES[victim]} at {delay * 1000:.0f} ms"
            self.assertIsNone(left, f"{what} the exchange did not end within its bound: {left} "
                                    f"{read_log(work.dir)}")
            kills[victim] += killed
            if unbegun is not None:
                unbegun_count[unbegun] += 1
            now = read(work.path(NAME))
            self.assertIn(now, (work.original, new), f"{what} the program's file is {len(now)} bytes, neither image")
            is_new = now == new
            counts["new" if is_new else "old"] += 1

            # Runnable: a plain start reads the blocks of whichever image it is.
            if os.path.exists(work.path("probe-commit")):
                os.unlink(work.path("probe-commit"))
            status, out, err = work.run(NAME, env={"TAVELK_PROBE_TIMEOUT_MS": "5000"})
            self.assertEqual(status, 0, f"{what}: {err}")
            self.assertEqual(out, f"HTMLData {len(data)} Left 323 Top -4\n" if is_new else PLAIN_OUT, what)
            # Whatever the killed run left on its way is gone after that start,
            # a process left unbegun included.
            self.assertEqual(probe_children(), [], what)
            for leftover in (NAME + ".tavelk-new", TEMP + ".tavelk-new", TEMP):
                self.assertFalse(os.path.exists(work.path(leftover)), f"{leftover} {what}")
        print(f"{rounds} rounds in {time.monotonic() - began:.0f} s; kills: program {kills[0]}, temporary copy "
              f"{kills[1]}, restarted program {kills[2]}; old image {counts['old']}, new image {counts['new']}; "
              f"left unbegun: temporary copy {unbegun_count[1]}, restarted program {unbegun_count[2]}",
              flush=True)
        for role in range(3):
            self.assertGreaterEqual(kills[role], 3, ROLES[role])
        self.assertGreater(counts["old"], 0)
        self.assertGreater(counts["new"], 0)


if __name__ == "__main__":
    start_prefix()
    try:
        # Set only now: the prefix's own wine server is not ours to reap.
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        suite = unittest.TestLoader().loadTestsFromTestCase(Exchange if PART == "exchange" else CrashSafety)
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout, warnings="ignore").run(suite)
    finally:
        stop_prefix()
    sys.exit(0 if result.wasSuccessful() else 1)
