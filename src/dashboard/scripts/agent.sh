#!/usr/bin/env bash
# brivel-agent-installer
#
# Brivel agent installer. Checks that this host can run the agent, writes a
# compatibility report, installs the brivel-agent package from the Brivel
# package repository, asks for a one-time auth key, writes the agent's
# environment file, starts the agent service and waits for its enrollment,
# keeping the dashboard's Add Peer dialog informed along the way.
#
#   curl -fsSL https://<dashboard>/install.sh | sudo bash -s -- \
#       --coordinator-url https://<coordinator> --token <enrollment token> [options]
#
# Options: --name NAME, --exit-node, --repo-url URL, --channel NAME,
# --profile mesh|firewall|security|router, --runtime-mode host,
# --enable-firewall, --identity PATH, --compatibility-report PATH,
# --reuse-existing-identity, --force-reenroll, --session-id ID,
# --auth-key KEY (or BRIVEL_AGENT_AUTH_KEY in the environment).
#
# Everything below is defined in functions; only `main` on the last line runs
# them, so a download that is cut short executes nothing.

# When started by another shell: a script file is handed to bash; a script
# piped into sh cannot be, because sh has already read ahead of this point.
if [ -z "${BASH_VERSION:-}" ]; then
  if command -v bash >/dev/null 2>&1 && [ -f "$0" ] && grep -q '^# brivel-agent-installer$' "$0" 2>/dev/null; then
    exec bash "$0" "$@"
  fi
  echo "error: bash is required to run this installer" >&2
  if command -v bash >/dev/null 2>&1; then
    echo "  hint: pipe it into bash: curl -fsSL https://<dashboard>/install.sh | sudo bash -s -- <options>" >&2
  fi
  exit 1
fi

set -Eeuo pipefail

readonly DEFAULT_REPO_URL="https://packages.brivel.io"
readonly MIN_ROUTER_PROFILE_VERSION="0.1.77"
readonly COMPAT_CONTRACT_VERSION="agent-install-compatibility.v1"
readonly AGENT_STORE_DIR="/var/lib/brivel/agent"
readonly AGENT_ENV_FILE="/etc/brivel/agent.env"
readonly APT_KEYRING="/usr/share/keyrings/brivel-archive-keyring.gpg"
readonly APT_SOURCE_LIST="/etc/apt/sources.list.d/brivel.list"
readonly RPM_KEY="/etc/pki/rpm-gpg/RPM-GPG-KEY-brivel"
readonly RPM_REPO_FILE="/etc/yum.repos.d/brivel.repo"
readonly LIFECYCLE_TIMEOUT_SECONDS=10
readonly DOWNLOAD_TIMEOUT_SECONDS=15
readonly AUTH_KEY_PATTERN='^[a-z]{2}_[A-Z0-9]{16}$'
readonly ENROLL_POLL_SECONDS=2

# Settings (command line, then environment, then these defaults).
COORDINATOR_URL=""
ENROLLMENT_TOKEN=""
NODE_NAME=""
EXIT_NODE=false
REPO_URL="$DEFAULT_REPO_URL"
CHANNEL="stable"
PROFILE="mesh"
RUNTIME_MODE="host"
FIREWALL_ENABLED=false
IDENTITY_PATH="/etc/brivel/agent_identity.json"
COMPATIBILITY_REPORT_PATH="/var/lib/brivel/agent/install_compatibility.json"
REUSE_EXISTING_IDENTITY=false
FORCE_REENROLL=false
AGENT_LISTEN="${BRIVEL_AGENT_LISTEN:-127.0.0.1:8081}"
SESSION_ID=""
AUTH_KEY=""
AUTH_KEY_PROMPT_TIMEOUT=180
ENROLL_WAIT_ATTEMPTS=30

# State gathered while running.
SUDO=()
WORK_DIR=""
LIFECYCLE_ARMED=false
FAILED_SENT=false
COMPLETE_SENT=false
FIREWALL_MODE="off"
EXTRA_PACKAGES=()
UPDATE_HINT=""
INELIGIBLE_REASONS=()
WARNINGS=()

OS_ID=""
OS_ID_LIKE=""
OS_VERSION_ID=""
OS_PRETTY_NAME=""
COMPAT_OS_PROFILE_ID=""
COMPAT_CERTIFICATION=""
COMPAT_PACKAGE_MANAGER="unknown"
COMPAT_ARCHITECTURE=""
COMPAT_KERNEL=""
HAS_SYSTEMD=false
SYSTEMD_VERSION=""
HAS_TUN=false

ROUTER_CHECKED=false
ROUTER_PREFLIGHT_PASSED=false
ROUTER_OK=""
ROUTER_PRODUCT=""
ROUTER_VERSION=""
ROUTER_INSTANCE_ID=""
ROUTER_SERVICE=""
ROUTER_MESH_INTEGRATION_VERSION=""
ROUTER_SUPPORTS_SITE_GATEWAY=""
ROUTER_BUILD_COMMIT=""

# -- output ------------------------------------------------------------------

say() { printf '%s\n' "$@"; }
warn() { printf '%s\n' "$@" >&2; }
die() {
  printf 'error: %s\n' "$1" >&2
  exit 1
}

# shellcheck disable=SC2317  # runs from the ERR trap, which shellcheck does not follow
on_error() {
  local rc=$1 line=$2 command=$3
  # A failure inside a command substitution is reported once, by the command that used it.
  if ((BASH_SUBSHELL == 0)); then
    printf 'error: installer stopped: "%s" failed with status %d (line %d)\n' "$command" "$rc" "$line" >&2
  fi
}

# shellcheck disable=SC2317  # runs from the EXIT trap, which shellcheck does not follow
on_exit() {
  local rc=$?
  set +e
  trap - ERR
  if ((rc != 0)) && [[ $LIFECYCLE_ARMED == true && $FAILED_SENT == false && $COMPLETE_SENT == false ]]; then
    lifecycle_failed "script_exit"
  fi
  if [[ -n $WORK_DIR ]]; then
    rm -rf -- "$WORK_DIR"
  fi
  exit "$rc"
}

