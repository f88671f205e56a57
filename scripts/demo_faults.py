#!/usr/bin/env python3
"""Used by scripts/demo: names the faults a tle-sim scenario injects on purpose.

demo_faults.py SCENARIO OUT prints one line per injected fault and writes OUT, one line per log
text such a fault causes: the text, a tab, the explanation the demo shows next to it.
"""
import json
import sys

scenario = json.load(open(sys.argv[1]))
faults = scenario.get("faults", {})
notes, marks = [], []

st = faults.get("spacetrack", {})
if st.get("expire_sessions_after_queries"):
    n = st["expire_sessions_after_queries"]
    notes.append(f"Space-Track refuses its sessions once after {n} queries: the daemon logs in again "
                 "(its process log: \"logging in again\")")
for norad, status in st.get("query_errors", {}).items():
    notes.append(f"Space-Track answers the query for NORAD {norad} with HTTP {status}")
    marks.append((f"Query failed for NORAD {norad}", f"injected fault: Space-Track answers HTTP {status}"))

# The activity-log texts of the daemon that a failing MCS endpoint leads to.
texts = {"update": "Failed to update TLE in MCS", "push": "Failed to push TLE to LeafSpace",
         "confirm": "Could not confirm TLE", "passes": "Error in state machine"}
for entry in faults.get("mcs", []):
    endpoint, times = entry.get("endpoint", "?"), entry.get("times", 1)
    if "refuse" in entry:
        what = f"refuses ({entry['refuse']})"
    elif "broken" in entry:
        what = f"answers a body that is not JSON ({entry['broken']})"
    elif "status" in entry:
        what = f"answers HTTP {entry['status']}"
    else:
        what = f"answers {entry.get('delay_ms', 0)} ms late"
    notes.append(f"the MCS {endpoint} endpoint {what}, {times} time{'s' if times != 1 else ''}")
    if any(k in entry for k in ("refuse", "broken", "status")) and endpoint in texts:
        marks.append((texts[endpoint], f"injected fault: the MCS {endpoint} endpoint {what}"))

if notes:
    print("demo: the scenario injects these faults on purpose; the daemon rides them out, and the")
    print("      warnings they cause are marked \"<- expected\" below:")
    for note in notes:
        print("        - " + note)
with open(sys.argv[2], "w") as out:
    for pattern, why in marks:
        out.write(pattern + "\t" + why + "\n")
