#!/usr/bin/env python3
"""The whole-job bench: vexo-indexer --headless on demo data at several sizes
(without the pack, with it, and on old-structure data that the run upgrades),
each phase timed, against the floor, a durable copy of the same directory
(`cp -r --reflink=never DATA COPY && sync`, the median of three taken in the
same sitting), and vexo-table dump against pxlib on the largest table. Run
through scripts/bench.sh, which builds what it needs first.

The run reports its phases itself (VEXO_PHASE_TIMES=1 makes it print
"vexo-phase NAME SECONDS" on standard error); peak memory is each process's
maximum resident set (/usr/bin/time). After a run its tables are checked:
every one verifies, and its dump (with --pack also what pxlib reads) is the
one recorded the first time the bench ran on that data (bench reference
files beside the data; --new-reference records them again)."""
import argparse
import csv
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

# The size that stands for the format's largest table: the largest big
# table at 65535 blocks of 32 KB, the other big tables at LIMIT_OTHERS records.
LIMIT = 0
LIMIT_OTHERS = 100_000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "9573"
PHASES = ["backup", "sweep", "upgrade", "rebuild", "pack", "stamp"]
RUNS = [("run", False, "data"), ("pack", True, "data"), ("old", False, "old")]
RUN_TITLES = {"run": "run without --pack", "pack": "run with --pack", "old": "run on old-structure data"}


LAST_CPU = [None]


def timed(cmd, env=None, stdout=subprocess.DEVNULL, pin=None):
    """Runs `cmd`; returns (status, seconds, peak MiB, stderr), the peak taken
    by /usr/bin/time so that every command has its own; the processor
    seconds it used (user and system) are left in LAST_CPU[0]."""
    tv = (["taskset", "-c", pin] if pin else []) + ["/usr/bin/time", "-f", "VEXO_MAXRSS %M %U %S"] + cmd
    t0 = time.monotonic()
    p = subprocess.run(tv, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True)
    secs = time.monotonic() - t0
    peak = None
    rest = []
    for line in p.stderr.splitlines():
        if line.startswith("VEXO_MAXRSS "):
            parts = line.split()
            peak = int(parts[1]) / 1024.0
            LAST_CPU[0] = float(parts[2]) + float(parts[3])
        else:
            rest.append(line)
    return p.returncode, secs, peak, "\n".join(rest)


def sh(cmd, pin=None):
    rc, secs, _, err = timed(["sh", "-c", cmd], pin=pin)
    if rc != 0:
        sys.exit(f"{cmd} failed: {err}")
    return secs


def warm(table):
    """Reads the table's files (its .DB and .MB) once, untimed."""
    stem, _ = os.path.splitext(table)
    for ext in (".DB", ".db", ".MB", ".mb"):
        path = stem + ext
        if os.path.exists(path):
            with open(path, "rb") as f:
                while f.read(1 << 20):
                    pass


def floor(src, dst, pin):
    """The durable copy: cp -r and then sync, timed together."""
    if os.path.exists(dst):
        shutil.rmtree(dst)
    sh("sync")
    return sh(f"cp -r --reflink=never '{src}' '{dst}' && sync", pin)


def fresh_copy(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
        subprocess.run(["sync"], check=True)
    subprocess.run(["cp", "-r", "--reflink=never", src, dst], check=True)
    # What the copy left to write is not charged to the run that follows.
    subprocess.run(["sync"], check=True)


def du_bytes(d):
    return sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d))


def make_data(build, d, n, old):
    """Demo data of `n` records a big table (LIMIT: the largest table at the
    format's size limit, the others at LIMIT_OTHERS records)."""
    if os.path.isdir(d) and os.path.exists(d + ".done"):
        return
    if os.path.exists(d):
        shutil.rmtree(d)
    cfg = d + ".cfg"
    os.makedirs(cfg, exist_ok=True)
    env = dict(os.environ, VEXO_CONFIG_DIR=cfg)
    cmd = [os.path.join(build, "tools/vexo-demo-data"), d, "--records", str(LIMIT_OTHERS if n == LIMIT else n),
           "--with-deleted"] + (["--at-size-limit"] if n == LIMIT else [])
    if old:
        cmd.append("--old-structure")
    print(f"  making {'old-structure ' if old else ''}demo data, {n} records: {d}", flush=True)
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    open(d + ".done", "w").close()


