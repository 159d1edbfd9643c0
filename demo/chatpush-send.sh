#!/bin/sh
# The demo's notification script: prints what would go to the chat.
printf '  -> chat %s: %s\n' "$2" "$3"
