#!/usr/bin/python3
"""The reference service's HTTP figures against floors measured in the same run, on loopback.

The floors are quillbox_service_floor (bench/service_floor.cpp), a minimal Beast server with the
service's number of I/O threads: "floor" does the service's per-request SQLite work (a view claim or
an insert, each committed alone with a full sync, on one database thread), "static" gives a fixed
answer, "read-only" reads a body and drops it. Floor and service run one after the other in every
round, so that each ratio compares figures taken under the same state of a shared machine; ratios
are min / median / max over the rounds.

Stages:
  load       view and create with wrk at 4 and 256 connections: requests/s, p99, CPU per request
             (the server's utime + stime over the run, divided by the requests)
  idle       1,000 idle connections from 1,000 loopback addresses: time until the service holds them
             all, memory per connection (RSS delta / 1,000)
  slow       a view's p99 at 4 connections with and without 1,000 slow connections open (each sends
             a request head one byte a second, from its own 127.x.y.z), alternating over --slow-rounds:
             the p99 of each side's pooled latencies, and per round
  large      the largest create (a 64 MiB note, 85 MiB of JSON): time against the read-only floor, and
             the service's peak memory (VmHWM) against the body size, in a fresh service
  parallel   8 largest creates at once: the service's peak memory against its in-flight cap

scripts/bench runs it after building; it prints a markdown table and leaves summary.json.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import KIB, MIB, ROOT
from benchlib.figures import format_spread, per_round, spread
from benchlib.notes import create_request
from benchlib.proc import cpu_seconds, status_figure
from benchlib.servers import UNLIMITED_RATES, AnnouncedServer, start_service
from benchlib.wrk import run_wrk, wrk_script

# A wrk script whose run also yields every latency, for pooling runs.
LATENCIES = wrk_script("bench_latencies.lua")
LARGE_NOTE = 64 * MIB
IDLE_CONNECTIONS = 1000
PARALLEL_CREATES = 8
# Far beyond a public service's connection caps: every connection of the run comes from loopback.
SERVICE_LIMITS = UNLIMITED_RATES + ["--max-connections", "5000", "--max-connections-per-address", "5000"]
# The service's default; the parallel stage reports the peak against it.
DEFAULT_IN_FLIGHT = 512 * MIB


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for_descriptors(pid, reached, seconds=15):
    """Waits until reached(the process's count of open descriptors) holds, at most `seconds`."""
    deadline = time.perf_counter() + seconds
    while not reached(open_descriptors(pid)) and time.perf_counter() < deadline:
        time.sleep(0.002)


def source_address(index):
    """A distinct loopback address per index, away from 127.0.0.1 (where wrk and the checks come from)."""
    return f"127.{1 + index // 62500}.{index // 250 % 250 + 1}.{index % 250 + 1}"


def start_unthrottled_service(binary, work, name, extra_arguments=()):
    """The real service in a folder of its own, with its rate limits and connection caps raised for the run."""
    directory = tempfile.mkdtemp(prefix=name + "-", dir=work)
    return start_service(binary, os.path.join(directory, "notes.db"), os.path.join(directory, "service.log"),
                         SERVICE_LIMITS + list(extra_arguments))


def wrk(server, url, connections, seconds, script=()):
    """One wrk run, with a script (its path, then its arguments) or none, and the server's CPU time per
    request over it."""
    before = cpu_seconds(server.pid)
    result = run_wrk(url, connections, seconds, script, timeout="10s")
    cpu = cpu_seconds(server.pid) - before
    return {"rps": result["requests_per_second"], "p99_ms": result["p99_ms"],
            "cpu_us_per_request": cpu / max(result["requests"], 1) * 1e6,
            "failed": result["failed"], "socket_errors": result["socket_errors"],
            **({"latencies": result["latencies"]} if result["latencies"] else {})}


def pooled_p99_ms(runs):
    """The p99 of all the runs' latencies together."""
    pooled = {}
    for run in runs:
        for microseconds, count in run["latencies"].items():
            pooled[microseconds] = pooled.get(microseconds, 0) + count
    total, seen = sum(pooled.values()), 0
    for microseconds in sorted(pooled):
        seen += pooled[microseconds]
        if seen >= 0.99 * total:
            return microseconds / 1000


class Bench:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.service_binary = options.service or os.path.join(options.build, "server", "quillbox-server")
        self.floor_binary = options.floor or os.path.join(options.build, "bench", "quillbox_service_floor")
        self.create_body = os.path.join(work, "create_1k.json")
        with open(self.create_body, "w") as out:
            json.dump(unsealed_create_request(KIB), out)
        self.create_script = wrk_script("bench_create.lua", self.create_body)

    def floor(self, mode):
        database = tempfile.mkdtemp(prefix="floor-", dir=self.work) + "/floor.db" if mode == "sqlite" else None
        # quillbox_service_floor prints its base URL first, as the service does.
        return AnnouncedServer([self.floor_binary, mode] + ([database] if database else []))

    def service(self, name="service", extra=()):
        return start_unthrottled_service(self.service_binary, self.work, name, extra)

    def load(self):
        """view and create at each connection count, every contender once per round."""
        with open(self.create_body, "rb") as body_file:
            body = body_file.read()
        contenders = {"floor": self.floor("sqlite"), "static": self.floor("static"), "service": self.service()}
        for extra in self.options.extra_service:
            contenders[f"service {extra}"] = self.service("extra", extra.split())
        try:
            view_urls = {name: f"{server.url}/api/v1/notes/{server.create_note(body)}"
                         for name, server in contenders.items() if name != "static"}
            view_urls["static"] = f"{contenders['static'].url}/api/v1/notes/static"
            figures = {}
            for connections in self.options.connections:
                for request in ("view", "create"):
                    point = figures.setdefault(f"{request} {connections}", {name: [] for name in contenders})
                    for _ in range(self.options.rounds):
                        for name, server in contenders.items():
                            if request == "view":
                                result = wrk(server, view_urls[name], connections, self.options.seconds)
                            else:
                                result = wrk(server, server.url, connections, self.options.seconds, self.create_script)
                            point[name].append(result)
                    print(f"load: {request} at {connections} connections done", file=sys.stderr)
            return figures
        finally:
            for server in contenders.values():
                server.kill()

    def idle(self):
        """1,000 idle connections: time until the service holds them all, and memory per connection."""
        service = self.service("idle")
        try:
            time.sleep(0.5)
            descriptors = open_descriptors(service.pid)
            rss_before = status_figure(service.pid, "VmRSS")
            sockets = []
            started = time.perf_counter()
            for index in range(IDLE_CONNECTIONS):
                connection = socket.socket()
                connection.bind((source_address(index), 0))
                connection.connect(("127.0.0.1", service.port))
                sockets.append(connection)
            connected = time.perf_counter() - started
            wait_for_descriptors(service.pid, lambda count: count >= descriptors + IDLE_CONNECTIONS)
            accepted = time.perf_counter() - started
            held = open_descriptors(service.pid) - descriptors
            time.sleep(0.5)
            rss_after = status_figure(service.pid, "VmRSS")
            kept = open_descriptors(service.pid) - descriptors
            for connection in sockets:
                connection.close()
            return {"connect_s": connected, "accept_all_s": accepted, "held": held, "kept_after_half_second": kept,
                    "bytes_per_connection": (rss_after - rss_before) / IDLE_CONNECTIONS}
        finally:
            service.kill()

    def slow(self):
        """A view's p99 at 4 connections, alone and beside 1,000 slow connections, alternating. A view
        syncs, and a run's p99 moves with the disk's slowest syncs from one run to the next; pooled over
        many alternating runs, each side meets the same disk. Each run starts once the service holds the
        slow connections, or has let them all go: their arrival and their end are not what is measured."""
        service = self.service("slow")
        with open(self.create_body, "rb") as body_file:
            url = f"{service.url}/api/v1/notes/{service.create_note(body_file.read())}"
        figures = {"alone": [], "beside_slow": [], "slow_open": []}
        try:
            descriptors = open_descriptors(service.pid)
            for _ in range(self.options.slow_rounds):
                figures["alone"].append(wrk(service, url, 4, self.options.seconds, LATENCIES))
                with SlowConnections(service.port) as slow:
                    wait_for_descriptors(service.pid, lambda count: count >= descriptors + IDLE_CONNECTIONS)
                    figures["beside_slow"].append(wrk(service, url, 4, self.options.seconds, LATENCIES))
                    figures["slow_open"].append(slow.still_open())
                wait_for_descriptors(service.pid, lambda count: count <= descriptors)
            return figures
        finally:
            service.kill()

    def write_large_body(self):
        path = os.path.join(self.work, "create_large.json")
        with open(path, "w") as out:
            json.dump(unsealed_create_request(LARGE_NOTE), out)
        return path

    def large(self, body_path):
        """The largest create, one at a time, against the read-only floor; the SQLite floor shows what
        storing the body alone costs."""
        floor = self.floor("read-only")
        storing_floor = self.floor("sqlite")
        service = self.service("large")
        figures = {"body_bytes": os.path.getsize(body_path), "service_rss_at_start": status_figure(service.pid, "VmRSS"),
                   "floor_s": [], "sqlite_floor_s": [], "service_s": [], "statuses": []}
        try:
            for _ in range(self.options.large_rounds):
                for name, server in (("floor", floor), ("sqlite_floor", storing_floor), ("service", service)):
                    status, seconds = curl_post(server.url + "/api/v1/notes", body_path)
                    figures[f"{name}_s"].append(seconds)
                    figures["statuses"].append(f"{name} {status}")
            figures["service_peak"] = status_figure(service.pid, "VmHWM")
            figures["floor_peak"] = status_figure(floor.pid, "VmHWM")
            return figures
        finally:
            floor.kill()
            storing_floor.kill()
            service.kill()

    def parallel(self, body_path):
        """8 largest creates at once against a fresh service: its peak memory against the in-flight cap."""
        service = self.service("parallel")
        try:
            start_rss = status_figure(service.pid, "VmRSS")
            commands = [curl_command(service.url + "/api/v1/notes", body_path) for _ in range(PARALLEL_CREATES)]
            started = time.perf_counter()
            processes = [subprocess.Popen(command, stdout=subprocess.PIPE, text=True) for command in commands]
            statuses = [process.communicate()[0].split()[0] for process in processes]
            return {"statuses": statuses, "seconds": time.perf_counter() - started, "rss_at_start": start_rss,
                    "peak": status_figure(service.pid, "VmHWM"), "in_flight_cap": DEFAULT_IN_FLIGHT,
                    "body_bytes": os.path.getsize(body_path)}
        finally:
            service.kill()


def unsealed_create_request(size):
    """A create request whose members are well-formed, with `size` random bytes standing for the sealed
    text: the service never opens a note, and sealing 64 MiB in Python would only slow the run."""
    return create_request(os.urandom(size), os.urandom(16), os.urandom(24), content_type="plaintext")


def curl_command(url, body_path):
    # No "Expect: 100-continue" wait: the floor does not answer it, and the service's answer to it is
    # not what is measured here.
    return ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-X", "POST", "-T", body_path,
            "-H", "Content-Type: application/json", "-H", "Expect:", "--max-time", "120", url]


