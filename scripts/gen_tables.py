#!/usr/bin/env python3
"""Generates the message library's tables under data/ (run once; the files are committed).

Every table is drawn from a fixed seed, so running the script again gives the same files.
Game clients share these files: never regenerate them for a deployed system.
"""
import json
import os
import random
import sys

SEED = 0x62726973  # fixed: the tables are data, not secrets

def perm(rng, n, base=1):
    v = list(range(base, base + n))
    rng.shuffle(v)
    return v

def main(out_dir):
    rng = random.Random(SEED)
    tables = {}
    # Key schedule: 56 of the 64 key bits, 16 rotations, 48 of the 56 rotated bits.
    tables["PC1_Table"] = rng.sample(range(1, 65), 56)
    tables["Rotate_Table"] = [rng.choice([1, 2, 3]) for _ in range(16)]
    tables["PC2_Table"] = rng.sample(range(1, 57), 48)
    ip = perm(rng, 64)
    tables["IP_Table"] = ip
    ipr = [0] * 64
    for j, src in enumerate(ip):  # output bit j takes input bit src; the inverse undoes it
        ipr[src - 1] = j + 1
    tables["IPR_Table"] = ipr
    # Expansion: every position 1..32 once, then 16 more drawn among them.
    e = perm(rng, 32) + [rng.randint(1, 32) for _ in range(16)]
    rng.shuffle(e)
    tables["E_Table"] = e
    sbox = []
    for _ in range(8 * 4):  # eight boxes of four rows, each row a permutation of 0..15
        sbox += perm(rng, 16, base=0)
    tables["S_Box"] = sbox
    tables["P_Table"] = perm(rng, 32)
    tables["S_ZERO"] = [0] * 768
    tables["dEncodeTable"] = perm(rng, 256, base=0)
    pack = perm(rng, 256, base=0)
    unpack = [0] * 256
    for x in range(256):  # ~unpack[pack[x]] == x
        unpack[pack[x]] = (~x) & 0xFF
    tables["PackMixTable"] = pack
    tables["UnpackMixTable"] = unpack

    check(tables)
    os.makedirs(out_dir, exist_ok=True)
    for name, values in tables.items():
        path = os.path.join(out_dir, name + ".json")
        with open(path, "w") as f:
            f.write('{\n  "name": "%s",\n  "size": %d,\n  "values": [\n' % (name, len(values)))
            rows = [", ".join(str(v) for v in values[i:i + 16]) for i in range(0, len(values), 16)]
            f.write(",\n".join("    " + r for r in rows))
            f.write("\n  ]\n}\n")
        json.load(open(path))  # well-formed

def check(t):
    assert len(set(t["PC1_Table"])) == 56 and all(1 <= v <= 64 for v in t["PC1_Table"])
    assert len(set(t["PC2_Table"])) == 48 and all(1 <= v <= 56 for v in t["PC2_Table"])
    assert sorted(t["IP_Table"]) == list(range(1, 65))
    assert all(t["IPR_Table"][t["IP_Table"][j] - 1] == j + 1 for j in range(64))
    assert set(t["E_Table"]) == set(range(1, 33)) and len(t["E_Table"]) == 48
    assert len(t["S_Box"]) == 512 and all(0 <= v <= 15 for v in t["S_Box"])
    assert sorted(t["P_Table"]) == list(range(1, 33))
    assert sorted(t["dEncodeTable"]) == list(range(256))
    assert sorted(t["PackMixTable"]) == list(range(256))
    assert sorted(t["UnpackMixTable"]) == list(range(256))
    assert all((~t["UnpackMixTable"][t["PackMixTable"][x]]) & 0xFF == x for x in range(256))

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data"))
