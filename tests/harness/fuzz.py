"""Builds the libFuzzer targets with clang (fuzz/) and runs each for a bounded time.

  scripts/fuzz [--seconds N] [--dir FOLDER] [--build-only | --no-build] [TARGET...]

Targets: file_list, path_rule, chunk_index, patch (default: all). Each runs N seconds
(default 60) on one core, starting from the seeds in fuzz/seeds/TARGET plus whatever earlier
runs in FOLDER found
(FOLDER/corpus/TARGET). An input that fails a check is written to FOLDER/findings/TARGET/ and
the run fails. FOLDER defaults to build/fuzz. KESTREL_FUZZ_JOBS sets the build's jobs.
"""

import argparse
import os
import re
import subprocess
from pathlib import Path

from .common import ROOT, Failure, run, say, tool, warn

TARGETS = ("file_list", "path_rule", "chunk_index", "patch")
MAX_LENGTH = {"file_list": 4096, "path_rule": 512, "chunk_index": 1024, "patch": 4096}

# libFuzzer's lines worth showing: the start, the end and the statistics of a run that held,
# and everything but the progress of one that did not.
SUMMARY = re.compile(r"^(#\d+\s+(INITED|DONE)|Done|stat::)")
PROGRESS = re.compile(r"^#\d+\s+(NEW|REDUCE|pulse|RELOAD)")


def arguments(argv):
    parser = argparse.ArgumentParser(prog="scripts/fuzz", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--dir", type=Path, default=ROOT / "build" / "fuzz")
    steps = parser.add_mutually_exclusive_group()
    steps.add_argument("--build-only", action="store_true")
    steps.add_argument("--no-build", action="store_true")
    parser.add_argument("targets", nargs="*", metavar="TARGET")
    args = parser.parse_args(argv)
    for target in args.targets:
        if target not in TARGETS:
            parser.error(f"no target {target} (targets: {', '.join(TARGETS)})")
    return args


def build(folder):
    tool("clang++", "clang")
    folder.mkdir(parents=True, exist_ok=True)
    run(["cmake", "-S", str(ROOT / "fuzz"), "-B", str(folder), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_C_COMPILER=clang",
         "-DCMAKE_CXX_COMPILER=clang++"], f"configuring {folder}")
    jobs = os.environ.get("KESTREL_FUZZ_JOBS", str(os.cpu_count()))
    output = subprocess.run(["cmake", "--build", str(folder), "-j", jobs], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if output.returncode != 0:
        lines = output.stdout.decode("utf-8", "replace").splitlines()
        raise Failure(f"building {folder} failed:\n"
                      + "\n".join(line for line in lines if not line.startswith("[")))


def fuzz(folder, target, seconds):
    """Runs one target; whether it held."""
    program = folder / "bin" / f"{target}_fuzzer"
    if not os.access(program, os.X_OK):
        raise Failure(f"no program {program} (build first)")
    corpus = folder / "corpus" / target
    findings = folder / "findings" / target
    corpus.mkdir(parents=True, exist_ok=True)
    findings.mkdir(parents=True, exist_ok=True)
    say(f"== fuzzing {target} for {seconds} s")
    log = folder / f"{target}.log"
    # The seeds are read, never written: new inputs go to the corpus folder in the build tree.
    with open(log, "wb") as out:
        status = subprocess.run(
            [str(program), f"-max_total_time={seconds}", "-timeout=10", "-rss_limit_mb=2048",
             f"-max_len={MAX_LENGTH[target]}", "-print_final_stats=1",
             f"-dict={ROOT / 'fuzz' / f'{target}.dict'}", f"-artifact_prefix={findings}/",
             str(corpus), str(ROOT / "fuzz" / "seeds" / target)],
            stdout=out, stderr=subprocess.STDOUT).returncode
    lines = log.read_text("utf-8", "replace").splitlines()
    if status == 0:
        print("\n".join(line for line in lines if SUMMARY.match(line)), flush=True)
        return True
    print("\n".join(line for line in lines if not PROGRESS.match(line)), flush=True)
    warn(f"{target} failed (status {status}); the input is in {findings}")
    return False


def main(argv):
    args = arguments(argv)
    folder = args.dir.resolve()
    if not args.no_build:
        build(folder)
    if args.build_only:
        return 0
    asan = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = f"{asan}:detect_leaks=1:abort_on_error=0"
    os.environ["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    held = [fuzz(folder, target, args.seconds) for target in args.targets or TARGETS]
    return 0 if all(held) else 1
