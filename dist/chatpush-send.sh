#!/bin/bash
# chatpush-send.sh: thermel's notification script; posts one text to one Telegram chat.
#
#   chatpush-send.sh TOKEN CHAT_ID TEXT
#
# Sends TEXT with the Bot API's sendMessage in Markdown, so that thermel's *titles* show bold,
# and once more as plain text when the API cannot parse it. A text over the API's 4096
# characters is cut to fit and ends in "…". Waits out rate limits and retries network and
# server errors, within a time limit for each attempt and one for the whole run (thermel waits
# for it). Exit status 0 only when the API answered "ok":true; otherwise one line on standard
# error says why: 1 when the message was not sent, 2 for unusable arguments or settings.
#
# Settings, from the environment:
#   CHATPUSH_API       the API's base address (default https://api.telegram.org)
#   CHATPUSH_TIMEOUT   seconds one attempt may take, decimals allowed (default 10)
#   CHATPUSH_DEADLINE  whole seconds the run may take, waits included (default 45)
#   CHATPUSH_RETRIES   retries after network errors, server errors and rate limits (default 4)
set -u

me=chatpush-send.sh
api=${CHATPUSH_API:-https://api.telegram.org}
attempt_time=${CHATPUSH_TIMEOUT:-10}
deadline=${CHATPUSH_DEADLINE:-45}
retries=${CHATPUSH_RETRIES:-4}
limit=4096  # characters in one message, counted in UTF-16 units as the API counts them

fail() {
  printf '%s: %s\n' "$me" "$1" >&2
  exit "${2:-1}"
}

# The wall clock in microseconds.
now() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}
started=$(now)

# Bash counts in signed 64 bits and wraps around silently: every number is checked for its
# length before it takes part in arithmetic. Nine digits (31 years) are more than any setting
# needs; microseconds of that fit with room to spare.
max_digits=9
# The number that text of digits stands for, leading zeros dropped, in $number; false for text
# that is no whole number or has more than max_digits digits.
whole_number() {
  [[ $1 =~ ^0*([0-9]{1,$max_digits})$ ]] || return 1
  number=$((10#${BASH_REMATCH[1]}))
}

[[ $deadline =~ ^[0-9]*[1-9][0-9]*$ ]] ||
  fail "CHATPUSH_DEADLINE must be a whole number of seconds above 0, not '$deadline'" 2
whole_number "$deadline" || fail "CHATPUSH_DEADLINE must be at most 999999999 seconds, not '$deadline'" 2
deadline=$number
[[ $retries =~ ^[0-9]+$ ]] || fail "CHATPUSH_RETRIES must be a whole number, not '$retries'" 2
whole_number "$retries" || fail "CHATPUSH_RETRIES must be at most 999999999, not '$retries'" 2
retries=$number
[[ $attempt_time =~ ^([0-9]+)(\.([0-9]{1,6}))?$ ]] ||
  fail "CHATPUSH_TIMEOUT must be a number of seconds, not '$attempt_time'" 2
fraction=${BASH_REMATCH[3]}000000
whole_number "${BASH_REMATCH[1]}" ||
  fail "CHATPUSH_TIMEOUT must be at most 999999999 seconds, not '$attempt_time'" 2
attempt_us=$((number * 1000000 + 10#${fraction:0:6}))
((attempt_us > 0)) || fail "CHATPUSH_TIMEOUT must be above 0" 2
deadline_us=$((started + deadline * 1000000))

[ $# -eq 3 ] || fail "usage: $me TOKEN CHAT_ID TEXT" 2
token=$1 chat=$2 text=$3
[ -n "$token" ] || fail "no bot token: set BOT:token in thermel.ini" 2
# A token is digits, a colon and letters; anything else could change the address it goes to.
[[ $token =~ ^[A-Za-z0-9:_-]+$ ]] || fail "the bot token holds characters no token has" 2
[ -n "$chat" ] || fail "no chat id" 2
command -v curl >/dev/null || fail "curl is not installed"

# Cuts text to the API's limit, whole characters only, ending in "…". A character beyond
# U+FFFF counts twice, as the API counts UTF-16 units.
fit_text() {
  local LC_ALL=C.UTF-8
  ((${#text} * 2 <= limit)) && return
  local i units=0 cut=-1 code
  for ((i = 0; i < ${#text}; ++i)); do
    printf -v code '%d' "'${text:i:1}"
    units=$((units + (code > 0xFFFF ? 2 : 1)))
    ((units <= limit - 1)) && cut=$((i + 1))
    ((units > limit)) && break
  done
  ((units > limit)) && text="${text:0:cut}…"
}
fit_text

body=$(mktemp) || fail "cannot make a temporary file"
trap 'rm -f "$body"' EXIT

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

# One request, with parse mode $1 (or none), limited to the attempt's time and to what is left
# before the deadline; sets http and curl_status. False when no time is left for it.
post() {
  local left=$((deadline_us - $(now)))
  ((left > 0)) || return 1
  ((left < attempt_us)) || left=$attempt_us
  local parse=()
  [ -n "$1" ] && parse=(--data-urlencode "parse_mode=$1")
  : >"$body"
  # The address holds the token, so curl reads it on standard input, never on its command line.
  http=$(printf 'url = "%s/bot%s/sendMessage"\n' "$api" "$token" |
    curl --silent --max-time "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))" --config - \
      --output "$body" --write-out '%{http_code}' \
      --data-urlencode "chat_id=$chat" --data-urlencode "text=$text" "${parse[@]}")
  curl_status=$?
}

mode=Markdown
backoff=1
problem="no attempt"
for ((try = 0; ; ++try)); do
  post "$mode" || fail "$problem; no time left to retry within ${deadline} s"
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
    # Whole seconds. One of more than max_digits digits lasts longer than any deadline; none
    # at all gets the back-off pause. Any other value (1e3, 2.5, -1) is a wait the script cannot
    # know: sending again after the pause would only be limited again. Of that value the
    # journal gets 20 characters at most, number characters only.
    retry_after=$(field retry_after)
    retry_after=${retry_after%"${retry_after##*[![:space:]]}"}  # the blanks before a "}"
    if whole_number "$retry_after"; then
      wait=$number
    elif [[ $retry_after =~ ^[0-9]+$ ]]; then
      wait=$((deadline + 1))
    elif [ -n "$retry_after" ]; then
      shown=${retry_after:0:20}
      fail "$problem; the wait it asks for (retry_after ${shown//[!-+.0-9A-Za-z]/?}) is no whole number of seconds: not sent again"
    fi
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
  # A wait that ends at or after the deadline leaves no time to send: say so now.
  if (($(now) + wait * 1000000 >= deadline_us)); then
    fail "$problem; no time left to retry within ${deadline} s"
  fi
  sleep "$wait"
  backoff=$((backoff * 2))
done