def curl_post(url, body_path):
    output = subprocess.run(curl_command(url, body_path), check=True, capture_output=True, text=True).stdout.split()
    return output[0], float(output[1])


class SlowConnections:
    """1,000 connections, each from its own loopback address, sending a request head one byte a second."""

    def __init__(self, port):
        self.sockets = []
        for index in range(IDLE_CONNECTIONS):
            connection = socket.socket()
            connection.bind((source_address(index), 0))
            connection.connect(("127.0.0.1", port))
            connection.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\nX-Slow: ")
            connection.setblocking(False)
            self.sockets.append(connection)
        self.closed = set()
        self.stopping = threading.Event()
        self.dripper = threading.Thread(target=self.drip)
        self.dripper.start()

    def drip(self):
        while not self.stopping.wait(1.0):
            for index, connection in enumerate(self.sockets):
                try:
                    connection.send(b"a")
                except OSError:
                    self.closed.add(index)

    def still_open(self):
        return IDLE_CONNECTIONS - len(self.closed)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stopping.set()
        self.dripper.join()
        for connection in self.sockets:
            connection.close()


def summarise(load, idle, slow, large, parallel):
    summary = {"load": {}, "idle": idle, "slow": {}, "large": {}, "parallel": {}}
    for point, contenders in load.items():
        entry = summary["load"][point] = {}
        for name, runs in contenders.items():
            entry[name] = {key: spread([run[key] for run in runs]) for key in ("rps", "p99_ms", "cpu_us_per_request")}
            entry[name]["failed"] = sum(run["failed"] for run in runs)
            entry[name]["socket_errors"] = sorted({run["socket_errors"] for run in runs if run["socket_errors"]})
        floor = contenders["floor"]
        for name, runs in contenders.items():
            if name in ("floor", "static"):
                continue
            entry[name]["rps_over_floor"] = per_round([r["rps"] for r in runs], [f["rps"] for f in floor])
            entry[name]["p99_over_floor"] = per_round([r["p99_ms"] for r in runs], [f["p99_ms"] for f in floor])
            entry[name]["cpu_over_floor"] = per_round([r["cpu_us_per_request"] for r in runs],
                                                      [f["cpu_us_per_request"] for f in floor])
            entry[name]["rps_over_static"] = per_round([r["rps"] for r in runs], [s["rps"] for s in contenders["static"]])
    if slow:
        summary["slow"] = {
            "alone_p99_ms": spread([run["p99_ms"] for run in slow["alone"]]),
            "beside_slow_p99_ms": spread([run["p99_ms"] for run in slow["beside_slow"]]),
            "p99_ratio": per_round([run["p99_ms"] for run in slow["beside_slow"]], [run["p99_ms"] for run in slow["alone"]]),
            "pooled_alone_p99_ms": pooled_p99_ms(slow["alone"]),
            "pooled_beside_slow_p99_ms": pooled_p99_ms(slow["beside_slow"]),
            "pooled_p99_ratio": pooled_p99_ms(slow["beside_slow"]) / pooled_p99_ms(slow["alone"]),
            "alone_rps": spread([run["rps"] for run in slow["alone"]]),
            "beside_slow_rps": spread([run["rps"] for run in slow["beside_slow"]]),
            "slow_still_open": slow["slow_open"],
        }
    if large:
        summary["large"] = dict(large, time_ratio=per_round(large["service_s"], large["floor_s"]),
                                peak_over_body=large["service_peak"] / large["body_bytes"])
    if parallel:
        summary["parallel"] = dict(parallel, peak_minus_cap=parallel["peak"] - parallel["in_flight_cap"])
    return summary


