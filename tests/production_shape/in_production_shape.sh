#!/bin/sh
# Runs a command in production's shape: in a user, network and mount namespace of its own, where
# the given host names resolve to 127.0.0.1 through an /etc/hosts of the namespace's own, and
# where the system's certificate store holds one certificate authority, made for this run, that
# signed one server certificate for all those names. Servers listen on 127.0.0.1:443 and :80 as
# the real ones listen on their default ports, and the program verifies TLS against the system
# store as it does for its users. /tmp is the namespace's own too, so the run's files, locks and
# X displays meet nobody else's; nothing outside the namespace sees any of it.
#   in_production_shape.sh <host>... -- <command> [args...]
# The command finds the server certificate and its key in KAVRA_SHAPE_CERT and KAVRA_SHAPE_KEY.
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

hosts=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  hosts="$hosts $1"
  shift
done
[ $# -gt 1 ] && [ -n "$hosts" ] || { echo "usage: $0 <host>... -- <command> [args...]" >&2; exit 2; }
shift

mount -t tmpfs kavra-shape-tmp /tmp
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
