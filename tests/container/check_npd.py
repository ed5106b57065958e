"""Checks the Node Problem Detector manifest against NPD's own rules for a
custom plugin monitor: its JSON parses, no rule's timeout is above the
plugin's, a permanent rule's condition is one of the conditions listed,
max_output_length holds what tensum-healthcheck --npd prints, and the rule
runs the health check where the DaemonSet puts it.

    check_npd.py MANIFEST HEALTHCHECK
"""
import json
import re
import sys

import yaml


def seconds(duration):
    match = re.fullmatch(r"(\d+)(s|m|h)", duration)
    if not match:
        sys.exit(f"FAIL: {duration!r} is not a duration NPD takes here (such as 100s)")
    return int(match[1]) * {"s": 1, "m": 60, "h": 3600}[match[2]]


def default_timeout(healthcheck):
    match = re.search(r"--timeout SECONDS .*?\(default (\d+)\)", open(healthcheck).read(), re.S)
    if not match:
        sys.exit(f"FAIL: {healthcheck} states no default --timeout")
    return int(match[1])


def main(manifest, healthcheck):
    docs = [d for d in yaml.safe_load_all(open(manifest)) if d]
    config_map = next(d for d in docs if d["kind"] == "ConfigMap")
    daemon_set = next(d for d in docs if d["kind"] == "DaemonSet")
    name, text = next(iter(config_map["data"].items()))
    plugin = json.loads(text)
    config = plugin["pluginConfig"]
    conditions = {c["type"] for c in plugin.get("conditions", [])}
    limit = seconds(config["timeout"])

    bound = re.search(r"--npd .*?at most (\d+) bytes", open(healthcheck).read(), re.S)
    if not bound:
        sys.exit(f"FAIL: {healthcheck} states no bound of its --npd output")
    if config.get("max_output_length", 80) < int(bound[1]):
        sys.exit(f"FAIL: max_output_length {config.get('max_output_length', 80)} cuts the cause, "
                 f"of up to {bound[1]} characters")

    pod = daemon_set["spec"]["template"]["spec"]
    container = pod["containers"][0]
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    flag = f"--config.custom-plugin-monitor={mounts['config']}/{name}"
    if flag not in container["command"]:
        sys.exit(f"FAIL: the DaemonSet does not run NPD with {flag}")
    for rule in plugin["rules"]:
        if seconds(rule.get("timeout", config["timeout"])) > limit:
            sys.exit(f"FAIL: the rule's timeout {rule['timeout']} is above the plugin's {config['timeout']}")
        if rule["type"] == "permanent" and rule["condition"] not in conditions:
            sys.exit(f"FAIL: the permanent rule's condition {rule['condition']} is not listed in conditions")
        if rule["path"] != f"{mounts['tensum']}/libexec/tensum/tensum-healthcheck":
            sys.exit(f"FAIL: the rule runs {rule['path']}, where the DaemonSet puts no health check")
        args = rule.get("args", [])
        own = int(args[args.index("--timeout") + 1]) if "--timeout" in args else default_timeout(healthcheck)
        # After the deadline: 2 s for TERM, 1 s for KILL.
        if own + 3 > seconds(rule.get("timeout", config["timeout"])):
            sys.exit(f"FAIL: the rule's timeout does not hold the check's deadline of {own} s and its kill")
    print(f"{name}: {len(plugin['rules'])} rule(s), conditions {sorted(conditions)}, timeout {limit} s")


if __name__ == "__main__":
    main(*sys.argv[1:])
