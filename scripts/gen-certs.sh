#!/usr/bin/env bash
# Generates a small certificate world for the TLS tests in <dir>:
#   root.pem            root CA (trusted by both sides)
#   inter.pem           intermediate CA, signed by the root
#   server.pem/.key     server leaf for localhost / 127.0.0.1, signed by the intermediate
#   server-chain.pem    server leaf followed by the intermediate
#   client.pem/.key     client leaf, signed by the intermediate; client-chain.pem likewise
#   client-enc.key      the client key encrypted with the password "s3cret"
#   other-root.pem      an unrelated CA (for verification failures)
#   wrong-name.pem/.key wrong-name-chain.pem: signed like server.pem, but for
#                       another host only (ledger-elsewhere.test)
#   expired.pem/.key    expired-chain.pem: for localhost / 127.0.0.1, no longer valid
#   self-signed.pem/.key  for localhost / 127.0.0.1, signed by its own key
# Usage: gen-certs.sh <dir>
set -euo pipefail
dir="${1:?usage: gen-certs.sh <dir>}"
mkdir -p "$dir"
cd "$dir"
if [ -s server-chain.pem ] && [ -s other-root.pem ] && [ -s client-enc.key ] &&
   [ -s wrong-name-chain.pem ] && [ -s expired-chain.pem ] && [ -s self-signed.pem ]; then exit 0; fi

days=3650
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
[server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[wrongname]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:ledger-elsewhere.test
[client]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
CNF

root() {  # name subject
  key "$1.key"
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -days $days -subj "$2" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
signed() {  # name subject issuer extension-section [days]
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" \
    -days "${5:-$days}" -extfile ext.cnf -extensions "$4" 2>/dev/null
}

root root "/CN=pantu test root"
signed inter "/CN=pantu test intermediate" root ca
signed server "/CN=localhost" inter server
signed client "/CN=pantu test client" inter client
root other-root "/CN=unrelated root"
signed wrong-name "/CN=ledger-elsewhere.test" inter wrongname
# A validity that ended before it began: expired from the moment it is made.
signed expired "/CN=localhost" inter server -1
key self-signed.key
openssl req -new -x509 -key self-signed.key -out self-signed.pem -days $days -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
cat server.pem inter.pem > server-chain.pem
cat wrong-name.pem inter.pem > wrong-name-chain.pem
cat expired.pem inter.pem > expired-chain.pem
cat client.pem inter.pem > client-chain.pem
openssl pkey -in client.key -aes256 -passout pass:s3cret -out client-enc.key
rm -f ./*.csr ./*.srl
