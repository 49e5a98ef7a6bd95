#!/bin/sh
# host/README.md shows host/examples/embed.c whole: the last C block of the README is the file.
# usage: readme_example.sh README EXAMPLE
set -eu
awk '/^```c$/ { block = ""; inside = 1; next } /^```$/ { if (inside) last = block; inside = 0; next }
     inside { block = block $0 "\n" } END { printf "%s", last }' "$1" | cmp - "$2"
