#!/usr/bin/env python3
"""The whole-job bench: the rebuild, pack and data level passes of vexo-indexer
on demo data at several sizes, against a plain copy of the same directory (the
floor) and against pxlib reading the largest tables. Run through
scripts/bench.sh, which builds what it needs first.

Each figure is the median of --reps repetitions, taken on a warm page cache;
peak memory is each child's maximum resident set (/usr/bin/time)."""
import argparse
import csv
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "9573"
PHASES = [("backup", "Backing up..."), ("delete+upgrade", "Deleting out of date indexes..."),
          ("rebuild", "Making new indexes..."), ("pack", "Packing data...")]


def run(cmd, env=None, stdout=subprocess.DEVNULL, lines=False):
    """Runs `cmd`; returns (status, seconds, stdout lines with their times, stderr)."""
    t0 = time.monotonic()
    stamped = []
    if lines:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in p.stdout:
            stamped.append((time.monotonic() - t0, line.rstrip("\n")))
        err = p.stderr.read()
        rc = p.wait()
    else:
        p = subprocess.run(cmd, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True)
        rc, err = p.returncode, p.stderr
    return rc, time.monotonic() - t0, stamped, err


def timed(cmd, env=None, stdout=subprocess.DEVNULL, lines=False):
    """As run, with the peak taken by /usr/bin/time so that every command has its own."""
    tv = ["/usr/bin/time", "-f", "VEXO_MAXRSS %M"] + cmd
    rc, secs, stamped, err = run(tv, env=env, stdout=stdout, lines=lines)
    peak = None
    rest = []
    for line in err.splitlines():
        if line.startswith("VEXO_MAXRSS "):
            peak = int(line.split()[1]) / 1024.0
        else:
            rest.append(line)
    return rc, secs, peak, stamped, "\n".join(rest)


def phases(stamped, total):
    """Seconds between the first line of each phase's caption and the next phase's."""
    starts = {}
    for t, line in stamped:
        for name, caption in PHASES:
            if caption in line and name not in starts:
                starts[name] = t
    out = {}
    ordered = sorted(starts.items(), key=lambda kv: kv[1])
    for i, (name, t) in enumerate(ordered):
        end = ordered[i + 1][1] if i + 1 < len(ordered) else total
        out[name] = end - t
    return out


def fresh_copy(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    rc, secs, peak, _, err = timed(["cp", "-r", "--reflink=never", src, dst])
    if rc != 0:
        sys.exit("cp failed: " + err)
    return secs, peak


def du_bytes(d):
    return sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d))


def make_data(build, d, n, old):
    if os.path.isdir(d) and os.path.exists(d + ".done"):
        return
    if os.path.exists(d):
        shutil.rmtree(d)
    cfg = d + ".cfg"
    os.makedirs(cfg, exist_ok=True)
    env = dict(os.environ, VEXO_CONFIG_DIR=cfg)
    cmd = [os.path.join(build, "tools/vexo-demo-data"), d, "--records", str(n), "--with-deleted"]
    if old:
        cmd.append("--old-structure")
    print(f"  making {'old-structure ' if old else ''}demo data, {n} records: {d}", flush=True)
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    open(d + ".done", "w").close()


