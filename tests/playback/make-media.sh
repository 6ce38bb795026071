#!/usr/bin/env bash
# Makes the small HLS packages the playback tests play: a good one and damaged copies of it.
# Usage: make-media.sh OUTPUT_DIR
set -euo pipefail
out="$1"
rm -rf "$out"
mkdir -p "$out/good/v0"

# 12 s of 640x360 picture and tone in 2 s fMP4 segments, one key frame a second.
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=size=640x360:rate=25:duration=12 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a aac -b:a 64k -shortest \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 \
  -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$out/good/v0/seg%03d.m4s" \
  "$out/good/v0/index.m3u8"
cat > "$out/good/master.m3u8" <<'M3U'
#EXTM3U
#EXT-X-VERSION:7
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS="avc1.42c01e,mp4a.40.2"
v0/index.m3u8
M3U

damaged() { cp -r "$out/good" "$out/$1"; }

# A segment cut short, as a download that stopped mid-file leaves it.
damaged truncated
seg="$out/truncated/v0/seg003.m4s"
truncate -s $(( $(stat -c %s "$seg") / 3 )) "$seg"

# A segment whose middle was overwritten.
damaged corrupt
seg="$out/corrupt/v0/seg003.m4s"
size=$(stat -c %s "$seg")
head -c $(( size / 2 )) /dev/urandom | dd of="$seg" bs=1 seek=$(( size / 4 )) conv=notrunc status=none

# A segment that is not there at all.
damaged missing-segment
rm "$out/missing-segment/v0/seg003.m4s"

# A playlist that is not a playlist.
mkdir -p "$out/garbage"
printf 'this is not a playlist\n\x00\x01\x02\n' > "$out/garbage/master.m3u8"
