# SPDX-License-Identifier: Apache-2.0
"""One step of a rollout, gated by the fleet's Prometheus: the version that
tools/repo --phase published to a share of the boards (DIR/state/phases) is
widened to the next share of --steps while the boards on it are healthy by
the fleet's alert rules, and halted (tools/repo --halt) when they are not.
It reads Prometheus's HTTP API: tarnvale_info and ALERTS by query, and
/api/v1/alerts for the time each alert became active.

A board is on the new version when its tarnvale_info says so. It is healthy
when no alert of the fleet (ALERTS{alertstate="firing"}, whichever rule
raised it) carries its instance and job, so that the shipped rules decide
what unhealthy is, a board that stopped ticking included. A board whose new
daemon never started still shows the version before (its last metrics
file), so any board (a target with tarnvale_info) firing an alert that
became active since the phase began halts the rollout too, whatever
version it shows; alerts already firing before it do not, unless their
board is on the new version, nor those of targets that are no board. A
board Prometheus cannot scrape shows no alert: it is not seen. A pending alert on such a board, fewer than
--min-boards boards on the new version, or less than --soak since the last
step hold the rollout where it is. A Prometheus that cannot be asked
changes nothing: the run fails.

Each decision is logged on one line with the figures it was made on, for
the journal of the timer that runs it (tools/tarnvale-rollout.timer).

    tools/rollout --prometheus URL --key KEYID [--steps 1,10,50,100]
                  [--min-boards N] [--soak DURATION] [--valid-for PERIOD] DIR
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

TOOLS = os.path.dirname(os.path.abspath(__file__))
REQUEST_TIMEOUT = 30
# Each board once, by the labels Prometheus gives its target.
BOARD = "instance, job"


def log(text):
    print("tools/rollout: " + text, flush=True)


def duration(text):
    match = re.fullmatch(r"(\d+)([smhd])", text)
    if not match:
        raise argparse.ArgumentTypeError("%s is not a duration (30m, 1h, 2d)" % text)
    return int(match.group(1)) * {"s": 1, "m": 60, "h": 3600, "d": 86400}[match.group(2)]


def steps(text):
    shares = [int(share) for share in text.split(",") if share.isdigit()]
    if (len(shares) != len(text.split(",")) or shares != sorted(set(shares)) or shares[0] < 1
            or shares[-1] != 100):
        raise argparse.ArgumentTypeError("%s is not a rising list of percentages ending at 100" % text)
    return shares


def read_phases(directory):
    """{release: (version, phase, since)} of DIR/state/phases, and the time of its last step."""
    path = os.path.join(directory, "state", "phases")
    phases = {}
    with open(path) as lines:
        for line in lines:
            release, version, phase, since = line.split()
            phases[release] = (version, phase, int(since))
    return phases, os.stat(path).st_mtime


class Prometheus:
    def __init__(self, url):
        self.url = url.rstrip("/")

    def query(self, expression):
        """An instant query's vector as [({label: value}, value)]."""
        url = "%s/api/v1/query?%s" % (self.url, urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT) as answer:
            reply = json.load(answer)
        if reply.get("status") != "success" or reply["data"]["resultType"] != "vector":
            raise RuntimeError("%s answered %s" % (url, reply))
        return [(sample["metric"], float(sample["value"][1])) for sample in reply["data"]["result"]]

    def alerts(self):
        """Every active alert: its labels, state and activeAt."""
        with urllib.request.urlopen(self.url + "/api/v1/alerts", timeout=REQUEST_TIMEOUT) as answer:
            reply = json.load(answer)
        if reply.get("status") != "success":
            raise RuntimeError("%s/api/v1/alerts answered %s" % (self.url, reply))
        return reply["data"]["alerts"]


def version_matcher(versions):
    return "|".join(re.escape(version).replace("\\", "\\\\") for version in sorted(versions))


