#!/usr/bin/env bash
# Capture/encode benchmark over one 1920x1080 Xvfb: the micro-benchmarks, then the whole path of this program beside
# ffmpeg (x11grab + libx264) and GStreamer (ximagesrc ! videoconvert ! openh264enc), each pinned to one core at 30
# frames/s over the same changing screen, and the ratios.
# Usage: run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
secs=${2:-10}
bench="$build/bench/capture_encode/capture_encode_bench"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
for tool in Xvfb ffmpeg ffprobe gst-launch-1.0 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for n in $(shuf -i 200-900 -n 20); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
done
Xvfb "$disp" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.1; done
export DISPLAY=$disp

echo "== micro-benchmarks (1920x1080, DISPLAY=$disp)"
"$bench" --benchmark_min_time=1 --benchmark_color=false

# One core for every whole-path run: the last one this shell may use.
core=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')
"$bench" --paint 60 &
pids+=("$!")
sleep 1

rounds=${KIV_BENCH_ROUNDS:-3}
echo
echo "== whole path: ${secs} s at 30 frames/s on core $core, $rounds rounds taken in turn, medians"
count() { ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=\([0-9.]*\)$/\1/p" | head -1; }
# Each run prints: frames wall cpu xcpu (the X server's CPU time over the run).
run_ours() {
  local out pipe meas
  out=$("$bench" --measure "$xvfb" -- taskset -c "$core" "$bench" --pipeline "$secs")
  pipe=$(grep '^frames=' <<<"$out")
  meas=$(grep '^cpu=' <<<"$out")
  # The pipeline counts its frames and CPU from its first sample on; the X server's share is scaled to that span.
  awk -v f="$(field "$pipe" frames)" -v w="$(field "$pipe" wall)" -v c="$(field "$pipe" cpu)" \
    -v x="$(field "$meas" xcpu)" -v a="$(field "$meas" wall)" 'BEGIN { printf "%s %s %s %.3f\n", f, w, c, x * w / a }'
  echo "  ours: $pipe | $meas" >&2
}
run_ffmpeg() {
  local out
  out=$("$bench" --measure "$xvfb" -- taskset -c "$core" ffmpeg -hide_banner -nostats -loglevel error -f x11grab \
    -framerate 30 -video_size 1920x1080 -draw_mouse 1 -i "$disp" -t "$secs" -c:v libx264 -preset ultrafast \
    -tune zerolatency -pix_fmt yuv420p -f h264 -y "$work/ffmpeg.h264")
  echo "$(count "$work/ffmpeg.h264") $(field "$out" wall) $(field "$out" cpu) $(field "$out" xcpu)"
  echo "  ffmpeg: $out" >&2
}
run_gst() {
  local out
  out=$("$bench" --measure "$xvfb" -- taskset -c "$core" gst-launch-1.0 -q ximagesrc display-name="$disp" \
    use-damage=false show-pointer=true num-buffers=$((secs * 30)) ! video/x-raw,framerate=30/1 ! videoconvert \
    ! openh264enc bitrate=1500000 ! video/x-h264,stream-format=byte-stream ! filesink location="$work/gst.h264" 2>/dev/null)
  echo "$(count "$work/gst.h264") $(field "$out" wall) $(field "$out" cpu) $(field "$out" xcpu)"
  echo "  gst: $out" >&2
}
: >"$work/ours" >"$work/ffmpeg" >"$work/gst"
for _ in $(seq "$rounds"); do
  run_ours >>"$work/ours"
  run_ffmpeg >>"$work/ffmpeg"
  run_gst >>"$work/gst"
done
# Per round: fps, client CPU ms/frame, X server CPU ms/frame; the median of each column.
summary() {
  awk '{ printf "%.3f %.3f %.3f\n", $1 / $2, 1000 * $3 / $1, 1000 * $4 / $1 }' "$1" >"$1.rates"
  local col vals=()
  for col in 1 2 3; do
    vals+=("$(cut -d' ' -f$col "$1.rates" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')")
  done
  echo "${vals[*]}"
}
read -r o_fps o_cpu o_x <<<"$(summary "$work/ours")"
read -r f_fps f_cpu f_x <<<"$(summary "$work/ffmpeg")"
read -r g_fps g_cpu g_x <<<"$(summary "$work/gst")"
row() {
  awk -v n="$1" -v f="$2" -v c="$3" -v x="$4" 'BEGIN {
    printf "%-32s %5.1f fps  %6.2f ms CPU/frame  %5.2f ms X server/frame  %6.2f ms together\n", n, f, c, x, c + x }'
}
row "ours (GetImage + own + OpenH264)" "$o_fps" "$o_cpu" "$o_x"
row "ffmpeg x11grab + libx264" "$f_fps" "$f_cpu" "$f_x"
row "gst ximagesrc + openh264enc" "$g_fps" "$g_cpu" "$g_x"
awk -v of="$o_fps" -v oc="$o_cpu" -v ox="$o_x" -v ff="$f_fps" -v fc="$f_cpu" -v fx="$f_x" -v gf="$g_fps" -v gc="$g_cpu" -v gx="$g_x" 'BEGIN {
  printf "ratio ours/ffmpeg: frame rate %.2fx, CPU per frame %.2fx (with the X server %.2fx)\n", of / ff, oc / fc, (oc + ox) / (fc + fx)
  printf "ratio ours/gst:    frame rate %.2fx, CPU per frame %.2fx (with the X server %.2fx)\n", of / gf, oc / gc, (oc + ox) / (gc + gx)
  printf "goal: frame rate ratio >= 1.00 and CPU ratio <= 1.00 against both\n" }'
