#!/bin/sh
# Stands in for a web view window's process: keeps the token the way the engine's Local
# Storage does, in the profile folder of the description, also once more as it ends.
IFS= read -r description
folder=$(printf '%s' "$description" | sed -n 's/.*"profileFolder":"\([^"]*\)".*/\1/p')
token=$(printf '%s' "$description" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
store() {
    mkdir -p "$folder/Local Storage/leveldb"
    printf 'authorization%s\n' "$token" >> "$folder/Local Storage/leveldb/000003.log"
}
store
printf 'tavren-webview: shown\n'
while IFS= read -r line; do
    [ "$line" = close ] && break
done
store
exit 0
