#!/usr/bin/env python3
"""Prints the figures of bench/README.md from the JSON reports bench/run.sh
leaves in a folder: min / median / max of each counter over the rounds."""
import glob
import json
import os
import platform
import statistics
import sys

folder, rounds, commit = sys.argv[1], sys.argv[2], sys.argv[3]

# (program, benchmark name as reported, counter or "time", figure, goal or yardstick)
ROWS = [
    ("bench_saves", "BM_SavesAtOnce/150/iterations:1", "ratio_median",
     "150 doors saving at once / the same saves one after another", "<= 1.5x"),
    ("bench_saves", "BM_SavesAtOnce/150/iterations:1", "at_once_ms_per_door",
     "the same, ms per door at once, 150 doors", "flat per door"),
    ("bench_saves", "BM_SavesAtOnce/50/iterations:1", "at_once_ms_per_door",
     "the same, ms per door at once, 50 doors", "flat per door"),
    ("bench_saves", "BM_SavesAtOnce/150/iterations:1", "in_turn_ms_per_door",
     "ms per door in turn, 150 doors", ""),
    ("bench_line_idle", "StartToScreen/iterations:1/manual_time", "ratio",
     "start to the whole main screen / one_write (the same bytes in one write)", "<= 1.4x"),
    ("bench_line_idle", "StartToScreen/iterations:1/manual_time", "door_ms",
     "start to the whole main screen, ms", ""),
    ("bench_line_idle", "StartToScreen/iterations:1/manual_time", "one_write_ms",
     "one_write, ms", ""),
    ("bench_line_idle", "StartToScreen/iterations:1/manual_time", "door_cpu_ms",
     "door CPU up to its menu, ms", ""),
    ("bench_line_idle", "SessionSyscalls/iterations:1", "syscalls",
     "system calls of a session, exec to the menu and its end", "<= 100"),
    ("bench_line_idle", "MainScreenWrites/iterations:1", "writes",
     "writes carrying the main screen", "1"),
    ("bench_line_idle", "MainScreenWrites/iterations:1", "bytes",
     "bytes of the main screen", ""),
    ("bench_line_idle", "TcpSegments/0/iterations:1", "segments",
     "TCP data segments of the main screen, tcp:", "1"),
    ("bench_line_idle", "TcpSegments/1/iterations:1", "segments",
     "TCP data segments of the main screen, inherited fd:3", "1"),
    ("bench_line_idle", "ClockReads/iterations:1", "clock_reads",
     "clock reads from exec to the menu", ""),
    ("bench_line_idle", "KeyAnswer/0/iterations:1/manual_time", "echo_median_us",
     "key to its echo, median, us", "floor below"),
    ("bench_line_idle", "KeyAnswer/1/iterations:1/manual_time", "echo_median_us",
     "floor: one_write --echo, median, us", ""),
    ("bench_line_idle", "KeyAnswer/0/iterations:1/manual_time", "echo_p99_us",
     "key to its echo, p99, us", "floor below"),
    ("bench_line_idle", "KeyAnswer/1/iterations:1/manual_time", "echo_p99_us",
     "floor: one_write --echo, p99, us", ""),
    ("bench_line_idle", "MemoryPerDoor/200/iterations:1", "pss_kB_per_door",
     "PSS per door, 200 doors at their menus, kB", "<= 200"),
    ("bench_line_idle", "MemoryPerDoor/200/iterations:1", "private_kB_per_door",
     "private memory per door, kB", ""),
    ("bench_line_idle", "MemoryPerDoor/200/iterations:1", "rss_kB_per_door",
     "RSS per door, kB", ""),
    ("bench_line_idle", "IdleDoors/50/iterations:1/manual_time", "cpu_percent_before",
     "50 idle doors, % of one core, before the release", ""),
    ("bench_line_idle", "IdleDoors/50/iterations:1/manual_time", "cpu_percent_after",
     "50 idle doors, % of one core, after the release", ""),
    ("bench_line_idle", "IdleDoors/50/iterations:1/manual_time", "wakes_per_s_before",
     "wake-ups per second of one idle door, before the release", ""),
    ("bench_line_idle", "IdleDoors/50/iterations:1/manual_time", "wakes_per_s_after",
     "wake-ups per second of one idle door, after the release", ""),
    ("bench_emu", "BM_RatioToLibVterm/0/min_time:2.000", "x_libvterm",
     "emulator / libvterm, plain", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/1/min_time:2.000", "x_libvterm",
     "emulator / libvterm, colour", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/2/min_time:2.000", "x_libvterm",
     "emulator / libvterm, cursor", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/3/min_time:2.000", "x_libvterm",
     "emulator / libvterm, art", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/4/min_time:2.000", "x_libvterm",
     "emulator / libvterm, the art corpus, all files in turn", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/5/min_time:2.000", "x_libvterm",
     "emulator / libvterm, animation.ans", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/6/min_time:2.000", "x_libvterm",
     "emulator / libvterm, every_cell.ans", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/7/min_time:2.000", "x_libvterm",
     "emulator / libvterm, gradient.ans", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/8/min_time:2.000", "x_libvterm",
     "emulator / libvterm, logo.ans", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/9/min_time:2.000", "x_libvterm",
     "emulator / libvterm, sparse.ans", ">= 4x"),
    ("bench_emu", "BM_RatioToLibVterm/10/min_time:2.000", "x_libvterm",
     "emulator / libvterm, text_boxes.ans", ">= 4x"),
    ("bench_emu", "BM_ByteByByteRatioToLibVterm/0/min_time:2.000", "x_libvterm",
     "emulator byte by byte (the door's Print) / libvterm, plain", ""),
    ("bench_emu", "BM_ByteByByteRatioToLibVterm/1/min_time:2.000", "x_libvterm",
     "emulator byte by byte (the door's Print) / libvterm, colour", ""),
    ("bench_emu", "BM_ByteByByteRatioToLibVterm/2/min_time:2.000", "x_libvterm",
     "emulator byte by byte (the door's Print) / libvterm, cursor", ""),
    ("bench_emu", "BM_ByteByByteRatioToLibVterm/3/min_time:2.000", "x_libvterm",
     "emulator byte by byte (the door's Print) / libvterm, art", ""),
    ("bench_emu", "BM_ByteByByteRatioToLibVterm/4/min_time:2.000", "x_libvterm",
     "emulator byte by byte (the door's Print) / libvterm, the art corpus, all files in turn", ""),
    ("bench_echomail", "FirstScreen/iterations:1/manual_time", "ratio",
     "echomail: first screen, 10,000 messages / plain board", "<= 1.2x"),
    ("bench_echomail", "Save/iterations:1/manual_time", "ratio",
     "echomail: save, 10,000 messages / plain board", "<= 2x"),
    ("bench_echomail", "BM_LoadWithArrivals/5/1", "time",
     "echomail: LoadWall with 5 new messages", ""),
    ("bench_echomail", "BM_LoadWithArrivals/3000/1", "time",
     "echomail: LoadWall with a flood of 3,000", "< 100 ms"),
    ("bench_echomail", "BM_LoadWithArrivals/3000/0", "time",
     "echomail: LoadWall, 3,000 messages, nothing new", ""),
    ("bench_wall_file", "BM_LoadWall/0", "time", "LoadWall, a saved wall of 40 lines", ""),
    ("bench_wall_file", "BM_LoadWall/1", "time",
     "LoadWall, a sparse 32 GB wall", "within 1 ms of the saved one"),
    ("bench_spy", "PublishCost/iterations:1/manual_time", "extra_cpu_percent",
     "spy: a door's CPU with the spy over without, points of a core", ""),
    ("bench_spy", "PublishCost/iterations:1/manual_time", "us_per_publication",
     "spy: CPU per publication, us", ""),
    ("bench_spy", "SpyNodes/50/iterations:1/manual_time", "spy_cpu_percent",
     "spy: % of a core, 50 nodes at 100 screens/s", ""),
    ("bench_spy", "SpyNodes/200/iterations:1/manual_time", "spy_cpu_percent",
     "spy: % of a core, 200 nodes", ""),
    ("bench_spy", "SpyNodes/400/iterations:1/manual_time", "spy_cpu_percent",
     "spy: % of a core, 400 nodes", ""),
    ("bench_spy", "SpyNodes/400/iterations:1/manual_time", "screens_per_node_per_s",
     "spy: screens per node per second reaching the page, 400 nodes", "30 at most"),
    ("bench_spy", "PageCpu/0/iterations:1/manual_time", "page_cpu_percent",
     "spy page in Chromium, 50 nodes at rest, % of a core", ""),
    ("bench_spy", "PageCpu/2/iterations:1/manual_time", "page_cpu_percent",
     "spy page, 50 nodes changing twice a second, % of a core", ""),
    ("bench_door", "BM_PrintLine", "time", "door: PrintLine", ""),
    ("bench_door", "BM_ColouredCell", "time", "door: one coloured cell", ""),
    ("bench_door", "BM_CheckSession", "time", "door: one idle pass of the key wait", ""),
    ("bench_console", "BM_ConsoleWriteByte", "time", "console: one byte", ""),
    ("bench_console", "BM_ConsoleGlyphs", "time", "console: glyphs", ""),
]

runs = {}
context = {}
for path in glob.glob(os.path.join(folder, "*.json")):
    program = os.path.basename(path)[:-5]
    try:
        with open(path) as f:
            report = json.load(f)
    except (OSError, ValueError):
        continue
    context = report.get("context", context)
    for b in report.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault((program, b["run_name"]), []).append(b)


def shown(x):
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


cpu = platform.processor() or platform.machine()
try:
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
except OSError:
    pass
load = os.getloadavg()
print(f"Commit `{commit}`, {os.cpu_count()} CPUs ({cpu}), load average "
      f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} at the end, {rounds} rounds of each:")
print()
print("| figure | min / median / max | goal or yardstick |")
print("|---|---|---|")
for program, name, counter, figure, goal in ROWS:
    found = runs.get((program, name), [])
    if counter == "time":
        values = [b["real_time"] for b in found]
        unit = " " + found[0]["time_unit"] if found else ""
    else:
        values = [b[counter] for b in found if counter in b]
        unit = ""
    if not values:
        continue  # not measured here: left out
    v = sorted(values)
    med = statistics.median(v)
    print(f"| {figure} | {shown(v[0])} / {shown(med)} / {shown(v[-1])}{unit} | {goal} |")
