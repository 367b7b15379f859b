"""labgrid driver that runs zentool on the board of its resource and reports zentool's own errors."""
import json
import logging
import subprocess
import time

import attr
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.exceptions import NoResourceFoundError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.step import step
from labgrid.util.helper import ProcessWrapper, processwrapper
from labgrid.util.managedfile import ManagedFile
from labgrid.util.timeout import Timeout


@attr.s(eq=False)
class ZentoolError(ExecutionError):
    """A zentool run that failed: `error` and `note` are those of its --json result."""

    error = attr.ib(default="")
    note = attr.ib(default="")
    records = attr.ib(factory=list)


# zentool's errors when no board answers to the selector: nothing was sent to any board.
NOT_FOUND = ("No found any qxusb device,please plug device in!", "No found specific qxusb device!")

# The last steps after which the board re-enumerates.
LEAVES_BUS = ("Reset Device", "Download Boot")


def json_records(output):
    """The JSON objects of zentool's --json output; a line that is not one (a shell's or SSH's) is skipped."""
    records = []
    for line in output.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


@target_factory.reg_driver
@attr.s(eq=False)
class ZentoolDriver(Driver, BootstrapProtocol):
    """Runs zentool on the board of a ZentoolUSBLoader, selected by its USB port path (on an exporter's
    host through the resource's command prefix).

    load(filename) downloads a loader (DB); flash(package) writes a firmware package (UF),
    verify(package) reads it back and compares (VF), check(package) checks it against the board
    (CK), erase(loader) erases the flash (EF), write_image(name, file) writes one partition (DI).
    Each returns the objects of zentool's --json output and raises ZentoolError on failure.
    """

    bindings = {"loader": {"ZentoolUSBLoader", "NetworkZentoolUSBLoader"}}

    image = attr.ib(default=None)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        if self.target.env:
            self.tool = self.target.env.config.get_tool("zentool") or "zentool"
        else:
            self.tool = "zentool"

    def on_activate(self):
        pass

    def on_deactivate(self):
        pass

    def _image_path(self, filename):
        if filename is None and self.image is not None:
            filename = self.target.env.config.get_image_path(self.image)
        if filename is None:
            raise ValueError("no file given and no image set")
        managed = ManagedFile(filename, self.loader)
        managed.sync_to_resource()
        return managed.get_remote_path()

    def _timeout(self):
        """As long as activation waits for the resource: its `wait` (5 s), 10 s on an exporter."""
        return Timeout(float(self.loader.get_managed_parent().timeout))

    def _await_board(self, timeout):
        """Waits for a board that is off the bus when a command starts (plugged late, re-enumerating)."""
        while not self.loader.avail:
            if timeout.expired:
                raise NoResourceFoundError(f"board {self.loader.path or self.loader} is not on the bus")
            self.loader.poll()
            time.sleep(0.1)

    def _await_departure(self, records):
        """After a run that ends by making the board re-enumerate (UF's closing reset, DB's loader
        start), waits for it to leave the bus, so that the next command waits for it to come back
        instead of finding it on its way out. A board that stays is left as it is."""
        steps = [r for r in records if r.get("type") == "step" and r.get("state") == "success"]
        if not steps or steps[-1].get("step") not in LEAVES_BUS:
            return
        timeout = self._timeout()
        while self.loader.avail and not timeout.expired:
            self.loader.poll()
            time.sleep(0.05)

    def _zentool(self, command, args):
        argv = self.loader.command_prefix + [self.tool, "-s", f"usb:{self.loader.path}", "--json", command, *args]
        return self._command(argv)

    @step(args=["command"], tag="process")
    def _command(self, command):
        """Runs the command as labgrid's processwrapper does (the command and each output line go to
        its callbacks: the log, or the console when the log is silent) and reads the output to its end:
        processwrapper.check_output stops reading once the process has exited, and may lose the last
        lines, which hold zentool's result. Returns (output, failed)."""
        logger = logging.getLogger("Process")
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        logger.log(ProcessWrapper.loglevel, "[%d] command: %s", process.pid, " ".join(command))
        printing = (ProcessWrapper.print_callback not in processwrapper.callbacks
                    and logger.getEffectiveLevel() > ProcessWrapper.loglevel)
        if printing:
            processwrapper.enable_print()
        output = []
        try:
            for line in process.stdout:
                output.append(line)
                for callback in processwrapper.callbacks:
                    callback(line, process)
        finally:
            process.wait()
            if printing:
                processwrapper.disable_print()
        return b"".join(output), process.returncode != 0

    def _run(self, command, *args):
        timeout = self._timeout()
        while True:
            self._await_board(timeout)
            output, failed = self._zentool(command, args)
            records = json_records(output)
            results = [r for r in records if r.get("type") == "result"]
            result = results[-1] if results else {}
            if not failed and result.get("ok", False):
                self._await_departure(records)
                return records
            error = result.get("error") or f"zentool {command} ended without a result"
            # A board that has just left the bus (the reset that ends a UF) looks present to udev
            # until its remove event is read; zentool then finds nothing and touches nothing.
            if error in NOT_FOUND and not timeout.expired:
                time.sleep(0.2)
                continue
            note = result.get("note", "")
            text = f"zentool {command} failed: {error}" + (f" ({note})" if note else "")
            raise ZentoolError(text, stdout=output.decode("utf-8", "replace").splitlines(), error=error,
                               note=note, records=records)

    @Driver.check_active
    @step(args=["filename"])
    def load(self, filename=None):
        return self._run("DB", self._image_path(filename))

    @Driver.check_active
    @step(args=["package"])
    def flash(self, package=None):
        return self._run("UF", self._image_path(package))

    @Driver.check_active
    @step(args=["package"])
    def verify(self, package=None):
        return self._run("VF", self._image_path(package))

    @Driver.check_active
    @step(args=["package"])
    def check(self, package=None):
        return self._run("CK", self._image_path(package))

    @Driver.check_active
    @step(args=["loader"])
    def erase(self, loader=None):
        return self._run("EF", self._image_path(loader))

    @Driver.check_active
    @step(args=["name", "filename"])
    def write_image(self, name, filename):
        """Writes one partition: name is DI's switch without its dash ("boot", "p", "k", ...)."""
        return self._run("DI", "-" + name.lstrip("-"), self._image_path(filename))
