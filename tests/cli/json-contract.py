#!/usr/bin/python3
"""The JSON keys are a contract: the reference's table (docs/fenlux.md), row by row, against what each command prints,
key for key and in order; and a name that is not UTF-8 read back to its bytes by the escaping rule
the reference gives.

    json-contract.py REFERENCE FENLUX
"""

import json
import os
import re
import subprocess
import sys
import tempfile

REFERENCE, FENLUX = sys.argv[1], sys.argv[2]


def table():
    """The reference's rows: what prints it, and its keys in order."""
    rows, inside = {}, False
    for line in open(REFERENCE, encoding="utf-8"):
        if line.startswith("| what prints it | its keys, in order |"):
            inside = True
        elif inside and not line.startswith("|"):
            break
        elif inside and not line.startswith("|---"):
            what, keys = line.strip().strip("|").split("|")
            rows[what.strip()] = re.findall(r"`([A-Za-z0-9]+)`", keys)
    return rows


def objects(*args, code=0):
    p = subprocess.run([FENLUX] + list(args) + ["--json"], capture_output=True, text=True, errors="surrogateescape")
    if p.returncode != code:
        raise SystemExit("fenlux " + " ".join(args) + ": exit " + str(p.returncode) + ": " + p.stderr)
    return [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]


def main():
    rows = table()
    failures = []

    def expect(row, keys):
        if rows.get(row) != keys:
            failures.append(row + ":\n  README: " + str(rows.get(row)) + "\n  prints: " + str(keys))

    with tempfile.TemporaryDirectory() as d:
        path = lambda name: os.path.join(d, name)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path("in.wav"), "synth", "1", "sine", "440", "vol", "0.3"], check=True)
        with open(path("bad.wav"), "w") as f:
            f.write("not audio")

        render = objects("render", path("in.wav"), path("out.wav"), "--force")[0]
        expect("`render`", list(render))
        expect("`render`'s `inputLevels` and `outputLevels`", list(render["inputLevels"]))
        if list(render["outputLevels"]) != list(render["inputLevels"]):
            failures.append("outputLevels and inputLevels differ: " + str(render["outputLevels"]))
        expect("`render --loudness`", list(objects("render", path("in.wav"), path("out.wav"), "--force", "--loudness", "-20")[0]))
        expect("`render --key`", list(objects("render", path("in.wav"), path("out.wav"), "--force", "--key", path("in.wav"))[0]))
        quick = objects("render", path("in.wav"), path("out.wav"), "--force", "--no-loudness")[0]
        expect("`render --no-loudness`'s `inputLevels` and `outputLevels`", list(quick["outputLevels"]))
        failed = [o for o in objects("render", path("bad.wav"), path("in.wav"), "--out-dir", path("batch"), code=2) if "error" in o]
        expect("`render --out-dir`, a file that failed", list(failed[0]) if failed else [])

        expect("`measure`", list(objects("measure", path("in.wav"))[0]))
        expect("`measure`, a file that failed", list([o for o in objects("measure", path("bad.wav"), code=2) if "error" in o][0]))
        expect("`curve`", list(objects("curve")[0]))
        params = objects("params")
        expect("`params`", list(params[0]))
        if any(list(p) != list(params[0]) for p in params) or len(params) != 19:
            failures.append("params: every parameter with the same keys")
        expect("`state save`", list(objects("state", "save", path("s.state"))[0]))
        expect("`state show`", list(objects("state", "show", path("s.state"))[0]))
        demo = objects("demo", path("demo"))
        if len(demo) != 2 or any(list(o) != rows["`render`"] for o in demo):
            failures.append("demo: two objects with the keys of render, not " + str([list(o) for o in demo]))

        # A Latin-1 name, written as the reference says, reads back to its bytes.
        latin1 = os.fsdecode(os.path.join(os.fsencode(d), b"caf\xe9 \xff.wav"))
        os.rename(path("in.wav"), latin1)
        named = objects("render", latin1, path("out.flac"))[0]
        if os.fsencode(named["input"]) != os.fsencode(latin1):
            failures.append("a Latin-1 name in JSON: " + repr(named["input"]))

    for f in failures:
        print("FAIL: " + f)
    print("json: %d rows of the reference's table, %d differ from what fenlux prints" % (len(rows), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
