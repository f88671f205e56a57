#!/usr/bin/python3
"""GPS fixes as a receiver on an object would report them, from Debian's python3-sgp4 alone: the
object's TEME position (Satrec, WGS-72) turned Earth-fixed by the sidereal angle of its gstime (the
rotation about z that takes TEME to the pseudo-Earth-fixed frame). Used as a black box.

Usage: gps_fix_oracle.py TLE_FILE UNIX[,UNIX...]
Writes one line per object of the file (name line optional) and time:
<NORAD ID>,<UTC ISO 8601 time with Z>,<x km>,<y km>,<z km>
"""
import math
import sys
from datetime import datetime, timezone

from sgp4.api import WGS72, Satrec
from sgp4.propagation import gstime


def main():
    lines = [line.rstrip() for line in open(sys.argv[1]) if line.strip()]
    times = [float(t) for t in sys.argv[2].split(",")]
    out = []
    for i in range(len(lines) - 1):
        if not (lines[i].startswith("1 ") and lines[i + 1].startswith("2 ")):
            continue
        sat = Satrec.twoline2rv(lines[i], lines[i + 1], WGS72)
        norad = lines[i][2:7].strip()
        for unix in times:
            jd = 2440587.5 + math.floor(unix / 86400.0)
            fr = (unix - math.floor(unix / 86400.0) * 86400.0) / 86400.0
            error, r, _ = sat.sgp4(jd, fr)
            if error != 0:
                continue
            g = gstime(jd + fr)
            x = math.cos(g) * r[0] + math.sin(g) * r[1]
            y = -math.sin(g) * r[0] + math.cos(g) * r[1]
            stamp = datetime.fromtimestamp(unix, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")
            out.append("%s,%sZ,%r,%r,%r" % (norad, stamp, x, y, r[2]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
