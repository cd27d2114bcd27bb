"""wrk runs and the figures they print."""

import os
import re
import subprocess

from benchlib import ROOT


def wrk_milliseconds(text):
    """A latency as wrk prints it ("812.00us", "1.20ms", "2.01s") in milliseconds."""
    match = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    if not match:
        raise SystemExit(f"unexpected wrk latency {text!r}")
    value, unit = match.groups()
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def latency_counts(text):
    """bench_latencies.lua's "µs count,µs count,..." as {µs: count}."""
    counts = {}
    for pair in text.split(","):
        microseconds, count = pair.split()
        counts[int(microseconds)] = int(count)
    return counts


def wrk_figures(output):
    """What a `wrk --latency` run printed: requests, requests per second, p99 in ms, answers other than
    2xx or 3xx, socket errors, and every latency when its script printed them (bench_latencies.lua)."""
    try:
        requests = int(re.search(r"(\d+) requests in", output)[1])
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", output)[1])
        p99 = re.search(r"^ *99% +(\S+)", output, re.MULTILINE)[1]
    except TypeError:
        raise SystemExit(f"unexpected wrk output:\n{output}") from None
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
    errors = re.search(r"Socket errors: (.*)", output)
    latencies = re.search(r"^latencies: (.*)$", output, re.MULTILINE)
    return {"requests": requests, "requests_per_second": rps, "p99_ms": wrk_milliseconds(p99),
            "failed": int(failed[1]) if failed else 0, "socket_errors": errors[1] if errors else "",
            "latencies": latency_counts(latencies[1]) if latencies else None, "output": output}


def run_wrk(url, connections, seconds, script=(), threads=1, timeout=None):
    """One wrk run with `--latency` on `url`, driven by `script` (a Lua file, then its arguments) or by
    plain GETs; returns `wrk_figures` of its output."""
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    command += ["--timeout", timeout] if timeout else []
    command += ["-s", script[0], url, "--", *script[1:]] if script else [url]
    return wrk_figures(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def wrk_script(name, *arguments):
    """One of the wrk scripts in scripts/ (bench_create.lua and the like), with its arguments, for `run_wrk`."""
    return (os.path.join(ROOT, "scripts", name), *arguments)
