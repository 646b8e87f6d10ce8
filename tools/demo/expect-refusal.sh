#!/bin/sh
# Runs the demo with one setting and passes when the demo refuses it: exit
# status 1 and the expected reason in its output.
# Usage: expect-refusal.sh DEMO CONFIG_DIR SETTING REASON
demo=$1 dir=$2 setting=$3 reason=$4
out=$("$demo" ephemeral=true "configPath=$dir" "$setting" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
printf '%s\n' "$out" | grep -qF -- "$reason" || { echo "missing: $reason"; exit 1; }
