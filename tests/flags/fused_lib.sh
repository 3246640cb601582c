# What cell.sh and fused.sh share: finding fused multiply-adds in a binary. Sourced.
fused=$'\tvf(n)?m(add|sub)'

# Functions of a binary that hold fused instructions, with their count.
fused_functions() {
  objdump -d --no-show-raw-insn -C "$1" |
    awk -v pattern="$fused" '/^[0-9a-f]+ <.*>:$/ { name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name) }
                             $0 ~ pattern { count[name]++ }
                             END { for (f in count) print count[f] "\t" f }'
}

# require_fused_check COMPILER PREFIX FLAGS...: objdump is there, and a plain a * b + c built with the
# flags shows a fused instruction, so that the check can see them (exit 77 or 1 otherwise).
require_fused_check() {
  local compiler=$1 prefix=$2
  shift 2
  if ! command -v objdump >/dev/null; then
    echo "objdump not installed: skipped (scripts/test.sh installs binutils)"
    exit 77
  fi
  local control="$prefix-control.o"
  echo 'float control(float a, float b, float c) { return a * b + c; }' |
    "$compiler" -x c++ "$@" -O2 -ffp-contract=fast -c - -o "$control"
  if [ -z "$(fused_functions "$control")" ]; then
    echo "$compiler $*: a plain a * b + c shows no fused instruction; the check cannot see them"
    rm -f "$control"
    exit 1
  fi
  rm -f "$control"
}

# no_fused_in BINARY SOURCE: fails, listing them, when the binary built from SOURCE holds fused instructions.
no_fused_in() {
  local found
  found=$(fused_functions "$1")
  if [ -n "$found" ]; then
    echo "fused instructions in $2 (count, function):"
    echo "$found"
    return 1
  fi
  echo "$2: no fused multiply-add in the generated code"
}
