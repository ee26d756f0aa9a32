"""Soak test of the daemon (run by scripts/soak.sh, not part of CI): many load-and-thumbnail
cycles and small processing jobs against one daemon of the AddressSanitizer build, with the heap
probe (heap_probe.cpp) preloaded. At every checkpoint the probe reports the heap in use and runs
a LeakSanitizer check; the daemon's resident size is read from /proc as well.

Passes when no leak check finds anything, no sanitizer reports an error, every request gets its
events, and the heap after the last cycle is within the allowed growth of the heap after the
warm-up checkpoint. Prints one line per checkpoint and a closing line."""
import argparse
import asyncio
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from conftest import SANITIZER_REPORTS, Client, Daemon  # noqa: E402
from test_processing import check_job, make_image, params  # noqa: E402


def checkpoint(daemon, round_number, timeout=600):
    """Signals the probe and returns (heap bytes, leak check clean?, resident kB)."""
    daemon.proc.send_signal(signal.SIGUSR1)
    done = re.compile(rf"heap-probe {round_number}: leak check (clean|FOUND LEAKS)")
    deadline = time.time() + timeout
    while not done.search(daemon.log()):
        assert daemon.proc.poll() is None, "the daemon has exited"
        assert time.time() < deadline, "the heap probe did not answer"
        time.sleep(0.2)
    log = daemon.log()
    heap = int(re.search(rf"heap-probe {round_number}: allocated (\d+) bytes", log).group(1))
    with open(f"/proc/{daemon.proc.pid}/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
    return heap, done.search(log).group(1) == "clean", rss


async def soak(args, daemon, workdir):
    images = [make_image(os.path.join(workdir, "a.png"), "RGB", size=(120, 80)),
              make_image(os.path.join(workdir, "b.tif"), "CMYK", size=(90, 60)),
              make_image(os.path.join(workdir, "c.png"), "RGBA", size=(64, 48))]
    c = await Client.connect(ping_interval=None)
    await c.subscribe()
    rows = []
    round_number = 0

    def record(label):
        nonlocal round_number
        round_number += 1
        heap, clean, rss = checkpoint(daemon, round_number)
        rows.append((label, heap, clean, rss))
        print(f"{label:>24}: heap {heap / 1048576:8.2f} MiB  rss {rss / 1024:8.1f} MiB  "
              f"leak check {'clean' if clean else 'FOUND LEAKS'}", flush=True)

    record("start")
    every = max(1, args.cycles // 10)
    for cycle in range(1, args.cycles + 1):
        await c.call("loadImage", [str(images[cycle % len(images)])])
        loaded = await c.events_until({"image-loaded", "image-load-error"})
        assert loaded[-1][0] == "image-loaded", loaded
        await c.call("generateThumbnail", [args.width])
        made = await c.events_until({"thumbnail-done", "thumbnail-error"}, timeout=300)
        assert made[-1][0] == "thumbnail-done", made[-1]
        if cycle % every == 0:
            record(f"{cycle} load+thumbnail")
    await c.call("loadImage", [str(images[0])])
    await c.events_until({"image-loaded"})
    every = max(1, args.jobs // 5)
    out = os.path.join(workdir, "job.zv")
    for job in range(1, args.jobs + 1):
        p = params(passes=[1, 2, 4][job % 3])
        await c.call("processImage", ["a.png", out, p])
        check_job(out, await c.events_until({"image-stats", "processing-error"}, timeout=600), p)
        if job % every == 0:
            record(f"{job} jobs")
    await c.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--width", type=int, default=32, help="thumbnail width")
    parser.add_argument("--max-growth-mib", type=float, default=2.0,
                        help="allowed heap growth from the first checkpoint after warm-up to the end")
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)

    # The probe goes only into the daemon (it needs the sanitizer runtime), and the log keeps
    # to info so that it stays small.
    daemon = Daemon(env={"LD_PRELOAD": os.environ["SOAK_PRELOAD"], "ENGINE_LOG": "info"},
                    log_path=os.path.join(args.workdir, "engine.log"))
    started = time.time()
    try:
        rows = asyncio.run(soak(args, daemon, args.workdir))
    finally:
        log = daemon.log()
        daemon.proc.kill()
        daemon.proc.wait()
    seconds = time.time() - started
    problems = [m for m in SANITIZER_REPORTS if m in log]
    leaks = [label for label, _, clean, _ in rows if not clean]
    baseline = rows[1][1]  # after the first tenth of the cycles: allocator and caches warmed up
    growth = (rows[-1][1] - baseline) / 1048576
    print(f"soak: {args.cycles} load+thumbnail cycles, {args.jobs} jobs in {seconds:.0f} s; heap "
          f"{baseline / 1048576:.2f} -> {rows[-1][1] / 1048576:.2f} MiB ({growth:+.2f} MiB), "
          f"peak rss {max(r[3] for r in rows) / 1024:.1f} MiB, leak checks with findings: "
          f"{len(leaks)}, sanitizer reports: {len(problems)}")
    ok = not problems and not leaks and growth <= args.max_growth_mib
    if not ok:
        print(f"soak FAILED; the daemon's log is {daemon.log_path}")
    print(f"{1 if ok else 0} passed, {0 if ok else 1} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
