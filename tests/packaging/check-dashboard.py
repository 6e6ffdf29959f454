#!/usr/bin/env python3
"""Checks the Grafana dashboard and the Prometheus rules against a real scrape.

  check-dashboard.py RULES DASHBOARD SCRAPE

Every query of the dashboard must be exactly the name of a recording rule; every
query must parse (promtool check rules on a rule file made of them); every metric
that a rule names must be one the agent exports (the families of SCRAPE, a file
holding one scrape of /metrics). Prints what is wrong and exits 1.
"""
import json
import re
import subprocess
import sys
import tempfile

import yaml

FUNCTIONS_AND_WORDS = {
    "by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless",
    "bool", "offset", "inf", "nan",
}


def exported_names(scrape):
    names = set()
    for line in scrape.splitlines():
        if line.startswith("# TYPE "):
            name, kind = line.split()[2:4]
            names.add(name)
            if kind == "histogram":
                names.update({name + "_bucket", name + "_sum", name + "_count"})
        elif line and not line.startswith("#"):
            names.add(re.split(r"[{ ]", line, maxsplit=1)[0])
    return names


def metric_names(expr):
    """Names of the series an expression selects (functions, keywords, label
    matchers, durations and strings left out)."""
    text = re.sub(r'"(\\.|[^"\\])*"', '""', expr)
    text = re.sub(r"\{[^}]*\}", "", text)
    text = re.sub(r"\[[^\]]*\]", "", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", text)
    names = set()
    for match in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        word = match.group(0)
        following = text[match.end():].lstrip()
        if following.startswith("(") or word.lower() in FUNCTIONS_AND_WORDS:
            continue
        if re.fullmatch(r"\d+(e\d+)?", word) or (match.start() > 0 and text[match.start() - 1].isdigit()):
            continue
        names.add(word)
    return names


def main(rules_path, dashboard_path, scrape_path):
    problems = []
    rules = yaml.safe_load(open(rules_path))
    records, rule_exprs = {}, []
    for group in rules["groups"]:
        for rule in group["rules"]:
            rule_exprs.append(rule["expr"])
            if "record" in rule:
                records[rule["record"]] = rule["expr"]
    exported = exported_names(open(scrape_path).read())
    for expr in rule_exprs:
        for name in metric_names(expr) - exported - set(records):
            problems.append(f"rule expression names {name}, which the agent does not export: {expr}")

    dashboard = json.load(open(dashboard_path))
    queries = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    if not queries:
        problems.append("the dashboard has no queries")
    for query in queries:
        if query not in records:
            problems.append(f"dashboard query is not a recording rule's name: {query}")
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as parsed:
        yaml.safe_dump({"groups": [{"name": "dashboard", "rules": [
            {"record": f"dashboard:query:{i}", "expr": q} for i, q in enumerate(queries)]}]}, parsed)
        parsed.flush()
        result = subprocess.run(["promtool", "check", "rules", parsed.name],
                                capture_output=True, text=True)
        if result.returncode != 0:
            problems.append("a dashboard query does not parse:\n" + result.stdout + result.stderr)
    for problem in problems:
        print("FAIL:", problem)
    print(f"{len(queries)} dashboard queries, {len(rule_exprs)} rules, {len(exported)} exported names checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
