#!/usr/bin/env bash
# The road of a signature, as a user meets it, on a virtual card:
#
#   a personalised card (PINs set, no key yet) goes into a private pcscd;
#   p11-kit finds the PKCS#11 module through a module file, p11tool lists the token;
#   the card generates an RSA-2048 key pair (p11tool), signs a certificate
#   request for it (openssl req through OpenSSL's PKCS#11 engine), the demo's own
#   CA issues the certificate (OpenSSL, in software) and p11tool writes it to
#   the card beside the key; p11tool lists the token's key and certificate;
#   openssl pkeyutl signs a message on the card, and openssl checks the signature
#   against the certificate read back from the card ("Verified OK");
#   openssl s_server holds the card's key in a TLS 1.3 handshake with a software
#   openssl s_client that checks the server against the demo's CA.
#
# After each step it prints the card commands the step cost, counted from the
# virtual card's APDU log, and a table of them all at the end.
#
# The user PIN is in no program's arguments and is never printed: p11tool reads
# it from a 0600 file named in the token URI (pin-source), OpenSSL from the same
# file (-passin/-pass file:). Every process the demo starts is stopped by its pid
# and the temporary folder removed, on success, on error and on Ctrl-C.
#
#   scripts/demo.sh           the road of a signature
#   scripts/demo.sh engine    the token engine on its own (apps/vexademo)
#
# VEXA_BUILD_DIR (default ./build) is where it builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  "") ;;
  engine) exec "$root/scripts/demo/engine.sh" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
build=${VEXA_BUILD_DIR:-$root/build}
export VEXA_BUILD_DIR=$build

"$root/scripts/install-deps.sh"

# ---- build: the module and the programs of the virtual card, nothing else ----------
echo "== build ($build)"
work=$(mktemp -d /tmp/vexa-demo.XXXXXX)  # mode 0700
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -f "$work/pcscd/pcscd.pid" ] && "$root/scripts/pcscd-testbed.sh" stop "$work/pcscd" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -f "$build/CMakeCache.txt" ]; then
  # A new build folder is configured as scripts/test.sh configures it, so the two
  # share it without rebuilding.
  configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
  command -v ninja >/dev/null && configure+=(-GNinja)
  command -v ccache >/dev/null &&
    configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
else
  configure=()
fi
targets=(vexa_pkcs11 vexa-vcard-perso vexa-vcard vexa-pcscd-exec)
if ! { cmake -S "$root" -B "$build" "${configure[@]}" &&
       cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"; } > "$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  exit 1
fi
module=$build/pkcs11/libvexa_pkcs11.so
echo "built: ${targets[*]} (the module loads the engine's libraries beside it)"

cd "$work"
umask 077

# ---- how the clients run ---------------------------------------------------------------
# p11-kit finds the module through a user module file (XDG_CONFIG_HOME). It reads
# no user configuration for root, so as root every client runs in a user
# namespace of its own, as an unmapped user: its files, the pcscd socket and the
# card stay reachable (they belong to the same user outside).
mkdir -p config/pkcs11/modules trace
printf 'module: %s\ncritical: no\n' "$module" > config/pkcs11/modules/vexa.module
# The host's SoftHSM2 module file would add its token to every listing: kept out.
printf 'module: %s\nenable-in: vexa-demo-none\n' \
  "$(sed -n 's/^module: *//p' /usr/share/p11-kit/modules/softhsm2.module 2>/dev/null || echo libsofthsm2.so)" \
  > config/pkcs11/modules/softhsm2.module
export XDG_CONFIG_HOME=$work/config
unset GNUTLS_PIN GNUTLS_SO_PIN
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(unshare --user)
  unshare --user true || { echo "user namespaces are not available here: run the demo as a user" >&2; exit 1; }
fi
# OpenSSL's PKCS#11 engine (libp11) with no MODULE_PATH loads p11-kit's proxy,
# which loads the modules p11-kit knows: ours among them.
engine_so=$(find /usr/lib /usr/local/lib -path '*engines-3/pkcs11.so' -print -quit 2>/dev/null)
[ -n "$engine_so" ] || { echo "OpenSSL's PKCS#11 engine is missing (libengine-pkcs11-openssl)" >&2; exit 1; }
cat > openssl-engine.cnf <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine_so
init = 0
CNF

# The module's configuration: the application on the card, traces on (at the end
# the demo shows the PIN is in none of them).
cat > registry.reg <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]
"AID"=hex:a0,00,00,00,00,01,02,03
"Vexa_PKCS11"=dword:00000004
"vexakernel"=dword:00000004
"TraceDir"="$work/trace"
REG
export VEXA_REGISTRY=$work/registry.reg

