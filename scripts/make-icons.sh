#!/usr/bin/env bash
# Renders icons/source.svg into the program's icon files: icons/32x32.png, 128x128.png,
# 128x128@2x.png, icon.icns and icon.ico. Run it after changing the source image and commit
# the results. Needs Debian's python3-gi (GdkPixbuf with its SVG loader), imagemagick and
# icnsutils.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - icons/source.svg "$work/1024.png" <<'PY'
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
GdkPixbuf.Pixbuf.new_from_file_at_size(sys.argv[1], 1024, 1024).savev(sys.argv[2], "png", [], [])
PY

im=/usr/bin/convert
png() { "$im" "$work/1024.png" -filter Lanczos -resize "$1x$1" -strip -define png:color-type=6 "$2"; }
png 32 icons/32x32.png
png 128 icons/128x128.png
png 256 icons/128x128@2x.png
for s in 16 24 32 48 64 256; do png "$s" "$work/ico-$s.png"; done
"$im" "$work"/ico-16.png "$work"/ico-24.png "$work"/ico-32.png "$work"/ico-48.png "$work"/ico-64.png "$work"/ico-256.png icons/icon.ico
for s in 16 32 128 256 512; do png "$s" "$work/icns-$s.png"; done
png2icns icons/icon.icns "$work"/icns-16.png "$work"/icns-32.png "$work"/icns-128.png "$work"/icns-256.png "$work"/icns-512.png >/dev/null
echo "icons written"
