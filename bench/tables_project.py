#!/usr/bin/env python3
"""Writes the benchmark project of TABLES PostgreSQL tables (20 columns and
2 indexes each) as DIR/main.qd for each DIR=DATABASE argument, its provider
block naming DATABASE (the connection itself comes from the PG* variables).

    tables_project.py TABLES DIR=DATABASE...
"""
import os
import sys

tables, targets = int(sys.argv[1]), sys.argv[2:]
types = ["INTEGER", "TEXT", "VARCHAR(100)", "TIMESTAMPTZ", "NUMERIC(12,2)", "BOOLEAN", "BIGINT"]
out = []
for t in range(tables):
    name = f"t{t:04}"
    out.append(f'resource "postgres_table" "{name}" {{\n  schema = "public"\n')
    out.append('  column "id" {\n    type        = "BIGINT"\n    primary_key = true\n  }\n')
    for c in range(1, 20):
        out.append(f'  column "c{c:02}" {{\n    type = "{types[(t + c) % len(types)]}"\n')
        if c % 5 == 0:
            out.append('    nullable = false\n')
        out.append('  }\n')
    out.append(f'  index "{name}_c01" {{\n    columns = ["c01"]\n  }}\n')
    out.append(f'  index "{name}_c02_c03" {{\n    columns = ["c02", "c03"]\n  }}\n')
    out.append('}\n\n')
resources = "".join(out)
for target in targets:
    directory, database = target.split("=", 1)
    os.makedirs(directory)
    with open(f"{directory}/main.qd", "w") as f:
        f.write(f'provider "postgres" "main" {{\n  database = "{database}"\n  sslmode  = "disable"\n}}\n\n')
        f.write(resources)