def figures(prometheus, versions, since):
    """What the gate decides on: boards per version, and the boards firing
    and pending, those on the new versions and those whose alert began
    after the phase did."""
    on_version = {}
    for labels, count in prometheus.query("count by (version) (max by (%s, version) (tarnvale_info))" % BOARD):
        on_version[labels.get("version", "")] = int(count)
    new = 'max by (%s) (tarnvale_info{version=~"%s"})' % (BOARD, version_matcher(versions))

    def boards(expression):
        return {(labels.get("instance"), labels.get("job")) for labels, _ in prometheus.query(expression)}

    fleet = boards("max by (%s) (tarnvale_info)" % BOARD)
    # The time each alert became active, whether or not its rule has a for:.
    active_at = {}
    for alert in prometheus.alerts():
        board = (alert["labels"].get("instance"), alert["labels"].get("job"))
        stamp = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", alert["activeAt"])
        began = datetime.datetime.fromisoformat(stamp.group(1) + stamp.group(3).replace("Z", "+00:00")).timestamp()
        active_at.setdefault((alert["state"], board), []).append(began)
    alerting = {}
    for state in ("firing", "pending"):
        on_new = boards('max by (%s) (ALERTS{alertstate="%s"}) and on (%s) %s' % (BOARD, state, BOARD, new))
        # Boards only: not the repository host's own alerts, say.
        begun = {board for (of, board), stamps in active_at.items()
                 if of == state and max(stamps) >= since and board in fleet}
        alerting[state] = (on_new, begun)
    return on_version, alerting


def main():
    parser = argparse.ArgumentParser(prog="tools/rollout", description=__doc__.split("\n\n")[0])
    parser.add_argument("--prometheus", required=True, help="the fleet's Prometheus, http://HOST:9090")
    parser.add_argument("--key", required=True, help="the repository's signing key, as tools/repo takes it")
    parser.add_argument("--steps", type=steps, default=steps("1,10,50,100"))
    parser.add_argument("--min-boards", type=int, default=1)
    parser.add_argument("--soak", type=duration, default=duration("1h"))
    parser.add_argument("--valid-for", default="7d")
    parser.add_argument("directory")
    options = parser.parse_args()

    try:
        phases, last_step = read_phases(options.directory)
    except FileNotFoundError:
        log("%s holds no phased version: nothing to roll out" % options.directory)
        return 0
    rolling = {release: entry for release, entry in phases.items() if entry[1] not in ("halted", "100")}
    if not rolling:
        states = ["%s %s %s" % (release, version, "halted" if phase == "halted" else "at 100%")
                  for release, (version, phase, _) in sorted(phases.items())]
        log("nothing to roll out: %s" % ", ".join(states))
        return 0
    versions = {version for version, _, _ in rolling.values()}
    share = max(int(phase) for _, phase, _ in rolling.values())
    since = min(start for _, _, start in rolling.values())
    try:
        on_version, alerting = figures(Prometheus(options.prometheus), versions, since)
    except (OSError, urllib.error.URLError, RuntimeError, ValueError, KeyError) as error:
        log("cannot ask %s (%s): the rollout stays at %d%%" % (options.prometheus, error, share))
        return 1
    on_new = sum(count for version, count in on_version.items() if version in versions)
    firing_new, firing_begun = alerting["firing"]
    pending_new, pending_begun = alerting["pending"]
    seen = ("%s at %d%%: %d boards on it, %d firing, %d pending; %d boards firing since the phase began, %d pending;"
            " boards on each version: %s" % (
                " ".join(sorted(versions)), share, on_new, len(firing_new), len(pending_new),
                len(firing_begun), len(pending_begun),
                ", ".join("%s %d" % item for item in sorted(on_version.items())) or "none"))

    def repo(*arguments):
        subprocess.run([os.path.join(TOOLS, "repo"), "--key", options.key, "--valid-for", options.valid_for,
                        *arguments, options.directory], check=True, stdout=subprocess.DEVNULL)

    if firing_new or firing_begun:
        boards = sorted("%s (%s)" % board for board in firing_new | firing_begun)
        repo("--halt")
        log("%s; halted, firing on %s" % (seen, ", ".join(boards)))
        return 0
    if pending_new or pending_begun:
        log("%s; held while alerts are pending" % seen)
        return 0
    if on_new < options.min_boards:
        log("%s; held until %d boards run it" % (seen, options.min_boards))
        return 0
    waited = time.time() - last_step
    if waited < options.soak:
        log("%s; held for %d s more of the %d s soak" % (seen, options.soak - waited, options.soak))
        return 0
    wider = [step for step in options.steps if step > share] or [100]
    repo("--phase", str(wider[0]))
    log("%s; widened to %d%%" % (seen, wider[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
