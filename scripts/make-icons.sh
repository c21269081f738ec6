#!/usr/bin/env bash
# Renders icons/source.svg into the program's icon files: icons/32x32.png, 128x128.png,
# 128x128@2x.png, icon.icns and icon.ico. Run it after changing the source image and commit
# the results. Needs Debian's python3-gi (GdkPixbuf with its SVG loader), imagemagick and
# icnsutils. icon.ico holds 16, 24, 32, 48, 64 and 256 pixels, each entry a 32-bit RGBA PNG.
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
# ImageMagick stores the small sizes of an ICO as BMP; Windows takes PNG entries at every size,
# so the container is packed here around the PNG files as they are.
/usr/bin/python3 - icons/icon.ico "$work"/ico-{16,24,32,48,64,256}.png <<'PY'
import struct
import sys

out, pngs = sys.argv[1], sys.argv[2:]
images = []
for path in pngs:
    data = open(path, "rb").read()
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR" or (depth, colour) != (8, 6):
        sys.exit(f"{path}: not an 8-bit RGBA PNG")
    if width != height or not 0 < width <= 256:
        sys.exit(f"{path}: {width}x{height} does not fit an icon entry")
    images.append((width, data))
# ICONDIR (reserved, type 1 = icon, count), then one 16-byte ICONDIRENTRY per image
# (width and height with 0 meaning 256, no palette, 1 plane, 32 bits per pixel, size, offset).
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries, blobs = b"", b""
for size, data in images:
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    blobs += data
    offset += len(data)
with open(out, "wb") as f:
    f.write(header + entries + blobs)
PY
for s in 16 32 128 256 512; do png "$s" "$work/icns-$s.png"; done
png2icns icons/icon.icns "$work"/icns-16.png "$work"/icns-32.png "$work"/icns-128.png "$work"/icns-256.png "$work"/icns-512.png >/dev/null
echo "icons written"
