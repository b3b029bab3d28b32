#!/usr/bin/env bash
# Signs a release manifest with the release signer's Ed25519 private key (a
# PEM file) and writes the detached signature the server checks:
# `<manifest>.sig`, 128 hex digits and a line feed, over the signed prefix
# followed by the manifest's bytes exactly.
# Usage: scripts/sign-release.sh PRIVATE_KEY.pem latest.json
set -euo pipefail
key="${1:?usage: sign-release.sh PRIVATE_KEY.pem MANIFEST}"
manifest="${2:?usage: sign-release.sh PRIVATE_KEY.pem MANIFEST}"
message="$(mktemp)"
trap 'rm -f "$message"' EXIT
# Must match the prefix the server's release check puts before the manifest.
printf 'HLVN-RELEASE-V1\n' > "$message"
cat "$manifest" >> "$message"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$message" | od -An -v -tx1 | tr -d ' \n' > "$manifest.sig"
printf '\n' >> "$manifest.sig"
echo "sign-release.sh: wrote $manifest.sig" >&2