def headless(build, work, data, pack):
    """One whole run of vexo-indexer --headless over `data`, configured in `work`."""
    cfg = os.path.join(work, "config")
    home = os.path.join(work, "home")
    c = os.path.join(work, "c")
    for p in (cfg, home):
        os.makedirs(p, exist_ok=True)
    if os.path.exists(c):
        shutil.rmtree(c)
    os.makedirs(c)
    with open(os.path.join(cfg, "settings.ini"), "w") as f:
        f.write(f"[Drives]\nC={c}\n\n[Settings]\nTablePassword={PASSWORD}\n")
    os.chmod(os.path.join(cfg, "settings.ini"), 0o600)
    with open(os.path.join(cfg, "engine.cfg"), "w") as f:
        f.write(f"[Tamber4db]\nPATH={data}\nDEFAULT DRIVER=PARADOX\n")
    env = dict(os.environ, VEXO_CONFIG_DIR=cfg, XDG_DATA_HOME=home, XDG_CONFIG_HOME=cfg,
               QT_QPA_PLATFORM="offscreen")
    cmd = [os.path.join(build, "gui/vexo-indexer"), "--headless"] + (["--pack"] if pack else [])
    rc, secs, peak, stamped, err = timed(cmd, env=env, lines=True)
    if rc != 0:
        print(f"  vexo-indexer{' --pack' if pack else ''} on {os.path.basename(data)} exited {rc}: "
              f"{err.strip()[:400]}", file=sys.stderr)
    shutil.rmtree(c)
    return secs, peak, phases(stamped, secs)


def largest_tables(d, k):
    dbs = [f for f in os.listdir(d) if f.lower().endswith(".db")]
    dbs.sort(key=lambda f: -os.path.getsize(os.path.join(d, f)))
    return [os.path.join(d, f) for f in dbs[:k]]


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def bench_scale(args, n):
    base = os.path.join(args.data, f"n{n}")
    os.makedirs(base, exist_ok=True)
    data = os.path.join(base, "data")
    old = os.path.join(base, "old")
    make_data(args.build, data, n, old=False)
    upgrade = n in [int(x) for x in args.upgrade_sizes.split(",") if x]
    if upgrade:
        make_data(args.build, old, n, old=True)
    work = os.path.join(base, "work")
    copy = os.path.join(base, "copy")
    os.makedirs(work, exist_ok=True)
    size = du_bytes(data)
    samples = {}

    def add(key, v):
        samples.setdefault(key, []).append(v)

    tables = largest_tables(data, 3)
    reps = args.reps if n < 1_000_000 else args.big_reps
    for r in range(reps):
        print(f"  N={n} repetition {r + 1}/{reps}", flush=True)
        secs, peak = fresh_copy(data, copy)
        add("floor_s", secs)
        add("floor_mib", peak)
        secs, peak, ph = headless(args.build, work, copy, pack=False)
        add("run_nopack_s", secs)
        add("rebuild_s", ph.get("rebuild"))
        add("backup_s", ph.get("backup"))
        add("rebuild_run_mib", peak)
        secs, _ = fresh_copy(data, copy)
        add("floor_s", secs)
        secs, peak, ph = headless(args.build, work, copy, pack=True)
        add("run_pack_s", secs)
        add("pack_s", ph.get("pack"))
        add("run_pack_mib", peak)
        if upgrade:
            fresh_copy(old, copy)
            secs, peak, ph = headless(args.build, work, copy, pack=False)
            add("upgrade_s", ph.get("delete+upgrade"))
            add("upgrade_run_mib", peak)
        dump_s = px_s = 0.0
        dump_peak = px_peak = 0.0
        for t in tables:
            rc, s, p, _, err = timed([os.path.join(args.build, "tools/vexo-table"), "dump", "--password", PASSWORD, t])
            if rc != 0:
                print(f"  vexo-table dump {t}: {err.strip()[:200]}", file=sys.stderr)
            dump_s += s
            dump_peak = max(dump_peak, p or 0)
            rc, s, p, _, err = timed([os.path.join(args.build, "tests/oracle/pxdump"), t])
            px_s += s
            px_peak = max(px_peak, p or 0)
        add("dump_s", dump_s)
        add("pxlib_s", px_s)
        add("dump_mib", dump_peak)
        add("pxlib_mib", px_peak)
    shutil.rmtree(copy, ignore_errors=True)
    row = {"records": n, "bytes": size, "reps": reps}
    for k, v in samples.items():
        row[k] = median(v)
    row["rebuild_x_floor"] = row["rebuild_s"] / row["floor_s"] if row.get("rebuild_s") else None
    row["run_pack_x_floor"] = row["run_pack_s"] / row["floor_s"]
    row["pxlib_x_dump"] = row["pxlib_s"] / row["dump_s"] if row["dump_s"] else None
    row["dump_tables"] = " ".join(os.path.basename(t) for t in tables)
    return row


