#!/usr/bin/env python3
"""Makes vibration.csv: a recorded-style vibration signal for the example chain.

2000 samples at 1 kHz (time in ns from 1 ms on): a sensor level of about 10
with three sinusoids (7, 50 and 120 Hz), a slow drift, seeded noise, and a
short 200 Hz burst between 1.20 s and 1.35 s. Deterministic: the noise comes
from a seeded generator through our own Box-Muller step, and values are
rounded to six decimals, so every run writes the same file.

Usage: python3 vibration.py [out.csv]   (default: vibration.csv beside this script)
"""
import math
import os
import random
import sys

RATE_HZ = 1000
SAMPLES = 2000
SEED = 20240917


def gaussian(rng):
    # Box-Muller on the generator's uniform numbers, whose sequence is stable.
    u1 = 1.0 - rng.random()  # (0, 1]: log is defined
    u2 = rng.random()
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def signal(t, rng):
    level = 10.0 + 0.5 * t  # slow drift: +1 over the recording
    wave = (0.8 * math.sin(2 * math.pi * 50 * t)
            + 0.3 * math.sin(2 * math.pi * 120 * t + 0.4)
            + 0.15 * math.sin(2 * math.pi * 7 * t))
    burst = 0.0
    if 1.20 <= t < 1.35:  # a knock: 200 Hz under a Hann window
        phase = (t - 1.20) / 0.15
        burst = 2.0 * math.sin(math.pi * phase) ** 2 * math.sin(2 * math.pi * 200 * t)
    return level + wave + burst + 0.05 * gaussian(rng)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "vibration.csv")
    rng = random.Random(SEED)
    with open(path, "w", newline="\n") as out:
        out.write("time_ns,signal\n")
        for i in range(SAMPLES):
            time_ns = (i + 1) * 1_000_000_000 // RATE_HZ
            out.write("%d,%.6f\n" % (time_ns, signal(time_ns / 1e9, rng)))


if __name__ == "__main__":
    main()
