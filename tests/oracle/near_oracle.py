#!/usr/bin/python3
"""Oracle distances for the near-twin analysis, from Debian's python3-sgp4 (used as a black box).

Usage: near_oracle.py AOS LOS PAIRS_FILE [STEP]
PAIRS_FILE holds element-line pairs; the first pair is the tested orbit. For every other pair, in
order, writes one line:
  <index> <smallest distance in km to the tested orbit>   over AOS, AOS + STEP, ... and LOS
                                                           (STEP 10 s unless given)
  <index> refused                                          when the package reads the lines but
                                                           gives no state (or refuses to read them)
Times in seconds since 1970; positions TEME, WGS-72 constants.
"""
import math
import sys

from sgp4.api import WGS72, Satrec


def positions(sat, times):
    out = []
    for t in times:
        jd = 2440587.5 + t / 86400.0
        whole = math.floor(jd)
        e, r, _ = sat.sgp4(whole, jd - whole)
        if e != 0:
            return None
        out.append(r)
    return out


def main():
    aos, los = float(sys.argv[1]), float(sys.argv[2])
    with open(sys.argv[3], encoding="ascii") as pairs:
        lines = [line.rstrip("\r\n") for line in pairs if line.strip()]
    step = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    times = []
    k = 0
    while aos + k * step < los:
        times.append(aos + k * step)
        k += 1
    times.append(los)
    sats = []
    for i in range(0, len(lines) - 1, 2):
        try:
            sat = Satrec.twoline2rv(lines[i], lines[i + 1], WGS72)
            sats.append(sat if sat.error == 0 and sat.method == "n" else None)
        except Exception:
            sats.append(None)
    tested = positions(sats[0], times)
    out = []
    for index, sat in enumerate(sats[1:], start=1):
        other = positions(sat, times) if sat is not None else None
        if other is None:
            out.append("%d refused" % index)
            continue
        out.append("%d %r" % (index, min(math.dist(a, b) for a, b in zip(tested, other))))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
