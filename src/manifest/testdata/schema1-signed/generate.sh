#!/bin/bash
# Writes a signed Docker schema 1 manifest (manifest.json) and the unsigned
# document it signs (payload.json). The signature is a JSON Web Signature in
# the "pretty" form registries use for schema 1: the payload with a
# "signatures" member appended before its closing brace. The protected header
# records the payload's length up to its last member ("formatLength") and what
# followed ("formatTail", the closing brace and newlines).
#
# The key is a fresh ECDSA P-256 key made with openssl and deleted afterwards;
# the signature is verified with openssl before anything is written. ECDSA
# signatures are randomised, so every run gives another manifest.json, while
# payload.json (and so the manifest digest) stays the same.
#
# Needs bash, coreutils and openssl.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
hex2bin() { local h; h=$(cat); printf "$(sed 's/../\\x&/g' <<< "$h")"; }

# Three history entries, newest first: a throwaway entry (no file changes)
# over two layers. IDs chain through "parent".
id_c=$(printf 'entry c' | sha256sum | cut -d' ' -f1)
id_b=$(printf 'entry b' | sha256sum | cut -d' ' -f1)
id_a=$(printf 'entry a' | sha256sum | cut -d' ' -f1)
empty_layer=sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4
layer_b=sha256:$(printf 'layer b' | sha256sum | cut -d' ' -f1)
layer_a=sha256:$(printf 'layer a' | sha256sum | cut -d' ' -f1)

v1c="{\\\"id\\\":\\\"$id_c\\\",\\\"parent\\\":\\\"$id_b\\\",\\\"created\\\":\\\"2024-03-01T10:00:02.5Z\\\",\\\"container_config\\\":{\\\"Cmd\\\":[\\\"/bin/sh\\\",\\\"-c\\\",\\\"#(nop) ENV A=1\\\"]},\\\"throwaway\\\":true,\\\"architecture\\\":\\\"amd64\\\",\\\"os\\\":\\\"linux\\\",\\\"docker_version\\\":\\\"20.10.7\\\",\\\"config\\\":{\\\"Env\\\":[\\\"A=1\\\"],\\\"Labels\\\":{\\\"fixture\\\":\\\"schema1\\\"}},\\\"author\\\":\\\"Fixture Maker\\\"}"
v1b="{\\\"id\\\":\\\"$id_b\\\",\\\"parent\\\":\\\"$id_a\\\",\\\"created\\\":\\\"2024-03-01T10:00:01Z\\\",\\\"container_config\\\":{\\\"Cmd\\\":[\\\"/bin/sh\\\",\\\"-c\\\",\\\"echo b > /b\\\"]}}"
v1a="{\\\"id\\\":\\\"$id_a\\\",\\\"created\\\":\\\"2024-03-01T10:00:00Z\\\",\\\"container_config\\\":{\\\"Cmd\\\":[\\\"/bin/sh\\\",\\\"-c\\\",\\\"#(nop) ADD file:a in /\\\"]}}"

# The payload, indented by three blanks; body is everything up to the last
# member's value, tail the rest.
body=$(cat <<JSON
{
   "schemaVersion": 1,
   "name": "library/fixture",
   "tag": "latest",
   "architecture": "amd64",
   "fsLayers": [
      {
         "blobSum": "$empty_layer"
      },
      {
         "blobSum": "$layer_b"
      },
      {
         "blobSum": "$layer_a"
      }
   ],
   "history": [
      {
         "v1Compatibility": "$v1c"
      },
      {
         "v1Compatibility": "$v1b"
      },
      {
         "v1Compatibility": "$v1a"
      }
   ]
JSON
)
tail=$'\n}\n'
printf '%s%s' "$body" "$tail" > "$work/payload.json"

openssl ecparam -name prime256v1 -genkey -noout -out "$work/key.pem" 2> /dev/null
openssl ec -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2> /dev/null
openssl ec -in "$work/key.pem" -pubout -out "$work/pub.pem" 2> /dev/null
# The DER form ends with the uncompressed point 04 || x || y.
point=$(tail -c 64 "$work/pub.der" | od -An -v -tx1 | tr -d ' \n')
x=$(hex2bin <<< "${point:0:64}" | b64url)
y=$(hex2bin <<< "${point:64:64}" | b64url)
# Key ID: base32 of the first 30 bytes of SHA-256(DER), in groups of four.
kid=$(sha256sum "$work/pub.der" | cut -c1-60 | hex2bin | base32 -w0 | tr -d '=' | sed 's/..../&:/g; s/:$//')

protected=$(printf '{"formatLength":%d,"formatTail":"%s","time":"2024-03-01T10:00:03Z"}' \
  "${#body}" "$(printf '%s' "$tail" | b64url)" | b64url)
payload64=$(b64url < "$work/payload.json")
printf '%s.%s' "$protected" "$payload64" > "$work/signing-input"
openssl dgst -sha256 -sign "$work/key.pem" -out "$work/sig.der" "$work/signing-input"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.der" "$work/signing-input" > /dev/null

# JWS wants r || s, each 32 bytes, instead of the DER sequence.
ints=$(openssl asn1parse -inform DER -in "$work/sig.der" | sed -n 's/.*INTEGER *:\([0-9A-Fa-f]*\)$/\1/p')
r=$(sed -n 1p <<< "$ints")
s=$(sed -n 2p <<< "$ints")
pad64() { printf '%064s' "$1" | tr ' ' 0; }
signature=$( (pad64 "$r"; pad64 "$s") | tr -d '\n' | hex2bin | b64url)

cp "$work/payload.json" payload.json
cat > manifest.json <<JSON
$body,
   "signatures": [
      {
         "header": {
            "jwk": {
               "crv": "P-256",
               "kid": "$kid",
               "kty": "EC",
               "x": "$x",
               "y": "$y"
            },
            "alg": "ES256"
         },
         "signature": "$signature",
         "protected": "$protected"
      }
   ]
}
JSON
