#!/usr/bin/env python3
"""Runs every benchmark of a build and writes bench/RESULTS.md: each figure beside its goal and
its previous value.

    tools/bench.py [BUILD_DIR] [--no-suite] [--quick] [--out FILE]

BUILD_DIR defaults to build/ (built with tools/build.sh). The figures:
  resident size    BRIDGE.COM's resident part and each resident module's code, constants and
                   data, from the linker map (build/dos/BRIDGE.map, ld.lld's format) and
                   the ELF's symbols
  own stack        bench/resident's deepest-path scenarios, the deepest use over the whole
                   emulated test suite (ctest with VPC_STACK_LOG; --no-suite skips it) and the
                   static bound the build computed (build/dos/BRIDGE.stack)
  system           bench/system: host transactions per operation, guest instructions per
                   operation, COPY throughput beside cp (--quick: 4 MiB native instead of 16),
                   and one session on each kernel: the DOS 3.30 and 5.0 models and the real
                   kernels booted from the floppy images HOSTBRIDGE_DOS_IMAGES lists (;-separated)
  host server      bench/host: requests per second beside direct system calls
  serial line      the resident size with BRIDGE -2, a 1 MiB COPY over the window beside the
                   serial line in the virtual PC (bench/system), and in Debian's QEMU on each
                   real kernel over COM2 and over the shared window (BRIDGE -M): the QEMU test
                   that times 1 MiB each way, and the one (left out of the test run) that times
                   a COPY of 1 MiB (tests/qemu; needs HOSTBRIDGE_DOS_IMAGES and qemu-system-i386)
Benchmarks are not tests: they print figures; a figure that misses its goal says so.
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The figures before this work, for the "previous" column.
PREVIOUS = {
    "resident": "25,120 (24,912 before the week's restructuring)",
    "com": "26,059",
    "stack_scenarios": "438",
    "stack_suite": "not measured",
    "stack_bound": "593 (406 without a nested call)",
    "guest_read": "4,854 instructions, 1.185 per byte",
    "guest_write": "4,869 instructions, 1.189 per byte",
    "native_copy": "about 3% of cp (7.1% measured on 4 MiB, 57 µs per transaction)",
    "emulated_copy": "2.6 MB/s, 1.6% of cp",
    "host": "stat at 11-43% of the direct rate",
    # The resident size while the window's segment was a constant (F500h), before BRIDGE -M.
    # The window's segment became a variable with BRIDGE -M: measured then, in the same build
    # with the constant F500h and with the variable (clang), the one thing a single build cannot
    # show again.
    "resident_fixed_window": 21328,
    "resident_variable_window": 21376,
}

# The host file server's share of the direct rate before its directory cache trusted recent
# changes (same benchmark, same machine); a just-changed directory was listed on every request.
HOST_PREVIOUS = {
    "stat_10": "5%", "open_close_10": "29%", "read4096_10": "67%", "write4096_10": "70%", "search_10": "84%",
    "stat_10000": "19%", "open_close_10000": "27%", "read4096_10000": "65%", "write4096_10000": "68%",
    "search_10000": "61%", "stat_fresh": "0.01%", "open_close_fresh": "0.02%", "read4096_fresh": "67%",
    "write4096_fresh": "69%", "search_fresh": "55%",
}


def run(cmd, env=None, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if check and r.returncode not in (0, 1):
        sys.exit(f"bench: {' '.join(map(str, cmd))} failed ({r.returncode}):\n{r.stderr}")
    return r


def map_sizes(map_file, elf):
    """Bytes of code, constants and data kept resident (below data_end), by the source that
    defines each symbol. The sections' bounds come from the linker map (ld.lld's format), the
    symbols and their sources from the ELF's debug information (nm -l): with link-time
    optimisation the link sees one module, so a function inlined elsewhere counts where it ended
    up. Bytes no symbol covers (merged texts, alignment) form a row of their own."""
    text = Path(map_file).read_text()
    row_re = r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+ "
    data_end = int(re.search(row_re + r"\s*data_end = \.$", text, re.M).group(1), 16)
    kinds = {".text": "code", ".rodata": "constants", ".data": "data"}
    bounds = [(int(m.group(1), 16), int(m.group(1), 16) + int(m.group(2), 16), kinds[m.group(3)])
              for m in re.finditer(row_re + r"(\.\w+)$", text, re.M) if m.group(3) in kinds]
    out = run(["nm", "-S", "-l", "--defined-only", elf]).stdout
    sizes, seen = {}, set()
    covered = {k: 0 for k in kinds.values()}
    for line in out.splitlines():
        f = line.split("\t")
        head = f[0].split()
        if len(head) != 4:
            continue
        addr, size = int(head[0], 16), int(head[1], 16)
        kind = next((k for lo, hi, k in bounds if lo <= addr < hi), None)
        if not kind or not size or addr >= data_end or addr in seen:
            continue
        seen.add(addr)                         # folded functions share their bytes
        src = f[1].rsplit(":", 1)[0] if len(f) > 1 else "(no source)"
        src = os.path.relpath(src, ROOT) if src.startswith("/") else src
        row = sizes.setdefault(src, {"code": 0, "constants": 0, "data": 0})
        row[kind] += size
        covered[kind] += size
    rest = {k: sum(min(hi, data_end) - lo for lo, hi, kk in bounds if kk == k) - covered[k]
            for k in covered}
    if any(rest.values()):
        sizes["(no symbol: assembly, merged texts, alignment)"] = rest
    return sizes, data_end


def stack_file(path):
    vals = {}
    for line in Path(path).read_text().splitlines():
        k, _, v = line.partition(" ")
        vals[k] = v
    return vals


def suite_stack(build):
    """The deepest own-stack use any emulated test left behind, and which test."""
    with tempfile.NamedTemporaryFile(prefix="stack-", suffix=".log", delete=False) as f:
        log = f.name
    env = dict(os.environ, VPC_STACK_LOG=log)
    r = run(["ctest", "--test-dir", str(build), "-j4", "-E", "^host\\.fuzz"], env=env, check=False)
    rows = []
    for line in Path(log).read_text().splitlines():
        use, _, test = line.partition(" ")
        rows.append((int(use), test))
    os.unlink(log)
    # The overrun test breaks the stack's fill on purpose; the benchmark's own scenarios
    # (bench.Stack) are reported beside, not in, the suite's figure.
    measured = [r for r in rows if "StackOverrun" not in r[1] and not r[1].startswith("Stack.")]
    tests = len({t for _, t in measured})
    deepest = max(measured) if measured else (-1, "-")
    return deepest, tests, r.returncode


def qemu_figures(build):
    """Runs the QEMU tests that time each host link (COM2 and the shared window) on each kernel;
    their figures by kernel and link."""
    tests = build / "tests/qemu/qemu_tests"
    if not tests.exists() or not os.environ.get("HOSTBRIDGE_DOS_IMAGES"):
        return {}
    for link in ("serial", "window"):
        for old in (build / "tests/qemu").glob(f"{link}-*.txt"):
            old.unlink()
    run([tests, "--gtest_also_run_disabled_tests",
         "--gtest_filter=Kernels/QemuEmulated.DemoSessionAndOneMiBEachWay/*:Kernels/QemuEmulated.DISABLED_CopyOfOneMiBTimed/*"],
        check=False)
    out = {}
    for link in ("serial", "window"):
        for f in sorted((build / "tests/qemu").glob(f"{link}-*.txt")):
            pairs = [l.split(" ", 1) for l in f.read_text().splitlines()]
            kernel = next((v for k, v in pairs if k == "kernel"), f.stem)
            row = out.setdefault(kernel, {}).setdefault(link, {})
            row.update({k: int(v) for k, v in pairs if k != "kernel"})
    return {k: links for k, links in out.items() if all(len(f) == 3 for f in links.values())}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = [a for a in sys.argv[1:] if a.startswith("--")]
    build = Path(args[0] if args else ROOT / "build").resolve()
    out = ROOT / "bench" / "RESULTS.md"
    if "--out" in opts:
        out = Path(sys.argv[sys.argv.index("--out") + 1])
    dos = build / "dos"
    lines = []
    p = lines.append

    # ---- resident size and stack ----
    rb = run([build / "bench/resident/resident_bench"]).stdout
    resident = int(re.search(r"resident size: (\d+)", rb).group(1))
    serial = re.search(r"resident size with the serial line \(BRIDGE -2\): (-?\d+)", rb)
    serial = int(serial.group(1)) if serial else -1
    pci = re.search(r"resident size with the PCI window \(BRIDGE -M\): (-?\d+)", rb)
    pci = int(pci.group(1)) if pci else -1
    lfn = re.search(r"resident size with long names \(BRIDGE -L\): (-?\d+)", rb)
    lfn = int(lfn.group(1)) if lfn else -1
    com = (dos / "BRIDGE.COM").stat().st_size
    scenarios = [(m.group(1).strip(), int(m.group(2))) for m in re.finditer(r"^(.{58}) +(\d+)$", rb, re.M)]
    deepest_scenario = max(scenarios, key=lambda s: s[1])
    bound = stack_file(dos / "BRIDGE.stack")
    sizes, data_end = map_sizes(dos / "BRIDGE.map", build / "dos-obj/bridge/BRIDGE.COM.elf")
    suite = suite_stack(build) if "--no-suite" not in opts else None

    # ---- system and host ----
    sb_cmd = [build / "bench/system/system_bench"] + (["--quick"] if "--quick" in opts else [])
    sb = run(sb_cmd)
    system = sb.stdout
    hb_path = build / "bench/host/host_bench"
    host = run([hb_path, "--benchmark_min_time=0.5"]).stdout if hb_path.exists() else ""
    host_rows = re.findall(r"^(\w+) +(\d+) +(\d+) +[0-9.]+x$", host, re.M)
    qemu = qemu_figures(build)

    def figure(pattern, text=system):
        m = re.search(pattern, text, re.M)
        return m.groups() if m else None

    read = figure(r"^\| 4 KiB read \| (\d+) \| ([0-9.]+) \|")
    write = figure(r"^\| 4 KiB write \| (\d+) \| ([0-9.]+) \|")
    native = figure(r"^\| native \| (\d+) MiB \| ([0-9.]+) MB/s \| ([0-9.]+) MB/s \| ([0-9.]+)% \| ([0-9.]+) µs")
    emulated = figure(r"^\| emulated \| (\d+) MiB \| ([0-9.]+) MB/s \| ([0-9.]+) MB/s \| ([0-9.]+)% \| ([0-9.]+) µs")
    exact = "**differs**" not in system

    def met(ok):
        return "met" if ok else "**not met**"

    p("# Benchmark results")
    p("")
    p("Written by `tools/bench.py` (`cmake --build build --target bench`) from the benchmarks of one")
    p("build; every figure beside its goal and its value before this work. Benchmarks print")
    p("figures; only the transaction counts and the 512-byte stack limit are also asserted, by the")
    p("tests `bench.*`. Timings are of the machine that ran them, in one run.")
    p("")
    p("## Summary")
    p("")
    p("| figure | goal | previous | now | |")
    p("|---|---|---|---|---|")
    p(f"| resident size of BRIDGE.COM (bytes) | bar ≤ 21,504 (21 KiB); goal ≤ 16,384 | {PREVIOUS['resident']} "
      f"| {resident:,} | bar {met(resident <= 21504)}, goal {met(resident <= 16384)} |")
    p(f"| BRIDGE.COM file (bytes) | | {PREVIOUS['com']} | {com:,} | |")
    p(f"| own stack, deepest scenario (bytes of 752) | ≤ 512 | {PREVIOUS['stack_scenarios']} "
      f"| {deepest_scenario[1]} | {met(deepest_scenario[1] <= 512)} |")
    if suite:
        (use, test), tests, _ = suite
        p(f"| own stack, deepest over the emulated suite | ≤ 512 | {PREVIOUS['stack_suite']} | {use} "
          f"(`{test}`, of {tests} tests that install BRIDGE.COM) | {met(use <= 512)} |")
    p(f"| own stack, static bound | 688 (64 bytes left) | {PREVIOUS['stack_bound']} "
      f"| {bound.get('bound')} ({bound.get('unnested')} without a nested call) | {met(int(bound.get('bound', 999)) <= 688)} |")
    p(f"| host transactions per operation | as prescribed | (not counted) | "
      f"{'all as prescribed' if exact else 'some differ'} | {met(exact)} |")
    if read and write:
        p(f"| guest instructions, 4 KiB read | < 0.5 per byte | {PREVIOUS['guest_read']} "
          f"| {int(read[0]):,}, {read[1]} per byte | {met(float(read[1]) < 0.5)} |")
        p(f"| guest instructions, 4 KiB write | < 0.5 per byte | {PREVIOUS['guest_write']} "
          f"| {int(write[0]):,}, {write[1]} per byte | {met(float(write[1]) < 0.5)} |")
    if native:
        p(f"| native COPY D: to D: ({native[0]} MiB) | ≥ 25% of cp | {PREVIOUS['native_copy']} "
          f"| {native[1]} MB/s, {native[3]}% of cp ({native[2]} MB/s), {native[4]} µs per transaction "
          f"| {met(float(native[3]) >= 25)} |")
    if emulated:
        p(f"| emulated COPY D: to D: ({emulated[0]} MiB) | (characterises the test bed) | {PREVIOUS['emulated_copy']} "
          f"| {emulated[1]} MB/s, {emulated[3]}% of cp, {emulated[4]} µs per transaction | |")
    if serial > 0:
        p(f"| resident size with the serial line (BRIDGE -2) | ≤ 1,024 more than with the window | (no serial line) "
          f"| {serial:,}, {serial - resident:,} more | {met(serial - resident <= 1024)} |")
    if pci > 0:
        cost = PREVIOUS["resident_variable_window"] - PREVIOUS["resident_fixed_window"]
        p(f"| resident size with the PCI window (BRIDGE -M) | ≤ 64 more than the window's at a fixed F500h "
          f"| (no PCI window) | {pci:,}, {pci - resident:,} more than without -M; the variable segment "
          f"{cost} bytes (measured when it came) | {met(pci - resident + cost <= 64)} |")
    if lfn > 0:
        p(f"| resident size with long names (BRIDGE -L) | ≤ 3,072 more than with the window | (no long names) "
          f"| {lfn:,}, {lfn - resident:,} more | {met(lfn - resident <= 3072)} |")
    for kernel, links in qemu.items():
        serial_copy, window = links.get("serial", {}).get("copy_bytes_per_second"), links.get("window")
        if serial_copy:
            p(f"| COPY D: to D: of 1 MiB over COM2 in QEMU, {kernel} | (characterises the line) | (no serial line) "
              f"| {serial_copy / 1024:.0f} KiB/s | |")
        if window:
            copy, down = window["copy_bytes_per_second"], window["host_to_dos_bytes_per_second"]
            times = f", {copy / serial_copy:.0f} times COM2's" if serial_copy else ""
            bar = f"bar {met(serial_copy and copy >= 30 * serial_copy)}, " if serial_copy else ""
            p(f"| COPY D: to D: of 1 MiB over the window in QEMU, {kernel} | bar ≥ 30 times COM2's; goal ≥ 16 MB/s "
              f"| (no window in QEMU) | {copy / 1e6:.1f} MB/s{times} | {bar}goal {met(copy >= 16e6)} |")
            p(f"| 1 MiB host to DOS over the window in QEMU, {kernel} | ≥ 29 MiB/s (a quarter of 116 MiB/s) "
              f"| (no window in QEMU) | {down / 1048576:.1f} MiB/s | {met(down >= 29 * 1048576)} |")
    if host_rows:
        worst = min(100 * int(sv) / int(d) for _, sv, d in host_rows)
        p(f"| host file server beside direct calls | ≥ 50% of the direct rate | {PREVIOUS['host']} "
          f"| {worst:.0f}% at worst (see 6) | {met(worst >= 50)} |")
    p("")

    p("## 1. Resident size")
    p("")
    p(f"BRIDGE.COM is {com:,} bytes; DOS keeps {resident:,} of its bytes resident (PSP included; the")
    p(f"resident image ends at offset {data_end:#06x}, the installation code after it is given back).")
    if serial > 0:
        p(f"With a COM port for its transport (BRIDGE -2) the serial line's code and data after it stay")
        p(f"too: {serial:,} bytes resident, {serial - resident:,} more.")
    if pci > 0:
        p(f"With the window in a PCI device's memory (BRIDGE -M) {pci:,} bytes: its PCI code is given")
        p(f"back with the installation's. The window's segment, a variable since -M, cost every build")
        p(f"{PREVIOUS['resident_variable_window'] - PREVIOUS['resident_fixed_window']} bytes over the constant F500h's "
          f"(clang, measured when it came: {PREVIOUS['resident_fixed_window']:,} and "
          f"{PREVIOUS['resident_variable_window']:,}).")
    if lfn > 0:
        p("With long names (BRIDGE -L) the INT 21h entry and the long-name functions after the serial line")
        p(f"stay, and with them the serial line's code: {lfn:,} bytes resident, {lfn - resident:,} more.")
    p("Each source's resident bytes, by the symbols it defines (`build/dos/BRIDGE.map` for the")
    p("sections, the ELF's debug information for the sources; a function inlined into another")
    p("counts where it was inlined):")
    p("")
    p("| module | code | constants | data |")
    p("|---|---|---|---|")
    total = {"code": 0, "constants": 0, "data": 0}
    for mod, row in sorted(sizes.items(), key=lambda kv: -sum(kv[1].values())):
        p(f"| {mod} | {row['code']:,} | {row['constants']:,} | {row['data']:,} |")
        for k in total:
            total[k] += row[k]
    p(f"| **all** | **{total['code']:,}** | **{total['constants']:,}** | **{total['data']:,}** |")
    p("")

    p("## 2. Own stack")
    p("")
    p("The fixed scenarios of `bench/resident` (each on a freshly booted machine; `bench.Stack.*`")
    p("asserts at most 512 bytes for every one of them, which leaves a real BIOS 240 bytes):")
    p("")
    p("```")
    p(rb.strip())
    p("```")
    p("")
    if suite:
        (use, test), tests, rc = suite
        p(f"Over the whole test suite (ctest, VPC_STACK_LOG): the deepest use any emulated test left is")
        p(f"{use} bytes, in `{test}` ({tests} tests installed BRIDGE.COM; the test that breaks the")
        p("stack's fill on purpose to provoke the overrun shutdown, and the scenarios above, are left out).")
        p("")
    p(f"The static bound (`tools/stack_bound.py`): {bound.get('bound')} bytes; deepest path:")
    p("")
    p("```")
    p(bound.get("path", ""))
    p("```")
    p("")

    p("## 3-5. The system: transactions, guest cost, throughput")
    p(system.rstrip())
    p("")
    p("## 5a. The host links in QEMU")
    p("")
    if qemu:
        p("BRIDGE on a real kernel booted in Debian's qemu-system-i386 (TCG), over its COM2 on a Unix")
        p("socket to hostbridge-serve (BRIDGE -2), and over the shared window: an ivshmem-plain device on")
        p("the daemon's memory file, moved below 1 MiB by BRIDGE -M, with an isa-debugcon doorbell (the")
        p("tests `qemu.Kernels/QemuEmulated.DemoSessionAndOneMiBEachWay/*_serial` and `*_window` and, for")
        p("the benchmark only, `DISABLED_CopyOfOneMiBTimed`, in one run): 1 MiB written by a DOS program,")
        p("1 MiB read back and checked by it (the time of its DOS calls alone), and a COPY of 1 MiB from")
        p("D: to D:, each timed by the guest's clock (the BIOS tick count and the PIT's count).")
        p("QEMU does not pace a socket-backed UART at its baud rate; at a real 115,200 baud a COPY (every")
        p("byte across the line twice) would take about 190 s.")
        p("")
        p("| kernel | link | DOS to host | host to DOS | COPY D: to D: |")
        p("|---|---|---|---|---|")
        for kernel, links in qemu.items():
            for link, f in sorted(links.items()):
                p(f"| {kernel} | {'COM2' if link == 'serial' else 'window'} | "
                  f"{f['dos_to_host_bytes_per_second'] / 1024:,.0f} KiB/s | "
                  f"{f['host_to_dos_bytes_per_second'] / 1024:,.0f} KiB/s | {f['copy_bytes_per_second'] / 1024:,.0f} KiB/s |")
    else:
        p("(not measured: no DOS image in HOSTBRIDGE_DOS_IMAGES, or the QEMU tests not built)")
    p("")
    p("## 6. Host file server")
    p("")
    p("Requests per second through the server beside direct system calls (`bench/host`), in a")
    p("directory of 10 entries, of 10,000, and of 10,000 changed just before each run (`fresh`):")
    p("")
    p("| work | server req/s | direct ops/s | server / direct | previous | goal ≥ 50% |")
    p("|---|---|---|---|---|---|")
    for work, server, direct in host_rows:
        pct = 100 * int(server) / int(direct)
        p(f"| {work} | {int(server):,} | {int(direct):,} | {pct:.0f}% | {HOST_PREVIOUS.get(work, '')} | {met(pct >= 50)} |")
    if not host_rows:
        p("(host_bench not built)")
    out.write_text("\n".join(lines) + "\n")
    print(f"bench: wrote {out}")


if __name__ == "__main__":
    main()
