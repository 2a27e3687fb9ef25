#!/bin/sh
# Makes the video player's test movies and their references with the ffmpeg
# command-line tools. Usage: make_fixtures.sh <output folder>
set -e
out="$1"
mkdir -p "$out"
cd "$out"
ff="ffmpeg -hide_banner -loglevel error -y -nostdin"
src="-f lavfi -i testsrc2=size=1000x562:rate=30:duration=2"
sine="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2"
sine2="-f lavfi -i sine=frequency=660:sample_rate=48000:duration=2"

# 1000 x 562 H.264 with two stereo AAC tracks, "fra" then "eng".
$ff $src $sine $sine2 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -c:a aac -ac 2 -b:a 64k -metadata:s:a:0 language=fra -metadata:s:a:1 language=eng main.mp4
$ff -i main.mp4 -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt nv12 main.nv12
$ff -i main.mp4 -map 0:a:1 -f s16le main_eng.s16
ffprobe -v error -select_streams v -show_frames -show_entries frame=best_effort_timestamp_time \
  -of csv=p=0 main.mp4 > main_video_times.csv

# 1920 x 1080 H.264 + AAC, short.
$ff -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=0.5 $sine -map 0:v -map 1:a -shortest \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac full_hd.mp4
$ff -i full_hd.mp4 -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt nv12 full_hd.nv12

# AAC only.
$ff $sine -c:a aac audio_only.m4a

# MPEG-4 Part 2 video, then H.264.
$ff -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 -map 0:v -map 0:v -c:v:0 mpeg4 \
  -c:v:1 libx264 -preset ultrafast -pix_fmt yuv420p mpeg4_h264.mp4

# HEVC.
$ff -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 -c:v libx265 -preset ultrafast \
  -x265-params log-level=error -pix_fmt yuv420p hevc.mp4

# No supported stream.
$ff -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 $sine -map 0:v -map 1:a -shortest \
  -c:v mpeg4 -c:a libmp3lame unsupported.mp4

# H.264 whose pictures grow from 320 x 240 to 640 x 480 halfway: the buffers
# are sized for the first picture.
for size in 320x240 640x480; do
  $ff -f lavfi -i testsrc2=size=$size:rate=30:duration=0.2 -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -f h264 grows_$size.h264
done
cat grows_320x240.h264 grows_640x480.h264 > grows.h264
$ff -r 30 -f h264 -i grows.h264 -c copy grows.mp4
rm -f grows_320x240.h264 grows_640x480.h264 grows.h264

# The streams, durations, languages and frame counts the player must report.
for movie in main.mp4 full_hd.mp4 audio_only.m4a mpeg4_h264.mp4 hevc.mp4; do
  ffprobe -v error -show_streams -count_frames -of json "$movie" > "${movie%.*}.json"
done

# A concat script and an HLS playlist under MP4 names, both naming a FIFO.
printf 'ffconcat version 1.0\nfile fifo\n' > concat.mp4
printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfifo\n#EXT-X-ENDLIST\n' > playlist.mp4
rm -f fifo
mkfifo fifo
touch stamp