def headless(build, work, data, pack, pin):
    """One whole run of vexo-indexer --headless over `data`, configured in `work`:
    (seconds, peak MiB, {phase: seconds})."""
    cfg = os.path.join(work, "config")
    home = os.path.join(work, "home")
    c = os.path.join(work, "c")
    for p in (cfg, home):
        os.makedirs(p, exist_ok=True)
    if os.path.exists(c):
        shutil.rmtree(c)
        # The disk is told of the freed blocks (the file system discards
        # them) before the run, as the floor's copy is, not during it.
        subprocess.run(["sync"], check=True)
    os.makedirs(c)
    with open(os.path.join(cfg, "settings.ini"), "w") as f:
        f.write(f"[Drives]\nC={c}\n\n[Settings]\nTablePassword={PASSWORD}\n")
    os.chmod(os.path.join(cfg, "settings.ini"), 0o600)
    with open(os.path.join(cfg, "engine.cfg"), "w") as f:
        f.write(f"[Tamber4db]\nPATH={data}\nDEFAULT DRIVER=PARADOX\n")
    env = dict(os.environ, VEXO_CONFIG_DIR=cfg, XDG_DATA_HOME=home, XDG_CONFIG_HOME=cfg,
               QT_QPA_PLATFORM="offscreen", VEXO_PHASE_TIMES="1")
    cmd = [os.path.join(build, "gui/vexo-indexer"), "--headless"] + (["--pack"] if pack else [])
    rc, secs, peak, err = timed(cmd, env=env, pin=pin)
    phases = {"cpu": LAST_CPU[0]}
    other = []
    for line in err.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "vexo-phase":
            phases[parts[1]] = phases.get(parts[1], 0.0) + float(parts[2])
        else:
            other.append(line)
    if rc != 0:
        print(f"  vexo-indexer{' --pack' if pack else ''} on {data} exited {rc}: "
              f"{' / '.join(other)[:400]}", file=sys.stderr)
    shutil.rmtree(c)
    return secs, peak, phases


def tables_of(d):
    dbs = [f for f in os.listdir(d) if f.lower().endswith(".db")]
    dbs.sort(key=lambda f: (-os.path.getsize(os.path.join(d, f)), f))
    return dbs


def digest(cmd):
    """sha256 of what `cmd` writes, and its exit status."""
    h = hashlib.sha256()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
        h.update(chunk)
    return p.wait(), h.hexdigest()


