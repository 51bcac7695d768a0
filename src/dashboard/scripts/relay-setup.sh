#!/usr/bin/env bash
# brivel-relay-installer
#
# Brivel relay setup. Turns this host into a relay of the mesh: installs the
# brivel-relay package, exchanges a one-time auth key at the coordinator for
# the relay's identity, secret and certificates, writes them and the relay's
# environment file, and starts the relay service, keeping the dashboard's Add
# Relay dialog informed along the way. Must run as root.
#
#   curl -fsSL https://<dashboard>/relay-setup.sh | sudo bash -s -- \
#       --coordinator-url https://<coordinator> [--session-id ID] [--name NAME] \
#       [--public-addr HOST[:PORT]] [--region REGION] [--auth-key KEY] [--max-connections N]
#
# Without arguments it asks for what it needs on the terminal. REPO_URL and
# CHANNEL in the environment choose the package repository and its channel;
# BRIVEL_RELAY_AUTH_KEY may carry the auth key.
#
# Everything below is defined in functions; only `main` on the last line runs
# them, so a download that is cut short executes nothing.

# When started by another shell: a script file is handed to bash; a script
# piped into sh cannot be, because sh has already read ahead of this point.
if [ -z "${BASH_VERSION:-}" ]; then
  if command -v bash >/dev/null 2>&1 && [ -f "$0" ] && grep -q '^# brivel-relay-installer$' "$0" 2>/dev/null; then
    exec bash "$0" "$@"
  fi
  echo "error: bash is required to run this installer" >&2
  if command -v bash >/dev/null 2>&1; then
    echo "  hint: pipe it into bash: curl -fsSL https://<dashboard>/relay-setup.sh | sudo bash -s -- <options>" >&2
  fi
  exit 1
fi

set -Eeuo pipefail

readonly DEFAULT_REPO_URL="https://packages.brivel.io"
readonly RELAY_SETUP_VERSION="relay-setup-0.9.250.95"
readonly RELAY_USER="brivel-relay"
readonly STATE_FILE="/var/lib/brivel/relay/relay.state"
readonly ENV_FILE="/etc/brivel/relay.env"
readonly CERT_DIR="/etc/brivel"
readonly LOG_PATH="/var/log/brivel-relay-setup.log"
readonly APT_KEYRING="/usr/share/keyrings/brivel-archive-keyring.gpg"
readonly APT_SOURCE_LIST="/etc/apt/sources.list.d/brivel.list"
readonly RPM_KEY="/etc/pki/rpm-gpg/RPM-GPG-KEY-brivel"
readonly RPM_REPO_FILE="/etc/yum.repos.d/brivel.repo"
readonly DEFAULT_QUIC_PORT=4243
readonly DEFAULT_MAX_CONNECTIONS=10000
readonly LIFECYCLE_TIMEOUT_SECONDS=10
readonly EXCHANGE_TIMEOUT_SECONDS=15
readonly DOWNLOAD_TIMEOUT_SECONDS=15
readonly ADDRESS_PROBE_TIMEOUT_SECONDS=5
readonly AUTH_KEY_PATTERN='^[a-z]{2}_[A-Z0-9]{16}$'
# Public IP-echo services asked in this order for the host's public address.
readonly ADDRESS_ECHO_URLS=("https://api.ipify.org" "https://ifconfig.me/ip" "https://icanhazip.com")
# A well-known public IPv4 address: the kernel's route to it names the egress source address.
readonly EGRESS_PROBE_ADDRESS="1.1.1.1"

COORDINATOR_URL=""
SESSION_ID=""
RELAY_NAME=""
PUBLIC_ADDR=""
REGION="default"
AUTH_KEY=""
MAX_CONNECTIONS="$DEFAULT_MAX_CONNECTIONS"
REPO_URL="${REPO_URL:-$DEFAULT_REPO_URL}"
CHANNEL="${CHANNEL:-stable}"
AUTH_KEY_PROMPT_TIMEOUT=180

