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
    # --foreground: a kill reaches the device alone, once. Without it timeout also
    # signals its whole process group, and a signal that lands while the leak
    # checker stops the exiting device for its scan leaves that scan spinning.
    timeout --foreground 60 "$BIN/vexan-device" --user admin "$@" >"$W/device.out" 2>"$W/device.err" &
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
    # It stops within a poll slice of SIGTERM; one that does not is a fault, named here.
    for _ in $(seq 100); do
        kill -0 "$DEV_PID" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$DEV_PID" 2>/dev/null; then
        pkill -KILL -P "$DEV_PID" 2>/dev/null
        kill -KILL "$DEV_PID" 2>/dev/null
        fail "the device did not stop within 5 s of SIGTERM"
    fi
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

# The exit status, and with a second argument the one message line (besides
# the closing line) that must mention it.
expect_send() {
    [ "$RC" = "$1" ] || fail "vexan-send exited $RC, expected $1: $(cat "$W/send.err")"
    if [ -n "${2:-}" ]; then
        grep -q -- "$2" "$W/send.err" || fail "vexan-send said '$(cat "$W/send.err")', expected it to mention '$2'"
        [ "$(grep -vc '^vexan-send: sent ' "$W/send.err")" = 1 ] ||
            fail "expected one message line from vexan-send, got: $(cat "$W/send.err")"
    fi
}

# A figure from vexan-send --json's object on standard output.
json() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."): v=v[int(k)] if isinstance(v,list) else v[k]
print(v)' "$W/send.out" "$1"; }

wav_samples() { soxi -s "$1" 2>/dev/null || echo none; }

