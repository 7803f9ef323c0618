#!/bin/sh
# Makes a throwaway test PKI in DIR (created when missing):
#   ca.pem                                  a test CA, for the test session to trust;
#   server.pem, server.key                  a server certificate from that CA;
#   untrusted-ca.pem                        a second CA that nothing trusts;
#   untrusted-server.pem, untrusted-server.key  a server certificate from the second CA,
#                                           for tests that must see a TLS failure.
# Both server certificates name DNS:localhost and IP:127.0.0.1, so the CA is the only thing that
# tells them apart. The CA keys are deleted once the server certificates are signed: nobody can
# issue further certificates that a session trusts. P-256 keys keep a run to a few milliseconds.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: mkcerts.sh DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
chmod 700 "$dir"

cnf=$dir/openssl.cnf
cat > "$cnf" <<'CONF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONF

# make_pki PREFIX CA_NAME
make_pki() {
  openssl req -x509 -config "$cnf" -extensions ca -subj "/CN=$2" -days 7 \
    -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc \
    -keyout "$dir/${1}ca.key" -out "$dir/${1}ca.pem" 2>"$dir/${1}openssl.log"
  openssl req -x509 -config "$cnf" -extensions server -subj "/CN=localhost" -days 7 \
    -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc \
    -CA "$dir/${1}ca.pem" -CAkey "$dir/${1}ca.key" \
    -keyout "$dir/${1}server.key" -out "$dir/${1}server.pem" 2>>"$dir/${1}openssl.log"
  rm -f "$dir/${1}ca.key" "$dir/${1}openssl.log"
}

make_pki "" "Halvo Test CA" &
trusted=$!
make_pki "untrusted-" "Halvo Untrusted Test CA" &
untrusted=$!
status=0
wait "$trusted" || status=1
wait "$untrusted" || status=1
rm -f "$cnf"
if [ "$status" -ne 0 ]; then
  echo "mkcerts.sh: openssl failed to make the test certificates in $dir:" >&2
  cat "$dir"/*openssl.log >&2 2>/dev/null || true
fi
exit "$status"