# The user PIN the card is personalised with, and the file clients read it from
# (written by the shell itself: no program sees it in its arguments).
user_pin=12345678
printf '%s' "$user_pin" > pin
token='pkcs11:token=Demo%20card'
key_uri="$token;object=Demo%20key;type=private"

# say CMD...: prints a command line as a user types it (words with blanks or
# shell characters in single quotes).
say() {
  local w line='$'
  for w in "$@"; do
    if [[ $w =~ ^[A-Za-z0-9_./:=%@+,-]+$ ]]; then line+=" $w"; else line+=" '$w'"; fi
  done
  printf '%s\n' "$line"
}
# show [-o FILE] CMD...: prints the command, then runs it as a client (its
# standard output into FILE with -o).
show() {
  if [ "$1" = -o ]; then
    local out=$2
    shift 2
    say "$@"
    "${as_user[@]}" "$@" > "$out"
  else
    say "$@"
    "${as_user[@]}" "$@"
  fi
}
# show_engine CMD...: the same with OpenSSL's PKCS#11 engine configured.
show_engine() {
  say "$@" | sed 's/^\$/$ OPENSSL_CONF=openssl-engine.cnf/'
  OPENSSL_CONF=$work/openssl-engine.cnf "${as_user[@]}" "$@"
}

# ---- card commands per step, from the virtual card's APDU log -------------------------
card_log=$work/pcscd/card-apdu.log
steps=()
mark=0
# step NAME [HEADING]: a step of the road (NAME in the table, HEADING above its output).
step() {
  echo
  echo "== ${2:-$1}"
  step_name=$1
  mark=$(wc -l < "$card_log")
}
# end_step [INS]: counts the commands the card took since step began (log lines
# "COMMAND RESPONSE"; "#" lines are the reader's notes): the total, and per
# instruction in order of first use (a proprietary class shows as CLA:INS). With
# INS, the step must have sent that instruction (the card did the work).
end_step() {
  local line total by
  line=$(tail -n +"$((mark + 1))" "$card_log" | awk '
    /^#/ || NF < 2 { next }
    { cla = substr($1, 1, 2); ins = substr($1, 3, 2)
      key = (cla ~ /^[89A-Fa-f]/) ? cla ":" ins : ins
      if (!(key in n)) order[++k] = key
      n[key]++; total++ }
    END { s = ""; for (i = 1; i <= k; i++) s = s (i > 1 ? ", " : "") order[i] " x" n[order[i]]
          printf "%d|%s\n", total, s }')
  total=${line%%|*}
  by=${line#*|}
  echo "-- card commands: $total${by:+ ($by)}"
  steps+=("$step_name|$total|$by")
  if [ -n "${1:-}" ] && [[ " $by" != *" $1 x"* ]]; then
    echo "the card did not take an instruction $1 in this step" >&2
    exit 1
  fi
}

# ---- 1. the card ------------------------------------------------------------------------
echo
echo "== a personalised virtual card in a private pcscd"
cat > card-profile.txt <<PROFILE
os M4.40
directory 2
label "Demo card"
pin $user_pin
puk 87654321
PROFILE
"$build/vcard/os/vexa-vcard-perso" --profile-file card-profile.txt card.img | head -n 1
rm -f card-profile.txt
echo "token \"Demo card\": user PIN and PUK set, no key yet"
started=
for base in 35960 $((36000 + RANDOM % 2000 * 2)) $((38000 + RANDOM % 2000 * 2)); do
  if "$root/scripts/pcscd-testbed.sh" start "$work/pcscd" 1 "$base" > bed.out 2>&1; then started=$base; break; fi
done
[ -n "$started" ] || { cat bed.out >&2; exit 1; }
export PCSCLITE_CSOCK_NAME=$work/pcscd/pcscd.comm
echo "pcscd pid $(cat pcscd/pcscd.pid), socket $PCSCLITE_CSOCK_NAME"
echo "vexa-vcard pid $("$root/scripts/pcscd-testbed.sh" insert "$work/pcscd" "$started" card.img "$card_log")," \
  "card in \"Vexa Reader A 00 00\", APDU log $card_log"
# pcscd reports the card a moment after it reaches the reader: wait (bounded)
# until a client sees the token.
token_seen() { "${as_user[@]}" p11-kit list-modules > modules.out 2>&1 && grep -q '^ *token: Demo card$' modules.out; }
deadline=$((SECONDS + 20))
until token_seen; do
  [ "$SECONDS" -lt "$deadline" ] || { cat modules.out >&2; echo "the token did not appear" >&2; exit 1; }
  sleep 0.05
done

# ---- 2. p11-kit and p11tool find the token -------------------------------------------------
step "p11-kit lists the module and its token" \
  "p11-kit finds the module (module file $XDG_CONFIG_HOME/pkcs11/modules/vexa.module)"
sed 's/^/   /' config/pkcs11/modules/vexa.module
show -o modules.out p11-kit list-modules
# Our module's block: from "vexa: PATH" to the next module.
awk '/^[^ ].*: / { ours = ($1 == "vexa:") } ours' modules.out
end_step

step "p11tool lists the token"
show -o tokens.out p11tool --list-tokens
awk -v RS= -v ORS='\n\n' '/Label: Demo card/' tokens.out | sed '/^$/d'
end_step

# ---- 3. a key on the card and its certificate ----------------------------------------------
step "key pair generated on the card (p11tool)" "the card generates an RSA-2048 key pair"
show p11tool --login --generate-privkey rsa --bits 2048 --label "Demo key" --outfile demo-key-pub.pem \
  "$token?pin-source=$work/pin" 2>&1 | sed '/^Generating/d'
openssl pkey -pubin -in demo-key-pub.pem -noout -text | head -n 1
end_step 46

step "certificate request signed on the card (openssl req)" \
  "the card signs a certificate request for its key (openssl req through the PKCS#11 engine)"
show_engine openssl req -new -engine pkcs11 -keyform engine -key "$key_uri" -passin file:pin \
  -subj "/CN=Demo signer/O=Example" -out demo-key.csr 2>&1 | sed '/^Engine "pkcs11" set/d'
openssl req -in demo-key.csr -noout -verify -subject 2>&1
end_step 2A

echo
echo "== the demo's CA (OpenSSL, software) issues the certificate"
ca_cmd=(openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "/CN=Demo CA/O=Example"
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)
say "${ca_cmd[@]}"
"${ca_cmd[@]}" 2>/dev/null
# A certificate for a TLS server or client named localhost.
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
  extendedKeyUsage=serverAuth,clientAuth subjectAltName=DNS:localhost > demo-key.ext
issue_cmd=(openssl x509 -req -in demo-key.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile demo-key.ext
  -out demo-key.pem)
say "${issue_cmd[@]}"
"${issue_cmd[@]}" 2>/dev/null
openssl x509 -in demo-key.pem -noout -subject -issuer
# The certificate is for the key the card generated.
if [ "$(openssl x509 -in demo-key.pem -noout -pubkey)" != "$(cat demo-key-pub.pem)" ]; then
  echo "the certificate is not for the card's key" >&2
  exit 1
fi
echo "(for the key the card generated)"

step "certificate written to the card (p11tool)" "p11tool writes the certificate to the card, beside its key"
show p11tool --login --write --load-certificate demo-key.pem --label "Demo key" "$token?pin-source=$work/pin"
end_step

step "p11tool lists the token's objects (logged in)" "p11tool lists what the token holds"
show p11tool --login --list-all "$token?pin-source=$work/pin" | sed '/^	URL:/d'
end_step

# ---- 4. a signature ---------------------------------------------------------------------------
echo "Text signed by the card in this demo ($(date -u +%Y-%m-%dT%H:%M:%SZ))." > message.txt
openssl dgst -sha256 -binary -out message.sha256 message.txt
step "signature (openssl pkeyutl)" \
  "the card signs a message's SHA-256 digest (openssl pkeyutl through the PKCS#11 engine)"
show_engine openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key_uri" -passin file:pin \
  -sign -pkeyopt digest:sha256 -in message.sha256 -out message.sig 2>&1 | sed '/^Engine "pkcs11" set/d'
echo "signature: $(wc -c < message.sig) bytes"
end_step 2A

step "certificate read from the card (p11tool)" "a relying party reads the certificate from the card"
show -o card-cert.pem p11tool --export "$token;object=Demo%20key;type=cert"
echo "written to card-cert.pem"
end_step
echo
echo "== openssl checks the certificate against the CA and the signature against the certificate"
printf '$ %s\n' "openssl verify -CAfile ca.pem card-cert.pem"
openssl verify -CAfile ca.pem card-cert.pem
openssl x509 -in card-cert.pem -noout -pubkey > card-cert-pub.pem
printf '$ %s\n' "openssl dgst -sha256 -verify card-cert-pub.pem -signature message.sig message.txt"
openssl dgst -sha256 -verify card-cert-pub.pem -signature message.sig message.txt

# ---- 5. TLS 1.3 ---------------------------------------------------------------------------------
step "TLS 1.3 handshake (openssl s_server)" \
  "a TLS 1.3 handshake: openssl s_server with the card's key, openssl s_client in software"
server_cmd=(openssl s_server -accept 127.0.0.1:0 -tls1_3 -naccept 1 -engine pkcs11 -keyform engine
  -key "$key_uri" -pass file:pin -cert card-cert.pem)
say "${server_cmd[@]}" | sed 's/^\$/$ OPENSSL_CONF=openssl-engine.cnf/; s/$/ \&/'
coproc server { OPENSSL_CONF=$work/openssl-engine.cnf exec "${as_user[@]}" "${server_cmd[@]}" 2>&1; }
server_pid=$server_PID
# A copy of the server's output end: bash closes the coproc's own once it ends.
[ -n "${server[0]:-}" ] && exec {server_out}<&"${server[0]}" || { echo "openssl s_server ended at once" >&2; exit 1; }
# The server says "ACCEPT 127.0.0.1:PORT" once it listens.
port=
server_said=
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ] && IFS= read -r -t $((deadline - SECONDS)) -u "$server_out" line; do
  case $line in ACCEPT\ *) port=${line##*:}; break ;; esac
  server_said+="$line"$'\n'
done
[ -n "$port" ] || { printf '%s' "$server_said" >&2; echo "openssl s_server did not start" >&2; exit 1; }
echo "server pid $server_pid listens on 127.0.0.1:$port"
client_cmd=(openssl s_client -connect "127.0.0.1:$port" -tls1_3 -brief -CAfile ca.pem -verify_return_error
  -verify_hostname localhost)
say "${client_cmd[@]}" | sed 's|$| </dev/null|'
if ! timeout 30 "${client_cmd[@]}" < /dev/null > client.out 2>&1; then
  cat client.out >&2
  echo "the handshake failed" >&2
  exit 1
fi
grep -E '^(Protocol version|Ciphersuite|Peer certificate|Hash used|Signature type|Verification|Server Temp Key):' \
  client.out | sed 's/^/   /'
# The server ends after its one connection.
while IFS= read -r -t 30 -u "$server_out" line; do :; done
exec {server_out}<&-
wait "$server_pid" || true
server_pid=
end_step 2A

# ---- 6. what it cost the card --------------------------------------------------------------------
echo
echo "== card commands per step (from the virtual card's APDU log)"
printf '%-52s %8s  %s\n' "step" "commands" "by instruction"
used=
for s in "${steps[@]}"; do
  IFS='|' read -r name total by <<< "$s"
  printf '%-52s %8s  %s\n' "$name" "$total" "$by"
  used+=" $by"
done
declare -A ins_name=([20]="VERIFY" [22]="MANAGE SECURITY ENVIRONMENT" [2A]="PERFORM SECURITY OPERATION"
  [46]="GENERATE KEY PAIR" [84]="GET CHALLENGE" [A4]="SELECT" [B0]="READ BINARY" [B2]="READ RECORD"
  [CA]="GET DATA" [D6]="UPDATE BINARY" [DA]="PUT DATA" [DC]="UPDATE RECORD" [E0]="CREATE FILE"
  [E2]="APPEND RECORD" [E4]="DELETE FILE" [80:10]="PHASE CONTROL")
# The names of the instructions used, a few to a line.
line="instructions:"
for k in $(printf '%s\n' $used | grep -v '^x' | tr -d ',' | sort -u); do
  entry="$k ${ins_name[$k]:-?}"
  if [ $((${#line} + ${#entry})) -gt 96 ]; then
    echo "$line"
    line="             "
  fi
  line+=" $entry;"
done
echo "${line%;}"
echo "(each step is a new client process: it first reads the token, its directory and objects)"

# ---- 7. no PIN in any trace ------------------------------------------------------------------------
echo
echo "== the PIN stays out of the module's and the engine's traces"
# As text, and as hex with or without separators.
pin_hex=$(printf '%s' "$user_pin" | od -An -tx1 | tr -d ' \n')
traced=$(cat trace/*)
flat=$(printf '%s' "$traced" | tr -d ' :\n' | tr 'A-F' 'a-f')
if [[ $traced == *"$user_pin"* || $flat == *"$pin_hex"* ]]; then
  echo "the PIN appears in a trace file" >&2
  exit 1
fi
echo "trace lines written: $(printf '%s\n' "$traced" | wc -l), none holds the PIN"
unset traced flat

echo
echo "== stopping pcscd and the virtual card"
"$root/scripts/pcscd-testbed.sh" stop "$work/pcscd"
echo "done; $work is removed on exit"
