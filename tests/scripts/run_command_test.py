"""The run command (scripts/run.sh) as a user meets it: started on a tree
that is already built, in a run folder, home and runtime folder of the
test's own, with no display (so it starts its own Xvfb and window manager).
Where a test stops a run during its build, the run builds that tree's
programs first, with one source touched (and its time put back at the end).

The test process is a child subreaper: whatever the script starts and leaves
behind becomes the test's child, so "nothing it started still runs" is "the
test has no child left", and the test ends every one of them when it fails.
"""

import ctypes
import os
import re
import shlex
import signal
import socket
import subprocess
import tempfile
import time
import unittest

CHECKOUT = os.environ["VQX_CHECKOUT"]
BUILD = os.environ["VQX_BUILD"]
PASSWD_HOME_SHIM = os.environ["VQX_PASSWD_HOME_SHIM"]
RUN_COMMAND = os.path.join(CHECKOUT, "scripts", "run.sh")
MACHINE = os.path.join(BUILD, "platform", "vqx-machine")
APPLICATION = os.path.join(BUILD, "VQX Status.app", "Contents", "MacOS", "VQX Status")

# Compiled into the application's program alone, and for seconds (it
# includes JUCE): a run stopped while it compiles has not begun to link.
TOUCHED_SOURCE = os.path.join(CHECKOUT, "status_app", "Main.cpp")

# Generous bounds: the application's start and the approval's two
# screenshots take seconds, and much longer on a busy machine.
START_TIMEOUT = 150
END_TIMEOUT = 60

# What a run keeps running until it ends, beside its screenshot loop.
LASTING = {"vqx-machine", "Xvfb", "openbox", "VQX Status"}

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """pid -> (parent pid, name, state) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        state, parent = stat[stat.rindex(")") + 2 :].split()[:2]
        table[int(entry)] = (int(parent), name, state)
    return table


def descendants(root):
    """pid -> name of the live processes below root."""
    table = process_table()
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, name, state) in table.items():
            if ppid == parent and pid not in found:
                frontier.append(pid)
                if state != "Z":
                    found[pid] = name
    return found


# Children the test waits for itself; any other child that ended is reaped
# while the test waits, so that it stops counting as running.
awaited = set()


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [part.decode(errors="replace") for part in f.read().split(b"\0") if part]
    except OSError:
        return []


def has_open(pid, path):
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            if os.readlink(f"/proc/{pid}/fd/{descriptor}") == path:
                return True
        except OSError:
            pass
    return False


def reap_orphans():
    for pid, (ppid, _, state) in process_table().items():
        if ppid == os.getpid() and state == "Z" and pid not in awaited:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        reap_orphans()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"after {timeout} s: not {what}")
        time.sleep(0.05)


def start(command, **options):
    process = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, **options)
    awaited.add(process.pid)
    return process


def socket_answers(path):
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def control(socket_path, *args):
    done = subprocess.run([MACHINE, "ctl", "--socket", socket_path, *args],
                          capture_output=True, text=True, timeout=30)
    return done.stdout if done.returncode == 0 else None


def connection_count(listing):
    """The count of client connections in a machine's listing (0 without one)."""
    found = re.search(r"^connections: (\d+)$", listing or "", re.MULTILINE)
    return int(found.group(1)) if found else 0


def x_display_answers(display):
    done = subprocess.run(["xprop", "-root", "-display", display], capture_output=True, timeout=30)
    return done.returncode == 0


