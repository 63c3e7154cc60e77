#!/usr/bin/env python3
"""Yardstick for bench/governance_bench.cpp: loads a governance document and
hashes every record with SHA-256 over its JSON without its top-level times,
keys sorted, compact. Prints the seconds it took (interpreter start-up left
out)."""
import hashlib
import json
import sys
import time

TIMES = {"created_at", "updated_at", "last_sync", "last_run", "next_run", "deployment_time"}
KINDS = ("data_objects", "implementations", "permission_sets", "encryption_policies",
         "sync_jobs", "views", "functions", "classifications", "permissions", "roles",
         "service_accounts", "identity_providers")


def main():
    start = time.perf_counter()
    with open(sys.argv[1], "rb") as f:
        doc = json.load(f)
    hashes = 0
    for kind in KINDS:
        for record in (doc.get(kind) or {}).values():
            body = {k: v for k, v in (record or {}).items() if k not in TIMES}
            text = json.dumps(body, sort_keys=True, separators=(",", ":"))
            hashlib.sha256(text.encode()).hexdigest()
            hashes += 1
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {hashes}")


if __name__ == "__main__":
    main()