# -- small helpers -----------------------------------------------------------

# JSON string literal of $1: backslash, quote and every control character escaped.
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

json_bool() {
  if [[ $1 == true ]]; then printf 'true'; else printf 'false'; fi
}

trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  text=${text%"${text##*[![:space:]]}"}
  printf '%s' "$text"
}

# Appends $2 to the array named $1 unless it is empty (after trimming) or already there.
add_unique() {
  local -n list=$1
  local item existing
  item=$(trim "$2")
  [[ -n $item ]] || return 0
  for existing in "${list[@]}"; do
    [[ $existing == "$item" ]] && return 0
  done
  list+=("$item")
}

add_reason() { add_unique INELIGIBLE_REASONS "$1"; }
add_warning() { add_unique WARNINGS "$1"; }

has_command() { command -v "$1" >/dev/null 2>&1; }

as_root() {
  if ((${#SUDO[@]} > 0)); then
    "${SUDO[@]}" "$@"
  else
    "$@"
  fi
}

is_positive_int() { [[ $1 =~ ^[1-9][0-9]{0,5}$ ]]; }

# The environment file takes one NAME=value per line; a line break inside a value would add lines.
require_single_line() {
  local what=$1 value=$2
  if [[ $value == *$'\n'* || $value == *$'\r'* ]]; then
    die "$what must not contain line breaks"
  fi
}

# Installs the staged file $2 as the root-owned file $3 with mode $1. The new file appears
# under its name in one rename, so an interrupted run never leaves it half-written.
install_root_file() {
  local mode=$1 staged=$2 target=$3 partial
  partial=$(as_root mktemp "$target.XXXXXX") || return 1
  if as_root cp -- "$staged" "$partial" && as_root chmod "$mode" "$partial" && as_root mv -f -- "$partial" "$target"; then
    return 0
  fi
  as_root rm -f -- "$partial" || true
  return 1
}

download() {
  local url=$1 out=$2
  curl -fsSL --max-time "$DOWNLOAD_TIMEOUT_SECONDS" -o "$out" --url "$url"
}

# Text of the top-level member $2 of the JSON object $1 (strings without quotes), empty when absent.
json_member() {
  local json=$1 key=$2
  if has_command jq; then
    jq -r --arg k "$key" 'if type == "object" and has($k) and .[$k] != null then .[$k] | tostring else empty end' \
      <<<"$json" 2>/dev/null | head -n 1 || true
    return 0
  fi
  grep -o "\"$key\"[[:space:]]*:[[:space:]]*\(\"[^\"]*\"\|[^,}[:space:]]*\)" <<<"$json" 2>/dev/null |
    head -n 1 | sed -e 's/^[^:]*:[[:space:]]*//' -e 's/^"//' -e 's/"$//' || true
}

# version_at_least FOUND MINIMUM: numeric major.minor.patch comparison, suffixes after "-" ignored.
version_at_least() {
  local found=${1%%-*} minimum=${2%%-*} i a b
  local -a f m
  IFS=. read -r -a f <<<"$found"
  IFS=. read -r -a m <<<"$minimum"
  for i in 0 1 2; do
    a=${f[i]:-0}
    b=${m[i]:-0}
    [[ $a =~ ^[0-9]+$ && $b =~ ^[0-9]+$ ]] || return 1
    if ((10#$a > 10#$b)); then return 0; fi
    if ((10#$a < 10#$b)); then return 1; fi
  done
  return 0
}

# -- steps -------------------------------------------------------------------

parse_args() {
  local step
  while (($# > 0)); do
    step=2
    case $1 in
      --coordinator-url) COORDINATOR_URL=${2-} ;;
      --token) ENROLLMENT_TOKEN=${2-} ;;
      --name) NODE_NAME=${2-} ;;
      --exit-node) EXIT_NODE=true step=1 ;;
      --repo-url) REPO_URL=${2-} ;;
      --channel) CHANNEL=${2-} ;;
      --profile) PROFILE=${2-} ;;
      --runtime-mode | --runtime) RUNTIME_MODE=${2-} ;;
      --enable-firewall) FIREWALL_ENABLED=true step=1 ;;
      --identity) IDENTITY_PATH=${2-} ;;
      --compatibility-report) COMPATIBILITY_REPORT_PATH=${2-} ;;
      --reuse-existing-identity) REUSE_EXISTING_IDENTITY=true step=1 ;;
      --force-reenroll) FORCE_REENROLL=true step=1 ;;
      --session-id) SESSION_ID=${2-} ;;
      --auth-key) AUTH_KEY=${2-} ;;
      *) step=1 ;;
    esac
    shift $((step > $# ? $# : step))
  done
  if [[ -z $AUTH_KEY ]]; then
    AUTH_KEY=${BRIVEL_AGENT_AUTH_KEY:-}
  fi
  # Test and support hooks: shorter waits than the defaults.
  if is_positive_int "${BRIVEL_AUTH_KEY_PROMPT_TIMEOUT:-}"; then
    AUTH_KEY_PROMPT_TIMEOUT=$BRIVEL_AUTH_KEY_PROMPT_TIMEOUT
  fi
  if is_positive_int "${BRIVEL_AGENT_ENROLL_WAIT_ATTEMPTS:-}"; then
    ENROLL_WAIT_ATTEMPTS=$BRIVEL_AGENT_ENROLL_WAIT_ATTEMPTS
  fi
  export DEBIAN_FRONTEND="${DEBIAN_FRONTEND:-noninteractive}"
  export PYTHONWARNINGS="${PYTHONWARNINGS:-ignore::SyntaxWarning}"
}

validate_args() {
  [[ -n $COORDINATOR_URL ]] || die "--coordinator-url is required"
  [[ -n $ENROLLMENT_TOKEN ]] || die "--token is required"
  [[ -n $IDENTITY_PATH ]] || die "--identity cannot be empty"
  [[ -n $COMPATIBILITY_REPORT_PATH ]] || die "--compatibility-report cannot be empty"
  if [[ $REUSE_EXISTING_IDENTITY == true && $FORCE_REENROLL == true ]]; then
    die "choose either --reuse-existing-identity or --force-reenroll, not both"
  fi
  require_single_line "--coordinator-url" "$COORDINATOR_URL"
  require_single_line "--token" "$ENROLLMENT_TOKEN"
  require_single_line "--name" "$NODE_NAME"
  require_single_line "--repo-url" "$REPO_URL"
  require_single_line "--channel" "$CHANNEL"
  require_single_line "--identity" "$IDENTITY_PATH"
  require_single_line "--compatibility-report" "$COMPATIBILITY_REPORT_PATH"
  require_single_line "--auth-key" "$AUTH_KEY"
  require_single_line "BRIVEL_AGENT_LISTEN" "$AGENT_LISTEN"
  require_single_line "BRIVEL_AGENT_QUIC_LISTEN" "${BRIVEL_AGENT_QUIC_LISTEN:-}"
  require_single_line "BRIVEL_AGENT_QUIC_PUBLIC_ADDR" "${BRIVEL_AGENT_QUIC_PUBLIC_ADDR:-}"
  COORDINATOR_URL=${COORDINATOR_URL%/}
  REPO_URL=${REPO_URL%/}
}

default_node_name() {
  if [[ -z $NODE_NAME ]]; then
    NODE_NAME=$(uname -n)
  fi
}

apply_profile() {
  case $PROFILE in
    mesh) ;;
    firewall | security) FIREWALL_ENABLED=true ;;
    router) FIREWALL_ENABLED=false ;;
    *) die "unsupported profile '$PROFILE' (expected: mesh, firewall, security, router)" ;;
  esac
  if [[ $RUNTIME_MODE != host ]]; then
    die "unsupported runtime mode '$RUNTIME_MODE' (expected: host)"
  fi
}