class Run:
    """One start of the run command, in its own session as a terminal's
    foreground job is: a Ctrl-C there reaches its whole process group."""

    def __init__(self, case, name, **environment):
        self.case = case
        self.log_path = os.path.join(case.work, f"{name}.log")
        self.log = open(self.log_path, "w")
        self.process = start([RUN_COMMAND], env={**case.environment, **environment},
                             stdout=self.log, stderr=subprocess.STDOUT)
        case.runs.append(self)

    @property
    def pid(self):
        return self.process.pid

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def press_ctrl_c(self):
        os.killpg(self.pid, signal.SIGINT)

    def lock_holders(self):
        """The processes below the script that hold its lock open, pid -> name."""
        lock = os.path.join(self.case.run_dir, "run.lock")
        return {pid: name for pid, name in descendants(self.pid).items() if has_open(pid, lock)}

    def wait_compiling(self, source):
        """Waits until the run's build compiles source; returns the processes
        the run has started by then."""

        def compiling():
            if self.process.poll() is not None:
                raise AssertionError(f"the run command ended early:\n{self.output()}")
            running = descendants(self.pid)
            return running if any(source in command_line(pid) for pid in running) else None

        return wait_until(compiling, START_TIMEOUT, f"compiling {source}")

    def wait_said(self, words):
        """Waits for the one line of the run's output that holds words."""
        said = wait_until(lambda: [line for line in self.output().splitlines() if words in line], 30,
                          f"said: {words}")
        self.case.assertEqual(len(said), 1, said)
        return said[0]

    def press_ctrl_c_until_ended(self):
        """Ctrl-C twice at once, as under `timeout` (which forwards its own
        copy to the group), then again and again while the run cleans up."""
        self.press_ctrl_c()
        deadline = time.monotonic() + END_TIMEOUT
        while time.monotonic() < deadline:
            self.press_ctrl_c()
            try:
                return self.process.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        raise AssertionError(f"the run command did not end within {END_TIMEOUT} s")

    def wait_ended(self):
        try:
            return self.process.wait(timeout=END_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the run command did not end within {END_TIMEOUT} s")

    def wait_up(self):
        """Waits for the whole road: the machine serving, the application
        running, its driver extension registered and approved, the screen
        kept. Returns the programs the run keeps running, pid -> name."""

        def up():
            if self.process.poll() is not None:
                raise AssertionError(f"the run command ended early:\n{self.output()}")
            listing = control(self.case.socket_path, "list")
            if not listing or " enabled\n" not in listing or not os.path.exists(self.case.screen):
                return None
            running = {pid: name for pid, name in descendants(self.pid).items() if name in LASTING}
            return running if set(running.values()) == LASTING else None

        try:
            return wait_until(up, START_TIMEOUT, "up: driver approved, every program running, screen kept")
        except AssertionError as e:
            raise AssertionError(f"{e}\nmachine: {control(self.case.socket_path, 'list')}\n"
                                 f"processes: {descendants(self.pid)}\n"
                                 f"screen: {os.path.exists(self.case.screen)}\noutput:\n{self.output()}") from None


class RunCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vqx-run-")
        self.work = self.tmp.name
        self.run_dir = os.path.join(self.work, "run")
        self.socket_path = os.path.join(self.run_dir, "vqx-machine.sock")
        self.screen = os.path.join(self.run_dir, "screen.png")
        home = os.path.join(self.work, "home")
        runtime = os.path.join(self.work, "xdg-runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "VQX_MACHINE_SOCKET")}
        environment.update(HOME=home, XDG_RUNTIME_DIR=runtime, VQX_RUN_BUILD=BUILD, VQX_RUN_DIR=self.run_dir,
                           # The application's account entry carries the test's home as well.
                           LD_PRELOAD=PASSWD_HOME_SHIM, VQX_TEST_PASSWD_HOME=home)
        self.environment = environment
        self.runs = []

    def tearDown(self):
        # Whatever is left goes, also when the test failed half-way.
        for run in self.runs:
            if run.process.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.process.wait()
            run.log.close()
        for pid in descendants(os.getpid()):
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_until(lambda: not descendants(os.getpid()), END_TIMEOUT, "every process of the test gone")
        self.tmp.cleanup()

    def touch(self, path):
        """Makes path newer than what was built from it; its time is put back
        when the test ends, unless it has been changed meanwhile."""
        before = os.stat(path)
        os.utime(path)
        touched = os.stat(path).st_mtime_ns

        def put_back():
            if os.stat(path).st_mtime_ns == touched:
                os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

        self.addCleanup(put_back)

    def kill_machine(self, started):
        """Kills the run's machine outright, as a crash would."""
        machine = next(pid for pid, name in started.items() if name == "vqx-machine")
        os.kill(machine, signal.SIGKILL)

    def assert_nothing_left(self, started):
        try:
            wait_until(lambda: not descendants(os.getpid()), END_TIMEOUT, "every process the run started gone")
        except AssertionError:
            left = descendants(os.getpid())
            self.fail(f"still running after the run command ended: {left} (it had started {started})")
        self.assertFalse(os.path.exists(self.socket_path), "the machine's socket is left")

    def test_ctrl_c_pressed_again_during_the_cleanup_ends_everything(self):
        run = Run(self, "run")
        started = run.wait_up()
        status = run.press_ctrl_c_until_ended()
        self.assert_nothing_left(started)
        self.assertEqual(status, 130, run.output())

    def test_a_signal_during_the_build_ends_it_and_the_next_start_is_normal(self):
        self.touch(TOUCHED_SOURCE)
        built = os.stat(APPLICATION).st_mtime_ns
        for name, send, status in (("Ctrl-C", Run.press_ctrl_c, 130),
                                   ("SIGTERM", lambda run: os.kill(run.pid, signal.SIGTERM), 143),
                                   ("SIGHUP", lambda run: os.kill(run.pid, signal.SIGHUP), 129)):
            run = Run(self, f"build-{name}", VQX_RUN_BUILD_STEP="1", VQX_BUILD_JOBS="2")
            started = run.wait_compiling(TOUCHED_SOURCE)
            builds = [command_line(pid) for pid, program in started.items() if program == "cmake"]
            self.assertTrue(any("-j2" in build for build in builds), f"not two build jobs: {builds}")
            self.assertEqual(run.lock_holders(), {}, f"the build holds the run's lock ({name})")
            send(run)
            self.assertEqual(run.wait_ended(), status, f"{name}:\n{run.output()}")
            self.assert_nothing_left(started)
            self.assertEqual(os.stat(APPLICATION).st_mtime_ns, built,
                             f"the build stopped by {name} went on to link the application")

        run = Run(self, "next")
        started = run.wait_up()
        self.assertEqual(run.lock_holders(), {}, "a program of the run holds its lock")
        run.press_ctrl_c()
        self.assertEqual(run.wait_ended(), 130, run.output())
        self.assert_nothing_left(started)

    def test_a_machine_that_ends_is_said_and_its_stale_socket_removed(self):
        run = Run(self, "run")
        started = run.wait_up()
        self.kill_machine(started)
        said = run.wait_said("machine has ended")
        self.assertIn("SIGKILL", said)
        self.assertIn(f"--socket {self.socket_path}", said)
        self.assertTrue(os.path.exists(self.socket_path), "the killed machine's socket is gone already")

        run.press_ctrl_c()
        self.assertEqual(run.wait_ended(), 130, run.output())
        self.assert_nothing_left(started)

    def test_a_machine_started_again_as_said_is_found_and_outlives_the_run(self):
        run = Run(self, "run")
        started = run.wait_up()
        before = control(self.socket_path, "list").splitlines()
        self.kill_machine(started)
        said = run.wait_said("machine has ended")

        # Started as the line says, from another terminal, the machine has the
        # run's cards and installed extension, and the application finds it.
        again = start(shlex.split(said.split("run: ", 1)[1]), env=self.environment,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listing = wait_until(lambda: (control(self.socket_path, "list") or "").splitlines(), 30,
                                 "the machine started again serving")
            self.assertEqual([line for line in listing if line.startswith(("slot ", "extension "))],
                             [line for line in before if line.startswith(("slot ", "extension "))])
            wait_until(lambda: connection_count(control(self.socket_path, "list")) > 0, 30,
                       "the application connected to the machine started again")

            # The run's end leaves that machine and its socket alone.
            run.press_ctrl_c()
            self.assertEqual(run.wait_ended(), 130, run.output())
            self.assertIsNone(again.poll(), "the machine started again has ended with the run")
            self.assertTrue(socket_answers(self.socket_path), "the run removed the socket of a machine not its own")
        finally:
            again.terminate()
            again.wait()
        self.assert_nothing_left(started)

    def test_a_second_start_leaves_the_running_one_alone(self):
        first = Run(self, "first")
        started = first.wait_up()
        with open(os.path.join(self.run_dir, "display")) as f:
            display_number = f.read()
        display = ":" + display_number.strip()

        extensions = os.path.join(self.run_dir, "extensions")
        installed = os.listdir(extensions)
        self.assertTrue(installed, "the first run installed no driver extension")

        second = Run(self, "second")
        status = second.wait_ended()

        # The first run goes on as it was: its machine serves, with the driver
        # still installed; its display answers and its screen is kept current.
        self.assertTrue(set(started) <= set(descendants(first.pid)), "a program of the first run is gone")
        listing = control(self.socket_path, "list")
        self.assertIsNotNone(listing, "the first run's machine does not answer")
        self.assertRegex(listing, r"extension \S+ .* enabled")
        self.assertEqual(os.listdir(extensions), installed)
        with open(os.path.join(self.run_dir, "display")) as f:
            self.assertEqual(f.read(), display_number)
        self.assertTrue(x_display_answers(display))
        shown = os.stat(self.screen).st_mtime_ns
        wait_until(lambda: os.stat(self.screen).st_mtime_ns > shown, 30, "a newer screenshot")

        # The second start said, in one line, which run goes and how to reach
        # or end it.
        self.assertEqual(status, 1, second.output())
        said = second.output().strip().splitlines()
        self.assertEqual(len(said), 1, said)
        for part in (f"pid {first.pid}", f"display {display}", self.screen, self.socket_path,
                     f"ctl --socket {self.socket_path} list", f"kill -INT {first.pid}"):
            self.assertIn(part, said[0])

        first.press_ctrl_c()
        self.assertEqual(first.wait_ended(), 130, first.output())
        self.assert_nothing_left(started)

    def test_a_machine_left_by_a_killed_run_is_named_and_left_alone(self):
        # A run killed outright leaves its machine serving and its pid in the lock.
        os.makedirs(self.run_dir, mode=0o700)
        extensions = os.path.join(self.run_dir, "extensions")
        os.makedirs(os.path.join(extensions, "left.dext"))
        machine = start([MACHINE, "--socket", self.socket_path, "--extensions-dir", extensions],
                        stdout=subprocess.DEVNULL)
        try:
            with open(os.path.join(self.run_dir, "run.lock"), "w") as f:
                f.write(f"999999999\n{machine.pid}\n")
            wait_until(lambda: socket_answers(self.socket_path), 30, "the machine serving")

            run = Run(self, "run")
            self.assertEqual(run.wait_ended(), 1, run.output())
            said = run.output().strip().splitlines()
            self.assertEqual(len(said), 1, said)
            self.assertIn(f"kill {machine.pid}", said[0])
            self.assertIsNone(machine.poll())
            self.assertTrue(socket_answers(self.socket_path))
            self.assertTrue(os.path.isdir(os.path.join(extensions, "left.dext")))
        finally:
            machine.terminate()
            machine.wait()

    def test_a_start_after_a_killed_run_is_not_blocked_by_its_files(self):
        # What a run killed outright together with its machine leaves: its pids
        # in the lock, a socket file nobody serves, its display's number.
        os.makedirs(self.run_dir, mode=0o700)
        with open(os.path.join(self.run_dir, "run.lock"), "w") as f:
            f.write("999999999\n999999998\n")
        with open(os.path.join(self.run_dir, "display"), "w") as f:
            f.write("999\n")
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        stale.bind(self.socket_path)
        stale.close()

        run = Run(self, "run")
        started = run.wait_up()
        run.press_ctrl_c()
        self.assertEqual(run.wait_ended(), 130, run.output())
        self.assert_nothing_left(started)


if __name__ == "__main__":
    unittest.main()
