"""The benchmark behind scripts/bench.sh; see there."""
import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import dc42  # noqa: E402

HELLO_C = '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n'
IMAGES = [
    ("400K", dict(data_size=409600)),
    ("800K with tags", dict(data_size=819200, tag_size=19200)),
    ("1440K", dict(data_size=1474560)),
]
TABLE_START = "<!-- benchmark table: scripts/bench.sh --update-doc -->"
TABLE_END = "<!-- end of benchmark table -->"


def commands(exe, floor, data_size, floptool_reads_it):
    """(name, command line) for each contender; every run starts from a fresh work.image."""
    by_hand = ("cp work.image work.image.bak && sync && tail -c +85 work.image.bak | head -c %d > work.image && sync"
               % data_size)
    result = [
        ("hullpeel", "%s work.image" % shlex.quote(str(exe))),
        ("durable floor", "%s work.image" % shlex.quote(str(floor))),
        ("cp", "cp work.image copy.image"),
        ("by hand", "sh -c %s" % shlex.quote(by_hand)),
    ]
    if floptool_reads_it:
        result.append(("floptool", "floptool flopconvert dc42 apple_gcr work.image out.raw"))
    return result


def run_quiet(command, cwd, **kwargs):
    return subprocess.run(shlex.split(command), cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True, **kwargs)


def wall_times(contenders, folder, runs, rounds):
    """Mean wall time in ms of each contender, over `rounds` hyperfine runs whose order rotates."""
    samples = {name: [] for name, _ in contenders}
    prepare = "cp pristine.image work.image"
    for round_index in range(rounds):
        order = contenders[round_index % len(contenders):] + contenders[:round_index % len(contenders)]
        export = folder / "hyperfine.json"
        arguments = ["hyperfine", "-N", "--style", "none", "--warmup", "2", "--runs", str(runs),
                     "--prepare", prepare, "--export-json", str(export)]
        for name, command in order:
            arguments += ["-n", name, command]
        subprocess.run(arguments, cwd=folder, check=True, stdout=subprocess.DEVNULL)
        for result in json.loads(export.read_text())["results"]:
            samples[result["command"]] += result["times"]
    return {name: 1000 * statistics.mean(times) for name, times in samples.items()}


def instructions(command, folder):
    """User-space instructions of the command and every process it starts (callgrind)."""
    shutil.copyfile(folder / "pristine.image", folder / "work.image")
    out = folder / "callgrind"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    run_quiet("valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=%s/cg.%%p " % out + command,
              folder)
    total = 0
    for path in out.iterdir():
        match = re.search(r"^(?:summary|totals): (\d+)", path.read_text(errors="replace"), re.M)
        total += int(match.group(1)) if match else 0
    return total


def peak_memory_kib(command, folder):
    shutil.copyfile(folder / "pristine.image", folder / "work.image")
    report = folder / "time.txt"
    run_quiet("/usr/bin/time -o %s -f %%M " % report + command, folder)
    return int(report.read_text().split()[-1])


def build_flags(exe):
    """The compile and link flags the build beside `exe` gave the tool, for
    building the measuring sticks the same way (C++-only flags left out)."""
    rules = (exe.parent / "build.ninja").read_text()
    compile_flags = re.search(r"(?m)^build CMakeFiles/hullpeel\.dir/src/cli/main\.cc\.o: .*\n(?:  .*\n)*?  FLAGS = (.*)$",
                              rules)
    link_flags = re.search(r"(?m)^build hullpeel: .*\n(?:  .*\n)*?  LINK_FLAGS = (.*)$", rules)
    if compile_flags is None:
        sys.exit("bench: cannot find the tool's flags in %s" % (exe.parent / "build.ninja"))
    flags = [flag for flag in shlex.split(compile_flags.group(1)) if not flag.startswith("-std=") and flag != "-fno-rtti"]
    return flags + (shlex.split(link_flags.group(1)) if link_flags else [])


def build_c(source, output, flags):
    subprocess.run(["cc", *flags, "-o", str(output), str(source)], check=True)
    return output


def measure(exe, runs, rounds, folder):
    flags = build_flags(exe)
    (folder / "hello.c").write_text(HELLO_C)
    hello = build_c(folder / "hello.c", folder / "hello", flags)
    floor = build_c(ROOT / "scripts" / "durable-floor.c", folder / "durable-floor", flags)
    print_a_line = None
    tables = []
    for label, shape in IMAGES:
        image, _ = dc42.make(**shape)
        (folder / "pristine.image").write_bytes(image)
        if print_a_line is None:
            print_a_line = instructions(str(hello), folder)
        contenders = commands(exe, floor, shape["data_size"], shape["data_size"] in (409600, 819200))
        wall = wall_times(contenders, folder, runs, rounds)
        rows = [(name, wall[name], instructions(command, folder), peak_memory_kib(command, folder))
                for name, command in contenders]
        tables.append((label, rows))
    return print_a_line, tables


def batch_times(exe, folder, count, runs):
    """Wall time in ms of stripping `count` 800K images in one folder, one
    at a time and eight at a time."""
    pristine = folder / "batch-pristine"
    pristine.mkdir()
    image, _ = dc42.make(819200, 19200)
    for index in range(count):
        (pristine / ("Disk %03d.image" % index)).write_bytes(image)
    tool = shlex.quote(str(exe))
    contenders = [
        ("one at a time", "for f in batch/*.image; do %s \"$f\" </dev/null >/dev/null || exit 1; done" % tool),
        ("eight at a time", "printf '%%s\\0' batch/*.image | xargs -0 -n1 -P8 %s >/dev/null" % tool),
    ]
    export = folder / "batch.json"
    arguments = ["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--prepare",
                 "sh -c 'rm -rf batch && cp -r batch-pristine batch'", "--export-json", str(export)]
    for name, command in contenders:
        arguments += ["-n", name, "sh -c %s" % shlex.quote(command)]
    subprocess.run(arguments, cwd=folder, check=True, stdout=subprocess.DEVNULL)
    results = {result["command"]: 1000 * result["mean"] for result in json.loads(export.read_text())["results"]}
    return [(name, results[name]) for name, _ in contenders]


