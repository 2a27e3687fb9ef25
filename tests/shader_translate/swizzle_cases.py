"""Source lane of DS_SWIZZLE_B32 for every lane of a wave, from the ISA's
definition: every quad pattern and a sample of bit-mask patterns.

Writes one line per pattern: the 16-bit pattern, then the source lane of
lanes 0 to 63, in hexadecimal."""
import random
import sys


def source_lane(pattern, lane):
    if pattern & 0x8000:
        # Quad-permute mode: lane i of each quad reads the lane that the
        # two-bit field i of the low byte names.
        select = (pattern >> (2 * (lane & 3))) & 3
        return (lane & ~3) | select
    # Bit-mask mode, within each group of 32 lanes.
    and_mask = pattern & 0x1F
    or_mask = (pattern >> 5) & 0x1F
    xor_mask = (pattern >> 10) & 0x1F
    return (lane & 0x20) | ((((lane & 0x1F) & and_mask) | or_mask) ^ xor_mask)


def main():
    rng = random.Random(26)
    patterns = [0x8000 | p for p in range(256)]
    patterns += [0x041F, 0x001F, 0x0000, 0x7FFF, 0x03E0]
    patterns += [rng.randrange(0x8000) for _ in range(200)]
    with open(sys.argv[1], "w") as out:
        for pattern in patterns:
            lanes = " ".join(f"{source_lane(pattern, lane):x}" for lane in range(64))
            out.write(f"{pattern:x} {lanes}\n")


if __name__ == "__main__":
    main()
