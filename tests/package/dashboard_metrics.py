#!/usr/bin/env python3
"""Every metric the Grafana dashboard queries is one that the program exports.

    dashboard_metrics.py DASHBOARD.json SCRAPE.prom...

The scrapes are real /metrics answers of the modes the dashboard covers. A metric counts as
exported when some scrape declares its family (# TYPE; a labelled family may have no sample
before its first event) or holds a sample of that exact name (a histogram's _bucket, _sum and
_count included)."""
import json
import re
import sys

SELECTOR = re.compile(r'([A-Za-z_:][A-Za-z0-9_:]*)\s*\{')


def queries(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("expr", "definition") and isinstance(value, str):
                yield value
            else:
                yield from queries(value)
    elif isinstance(node, list):
        for item in node:
            yield from queries(item)


def main():
    dashboard = json.load(open(sys.argv[1]))
    exported = set()
    for path in sys.argv[2:]:
        for line in open(path):
            if line.startswith("# TYPE "):
                name, kind = line.split()[2:4]
                exported.add(name)
                if kind == "histogram":
                    exported |= {name + "_bucket", name + "_sum", name + "_count"}
            elif line.strip() and not line.startswith("#"):
                exported.add(re.match(r'[^{\s]+', line).group(0))
    missing, named = [], set()
    for query in queries(dashboard):
        names = set(SELECTOR.findall(re.sub(r'"[^"]*"', '""', query)))
        if not names:
            missing.append(f"no metric selector found in: {query}")
        named |= names
        missing += [f"{n} (in {query})" for n in sorted(names - exported)]
    print(f"dashboard: {len(named)} metrics queried, all exported" if not missing else "dashboard: not exported:")
    for m in missing:
        print("  " + m)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