def machine(folder):
    """What the numbers were measured on: the processor, its cores, the file system of the work folder."""
    model = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text(errors="replace").splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    file_system = subprocess.run(["df", "--output=fstype", str(folder)], capture_output=True,
                                 text=True).stdout.split()[-1:] or ["unknown"]
    return "%s, %d cores, Linux %s; the images on %s" % (model, os.cpu_count() or 1, os.uname().release,
                                                         file_system[0])


def render(print_a_line, tables, runs, rounds, batch, batch_count, batch_runs, measured_on):
    lines = ["Measured on: %s." % measured_on, "",
             "Wall time: mean of %d runs in each of %d rounds (hyperfine, order rotating); instructions: user space, "
             "callgrind; memory: peak resident set (GNU time). The durable floor (`scripts/durable-floor.c`) does the "
             "least any safe stripper must: read, copy, sync, rename, sync the folder, rewrite, sync. It and a "
             "dynamically linked C program that only prints a line (%d instructions) are built with the tool's "
             "compiler and flags." % (runs, rounds, print_a_line), ""]
    lines.append("| image | command | wall ms | × hullpeel | instructions | × hullpeel | peak RSS KiB |")
    lines.append("|---|---|---:|---:|---:|---:|---:|")
    for label, rows in tables:
        base_wall, base_instructions = rows[0][1], rows[0][2]
        for name, wall, count, memory in rows:
            lines.append("| %s | %s | %.2f | %.2f | %d | %.2f | %d |"
                         % (label, name, wall, wall / base_wall, count, count / base_instructions, memory))
    lines += ["", "Batch: %d images of 800K with tags in one folder, mean of %d runs (hyperfine), on %d cores:"
              % (batch_count, batch_runs, os.cpu_count()), "",
              "| batch | wall ms | × one at a time |", "|---|---:|---:|"]
    for name, wall in batch:
        lines.append("| %s | %.1f | %.2f |" % (name, wall, wall / batch[0][1]))
    return "\n".join(lines)


def targets(tables, batch):
    rows = {name: (wall, count, memory) for name, wall, count, memory in dict(tables)["800K with tags"]}
    wall, count, memory = rows["hullpeel"]
    # The instruction count is shown, not checked: users feel the disk's syncs, not a few thousand instructions.
    checks = [
        ("wall time <= 1.15 x durable floor (ms)", wall, 1.15 * rows["durable floor"][0]),
        ("peak RSS <= 2.5 MiB (KiB)", memory, 2.5 * 1024),
        ("wall time <= 1/25 of floptool (ms)", wall, rows["floptool"][0] / 25),
    ]
    lines = ["", "Targets, 800K image with tags:", ""]
    for name, value, limit in checks:
        lines.append("- %s: %s (%.6g against %.6g)" % (name, "met" if value <= limit else "NOT met", value, limit))
    one, eight = batch[0][1], batch[1][1]
    name = "batch eight at a time >= 1.5 x as fast as one at a time (ms)"
    if (os.cpu_count() or 1) < 4:
        lines.append("- %s: not checked, %d cores (%.6g against %.6g)" % (name, os.cpu_count() or 1, eight, one / 1.5))
    else:
        lines.append("- %s: %s (%.6g against %.6g)" % (name, "met" if eight <= one / 1.5 else "NOT met", eight,
                                                       one / 1.5))
    return "\n".join(lines)


def update_doc(text):
    doc = ROOT / "docs" / "BENCHMARK.md"
    content = doc.read_text()
    start, end = content.index(TABLE_START) + len(TABLE_START), content.index(TABLE_END)
    doc.write_text(content[:start] + "\n" + text + "\n" + content[end:])


def main():
    parser = argparse.ArgumentParser(description="hullpeel against the durable floor, cp, the by-hand recipe and floptool")
    parser.add_argument("--exe", default=str(ROOT / "build/release/hullpeel"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="3 runs in 1 round, a batch of 40: checks that it works")
    parser.add_argument("--update-doc", action="store_true", help="write the table into docs/BENCHMARK.md")
    options = parser.parse_args()
    if options.quick:
        options.runs, options.rounds = 3, 1
    exe = Path(options.exe).resolve()
    if not os.access(exe, os.X_OK):
        sys.exit("bench: no executable at %s; build the release preset first" % exe)
    # On the disk the build lives on, not in a memory file system: the syncs are part of the cost.
    (ROOT / "build").mkdir(exist_ok=True)
    batch_count, batch_runs = (40, 1) if options.quick else (200, 5)
    with tempfile.TemporaryDirectory(prefix="bench-", dir=ROOT / "build") as folder:
        print_a_line, tables = measure(exe, options.runs, options.rounds, Path(folder))
        batch = batch_times(exe, Path(folder), batch_count, batch_runs)
        measured_on = machine(Path(folder))
    text = (render(print_a_line, tables, options.runs, options.rounds, batch, batch_count, batch_runs, measured_on)
            + "\n" + targets(tables, batch))
    print(text)
    if options.update_doc:
        update_doc(text)


if __name__ == "__main__":
    main()
