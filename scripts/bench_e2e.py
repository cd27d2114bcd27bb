#!/usr/bin/python3
"""End-to-end figures of quillbox against the reference service on loopback, with the baselines
measured in the same run. scripts/bench builds the binaries and runs this; see
docs/performance.md for what each figure means and the targets they are held against.

Every contender of a size runs once per round, one after another, so that each ratio is taken
per round under the same machine state; min/median/max are over the rounds.
"""

import argparse
import json
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import KIB, MIB, ROOT
from benchlib.figures import format_spread, per_round, spread
from benchlib.notes import create_body, note_text
from benchlib.servers import UNLIMITED_RATES, start_service
from benchlib.wrk import run_wrk, wrk_script

LARGE = 64 * MIB


def run(command, stdout):
    """Runs a command to its end; returns its wall seconds and its CPU seconds (user and system),
    the latter untouched by other processes' load on the shared cores."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE)
    error = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stderr.close()
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed with status {process.returncode}:\n"
                         f"{error.decode(errors='replace')}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime}


def run_with_peak(command, stdout):
    """Runs a command to its end under /usr/bin/time; adds its peak resident memory in bytes (what
    /usr/bin/time -v calls "Maximum resident set size") to the figures of `run`. time, a small
    process, starts the command because a child's peak counts its pages from before exec; it adds
    some milliseconds, nothing that matters at the sizes measured with it."""
    with tempfile.NamedTemporaryFile("r") as peak:
        figures = run(["/usr/bin/time", "-o", peak.name, "-f", "%M"] + command, stdout)
        return dict(figures, peak=int(peak.read().split()[-1]) * KIB)


def write_inputs(size, text_file, body_file):
    """A note text of `size` bytes and the create request body of its sealed form."""
    text = note_text(size)
    for path, data in ((text_file, text), (body_file, create_body(text))):
        with open(path, "wb") as out:
            out.write(data)


class Bench:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.quillbox = options.quillbox or os.path.join(options.build, "cli", "quillbox")
        self.service = start_service(options.service or os.path.join(options.build, "server", "quillbox-server"),
                                     os.path.join(work, "notes.db"), os.path.join(work, "service.log"), UNLIMITED_RATES)
        self.python_client = [sys.executable, os.path.join(ROOT, "scripts", "bench_python_client.py")]

    def delete_note(self, note_id, token):
        status, _ = self.service.request("DELETE", f"/api/v1/notes/{note_id}",
                                         json.dumps({"deletion_token": token}).encode())
        if status != 204:
            raise SystemExit(f"deleting a benchmark note answered {status}")

    def quillbox_create(self, text_file):
        """Creates a note with quillbox; returns (id, password, deletion token)."""
        output = subprocess.run([self.quillbox, "--server", self.service.url, "create", "--file", text_file,
                                 "--output", "json"], check=True, capture_output=True).stdout
        note = json.loads(output)
        return note["id"], note["password"], note["deletion_token"]

    def quillbox_view(self, note_id, password):
        # By its share URL, as a user would: a bare ID may begin with "-".
        return [self.quillbox, "--server", self.service.url, "view", f"{self.service.url}/view/{note_id}#{password}"]

    def curl_create(self, body_file, response_file):
        return ["curl", "-sS", "--fail", "-o", response_file, "-X", "POST", "-H", "content-type: application/json",
                "-H", "Expect:", "-T", body_file, f"{self.service.url}/api/v1/notes"]

    def curl_view(self, note_id):
        return ["curl", "-sS", "--fail", "-o", "/dev/null", f"{self.service.url}/api/v1/notes/{note_id}"]

    @staticmethod
    def rounds(count, contenders, measure=run, outputs=None, cleanup=None):
        """Runs every contender once per round, its standard output to /dev/null or to its file in
        `outputs`; returns each one's list of figures from `measure`."""
        outputs = outputs or {}
        figures = {name: [] for name in contenders}
        for _ in range(count):
            for name, command in contenders.items():
                with open(outputs.get(name, os.devnull), "wb") as stdout:
                    figures[name].append(measure(command, stdout))
                if cleanup:
                    cleanup(name)
        return figures

    def startup_probes(self):
        """Programs that do nothing: one on libc alone, one that loads the shared libraries quillbox
        names, in its order, and one that loads libcurl alone. They split quillbox's start-up into
        process creation, library loading (with the libraries' own initialisers and teardown) and
        quillbox's own part, and tell how much of the loading libcurl's dependencies take."""
        dynamic = subprocess.run(["readelf", "-d", self.quillbox], check=True, capture_output=True, text=True).stdout
        libraries = [name for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
                     if not name.startswith("libc.so")]
        source = os.path.join(self.work, "empty.c")
        with open(source, "w") as file:
            file.write("int main(void) { return 0; }\n")
        curl = [name for name in libraries if name.startswith("libcurl")]
        probes = {"empty program, libc only": [],
                  "empty program, libcurl alone": ["-Wl,--no-as-needed"] + [f"-l:{name}" for name in curl],
                  "empty program, quillbox's libraries": ["-Wl,--no-as-needed"] + [f"-l:{name}" for name in libraries]}
        commands = {}
        for name, flags in probes.items():
            binary = os.path.join(self.work, re.sub(r"\W+", "_", name))
            subprocess.run(["gcc", "-O2", source, "-o", binary] + flags, check=True)
            commands[name] = [binary]
        return commands

    def loader_statistics(self, runs=5):
        """What the dynamic loader reports about starting `quillbox --version` (LD_DEBUG=statistics),
        medians over `runs`, and the page faults of the whole start."""
        samples = {}
        patterns = {"loader_cycles": r"total startup time in dynamic loader: (\d+)",
                    "relocation_cycles": r"time needed for relocation: (\d+)",
                    "relocations": r"number of relocations: (\d+)",
                    "relative_relocations": r"number of relative relocations: (\d+)"}
        for _ in range(runs):
            output = subprocess.run([self.quillbox, "--version"], env=dict(os.environ, LD_DEBUG="statistics"),
                                    check=True, capture_output=True, text=True).stderr
            for key, pattern in patterns.items():
                samples.setdefault(key, []).append(int(re.search(pattern, output)[1]))
            faults = subprocess.run(["/usr/bin/time", "-f", "%R", self.quillbox, "--version"], check=True,
                                    capture_output=True, text=True).stderr
            samples.setdefault("page_faults", []).append(int(faults.split()[-1]))
        figures = {key: statistics.median(values) for key, values in samples.items()}
        listed = subprocess.run(["ldd", self.quillbox], check=True, capture_output=True, text=True).stdout
        figures["shared_objects"] = sum(1 for line in listed.splitlines() if "=>" in line)
        figures["shared_objects_of_libcurl"] = sum(1 for line in subprocess.run(
            ["ldd", os.path.join(self.work, "empty_program_libcurl_alone")], check=True, capture_output=True,
            text=True).stdout.splitlines() if "=>" in line) - 1  # libc itself
        with open("/proc/cpuinfo") as cpuinfo:
            figures["cpu_mhz"] = float(re.search(r"cpu MHz\s*:\s*([\d.]+)", cpuinfo.read())[1])
        return figures

    def small_note(self):
        text_file = os.path.join(self.work, "note_1k.txt")
        body_file = os.path.join(self.work, "body_1k.json")
        write_inputs(KIB, text_file, body_file)
        note_id, password, _ = self.quillbox_create(text_file)
        response = os.path.join(self.work, "response.json")
        return self.rounds(self.options.rounds, {
            **self.startup_probes(),
            "quillbox --version": [self.quillbox, "--version"],
            "quillbox create": [self.quillbox, "--server", self.service.url, "create", "--file", text_file],
            "python create": self.python_client + ["create", self.service.url, text_file],
            "curl create": self.curl_create(body_file, response),
            "quillbox view": self.quillbox_view(note_id, password),
            "python view": self.python_client + ["view", self.service.url, note_id, password],
            "curl view": self.curl_view(note_id),
        })

    def large_note(self):
        text_file = os.path.join(self.work, "note_64m.txt")
        body_file = os.path.join(self.work, "body_64m.json")
        # Made by another process, so that this one stays small and quick to fork.
        maker = multiprocessing.get_context("spawn").Process(target=write_inputs, args=(LARGE, text_file, body_file))
        maker.start()
        maker.join()
        note_id, password, token = self.quillbox_create(text_file)
        response = os.path.join(self.work, "response.json")
        json_output = os.path.join(self.work, "created.json")

        def delete_created(name):
            # Keeps the database at one large note, so that every round stores into the same state.
            if name == "curl create":
                with open(response) as created:
                    note = json.load(created)
            elif name == "quillbox create":
                with open(json_output) as created:
                    note = json.load(created)
            else:
                return
            self.delete_note(note["id"], note["deletion_token"])

        figures = self.rounds(self.options.large_rounds, {
            "quillbox create": [self.quillbox, "--server", self.service.url, "create", "--file", text_file,
                                "--output", "json"],
            "curl create": self.curl_create(body_file, response),
            "quillbox view": self.quillbox_view(note_id, password),
            "curl view": self.curl_view(note_id),
        }, measure=run_with_peak, outputs={"quillbox create": json_output}, cleanup=delete_created)
        self.delete_note(note_id, token)
        return figures

    def service_load(self):
        """Requests per second and p99 latency of view and create under a fixed wrk load."""
        if self.options.wrk_runs == 0:
            return {}
        text_file = os.path.join(self.work, "note_1k.txt")
        body_file = os.path.join(self.work, "body_1k.json")
        note_id, _, _ = self.quillbox_create(text_file)
        targets = {
            "view": (f"{self.service.url}/api/v1/notes/{note_id}", ()),
            "create": (self.service.url, wrk_script("bench_create.lua", body_file)),
        }
        figures = {name: {"requests_per_second": [], "p99_ms": []} for name in targets}
        for _ in range(self.options.wrk_runs):
            for name, (url, script) in targets.items():
                result = run_wrk(url, self.options.wrk_connections, self.options.wrk_seconds, script,
                                 threads=self.options.wrk_threads)
                for key in ("requests_per_second", "p99_ms"):
                    figures[name][key].append(result[key])
        return figures


