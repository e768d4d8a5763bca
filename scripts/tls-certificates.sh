# Certificates for the TLS tests and the benchmark, made on the spot with openssl:
#
#   bash tls-certificates.sh DIR
#
# DIR/ca-cert.pem        the test CA (ca-key.pem its key), the one trust anchor of the tests
# DIR/NAME/              a server's folder as nbdkit --tls-certificates and qemu-nbd's
#                        tls-creds-x509 dir= take it: ca-cert.pem (for client certificates),
#                        server-cert.pem, server-key.pem; NAME is
#   server               for localhost and 127.0.0.1, valid now
#   expired              the same, valid in January 2020 only
#   other                for other.example only
#   chain                for localhost, issued by an intermediate CA that the server sends
#                        along (server-cert.pem holds both)
#   stranger             for localhost, issued by another CA (stranger-ca-cert.pem beside)
# DIR/client.pfx         a client certificate with its key (AES-256, PBKDF2), its password in
#                        DIR/client.password; client-legacy.pfx the same with 3DES
set -euo pipefail

dir=$1
mkdir -p "$dir"
cd "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*"; "$@"; }; }

make_ca() { # KEY CERT NAME
    quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1" -out "$2" -days 3650 -subj "/CN=$3" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# A leaf (or, with ca, an intermediate) issued by CA_CERT/CA_KEY: OUT_KEY OUT_CERT CN EXTENSIONS CA_CERT CA_KEY [START END]
issue() {
    local key=$1 cert=$2 cn=$3 extensions=$4 caCert=$5 caKey=$6 start=${7:-} end=${8:-}
    quiet openssl req -newkey rsa:2048 -nodes -keyout "$key" -out "$work/request.csr" -subj "/CN=$cn"
    printf '%b\n' "$extensions" >"$work/extensions.cnf"
    if [ -z "$start" ]; then
        quiet openssl x509 -req -in "$work/request.csr" -CA "$caCert" -CAkey "$caKey" -set_serial "0x$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')" \
            -days 825 -sha256 -extfile "$work/extensions.cnf" -out "$cert"
    else
        # Dates in the past need openssl ca, the one command that takes a start date.
        rm -rf "$work/ca" && mkdir -p "$work/ca/new"
        : >"$work/ca/index.txt"
        printf '[ca]\ndefault_ca=test\n[test]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n' \
            "$work/ca/index.txt" "$work/ca/new" "$work/ca/serial" >"$work/ca/ca.cnf"
        echo 01 >"$work/ca/serial"
        quiet openssl ca -batch -notext -config "$work/ca/ca.cnf" -cert "$caCert" -keyfile "$caKey" -in "$work/request.csr" \
            -startdate "$start" -enddate "$end" -extfile "$work/extensions.cnf" -out "$cert"
    fi
}

server_extensions() { echo "subjectAltName=$1\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature,keyEncipherment\nbasicConstraints=CA:FALSE"; }

server_folder() { # NAME CERT KEY
    mkdir -p "$1"
    cp ca-cert.pem "$1/ca-cert.pem"
    cp "$2" "$1/server-cert.pem"
    cp "$3" "$1/server-key.pem"
    chmod 600 "$1/server-key.pem"
}

make_ca ca-key.pem ca-cert.pem "kalvimo test CA"
local_names="DNS:localhost,IP:127.0.0.1"

issue "$work/server-key.pem" "$work/server-cert.pem" localhost "$(server_extensions "$local_names")" ca-cert.pem ca-key.pem
server_folder server "$work/server-cert.pem" "$work/server-key.pem"

issue "$work/expired-key.pem" "$work/expired-cert.pem" localhost "$(server_extensions "$local_names")" ca-cert.pem ca-key.pem \
    20200101000000Z 20200102000000Z
server_folder expired "$work/expired-cert.pem" "$work/expired-key.pem"

issue "$work/other-key.pem" "$work/other-cert.pem" other.example "$(server_extensions DNS:other.example)" ca-cert.pem ca-key.pem
server_folder other "$work/other-cert.pem" "$work/other-key.pem"

issue "$work/intermediate-key.pem" "$work/intermediate-cert.pem" "kalvimo test intermediate CA" \
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign" ca-cert.pem ca-key.pem
issue "$work/chain-key.pem" "$work/chain-leaf.pem" localhost "$(server_extensions "$local_names")" \
    "$work/intermediate-cert.pem" "$work/intermediate-key.pem"
cat "$work/chain-leaf.pem" "$work/intermediate-cert.pem" >"$work/chain-cert.pem"
server_folder chain "$work/chain-cert.pem" "$work/chain-key.pem"

make_ca "$work/stranger-ca-key.pem" stranger-ca-cert.pem "kalvimo stranger CA"
issue "$work/stranger-key.pem" "$work/stranger-cert.pem" localhost "$(server_extensions "$local_names")" \
    stranger-ca-cert.pem "$work/stranger-ca-key.pem"
server_folder stranger "$work/stranger-cert.pem" "$work/stranger-key.pem"

issue "$work/client-key.pem" "$work/client-cert.pem" kalvimo-client \
    "extendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE" ca-cert.pem ca-key.pem
printf '%s\n' "pfx-$(od -An -tx1 -N6 /dev/urandom | tr -d ' \n')" >client.password
chmod 600 client.password
quiet openssl pkcs12 -export -in "$work/client-cert.pem" -inkey "$work/client-key.pem" -name kalvimo-client \
    -passout file:client.password -out client.pfx
quiet openssl pkcs12 -export -in "$work/client-cert.pem" -inkey "$work/client-key.pem" -name kalvimo-client \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -passout file:client.password -out client-legacy.pfx
