#!/usr/bin/env bash
# Regenerates the pictures of VQXStatus in this folder: four status lamps, the
# status panel background and the about-box logo.
#
# Each picture is drawn with ImageMagick and written as 8-bit RGBA without
# interlacing. A small Python step then keeps only the critical chunks (so
# nothing that varies from run to run, such as timestamps, survives) and pads
# the file with a tEXt comment to the exact byte length the application
# expects. Every file is checked before it replaces the one in this folder.
# Running the script twice gives byte-identical files.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
IM=/usr/bin/convert
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

die() { echo "make_images.sh: $*" >&2; exit 1; }

"$IM" -version 2>/dev/null | grep -q 'ImageMagick' \
  || die "$IM is not ImageMagick (install package imagemagick)"
[[ -r "$FONT" ]] || die "missing $FONT (install package fonts-dejavu-core)"
command -v python3 >/dev/null || die "python3 is needed"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Options every drawing starts with: settings made inside parentheses stay
# there.
draw=(-respect-parentheses)
# Output options: no metadata, maximum compression, no interlacing; the PNG32:
# prefix on the file name forces 8-bit RGBA even for opaque pictures.
png_out=(-strip -define png:exclude-chunks=date,time -define png:compression-level=9 -interlace none)

# lamp NAME CENTRE EDGE GRADIENT_RADIUS HIGHLIGHT_ALPHA GLOW RIM
# A 58x58 round LED: radial shading lit from the upper left, a soft glow in
# the middle (transparent GLOW for an unlit lamp), a blurred specular
# highlight near the top and a thin rim. Outside the circle is transparent.
lamp() {
  local name=$1 centre=$2 edge=$3 radius=$4 highlight=$5 glow=$6 rim=$7
  "$IM" "${draw[@]}" \
    -size 58x58 -define gradient:center=25,23 -define "gradient:radii=$radius,$radius" \
      "radial-gradient:$centre-$edge" \
    \( -size 58x58 xc:none -fill "$glow" -draw "circle 29,31 29,15" -blur 0x6 \) \
      -compose Screen -composite \
    \( -size 58x58 xc:none -fill "rgba(255,255,255,$highlight)" \
       -draw "ellipse 27,17 14,8 0,360" -blur 0x3 \) -compose Screen -composite \
    \( -size 58x58 xc:none -fill none -stroke "$rim" -strokewidth 2 \
       -draw "circle 28.5,28.5 28.5,2.5" \) -compose Over -composite \
    \( -size 58x58 xc:black -fill white -draw "circle 28.5,28.5 28.5,1.5" \) \
      -alpha off -compose CopyOpacity -composite \
    "${png_out[@]}" "PNG32:$tmp/$name"
}

# 560x170 panel background, shown at half size over a translucent black fill:
# a faint top-lit sheen inside a rounded frame, a vertical accent line between
# the lamp (left) and the text rows, and an accent line under the text that
# fades out to the right.
panel() {
  local frame="roundrectangle 0,0 555,165 22,22"
  "$IM" "${draw[@]}" -size 560x170 xc:none \
    \( -size 556x166 gradient:'rgba(255,255,255,0.10)-rgba(255,255,255,0)' \
       \( -size 556x166 xc:none -fill white -draw "$frame" \) -compose DstIn -composite \) \
      -geometry +2+2 -compose Over -composite \
    \( -size 560x170 xc:none -fill none -stroke 'rgba(255,255,255,0.28)' -strokewidth 2 \
       -draw "roundrectangle 2,2 557,167 22,22" \) -geometry +0+0 -compose Over -composite \
    \( -size 2x320 gradient:'rgba(110,180,255,0.5)-rgba(110,180,255,0)' -rotate -90 \) \
      -geometry +220+150 -compose Over -composite \
    \( -size 2x52 gradient:'rgba(110,180,255,0)-rgba(110,180,255,0.7)' \( +clone -flip \) -append \) \
      -geometry +189+33 -compose Over -composite \
    "${png_out[@]}" "PNG32:$tmp/$1"
}

# 256x256 logo: a rounded badge with a diagonal teal-to-navy gradient, two
# faint concentric rings, "VQX" in white with a soft drop shadow, and a row of
# level-meter bars under the letters.
logo() {
  local badge="roundrectangle 12,12 243,243 52,52" bars="" x=89 half
  for half in 6 10 16 12 18 9 5; do
    bars+="roundrectangle $x,$((192 - half)) $((x + 6)),$((192 + half)) 3,3 "
    x=$((x + 12))
  done
  "$IM" "${draw[@]}" -size 256x256 xc:none \
    \( -size 256x256 -define gradient:angle=135 gradient:'#2bb3c9-#0b1f45' \
       \( -size 256x256 xc:none -fill white -draw "$badge" \) -compose DstIn -composite \) \
      -compose Over -composite \
    \( -size 256x256 xc:none -fill none -stroke 'rgba(255,255,255,0.22)' \
       -strokewidth 6 -draw "circle 128,128 128,48" \
       -strokewidth 4 -draw "circle 128,128 128,28" -blur 0x1 \
       \( -size 256x256 xc:none -fill white -draw "$badge" \) -compose DstIn -composite \) \
      -compose Over -composite \
    \( -size 256x256 xc:none -font "$FONT" -pointsize 86 -gravity center \
       -fill 'rgba(0,0,0,0.55)' -annotate +3-5 VQX -blur 0x4 \) -compose Over -composite \
    \( -size 256x256 xc:none -font "$FONT" -pointsize 86 -gravity center \
       -fill white -annotate +0-10 VQX \) -compose Over -composite \
    \( -size 256x256 xc:none -fill 'rgba(255,255,255,0.5)' -draw "$bars" \) \
      -compose Over -composite \
    \( -size 256x256 xc:none -fill none -stroke 'rgba(255,255,255,0.35)' -strokewidth 2 \
       -draw "roundrectangle 13,13 242,242 51,51" \) -compose Over -composite \
    "${png_out[@]}" "PNG32:$tmp/$1"
}

