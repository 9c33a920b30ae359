# SPDX-License-Identifier: Apache-2.0
"""The fleet's Prometheus server, on the host, as a stage runs it: Debian's
prometheus scraping one target, with alert rules, its data in a directory
of the stage's, listening on a free port of 127.0.0.1 only, asked through its
HTTP API:

    with fleet.Server(work_dir, target="127.0.0.1:PORT", rules=RULES) as server:
        server.wait_for(lambda: server.query("tarnvale_ticks_total"), 60, "a scrape")
        server.alert("TarnvaleSomething")      # its state: None, "pending" or "firing"
        server.alerts()                        # {name: state} of all pending or firing

Stopped when the block ends; every wait has a hard limit."""

import json
import os
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from emuboard.machine import free_port

PROMETHEUS = "/usr/bin/prometheus"
# Short enough for a stage to see a rule's for: pass within seconds; the
# board's node_exporter, under emulation, answers a scrape in well under it.
SCRAPE_INTERVAL = "2s"
EVALUATION_INTERVAL = "1s"
# Seconds after which every scrape begun before is in the database, or given
# up: a scrape's timeout (its interval), and one more. A query at an instant
# that long ago sees the same samples each time.
SETTLED = 3
# What the package's alert rules read: the textfile collector (the daemon's
# metrics, and node_exporter's own of its files) and the board's clock,
# without the cost of the board's other collectors on every scrape.
COLLECTORS = ["textfile", "time"]
START_TIMEOUT = 60
STOP_TIMEOUT = 30
REQUEST_TIMEOUT = 10


class Server:
    def __init__(self, work_dir, target, rules):
        self._work_dir = str(work_dir)
        # One board's address, or a list of them.
        self._targets = [target] if isinstance(target, str) else list(target)
        self._rules = rules
        self._process = None
        self.url = None

    def __enter__(self):
        rules = os.path.join(self._work_dir, "rules.yml")
        with open(rules, "w") as out:
            out.write(self._rules)
        config = os.path.join(self._work_dir, "prometheus.yml")
        with open(config, "w") as out:
            # JSON is YAML too.
            json.dump({"global": {"scrape_interval": SCRAPE_INTERVAL, "scrape_timeout": SCRAPE_INTERVAL,
                                  "evaluation_interval": EVALUATION_INTERVAL},
                       "rule_files": [rules],
                       "scrape_configs": [{"job_name": "board", "params": {"collect[]": COLLECTORS},
                                           "static_configs": [{"targets": self._targets}]}]}, out)
        port = free_port()
        self.url = "http://127.0.0.1:%d" % port
        log = open(os.path.join(self._work_dir, "prometheus.log"), "wb")
        with log:
            self._process = subprocess.Popen(
                [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self._work_dir, "data"),
                 "--web.listen-address=127.0.0.1:%d" % port], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            self.wait_for(self._ready, START_TIMEOUT, "Prometheus ready on %s" % self.url)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self._process is None:
            return
        self._process.terminate()
        try:
            self._process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None

    def log(self):
        with open(os.path.join(self._work_dir, "prometheus.log"), errors="replace") as log:
            return log.read()

    def _ready(self):
        if self._process.poll() is not None:
            pytest.fail("Prometheus exited with %d:\n%s" % (self._process.returncode, self.log()), pytrace=False)
        try:
            with urllib.request.urlopen(self.url + "/-/ready", timeout=REQUEST_TIMEOUT) as answer:
                return answer.status == 200
        except (urllib.error.URLError, ConnectionError):
            return False

    def _api(self, path, **query):
        url = "%s/api/v1/%s?%s" % (self.url, path, urllib.parse.urlencode(query))
        with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT) as answer:
            reply = json.load(answer)
        assert reply["status"] == "success", reply
        return reply["data"]

    def query(self, expression, instant=None):
        """An instant query's vector, now or at the instant (seconds since the
        epoch): [({label: value}, value)], values as floats."""
        data = self._api("query", query=expression, **({} if instant is None else {"time": instant}))
        assert data["resultType"] == "vector", data
        return [(sample["metric"], float(sample["value"][1])) for sample in data["result"]]

    def value(self, expression, instant=None):
        """The value of a query that gives one sample, or None when it gives none."""
        result = self.query(expression, instant)
        assert len(result) <= 1, (expression, result)
        return result[0][1] if result else None

    def alert(self, name):
        """The alert's state ("pending", "firing"), or None while it is inactive."""
        states = [alert["state"] for alert in self._api("alerts")["alerts"] if alert["labels"]["alertname"] == name]
        return "firing" if "firing" in states else (states[0] if states else None)

    def alerts(self):
        """{alert name: state} of every alert pending or firing, a firing
        one's state winning."""
        states = {}
        for alert in self._api("alerts")["alerts"]:
            name = alert["labels"]["alertname"]
            states[name] = "firing" if "firing" in (alert["state"], states.get(name)) else alert["state"]
        return states

    def targets(self):
        return self._api("targets")["activeTargets"]

    def wait_for(self, condition, timeout, what):
        """Polls condition() until it gives something true; returns that, or
        ends the stage saying what was awaited, with the scrape's state."""
        deadline = time.monotonic() + timeout
        while not (got := condition()):
            if time.monotonic() > deadline:
                detail = ""
                if self._process is not None and self._process.poll() is None and self.url:
                    try:
                        detail = "; the scrape: %s" % [(t["health"], t["lastError"]) for t in self.targets()]
                    except (urllib.error.URLError, ConnectionError):
                        pass
                pytest.fail("%s: not within %d s%s" % (what, timeout, detail), pytrace=False)
            time.sleep(1)
        return got
