#!/bin/bash
# chatpush-send.sh: thermel's notification script; posts one text to one Telegram chat.
#
#   chatpush-send.sh TOKEN CHAT_ID TEXT
#
# Sends TEXT with the Bot API's sendMessage in Markdown, so that thermel's *titles* show bold,
# and once more as plain text when the API cannot parse it. Waits out rate limits and retries
# network and server errors, within a time limit for each attempt and one for the whole run
# (thermel waits for it). Exit status 0 only when the API answered "ok":true; otherwise one line
# on standard error says why: 1 when the message was not sent, 2 for unusable arguments.
#
# Settings, from the environment:
#   CHATPUSH_API       the API's base address (default https://api.telegram.org)
#   CHATPUSH_TIMEOUT   seconds one attempt may take (default 10)
#   CHATPUSH_DEADLINE  whole seconds the run may take, waits included (default 45)
#   CHATPUSH_RETRIES   retries after network errors, server errors and rate limits (default 4)
set -u

me=chatpush-send.sh
api=${CHATPUSH_API:-https://api.telegram.org}
attempt_time=${CHATPUSH_TIMEOUT:-10}
deadline=${CHATPUSH_DEADLINE:-45}
retries=${CHATPUSH_RETRIES:-4}

fail() {
  printf '%s: %s\n' "$me" "$1" >&2
  exit "${2:-1}"
}

[ $# -eq 3 ] || fail "usage: $me TOKEN CHAT_ID TEXT" 2
token=$1 chat=$2 text=$3
[ -n "$token" ] || fail "no bot token: set BOT:token in thermel.ini" 2
# A token is digits, a colon and letters; anything else could change the address it goes to.
[[ $token =~ ^[A-Za-z0-9:_-]+$ ]] || fail "the bot token holds characters no token has" 2
[ -n "$chat" ] || fail "no chat id" 2
command -v curl >/dev/null || fail "curl is not installed"

body=$(mktemp) || fail "cannot make a temporary file"
trap 'rm -f "$body"' EXIT
waited=0  # seconds slept between attempts, counted against the deadline with $SECONDS

# The value of a JSON field of the answer; numbers and simple strings are all we need.
field() {
  sed -n 's/.*"'"$1"'"[[:space:]]*:[[:space:]]*"\{0,1\}\([^",}]*\).*/\1/p' "$body" | head -n 1
}

curl_problem() {
  case $1 in
    6) echo "cannot resolve the API's host" ;;
    7) echo "cannot connect to the API" ;;
    28) echo "no answer from the API in time" ;;
    35|60) echo "TLS failure talking to the API" ;;
    *) echo "curl failed with status $1" ;;
  esac
}

# One request, with parse mode $1 (or none); sets http and curl_status.
post() {
  local left=$((deadline - SECONDS - waited))
  local limit
  limit=$(awk -v a="$attempt_time" -v b="$left" 'BEGIN { print (a < b) ? a : b }')
  local parse=()
  [ -n "$1" ] && parse=(--data-urlencode "parse_mode=$1")
  : >"$body"
  # The address holds the token, so curl reads it on standard input, never on its command line.
  http=$(printf 'url = "%s/bot%s/sendMessage"\n' "$api" "$token" |
    curl --silent --max-time "$limit" --config - --output "$body" --write-out '%{http_code}' \
      --data-urlencode "chat_id=$chat" --data-urlencode "text=$text" "${parse[@]}")
  curl_status=$?
}

mode=Markdown
backoff=1
for ((try = 0; ; ++try)); do
  post "$mode"
  wait=$backoff
  if [ "$curl_status" -ne 0 ]; then
    problem=$(curl_problem "$curl_status")
  elif grep -q '"ok"[[:space:]]*:[[:space:]]*true' "$body"; then
    exit 0
  elif [ "$http" = 400 ] && [ -n "$mode" ] && grep -qi "can't parse entities" "$body"; then
    mode=  # a name or remark that is no valid Markdown: send it as it stands
    continue
  elif [ "$http" = 429 ]; then
    problem="rate limited by the API"
    wait=$(field retry_after)
    [[ $wait =~ ^[0-9]+$ ]] || wait=$backoff
  elif [[ $http =~ ^5 ]]; then
    description=$(field description)
    problem="API error $http${description:+: $description}"
  else
    description=$(field description)
    fail "the API refused the message: HTTP $http: ${description:-no description}"
  fi
  if ((try >= retries)); then
    fail "$problem; gave up after $((try + 1)) attempts"
  fi
  if ((SECONDS + waited + wait >= deadline)); then
    fail "$problem; no time left to retry within ${deadline} s"
  fi
  sleep "$wait"
  waited=$((waited + wait))
  backoff=$((backoff * 2))
done
