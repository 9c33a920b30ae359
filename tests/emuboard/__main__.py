# SPDX-License-Identifier: Apache-2.0
"""tools/board: the emulated AArch64 Debian board.

    tools/board [--release R] [--packages DIR] [--stage NAME] [-- PYTEST ARGS]
        builds the board's image if the cache has none for today's inputs, then
        runs the system suite (tests/system) on the arm64 package; --stage
        NAME runs the one stage tests/system/test_NAME.py instead
    tools/board --keep [--release R] [--packages DIR] [--stage NAME] [-- PYTEST ARGS]
        the same on the kept board of build-board/kept-RELEASE/, powered on
        first when it is not running and left running: the next run starts
        at once
    tools/board --stop [--release R]
        powers the kept board off and removes it
    tools/board --shell [--release R] [--packages DIR]
        boots the board with its console on this terminal, logged in as root,
        the package and this board's wiring in /root; poweroff (or Ctrl-A X)
        ends it
    tools/board --image [--release R]
        only builds (or finds) the image and prints its directory

PYTEST ARGS go to pytest: -k EXPR selects by name among the cases of every
stage collected (a case's name, its file's, its parameters' and its markers'), so it is no
stage of its own. The package is the release's arm64 .deb in DIR. Without DIR,
tools/package builds that one package (--uncommitted when the tree has
uncommitted changes) into build-board/packages/, once for each content of the
tree, its output in build-board/packages/RELEASE.log, shown when the build
fails: a run on an unchanged tree takes the package the last one built. The image is cached in
${XDG_CACHE_HOME:-~/.cache}/tarnvale/board/; the suite's board (console log,
disks) is left in build-board/RELEASE/."""

import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

import simboard
from emuboard import image, machine, wiring

TREE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def arm64_package(directory, release):
    """The newest arm64 package of the release's uploads in the directory
    (tools/package builds one for each release, and leaves those of earlier
    versions beside them)."""
    debs = []
    for changes in glob.glob(os.path.join(directory, "tarnvale_*_arm64.changes")):
        with open(changes) as upload:
            text = upload.read()
        if re.search(r"^Distribution: %s$" % re.escape(release), text, re.M):
            debs += [os.path.join(directory, name) for name in re.findall(r" (tarnvale_\S+_arm64\.deb)$", text, re.M)]
    if not debs:
        sys.exit("board: no arm64 upload for %s in %s" % (release, directory))
    return max(set(debs), key=os.path.getmtime)


def git(*args):
    return subprocess.run(["git", "-C", TREE_DIR] + list(args), check=True, capture_output=True).stdout


def tree_hash():
    """A hash of what tools/package builds from: the commit, whose history
    gives the version, and every file it copies, as the working tree has it."""
    digest = hashlib.sha256(git("rev-parse", "HEAD"))
    for path in sorted(git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split(b"\0")):
        full = os.path.join(TREE_DIR, os.fsdecode(path))
        if not path or not os.path.isfile(full):
            continue  # a file deleted but not yet committed: tools/package passes over it too
        digest.update(path + b"\0%o\0" % (os.stat(full).st_mode & 0o111))
        with open(full, "rb") as content:
            digest.update(hashlib.sha256(content.read()).digest())
    return digest.hexdigest()[:16]


