#!/usr/bin/env bash
# Runs vexan-send against vexan-device on the loopback interface, one case per
# call: tools_test.sh BIN_DIR WORK_DIR CASE. Every program runs under timeout.
set -uo pipefail

BIN=$1
W=$2
CASE=$3
rm -rf "$W" && mkdir -p "$W" || exit 1
export VEXAN_PASSWORD=tools-test-secret
DEV_PID=
T=30   # seconds any one program may take

fail() { echo "FAIL [$CASE]: $*" >&2; [ -f "$W/device.err" ] && sed 's/^/  device: /' "$W/device.err" >&2; exit 1; }
note() { echo "[$CASE] $*"; }
cleanup() { [ -n "$DEV_PID" ] && kill "$DEV_PID" 2>/dev/null; wait 2>/dev/null; }
trap cleanup EXIT

synth() { timeout $T "$BIN/vexan-synth" "$@" || fail "vexan-synth $*"; }

# Starts the device with the given options and sets PORT from its first line.
start_device() {
    : >"$W/device.out"
    timeout 60 "$BIN/vexan-device" --user admin "$@" >"$W/device.out" 2>"$W/device.err" &
    DEV_PID=$!
    for _ in $(seq 200); do
        [ -s "$W/device.out" ] && break
        kill -0 "$DEV_PID" 2>/dev/null || break
        sleep 0.05
    done
    PORT=$(head -n 1 "$W/device.out" | sed -n 's/^127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p')
    [ -n "$PORT" ] || fail "the device did not print its address"
}

# Waits (bounded) for a --once device to finish; sets DEV_RC.
wait_device() {
    for _ in $(seq 200); do
        kill -0 "$DEV_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill "$DEV_PID" 2>/dev/null
    wait "$DEV_PID"
    DEV_RC=$?
    DEV_PID=
    grep -q '^vexan-device: connections=' "$W/device.out" || fail "no summary from the device"
}

