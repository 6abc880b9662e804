"""Formatting and statistics shared by the benchmark scripts (bench-host.sh,
bench-table.sh, bench-jvm.sh), which put this folder on Python's path."""


def fmt_time(s):
    """A time in seconds with three significant digits and a fitting unit."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_faults(x):
    """Minor page faults per call: whole numbers from 100 on."""
    return f"{x:,.0f}" if x >= 100 else f"{x:.1f}"


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2
