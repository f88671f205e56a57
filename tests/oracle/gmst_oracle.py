#!/usr/bin/python3
"""Oracle values for the sidereal angle, from Debian's python3-sgp4 (its gstime, used as a black box).

Usage: gmst_oracle.py UNIX[,UNIX...]
Writes one line per time: <unix seconds> <Greenwich mean sidereal angle in radians>.
"""
import sys

from sgp4.propagation import gstime


def main():
    out = []
    for text in sys.argv[1].split(","):
        unix = float(text)
        out.append("%r %r" % (unix, gstime(2440587.5 + unix / 86400.0)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
