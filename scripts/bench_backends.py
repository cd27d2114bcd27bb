#!/usr/bin/python3
"""The reference service on SQLite and on PostgreSQL side by side in one run, on loopback.

A throwaway PostgreSQL 15 cluster (benchlib.postgres, with fsync on, as a deployment runs it) in a
temporary folder on the same disk as the SQLite database; one quillbox-server on each database, rate
limits raised for the run; wrk drives view and create at a few connection counts, the two backends
alternating run by run so that the machine's noise hits both. Besides requests/s and p99, each run
records what a request costs the database: CPU of the service and of PostgreSQL's processes (from
/proc/PID/stat), and on PostgreSQL the write transactions (transaction IDs handed out) and WAL bytes
(LSN delta); per connection count, after PostgreSQL's statistics have settled, committed
transactions (pg_stat_database.xact_commit) and WAL syncs (pg_stat_wal.wal_sync), whose ratio is the
group commit PostgreSQL achieved. A short fdatasync loop on the same disk gives the floor: one
sync's latency. The cluster and every file are removed at the end, also on failure.
docs/performance.md explains the figures and what they imply for several instances.

    scripts/bench_backends.py [--seconds 4] [--rounds 3] [--connections 4,64] [--out DIR]
                              [--db-threads 16] [--postgres-setting commit_delay=200 ...]
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import KIB, ROOT
from benchlib.figures import format_spread, spread
from benchlib.notes import create_body, note_text
from benchlib.postgres import Cluster as ThrowawayCluster
from benchlib.proc import CLOCK_TICKS, cpu_ticks
from benchlib.servers import UNLIMITED_RATES, start_service
from benchlib.wrk import run_wrk, wrk_script

# A deployment's settings: every commit synced (the defaults), room for the pool.
DURABLE_SETTINGS = {"fsync": "on", "synchronous_commit": "on", "max_connections": "60"}
# A backend that goes idle with statistics pending reports them within this many seconds
# (PostgreSQL 15's idle statistics interval is 10 s).
STATISTICS_SETTLE_SECONDS = 11.0
# Every request comes from one address, far beyond a public service's rates and connection counts.
SERVICE_OPTIONS = UNLIMITED_RATES + ["--max-connections-per-address", "1000"]


class Cluster(ThrowawayCluster):
    """The throwaway PostgreSQL with its processes and its counters."""

    def __init__(self, settings):
        super().__init__(settings)
        self.postmaster = int((self.folder / "data" / "postmaster.pid").read_text().split()[0])
        # Readings connect to another database, so that their own transactions stay out of the
        # service database's counters.
        self.monitor_uri = self.uri.replace("/postgres?", "/template1?")

    def query(self, sql):
        output = subprocess.run(["psql", "-X", "-A", "-t", "-q", "-d", self.monitor_uri, "-c", sql],
                                check=True, capture_output=True, text=True).stdout
        return output.strip().split("|")

    def counters(self):
        """Counters read the moment they are asked: transaction IDs handed out and the WAL position;
        and PostgreSQL's cumulative statistics, which lag (see STATISTICS_SETTLE_SECONDS)."""
        values = self.query(
            "SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint,"
            " pg_current_wal_lsn() - '0/0'::pg_lsn,"
            " (SELECT xact_commit FROM pg_stat_database WHERE datname = 'postgres'),"
            " (SELECT xact_rollback FROM pg_stat_database WHERE datname = 'postgres'),"
            " (SELECT wal_sync FROM pg_stat_wal), (SELECT wal_write FROM pg_stat_wal)")
        names = ("transaction_ids", "wal_bytes", "commits", "rollbacks", "wal_syncs", "wal_writes")
        return {name: int(float(value)) for name, value in zip(names, values)}

    def processes(self):
        """The postmaster and its children, each as (pid, kind): the service's backends ("backend"),
        the readings' own ("monitor") and the server's background processes ("background")."""
        found = [(self.postmaster, "background")]
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                command = (entry / "cmdline").read_bytes().decode(errors="replace")
            except (OSError, IndexError):
                continue
            if parent != self.postmaster:
                continue
            kind = "monitor" if " template1 " in command else "backend" if " postgres " in command else "background"
            found.append((int(entry.name), kind))
        return found


