# SPDX-License-Identifier: Apache-2.0
"""The board watched by a fleet: Debian's node_exporter installed on it, and
nothing else done, publishes the daemon's metrics and the package's
installed fact; the fleet's Prometheus on the host scrapes it through the
board's network adapter and a forwarded port. What a query returns is what
the board's journal says, and each state of the watch raises the package's
one alert for it: installed and not running, the missing watch; enabled,
none; the modem refusing the CP command, CP-pending; the daemon stopped,
not-ticking alone; a crash loop, the restart alert. A purge and reinstall
of node_exporter brings the metrics back by itself. After a reboot, the
service not enabled, node_exporter serves the installed fact and no
textfile error; enabled, the daemon's metrics."""

import os
import re
import subprocess
import time
import urllib.request

import pytest
import yaml

import fleet
from boardsession import PARAMS, UNIT, params, timespan, wait_until
from emuboard import image
from simboard import texts

# node_exporter's port, as Debian's package starts it.
EXPORTER_PORT = 9100
# Every metric of the fleet's dashboards and alert rules.
METRICS = ("tarnvale_pmic_voltage_volts", "tarnvale_ap_aging_degree", "tarnvale_cp_aging_degree",
           "tarnvale_ap_compensated", "tarnvale_cp_compensated", "tarnvale_cp_compensation_sends_total",
           "tarnvale_cp_compensation_failures_total", "tarnvale_record_lines_total",
           "tarnvale_record_failures_total", "tarnvale_ticks_total", "tarnvale_last_tick_timestamp_seconds",
           "tarnvale_start_time_seconds", "tarnvale_info")
# Degrees over the running board's thresholds (80, 90), apart from each other
# and from the boot's, so that a query can tell whose value it returned.
AP_DEGREE, CP_DEGREE = 85, 95
# A rule's for: in the stage's copy of the rules: the condition held over a
# few evaluations, not the hour a fleet waits.
SHORT_FOR = "3s"
# The rules' windows and offsets made as short in the stage's copy: a few of
# its 2 s scrapes, a lasting condition seen 20 s apart, restarts counted
# over 40 s (the stage's own restarts fall out of it before it looks).
SHORT_DURATIONS = {"5m": "10s", "10m": "10s", "30m": "20s", "1h": "20s", "6h": "40s"}
# A scrape every 2 s and rules every second: the samples of a state the
# board's journal shows are in Prometheus well within this.
SAMPLE_WAIT = 60
RULES = "usr/share/doc/tarnvale/examples/tarnvale.rules.yml"
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
METRICS_DIR = "/run/tarnvale"
# The rules' windows, and the 3 s of a for:, once the state is scraped.
SETTLE = 30
RESTART_DROP_IN = "/etc/systemd/system/%s.d/restart.conf" % UNIT


@pytest.fixture(scope="module")
def rules(package, tmp_path_factory):
    """The package's example alert rules, each rule's for: made short."""
    tree = tmp_path_factory.mktemp("package")
    subprocess.run(["dpkg-deb", "-x", package, str(tree)], check=True)
    with open(os.path.join(str(tree), RULES)) as text:
        groups = yaml.safe_load(text)
    for group in groups["groups"]:
        for rule in group["rules"]:
            if "for" in rule:
                rule["for"] = SHORT_FOR
            rule["expr"] = re.sub(r"(\[|offset )(\d+[smh])\b",
                                  lambda match: match.group(1) + SHORT_DURATIONS.get(match.group(2), match.group(2)),
                                  rule["expr"])
    return groups


def alert_names(rules):
    return {rule["alert"] for group in rules["groups"] for rule in group["rules"] if "alert" in rule}


def alert_on(rules, metric):
    """The name of the alert whose expression reads the metric."""
    (name,) = [rule["alert"] for group in rules["groups"] for rule in group["rules"]
               if "alert" in rule and re.search(r"\b%s\b" % metric, rule["expr"])]
    return name


@pytest.fixture(scope="module")
def exporter(board):
    """node_exporter installed on the running board with dpkg -i from the
    image's packages, and the host's port forwarded to its own; purged and
    the adapter unplugged afterwards, as no other stage expects them."""
    board.bring_up()
    board.run("dpkg -i %s/*.deb" % image.STAGE_PACKAGES_DIR, 600)
    try:
        with board.network(EXPORTER_PORT) as port:
            yield port
    finally:
        board.run("dpkg -P %s" % " ".join(image.STAGE_PACKAGES), 600)