setup_privilege() {
  if ((EUID == 0)); then
    SUDO=()
  elif has_command sudo; then
    SUDO=(sudo)
  elif has_command doas; then
    SUDO=(doas)
  else
    die "run as root or install sudo/doas"
  fi
}

make_work_dir() {
  WORK_DIR=$(mktemp -d -t brivel-agent-install.XXXXXXXX)
}

read_os_release() {
  local file=/etc/os-release key value
  [[ -r $file ]] || file=/usr/lib/os-release
  [[ -r $file ]] || return 0
  # Parsed, not sourced: the installer runs no code from files it only needs to read.
  while IFS='=' read -r key value || [[ -n $key ]]; do
    value=${value%$'\r'}
    case $value in
      \"*\" | \'*\') value=${value:1:${#value}-2} ;;
    esac
    case $key in
      ID) OS_ID=$value ;;
      ID_LIKE) OS_ID_LIKE=$value ;;
      VERSION_ID) OS_VERSION_ID=$value ;;
      PRETTY_NAME) OS_PRETTY_NAME=$value ;;
    esac
  done <"$file"
}

# True when the OS ID or any ID_LIKE word is one of the arguments.
os_is_like() {
  local word wanted
  for word in $OS_ID $OS_ID_LIKE; do
    for wanted in "$@"; do
      [[ $word == "$wanted" ]] && return 0
    done
  done
  return 1
}

detect_os_profile() {
  read_os_release
  case "$OS_ID:$OS_VERSION_ID" in
    ubuntu:22.04) COMPAT_OS_PROFILE_ID="ubuntu-22.04" COMPAT_CERTIFICATION="certified" ;;
    ubuntu:24.04) COMPAT_OS_PROFILE_ID="ubuntu-24.04" COMPAT_CERTIFICATION="certified" ;;
    ubuntu:26.04) COMPAT_OS_PROFILE_ID="ubuntu-26.04" COMPAT_CERTIFICATION="compatible" ;;
    debian:12) COMPAT_OS_PROFILE_ID="debian-12" COMPAT_CERTIFICATION="compatible" ;;
    redos:* | rhel:* | rocky:* | almalinux:* | fedora:*)
      COMPAT_OS_PROFILE_ID="$OS_ID-${OS_VERSION_ID%%.*}" COMPAT_CERTIFICATION="compatible"
      ;;
    *)
      if os_is_like debian ubuntu; then
        COMPAT_OS_PROFILE_ID="unknown-debian-like"
      elif os_is_like rhel fedora centos; then
        COMPAT_OS_PROFILE_ID="unknown-rpm-like"
      else
        COMPAT_OS_PROFILE_ID="unknown-linux"
      fi
      COMPAT_CERTIFICATION="untested"
      add_warning "untested OS profile '$COMPAT_OS_PROFILE_ID'; installer will use conservative compatibility checks"
      ;;
  esac
}

detect_package_manager() {
  if has_command apt-get; then
    COMPAT_PACKAGE_MANAGER="apt"
  elif has_command dnf; then
    COMPAT_PACKAGE_MANAGER="dnf"
  elif has_command yum; then
    COMPAT_PACKAGE_MANAGER="yum"
  else
    COMPAT_PACKAGE_MANAGER="unknown"
  fi
}

detect_architecture() {
  local machine
  machine=$(uname -m)
  case $machine in
    x86_64 | amd64) COMPAT_ARCHITECTURE="amd64" ;;
    aarch64 | arm64) COMPAT_ARCHITECTURE="arm64" ;;
    armv7l | armv7hl) COMPAT_ARCHITECTURE="armv7" ;;
    *) COMPAT_ARCHITECTURE=$machine ;;
  esac
  COMPAT_KERNEL=$(uname -r)
}

detect_systemd() {
  if has_command systemctl; then
    HAS_SYSTEMD=true
    SYSTEMD_VERSION=$(systemctl --version 2>/dev/null | head -n 1 || true)
  fi
}

detect_tun() {
  if [[ ! -c /dev/net/tun ]]; then
    as_root modprobe tun >/dev/null 2>&1 || true
  fi
  if [[ -c /dev/net/tun ]]; then
    HAS_TUN=true
  fi
}