# The device decodes exactly what the offline encoder makes of the same audio,
# frame bytes and decoded samples alike, and it sounds like the input.
case_plain_exact() {
    synth --ms 5000 --seed 3 "$W/clip.wav"
    timeout $T "$BIN/vexan-encode" "$W/clip.wav" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
    start_device --once --output "$W/got.wav" --frames-out "$W/got.frames"
    send "$W/clip.wav"
    expect_send 0
    [ -s "$W/send.out" ] && fail "vexan-send printed on standard output without --json"
    # Off a terminal: no progress, only the closing line.
    [ "$(wc -l <"$W/send.err")" = 1 ] && grep -q '^vexan-send: sent 5.000 s of audio in 125 frames, .* s wall time$' \
        "$W/send.err" || fail "closing line: $(cat "$W/send.err")"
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

# Other rates, channel counts, encodings and containers arrive as 8000 Hz mono
# of the right length and level. The lossless rows at 8000 Hz mono give the
# very frames of the 16-bit original; float files must not arrive as silence.
case_convert() {
    synth --ms 3000 --seed 5 "$W/clip.wav"
    timeout $T "$BIN/vexan-encode" "$W/clip.wav" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
    # name | sox output options | file type | exact, or the least SNR in dB
    local rows=(
        "44k_stereo|-r 44100 -c 2 -b 16|wav|10"
        "flac|-b 16|flac|exact"
        "float32|-e floating-point -b 32|wav|exact"
        "float64|-e floating-point -b 64|wav|exact"
        "pcm24|-b 24|wav|exact"
        "float32_48k_stereo|-r 48000 -c 2 -e floating-point -b 32|wav|10"
        "ulaw|-e u-law|wav|10"
        "u8_22k|-r 22050 -b 8 -e unsigned-integer|wav|10"
    )
    local row name opts type want n
    for row in "${rows[@]}"; do
        IFS='|' read -r name opts type want <<<"$row"
        # shellcheck disable=SC2086
        sox "$W/clip.wav" $opts "$W/$name.$type" || fail "$name: sox"
        start_device --once --output "$W/$name.got.wav" --frames-out "$W/$name.frames"
        send "$W/$name.$type"
        expect_send 0
        wait_device
        # 3 s is 24000 samples: 75 frames, the last one padded.
        expect_field frames 75
        [ "$(soxi -r "$W/$name.got.wav")/$(soxi -c "$W/$name.got.wav")/$(soxi -b "$W/$name.got.wav")" = 8000/1/16 ] ||
            fail "$name: received file is not 8000 Hz mono 16-bit"
        n=$(wav_samples "$W/$name.got.wav")
        [ "$n" = $((75 * 321)) ] || fail "$name: received $n samples, expected $((75 * 321))"
        if [ "$want" = exact ]; then
            cmp "$W/ref.frames" "$W/$name.frames" || fail "$name: not the frames of its 16-bit original"
        else
            timeout $T "$BIN/vexan-snr" --min "$want" "$W/clip.wav" "$W/$name.got.wav" >"$W/snr.out" ||
                fail "$name: converted audio does not match the clip: $(cat "$W/snr.out")"
        fi
    done
}

# What phones and browsers record, which libsndfile does not read, decoded
# through FFmpeg's libraries: about the clip's length (a codec frame of
# priming or padding at most; an AAC frame at 8 kHz is 1024 samples) and the
# clip's audio.
case_recordings() {
    synth --ms 3000 --seed 5 "$W/clip.wav"
    # name | ffmpeg output options
    local rows=(
        "aac.m4a|-c:a aac -b:a 128k"
        "opus.webm|-c:a libopus -b:a 64k"
    )
    local row name opts frames
    for row in "${rows[@]}"; do
        IFS='|' read -r name opts <<<"$row"
        # shellcheck disable=SC2086
        ffmpeg -nostdin -hide_banner -loglevel error -y -i "$W/clip.wav" $opts "$W/$name" || fail "$name: ffmpeg"
        start_device --once --output "$W/$name.got.wav" --frames-out "$W/$name.frames"
        send "$W/$name"
        expect_send 0
        wait_device
        frames=$(field frames)
        [ "$frames" -ge 75 ] && [ "$frames" -le 79 ] || fail "$name: $frames frames, expected 75 to 79"
        timeout $T "$BIN/vexan-snr" --min 10 "$W/clip.wav" "$W/$name.got.wav" >"$W/snr.out" ||
            fail "$name: decoded audio does not match the clip: $(cat "$W/snr.out")"
        # From a pipe: the same frames as from the file.
        start_device --once --frames-out "$W/$name.piped.frames"
        cat "$W/$name" | send -
        expect_send 0
        wait_device
        cmp "$W/$name.frames" "$W/$name.piped.frames" || fail "$name from a pipe: not the frames of the file"
    done
}

# What cannot be read is one line naming the kind of file, its path and the
# system's reason: an input exits 3 in every tool that reads audio, a password
# file 2; nothing is sent.
case_unreadable() {
    synth --ms 500 "$W/clip.wav"
    echo "not audio" >"$W/notes.txt"
    mkdir "$W/adir"
    start_device
    # tool | input | exit status | the whole line on standard error
    local rows=(
        "send|$W/adir|3|vexan-send: cannot read the audio file $W/adir: Is a directory"
        "send|$W/missing.wav|3|vexan-send: cannot read the audio file $W/missing.wav: No such file or directory"
        "send|$W/notes.txt|3|vexan-send: $W/notes.txt: Format not recognised."
        "send-password|$W/adir|2|vexan-send: cannot read the password file $W/adir: Is a directory"
        "device-password|$W/missing.pw|2|vexan-device: cannot read the password file $W/missing.pw: No such file or directory"
        "snr|$W/adir|3|vexan-snr: cannot read the audio file $W/adir: Is a directory"
        "encode|$W/adir|3|vexan-encode: cannot read the audio file $W/adir: Is a directory"
        "encode-raw|$W/adir|3|vexan-encode: cannot read the audio file $W/adir: Is a directory"
        "encode-raw|$W/missing.raw|3|vexan-encode: cannot read the audio file $W/missing.raw: No such file or directory"
        "encode|$W/notes.txt|3|vexan-encode: $W/notes.txt: Format not recognised."
    )
    local row tool input want line
    for row in "${rows[@]}"; do
        IFS='|' read -r tool input want line <<<"$row"
        case $tool in
        send) send "$input" ;;
        send-password) send --password-file "$input" "$W/clip.wav" ;;
        device-password)
            timeout $T "$BIN/vexan-device" --user admin --password-file "$input" >"$W/send.out" 2>"$W/send.err"
            RC=$?
            ;;
        snr) timeout $T "$BIN/vexan-snr" "$W/clip.wav" "$input" >"$W/send.out" 2>"$W/send.err"; RC=$? ;;
        encode | encode-raw)
            # shellcheck disable=SC2046
            timeout $T "$BIN/vexan-encode" $([ "$tool" = encode-raw ] && echo --raw) "$input" "$W/f" "$W/d.wav" >"$W/send.out" 2>"$W/send.err"
            RC=$?
            ;;
        esac
        [ "$RC" = "$want" ] || fail "$tool $input: exit $RC, expected $want: $(cat "$W/send.err")"
        [ "$(cat "$W/send.err")" = "$line" ] || fail "$tool $input: expected the line '$line', got: $(cat "$W/send.err")"
    done
    kill "$DEV_PID"; wait_device
    expect_field connections 0
}

