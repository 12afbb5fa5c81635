#!/usr/bin/env python3
"""The LV2 wrapper's cost: every bundle under lv2bench against `kvhost bench`
of the same patch, in one run, with their ratio.

lv2bench runs a bundle on silent audio inputs with its default controls and
times its run() calls. The same patch for `kvhost bench` is the bundle's own
patch with the same pin values, silent WAV sources on the pins behind the
audio inputs and the audio outputs recorded (a module whose output nobody
reads may sleep), at the same block size. kvhost bench times its sources
apart; they are taken out, since the wrapper's own feeding of its inputs is
part of what it costs. The two programs take turns, and each figure is the
best of its rounds (the machine may be busy with other work; the best round is the one least disturbed).

    lv2/bench.py [--build build] [--block 256] [--seconds 2] [--rounds 15]
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

RATE = 48000


def silent_wav(path, frames):
    data = b"\0" * (4 * frames)
    fmt = struct.pack("<HHIIHH", 3, 1, RATE, RATE * 4, 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)


def audio_ports(uri, env):
    """Port index -> 'in' or 'out' for the audio ports lv2info lists."""
    text = subprocess.run(["lv2info", uri], env=env, capture_output=True, text=True, check=True).stdout
    ports = {}
    for block in re.split(r"\n\tPort ", text)[1:]:
        index = int(block.split(":", 1)[0])
        if "#AudioPort" in block:
            ports[index] = "in" if "#InputPort" in block else "out"
    return ports


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--block", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    bundles_dir = os.path.join(build, "lv2-bundles")
    kvhost = os.path.join(build, "bin", "kvhost")
    plugins = os.path.join(build, "plugins")
    env = dict(os.environ, LV2_PATH=bundles_dir)
    frames = int(args.seconds * RATE) // args.block * args.block

    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    isa = [x for x in ("sse2", "sse4_2", "avx", "avx2", "fma", "avx512f") if x in flags]
    print(f"machine: {os.cpu_count()} cores, instruction sets {' '.join(isa)}")
    print(f"block {args.block}, {frames} frames ({frames / RATE:g} s) per run, {args.rounds} rounds, the best of each")
    print(f"{'bundle':<20} {'lv2bench ns/sample':>19} {'kvhost ns/sample':>17} {'ratio':>7} {'ns more per run()':>18}")

    with tempfile.TemporaryDirectory() as tmp:
        silence = os.path.join(tmp, "silence.wav")
        silent_wav(silence, frames + RATE)  # and kvhost bench's warm-up
        bundles = []
        for name in sorted(os.listdir(bundles_dir)):
            with open(os.path.join(bundles_dir, name, "bundle.json")) as f:
                desc = json.load(f)
            uri = desc["uri"]
            kinds = audio_ports(uri, env)
            patch = desc["patch"]
            patch.update(sample_rate=RATE, block_size=args.block, length=frames / RATE)
            sources, outs = {}, []
            for i, port in enumerate(desc["ports"]):
                if kinds.get(i) == "in":
                    sources[port["pin"]] = {"type": "wav", "file": silence}
                elif kinds.get(i) == "out":
                    outs.append(port["pin"])
            patch["sources"] = sources
            patch["outputs"] = [{"file": os.path.join(tmp, "out.wav"), "pins": outs}] if outs else []
            patch_file = os.path.join(tmp, name + ".json")
            with open(patch_file, "w") as f:
                json.dump(patch, f)
            bundles.append((name[len("korvane_"):-len(".lv2")], uri, patch_file, [], []))

        # Round after round over every bundle, so that a spell of load from
        # elsewhere falls on all of them rather than on one.
        for _ in range(args.rounds):
            for name, uri, patch_file, lv2, host in bundles:
                out = subprocess.run(["lv2bench", "-b", str(args.block), "-n", str(frames), uri], env=env,
                                     capture_output=True, text=True, check=True).stdout
                seconds = float(out.strip().splitlines()[-1].split()[0])
                lv2.append(seconds * 1e9 / frames)
                out = subprocess.run([kvhost, "bench", "--plugins", plugins, "--seconds", str(frames / RATE),
                                      "--repeat", "1", "--json", patch_file], capture_output=True, text=True, check=True)
                figures = {x["name"]: x["median"] for x in json.loads(out.stdout)["figures"]}
                wall = 1e9 / (RATE * figures["realtime factor"])
                host.append(wall - figures["host sources"])

    ratios, totals = [], [0.0, 0.0]
    for name, uri, patch_file, lv2, host in bundles:
        a, b = min(lv2), min(host)
        ratios.append(a / b)
        totals[0] += a
        totals[1] += b
        print(f"{name:<20} {a:19.2f} {b:17.2f} {a / b:7.3f} {(a - b) * args.block:18.0f}")
    # Patches that sleep (the patch memories without a change) cost almost
    # nothing in either host; their ratio is one of two tiny figures, and
    # the time-weighted ratio is the wrapper's cost over the work done.
    print(f"ratio of the wrapper's time to kvhost bench's over the same patches: {totals[0] / totals[1]:.3f} "
          f"(all {len(ratios)} bundles' time together; per bundle {min(ratios):.3f} to {max(ratios):.3f})")


if __name__ == "__main__":
    sys.exit(main())