base_compatibility_checks() {
  detect_os_profile
  detect_package_manager
  detect_architecture
  detect_systemd
  detect_tun
  if [[ $(uname -s) != Linux ]]; then
    add_reason "linux host required"
  fi
  case $COMPAT_ARCHITECTURE in
    amd64 | arm64 | armv7) ;;
    *) add_reason "unsupported CPU architecture: $COMPAT_ARCHITECTURE" ;;
  esac
  if [[ $COMPAT_PACKAGE_MANAGER == unknown ]]; then
    add_reason "no supported package manager found; apt, dnf, or yum is required"
  fi
  if [[ $RUNTIME_MODE == host && $HAS_SYSTEMD != true ]]; then
    add_reason "systemd host runtime required"
  fi
  if [[ $HAS_TUN != true ]]; then
    add_reason "/dev/net/tun is missing; install on a Linux host or privileged container with TUN and CAP_NET_ADMIN"
  fi
}

find_router_ctl() {
  local name dir
  for name in brivel-routerctl routerctl; do
    if has_command "$name"; then
      command -v "$name"
      return 0
    fi
  done
  for dir in /usr/bin /usr/sbin /usr/local/bin /usr/local/sbin; do
    for name in brivel-routerctl routerctl; do
      if [[ -x $dir/$name ]]; then
        printf '%s\n' "$dir/$name"
        return 0
      fi
    done
  done
  return 1
}

router_preflight() {
  local ctl preflight_json mesh_supported
  [[ $PROFILE == router ]] || return 0
  ROUTER_CHECKED=true
  if ! ctl=$(find_router_ctl); then
    add_reason "--profile router requires Brivel Router $MIN_ROUTER_PROFILE_VERSION or newer on this host"
    add_reason "brivel-routerctl mesh-preflight --json was not found"
    return 0
  fi
  if ! preflight_json=$(as_root "$ctl" mesh-preflight --json 2>/dev/null); then
    add_reason "Brivel Router preflight failed; refusing router-profile enrollment: $preflight_json"
    return 0
  fi
  ROUTER_OK=$(json_member "$preflight_json" ok)
  ROUTER_PRODUCT=$(json_member "$preflight_json" product)
  ROUTER_VERSION=$(json_member "$preflight_json" router_version)
  ROUTER_SERVICE=$(json_member "$preflight_json" service)
  mesh_supported=$(json_member "$preflight_json" mesh_integration_supported)
  ROUTER_MESH_INTEGRATION_VERSION=$(json_member "$preflight_json" mesh_integration_version)
  ROUTER_SUPPORTS_SITE_GATEWAY=$(json_member "$preflight_json" supports_site_gateway)
  ROUTER_INSTANCE_ID=$(json_member "$preflight_json" router_instance_id)
  ROUTER_BUILD_COMMIT=$(json_member "$preflight_json" build_commit)

  if [[ $ROUTER_OK != true || $ROUTER_PRODUCT != brivel-router || $ROUTER_SERVICE != active ||
    $mesh_supported != true || $ROUTER_SUPPORTS_SITE_GATEWAY != true || -z $ROUTER_INSTANCE_ID ]]; then
    add_reason "Brivel Router preflight did not confirm a healthy site-gateway capable router: product=$ROUTER_PRODUCT service=$ROUTER_SERVICE mesh_supported=$mesh_supported supports_site_gateway=$ROUTER_SUPPORTS_SITE_GATEWAY router_instance_id=${ROUTER_INSTANCE_ID:-missing}"
    return 0
  fi
  if [[ -z $ROUTER_MESH_INTEGRATION_VERSION ]]; then
    add_reason "Brivel Router preflight did not report mesh_integration_version"
    return 0
  fi
  if ! version_at_least "$ROUTER_VERSION" "$MIN_ROUTER_PROFILE_VERSION"; then
    add_reason "Brivel Router $MIN_ROUTER_PROFILE_VERSION or newer is required for --profile router (found: ${ROUTER_VERSION:-unknown})"
    return 0
  fi
  ROUTER_PREFLIGHT_PASSED=true
  say "Brivel Router preflight passed: version $ROUTER_VERSION, instance $ROUTER_INSTANCE_ID."
}

# Dry-run load of a throw-away table: succeeds only when nft and the kernel's netlink interface work.
nftables_dry_run() {
  local table=$1 rules
  has_command nft || return 1
  rules="$WORK_DIR/$table.nft"
  printf 'table inet %s {\n\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n}\n' "$table" >"$rules"
  as_root nft -c -f "$rules" >/dev/null 2>&1
}

json_string_list() {
  local first=true item
  printf '['
  for item in "$@"; do
    [[ $first == true ]] || printf ','
    first=false
    json_string "$item"
  done
  printf ']'
}

