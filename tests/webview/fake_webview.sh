#!/bin/sh
# Stands in for a web view window's process: reads the description, says it is shown, and
# closes when asked (or when its input ends).
IFS= read -r description
printf '%s\n' "$description" > "$FAKE_WEBVIEW_DIR/description-$2"
printf 'tavren-webview: shown\n'
printf 'tavren-webview: loaded\n'
while IFS= read -r line; do
    [ "$line" = close ] && break
done
exit 0
