#!/usr/bin/python3
"""Oracle values for the orbit propagator test, from Debian's python3-sgp4 (used as a black box).

Usage: sgp4_oracle.py MINUTES[,MINUTES...] PAIRS_FILE
Reads element-line pairs from PAIRS_FILE (line 1 and line 2, one pair after the other) and writes,
for each pair in order:
  SET <index> <status> <method> <epoch>   status: ok, or the error code at the epoch, or "raises";
                                          method: n (near-Earth) or d (deep space); epoch in
                                          seconds since 1970
  <minutes> <error> <x> <y> <z> <vx> <vy> <vz>   for each time given with --times
Positions in km, velocities in km/s, TEME, WGS-72 constants.
"""
import sys

from sgp4.api import WGS72, Satrec


def main():
    times = [float(t) for t in sys.argv[1].split(",")]
    with open(sys.argv[2], encoding="ascii") as pairs:
        lines = [line.rstrip("\r\n") for line in pairs if line.strip()]
    out = []
    for index in range(0, len(lines) - 1, 2):
        try:
            sat = Satrec.twoline2rv(lines[index], lines[index + 1], WGS72)
        except Exception:  # the oracle refuses to read the lines
            out.append("SET %d raises - -" % (index // 2))
            continue
        status = "ok" if sat.error == 0 else str(sat.error)
        epoch = ((sat.jdsatepoch - 2440587.5) + sat.jdsatepochF) * 86400.0
        out.append("SET %d %s %s %r" % (index // 2, status, sat.method, epoch))
        if sat.error != 0:
            continue
        for t in times:
            e, r, v = sat.sgp4_tsince(t)
            out.append("%r %d %r %r %r %r %r %r" % (t, e, r[0], r[1], r[2], v[0], v[1], v[2]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
