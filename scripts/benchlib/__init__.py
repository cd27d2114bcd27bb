"""What the benchmark scripts share, one module per job: `figures` (min / median / max over rounds),
`proc` (a process's figures from /proc), `servers` (the service and the floors as child processes),
`wrk` (runs and their figures), `notes` (create requests and note texts), `seal` (sealing as
quillbox seals) and `postgres` (a throwaway PostgreSQL cluster).

The scripts import this package beside them and nothing from tests/, so a benchmark keeps working
whatever the tests' helpers become. Each module imports only what it needs: the Python baseline of the
end-to-end figures (bench_python_client.py) loads `notes` and `seal` alone, so that its start-up is
what a user's own script would cost.
"""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIB = 1024
MIB = 1024 * KIB