LOG_FILE=""
LOG_FD=""
WORK_DIR=""
RELAY_ID=""
RELAY_SECRET=""
CERT_PEM=""
KEY_PEM=""
CA_PEM=""
CA_PREV_PEM=""

# -- output ------------------------------------------------------------------

log() {
  local line
  line="[$(date '+%Y-%m-%d %H:%M:%S')] $*"
  printf '%s\n' "$line" >&2
  if [[ -n $LOG_FD ]]; then
    { printf '%s\n' "$line" >&"$LOG_FD"; } 2>/dev/null || true
  fi
}

fatal() {
  log "ERROR: $*"
  exit 1
}

# shellcheck disable=SC2317  # runs from the ERR trap, which shellcheck does not follow
on_error() {
  local rc=$1 line=$2 command=$3
  # A failure inside a command substitution is reported once, by the command that used it.
  if ((BASH_SUBSHELL == 0)); then
    log "ERROR: setup stopped: \"$command\" failed with status $rc (line $line)"
  fi
}

# shellcheck disable=SC2317  # runs from the EXIT trap, which shellcheck does not follow
on_exit() {
  local rc=$?
  set +e
  trap - ERR
  if [[ -n $WORK_DIR ]]; then
    rm -rf -- "$WORK_DIR"
  fi
  exit "$rc"
}

# -- small helpers -----------------------------------------------------------