def scrape(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=fleet.REQUEST_TIMEOUT) as answer:
            return answer.read().decode()
    except (OSError, ConnectionError):
        return ""


def test_node_exporter_publishes_the_daemons_metrics_with_no_further_step(board, exporter):
    def published():
        text = scrape(exporter)
        # The file is there from the start; the readings from the first tick on.
        return text if "\ntarnvale_last_tick_timestamp_seconds " in text else None

    exposed = wait_until(published, SAMPLE_WAIT, "the daemon's metrics in node_exporter's /metrics")
    names = set(re.findall(r"^(tarnvale_\w+)", exposed, re.M))
    assert names >= set(METRICS) | {"tarnvale_package_info"}, sorted(set(METRICS) - names)
    # The file node_exporter read it from, not only the metric names.
    assert re.search(r'^node_textfile_scrape_error 0$', exposed, re.M), exposed


@pytest.fixture(scope="module")
def server(exporter, rules, tmp_path_factory):
    with fleet.Server(tmp_path_factory.mktemp("prometheus"), "127.0.0.1:%d" % exporter,
                      yaml.safe_dump(rules)) as running:
        yield running


def held(condition, seconds, what):
    """Asserts that condition() gives something true every second for that
    long."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert condition(), what
        time.sleep(1)


def test_installed_and_not_enabled_raises_the_missing_watch_alone_and_no_scrape_error(board, exporter, server):
    # What a boot leaves on a board whose service is not enabled: the
    # package's tmpfiles make an empty metrics file, no daemon replaces it
    # (put in one rename, as no scrape may find the file missing).
    board.run("systemctl disable --now {unit} && : > {dir}/.boot && mv -f {dir}/.boot {dir}/tarnvale.prom && "
              "systemd-tmpfiles --create tarnvale-metrics.conf".format(unit=UNIT, dir=METRICS_DIR))
    try:
        server.wait_for(lambda: server.alert("TarnvaleWatchMissing") == "firing", SAMPLE_WAIT,
                        "TarnvaleWatchMissing firing")
        assert server.alerts() == {"TarnvaleWatchMissing": "firing"}
        exposed = scrape(exporter)
        assert re.search(r"^node_textfile_scrape_error 0$", exposed, re.M), exposed
        assert re.search(r'^tarnvale_package_info\{version="%s"\} 1$' % re.escape(board.version), exposed, re.M)
        assert "tarnvale_start_time_seconds" not in exposed
    finally:
        board.bring_up()


def test_enabled_every_alert_is_quiet(board, server):
    board.bring_up()
    run = board.service_run()
    run.wait_for_line(texts.NOMINAL_LINE)
    server.wait_for(lambda: server.value("tarnvale_last_tick_timestamp_seconds") and not server.alerts(),
                    SAMPLE_WAIT, "a tick scraped, and no alert")
    held(lambda: not server.alerts(), SETTLE, "no alert while the daemon ticks")


def realtime_lines(run):
    """The run's stdout lines as (board's wall clock in seconds, text)."""
    return [(int(entry["__REALTIME_TIMESTAMP"]) / 1e6, entry["MESSAGE"]) for entry in run.journal()
            if entry.get("_TRANSPORT") == "stdout"]


def last_number(lines, text):
    """The number of the last line that is the text with its %d filled."""
    pattern = re.compile(re.escape(text).replace("%d", r"(\d+)"))
    return [int(match.group(1)) for match in map(pattern.fullmatch, lines) if match][-1]


def test_query_returns_the_degrees_compensation_states_and_last_tick_of_the_journal(board, server):
    board.set_sensor("ap_aging_degree", AP_DEGREE)
    board.set_sensor("cp_aging_degree", CP_DEGREE)
    # The daemon's start time, to the second, is no earlier than this.
    started = int(board.run("date +%s"))
    run = board.restart()
    run.wait_for_line(texts.AT_RESPONSE % ("OK", 0))
    names = ("tarnvale_start_time_seconds", "tarnvale_pmic_voltage_volts", "tarnvale_ap_aging_degree",
             "tarnvale_cp_aging_degree", "tarnvale_ap_compensated", "tarnvale_cp_compensated",
             "tarnvale_last_tick_timestamp_seconds", "sum(tarnvale_ticks_total)",
             'tarnvale_ticks_total{period="normal"}')

    def compensated():
        # Every value of one scrape: all at one instant, one whose scrapes are all in.
        instant = time.time() - fleet.SETTLED
        values = {name: server.value(name, instant) for name in names}
        this_run = (values["tarnvale_start_time_seconds"] or 0) >= started
        return values if this_run and values["tarnvale_cp_compensated"] == 1 else None

    values = server.wait_for(compensated, SAMPLE_WAIT, "a sample of this run's, once it compensated")
    timed = realtime_lines(run)
    lines = [line for _, line in timed]
    ticks = [(stamp, line) for stamp, line in timed if texts.is_voltage_line(line)]
    ticked = int(values["sum(tarnvale_ticks_total)"])
    assert 1 <= ticked <= len(ticks), (values, ticks)
    # The last tick counted is the one the journal has at that place: it
    # ended after the line before it and before the next one began.
    last = values["tarnvale_last_tick_timestamp_seconds"]
    assert (ticks[ticked - 2][0] if ticked > 1 else 0) < last, (last, ticks[:ticked])
    assert ticked == len(ticks) or last < ticks[ticked][0], (last, ticks[ticked - 1:])
    assert values['tarnvale_ticks_total{period="normal"}'] == ticked
    assert [line for _, line in ticks[:ticked]] == [texts.NOMINAL_LINE] * ticked
    assert values["tarnvale_pmic_voltage_volts"] == 0.75
    degrees = {"ap": last_number(lines, texts.AP_DEGREE), "cp": last_number(lines, texts.CP_DEGREE)}
    assert degrees == {"ap": AP_DEGREE, "cp": CP_DEGREE}
    assert (values["tarnvale_ap_aging_degree"], values["tarnvale_cp_aging_degree"]) == (AP_DEGREE, CP_DEGREE)
    assert texts.AP_COMPENSATION in lines and values["tarnvale_ap_compensated"] == 1
    assert texts.AT_RESPONSE % ("OK", 0) in lines and values["tarnvale_cp_compensated"] == 1


def test_a_modem_refusing_the_cp_command_fires_the_cp_pending_alert(board, server, rules):
    name = alert_on(rules, "tarnvale_cp_compensated")
    board.modem.default = "OK"
    run = board.restart()
    run.wait_for_line(texts.AT_RESPONSE % ("OK", 0))
    server.wait_for(lambda: server.value("tarnvale_cp_compensated") == 1, SAMPLE_WAIT,
                    "the compensated run scraped")
    assert server.alert(name) is None, "%s while the modem answers OK" % name

    board.modem.default = "ERROR"
    run = board.restart()
    run.wait_for_line(texts.AT_ATTEMPT_FAILED)
    server.wait_for(lambda: server.alert(name) == "firing", SAMPLE_WAIT, "%s firing" % name)
    assert server.value("tarnvale_cp_compensated") == 0
    assert server.value("tarnvale_cp_compensation_failures_total") >= 1
    assert board.unit("NRestarts")["NRestarts"] == "0", UNIT


def test_a_stopped_daemon_with_a_pending_compensation_raises_not_ticking_alone(board, server):
    # The stage before left the modem refusing, its alert firing.
    server.wait_for(lambda: server.alert("TarnvaleCPCompensationPending") == "firing", SAMPLE_WAIT,
                    "TarnvaleCPCompensationPending firing")
    board.run("systemctl stop %s" % UNIT)
    try:
        server.wait_for(lambda: server.alerts() == {"TarnvaleNotTicking": "firing"}, SAMPLE_WAIT,
                        "TarnvaleNotTicking firing, and no other alert")
        held(lambda: server.alerts() == {"TarnvaleNotTicking": "firing"}, SETTLE // 3, "TarnvaleNotTicking alone")
        # The stopped daemon's file is still there, its compensation pending.
        assert server.value("tarnvale_cp_compensated") == 0
    finally:
        board.bring_up()


def test_a_crash_loop_raises_the_restart_alert_with_no_tick_completed(board, server):
    board.bring_up()
    # No tick completes in the loop; systemd's delays made short, growing
    # where this systemd grows them.
    steps = "RestartSteps" in board.run("systemctl show -p RestartSteps %s" % UNIT)
    board.put(PARAMS, params(init=3600, trigger=3600))
    board.put(RESTART_DROP_IN, "[Service]\nRestartSec=1s\n" + ("RestartMaxDelaySec=4s\n" if steps else ""))
    board.run("systemctl daemon-reload && systemctl restart %s" % UNIT)
    try:
        starts = []
        while server.alert("TarnvaleRestartingOften") != "firing":
            assert len(starts) < 8, "TarnvaleRestartingOften not firing after %d crashes" % len(starts)
            start = server.wait_for(lambda: (server.value("tarnvale_start_time_seconds") or 0) > max(starts or [0])
                                    and server.value("tarnvale_start_time_seconds"), SAMPLE_WAIT,
                                    "a new start scraped")
            starts.append(start)
            board.run("kill -SEGV $(systemctl show -P MainPID %s)" % UNIT)
        assert len(starts) >= 4, starts
        assert server.value("sum(tarnvale_ticks_total)") == 0
        assert "TarnvaleNotTicking" not in server.alerts() and "TarnvaleWatchMissing" not in server.alerts()
        if steps:
            assert timespan(board.unit("RestartUSecNext")["RestartUSecNext"]) > 1, "the restart delay did not grow"
    finally:
        board.run("rm -f %s && systemctl daemon-reload" % RESTART_DROP_IN)
        board.bring_up()


def test_node_exporter_purged_and_installed_again_publishes_the_metrics_again(board, exporter, server):
    board.bring_up()
    board.run("dpkg -P prometheus-node-exporter", 600)
    # Its purge took its directory whole: nothing of tarnvale's kept it.
    assert not board.exists(TEXTFILE_DIR)
    assert board.status("dpkg -S %s" % os.path.dirname(TEXTFILE_DIR))[0] != 0
    board.run("dpkg -i %s/prometheus-node-exporter_*.deb" % image.STAGE_PACKAGES_DIR, 600)

    def published():
        text = scrape(exporter)
        return text if "\ntarnvale_last_tick_timestamp_seconds " in text and "\ntarnvale_package_info{" in text \
            else None

    exposed = wait_until(published, SAMPLE_WAIT, "the daemon's metrics in the new node_exporter's /metrics")
    assert re.search(r"^node_textfile_scrape_error 0$", exposed, re.M), exposed


def test_no_textfile_error_in_any_state_of_the_stage(server):
    server.wait_for(lambda: server.value("node_textfile_scrape_error") is not None, SAMPLE_WAIT, "a scrape")
    assert server.value("max_over_time(node_textfile_scrape_error[1h])") == 0


def test_a_reboot_not_enabled_has_no_scrape_error_and_the_installed_fact_and_enabled_the_metrics(board, exporter):
    # Last of the stage: each power-up forwards another host port, which the
    # fleet's server does not follow; the board's node_exporter is scraped
    # through the new one.
    def rebooted(what):
        board.reboot()
        with board.network(EXPORTER_PORT) as port:

            def published():
                text = scrape(port)
                return text if all("\n" + name in text for name in what) else None

            return wait_until(published, 2 * SAMPLE_WAIT,
                              "%s in node_exporter's /metrics after the reboot" % ", ".join(what))

    board.bring_up()
    board.run("systemctl disable --now %s" % UNIT)
    try:
        exposed = rebooted(("tarnvale_package_info{",))
        assert board.unit("ActiveState", "UnitFileState") == {"ActiveState": "inactive", "UnitFileState": "disabled"}
        assert re.search(r"^node_textfile_scrape_error 0$", exposed, re.M), exposed
        assert re.search(r'^tarnvale_package_info\{version="%s"\} 1$' % re.escape(board.version), exposed, re.M)
        assert "tarnvale_start_time_seconds" not in exposed

        board.run("systemctl enable %s" % UNIT)
        exposed = rebooted(("tarnvale_package_info{", "tarnvale_last_tick_timestamp_seconds "))
        assert set(re.findall(r"^(tarnvale_\w+)", exposed, re.M)) >= set(METRICS)
        assert re.search(r"^node_textfile_scrape_error 0$", exposed, re.M), exposed
    finally:
        board.bring_up()