class Usage:
    """CPU time of a set of processes between two moments, by kind."""

    def __init__(self, processes):
        self.processes = processes
        self.start = self.read()

    def read(self):
        reading = {}
        for pid, kind in self.processes():
            try:
                reading[pid] = (kind, cpu_ticks(pid))
            except OSError:
                continue  # ended in between
        return reading

    def since_start(self):
        """Per kind: CPU seconds since the start, of the processes alive at both moments or started in
        between."""
        totals = {}
        for pid, (kind, ticks) in self.read().items():
            _, ticks_before = self.start.get(pid, (kind, 0))
            totals[kind] = totals.get(kind, 0.0) + (ticks - ticks_before) / CLOCK_TICKS
        return totals


def run_succeeding_wrk(connections, seconds, target):
    """wrk on `target`, (URL, its script or none): requests, requests/s and p99 latency; every request
    must succeed."""
    url, script = target
    result = run_wrk(url, connections, seconds, script)
    if result["failed"]:
        raise SystemExit(f"{result['failed']} requests were refused during a benchmark run:\n{result['output']}")
    return {key: result[key] for key in ("requests", "requests_per_second", "p99_ms")}


def measure(backend, endpoint, connections, seconds):
    """One wrk run against one backend, with what it cost per request."""
    service, cluster = backend["service"], backend.get("cluster")
    own = Usage(lambda: [(service.process.pid, "service")])
    database = Usage(cluster.processes) if cluster else None
    before = cluster.counters() if cluster else None
    figures = run_succeeding_wrk(connections, seconds, backend["targets"][endpoint])
    requests = figures["requests"]
    figures["service_cpu_ms"] = own.since_start()["service"] * 1e3 / requests
    if cluster:
        after = cluster.counters()
        usage = database.since_start()
        for kind in ("backend", "background"):
            figures[f"postgres_{kind}_cpu_ms"] = usage.get(kind, 0.0) * 1e3 / requests
        figures["transactions_per_request"] = (after["transaction_ids"] - before["transaction_ids"]) / requests
        figures["wal_bytes_per_request"] = (after["wal_bytes"] - before["wal_bytes"]) / requests
        figures["write_transactions_per_second"] = figures["transactions_per_request"] * figures["requests_per_second"]
    return figures


def sync_latency(folder, seconds=2.0):
    """fdatasync of an 8 KiB write, again and again for `seconds`: what one commit waits for at least."""
    latencies = []
    path = folder / "sync-probe"
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        block = os.urandom(8 * KIB)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            start = time.perf_counter()
            os.pwrite(descriptor, block, 0)
            os.fdatasync(descriptor)
            latencies.append((time.perf_counter() - start) * 1e3)
    finally:
        os.close(descriptor)
        path.unlink()
    latencies.sort()
    return {"syncs": len(latencies), "median_ms": statistics.median(latencies),
            "p99_ms": latencies[int(len(latencies) * 0.99)], "per_second": len(latencies) / seconds}


