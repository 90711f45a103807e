#!/usr/bin/env bash
# The installed tree is self-contained and relocatable: installs this build to a scratch prefix,
# moves the prefix elsewhere and runs the installed program over the demo clip with the loader's
# search logged: no library may be looked for, let alone loaded, in the source or build tree
# outside the moved prefix, and ONNX Runtime must come from inside it.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR   (WORK_DIR is emptied first)
set -euo pipefail
# shellcheck source=tests/install/test_setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/test_setup.sh"

cmake --install "$build_dir" --prefix "$work/staged" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/staged" "$work/moved"
prefix=$work/moved

for file in bin/alphacut lib/alphacut/libonnxruntime.so.1 \
  share/doc/alphacut/onnxruntime/LICENSE share/doc/alphacut/onnxruntime/ThirdPartyNotices.txt \
  share/doc/alphacut/copyright share/man/man1/alphacut.1.gz share/man/man1/alphacut-slurm.1.gz \
  share/bash-completion/completions/alphacut share/bash-completion/completions/alphacut-slurm \
  bin/alphacut-slurm; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done

for page in alphacut alphacut-slurm; do
  gzip -t "$prefix/share/man/man1/$page.1.gz" || fail "the manual page $page.1.gz is not a gzip file"
done
bash -c 'source "$1" && complete -p alphacut' bash "$prefix/share/bash-completion/completions/alphacut" \
  >/dev/null || fail "the bash completion does not register for alphacut"
# Alone, as bash-completion loads it on demand: it finds the program's completion beside itself.
env -C / bash -c 'source "$1" && complete -p alphacut-slurm && declare -F _alphacut_option_value' \
  bash "$prefix/share/bash-completion/completions/alphacut-slurm" >/dev/null ||
  fail "the bash completion does not register for alphacut-slurm"

# Only paths relative to the program itself: an absolute entry would tie it to one place.
runpath=$(readelf -d "$prefix/bin/alphacut" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN/../lib/alphacut' ] || fail "run path is '$runpath'"

# The program through a wrapper, so that the loader logs its search and nothing else's.
cat >"$work/traced" <<TRACED
#!/bin/sh
LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/loader" exec "$prefix/bin/alphacut" "\$@"
TRACED
chmod +x "$work/traced"
cd "$work"
env -u LD_LIBRARY_PATH bash "$source_dir/tools/demo.sh" "$work/demo" "$work/traced" \
  >"$work/run.out" 2>"$work/run.err" || { cat "$work/run.err" >&2; fail "the installed program failed"; }
tail -n 1 "$work/run.err" | grep -qx DONE || { cat "$work/run.err" >&2; fail "no DONE"; }
[ -s "$work/demo/mask.mp4" ] || fail "no mask written"

# "trying file=PATH" for every place searched, "calling init: PATH" for every object loaded.
log=$(cat "$work"/loader.*)
loaded=$(sed -n 's/.*calling init: \(\/.*\)$/\1/p' <<<"$log" | sort -u)
grep -qx "$prefix/bin/../lib/alphacut/libonnxruntime.so.1" <<<"$loaded" ||
  fail "ONNX Runtime was not loaded from the installed tree: $loaded"
searched=$(sed -n 's/.*trying file=\(\/.*\)$/\1/p' <<<"$log" | sort -u)
while read -r object; do
  case $object in
    "$prefix"/*) ;;
    "$source_dir"/* | "$build_dir"/*) fail "looked in the source or build tree: $object" ;;
  esac
done <<<"$loaded
$searched"
echo "install: relocated tree ran the demo clip; every library from the tree or the system"
