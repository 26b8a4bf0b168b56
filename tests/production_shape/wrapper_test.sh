#!/bin/sh
# in_production_shape.sh run as a clone in the machine's /tmp runs it: a copy of the wrapper in
# a checkout under /tmp, run from a folder there, with the source and build trees there (apart,
# nested, under a link, with a space in the name) or elsewhere, and TMPDIR anywhere. Inside, the
# working folder and the kept trees are there, readable and writable, under the names given;
# the rest of the machine's /tmp is not (a marker beside the kept trees stays unseen), and a
# file made in TMPDIR lands in the namespace's own /tmp, which nobody outside sees.
#   wrapper_test.sh <in_production_shape.sh>
# Exits 77 (skipped) where the wrapper cannot make its namespace.
set -eu
root=$(mktemp -d /tmp/kavra-shape-wrapper-XXXXXX)
outside=$(mktemp -d /var/tmp/kavra-shape-wrapper-XXXXXX)
trap 'rm -rf "$root" "$outside"' EXIT
mkdir -p "$root/clone/tests/production_shape" "$root/clone/build/tests" "$root/build apart/tests" \
  "$root/elsewhere"
wrapper=$root/clone/tests/production_shape/in_production_shape.sh
cp "$1" "$wrapper"
ln -s "$root/build apart" "$root/build link"
echo "host's own" > "$root/marker"

# Runs inside: checks what it sees, writes a file into each kept tree, and tells on its last line
# where mktemp put its file.
cat > "$root/probe.sh" <<'EOF'
#!/bin/sh
set -eu
marker=$1 cwd=$2
shift 2
fail() { echo "inside: $*" >&2; exit 1; }
[ "$PWD" = "$cwd" ] || fail "working folder $PWD, not $cwd"
[ -f ./probe.sh ] || fail "the working folder's own files are not there"
[ ! -e "$marker" ] || fail "the machine's /tmp shows through: $marker"
[ "${TMPDIR:-}" = /tmp ] || fail "TMPDIR is ${TMPDIR:-unset}, not /tmp"
grep -q '^127\.0\.0\.1 wrapper\.kavra\.test$' /etc/hosts || fail "the host name does not resolve"
for kept in "$@"; do
  [ "$(cat "$kept/token")" = token ] || fail "kept $kept is not there"
  echo written > "$kept/written" || fail "kept $kept cannot be written"
done
mktemp
EOF
chmod +x "$root/probe.sh"

fails=0
# run <case> <cwd> <TMPDIR, or - for none> <kept>...: the wrapper, run from <cwd> with the probe
# copied there, keeps each <kept>, and the probe finds them.
run() {
  name=$1 cwd=$2 tmpdir=$3
  shift 3
  n=$# kept_list=""
  for kept in "$@"; do
    echo token > "$kept/token"
    rm -f "$kept/written"
    kept_list="$kept_list$kept
"
    set -- "$@" --keep "$kept"
  done
  set -- "$@" wrapper.kavra.test -- ./probe.sh "$root/marker" "$cwd"
  i=0
  for kept in "$@"; do
    [ $i -lt $n ] || break
    set -- "$@" "$kept"
    i=$((i + 1))
  done
  shift $n
  if [ "$tmpdir" = - ]; then set -- env -u TMPDIR "$wrapper" "$@"; else set -- env TMPDIR="$tmpdir" "$wrapper" "$@"; fi
  cp "$root/probe.sh" "$cwd/"
  status=0
  made=$(cd "$cwd" && "$@" 2> "$root/stderr") || status=$?
  [ $status -ne 77 ] || { cat "$root/stderr"; exit 77; }
  problem=""
  if [ $status -ne 0 ]; then
    problem="exit $status: $(cat "$root/stderr")"
  else
    problem=$(printf %s "$kept_list" | while IFS= read -r kept; do
      [ -f "$kept/written" ] || printf '; what it wrote in %s is not here' "$kept"
    done)
    made=$(printf '%s\n' "$made" | tail -n 1)
    case $made in /tmp/?*) ;; *) problem="$problem; mktemp made '$made', not a file in /tmp" ;; esac
    [ ! -e "$made" ] || problem="$problem; its temporary file $made shows outside"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: $name: $problem"
    fails=$((fails + 1))
  else
    echo "ok: $name"
  fi
}

clone=$root/clone
run "clone and build in /tmp, run from the build" "$clone/build/tests" - "$clone" "$clone/build"
run "the build apart from the clone, named through a link" "$root/build link/tests" - "$clone" "$root/build link"
run "the build apart from the clone, with a space in its name" "$root/build apart/tests" - "$clone" "$root/build apart"
run "the clone outside /tmp" "$root/build apart/tests" - "$outside" "$root/build apart"
run "the build outside /tmp, run from the clone" "$clone" - "$clone" "$outside"
run "TMPDIR in the machine's /tmp" "$clone/build/tests" "$root/elsewhere" "$clone" "$clone/build"
run "TMPDIR outside /tmp" "$clone/build/tests" "$outside" "$clone" "$clone/build"

# /tmp itself cannot be kept: the namespace's own /tmp would be the machine's.
status=0
(cd "$clone" && "$wrapper" --keep /tmp wrapper.kavra.test -- true) 2> "$root/stderr" || status=$?
if [ $status -eq 2 ] && grep -q "cannot keep /tmp itself" "$root/stderr"; then
  echo "ok: keeping /tmp itself is refused"
else
  echo "FAILED: keeping /tmp itself: exit $status: $(cat "$root/stderr")"
  fails=$((fails + 1))
fi

[ $fails -eq 0 ]