def create_notes(service, body, count):
    """`count` notes of unlimited views, created over one kept-alive connection; yields their IDs."""
    connection = service.connection()
    ids = []
    try:
        for _ in range(count):
            connection.request("POST", "/api/v1/notes", body=body, headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            answer = response.read()
            if response.status != 201:
                raise SystemExit(f"creating a note to view answered {response.status}: {answer!r}")
            ids.append(json.loads(answer)["id"])
    finally:
        connection.close()
    return ids


def start_backends(work, cluster, service_binary, notes, service_options):
    """One service per database, each with `notes` 1 KiB notes of unlimited views, and wrk's targets:
    views spread over those notes, views of one of them (every claim on one row), and the create
    route with a create request of the same size."""
    body_file = work / "create.json"
    body_file.write_bytes(create_body(note_text(KIB)))
    body = body_file.read_bytes()
    create_script = wrk_script("bench_create.lua", str(body_file))
    backends = {}
    try:
        for name, database in (("sqlite", str(work / "notes.db")), ("postgres", cluster.uri)):
            service = start_service(service_binary, database, str(work / f"{name}.log"), SERVICE_OPTIONS + service_options)
            backends[name] = {"service": service}
            ids = create_notes(service, body, notes)
            id_file = work / f"{name}-notes.txt"
            id_file.write_text("\n".join(ids) + "\n")
            backends[name]["targets"] = {
                "view": (service.url, wrk_script("bench_view.lua", str(id_file))),
                "view one note": (f"{service.url}/api/v1/notes/{ids[0]}", ()),
                "create": (service.url, create_script),
            }
    except BaseException:
        for backend in backends.values():
            backend["service"].kill()
        raise
    backends["postgres"]["cluster"] = cluster
    return backends


def run_all(options, work):
    cluster = Cluster({**DURABLE_SETTINGS, **options.postgres_settings})
    backends = {}
    try:
        service_options = []
        if options.db_threads:
            # As many connections as threads: a database call holds one connection for its duration.
            service_options = ["--db-threads", str(options.db_threads), "--db-connections", str(options.db_threads)]
        backends = start_backends(work, cluster, options.service, options.notes, service_options)
        sync = [sync_latency(cluster.folder)]
        # Both services warmed up: connections, caches, the first pages of each database.
        for backend in backends.values():
            run_succeeding_wrk(4, 1, backend["targets"]["view"])
        time.sleep(STATISTICS_SETTLE_SECONDS)
        previous = cluster.counters()
        runs, settled = [], []
        loads = [(endpoint, connections) for endpoint in ("view", "create") for connections in options.connections]
        loads += [("view one note", connections) for connections in options.one_note_connections]
        for endpoint, connections in loads:
            postgres_finished = time.monotonic()
            for round_number in range(options.rounds):
                order = ("postgres", "sqlite") if round_number % 2 == 0 else ("sqlite", "postgres")
                for name in order:
                    figures = measure(backends[name], endpoint, connections, options.seconds)
                    runs.append(dict(figures, backend=name, endpoint=endpoint, connections=connections,
                                     round=round_number))
                    if name == "postgres":
                        postgres_finished = time.monotonic()
            time.sleep(max(0.0, postgres_finished + STATISTICS_SETTLE_SECONDS - time.monotonic()))
            current = cluster.counters()
            settled.append({"endpoint": endpoint, "connections": connections,
                            **{name: current[name] - previous[name] for name in current}})
            previous = current
        sync.append(sync_latency(cluster.folder))
        return {"sync": sync, "runs": runs, "settled": settled}
    finally:
        for backend in backends.values():
            backend["service"].kill()
        cluster.stop()


def summarise(result):
    keys = ("requests_per_second", "p99_ms", "service_cpu_ms", "postgres_backend_cpu_ms",
            "postgres_background_cpu_ms", "transactions_per_request", "wal_bytes_per_request",
            "write_transactions_per_second")
    groups = {}
    for run in result["runs"]:
        group = groups.setdefault((run["endpoint"], run["connections"], run["backend"]), {})
        for key in keys:
            if key in run:
                group.setdefault(key, []).append(run[key])
    ratios = {}
    for (endpoint, connections, backend), group in groups.items():
        if backend != "postgres":
            continue
        sqlite = groups[(endpoint, connections, "sqlite")]["requests_per_second"]
        ratios[(endpoint, connections)] = [p / s for p, s in zip(group["requests_per_second"], sqlite)]
    return groups, ratios


def row(values, digits=0):
    return format_spread(spread(values), digits)


def table(result, options):
    groups, ratios = summarise(result)
    lines = [f"wrk -t1, {options.seconds} s per run, {options.rounds} rounds, backends alternating; "
             "min / median / max over the rounds", "",
             "| request | connections | backend | requests/s | p99 (ms) | PostgreSQL / SQLite requests/s, per round |",
             "|---|---|---|---|---|---|"]
    for (endpoint, connections, backend), group in groups.items():
        ratio = row(ratios[(endpoint, connections)], 2) if backend == "postgres" else ""
        lines.append(f"| {endpoint} | {connections} | {backend} | {row(group['requests_per_second'])} | "
                     f"{row(group['p99_ms'], 1)} | {ratio} |")
    lines += ["", "Per request (medians): CPU in ms of the service and of PostgreSQL's backends and background "
              "processes; on PostgreSQL, write transactions and WAL bytes.", "",
              "| request | connections | backend | service CPU | PG backends CPU | PG background CPU |"
              " transactions | WAL bytes | write transactions/s |",
              "|---|---|---|---|---|---|---|---|---|"]

    def median(group, key, digits):
        return f"{statistics.median(group[key]):.{digits}f}" if key in group else "-"

    for (endpoint, connections, backend), group in groups.items():
        lines.append(f"| {endpoint} | {connections} | {backend} | {median(group, 'service_cpu_ms', 3)} | "
                     f"{median(group, 'postgres_backend_cpu_ms', 3)} | {median(group, 'postgres_background_cpu_ms', 3)} | "
                     f"{median(group, 'transactions_per_request', 2)} | "
                     f"{median(group, 'wal_bytes_per_request', 0)} | {median(group, 'write_transactions_per_second', 0)} |")
    lines += ["", "PostgreSQL's statistics over all rounds of a request kind (settled):", "",
              "| request | connections | commits | rollbacks | WAL syncs | commits per WAL sync | WAL writes |",
              "|---|---|---|---|---|---|---|"]
    for entry in result["settled"]:
        per_sync = entry["commits"] / entry["wal_syncs"] if entry["wal_syncs"] else float("nan")
        lines.append(f"| {entry['endpoint']} | {entry['connections']} | {entry['commits']} | {entry['rollbacks']} | "
                     f"{entry['wal_syncs']} | {per_sync:.2f} | {entry['wal_writes']} |")
    for when, sync in zip(("before", "after"), result["sync"]):
        lines += ["", f"fdatasync of 8 KiB on the databases' disk, {when} the runs: {sync['syncs']} in 2 s, "
                  f"median {sync['median_ms']:.2f} ms, p99 {sync['p99_ms']:.2f} ms "
                  f"({sync['per_second']:.0f} per second one after another)"]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--service", help="the service binary (default: the build's quillbox-server)")
    parser.add_argument("--seconds", type=int, default=4, help="seconds per wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="runs per backend, request and connection count")
    parser.add_argument("--connections", default="4,64", help="wrk connection counts, comma-separated")
    parser.add_argument("--one-note-connections", default="64",
                        help="connection counts of the views of one note, comma-separated ('' for none)")
    parser.add_argument("--notes", type=int, default=1000, help="notes the views are spread over")
    parser.add_argument("--db-threads", type=int, default=0,
                        help="the services' --db-threads, and as many PostgreSQL connections (default: theirs)")
    parser.add_argument("--postgres-setting", action="append", default=[], metavar="NAME=VALUE",
                        help="a PostgreSQL server setting for the run, for example commit_delay=200 (repeatable)")
    parser.add_argument("--out", help="directory for runs.json and summary.md (default: none written)")
    options = parser.parse_args()
    options.service = options.service or str(pathlib.Path(options.build) / "server" / "quillbox-server")
    options.connections = [int(count) for count in options.connections.split(",")]
    options.postgres_settings = dict(setting.split("=", 1) for setting in options.postgres_setting)
    if not all(re.fullmatch(r"\w+", name) and re.fullmatch(r"[\w.]+", value) for name, value in options.postgres_settings.items()):
        parser.error("--postgres-setting takes NAME=VALUE, letters, digits, '_' and '.' only")
    options.one_note_connections = [int(count) for count in options.one_note_connections.split(",") if count]
    # A stop by signal still removes the cluster (the finally clauses run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(1))
    work = pathlib.Path(tempfile.mkdtemp(prefix="quillbox-bench-backends-"))
    try:
        result = run_all(options, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report = table(result, options)
    if options.out:
        out = pathlib.Path(options.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "backends.json").write_text(json.dumps(result, indent=2))
        (out / "backends.md").write_text(report + "\n")
    print(report)


if __name__ == "__main__":
    main()