def built_package(rel):
    """The release's arm64 package of the tree as it is, built by
    tools/package unless the last build was of the same content."""
    top = os.path.join(TREE_DIR, "build-board", "packages")
    directory = os.path.join(top, "%s-%s" % (rel.name, tree_hash()))
    if not os.path.isdir(directory):
        os.makedirs(top, exist_ok=True)
        partial = tempfile.mkdtemp(prefix="%s-" % rel.name, suffix=".partial", dir=top)
        uncommitted = ["--uncommitted"] if git("status", "--porcelain") else []
        log_path = os.path.join(top, "%s.log" % rel.name)
        print("board: building the %s arm64 package of this tree (its output in %s)" % (rel.name, log_path),
              flush=True)
        try:
            with open(log_path, "wb") as log:
                built = subprocess.run([os.path.join(TREE_DIR, "tools", "package")] + uncommitted
                                       + ["--release", rel.name, "--arch", "arm64", partial],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            if built.returncode != 0:
                with open(log_path, "rb") as log:
                    sys.stderr.buffer.write(log.read())
                sys.exit("board: the package build failed (exit status %d); its output is above and in %s"
                         % (built.returncode, log_path))
            os.rename(partial, directory)
        finally:
            shutil.rmtree(partial, ignore_errors=True)
        # A kept board needs the tree's package only: earlier ones go.
        for stale in glob.glob(os.path.join(top, "%s-*" % rel.name)):
            if stale != directory and not stale.endswith(".partial"):
                shutil.rmtree(stale, ignore_errors=True)
    else:
        print("board: the %s package of this tree, as built before, from %s" % (rel.name, directory), flush=True)
    return arm64_package(directory, rel.name)


def shell(rel, deb):
    base = image.ensure(rel)
    with tempfile.TemporaryDirectory(prefix="tarnvale-board-shell-") as work:
        hardware = machine.Hardware(base, work)
        print("board: booting the %s board; the package and this board's wiring will be in /root once it is up.\n"
              "board: end with 'poweroff' (or Ctrl-A X)." % rel.name, flush=True)
        with hardware.power_on(interactive=True) as power_up:
            modem = simboard.Modem(socket_path=power_up.modem_socket)
            try:
                power_up.status("true", machine.BOOT_TIMEOUT)
                with open(deb, "rb") as package:
                    power_up.put("/root/" + os.path.basename(deb), package.read())
                for name, text in wiring.adapted_examples(deb).items():
                    power_up.put("/root/" + name, text)
            except machine.BoardError:
                pass  # powered off before it was up: nothing to hand over
            power_up.wait_for_exit(timeout=None)
            modem.close()


def main():
    parser = argparse.ArgumentParser(prog="tools/board", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--shell", action="store_true", help="an interactive console on the board")
    mode.add_argument("--image", action="store_true", help="only build the cached image")
    mode.add_argument("--keep", action="store_true", help="run the suite on the kept board, and keep it running")
    mode.add_argument("--stop", action="store_true", help="power the kept board off and remove it")
    parser.add_argument("--release", default="bookworm", choices=sorted(image.RELEASES))
    parser.add_argument("--packages", metavar="DIR",
                        help="directory with the arm64 .deb (default: the tree's, built by tools/package)")
    parser.add_argument("--stage", metavar="NAME",
                        help="run the one stage tests/system/test_NAME.py (NAME: %s)" % ", ".join(stages()))
    parser.add_argument("pytest_args", nargs="*", help="passed to pytest after --")
    options = parser.parse_args()
    rel = image.release(options.release)
    if options.stage is not None:
        if options.shell or options.image or options.stop:
            parser.error("--stage runs a stage: with the suite's modes only (none, or --keep)")
        name = options.stage[:-3] if options.stage.endswith(".py") else options.stage
        name = name[len("test_"):] if name.startswith("test_") else name
        if name not in stages():
            parser.error("no stage %r: the stages are %s" % (options.stage, ", ".join(stages())))
        options.stage = name
    try:
        if options.image:
            print(image.ensure(rel).directory)
            return 0
        if options.stop:
            stop(rel)
            return 0
        if options.packages is not None:
            return with_package(options, rel, arm64_package(os.path.abspath(options.packages), rel.name))
        return with_package(options, rel, built_package(rel))
    except (image.BuildError, machine.BoardError) as error:
        print("board: %s" % error, file=sys.stderr)
        return 1


def stages():
    """The names of the system suite's stages, one file each."""
    return sorted(os.path.basename(path)[len("test_"):-len(".py")]
                  for path in glob.glob(os.path.join(TREE_DIR, "tests", "system", "test_*.py")))


def kept_dir(rel):
    return os.path.join(TREE_DIR, "build-board", "kept-" + rel.name)


def stop(rel):
    directory = kept_dir(rel)
    if not os.path.isdir(directory):
        print("board: no kept %s board" % rel.name)
        return
    # Only taken over, never powered on: no image needed.
    running = machine.Hardware(None, directory, kept=True).attach()
    if running is not None:
        running.kill()
    shutil.rmtree(directory)


def with_package(options, rel, deb):
    if options.shell:
        shell(rel, deb)
        return 0
    image.ensure(rel)
    env = dict(os.environ, TARNVALE_BOARD_RELEASE=rel.name, TARNVALE_BOARD_PACKAGE=deb)
    if options.keep:
        env["TARNVALE_BOARD_KEPT"] = kept_dir(rel)
    pytest_args = options.pytest_args
    if not any(arg.startswith("--basetemp") for arg in pytest_args):
        # Apart from a fresh board's: pytest empties it first.
        temp = os.path.join(kept_dir(rel), "tmp") if options.keep else os.path.join(TREE_DIR, "build-board", rel.name)
        os.makedirs(os.path.dirname(temp), exist_ok=True)
        pytest_args = ["--basetemp=%s" % temp] + pytest_args
    suite = os.path.join(TREE_DIR, "tests", "system")
    if options.stage is not None:
        suite = os.path.join(suite, "test_%s.py" % options.stage)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", suite] + pytest_args,
                          env=env).returncode


sys.exit(main())
