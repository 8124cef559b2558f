#!/bin/sh
# Makes the OpenPGP messages of this folder with gpg, from the keys checked
# in under keys/ (made once by this script with --new-keys). Run from
# anywhere; needs gpg 2.2. Every run makes new ciphertexts (gpg draws fresh
# session keys), so re-run only to change a message.
#
# Keys (passphrases in keys/README):
#   alice@example.org  Ed25519 signing key, Curve25519 encryption subkey
#   bob@example.net    Ed25519 signing key, Curve25519 encryption subkey
set -eu
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export GNUPGHOME="$home"
gpg_() { gpg --batch --quiet --no-tty --pinentry-mode loopback "$@"; }

if [ "${1:-}" = "--new-keys" ]; then
  for who in "Corpus Alice <alice@example.org>:alice corpus passphrase:alice" \
             "Corpus Bob <bob@example.net>:bob corpus passphrase:bob"; do
    uid=${who%%:*}; rest=${who#*:}; pass=${rest%%:*}; name=${rest#*:}
    gpg_ --passphrase "$pass" --quick-gen-key "$uid" ed25519 sign,cert 0
    fpr=$(gpg_ --list-keys --with-colons "$uid" | awk -F: '/^fpr/ {print $10; exit}')
    gpg_ --passphrase "$pass" --quick-add-key "$fpr" cv25519 encr 0
    gpg_ --armor --export "$fpr" >"$here/keys/$name.pub.asc"
    gpg_ --passphrase "$pass" --armor --export-secret-keys "$fpr" >"$here/keys/$name.sec.asc"
  done
fi

gpg_ --import "$here/keys/alice.sec.asc" "$here/keys/bob.sec.asc" 2>/dev/null
gpg_ --import-ownertrust <<EOT
$(gpg_ --list-keys --with-colons | awk -F: '/^fpr/ && !seen[$10]++ && prev=="pub" {print $10":6:"} {prev=$1}')
EOT
ALICE="alice corpus passphrase"

body() {  # the text each message carries
  printf 'Hello Bob,\r\n\r\nthe figures for the third quarter are attached below.\r\n\r\nAlice\r\n'
}

# PGP/MIME encrypted (RFC 3156 section 4), to Bob.
enc=$(body | gpg_ --armor --encrypt --recipient bob@example.net --trust-model always)
# PGP/MIME encrypted and signed in one OpenPGP message (RFC 3156 section 6.2).
encsig=$(body | gpg_ --passphrase "$ALICE" --armor --sign --encrypt --local-user alice@example.org \
  --recipient bob@example.net --trust-model always)
# Inline PGP: an armored message as the plain text body.
inline=$(body | gpg_ --armor --encrypt --recipient bob@example.net --trust-model always)
# Cleartext-signed text as the plain body.
clear=$(body | gpg_ --passphrase "$ALICE" --clearsign --local-user alice@example.org)

head_() {  # from subject message-id date
  printf 'From: Corpus Alice <alice@example.org>\r\nTo: Corpus Bob <bob@example.net>\r\nSubject: %s\r\n' "$1"
  printf 'Message-ID: <%s@example.org>\r\nDate: %s\r\nMIME-Version: 1.0\r\n' "$2" "$3"
}
crlf() { sed 's/\r*$/\r/'; }

{
  head_ "Quarterly figures (encrypted)" "pgp-enc-1" "Mon, 02 Oct 2023 09:15:00 +0200"
  printf 'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted";\r\n boundary="enc-7d1c"\r\n\r\n'
  printf 'This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n--enc-7d1c\r\n'
  printf 'Content-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version identification\r\n\r\nVersion: 1\r\n\r\n'
  printf -- '--enc-7d1c\r\nContent-Type: application/octet-stream; name="encrypted.asc"\r\n'
  printf 'Content-Disposition: inline; filename="encrypted.asc"\r\n\r\n'
  printf '%s\n' "$enc" | crlf
  printf -- '--enc-7d1c--\r\n'
} >"$here/encrypted.eml"

# Signed: the first part is signed exactly as it stands, line ends included.
{ printf 'Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n'; body; } \
  >"$home/part"
sig=$(gpg_ --passphrase "$ALICE" --armor --detach-sign --local-user alice@example.org \
  --digest-algo SHA256 <"$home/part")
{
  head_ "Quarterly figures (signed)" "pgp-sig-1" "Mon, 02 Oct 2023 09:20:00 +0200"
  printf 'Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol="application/pgp-signature"; boundary="sig-41aa"\r\n\r\n'
  printf 'This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--sig-41aa\r\n'
  cat "$home/part"
  printf '\r\n--sig-41aa\r\nContent-Type: application/pgp-signature; name="signature.asc"\r\n'
  printf 'Content-Description: OpenPGP digital signature\r\nContent-Disposition: attachment; filename="signature.asc"\r\n\r\n'
  printf '%s\n' "$sig" | crlf
  printf -- '--sig-41aa--\r\n'
} >"$here/signed.eml"

{
  head_ "Quarterly figures (signed and encrypted)" "pgp-encsig-1" "Mon, 02 Oct 2023 09:25:00 +0200"
  printf 'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted";\r\n boundary="enc-90fe"\r\n\r\n'
  printf 'This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n--enc-90fe\r\n'
  printf 'Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n'
  printf -- '--enc-90fe\r\nContent-Type: application/octet-stream; name="encrypted.asc"\r\n\r\n'
  printf '%s\n' "$encsig" | crlf
  printf -- '--enc-90fe--\r\n'
} >"$here/signed-encrypted.eml"

{
  head_ "Quarterly figures (inline)" "pgp-inline-1" "Mon, 02 Oct 2023 09:30:00 +0200"
  printf 'Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n'
  printf '%s\n' "$inline" | crlf
} >"$here/inline-encrypted.eml"

{
  head_ "Quarterly figures (clear-signed)" "pgp-clear-1" "Mon, 02 Oct 2023 09:35:00 +0200"
  printf 'Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n'
  printf '%s\n' "$clear" | crlf
} >"$here/inline-clearsigned.eml"
