#!/bin/sh
# Runs a command in production's shape: in a user, network and mount namespace of its own, where
# the given host names resolve to 127.0.0.1 through an /etc/hosts of the namespace's own, and
# where the system's certificate store holds one certificate authority, made for this run, that
# signed one server certificate for all those names. Servers listen on 127.0.0.1:443 and :80 as
# the real ones listen on their default ports, and the program verifies TLS against the system
# store as it does for its users. /tmp is the namespace's own too, so the run's files, locks and
# X displays meet nobody else's (TMPDIR points there); nothing outside the namespace sees any of it.
#   in_production_shape.sh [--keep <path>]... <host>... -- <command> [args...]
# The command finds the server certificate and its key in KAVRA_SHAPE_CERT and KAVRA_SHAPE_KEY.
#
# The working folder and each kept path (the source and build trees) stay where they are, also
# when they lie in the machine's /tmp: those, and only those, are mounted back into the new one,
# under their own names and under the names their links lead to. /tmp itself cannot be kept.
#
# The namespace needs root, or a kernel that lets unprivileged users make user namespaces.
# Where it cannot be made, the script says why on one line and exits 77, which ctest reports as
# a skipped test.
set -eu

if [ "${1:-}" != "--inside" ]; then
  if ! why=$(unshare -rnm true 2>&1); then
    echo "SKIPPED: no user+network+mount namespace here (unshare -rnm needs root or unprivileged user namespaces): $why"
    exit 77
  fi
  exec unshare -rnm "$0" --inside "$@"
fi
shift

usage() { echo "usage: $0 [--keep <path>]... <host>... -- <command> [args...]" >&2; exit 2; }
# One line per path to keep: its name as given, made absolute, a tab, and the name its links lead to.
tab=$(printf '\t')
kept=""
keep() {
  case $1 in /*) given=$1 ;; *) given=$PWD/$1 ;; esac
  real=$(realpath -e -- "$given") || { echo "$0: cannot keep $1: it does not exist" >&2; exit 2; }
  given=$(realpath -s -m -- "$given")
  for path in "$given" "$real"; do
    [ "$path" != /tmp ] || { echo "$0: cannot keep /tmp itself, only what lies in it" >&2; exit 2; }
  done
  kept="$kept$given$tab$real
$real$tab$real
"
}
keep "$PWD"
while [ "${1:-}" = "--keep" ]; do
  [ $# -gt 1 ] || usage
  keep "$2"
  shift 2
done
hosts=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  hosts="$hosts $1"
  shift
done
[ $# -gt 1 ] && [ -n "$hosts" ] || usage
shift

# The machine's /tmp stays at hand through an open folder while the namespace's own covers it;
# each kept path under /tmp is mounted back from there, a parent before what lies in it (a path
# that a kept parent or a link already shows is left as it is). The source is named through
# /proc/self/fd, which mount must not resolve itself: it would read it as /tmp/..., the new one.
exec 9</tmp
mount -t tmpfs kavra-shape-tmp /tmp
host_side() { case $1 in /tmp/*) echo "/proc/self/fd/9/${1#/tmp/}" ;; *) echo "$1" ;; esac; }
printf %s "$kept" | awk -F"$tab" '{ print length($1) "\t" $0 }' | sort -n -s | cut -f2- |
  while IFS="$tab" read -r name real; do
    case $name in /tmp/*) ;; *) continue ;; esac
    [ ! -e "$name" ] && [ ! -L "$name" ] || continue
    source=$(host_side "$real")
    if [ -d "$source" ]; then mkdir -p "$name"; else mkdir -p "$(dirname "$name")" && : > "$name"; fi
    mount --no-canonicalize --rbind "$source" "$name"
  done
exec 9<&-
cd "$PWD"
export TMPDIR=/tmp

dir=$(mktemp -d /tmp/kavra-production-shape-XXXXXX)
names=""
for host in $hosts; do names="$names${names:+,}DNS:$host"; done
printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" > "$dir/server.ext"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kavra Test Authority" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem"
first=${hosts# }
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=${first%% *}" -keyout "$dir/key.pem" -out "$dir/server.csr"
quiet openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -extfile "$dir/server.ext" -out "$dir/cert.pem"
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost"
  for host in $hosts; do echo "127.0.0.1 $host"; done
} > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# The store is a folder of its own holding only the bundle that libcurl and OpenSSL read by
# default, so nothing else on this machine can vouch for the test's servers.
mount -t tmpfs kavra-shape-certs /etc/ssl/certs
cp "$dir/ca.pem" /etc/ssl/certs/ca-certificates.crt

# The namespace's loopback interface starts down: up it goes (SIOCSIFFLAGS with IFF_UP), without
# needing iproute2.
python3 -c 'import fcntl, socket, struct; fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sh22x", b"lo", 0x1))'

export KAVRA_SHAPE_CERT="$dir/cert.pem" KAVRA_SHAPE_KEY="$dir/key.pem"
exec "$@"
