"""The shared table of request cases (tests/data/rules/request_cases.json) against the running
daemon over WebSocket and against the engine-client binary: for every case whose image is small
enough to make, the daemon's processImage and engine-client's `process` give the case's verdict
(the same one the unit tests of Job::create, of engine-client's checks and of the console's
checks.js give). A refusal names the case's field: the daemon's InvalidParameters text opens with
the fields it names, engine-client's usage error names the option."""
import json
import os
import re
import subprocess

import pytest
from PIL import Image

from conftest import Client, run

HERE = os.path.dirname(__file__)
BUILD = os.environ.get("ENGINE_BUILD_DIR", os.path.join(HERE, "../../build"))
CLIENT = os.path.join(BUILD, "tools/engine_client/engine-client")
TABLE = json.load(open(os.path.join(HERE, "../../src/rules/request_rules.json")))
CASES = json.load(open(os.path.join(HERE, "../data/rules/request_cases.json")))["cases"]
# Images up to this many pixels are made for the cases; the rest run in the unit tests only. An
# accepted case runs a whole job, so only small accepted jobs are run here.
MAX_PIXELS = 1_000_000
MAX_ACCEPTED_DOTS = 4_000_000


def parameters(changes):
    """The table's defaults changed by a case's parameters."""
    p = json.loads(json.dumps(TABLE["defaults"]))
    for group, members in changes.items():
        p[group].update(members)
    return p


def dots(case):
    """The dots of a case's job: its width (print width plus ink offset spread) by its height."""
    p = parameters(case["parameters"])
    g = p["general"]
    w, h = case["image"]
    offsets = [p["offsets"][ink] for ink in ["cyan", "magenta", "yellow", "black"]]
    width = w * g["dpi"] / TABLE["pixels_per_inch"] * abs(g["hcalibration"])
    height = h * g["vdpi"] / TABLE["pixels_per_inch"] + abs(p["offsets"]["voffset"])
    return (width + max(offsets) - min(offsets)) * height


def runnable(case):
    w, h = case["image"]
    return w * h <= MAX_PIXELS and (case["verdict"] != "accepted" or dots(case) <= MAX_ACCEPTED_DOTS)


RUNNABLE = [c for c in CASES if runnable(c)]


def client_options(changes):
    """engine-client's options for a case's changes to the defaults."""
    options = []
    p = parameters(changes)
    general = changes.get("general", {})
    for name, option in [("dpi", "--dpi"), ("vdpi", "--vdpi"), ("hcalibration", "--hcalibration"),
                         ("passes", "--passes"), ("no_filter", "--no-filter")]:
        if name in general:
            options.append(f"{option}={general[name]}")
    if general.get("bidirectional"):
        options.append("--bidirectional")
    inks = ["cyan", "magenta", "yellow", "black"]
    if "offsets" in changes:
        options.append("--offsets=" + ",".join(str(p["offsets"][k]) for k in inks + ["voffset"]))
    if "intensities" in changes:
        options.append("--intensities=" + ",".join(str(p["intensities"][k]) for k in inks))
    return options


def image_for(tmp_path, size):
    path = tmp_path / f"image-{size[0]}x{size[1]}.png"
    if not path.exists():
        Image.new("RGB", tuple(size), (120, 40, 200)).save(path)
    return path


def test_the_cases_that_run_here_cover_each_verdict():
    verdicts = {json.dumps(c["verdict"]) for c in RUNNABLE}
    assert '"accepted"' in verdicts
    for field in ["passes", "dpi", "vdpi", "hcalibration", "offsets"]:
        assert json.dumps({"refused": field}) in verdicts, field


def test_the_daemon_gives_each_case_its_verdict(daemon, tmp_path):
    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        verdicts = {}
        loaded = None
        for case in RUNNABLE:
            image = image_for(tmp_path, case["image"])
            if image != loaded:
                await c.call("loadImage", [str(image)])
                events = await c.events_until({"image-loaded", "image-load-error"})
                assert events[-1][0] == "image-loaded", events
                loaded = image
            out = tmp_path / "out.zvc"
            reply = await c.call("processImage", {"image_path": str(image), "output_path": str(out),
                                                  "parameters": parameters(case["parameters"])})
            assert reply["result"] is None
            events = await c.events_until({"image-stats", "processing-error"}, timeout=600)
            kind, data = events[-1]
            if kind == "image-stats":
                verdicts[case["name"]] = "accepted"
                out.unlink()
            else:
                text = data["runtimeError"]["InvalidParameters"]
                verdicts[case["name"]] = text.split(":")[0].split(", ")
                assert not out.exists()
        await c.close()
        return verdicts

    verdicts = run(scenario())
    for case in RUNNABLE:
        said = verdicts[case["name"]]
        if case["verdict"] == "accepted":
            assert said == "accepted", (case["name"], said)
        else:
            assert case["verdict"]["refused"] in said, (case["name"], said)


def test_the_daemon_refuses_signs_that_cancel(daemon, tmp_path):
    """dpi −740 with hcalibration −1 gives a print raster 2000 dots wide; the daemon used to print
    it. It is refused for its dpi, before any work."""
    image = image_for(tmp_path, (1000, 800))

    async def scenario():
        c = await Client.connect()
        await c.subscribe()
        await c.call("loadImage", [str(image)])
        assert (await c.events_until({"image-loaded", "image-load-error"}))[-1][0] == "image-loaded"
        p = parameters({"general": {"dpi": -740, "hcalibration": -1}})
        await c.call("processImage", [str(image), str(tmp_path / "x.zvc"), p])
        events = [e for e in await c.events_until({"image-stats", "processing-error"})
                  if e[0] != "image-processing"]
        await c.close()
        return events

    assert run(scenario()) == [("processing-error", {"runtimeError": {"InvalidParameters":
        "dpi: -740 is not positive; the horizontal resolution must be at least 1 dot per inch"}})]
    assert not (tmp_path / "x.zvc").exists()


@pytest.mark.skipif(not os.path.exists(CLIENT), reason="engine-client is not built")
def test_engine_client_gives_each_case_its_verdict(daemon, tmp_path):
    for case in RUNNABLE:
        image = image_for(tmp_path, case["image"])
        out = tmp_path / "client.zvc"
        said = subprocess.run([CLIENT, "process", str(image), str(out),
                               *client_options(case["parameters"])],
                              capture_output=True, text=True, timeout=600)
        if case["verdict"] == "accepted":
            assert said.returncode == 0, (case["name"], said.stderr)
            out.unlink()
        else:
            # A usage error, one line, that names the field's option; nothing is written.
            assert said.returncode == 2, (case["name"], said.returncode, said.stderr)
            named = set(re.findall(r"--([a-z-]+)", said.stderr))
            assert case["verdict"]["refused"] in named, (case["name"], said.stderr)
            assert not out.exists()
