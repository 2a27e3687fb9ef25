#!/usr/bin/env python3
"""What an audio output port should play for a given input: per-channel
volume, the 8-channel reorder and the 8-to-2 downmix, in single precision.

usage: capture_reference.py FORMAT GAIN_DB VOLUMES INPUT OUTPUT
GAIN_DB is ZOV_AUDIO_GAIN_DB's value ("" when unset); VOLUMES is eight
comma-separated port volumes. INPUT holds the raw samples handed to the port;
OUTPUT receives the raw interleaved samples the device should play.
"""
import math
import struct
import sys

CHANNELS = [1, 2, 8, 1, 2, 8, 8, 8]
FLOAT_FORMATS = {3, 4, 5, 7}
REMAPPED_FORMATS = {2, 5}
ORDER = [0, 1, 2, 3, 6, 7, 4, 5]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def gain_of(text):
    try:
        db = float(text)
    except ValueError:
        db = 5.0
    if not -60.0 < db < 24.0:
        db = 5.0
    return f32(10.0 ** (db / 20.0))


def main():
    fmt, gain_text, volume_text, in_name, out_name = sys.argv[1:6]
    fmt = int(fmt)
    volumes = [int(v) for v in volume_text.split(",")]
    channels = CHANNELS[fmt]
    is_float = fmt in FLOAT_FORMATS
    code = "f" if is_float else "h"
    with open(in_name, "rb") as f:
        raw = f.read()
    samples = struct.unpack("<%d%s" % (len(raw) // struct.calcsize(code), code), raw)
    factors = [f32(v / 32768.0) for v in volumes]
    frames = []
    for start in range(0, len(samples), channels):
        frame = [0] * channels
        for c in range(channels):
            scaled = f32(samples[start + c] * factors[c])
            position = ORDER[c] if fmt in REMAPPED_FORMATS else c
            frame[position] = scaled if is_float else int(scaled)  # toward zero
        frames.append(frame)
    if channels == 8 and is_float:
        k = f32(1.0 / math.sqrt(2.0))
        gain = gain_of(gain_text)

        def side(a, b, c):
            return f32(k * f32(f32(a + b) + c))

        def clamp(v):
            return max(-1.0, min(1.0, v))

        frames = [[clamp(f32(f32(s[0] + side(s[2], s[4], s[6])) * gain)),
                   clamp(f32(f32(s[1] + side(s[2], s[5], s[7])) * gain))] for s in frames]
    flat = [v for frame in frames for v in frame]
    with open(out_name, "wb") as f:
        f.write(struct.pack("<%d%s" % (len(flat), code), *flat))


if __name__ == "__main__":
    main()