def check_tables(build, d, with_pxlib, ref_path, new_reference):
    """Every table verifies; its dumps match the recorded reference (written
    when there is none). Returns the number of faults found."""
    vt = os.path.join(build, "tools/vexo-table")
    got = {}
    faults = 0
    for t in tables_of(d):
        p = os.path.join(d, t)
        rc = subprocess.run([vt, "verify", "--password", PASSWORD, p], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
        if rc.returncode != 0:
            print(f"  CHECK: {t} does not verify: {rc.stderr.strip()[:300]}", file=sys.stderr)
            faults += 1
        rc, h = digest([vt, "dump", "--password", PASSWORD, p])
        got[t + " dump"] = h if rc == 0 else f"exit {rc}"
        if with_pxlib:
            rc, h = digest([os.path.join(build, "tests/oracle/pxdump"), p])
            got[t + " pxlib"] = h if rc == 0 else f"exit {rc}"
    if new_reference or not os.path.exists(ref_path):
        with open(ref_path, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
        print(f"  reference recorded: {ref_path}")
        return faults
    with open(ref_path) as f:
        ref = json.load(f)
    for k, v in sorted(got.items()):
        if ref.get(k) != v:
            print(f"  CHECK: {k} differs from the reference ({ref_path})", file=sys.stderr)
            faults += 1
    return faults


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def bench_scale(args, n):
    base = os.path.join(args.data, size_dir(n))
    os.makedirs(base, exist_ok=True)
    runs = [r for r in RUNS if n != LIMIT or r[0] in args.limit_runs.split(",")]
    sources = {"data": os.path.join(base, "data"), "old": os.path.join(base, "old")}
    make_data(args.build, sources["data"], n, old=False)
    if any(src == "old" for _, _, src in runs):
        make_data(args.build, sources["old"], n, old=True)
    work = os.path.join(base, "work")
    copy = os.path.join(base, "copy")
    os.makedirs(work, exist_ok=True)
    samples = {}

    def add(key, v):
        if v is not None:
            samples.setdefault(key, []).append(v)

    largest = tables_of(sources["data"])[0]
    reps = args.reps if 0 < n < 1_000_000 else args.big_reps
    faults = 0
    # The floor is taken among the runs, one before each repetition (and at
    # least three in all), so that it meets the disk and the cache in the
    # state the runs meet them in, not only fresh at the start.
    for i in range(max(0, 3 - reps)):
        add("floor_cp_s", floor(sources["data"], copy, args.pin))
    for r in range(reps):
        print(f"  {size_name(n)} repetition {r + 1}/{reps}", flush=True)
        add("floor_cp_s", floor(sources["data"], copy, args.pin))
        for key, pack, src in runs:
            fresh_copy(sources[src], copy)
            secs, peak, ph = headless(args.build, work, copy, pack, args.pin)
            add(f"{key}_s", secs)
            add(f"{key}_mib", peak)
            if ph.get("cpu") is not None and secs > 0:
                add(f"{key}_cpu", 100.0 * ph["cpu"] / secs)
            # The run's backup is a durable copy too, written past the cache:
            # the floor when it is faster than cp and sync.
            add("floor_backup_s", ph.get("backup"))
            for name in PHASES:
                add(f"{key}_{name}_s", ph.get(name))
            if r == 0 and not args.no_check:
                faults += check_tables(args.build, copy, pack, os.path.join(base, f"reference-{key}.json"),
                                       args.new_reference)
        t = os.path.join(sources["data"], largest)
        # Both readers meet the table in the system's cache: the runs before
        # them may have pushed it out, and the first to read it would bring
        # it back for the second.
        warm(t)
        rc, s, p, err = timed([os.path.join(args.build, "tools/vexo-table"), "dump", "--password", PASSWORD, t],
                              pin=args.pin)
        if rc != 0:
            print(f"  vexo-table dump {t}: {err.strip()[:200]}", file=sys.stderr)
        add("dump_s", s)
        add("dump_mib", p)
        rc, s, p, err = timed([os.path.join(args.build, "tests/oracle/pxdump"), t], pin=args.pin)
        add("pxlib_s", s)
        add("pxlib_mib", p)
    shutil.rmtree(copy, ignore_errors=True)
    row = {"records": n, "bytes": du_bytes(sources["data"]), "reps": reps, "faults": faults,
           "largest": largest}
    for k, v in samples.items():
        row[k] = median(v)
    # The floor is the best of the sitting: the fastest durable copy, cp and
    # sync or the run's own backup phase.
    row["floor_cp_s"] = min(samples["floor_cp_s"])
    if samples.get("floor_backup_s"):
        row["floor_backup_s"] = min(samples["floor_backup_s"])
    f = row["floor_s"] = min(row["floor_cp_s"], row.get("floor_backup_s") or row["floor_cp_s"])
    if n == LIMIT:
        row["largest_bytes"] = os.path.getsize(os.path.join(sources["data"], largest))
    for key, _, _ in RUNS:
        if row.get(f"{key}_s"):
            row[f"{key}_x"] = row[f"{key}_s"] / f
        for name in PHASES:
            if row.get(f"{key}_{name}_s") is not None:
                row[f"{key}_{name}_x"] = row[f"{key}_{name}_s"] / f
    if row.get("dump_s"):
        row["pxlib_per_dump"] = row["pxlib_s"] / row["dump_s"]
    return row


def size_dir(n):
    return "limit" if n == LIMIT else f"n{n}"


def size_name(n):
    return "size limit" if n == LIMIT else f"N={n}"


def fmt(v, unit=""):
    if v is None:
        return "n/a"
    if isinstance(v, int):
        return str(v)
    return (f"{v:.2f}" if v < 100 else f"{v:.0f}") + unit


def report(rows, out):
    lines = []
    lines.append(f"Machine: {platform.node()} {platform.machine()}, {os.cpu_count()} cores"
                 f"{' (runs pinned to CPUs ' + ARGS.pin + ')' if ARGS.pin else ''}, "
                 f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2**30:.0f} GiB; medians")
    for r in rows:
        lines.append("")
        what = (f"size limit ({r['largest']} {r['largest_bytes'] / 1e6:.0f} MB, other big tables "
                f"{LIMIT_OTHERS} records)" if r['records'] == LIMIT else f"N={r['records']}")
        lines.append(f"{what}: {r['bytes'] / 1e6:.0f} MB, floor {fmt(r['floor_s'], ' s')} (best cp -r && sync "
                     f"{fmt(r.get('floor_cp_s'), ' s')}, best backup phase {fmt(r.get('floor_backup_s'), ' s')}), "
                     f"{r['reps']} repetition(s), check faults {r['faults']}")
        head = "run | total s | x floor | processor % | peak MiB | " + " | ".join(PHASES)
        lines.append(head)
        for key, _, _ in RUNS:
            if r.get(f"{key}_s") is None:
                continue
            ph = " | ".join(fmt(r.get(f"{key}_{p}_s")) for p in PHASES)
            lines.append(f"{RUN_TITLES[key]} | {fmt(r[f'{key}_s'])} | {fmt(r[f'{key}_x'])} | "
                         f"{fmt(r.get(f'{key}_cpu'))} | {fmt(r.get(f'{key}_mib'))} | {ph}")
        lines.append(f"dump of {r['largest']}: vexo-table {fmt(r.get('dump_s'), ' s')} ({fmt(r.get('dump_mib'))} MiB), "
                     f"pxlib {fmt(r.get('pxlib_s'), ' s')}: pxlib / vexo-table {fmt(r.get('pxlib_per_dump'))}")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(out, "latest.txt"), "w") as f:
        f.write(text + "\n")


def plot(out, rows):
    if not rows or not shutil.which("gnuplot"):
        print("gnuplot not found: no plot")
        return
    dat = os.path.join(out, "bench.dat")
    cols = ["floor_s"] + [f"{k}_s" for k, _, _ in RUNS] + [f"{k}_{p}_s" for k in ("pack", "old")
                                                           for p in ("backup", "upgrade", "rebuild", "pack")]
    cols += [f"{k}_mib" for k, _, _ in RUNS] + [f"{k}_cpu" for k, _, _ in RUNS]
    with open(dat, "w") as f:
        for r in rows:
            f.write(" ".join(str(r.get(c) or "NaN") for c in ["bytes"] + cols) + "\n")
    series = [(2, "floor: best durable copy"), (3, "run"), (4, "run with --pack"), (5, "run on old structure"),
              (6, "backup"), (8, "rebuild"), (9, "pack"), (11, "upgrade (old structure)")]
    x = "($1/1e6)"
    secs = ", \\\n     ".join(f"'{dat}' using {x}:{c} with linespoints title '{t}'" for c, t in series)
    ratio = ", \\\n     ".join(f"'{dat}' using {x}:(${c}/$2) with linespoints title '{t}'"
                              for c, t in series[1:])
    runs = [(14, "run"), (15, "run with --pack"), (16, "run on old structure")]
    mem = ", \\\n     ".join(f"'{dat}' using {x}:{c} with linespoints title 'peak, {t}'" for c, t in runs)
    mem += ", \\\n     256 with lines dashtype 2 title '256 MiB'"
    cpu = ", \\\n     ".join(f"'{dat}' using {x}:{c + 3} axes x1y2 with linespoints title 'processor, {t}'"
                              for c, t in runs)
    script = f"""
set terminal pngcairo size 1500,520
set output '{os.path.join(out, 'bench.png')}'
set multiplot layout 1,3
set logscale x
set xlabel 'data directory, MB'
set grid
set key left top font ',9'
set logscale y
set ylabel 'seconds (median)'
set title 'time'
plot {secs}
unset logscale y
set ylabel 'x floor'
set title 'ratio to the floor (same sitting)'
plot {ratio}
set ylabel 'peak MiB'
set yrange [0:*]
set y2range [0:*]
set key right bottom font ',9'
set y2label 'processor %'
set y2tics
set title 'peak memory and processor use'
plot {mem}, \\
     {cpu}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    os.remove(dat)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--data", default=os.environ.get("VEXO_BENCH_DIR", "/tmp/vexo-bench"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--sizes", default="100000,200000,1000000,limit",
                    help="records of the big tables, or limit: the largest table at the format's size limit")
    ap.add_argument("--limit-runs", default="run,pack,old", help="the runs made at the size limit")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-reps", type=int, default=1)
    ap.add_argument("--pin", default="", help="CPUs for taskset -c, e.g. 0,1 to run as on two cores")
    ap.add_argument("--no-check", action="store_true", help="skip verifying and dumping the tables after a run")
    ap.add_argument("--new-reference", action="store_true", help="record the dumps anew as the reference")
    ap.add_argument("--report-only", action="store_true", help="print and plot the figures of --out/bench.csv again")
    args = ARGS = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.report_only:
        with open(os.path.join(args.out, "bench.csv")) as f:
            rows = []
            for r in csv.DictReader(f):
                row = {}
                for k, v in r.items():
                    if v == "":
                        continue
                    try:
                        row[k] = int(v)
                    except ValueError:
                        try:
                            row[k] = float(v)
                        except ValueError:
                            row[k] = v
                rows.append(row)
        report(rows, args.out)
        plot(args.out, rows)
        return
    os.makedirs(args.data, exist_ok=True)
    rows = []
    for n in [LIMIT if s == "limit" else int(s) for s in args.sizes.split(",")]:
        base = os.path.join(args.data, size_dir(n))
        st = os.statvfs(args.data)
        free = st.f_bavail * st.f_frsize
        # A working copy and the run's backup, and the data not yet made.
        each = du_bytes(base + "/data") if os.path.exists(base + "/data.done") else \
            9e9 if n == LIMIT else 6.5e9 * n / 1_000_000
        old = n != LIMIT or "old" in args.limit_runs.split(",")
        need = each * (2 + (0 if os.path.exists(base + "/data.done") else 1)
                       + (0 if not old or os.path.exists(base + "/old.done") else 1))
        if free < need:
            print(f"{size_name(n)} skipped: {free / 1e9:.1f} GB free, about {need / 1e9:.0f} GB needed")
            continue
        rows.append(bench_scale(args, n))
    keys = []
    for r in rows:
        for k in r:
            if k not in keys:
                keys.append(k)
    with open(os.path.join(args.out, "bench.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        for r in rows:
            w.writerow(r)
    print()
    report(rows, args.out)
    plot(args.out, rows)
    if any(r["faults"] for r in rows):
        sys.exit("some tables did not check out after a run (CHECK lines above)")


ARGS = None

if __name__ == "__main__":
    main()
