#!/usr/bin/env bash
# Turns the product benchmark's JSON output into the ratio table (Markdown, printed and written next
# to the JSON as .md) and the plot (scripts/bench_report.py).
# Usage: scripts/bench_report.sh results.json [plot.png]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
json=${1:?usage: bench_report.sh results.json [plot.png]}
png=${2:-"${json%.json}.png"}
"$root/scripts/setup.sh" plot
"$python" "$root/scripts/bench_report.py" "$json" "$png" "${json%.json}.md"
