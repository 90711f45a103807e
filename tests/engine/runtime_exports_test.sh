#!/usr/bin/env bash
# The engine links Debian's protobuf (through its ONNX library) beside the model runtime, which
# carries its own protobuf. The two cannot clash only while the runtime exports nothing but its C
# entry points: checks that every symbol the runtime library defines for others is one of those.
#   runtime_exports_test.sh LIBONNXRUNTIME
set -euo pipefail
library=$1
exports=$(nm -D --defined-only "$library" | awk '$2 != "A" { print $3 }')
[ -n "$exports" ] || { echo "no exported symbols read from $library" >&2; exit 1; }
others=$(grep -v '^Ort[A-Za-z0-9_]*@' <<<"$exports" || true)
if [ -n "$others" ]; then
  echo "the runtime library exports more than its C entry points:" >&2
  echo "$others" | head -20 >&2
  exit 1
fi
echo "runtime exports: $(tr '\n' ' ' <<<"$exports")"