# A number from the device's summary line.
field() { grep '^vexan-device: connections=' "$W/device.out" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$1=//p"; }

expect_field() {
    local got
    got=$(field "$1")
    [ "$got" = "$2" ] || fail "device summary: $1=$got, expected $2 ($(tail -n 1 "$W/device.out"))"
}

# Runs vexan-send; sets RC, and its output lands in send.out / send.err.
send() {
    timeout $T "$BIN/vexan-send" --host 127.0.0.1 --port "$PORT" --user admin "$@" >"$W/send.out" 2>"$W/send.err"
    RC=$?
}

expect_send() {
    [ "$RC" = "$1" ] || fail "vexan-send exited $RC, expected $1: $(cat "$W/send.err")"
    if [ -n "${2:-}" ]; then
        grep -q -- "$2" "$W/send.err" || fail "vexan-send said '$(cat "$W/send.err")', expected it to mention '$2'"
        [ "$(wc -l <"$W/send.err")" = 1 ] || fail "expected one line from vexan-send, got: $(cat "$W/send.err")"
    fi
}

wav_samples() { soxi -s "$1" 2>/dev/null || echo none; }

# The device decodes exactly what the offline encoder makes of the same audio,
# frame bytes and decoded samples alike, and it sounds like the input.
case_plain_exact() {
    synth --ms 5000 --seed 3 "$W/clip.wav"
    timeout $T "$BIN/vexan-encode" "$W/clip.wav" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
    start_device --once --output "$W/got.wav" --frames-out "$W/got.frames"
    send "$W/clip.wav"
    expect_send 0
    [ -s "$W/send.out" ] || [ -s "$W/send.err" ] && fail "vexan-send printed something off a terminal"
    wait_device
    [ "$DEV_RC" = 0 ] || fail "device exited $DEV_RC"
    # 40000 samples: 124 whole chunks and a padded last one.
    expect_field frames 125
    expect_field samples $((125 * 321))
    expect_field bytes $((125 * 168))
    expect_field malformed 0
    cmp "$W/ref.frames" "$W/got.frames" || fail "received frames differ from the offline encoding"
    cmp "$W/ref.wav" "$W/got.wav" || fail "decoded audio differs from the encoder's reconstruction"
    timeout $T "$BIN/vexan-snr" --min 15 "$W/clip.wav" "$W/got.wav" || fail "received audio too far from the clip"
}

# Other rates, channel counts and containers arrive as 8000 Hz mono of the right length.
case_convert() {
    synth --ms 3000 --seed 5 "$W/clip.wav"
    sox "$W/clip.wav" -r 44100 -c 2 "$W/clip44s.wav" || fail "sox"
    [ "$(soxi -r "$W/clip44s.wav")/$(soxi -c "$W/clip44s.wav")" = 44100/2 ] || fail "sox made the wrong file"
    start_device --once --output "$W/got44.wav"
    send "$W/clip44s.wav"
    expect_send 0
    wait_device
    [ "$(soxi -r "$W/got44.wav")/$(soxi -c "$W/got44.wav")/$(soxi -b "$W/got44.wav")" = 8000/1/16 ] ||
        fail "received file is not 8000 Hz mono 16-bit"
    local n
    n=$(wav_samples "$W/got44.wav")
    # 3 s is 24000 samples: 75 frames, the last one padded.
    [ "$n" = $((75 * 321)) ] || fail "received $n samples, expected $((75 * 321))"
    timeout $T "$BIN/vexan-snr" --min 10 "$W/clip.wav" "$W/got44.wav" || fail "converted audio does not match the clip"

    # Lossless FLAC at 8000 Hz: the very same frames as the WAV it came from.
    sox "$W/clip.wav" "$W/clip.flac" || fail "sox flac"
    timeout $T "$BIN/vexan-encode" "$W/clip.wav" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
    start_device --once --frames-out "$W/flac.frames"
    send "$W/clip.flac"
    expect_send 0
    wait_device
    cmp "$W/ref.frames" "$W/flac.frames" || fail "FLAC input did not give the frames of its WAV original"

    # What cannot be read is named, and nothing is sent.
    echo "not audio" >"$W/notes.txt"
    start_device --once
    send "$W/notes.txt"
    expect_send 3 "notes.txt"
    send "$W/missing.wav"
    expect_send 3 "missing.wav"
    kill "$DEV_PID"; wait_device
    expect_field connections 0
}

# Raw PCM on stdin in odd pieces: the device gets exactly the frames of the
# whole stream, so no silence was put in between the pieces.
case_stdin_odd_chunks() {
    synth --raw --ms 2000 --seed 7 - >"$W/clip.raw"
    head -c 202 /dev/urandom >>"$W/clip.raw"    # 101 more samples: the stream ends mid-chunk
    timeout $T "$BIN/vexan-encode" --raw "$W/clip.raw" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
    local total sizes=(1 641 643 1000 3 1283 642 77 5000 2) off=0 i=0 n
    total=$(stat -c %s "$W/clip.raw")
    start_device --once --frames-out "$W/got.frames" --output "$W/got.wav"
    send - < <(
        while [ "$off" -lt "$total" ]; do
            n=${sizes[$((i % ${#sizes[@]}))]}
            tail -c +$((off + 1)) "$W/clip.raw" | head -c "$n"
            off=$((off + n)); i=$((i + 1))
            sleep 0.003
        done
    )
    expect_send 0
    wait_device
    expect_field frames $(((total / 2 + 320) / 321))
    cmp "$W/ref.frames" "$W/got.frames" || fail "stdin pieces changed the frames (silence inserted?)"
    cmp "$W/ref.wav" "$W/got.wav" || fail "decoded stdin audio differs"
}

# A refused login and a wrong password end with exit status 4 and the library's code.
case_refused_login() {
    start_device --once --refuse 515
    synth --ms 500 "$W/clip.wav"
    send "$W/clip.wav"
    expect_send 4 "refused the login.*-206"
    wait_device
    expect_field refused 1
    expect_field frames 0
    grep -q "refused the login of user 'admin' with status 515 (as asked)" "$W/device.err" || fail "device log"

    printf 'wrong-password\n' >"$W/pw"
    start_device --once
    send --password-file "$W/pw" "$W/clip.wav"
    expect_send 4 "-206"
    wait_device
    grep -q "wrong user ID or password" "$W/device.err" || fail "device did not refuse the wrong password"
    grep -q "wrong-password" "$W/device.err" "$W/device.out" "$W/send.err" && fail "a password was printed"

    # The right password from a file logs in.
    printf '%s\n' "$VEXAN_PASSWORD" >"$W/pw"
    start_device --once
    VEXAN_PASSWORD= send --password-file "$W/pw" "$W/clip.wav"
    expect_send 0
    wait_device
    expect_field refused 0

    # A greeting with a non-zero status stops the login as well.
    start_device --once --greeting-status 513
    send "$W/clip.wav"
    expect_send 4 "-206"
    wait_device

    # Passwords are never taken on the command line.
    send --password x "$W/clip.wav"
    expect_send 2 "not taken on the command line"
}

# Nothing listening: a quick, clear failure.
case_unreachable() {
    synth --ms 500 "$W/clip.wav"
    start_device
    kill "$DEV_PID"; wait_device   # PORT is now free
    local start end
    start=$(date +%s)
    send --timeout 3000 "$W/clip.wav"
    end=$(date +%s)
    expect_send 4 "unreachable.*-206"
    [ $((end - start)) -le 10 ] || fail "took $((end - start)) s to fail"
}

# The device closes after 20 frames: the sender stops with status 5 and the
# library's code, and the device's WAV holds those 20 frames with a true header.
case_device_closes() {
    start_device --once --close-after 20 --output "$W/got.wav"
    # 500 s of audio, far more than the socket buffers hold.
    send - < <(head -c 8000000 /dev/zero)
    expect_send 5 "-208"
    wait_device
    expect_field frames 20
    [ "$(wav_samples "$W/got.wav")" = $((20 * 321)) ] || fail "WAV header says $(wav_samples "$W/got.wav") samples"
    [ "$(stat -c %s "$W/got.wav")" = $((44 + 20 * 642)) ] || fail "WAV file size"
}

# The device stops reading: the sender's network time-out ends the send while
# the device still holds the connection open.
case_device_stalls() {
    start_device --once --stop-reading-after 10 --hold-ms 6000 --recv-buffer 4096 --output "$W/got.wav"
    local start end
    start=$(date +%s)
    send --timeout 3000 - < <(head -c 64000000 /dev/zero)
    end=$(date +%s)
    expect_send 5 "-208"
    [ $((end - start)) -le 15 ] || fail "the stalled send took $((end - start)) s"
    wait_device
    expect_field frames 10
    grep -q "hold ended" "$W/device.err" || fail "device did not hold the connection"
    [ "$(wav_samples "$W/got.wav")" = $((10 * 321)) ] || fail "WAV header"
}

# A device playing in real time paces a fast sender; --realtime paces itself.
case_realtime() {
    synth --ms 2000 "$W/clip.wav"
    start_device --once --realtime
    send "$W/clip.wav"
    expect_send 0
    wait_device
    local wall
    wall=$(field wall_seconds)
    awk -v w="$wall" 'BEGIN { exit !(w >= 1.9 && w < 4) }' || fail "device played 2 s in $wall s"

    start_device --once
    local t0 t1
    t0=$(date +%s%N)
    send --realtime "$W/clip.wav"
    t1=$(date +%s%N)
    expect_send 0
    wait_device
    awk -v ns=$((t1 - t0)) 'BEGIN { s = ns / 1e9; exit !(s >= 1.6 && s < 4) }' ||
        fail "--realtime sent 2 s in $(((t1 - t0) / 1000000)) ms"
    expect_field frames 50
}

# Progress shows on a terminal only.
case_progress() {
    command -v script >/dev/null || { note "no script(1): skipped"; exit 0; }
    synth --ms 2000 "$W/clip.wav"
    start_device --once
    timeout $T script -qec "'$BIN/vexan-send' --host 127.0.0.1 --port $PORT --user admin '$W/clip.wav'" \
        "$W/tty.log" >/dev/null || fail "vexan-send on a terminal"
    wait_device
    grep -q "2.0 s of 2.0 s sent (100%)" "$W/tty.log" || fail "no progress line: $(cat "$W/tty.log")"
    start_device --once
    timeout $T script -qec "'$BIN/vexan-send' --quiet --host 127.0.0.1 --port $PORT --user admin '$W/clip.wav'" \
        "$W/quiet.log" >/dev/null || fail "vexan-send --quiet on a terminal"
    wait_device
    grep -q "sent" "$W/quiet.log" && fail "--quiet still showed progress"
    true
}

# Malformed streams from a hand-made client: reported, connection closed, the
# frames before kept, the device still serving.
case_malformed() {
    local frame login
    synth --ms 100 "$W/clip.wav"
    timeout $T "$BIN/vexan-encode" "$W/clip.wav" "$W/one.frames" "$W/one.wav" >/dev/null || fail "vexan-encode"
    head -c 168 "$W/one.frames" >"$W/good"
    login="\x31\x01\x00\x1a\x00\x05admin\x00\x11$VEXAN_PASSWORD:"
    start_device --output "$W/got.wav"
    # name | bytes after the login | expected words in the device's log
    local cases=(
        "type|\x00\x02\x52\x00|type word 0x0200"
        "length|\x00\x01\x7b\x00|length word 0x007b"
        "highbyte|\x00\x01\x52\x01|length word 0x0152"
        "cut|\x00\x01\x52\x00\x01\x02\x03|cut short: 3 of 164"
        "header|\x00\x01|inside the header of frame 2"
    )
    local c name bytes words
    for c in "${cases[@]}"; do
        IFS='|' read -r name bytes words <<<"$c"
        : >"$W/device.err.$name"
        exec 3<>"/dev/tcp/127.0.0.1/$PORT" || fail "connect"
        head -c 7 <&3 >"$W/greeting"
        printf "$login" >&3
        head -c 7 <&3 >"$W/reply"
        cat "$W/good" >&3
        printf "$bytes" >&3
        exec 3>&-
        for _ in $(seq 100); do grep -q "$words" "$W/device.err" && break; sleep 0.05; done
        grep -q "malformed stream: .*$words" "$W/device.err" || fail "$name: device did not report '$words'"
        [ "$(od -An -tx1 "$W/greeting" | tr -d ' \n')" = 3100000200003a ] || fail "greeting bytes"
        [ "$(od -An -tx1 "$W/reply" | tr -d ' \n')" = 3101000200003a ] || fail "$name: login not accepted"
    done
    # A login that is not one.
    exec 3<>"/dev/tcp/127.0.0.1/$PORT" || fail "connect"
    head -c 7 <&3 >/dev/null
    printf '\x31\x00\x00\x02\x00\x00:' >&3
    exec 3>&-
    for _ in $(seq 100); do grep -q "where the login" "$W/device.err" && break; sleep 0.05; done
    kill "$DEV_PID"; wait_device
    [ "$DEV_RC" = 0 ] || fail "device exited $DEV_RC"
    expect_field connections 6
    expect_field malformed 6
    expect_field frames 5
    [ "$(wav_samples "$W/got.wav")" = $((5 * 321)) ] || fail "WAV holds $(wav_samples "$W/got.wav") samples"
}

"case_$CASE" || exit 1
note "passed"
