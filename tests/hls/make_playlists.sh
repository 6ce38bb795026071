#!/bin/sh
# Makes small real HLS programmes with ffmpeg for the playlist reader's tests, once per build tree.
set -eu
out="$1"
[ -f "$out/done" ] && exit 0
rm -rf "$out"
mkdir -p "$out/ts" "$out/fmp4" "$out/single" "$out/aes" "$out/master"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src="-f lavfi -i testsrc2=size=320x180:rate=25:duration=6 -f lavfi -i sine=frequency=440:duration=6"
enc="-c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 64k"

ff $src $enc -f hls -hls_time 2 -hls_playlist_type vod "$out/ts/index.m3u8"
ff $src $enc -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 "$out/fmp4/index.m3u8"
ff $src $enc -f hls -hls_time 2 -hls_playlist_type vod -hls_flags single_file "$out/single/index.m3u8"

printf '0123456789abcdef' > "$out/aes/enc.key"
printf 'enc.key\n%s\n00112233445566778899aabbccddeeff\n' "$out/aes/enc.key" > "$out/aes/keyinfo"
ff $src $enc -f hls -hls_time 2 -hls_playlist_type vod -hls_key_info_file "$out/aes/keyinfo" "$out/aes/index.m3u8"

ff -f lavfi -i testsrc2=size=320x180:rate=25:duration=6 -f lavfi -i sine=frequency=440:duration=6 \
   -map 0:v -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 25 -sc_threshold 0 \
   -s:v:0 320x180 -b:v:0 300k -s:v:1 160x90 -b:v:1 100k -c:a aac -b:a 64k \
   -f hls -hls_time 2 -hls_playlist_type vod -master_pl_name master.m3u8 \
   -var_stream_map "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:en,name:English" \
   "$out/master/stream_%v.m3u8"
touch "$out/done"