def benchmark_figures(path):
    """Per benchmark name, min/median/max over the repetitions of every counter and of the CPU time."""
    with open(path) as file:
        report = json.load(file)
    samples = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        counters = samples.setdefault(entry["run_name"], {})
        for key, value in entry.items():
            if isinstance(value, float) and key != "real_time":
                counters.setdefault(key, []).append(value)
    return {name: {key: spread(values) for key, values in counters.items()} for name, counters in samples.items()}


def run_benchmarks(options, out):
    path = os.path.join(out, "benchmarks.json")
    if options.benchmarks_json:
        if os.path.abspath(options.benchmarks_json) != os.path.abspath(path):
            shutil.copyfile(options.benchmarks_json, path)
    else:
        subprocess.run([os.path.join(options.build, "bench", "quillbox_bench"),
                        f"--benchmark_repetitions={options.repetitions}", "--benchmark_display_aggregates_only=true",
                        f"--benchmark_out={path}", "--benchmark_out_format=json"], check=True)
    return benchmark_figures(path)


def per_round_difference(minuends, subtrahends):
    return spread([m - s for m, s in zip(minuends, subtrahends)])


def summarise(benchmarks, small, loader, large, load):
    walls = lambda figures, name: [f["wall"] for f in figures[name]]  # noqa: E731
    cpus = lambda figures, name: [f["cpu"] for f in figures[name]]  # noqa: E731
    peaks = lambda figures, name: [f["peak"] for f in figures[name]]  # noqa: E731
    libc_only, with_libraries = "empty program, libc only", "empty program, quillbox's libraries"
    seal_large = benchmarks[f"BM_Seal/{LARGE}"]["encrypt_s"]["median"]
    open_large = benchmarks[f"BM_Open/{LARGE}"]["decrypt_s"]["median"]
    derive = benchmarks["BM_DeriveKey"]["cpu_time"]["median"] / 1e3  # reported in ms
    starts = walls(small, "quillbox --version")
    summary = {
        "small": {name: {"wall": spread(walls(small, name)), "cpu": spread(cpus(small, name))} for name in small},
        # The rest is taken per round, against the start-up of the same round.
        "small_split": {
            command: {"process_start": statistics.median(starts), "key_derivation": derive,
                      "rest": statistics.median([wall - start - derive for wall, start in
                                                 zip(walls(small, f"quillbox {command}"), starts)])}
            for command in ("create", "view")
        },
        # Each part per round, in wall time and in CPU time.
        "startup": {
            measure: {
                "process creation": spread(values(small, libc_only)),
                "shared libraries": per_round_difference(values(small, with_libraries), values(small, libc_only)),
                "of which libcurl and the libraries it loads": per_round_difference(
                    values(small, "empty program, libcurl alone"), values(small, libc_only)),
                "quillbox's own": per_round_difference(values(small, "quillbox --version"),
                                                       values(small, with_libraries)),
            }
            for measure, values in (("wall", walls), ("cpu", cpus))
        },
        "loader": loader,
        "large": {name: {"wall": spread(walls(large, name)), "peak_bytes": spread(peaks(large, name))} for name in large},
        "ratios": {
            "derive_key/floor (<= 1.25)": benchmarks["BM_RatiosToFloor"]["derive_key/floor"],
            "python create / quillbox create (>= 2)": per_round(walls(small, "python create"),
                                                                walls(small, "quillbox create")),
            "python view / quillbox view (>= 2)": per_round(walls(small, "python view"), walls(small, "quillbox view")),
            "64 MiB create: peak memory / note size (<= 3)": spread([p / LARGE for p in peaks(large, "quillbox create")]),
            "64 MiB view: peak memory / note size (<= 3)": spread([p / LARGE for p in peaks(large, "quillbox view")]),
            "64 MiB create: wall / (curl + sealing) (no target: follows page-fault cost)": per_round(walls(large, "quillbox create"),
                                                                         walls(large, "curl create"), seal_large),
            "64 MiB view: wall / (curl + opening) (no target: follows page-fault cost)": per_round(walls(large, "quillbox view"),
                                                                       walls(large, "curl view"), open_large),
        },
        "benchmarks": benchmarks,
        "service_load": {name: {key: spread(values) for key, values in figures.items()} for name, figures in load.items()},
    }
    return summary