def table(summary):
    lines = ["| point | contender | requests/s | p99 ms | CPU µs/request | ÷ floor: requests/s | p99 | CPU |",
             "|---|---|---|---|---|---|---|---|"]
    for point, entry in summary["load"].items():
        for name, figures in entry.items():
            ratios = ["", "", ""]
            if "rps_over_floor" in figures:
                ratios = [format_spread(figures[key]) for key in ("rps_over_floor", "p99_over_floor", "cpu_over_floor")]
            note = f" ({figures['failed']} non-2xx)" if figures["failed"] else ""
            lines.append(f"| {point} | {name}{note} | {format_spread(figures['rps'], 0)} | {format_spread(figures['p99_ms'], 1)} | "
                         f"{format_spread(figures['cpu_us_per_request'], 0)} | {' | '.join(ratios)} |")
    idle = summary["idle"]
    if idle:
        lines += ["", f"1,000 idle connections: connected in {idle['connect_s']:.3f} s, all held by the service after "
                      f"{idle['accept_all_s']:.3f} s ({idle['held']} held, {idle['kept_after_half_second']} still open "
                      f"0.5 s later), {idle['bytes_per_connection'] / KIB:.2f} KiB of RSS each"]
    slow = summary["slow"]
    if slow:
        lines += [f"view p99 at 4 connections, pooled over the rounds: alone {slow['pooled_alone_p99_ms']:.1f} ms, beside "
                  f"1,000 slow connections {slow['pooled_beside_slow_p99_ms']:.1f} ms, ratio {slow['pooled_p99_ratio']:.2f}; per round: "
                  f"alone {format_spread(slow['alone_p99_ms'], 1)} ms, beside {format_spread(slow['beside_slow_p99_ms'], 1)} ms, "
                  f"ratio {format_spread(slow['p99_ratio'])}; "
                  f"requests/s {format_spread(slow['alone_rps'], 0)} against {format_spread(slow['beside_slow_rps'], 0)}; "
                  f"slow connections still open at the end of each round: {slow['slow_still_open']}"]
    large = summary["large"]
    if large:
        lines += [f"largest create ({large['body_bytes'] / MIB:.1f} MiB body): service {format_spread(spread(large['service_s']))} s, "
                  f"read-only floor {format_spread(spread(large['floor_s']))} s, ratio {format_spread(large['time_ratio'])}; "
                  f"SQLite floor {format_spread(spread(large['sqlite_floor_s']))} s, service ÷ SQLite floor "
                  f"{format_spread(per_round(large['service_s'], large['sqlite_floor_s']))}; "
                  f"service peak {large['service_peak'] / MIB:.0f} MiB = {large['peak_over_body']:.2f} × the body "
                  f"(at start {large['service_rss_at_start'] / MIB:.0f} MiB; floor peak {large['floor_peak'] / MIB:.0f} MiB); "
                  f"statuses {sorted(set(large['statuses']))}"]
    parallel = summary["parallel"]
    if parallel:
        lines += [f"{PARALLEL_CREATES} largest creates at once: statuses {sorted(parallel['statuses'])} in "
                  f"{parallel['seconds']:.1f} s; service peak {parallel['peak'] / MIB:.0f} MiB against the in-flight cap "
                  f"{parallel['in_flight_cap'] / MIB:.0f} MiB ({parallel['peak_minus_cap'] / MIB:+.0f} MiB; "
                  f"at start {parallel['rss_at_start'] / MIB:.0f} MiB)"]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--service", help="quillbox-server binary (default: the build's)")
    parser.add_argument("--floor", help="quillbox_service_floor binary (default: the build's)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=3, help="seconds per wrk run")
    parser.add_argument("--slow-rounds", type=int, default=9, help="rounds of the slow stage")
    parser.add_argument("--connections", type=int, nargs="+", default=[4, 256])
    parser.add_argument("--large-rounds", type=int, default=3)
    parser.add_argument("--stages", nargs="+", default=["load", "idle", "slow", "large", "parallel"],
                        choices=["load", "idle", "slow", "large", "parallel"])
    parser.add_argument("--extra-service", action="append", default=[], metavar="ARGUMENTS",
                        help="another service contender in the load stage, with these extra arguments "
                             "(e.g. \"--db-threads 4\"); repeatable")
    parser.add_argument("--work", default="/var/tmp", help="where the databases go (on the disk a service would use)")
    parser.add_argument("--out", help="folder for summary.json and summary.md")
    options = parser.parse_args()
    for tool in ("wrk", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed (scripts/setup --test installs it)")
    # 1,000 connections on each side, plus the service's own descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    work = tempfile.mkdtemp(prefix="quillbox-service-bench-", dir=options.work)
    try:
        bench = Bench(options, work)
        stages = set(options.stages)
        load = bench.load() if "load" in stages else {}
        idle = bench.idle() if "idle" in stages else {}
        slow = bench.slow() if "slow" in stages else {}
        large = parallel = {}
        if stages & {"large", "parallel"}:
            body_path = bench.write_large_body()
            large = bench.large(body_path) if "large" in stages else {}
            parallel = bench.parallel(body_path) if "parallel" in stages else {}
        summary = summarise(load, idle, slow, large, parallel)
        summary["machine"] = {"cpus": os.cpu_count(), "load_average_at_end": os.getloadavg(),
                              "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
        text = table(summary)
        print(text)
        if options.out:
            os.makedirs(options.out, exist_ok=True)
            with open(os.path.join(options.out, "summary.json"), "w") as out:
                json.dump(summary, out, indent=1)
            with open(os.path.join(options.out, "summary.md"), "w") as out:
                out.write(text + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
