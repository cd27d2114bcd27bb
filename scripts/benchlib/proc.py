"""Figures of a running process, read from /proc."""

import os

from benchlib import KIB

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """User plus system CPU of a process so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid):
    """utime + stime of a process so far."""
    return cpu_ticks(pid) / CLOCK_TICKS


def status_figure(pid, name):
    """A figure of /proc/PID/status in bytes (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * KIB
    raise SystemExit(f"no {name} in /proc/{pid}/status")