def table(summary):
    """The figures as Markdown tables, min / median / max."""
    row = lambda values, scale=1.0, digits=1, style="f": format_spread(values, digits, scale, style)  # noqa: E731
    lines = ["| ratio | min / median / max |", "|---|---|"]
    lines += [f"| {name} | {row(values, digits=2)} |" for name, values in summary["ratios"].items()]
    lines += ["", "| 1 KiB note (ms) | wall: min / median / max | CPU: min / median / max |", "|---|---|---|"]
    lines += [f"| {name} | {row(values['wall'], 1e3)} | {row(values['cpu'], 1e3)} |"
              for name, values in summary["small"].items()]
    lines += ["", "| 1 KiB split, medians (ms) | process start | key derivation | rest |", "|---|---|---|---|"]
    lines += [f"| quillbox {command} | {split['process_start'] * 1e3:.1f} | {split['key_derivation'] * 1e3:.1f} | "
              f"{split['rest'] * 1e3:.1f} |" for command, split in summary["small_split"].items()]
    startup = summary["startup"]
    lines += ["", "| start-up of quillbox --version (ms) | wall: min / median / max | CPU: min / median / max |",
              "|---|---|---|"]
    lines += [f"| {name} | {row(startup['wall'][name], 1e3)} | {row(startup['cpu'][name], 1e3)} |"
              for name in startup["wall"]]
    loader = summary["loader"]
    to_ms = lambda cycles: cycles / loader["cpu_mhz"] / 1e3  # noqa: E731
    lines += ["", f"Dynamic loader (LD_DEBUG=statistics, medians): {loader['shared_objects']} shared objects "
              f"({loader['shared_objects_of_libcurl']} of them libcurl and what it loads), "
              f"{loader['relocations']:.0f} symbol and {loader['relative_relocations']:.0f} relative relocations, "
              f"{to_ms(loader['loader_cycles']):.1f} ms in the loader of which {to_ms(loader['relocation_cycles']):.1f} ms "
              f"relocating (cycles at {loader['cpu_mhz']:.0f} MHz); {loader['page_faults']:.0f} page faults in the "
              f"whole start."]
    lines += ["", "| 64 MiB note | wall (s) | peak memory (MiB) |", "|---|---|---|"]
    lines += [f"| {name} | {row(values['wall'], digits=2)} | {row(values['peak_bytes'], 1 / MIB, 0)} |"
              for name, values in summary["large"].items()]
    lines += ["", "| service under wrk | requests/s | p99 latency (ms) |", "|---|---|---|"]
    lines += [f"| {name} | {row(values['requests_per_second'], digits=0)} | {row(values['p99_ms'])} |"
              for name, values in summary["service_load"].items()]
    lines += ["", "| benchmark | counter | min / median / max |", "|---|---|---|"]
    for name, counters in summary["benchmarks"].items():
        for counter, values in sorted(counters.items()):
            if counter.endswith("_s"):
                lines.append(f"| {name} | {counter[:-2]} (ms) | {row(values, 1e3, 4, 'g')} |")
            elif "/" in counter:
                lines.append(f"| {name} | {counter} | {row(values, digits=2)} |")
            elif counter == "cpu_time" and not any(c.endswith("_s") for c in counters):
                lines.append(f"| {name} | CPU time (ms) | {row(values, digits=2)} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--quillbox", help="the client binary (default: the build's quillbox)")
    parser.add_argument("--service", help="the service binary (default: the build's quillbox-server)")
    parser.add_argument("--out", help="directory for the results (default: a new temporary one)")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of the 1 KiB note")
    parser.add_argument("--large-rounds", type=int, default=5, help="rounds of the 64 MiB note")
    parser.add_argument("--repetitions", type=int, default=5, help="repetitions of each Google Benchmark")
    parser.add_argument("--benchmarks-json", help="reuse this quillbox_bench JSON output instead of running it")
    parser.add_argument("--wrk-runs", type=int, default=3)
    parser.add_argument("--wrk-seconds", type=int, default=5)
    parser.add_argument("--wrk-threads", type=int, default=1)
    parser.add_argument("--wrk-connections", type=int, default=4)
    options = parser.parse_args()

    out = options.out or tempfile.mkdtemp(prefix="quillbox-bench-")
    os.makedirs(out, exist_ok=True)
    benchmarks = run_benchmarks(options, out)
    with tempfile.TemporaryDirectory(prefix="quillbox-bench-work-") as work:
        bench = Bench(options, work)
        try:
            small = bench.small_note()
            loader = bench.loader_statistics()
            large = bench.large_note()
            load = bench.service_load()
        finally:
            bench.service.stop()
    with open(os.path.join(out, "rounds.json"), "w") as file:
        json.dump({"small": small, "loader": loader, "large": large, "service_load": load}, file, indent=2)
    summary = summarise(benchmarks, small, loader, large, load)
    with open(os.path.join(out, "summary.json"), "w") as file:
        json.dump(summary, file, indent=2)
    report = table(summary)
    with open(os.path.join(out, "summary.md"), "w") as file:
        file.write(report + "\n")
    print(report)
    print(f"\nresults in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