# JSON string literal of $1: backslash, quote and every control character escaped, so a name
# or region with a tab or line feed still makes a valid document.
json_string() {
  local LC_ALL=C
  local text=$1 out="" char i
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//$'\n'/\\n}
  text=${text//$'\r'/\\r}
  text=${text//$'\t'/\\t}
  if [[ $text == *[[:cntrl:]]* ]]; then
    for ((i = 0; i < ${#text}; i++)); do
      char=${text:i:1}
      if [[ $char == [[:cntrl:]] ]]; then
        printf -v char '\\u%04x' "'$char"
      fi
      out+=$char
    done
    text=$out
  fi
  printf '"%s"' "$text"
}

trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  text=${text%"${text##*[![:space:]]}"}
  printf '%s' "$text"
}

has_command() { command -v "$1" >/dev/null 2>&1; }

# The environment file takes one NAME=value per line; a line break inside a value would add lines.
require_single_line() {
  local what=$1 value=$2
  if [[ $value == *$'\n'* || $value == *$'\r'* ]]; then
    fatal "$what must not contain line breaks"
  fi
}

# Reads one line from the operator's terminal (standard input when that is one, else the
# controlling terminal); prints nothing when there is no terminal.
prompt_line() {
  local answer=""
  if [[ -t 0 ]]; then
    IFS= read -r -p "$1" answer || true
  elif { : </dev/tty; } 2>/dev/null; then
    IFS= read -r -p "$1" answer </dev/tty || true
  fi
  trim "$answer"
}

# Places the staged file $2 at $3 with mode $1, owned by the relay user when possible. The file
# appears under its name in one rename, so an interrupted run never leaves it half-written.
install_file() {
  local mode=$1 staged=$2 target=$3 owner=${4:-} partial
  partial=$(mktemp "$target.XXXXXX")
  if cp -- "$staged" "$partial" && chmod "$mode" "$partial"; then
    if [[ -n $owner ]]; then
      chown "$owner" "$partial" 2>/dev/null || true
    fi
    mv -f -- "$partial" "$target"
    return 0
  fi
  rm -f -- "$partial"
  return 1
}

# -- steps -------------------------------------------------------------------

require_root() {
  if ((EUID != 0)); then
    echo "error: relay setup must run as root (sudo)" >&2
    exit 1
  fi
}

open_log() {
  local dir
  dir=$(dirname -- "$LOG_PATH")
  # Never append through a link someone else left at the log's name.
  if mkdir -p -- "$dir" 2>/dev/null && [[ ! -L $LOG_PATH ]] && { exec {LOG_FD}>>"$LOG_PATH"; } 2>/dev/null; then
    LOG_FILE=$LOG_PATH
    return 0
  fi
  LOG_FD=""
  # A fresh, private file: a fixed name in a world-writable directory could be planted by anyone.
  if LOG_FILE=$(mktemp -t brivel-relay-setup.XXXXXXXX.log 2>/dev/null) && { exec {LOG_FD}>>"$LOG_FILE"; } 2>/dev/null; then
    log "log file: $LOG_FILE ($dir could not be used)"
    return 0
  fi
  LOG_FILE="" LOG_FD=""
  log "warning: no log file could be opened; logging to standard error only"
}

make_work_dir() {
  WORK_DIR=$(mktemp -d -t brivel-relay-setup.XXXXXXXX)
}

parse_args() {
  while (($# > 0)); do
    case $1 in
      --coordinator-url) COORDINATOR_URL=${2-} ;;
      --session-id) SESSION_ID=${2-} ;;
      --name) RELAY_NAME=${2-} ;;
      --public-addr) PUBLIC_ADDR=${2-} ;;
      --region) REGION=${2-} ;;
      --auth-key) AUTH_KEY=${2-} ;;
      --max-connections) MAX_CONNECTIONS=${2:-$DEFAULT_MAX_CONNECTIONS} ;;
      *)
        echo "unknown argument: $1" >&2
        shift
        continue
        ;;
    esac
    shift $(($# > 1 ? 2 : 1))
  done
  if is_positive_int "${BRIVEL_AUTH_KEY_PROMPT_TIMEOUT:-}"; then
    AUTH_KEY_PROMPT_TIMEOUT=$BRIVEL_AUTH_KEY_PROMPT_TIMEOUT
  fi
  # The value is written into the exchange as a bare JSON number and into the environment file.
  if [[ ! $MAX_CONNECTIONS =~ ^[0-9]{1,9}$ ]]; then
    fatal "--max-connections must be a whole number (got '$MAX_CONNECTIONS')"
  fi
  REPO_URL=${REPO_URL%/}
  require_single_line "REPO_URL" "$REPO_URL"
  require_single_line "CHANNEL" "$CHANNEL"
  require_single_line "--region" "$REGION"
}

is_positive_int() { [[ $1 =~ ^[1-9][0-9]{0,5}$ ]]; }

resolve_coordinator_url() {
  if [[ -z $COORDINATOR_URL ]]; then
    COORDINATOR_URL=$(prompt_line "Coordinator URL (e.g. https://coordinator.example.com): ")
  fi
  COORDINATOR_URL=${COORDINATOR_URL%/}
  [[ -n $COORDINATOR_URL ]] || fatal "coordinator URL is required"
  [[ $COORDINATOR_URL == http* ]] || fatal "coordinator URL must start with http(s)://"
  require_single_line "coordinator URL" "$COORDINATOR_URL"
}

# Only an address-shaped answer is taken from an IP-echo service.
looks_like_ip() { [[ $1 =~ ^[0-9A-Fa-f:.]+$ && $1 == *[.:]* ]]; }

detect_public_addr() {
  local url answer
  log "Detecting public address..."
  if has_command curl; then
    for url in "${ADDRESS_ECHO_URLS[@]}"; do
      answer=$(curl -fsS --max-time "$ADDRESS_PROBE_TIMEOUT_SECONDS" --url "$url" 2>/dev/null || true)
      answer=${answer//[[:space:]]/}
      if [[ -n $answer ]] && looks_like_ip "$answer"; then
        PUBLIC_ADDR=$answer
        break
      fi
    done
  fi
  if [[ -z $PUBLIC_ADDR ]] && has_command ip; then
    answer=$(ip -4 route get "$EGRESS_PROBE_ADDRESS" 2>/dev/null | sed -n 's/.* src \([0-9.]*\).*/\1/p' | head -n 1 || true)
    if [[ -n $answer ]] && looks_like_ip "$answer"; then
      PUBLIC_ADDR=$answer
    fi
  fi
  if [[ -n $PUBLIC_ADDR ]]; then
    log "Detected: $PUBLIC_ADDR"
  else
    log "Auto-detection failed (no egress route info available)"
  fi
}

resolve_public_addr() {
  if [[ -z $PUBLIC_ADDR ]]; then
    detect_public_addr
  fi
  if [[ -z $PUBLIC_ADDR ]]; then
    PUBLIC_ADDR=$(prompt_line "Public QUIC address (host:port, default port $DEFAULT_QUIC_PORT): ")
  fi
  [[ -n $PUBLIC_ADDR ]] || fatal "public address is required (auto-detection failed and no address given)"
  if [[ $PUBLIC_ADDR != *:* ]]; then
    PUBLIC_ADDR="$PUBLIC_ADDR:$DEFAULT_QUIC_PORT"
  elif [[ $PUBLIC_ADDR == *:*:* && $PUBLIC_ADDR != \[* ]]; then
    PUBLIC_ADDR="[$PUBLIC_ADDR]:$DEFAULT_QUIC_PORT"
  fi
  require_single_line "public address" "$PUBLIC_ADDR"
}

announce() {
  if [[ -z $RELAY_NAME ]]; then
    RELAY_NAME="relay-$(uname -n)"
  fi
  log "Brivel relay setup starting"
  log "  coordinator:  $COORDINATOR_URL"
  log "  public addr:  $PUBLIC_ADDR"
  log "  name:         $RELAY_NAME"
  log "  region:       $REGION"
}

# -- coordinator lifecycle (best effort, silent) ------------------------------

lifecycle_call() {
  local endpoint=$1 body=$2
  [[ -n $SESSION_ID ]] && has_command curl || return 0
  printf '%s' "$body" | curl -s -o /dev/null --max-time "$LIFECYCLE_TIMEOUT_SECONDS" -X POST \
    -H 'Content-Type: application/json' --data-binary @- --url "$COORDINATOR_URL/v1/install/$endpoint" \
    >/dev/null 2>&1 || true
}

lifecycle_start() {
  lifecycle_call start "{\"session_id\":$(json_string "$SESSION_ID"),\"hostname\":$(json_string "$(uname -n)"),\"created_via\":\"relay_setup\"}"
}

lifecycle_ready() {
  lifecycle_call ready "{\"session_id\":$(json_string "$SESSION_ID")}"
}

lifecycle_complete() {
  lifecycle_call complete "{\"session_id\":$(json_string "$SESSION_ID"),\"node_id\":$(json_string "$RELAY_ID")}"
}

lifecycle_failed() {
  lifecycle_call failed "{\"session_id\":$(json_string "$SESSION_ID"),\"reason\":$(json_string "$1")}"
}

# -- installation ------------------------------------------------------------

ensure_relay_user() {
  if id -u "$RELAY_USER" >/dev/null 2>&1; then
    return 0
  fi
  log "Creating $RELAY_USER system user..."
  useradd --system --no-create-home --shell /usr/sbin/nologin "$RELAY_USER" ||
    fatal "failed to create $RELAY_USER system user"
}

configure_apt_repo() {
  local download="$WORK_DIR/brivel-archive-keyring.download" key="$WORK_DIR/brivel-archive-keyring.gpg"
  log "Configuring brivel package repo (first run on this host)..."
  mkdir -p "$(dirname -- "$APT_KEYRING")"
  curl -fsSL --max-time "$DOWNLOAD_TIMEOUT_SECONDS" -o "$download" --url "$REPO_URL/keys/brivel-archive-keyring.gpg" ||
    fatal "could not fetch the brivel repo keyring from $REPO_URL — is the repo reachable from this host?"
  if grep -q -- '-----BEGIN PGP' "$download"; then
    mkdir -m 0700 "$WORK_DIR/gnupg"
    GNUPGHOME="$WORK_DIR/gnupg" gpg --batch --yes --dearmor -o "$key" "$download" ||
      fatal "gpg dearmor of the brivel keyring failed"
  else
    cp -- "$download" "$key"
  fi
  install_file 0644 "$key" "$APT_KEYRING"
  printf 'deb [signed-by=%s] %s/apt/%s ./\n' "$APT_KEYRING" "$REPO_URL" "$CHANNEL" >"$WORK_DIR/brivel.list"
  install_file 0644 "$WORK_DIR/brivel.list" "$APT_SOURCE_LIST"
}

configure_dnf_repo() {
  log "Configuring brivel package repo (first run on this host)..."
  curl -fsSL --max-time "$DOWNLOAD_TIMEOUT_SECONDS" -o "$WORK_DIR/RPM-GPG-KEY-brivel" --url "$REPO_URL/keys/RPM-GPG-KEY-brivel" ||
    fatal "could not fetch the brivel RPM key from $REPO_URL — is the repo reachable from this host?"
  mkdir -p "$(dirname -- "$RPM_KEY")" "$(dirname -- "$RPM_REPO_FILE")"
  install_file 0644 "$WORK_DIR/RPM-GPG-KEY-brivel" "$RPM_KEY"
  printf '[brivel]\nname=Brivel\nbaseurl=%s/dnf/%s/\nenabled=1\ngpgcheck=1\ngpgkey=file://%s\n' \
    "$REPO_URL" "$CHANNEL" "$RPM_KEY" >"$WORK_DIR/brivel.repo"
  install_file 0644 "$WORK_DIR/brivel.repo" "$RPM_REPO_FILE"
}

install_relay_packages() {
  if has_command brivel-relay && has_command jq; then
    return 0
  fi
  log "Installing brivel-relay + jq packages..."
  if has_command apt-get; then
    export DEBIAN_FRONTEND=noninteractive
    if [[ ! -e $APT_SOURCE_LIST ]]; then
      configure_apt_repo
    fi
    apt-get update ||
      log "apt-get update reported issues (continuing — repo metadata may be partially cached)"
    apt-get install -y brivel-relay jq || fatal "apt install brivel-relay jq failed — see the apt output above"
  elif has_command dnf; then
    if [[ ! -e $RPM_REPO_FILE ]]; then
      configure_dnf_repo
    fi
    dnf install -y brivel-relay jq || fatal "dnf install brivel-relay jq failed — see the dnf output above"
  else
    fatal "neither apt-get nor dnf found on this host"
  fi
  has_command brivel-relay || fatal "brivel-relay binary not found after install"
  has_command jq || fatal "jq not found after install"
}

print_auth_key_instructions() {
  printf '%s\n' "" \
    "============================================================" \
    "  ONE-TIME AUTH KEY REQUIRED" \
    "============================================================" \
    "  1. Switch to the dashboard's Add Relay dialog." \
    "  2. Wait until it shows \"Installer is ready\"." \
    "  3. Click \"Generate one-time key\" and copy the key within its 60-second countdown." \
    "  4. Paste the key here and press Enter." \
    "" \
    "  The key has 19 characters: a 3-character prefix (two lower-case" \
    "  letters and an underscore) and 16 characters from A-Z and 0-9." \
    "============================================================" >&2
}

# Reads the auth key from the operator's terminal: standard input when that is one, else the
# controlling terminal (the usual case when the script itself arrives on standard input).
prompt_auth_key() {
  local source answer="" rc=0
  if [[ -t 0 ]]; then
    source=stdin
  elif { : </dev/tty; } 2>/dev/null; then
    source=/dev/tty
  else
    printf '%s\n' \
      "  ERROR: --auth-key (or BRIVEL_RELAY_AUTH_KEY env) is required when stdin is not a TTY and no controlling terminal is available" \
      "  hint: pass the key on the command line: ... | sudo bash -s -- <options> --auth-key <key>" \
      "  hint: or set it in the environment: ... | sudo BRIVEL_RELAY_AUTH_KEY=<key> bash -s -- <options>" >&2
    return 1
  fi
  print_auth_key_instructions
  if [[ $source == stdin ]]; then
    IFS= read -r -t "$AUTH_KEY_PROMPT_TIMEOUT" -p "  auth_key> " answer || rc=$?
  else
    IFS= read -r -t "$AUTH_KEY_PROMPT_TIMEOUT" -p "  auth_key> " answer </dev/tty || rc=$?
  fi
  if ((rc > 128)); then
    printf '%s\n' "" "  ERROR: auth_key prompt timed out after ${AUTH_KEY_PROMPT_TIMEOUT}s — the dashboard session has expired" \
      "  hint: restart the install from the dashboard's Add Relay modal" >&2
    return 1
  fi
  if ((rc != 0)); then
    if [[ $source == stdin ]]; then
      printf '\n  ERROR: could not read auth_key (rc=%d)\n' "$rc" >&2
    else
      printf '\n  ERROR: could not read auth_key from /dev/tty (rc=%d)\n' "$rc" >&2
    fi
    return 1
  fi
  answer=${answer//[[:space:]]/}
  if [[ ! $answer =~ $AUTH_KEY_PATTERN ]]; then
    printf '%s\n' \
      "  ERROR: the auth key must be 19 characters: a 3-character prefix such as \"ab_\" followed by 16 characters from A-Z and 0-9 (got ${#answer} characters)" \
      "  hint: copy the key with the dashboard's copy button instead of selecting it by hand" \
      "  hint: a key is valid for 60 seconds and only once; generate a new one if it has expired" \
      "  hint: or pass it on the command line with --auth-key <key>" >&2
    return 1
  fi
  AUTH_KEY=$answer
}

obtain_auth_key() {
  lifecycle_ready
  if [[ -z $AUTH_KEY ]]; then
    AUTH_KEY=${BRIVEL_RELAY_AUTH_KEY:-}
  fi
  if [[ -z $AUTH_KEY ]] && ! prompt_auth_key; then
    lifecycle_failed "auth_key_prompt_failed"
  fi
  [[ -n $AUTH_KEY ]] || fatal "auth key is required"
}

# POSTs the JSON body $2 to the coordinator path $1, saving the answer as $3; prints the status
# (000 when there was no answer). Extra curl arguments follow. The body goes through a pipe so
# that the auth key never appears on a command line.
coordinator_post() {
  local path=$1 body=$2 answer=$3 code
  shift 3
  code=$(printf '%s' "$body" | curl -sS -o "$answer" -w '%{http_code}' --max-time "$EXCHANGE_TIMEOUT_SECONDS" -X POST \
    -H 'Content-Type: application/json' "$@" --data-binary @- --url "$COORDINATOR_URL$path" 2>/dev/null || true)
  [[ $code =~ ^[0-9]{3}$ ]] || code="000"
  printf '%s' "$code"
}

answer_excerpt() {
  head -c 200 -- "$1" 2>/dev/null || true
}

# Text of a member of the JSON answer file, empty when absent, null or not a string or number.
answer_member() {
  jq -r --arg k "$2" 'if type == "object" then .[$k] | select(type == "string" or type == "number") | tostring else empty end' \
    "$1" 2>/dev/null || true
}

read_cert_material() {
  local answer=$1 value
  value=$(answer_member "$answer" cert) && [[ -n $value ]] && CERT_PEM=$value
  value=$(answer_member "$answer" key) && [[ -n $value ]] && KEY_PEM=$value
  value=$(answer_member "$answer" ca_cert) && [[ -n $value ]] && CA_PEM=$value
  value=$(answer_member "$answer" ca_cert_prev) && [[ -n $value ]] && CA_PREV_PEM=$value
  return 0
}

enroll_exchange() {
  local answer="$WORK_DIR/exchange.json" body http_code
  log "Enrolling relay with coordinator..."
  body="{\"auth_key\":$(json_string "$AUTH_KEY"),\"name\":$(json_string "$RELAY_NAME"),\"public_addr\":$(json_string "$PUBLIC_ADDR"),\"region\":$(json_string "$REGION"),\"version\":$(json_string "$RELAY_SETUP_VERSION"),\"max_connections\":$MAX_CONNECTIONS}"
  http_code=$(coordinator_post /v1/relay/enroll-exchange "$body" "$answer")
  if [[ $http_code != 200 && $http_code != 201 ]]; then
    lifecycle_failed "exchange_failed"
    fatal "enrollment exchange failed (HTTP $http_code): $(answer_excerpt "$answer")"
  fi
  RELAY_ID=$(answer_member "$answer" relay_id)
  RELAY_SECRET=$(answer_member "$answer" relay_secret)
  if [[ -z $RELAY_ID ]]; then
    lifecycle_failed "bad_exchange_response"
    fatal "exchange response missing relay_id"
  fi
  if [[ -z $RELAY_SECRET ]]; then
    lifecycle_failed "bad_exchange_response"
    fatal "exchange response missing relay_secret"
  fi
  read_cert_material "$answer"
}

renew_certificates() {
  local answer="$WORK_DIR/cert-renew.json" headers="$WORK_DIR/cert-renew.headers" renew_code
  [[ -z $CERT_PEM || -z $KEY_PEM || -z $CA_PEM ]] || return 0
  log "Cert material not in exchange response; falling back to /v1/relay/cert-renew..."
  # The secret travels in a header file, not on the command line where other users could read it.
  printf 'X-Brivel-Relay-Secret: %s\n' "$RELAY_SECRET" >"$headers"
  renew_code=$(coordinator_post /v1/relay/cert-renew "{\"relay_id\":$(json_string "$RELAY_ID")}" "$answer" -H "@$headers")
  if [[ $renew_code != 200 ]]; then
    lifecycle_failed "cert_renew_failed"
    fatal "cert issuance failed (HTTP $renew_code): $(answer_excerpt "$answer")"
  fi
  read_cert_material "$answer"
}

require_cert_material() {
  if [[ -z $CERT_PEM || -z $KEY_PEM ]]; then
    lifecycle_failed "no_cert_material"
    fatal "no cert material obtained from coordinator"
  fi
}

# The certificates go on disk before the environment file: the relay's listener needs them at start.
write_certificates() {
  if [[ ! -d $CERT_DIR ]]; then
    mkdir -p -- "$CERT_DIR"
  fi
  {
    if [[ -n $CA_PEM ]]; then printf '%s\n' "$CA_PEM"; fi
    if [[ -n $CA_PREV_PEM ]]; then printf '%s\n' "$CA_PREV_PEM"; fi
  } >"$WORK_DIR/mesh_ca.pem"
  printf '%s\n' "$CERT_PEM" >"$WORK_DIR/relay_cert.pem"
  printf '%s\n' "$KEY_PEM" >"$WORK_DIR/relay_key.pem"
  install_file 0600 "$WORK_DIR/mesh_ca.pem" "$CERT_DIR/mesh_ca.pem" "$RELAY_USER"
  install_file 0600 "$WORK_DIR/relay_cert.pem" "$CERT_DIR/relay_cert.pem" "$RELAY_USER"
  install_file 0600 "$WORK_DIR/relay_key.pem" "$CERT_DIR/relay_key.pem" "$RELAY_USER"
}

write_state_file() {
  local dir
  dir=$(dirname -- "$STATE_FILE")
  if [[ ! -d $dir ]]; then
    mkdir -p -- "$(dirname -- "$dir")"
    mkdir -m 0700 -- "$dir"
    chown "$RELAY_USER" "$dir" 2>/dev/null || true
  fi
  printf '{"relay_id":%s,"relay_secret":%s,"registered_at":%s}\n' \
    "$(json_string "$RELAY_ID")" "$(json_string "$RELAY_SECRET")" "$(json_string "$(date -u +%Y-%m-%dT%H:%M:%SZ)")" \
    >"$WORK_DIR/relay.state"
  install_file 0600 "$WORK_DIR/relay.state" "$STATE_FILE" "$RELAY_USER"
}

write_env_file() {
  if [[ -e $ENV_FILE ]]; then
    cp -p -- "$ENV_FILE" "$ENV_FILE.bak.$(date +%s)"
  fi
  {
    printf '# Written by brivel relay-setup at %s (dashboard Add Relay flow)\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    printf 'BRIVEL_RELAY_LISTEN=127.0.0.1:8082\n'
    printf 'BRIVEL_RELAY_INSECURE_HTTP=true\n'
    printf 'BRIVEL_RELAY_COORDINATOR_URL=%s\n' "$COORDINATOR_URL"
    printf 'BRIVEL_RELAY_RELAY_STATE=%s\n' "$STATE_FILE"
    printf 'BRIVEL_RELAY_RELAY_REGION=%s\n' "$REGION"
    printf 'BRIVEL_RELAY_QUIC_LISTEN=0.0.0.0:%s\n' "$DEFAULT_QUIC_PORT"
    printf 'BRIVEL_RELAY_QUIC_PUBLIC_ADDR=%s\n' "$PUBLIC_ADDR"
    printf 'BRIVEL_RELAY_MAX_CONNECTIONS=%s\n' "$MAX_CONNECTIONS"
    printf 'BRIVEL_RELAY_FIREWALL_MODE=off\n'
    printf 'BRIVEL_RELAY_MESH_CA_CERT=%s\n' "$CERT_DIR/mesh_ca.pem"
    printf 'BRIVEL_RELAY_MESH_CERT=%s\n' "$CERT_DIR/relay_cert.pem"
    printf 'BRIVEL_RELAY_MESH_KEY=%s\n' "$CERT_DIR/relay_key.pem"
  } >"$WORK_DIR/relay.env"
  install_file 0600 "$WORK_DIR/relay.env" "$ENV_FILE" "$RELAY_USER"
}

start_relay_service() {
  systemctl daemon-reload >/dev/null 2>&1 || true
  systemctl enable brivel-relay >/dev/null 2>&1 || true
  systemctl restart brivel-relay || true
  sleep 2
  if ! systemctl is-active --quiet brivel-relay 2>/dev/null; then
    lifecycle_failed "service_failed"
    fatal "brivel-relay service did not start — check: journalctl -u brivel-relay -n 30"
  fi
}

finish() {
  lifecycle_complete
  log "Relay enrolled successfully: $RELAY_ID"
  printf '%s\n' "" \
    "✓ Relay enrolled: $RELAY_ID" \
    "  Public address: $PUBLIC_ADDR" \
    "  Region:         $REGION" \
    "  Service:        active (brivel-relay.service)" \
    "  The dashboard's Relays page should now list it."
}

main() {
  trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR
  trap on_exit EXIT
  umask 022
  # Checked before anything is opened or written, so a refused run leaves no trace.
  require_root
  open_log
  make_work_dir
  parse_args "$@"
  resolve_coordinator_url
  resolve_public_addr
  announce
  lifecycle_start
  ensure_relay_user
  install_relay_packages
  obtain_auth_key
  enroll_exchange
  renew_certificates
  require_cert_material
  write_certificates
  write_state_file
  write_env_file
  start_relay_service
  finish
  exit 0
}

main "$@"