runtime_paths_json() {
  local entries=(
    "/etc/fail2ban|Fail2ban integration"
    "/run/fail2ban|Fail2ban runtime socket/state"
    "/var/run/fail2ban|Fail2ban runtime compatibility path"
    "/run/utmp|Remote SSH login accounting"
    "/var/log/wtmp|Remote SSH login history accounting"
    "/var/log/btmp|Remote SSH failed-login accounting"
    "/var/log/lastlog|Remote SSH last-login accounting"
  )
  local entry path purpose exists status first=true
  printf '['
  for entry in "${entries[@]}"; do
    path=${entry%%|*}
    purpose=${entry#*|}
    if [[ -e $path ]]; then
      exists=true status="present"
    else
      exists=false status="missing_optional"
    fi
    [[ $first == true ]] || printf ','
    first=false
    printf '{"path":%s,"required":false,"exists":%s,"status":%s,"purpose":%s}' \
      "$(json_string "$path")" "$exists" "$(json_string "$status")" "$(json_string "$purpose")"
  done
  printf ']'
}

feature_json() {
  printf '{"id":%s,"label":%s,"status":%s,"reason":%s}' \
    "$(json_string "$1")" "$(json_string "$2")" "$(json_string "$3")" "$(json_string "$4")"
}

# Features depend on the checks above; computing them may add warnings, so this runs before
# the report's status is decided.
features_json() {
  local nft_usable=$1 out=""
  if [[ $HAS_TUN == true ]]; then
    out+=$(feature_json mesh_tunnel "Mesh tunnel" supported "")
    out+=,$(feature_json exit_node "Exit node" supported "")
  else
    out+=$(feature_json mesh_tunnel "Mesh tunnel" blocked "/dev/net/tun is missing")
    out+=,$(feature_json exit_node "Exit node" blocked "TUN device is required for peer routing")
  fi
  if [[ $(uname -s) != Linux || $HAS_SYSTEMD != true ]]; then
    out+=,$(feature_json remote_ssh "Remote SSH" blocked "Linux systemd host runtime is required")
  elif [[ -e /run/utmp ]]; then
    out+=,$(feature_json remote_ssh "Remote SSH" supported "")
  else
    out+=,$(feature_json remote_ssh "Remote SSH" degraded \
      "Remote SSH shell is supported, but /run/utmp login accounting is unavailable on this OS")
    add_warning "Remote SSH login accounting degraded: /run/utmp is not present on this OS"
  fi
  if [[ $FIREWALL_ENABLED == true && $nft_usable == true ]]; then
    out+=,$(feature_json mesh_firewall "Mesh firewall" supported "")
    out+=,$(feature_json exposure_lockdown "Exposure lockdown" supported "")
  elif [[ $FIREWALL_ENABLED == true ]]; then
    out+=,$(feature_json mesh_firewall "Mesh firewall" blocked \
      "nftables is missing or the kernel netlink interface is unavailable")
    out+=,$(feature_json exposure_lockdown "Exposure lockdown" blocked \
      "nftables firewall support is required for host exposure lockdown")
  else
    out+=,$(feature_json mesh_firewall "Mesh firewall" not_enabled "Install profile does not enable the mesh firewall")
    out+=,$(feature_json exposure_lockdown "Exposure lockdown" not_enabled "Security/firewall profile is required")
  fi
  if [[ $PROFILE == router && $ROUTER_PREFLIGHT_PASSED == true ]]; then
    out+=,$(feature_json router_integration "Router integration" supported "")
  elif [[ $PROFILE == router ]]; then
    out+=,$(feature_json router_integration "Router integration" blocked "Brivel Router preflight did not pass")
  else
    out+=,$(feature_json router_integration "Router integration" not_applicable \
      "Only --profile router enables router integration")
  fi
  FEATURES_JSON="[$out]"
}

router_json() {
  if [[ $ROUTER_CHECKED != true ]]; then
    printf 'null'
    return 0
  fi
  printf '{"ok":%s,"product":%s,"router_version":%s,"router_instance_id":%s,"service":%s,"mesh_integration_version":%s,"supports_site_gateway":%s,"build_commit":%s}' \
    "$(json_bool "$ROUTER_OK")" "$(json_string "$ROUTER_PRODUCT")" "$(json_string "$ROUTER_VERSION")" \
    "$(json_string "$ROUTER_INSTANCE_ID")" "$(json_string "$ROUTER_SERVICE")" \
    "$(json_string "$ROUTER_MESH_INTEGRATION_VERSION")" "$(json_bool "$ROUTER_SUPPORTS_SITE_GATEWAY")" \
    "$(json_string "$ROUTER_BUILD_COMMIT")"
}

# Writes the compatibility report; returns non-zero (without exiting) when it cannot.
write_compatibility_report() {
  local nft_available=false nft_usable=false status report_dir staged checked_at
  local FEATURES_JSON=""
  if has_command nft; then
    nft_available=true
    if nftables_dry_run brivel_compat_preflight; then
      nft_usable=true
    fi
  fi
  checked_at=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  features_json "$nft_usable"
  if ((${#INELIGIBLE_REASONS[@]} > 0)); then
    status="ineligible"
  elif ((${#WARNINGS[@]} > 0)); then
    status="degraded"
  else
    status="supported"
  fi
  staged="$WORK_DIR/install_compatibility.json"
  {
    printf '{\n'
    printf '  "contract_version": %s,\n' "$(json_string "$COMPAT_CONTRACT_VERSION")"
    printf '  "checked_at": %s,\n' "$(json_string "$checked_at")"
    printf '  "status": %s,\n' "$(json_string "$status")"
    printf '  "install_profile": %s,\n' "$(json_string "$PROFILE")"
    printf '  "runtime_mode": %s,\n' "$(json_string "$RUNTIME_MODE")"
    printf '  "os_profile_id": %s,\n' "$(json_string "$COMPAT_OS_PROFILE_ID")"
    printf '  "certification": %s,\n' "$(json_string "$COMPAT_CERTIFICATION")"
    printf '  "package_manager": %s,\n' "$(json_string "$COMPAT_PACKAGE_MANAGER")"
    printf '  "os_id": %s,\n' "$(json_string "$OS_ID")"
    printf '  "os_id_like": %s,\n' "$(json_string "$OS_ID_LIKE")"
    printf '  "os_version_id": %s,\n' "$(json_string "$OS_VERSION_ID")"
    printf '  "os_pretty_name": %s,\n' "$(json_string "$OS_PRETTY_NAME")"
    printf '  "kernel": %s,\n' "$(json_string "$COMPAT_KERNEL")"
    printf '  "architecture": %s,\n' "$(json_string "$COMPAT_ARCHITECTURE")"
    printf '  "systemd": %s,\n' "$(json_bool "$HAS_SYSTEMD")"
    printf '  "systemd_version": %s,\n' "$(json_string "$SYSTEMD_VERSION")"
    printf '  "tun_available": %s,\n' "$(json_bool "$HAS_TUN")"
    printf '  "nftables_available": %s,\n' "$nft_available"
    printf '  "nftables_usable": %s,\n' "$nft_usable"
    printf '  "router": %s,\n' "$(router_json)"
    printf '  "runtime_paths": %s,\n' "$(runtime_paths_json)"
    printf '  "features": %s,\n' "$FEATURES_JSON"
    printf '  "warnings": %s,\n' "$(json_string_list "${WARNINGS[@]}")"
    printf '  "ineligible_reasons": %s\n' "$(json_string_list "${INELIGIBLE_REASONS[@]}")"
    printf '}\n'
  } >"$staged" || return 1
  report_dir=$(dirname -- "$COMPATIBILITY_REPORT_PATH")
  if ! as_root test -d "$report_dir"; then
    as_root mkdir -p -m 0700 -- "$report_dir" || return 1
  fi
  install_root_file 0600 "$staged" "$COMPATIBILITY_REPORT_PATH"
}

compatibility_gate() {
  local reason
  ((${#INELIGIBLE_REASONS[@]} > 0)) || return 0
  if ! write_compatibility_report; then
    warn "warning: could not write the compatibility report to $COMPATIBILITY_REPORT_PATH"
  fi
  warn "error: host is not compatible with Brivel Agent profile '$PROFILE':"
  for reason in "${INELIGIBLE_REASONS[@]}"; do
    warn "error: - $reason"
  done
  warn "error: compatibility report: $COMPATIBILITY_REPORT_PATH"
  exit 1
}

identity_exists() { as_root test -e "$IDENTITY_PATH"; }

check_existing_identity() {
  if identity_exists && [[ $REUSE_EXISTING_IDENTITY != true && $FORCE_REENROLL != true ]]; then
    warn "error: existing agent identity found at $IDENTITY_PATH" \
      "This installer creates a fresh peer by default and will not reuse an existing node ID, Mesh IP, or MagicDNS name." \
      "For repair or reinstall of this same peer, rerun with --reuse-existing-identity." \
      "For deliberate fresh enrollment on this host, rerun with --force-reenroll to back up the existing identity first."
    exit 1
  fi
}

# -- coordinator lifecycle ---------------------------------------------------

lifecycle_call() {
  local endpoint=$1 body=$2 url http_code="" curl_rc=0
  [[ -n $SESSION_ID ]] || return 0
  if ! has_command curl; then
    warn "warning: install_lifecycle_${endpoint}: curl not found, skipping dashboard handshake"
    return 0
  fi
  url="$COORDINATOR_URL/v1/install/$endpoint"
  http_code=$(curl -s -o /dev/null -w '%{http_code}' --max-time "$LIFECYCLE_TIMEOUT_SECONDS" -X POST \
    -H 'Content-Type: application/json' --data-binary "$body" --url "$url" 2>/dev/null) || curl_rc=$?
  [[ $http_code =~ ^[0-9]{3}$ ]] || http_code="000"
  if ((curl_rc != 0 || 10#$http_code >= 400)); then
    warn "warning: install_lifecycle_${endpoint} failed" \
      "  url: $url" \
      "  http_code: $http_code" \
      "  curl_rc: $curl_rc"
    if [[ $endpoint == ready || $endpoint == start || -n $AUTH_KEY ]]; then
      warn "  hint: the dashboard's Add Peer modal may stay in 'waiting' state" \
        "  hint: check that the ingress routes /v1/install/* correctly"
    fi
  fi
  return 0
}

lifecycle_start() {
  lifecycle_call start "{\"session_id\":$(json_string "$SESSION_ID"),\"hostname\":$(json_string "$NODE_NAME"),\"created_via\":\"agent_sh\"}"
}

lifecycle_ready() {
  lifecycle_call ready "{\"session_id\":$(json_string "$SESSION_ID")}"
}

lifecycle_complete() {
  COMPLETE_SENT=true
  lifecycle_call complete "{\"session_id\":$(json_string "$SESSION_ID"),\"node_id\":$(json_string "$1")}"
}

lifecycle_failed() {
  [[ $FAILED_SENT == false && $COMPLETE_SENT == false ]] || return 0
  FAILED_SENT=true
  lifecycle_call failed "{\"session_id\":$(json_string "$SESSION_ID"),\"reason\":$(json_string "$1")}"
}

arm_lifecycle() {
  LIFECYCLE_ARMED=true
  lifecycle_start
}

# -- installation ------------------------------------------------------------

choose_firewall_mode() {
  if [[ $FIREWALL_ENABLED == true ]]; then
    FIREWALL_MODE="nftables"
    EXTRA_PACKAGES=(nftables fail2ban)
  else
    FIREWALL_MODE="off"
    EXTRA_PACKAGES=()
  fi
}

# Fetches the repository key into the work directory and leaves it as $WORK_DIR/$2.
fetch_repository_key() {
  local name=$1 out=$2
  download "$REPO_URL/keys/$name" "$WORK_DIR/$out"
}

install_packages_apt() {
  local key="$WORK_DIR/brivel-archive-keyring.gpg"
  as_root install -d -m 0755 /usr/share/keyrings
  fetch_repository_key brivel-archive-keyring.gpg brivel-archive-keyring.download
  if grep -q -- '-----BEGIN PGP' "$WORK_DIR/brivel-archive-keyring.download"; then
    has_command gpg || die "gpg is required to convert the ASCII-armoured Brivel repository key"
    mkdir -m 0700 "$WORK_DIR/gnupg"
    GNUPGHOME="$WORK_DIR/gnupg" gpg --batch --yes --dearmor -o "$key" "$WORK_DIR/brivel-archive-keyring.download"
  else
    cp -- "$WORK_DIR/brivel-archive-keyring.download" "$key"
  fi
  install_root_file 0644 "$key" "$APT_KEYRING"
  printf 'deb [signed-by=%s] %s/apt/%s ./\n' "$APT_KEYRING" "$REPO_URL" "$CHANNEL" >"$WORK_DIR/brivel.list"
  install_root_file 0644 "$WORK_DIR/brivel.list" "$APT_SOURCE_LIST"
  as_root env DEBIAN_FRONTEND="$DEBIAN_FRONTEND" PYTHONWARNINGS="$PYTHONWARNINGS" apt-get update
  as_root env DEBIAN_FRONTEND="$DEBIAN_FRONTEND" PYTHONWARNINGS="$PYTHONWARNINGS" \
    apt-get install -y curl ca-certificates gnupg jq brivel-agent "${EXTRA_PACKAGES[@]}"
  UPDATE_HINT="apt update && apt upgrade"
}

install_packages_rpm() {
  local tool=$1
  as_root env PYTHONWARNINGS="$PYTHONWARNINGS" "$tool" install -y curl ca-certificates jq
  fetch_repository_key RPM-GPG-KEY-brivel RPM-GPG-KEY-brivel
  as_root mkdir -p -- "$(dirname -- "$RPM_KEY")" "$(dirname -- "$RPM_REPO_FILE")"
  install_root_file 0644 "$WORK_DIR/RPM-GPG-KEY-brivel" "$RPM_KEY"
  printf '[brivel]\nname=Brivel\nbaseurl=%s/dnf/%s/\nenabled=1\ngpgcheck=1\ngpgkey=file://%s\n' \
    "$REPO_URL" "$CHANNEL" "$RPM_KEY" >"$WORK_DIR/brivel.repo"
  install_root_file 0644 "$WORK_DIR/brivel.repo" "$RPM_REPO_FILE"
  as_root env PYTHONWARNINGS="$PYTHONWARNINGS" "$tool" makecache
  as_root env PYTHONWARNINGS="$PYTHONWARNINGS" "$tool" install -y brivel-agent "${EXTRA_PACKAGES[@]}"
  if [[ $tool == dnf ]]; then
    UPDATE_HINT="dnf upgrade"
  else
    UPDATE_HINT="yum update"
  fi
}

install_packages() {
  case $COMPAT_PACKAGE_MANAGER in
    apt) install_packages_apt ;;
    dnf | yum) install_packages_rpm "$COMPAT_PACKAGE_MANAGER" ;;
    *) die "no supported package manager (apt/dnf/yum)" ;;
  esac
}

disable_conflicting_firewalls() {
  local ufw_status
  if has_command ufw; then
    ufw_status=$(as_root ufw status 2>/dev/null || true)
    if [[ $ufw_status == *"Status: active"* ]]; then
      say "Disabling active UFW firewall..."
    fi
    as_root ufw --force disable >/dev/null 2>&1 || true
  fi
  if has_command firewall-cmd || has_command firewalld; then
    if has_command systemctl && as_root systemctl is-active --quiet firewalld 2>/dev/null; then
      say "Disabling active firewalld firewall..."
    fi
    if has_command systemctl; then
      as_root systemctl disable --now firewalld >/dev/null 2>&1 || true
    fi
  fi
}

firewall_preflight() {
  [[ $FIREWALL_ENABLED == true ]] || return 0
  if nftables_dry_run brivel_preflight; then
    disable_conflicting_firewalls
    return 0
  fi
  add_reason "nftables is required for profile '$PROFILE', but nftables is missing or the kernel netlink interface is unavailable"
  compatibility_gate
}

create_directories() {
  as_root install -d -m 0755 /var/lib/brivel /var/log/brivel >/dev/null 2>&1 || true
  as_root install -d -m 0755 /run/fail2ban >/dev/null 2>&1 || true
  as_root install -d -m 0700 /etc/brivel "$AGENT_STORE_DIR"
  as_root install -d -m 0750 /var/log/brivel/agent
  if has_command systemd-tmpfiles; then
    as_root systemd-tmpfiles --create brivel-agent.conf >/dev/null 2>&1 || true
  fi
}

handle_existing_identity() {
  local backup
  identity_exists || return 0
  if [[ $FORCE_REENROLL == true ]]; then
    say "Existing agent identity found at $IDENTITY_PATH; backing it up for fresh enrollment."
    if has_command systemctl; then
      as_root systemctl stop brivel-agent >/dev/null 2>&1 || true
    fi
    backup="$IDENTITY_PATH.backup.$(date -u +%Y%m%dT%H%M%SZ)"
    as_root mv -- "$IDENTITY_PATH" "$backup"
    say "Previous agent identity backup: $backup"
  elif [[ $REUSE_EXISTING_IDENTITY == true ]]; then
    say "Existing agent identity found at $IDENTITY_PATH; reusing it because --reuse-existing-identity was set."
  fi
}

print_auth_key_instructions() {
  warn "" \
    "============================================================" \
    "  ONE-TIME AUTH KEY REQUIRED" \
    "============================================================" \
    "  1. Switch to the dashboard's Add Peer dialog." \
    "  2. Wait until it shows \"Installer is ready\"." \
    "  3. Click \"Generate key\" and copy the key within its 60-second countdown." \
    "  4. Paste the key here and press Enter." \
    "" \
    "  The key has 19 characters: a 3-character prefix (two lower-case" \
    "  letters and an underscore) and 16 characters from A-Z and 0-9." \
    "============================================================"
}

# Reads the auth key from the operator's terminal: standard input when that is one, else the
# controlling terminal (the usual case when the installer itself arrives on standard input).
prompt_auth_key() {
  local source answer="" rc=0
  if [[ -t 0 ]]; then
    source=stdin
  elif { : </dev/tty; } 2>/dev/null; then
    source=/dev/tty
  else
    warn "error: --auth-key (or BRIVEL_AGENT_AUTH_KEY env) is required when stdin is not a TTY and no controlling terminal is available" \
      "  hint: pass the key on the command line: ... | sudo bash -s -- <options> --auth-key <key>" \
      "  hint: or set it in the environment: ... | sudo BRIVEL_AGENT_AUTH_KEY=<key> bash -s -- <options>"
    return 1
  fi
  print_auth_key_instructions
  if [[ $source == stdin ]]; then
    IFS= read -r -t "$AUTH_KEY_PROMPT_TIMEOUT" -p "  auth_key> " answer || rc=$?
  else
    IFS= read -r -t "$AUTH_KEY_PROMPT_TIMEOUT" -p "  auth_key> " answer </dev/tty || rc=$?
  fi
  if ((rc > 128)); then
    warn "" "error: auth_key prompt timed out after ${AUTH_KEY_PROMPT_TIMEOUT}s — the dashboard session has expired" \
      "  hint: restart the install from the dashboard's Add Peer modal"
    return 1
  fi
  if ((rc != 0)); then
    if [[ $source == stdin ]]; then
      warn "" "error: could not read auth_key (rc=$rc)"
    else
      warn "" "error: could not read auth_key from /dev/tty (rc=$rc)"
    fi
    return 1
  fi
  answer=${answer//[[:space:]]/}
  if [[ ! $answer =~ $AUTH_KEY_PATTERN ]]; then
    warn "error: the auth key must be 19 characters: a 3-character prefix such as \"ab_\" followed by 16 characters from A-Z and 0-9 (got ${#answer} characters)" \
      "  hint: copy the key with the dashboard's copy button instead of selecting it by hand" \
      "  hint: a key is valid for 60 seconds and only once; generate a new one if it has expired" \
      "  hint: or pass it on the command line with --auth-key <key>"
    return 1
  fi
  AUTH_KEY=$answer
}

obtain_auth_key() {
  lifecycle_ready
  [[ -z $AUTH_KEY ]] || return 0
  if ! prompt_auth_key; then
    lifecycle_failed "auth_key_prompt_failed"
    exit 1
  fi
}

write_agent_env() {
  local staged="$WORK_DIR/agent.env"
  {
    printf 'BRIVEL_AGENT_LISTEN=%s\n' "$AGENT_LISTEN"
    printf 'BRIVEL_AGENT_COORDINATOR_URL=%s\n' "$COORDINATOR_URL"
    printf 'BRIVEL_AGENT_TOKEN=%s\n' "$ENROLLMENT_TOKEN"
    printf 'BRIVEL_AGENT_NAME=%s\n' "$NODE_NAME"
    printf 'BRIVEL_AGENT_EXIT_NODE=%s\n' "$EXIT_NODE"
    printf 'BRIVEL_AGENT_RUNTIME_MODE=%s\n' "$RUNTIME_MODE"
    printf 'BRIVEL_AGENT_COMPATIBILITY_REPORT=%s\n' "$COMPATIBILITY_REPORT_PATH"
    printf 'BRIVEL_AGENT_IDENTITY=%s\n' "$IDENTITY_PATH"
    printf 'BRIVEL_AGENT_STORE=%s\n' "$AGENT_STORE_DIR"
    printf 'BRIVEL_AGENT_INSECURE_HTTP=true\n'
    printf 'BRIVEL_AGENT_TUN=brivel0\n'
    printf 'BRIVEL_AGENT_QUIC_LISTEN=%s\n' "${BRIVEL_AGENT_QUIC_LISTEN:-0.0.0.0:4242}"
    printf 'BRIVEL_AGENT_QUIC_PUBLIC_ADDR=%s\n' "${BRIVEL_AGENT_QUIC_PUBLIC_ADDR:-}"
    printf 'BRIVEL_AGENT_FIREWALL_MODE=%s\n' "$FIREWALL_MODE"
    printf 'BRIVEL_AGENT_AUTH_KEY=%s\n' "$AUTH_KEY"
  } >"$staged"
  install_root_file 0600 "$staged" "$AGENT_ENV_FILE"
}

start_agent_service() {
  [[ $HAS_SYSTEMD == true ]] || return 0
  as_root systemctl daemon-reload
  as_root systemctl reset-failed brivel-agent >/dev/null 2>&1 || true
  if [[ $FIREWALL_MODE == nftables ]]; then
    as_root systemctl enable --now nftables >/dev/null 2>&1 || true
    as_root systemctl enable --now fail2ban >/dev/null 2>&1 || true
  fi
  as_root systemctl enable brivel-agent
  as_root systemctl restart brivel-agent
}

agent_enrolled() {
  identity_exists || return 1
  if [[ $HAS_SYSTEMD == true ]]; then
    as_root systemctl is-active --quiet brivel-agent >/dev/null 2>&1 || return 1
  fi
  return 0
}

wait_for_enrollment() {
  local attempt
  say "Waiting for agent enrollment..."
  for ((attempt = 1; attempt <= ENROLL_WAIT_ATTEMPTS; attempt++)); do
    if agent_enrolled; then
      return 0
    fi
    if ((attempt < ENROLL_WAIT_ATTEMPTS)); then
      sleep "$ENROLL_POLL_SECONDS"
    fi
  done
  return 1
}

report_enrollment() {
  local identity node_id mesh_ip
  if wait_for_enrollment; then
    identity=$(as_root cat -- "$IDENTITY_PATH" 2>/dev/null || true)
    node_id=$(json_member "$identity" id)
    mesh_ip=$(json_member "$identity" mesh_ip)
    say "" \
      "  Agent enrolled successfully!" \
      "  Node ID:     $node_id" \
      "  Mesh IP:     $mesh_ip" \
      "  Name:        $NODE_NAME" \
      "  Profile:     $PROFILE" \
      "  Runtime:     $RUNTIME_MODE" \
      "  Coordinator: $COORDINATOR_URL" \
      "  Updates:     $UPDATE_HINT"
    lifecycle_complete "$node_id"
  else
    say "" \
      "  Agent enrollment failed or timed out." \
      "  Check logs: journalctl -u brivel-agent --no-pager -n 20"
    if has_command journalctl; then
      as_root journalctl -u brivel-agent --no-pager -n 5 || true
    fi
    lifecycle_failed "agent_enrollment_timeout"
  fi
}

main() {
  trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR
  trap on_exit EXIT
  umask 022
  parse_args "$@"
  validate_args
  default_node_name
  apply_profile
  setup_privilege
  make_work_dir
  base_compatibility_checks
  router_preflight
  compatibility_gate
  check_existing_identity
  arm_lifecycle
  choose_firewall_mode
  install_packages
  firewall_preflight
  create_directories
  write_compatibility_report
  handle_existing_identity
  obtain_auth_key
  write_agent_env
  start_agent_service
  report_enrollment
  exit 0
}

main "$@"
