#!/usr/bin/env python3
"""Reads the JSON output of bench_convert (stdin or a file) and prints the
three cost ratios that the conversions are held to."""
import json
import sys

data = json.load(open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin)
# Medians when the run was repeated (--benchmark_repetitions), else the runs.
medians = {b["run_name"]: b["cpu_time"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
times = medians or {b["name"]: b["cpu_time"] for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
rows = [
    ("toString(mantissa, exponent) / std::to_chars", times["BM_DecimalToString"] / times["BM_ToChars"], "<= 2"),
    ("toChars(mantissa, exponent) / std::to_chars", times["BM_DecimalToChars"] / times["BM_ToChars"], "<= 2"),
    ("toString(mantissa, exponent) / to_chars + new[]", times["BM_DecimalToString"] / times["BM_ToCharsIntoNewArray"],
     "(floor)"),
    ("parseDecimal / std::from_chars", times["BM_ParseDecimal"] / times["BM_FromChars"], "<= 3"),
    ("high-bit bytes / 7-bit bytes to wide", times["BM_WideFromHighBitBytes"] / times["BM_WideFrom7BitBytes"], ">= 10"),
]
for name, ratio, target in rows:
    print(f"{name:48s} {ratio:8.2f}  (target {target})")