COLS = [("records", "N"), ("bytes", "MB"), ("floor_s", "cp s"), ("rebuild_s", "rebuild s"),
        ("rebuild_x_floor", "xcp"), ("pack_s", "pack s"), ("upgrade_s", "del+upgr s"),
        ("run_pack_s", "run+pack s"), ("run_pack_x_floor", "xcp"), ("dump_s", "dump s"),
        ("pxlib_s", "pxlib s"), ("pxlib_x_dump", "px/dump"), ("rebuild_run_mib", "run MiB"),
        ("run_pack_mib", "run+pack MiB"), ("dump_mib", "dump MiB"), ("pxlib_mib", "pxlib MiB")]


def fmt(k, v):
    if v is None:
        return "n/a"
    if k == "bytes":
        return f"{v / 1e6:.0f}"
    if k == "records":
        return str(v)
    return f"{v:.2f}" if v < 100 else f"{v:.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--data", default=os.environ.get("VEXO_BENCH_DIR", "/tmp/vexo-bench"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--big-reps", type=int, default=3)
    # The old-structure copy doubles the disk a size takes; the largest is
    # left out unless asked for.
    ap.add_argument("--upgrade-sizes", default="10000,100000")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rows = []
    for n in [int(s) for s in args.sizes.split(",")]:
        if n >= 1_000_000:
            st = os.statvfs(args.data if os.path.exists(args.data) else "/tmp")
            free = st.f_bavail * st.f_frsize
            need = 2.5 * 6.5e9 * n / 1_000_000  # data, a working copy, the backup
            if free < need and not os.path.exists(os.path.join(args.data, f"n{n}", "old.done")):
                print(f"N={n} skipped: {free / 1e9:.1f} GB free, about {need / 1e9:.0f} GB needed")
                continue
        rows.append(bench_scale(args, n))
    keys = list(rows[0].keys()) if rows else []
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
    print(f"Machine: {platform.node()} {platform.machine()}, {os.cpu_count()} cores, "
          f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2**30:.0f} GiB; median of repetitions, warm cache")
    print(" | ".join(h for _, h in COLS))
    for r in rows:
        print(" | ".join(fmt(k, r.get(k)) for k, _ in COLS))
    for a, b in zip(rows, rows[1:]):
        parts = []
        for k in ("floor_s", "rebuild_s", "pack_s", "run_pack_s", "dump_s", "run_pack_mib"):
            if a.get(k) and b.get(k):
                parts.append(f"{k} x{b[k] / a[k]:.1f}")
        print(f"growth {a['records']} -> {b['records']} (data x{b['bytes'] / a['bytes']:.1f}): " + ", ".join(parts))
    plot(args.out, rows)


def plot(out, rows):
    if not rows or not shutil.which("gnuplot"):
        print("gnuplot not found: no plot")
        return
    dat = os.path.join(out, "bench.dat")
    with open(dat, "w") as f:
        for r in rows:
            f.write(f"{r['bytes'] / 1e6} {r['floor_s']} {r.get('rebuild_s') or 0} {r.get('run_pack_s')} "
                    f"{r.get('pack_s') or 0}\n")
    script = f"""
set terminal pngcairo size 900,600
set output '{os.path.join(out, 'bench.png')}'
set logscale xy
set xlabel 'data directory (MB)'
set ylabel 'seconds (median)'
set key left top
set grid
plot '{dat}' using 1:2 with linespoints title 'floor: cp -r', \\
     '' using 1:3 with linespoints title 'rebuild pass', \\
     '' using 1:5 with linespoints title 'pack pass', \\
     '' using 1:4 with linespoints title 'whole run with --pack'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)
    os.remove(dat)


if __name__ == "__main__":
    main()