# scripts/setup's package list, missing or a folder: one line naming it with
# the system's reason, exit 1, nothing installed.
case_setup_list() {
    local root
    root=$(cd "$(dirname "$0")/../.." && pwd)
    mkdir -p "$W/tree/scripts"
    cp "$root/scripts/setup" "$W/tree/scripts/setup"
    local list="$W/tree/scripts/packages.txt" out
    # what is at the list's place | the line expected
    local rows=(
        "missing|scripts/setup: cannot read the package list file $list: No such file or directory"
        "folder|scripts/setup: cannot read the package list file $list: Is a directory"
    )
    local row what line
    for row in "${rows[@]}"; do
        IFS='|' read -r what line <<<"$row"
        rm -rf "$list"
        [ "$what" = folder ] && mkdir "$list"
        out=$(timeout $T bash "$W/tree/scripts/setup" --check 2>&1)
        RC=$?
        [ "$RC" = 1 ] || fail "setup with the list $what: exit $RC, expected 1: $out"
        [ "$out" = "$line" ] || fail "setup with the list $what: expected the line '$line', got: $out"
    done
}

# A file cut short is sent as far as it goes, with a warning, exit 0.
case_truncated() {
    synth --ms 3000 --seed 5 "$W/clip.wav"
    sox "$W/clip.wav" "$W/clip.flac" || fail "sox flac"
    head -c 20044 "$W/clip.wav" >"$W/cut.wav"   # 10000 of 24000 samples
    head -c $(($(stat -c %s "$W/clip.flac") / 2)) "$W/clip.flac" >"$W/cut.flac"
    local f
    for f in cut.wav cut.flac; do
        start_device --once
        send --json "$W/$f"
        expect_send 0 "warning: .*$f ends before the length its header declares"
        wait_device
        [ "$(json inputs.0.truncated)" = True ] || fail "$f: --json does not say truncated"
        awk -v s="$(json audio_seconds)" 'BEGIN { exit !(s > 0.5 && s < 2.9) }' || fail "$f: sent $(json audio_seconds) s"
    done
    # The whole file gives no warning; the offline encoder warns too.
    start_device --once
    send "$W/clip.wav"
    expect_send 0
    wait_device
    grep -q warning "$W/send.err" && fail "a whole file was called truncated"
    timeout $T "$BIN/vexan-encode" "$W/cut.wav" "$W/f" "$W/d.wav" >/dev/null 2>"$W/enc.err" || fail "vexan-encode cut.wav"
    grep -q "cut.wav ends before" "$W/enc.err" || fail "vexan-encode did not warn: $(cat "$W/enc.err")"
    [ "$(wav_samples "$W/d.wav")" = $((32 * 321)) ] || fail "vexan-encode encoded $(wav_samples "$W/d.wav") samples"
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
            dd if="$W/clip.raw" iflag=skip_bytes,count_bytes skip="$off" count="$n" status=none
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

# Standard input that starts with a container header is decoded as the file
# would be; anything else, or --raw, is raw PCM.
case_stdin_container() {
    synth --ms 2000 --seed 9 "$W/clip.wav"
    sox "$W/clip.wav" -r 22050 -c 2 "$W/clip22s.wav" || fail "sox"
    sox "$W/clip.wav" "$W/clip.flac" || fail "sox flac"
    # input ; how it is fed ; the file whose frames it must give
    local rows=(
        "cat-wav;cat clip22s.wav | SEND -;clip22s.wav"
        "redirect-flac;SEND /dev/stdin < clip.flac;clip.wav"
        "pipe-flac;cat clip.flac | SEND -;clip.wav"
    )
    local row name how ref
    for row in "${rows[@]}"; do
        IFS=';' read -r name how ref <<<"$row"
        timeout $T "$BIN/vexan-encode" "$W/$ref" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode $ref"
        start_device --once --frames-out "$W/$name.frames"
        (cd "$W" && eval "${how//SEND/timeout $T \"$BIN/vexan-send\" --json --host 127.0.0.1 --port $PORT --user admin}") \
            >"$W/send.out" 2>"$W/send.err"
        RC=$?
        expect_send 0
        wait_device
        cmp "$W/ref.frames" "$W/$name.frames" || fail "$name: not the frames of $ref"
        [[ "$(json inputs.0.format)" == *stream* ]] || fail "$name: taken for $(json inputs.0.format)"
    done

    # --raw takes even a WAV stream as raw PCM, header and all.
    start_device --once
    send --raw --json - <"$W/clip.wav"
    expect_send 0
    wait_device
    [ "$(json inputs.0.format)" = "raw 16-bit 8000 Hz mono PCM" ] || fail "--raw: $(json inputs.0.format)"
    expect_field frames $((($(stat -c %s "$W/clip.wav") / 2 + 320) / 321))

    # A text-to-speech pipe arrives at its own length, as its file would.
    espeak-ng -w "$W/speech.wav" "Testing the audio channel, one two three." || fail "espeak-ng -w"
    timeout $T "$BIN/vexan-encode" "$W/speech.wav" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
    start_device --once --frames-out "$W/speech.frames"
    send --json - < <(espeak-ng --stdout "Testing the audio channel, one two three.")
    expect_send 0
    wait_device
    cmp "$W/ref.frames" "$W/speech.frames" || fail "the espeak-ng pipe did not give the frames of its file"
    awk -v s="$(json audio_seconds)" -v n="$(soxi -s "$W/speech.wav")" \
        'BEGIN { d = s - n / 22050; exit !(d < 0.01 && d > -0.01) }' ||
        fail "the pipe sent $(json audio_seconds) s, espeak-ng's file is $(soxi -D "$W/speech.wav") s"

    # Live: the first half goes out while the writer still holds back the rest
    # (the device's WAV header is current whenever no frame is waiting).
    local half=$((44 + 8000 * 2))
    start_device --once --output "$W/live.wav"
    timeout $T "$BIN/vexan-send" --host 127.0.0.1 --port "$PORT" --user admin - >"$W/send.out" 2>"$W/send.err" \
        < <(head -c $half "$W/clip.wav"; sleep 2; tail -c +$((half + 1)) "$W/clip.wav") &
    local sender=$! got=0
    sleep 1.2
    got=$(soxi -s "$W/live.wav")
    wait $sender
    RC=$?
    expect_send 0
    wait_device
    [ "$got" -ge $((20 * 321)) ] || fail "only $got samples had arrived while the stream paused"
    expect_field frames 50
}

# Several inputs go back to back on one connection, the chunking carried from
# one to the next: the very frames of the inputs joined into one file.
case_multi_inputs() {
    synth --ms 700 --seed 1 "$W/a.wav"
    synth --ms 900 --seed 2 "$W/b.wav"
    synth --ms 500 --seed 3 "$W/c.wav"
    sox "$W/b.wav" "$W/b.flac" || fail "sox flac"
    sox "$W/a.wav" "$W/b.wav" "$W/c.wav" "$W/abc.wav" || fail "sox concatenate"
    sox "$W/a.wav" "$W/c.wav" "$W/a.wav" "$W/c.wav" "$W/a.wav" "$W/c.wav" "$W/ac3.wav" || fail "sox concatenate"
    # arguments | the joined file they must equal
    local rows=(
        "$W/a.wav $W/b.flac $W/c.wav|abc.wav"
        "--loop 3 $W/a.wav $W/c.wav|ac3.wav"
        "--loop=3 $W/a.wav -|-"
        "- $W/a.wav /dev/stdin|-"
    )
    local row args ref
    for row in "${rows[@]}"; do
        IFS='|' read -r args ref <<<"$row"
        if [ "$ref" = - ]; then
            # shellcheck disable=SC2086
            timeout $T "$BIN/vexan-send" --host 127.0.0.1 --port 1 --user admin $args <"$W/c.wav" \
                >"$W/send.out" 2>"$W/send.err"
            RC=$?
            expect_send 2 "standard input can be sent once only"
            continue
        fi
        timeout $T "$BIN/vexan-encode" "$W/$ref" "$W/ref.frames" "$W/ref.wav" >/dev/null || fail "vexan-encode"
        start_device --once --frames-out "$W/got.frames"
        # shellcheck disable=SC2086
        send $args
        expect_send 0
        wait_device
        expect_field connections 1
        cmp "$W/ref.frames" "$W/got.frames" || fail "$args: not the frames of $ref joined"
    done
}

# --gain scales before encoding; what clips is counted and reported.
case_gain() {
    synth --ms 2000 --seed 4 "$W/clip.wav"
    sox "$W/clip.wav" "$W/half.wav" vol 0.5 || fail "sox vol"
    start_device --once --output "$W/got.wav"
    send --json --gain -6.0206 "$W/clip.wav"
    expect_send 0
    wait_device
    [ "$(json clipped_samples)" = 0 ] || fail "clipped $(json clipped_samples) samples at -6 dB"
    grep -q '0 samples clipped' "$W/send.err" || fail "closing line: $(cat "$W/send.err")"
    timeout $T "$BIN/vexan-snr" --min 15 "$W/half.wav" "$W/got.wav" >"$W/snr" || fail "-6 dB: $(cat "$W/snr")"
    timeout $T "$BIN/vexan-snr" --min 15 "$W/clip.wav" "$W/got.wav" >"$W/snr" &&
        fail "-6 dB arrived at full level: $(cat "$W/snr")"
    start_device --once
    send --json --gain=30 "$W/clip.wav"
    expect_send 0
    wait_device
    [ "$(json clipped_samples)" -gt 100 ] || fail "+30 dB clipped only $(json clipped_samples) samples"
    grep -q "$(json clipped_samples) samples clipped" "$W/send.err" || fail "closing line: $(cat "$W/send.err")"
}

# Ctrl-C (a real SIGINT) ends the send with a word on how far it got, exit 130.
case_interrupt() {
    synth --ms 5000 "$W/clip.wav"
    start_device --once --frames-out "$W/got.frames"
    timeout -s INT --preserve-status 1.5 "$BIN/vexan-send" --json --realtime --host 127.0.0.1 --port "$PORT" \
        --user admin "$W/clip.wav" >"$W/send.out" 2>"$W/send.err"
    RC=$?
    expect_send 130 "interrupted after 1\.[0-9] s of 5\.0 s"
    grep -q '^vexan-send: sent 1\.[0-9]* s of audio' "$W/send.err" || fail "no closing line: $(cat "$W/send.err")"
    [ "$(json exit_status)" = 130 ] || fail "json exit_status $(json exit_status)"
    wait_device
    local n
    n=$(field frames)
    [ "$n" -ge 30 ] && [ "$n" -le 60 ] || fail "the device got $n frames of an interrupted 1.5 s"

    # Interrupted while waiting for standard input to start.
    start_device
    timeout -s INT --preserve-status 1 "$BIN/vexan-send" --host 127.0.0.1 --port "$PORT" --user admin - \
        < <(sleep 5) >"$W/send.out" 2>"$W/send.err"
    RC=$?
    expect_send 130 "interrupted"
    kill "$DEV_PID"; wait_device
}

# A device killed mid-stream leaves a WAV that reads, its header current.
case_device_killed() {
    synth --ms 6000 "$W/clip.wav"
    start_device --once --realtime --output "$W/got.wav"
    send --realtime "$W/clip.wav" &
    local sender=$!
    sleep 2
    kill -9 "$DEV_PID"; wait "$DEV_PID" 2>/dev/null; DEV_PID=
    wait $sender
    local n size
    n=$(soxi -s "$W/got.wav") || fail "soxi cannot read the killed device's WAV"
    size=$(stat -c %s "$W/got.wav")
    [ "$n" -ge $((8000 * 3 / 2)) ] || fail "the header counts $n samples after 2 s"
    [ $(((size - 44) / 2 - n)) -le $((64 * 321)) ] || fail "the header counts $n samples of $(((size - 44) / 2))"
}

# The command line of every tool: help within 80 columns with every option
# described, the version, --opt=value, a repeated option and an unknown one refused.
case_command_line() {
    : "${VSA_VERSION:?}"
    # tool | words the help must hold | valid arguments using --opt=value | a repeated option | a misspelt option
    local rows=(
        "send|--quiet|--host=127.0.0.1 --port=1 --user=a --timeout=3000 $W/clip.wav|--port 1 --port 2|--prot"
        "device|--quiet|--user=a --listen=300.1.1.1 --greeting-status=0|--port 0 --port=1|--outptu"
        "encode|--quiet|--quiet $W/clip.wav $W/f $W/d.wav|-|--rwa"
        "snr|--min|--min=-50 $W/clip.wav $W/clip.wav|--min 1 --min 2|--mni"
        "synth|--channels|--ms=100 --seed=4 $W/s.wav|--ms 1 --ms=2|--sede"
    )
    synth --ms 300 "$W/clip.wav"
    local row tool words valid repeat typo rc
    for row in "${rows[@]}"; do
        IFS='|' read -r tool words valid repeat typo <<<"$row"
        local bin="$BIN/vexan-$tool"
        timeout $T "$bin" --help >"$W/help" 2>&1 || fail "$tool --help exited $?"
        awk 'length > 80 { exit 1 }' "$W/help" || fail "$tool --help has lines over 80 columns"
        grep -q -- "$words" "$W/help" || fail "$tool --help does not mention $words"
        grep -q "Exit status" "$W/help" || fail "$tool --help lists no exit status"
        # Every option line says what the option does.
        awk '/^  -/ && NF < 3 { print; bad = 1 } END { exit bad }' "$W/help" ||
            fail "$tool --help has an option without a description"
        local version
        version=$(timeout $T "$bin" --version)
        grep -qxE "vexan-$tool $VSA_VERSION( \(libvexansendaudio\))?" <<<"$version" ||
            fail "$tool --version said $version"
        # shellcheck disable=SC2086
        timeout $T "$bin" $valid >/dev/null 2>"$W/err"
        rc=$?
        [ "$rc" != 2 ] || fail "$tool $valid refused: $(cat "$W/err")"
        # vexan-encode has flags only.
        if [ "$repeat" != - ]; then
            # shellcheck disable=SC2086
            timeout $T "$bin" $repeat >/dev/null 2>"$W/err"
            rc=$?
            [ "$rc" = 2 ] && [ "$(wc -l <"$W/err")" = 1 ] && grep -q 'At Most 1' "$W/err" ||
                fail "$tool $repeat: exit $rc, $(cat "$W/err")"
        fi
        # shellcheck disable=SC2086
        timeout $T "$bin" $typo 1 >/dev/null 2>"$W/err"
        rc=$?
        [ "$rc" = 2 ] && grep -q "unknown option $typo; did you mean --" "$W/err" ||
            fail "$tool $typo: exit $rc, $(cat "$W/err")"
    done
}

# A refused login and a wrong password end with exit status 67 and the
# library's code. The device keeps listening, as a real one does, so the
# sender's own look finds the port open.
case_refused_login() {
    start_device --refuse 515
    synth --ms 500 "$W/clip.wav"
    send "$W/clip.wav"
    expect_send 67 "the device refused the login or closed the connection.*-206"
    kill "$DEV_PID"; wait_device
    expect_field refused 1
    expect_field frames 0
    grep -q "refused the login of user 'admin' with status 515 (as asked)" "$W/device.err" || fail "device log"

    printf 'wrong-password\n' >"$W/pw"
    start_device
    send --password-file "$W/pw" "$W/clip.wav"
    expect_send 67 "refused the login.*-206"
    kill "$DEV_PID"; wait_device
    grep -q "wrong user ID or password" "$W/device.err" || fail "device did not refuse the wrong password"
    grep -q "wrong-password" "$W/device.err" "$W/device.out" "$W/send.err" && fail "a password was printed"

    # The right password from a file logs in.
    printf '%s\n' "$VEXAN_PASSWORD" >"$W/pw"
    start_device
    VEXAN_PASSWORD= send --password-file "$W/pw" "$W/clip.wav"
    expect_send 0
    kill "$DEV_PID"; wait_device
    expect_field refused 0

    # A greeting with a non-zero status stops the login as well.
    start_device --greeting-status 513
    send "$W/clip.wav"
    expect_send 67 "refused the login.*-206"
    kill "$DEV_PID"; wait_device

    # Passwords are never taken on the command line.
    send --password x "$W/clip.wav"
    expect_send 2 "not taken on the command line"
}

# The library says -206 for every failed connect; the tool tells the ways
# apart, each with its own exit status, on 127.0.0.1 only: a closed port; a
# name that cannot resolve (a label over 63 characters fails in the resolver
# itself, no query leaves the machine); a listening socket whose backlog is
# full, so the handshake gets no answer (the tool's own connect times out);
# and a port that accepts but never greets (the library's wait times out).
case_connect_failures() {
    synth --ms 500 "$W/clip.wav"
    start_device
    kill "$DEV_PID"; wait_device   # PORT is now free
    local closed=$PORT long
    long=$(printf 'a%.0s' $(seq 70)).invalid
    python3 - "$W" <<'PY' &
import socket, sys, time
# Port A: backlog full. Port B: accepts, says nothing. Both live 40 s at most.
a = socket.socket(); a.bind(("127.0.0.1", 0)); a.listen(0)
fill = []
for _ in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(a.getsockname())
    except BlockingIOError: pass
    fill.append(c)
b = socket.socket(); b.bind(("127.0.0.1", 0)); b.listen(4)
open(sys.argv[1] + "/ports", "w").write("%d %d\n" % (a.getsockname()[1], b.getsockname()[1]))
b.settimeout(0.2)
held = []
end = time.time() + 40
while time.time() < end:
    try: held.append(b.accept()[0])
    except socket.timeout: pass
PY
    local py=$!
    for _ in $(seq 100); do [ -s "$W/ports" ] && break; sleep 0.05; done
    local full silent
    read -r full silent <"$W/ports" || fail "the helper listener did not start"
    # host | port | exit status | words | at most seconds
    local rows=(
        "127.0.0.1|$closed|7|connection refused by 127.0.0.1:$closed|5"
        "$long|1|6|cannot resolve $long|5"
        "127.0.0.1|$full|28|no answer from 127.0.0.1:$full within 3000 ms (VexanSendAudio|12"
        "127.0.0.1|$silent|28|no answer from 127.0.0.1:$silent within 3000 ms (it took the connection|12"
    )
    local row host port rc words most start end
    for row in "${rows[@]}"; do
        IFS='|' read -r host port rc words most <<<"$row"
        start=$(date +%s)
        timeout $T "$BIN/vexan-send" --host "$host" --port "$port" --user admin --timeout 3000 "$W/clip.wav" \
            >"$W/send.out" 2>"$W/send.err"
        RC=$?
        end=$(date +%s)
        expect_send "$rc" "$words.*-206"
        [ $((end - start)) -le "$most" ] || fail "$host:$port took $((end - start)) s to fail"
    done
    kill "$py" 2>/dev/null; wait "$py" 2>/dev/null
    true
}

# The device closes after 20 frames: the sender stops with status 5 and the
# library's code, and the device's WAV holds those 20 frames with a true header.
case_device_closes() {
    start_device --once --close-after 20 --output "$W/got.wav"
    # 500 s of audio, far more than the socket buffers hold.
    send - < <(head -c 8000000 /dev/zero)
    expect_send 5 "failed after .* s: the device closed the connection.*-208"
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
    expect_send 5 "failed after .* s: .*-208"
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
    synth --raw --ms 1000 - >"$W/clip.raw"
    head -c 8044 "$W/clip.wav" >"$W/cut.wav"
    # Every line but a progress update starts on a line of its own.
    lines_apart() {
        python3 - "$1" <<'PY'
import re, sys
d = open(sys.argv[1], "rb").read()
for m in re.finditer(rb"vexan-send: ", d):
    i = m.start()
    before = d[i - 1:i] if i else b"\n"
    progress = re.match(rb"vexan-send: [0-9.]+ s (of [0-9.]+ s )?sent", d[i:])
    if before != b"\n" and not (before == b"\r" and progress):
        sys.exit("not on a line of its own: %r" % d[max(0, i - 40):i + 60])
PY
    }
    start_device --once
    timeout $T script -qec "'$BIN/vexan-send' --host 127.0.0.1 --port $PORT --user admin '$W/cut.wav' '$W/clip.wav'" \
        "$W/tty.log" >/dev/null || fail "vexan-send on a terminal"
    wait_device
    grep -q "2.5 s of 2.5 s sent (100%)" "$W/tty.log" || fail "no progress line: $(cat "$W/tty.log")"
    grep -q "warning: .*cut.wav ends before" "$W/tty.log" || fail "no truncation warning: $(cat "$W/tty.log")"
    grep -q "vexan-send: sent 2.500 s of audio in 63 frames" "$W/tty.log" || fail "no closing line: $(cat "$W/tty.log")"
    lines_apart "$W/tty.log" || fail "a message ran into the progress line"

    # Standard input: the progress line says how it is read.
    start_device --once
    timeout $T script -qec "'$BIN/vexan-send' --host 127.0.0.1 --port $PORT --user admin - <'$W/clip.raw'" \
        "$W/raw.log" >/dev/null || fail "vexan-send - on a terminal"
    wait_device
    grep -q "1.0 s sent, stdin: raw 16-bit 8000 Hz mono PCM" "$W/raw.log" || fail "raw stdin: $(cat "$W/raw.log")"
    start_device --once
    timeout $T script -qec "'$BIN/vexan-send' --host 127.0.0.1 --port $PORT --user admin - <'$W/clip.wav'" \
        "$W/wav.log" >/dev/null || fail "vexan-send - on a terminal"
    wait_device
    grep -q "2.0 s of 2.0 s sent (100%), stdin: WAV (Microsoft), Signed 16 bit PCM stream" "$W/wav.log" ||
        fail "WAV stdin: $(cat "$W/wav.log")"

    start_device --once
    timeout $T script -qec "'$BIN/vexan-send' --quiet --host 127.0.0.1 --port $PORT --user admin '$W/clip.wav'" \
        "$W/quiet.log" >/dev/null || fail "vexan-send --quiet on a terminal"
    wait_device
    grep -q "sent" "$W/quiet.log" && fail "--quiet still showed progress or the closing line"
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

# cmake --install puts the tools (component "tools") in PREFIX/bin, where
# they find the library of PREFIX/lib without any search path set.
case_installed() {
    local build
    build=$(cd "$BIN/.." && pwd)
    # Component tools alone, into an empty prefix: it brings the library the tools run on.
    timeout 60 cmake --install "$build" --prefix "$W/prefix" --component tools >/dev/null || fail "install tools"
    local tool
    for tool in vexan-send vexan-device vexan-encode vexan-snr vexan-synth; do
        [ -x "$W/prefix/bin/$tool" ] || fail "$tool not installed in bin/"
        env -u LD_LIBRARY_PATH timeout $T "$W/prefix/bin/$tool" --version >/dev/null || fail "installed $tool does not run"
    done
    # The whole list first: grep -q reading a pipe would leave at its first match
    # and ldd, killed by SIGPIPE, would fail the pipeline.
    local libs
    libs=$(env -u LD_LIBRARY_PATH ldd "$W/prefix/bin/vexan-send")
    grep -qF "libvexansendaudio.so.0 => $W/prefix/bin/../lib/" <<<"$libs" ||
        fail "installed vexan-send does not take the library of its prefix: $libs"
}

"case_$CASE" || exit 1
note "passed"