# finish NAME BYTES DESCRIPTION
# Keeps IHDR, IDAT and IEND only, and adds before IEND a tEXt "Comment" chunk
# holding DESCRIPTION padded with spaces so the file is exactly BYTES long.
finish() {
  python3 - "$tmp/$1" "$tmp/final/$1" "$2" "$3" <<'PY'
import struct, sys, zlib

src, dst, target, description = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
data = open(src, "rb").read()
signature = b"\x89PNG\r\n\x1a\n"
if not data.startswith(signature):
    sys.exit(f"{src}: not a PNG file")

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

kept, pos = [], len(signature)
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    pos += 12 + length
    if kind in (b"IHDR", b"IDAT"):
        kept.append(chunk(kind, body))
    elif kind == b"IEND":
        break
    elif kind[0] & 0x20 == 0:  # an unexpected critical chunk, e.g. PLTE
        sys.exit(f"{src}: unexpected chunk {kind!r}")

keyword = b"Comment"
base = len(signature) + sum(map(len, kept)) + 12  # + IEND
room = target - base - (12 + len(keyword) + 1)
text = description.encode("latin-1")
if room < len(text):
    sys.exit(f"{src}: {base} bytes before padding, too large for {target}")
text += b" " * (room - len(text))
out = signature + b"".join(kept) + chunk(b"tEXt", keyword + b"\0" + text) + chunk(b"IEND", b"")
assert len(out) == target
open(dst, "wb").write(out)
PY
}

# check FILE WIDTH HEIGHT BYTES
# Reads the PNG header: size in pixels, 8 bits per channel, colour type 6
# (RGBA), not interlaced; and the exact byte length.
check() {
  local f=$1 w=$2 h=$3 bytes=$4 size
  local -a b
  b=($(od -An -v -tu1 -N29 "$f"))
  [[ "${b[*]:0:8}" == "137 80 78 71 13 10 26 10" && "${b[*]:12:4}" == "73 72 68 82" ]] \
    || die "$f: not a PNG file starting with IHDR"
  local fw=$(( b[16] << 24 | b[17] << 16 | b[18] << 8 | b[19] ))
  local fh=$(( b[20] << 24 | b[21] << 16 | b[22] << 8 | b[23] ))
  (( fw == w && fh == h )) || die "$f: ${fw}x${fh} pixels, expected ${w}x${h}"
  (( b[24] == 8 )) || die "$f: ${b[24]} bits per channel, expected 8"
  (( b[25] == 6 )) || die "$f: colour type ${b[25]}, expected 6 (RGBA)"
  (( b[28] == 0 )) || die "$f: interlaced"
  size=$(stat -c %s "$f")
  (( size == bytes )) || die "$f: $size bytes, expected $bytes"
}

lamp lamp_red_lit.png    '#ff6b5e' '#b30000' 36 0.85 'rgba(255,90,60,0.5)' 'rgba(90,0,0,0.9)'
lamp lamp_red_dark.png   '#6e3a38' '#2a1212' 44 0.55 'rgba(0,0,0,0)'       'rgba(20,5,5,0.9)'
lamp lamp_green_lit.png  '#8cff7a' '#0b8f00' 36 0.85 'rgba(90,255,60,0.5)' 'rgba(0,60,0,0.9)'
lamp lamp_green_dark.png '#3d5a3a' '#142414' 44 0.55 'rgba(0,0,0,0)'       'rgba(5,20,5,0.9)'
panel panel_background.png
logo about_logo.png

# name, width, height, exact bytes, comment
pictures=(
  "about_logo.png       256 256 37336 VQXStatus about-box logo"
  "panel_background.png 560 170  3975 VQXStatus status panel background"
  "lamp_red_dark.png     58  58  4433 VQXStatus status lamp, red, off"
  "lamp_red_lit.png      58  58  4985 VQXStatus status lamp, red, lit"
  "lamp_green_lit.png    58  58  5181 VQXStatus status lamp, green, lit"
  "lamp_green_dark.png   58  58  4756 VQXStatus status lamp, green, off"
)

mkdir "$tmp/final"
for entry in "${pictures[@]}"; do
  read -r name w h bytes description <<<"$entry"
  finish "$name" "$bytes" "$description"
  check "$tmp/final/$name" "$w" "$h" "$bytes"
done
for entry in "${pictures[@]}"; do
  read -r name _ <<<"$entry"
  mv -f "$tmp/final/$name" "$here/$name"
done
echo "make_images.sh: wrote ${#pictures[@]} pictures to $here"
