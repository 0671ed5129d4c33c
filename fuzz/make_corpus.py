#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are well-formed inputs in each target's input layout, so that the
fuzzer starts from frames, files and device messages that pass the first tests.
Run it again after changing a layout; the output is deterministic.
"""
import math
import os
import random
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
MODES = [1, 2, 3, 4, 5, 6, 7, 35, 36, 37, 38, 39, 65, 66, 67, 68]
# A length that each mode's decoder accepts.
FIT_LENGTH = {1: 40, 2: 40, 65: 40, 66: 40, 3: 12, 35: 12, 67: 10, 4: 10, 36: 10, 68: 10,
              5: 15, 37: 15, 6: 20, 38: 20, 7: 25, 39: 25}
rng = random.Random(20261222)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def frame(length, payload=None, type_word=b"\x00\x01"):
    if payload is None:
        payload = bytes(rng.randrange(256) for _ in range(2 * length))
    return type_word + bytes([length, 0]) + payload


def pcm(n, freq=440.0):
    return b"".join(struct.pack("<h", int(9000 * math.sin(2 * math.pi * freq * i / 8000))) for i in range(n))


def decode_seeds():
    for i, mode in enumerate(MODES):
        frames = frame(FIT_LENGTH[mode]) + frame(FIT_LENGTH[mode])
        write("fuzz_decode", "mode%d" % mode, bytes([i, 0]) + frames)
    # An overwritten ADPCM record: predicted value 32767, step index 88.
    write("fuzz_decode", "record35", bytes([MODES.index(35), 1, 1, 2, 3]) + b"\xff\x7f\x58" + frame(12))
    write("fuzz_decode", "badtype", bytes([0, 0]) + frame(40, type_word=b"\x00\x02"))
    # A G.726 40 kbit/s record that claims 2-bit codes: 480 samples, not 1200.
    write("fuzz_decode", "record7_bits2", bytes([MODES.index(7), 1, 1, 8, 4]) + struct.pack("<i", 2) + frame(150))


def encode_seeds():
    for i, mode in enumerate(MODES):
        count = 321 if mode == 35 else 320
        write("fuzz_encode", "mode%d" % mode, bytes([i, 0]) + struct.pack("<H", count - 1) + bytes([1]) + pcm(160))
    write("fuzz_encode", "count481", bytes([MODES.index(5), 0]) + struct.pack("<H", 480) + bytes([3]) + pcm(64, 1000))
    write("fuzz_encode", "rawcount", bytes([0, 2]) + struct.pack("<h", -1) + bytes([0]) + pcm(8))
    # Records whose coder fields hold extreme values, as uninitialised memory might.
    for mode in (6, 68):
        write("fuzz_encode", "record%d_7f" % mode,
              bytes([MODES.index(mode), 1, 1, 2, 106]) + b"\x7f" * 106 + struct.pack("<H", 479) + bytes([0]) + pcm(480))


def transcode_seeds():
    write("fuzz_transcode", "g711a", bytes([0, 0]) + frame(1, b"\xfa\xd5") + frame(40))
    write("fuzz_transcode", "g711u", bytes([1, 0]) + frame(40))
    write("fuzz_transcode", "dvi4", bytes([2, 0]) + frame(1) + frame(120) + frame(121))
    write("fuzz_transcode", "g726", bytes([3, 0]) + frame(20) + frame(10))
    write("fuzz_transcode", "record", bytes([2, 2, 1, 0, 2]) + b"\x41\x00" + frame(40))


def chunk(cid, data, declared=None):
    size = len(data) if declared is None else declared
    return cid + struct.pack("<I", size) + data + (b"\x00" if len(data) % 2 else b"")


def riff(body, form=b"WAVE"):
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + form + body


def fmt(size=16):
    rec = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
    return chunk(b"fmt ", rec + bytes(size - 16))


def wav_seeds():
    write("fuzz_wavfile", "plain.wav", riff(fmt() + chunk(b"data", pcm(64))))
    write("fuzz_wavfile", "list.wav", riff(fmt(18) + chunk(b"LIST", b"INFOISFT\x03\x00\x00\x00ab\x00") +
                                            chunk(b"data", pcm(20))))
    write("fuzz_wavfile", "short.wav", riff(fmt() + chunk(b"data", pcm(10), declared=4000)))
    write("fuzz_wavfile", "odd.wav", riff(chunk(b"junk", b"\x01\x02\x03") + fmt(40) + chunk(b"data", b"\x05")))
    write("fuzz_wavfile", "nofmt.wav", riff(chunk(b"data", pcm(8)) + fmt()))


def message(msg_id, payload, end=b":"):
    return struct.pack(">Hh", msg_id, len(payload)) + payload + end


def login_seed(name, greeting, reply):
    write("fuzz_login", name, struct.pack("<H", len(greeting)) + greeting + reply)


def login_seeds():
    login_seed("accept", message(0x3100, b"\x00\x00"), message(0x3101, b"\x00\x00"))
    login_seed("empty", message(0x3100, b""), message(0x3101, b""))
    login_seed("refused", message(0x3100, b"\x00\x00"), message(0x3101, b"\x02\x03"))
    login_seed("busy", message(0x3100, b"\x02"), b"")
    login_seed("long", message(0x3100, b"\x00\x00" + bytes(300)), message(0x3101, b"\x00\x00extra"))
    login_seed("badmark", message(0x3100, b"\x00\x00", end=b"!"), b"")


# Operation bytes of fuzz_exports: 0 version, 1 create, 2 create with a handle,
# 3 destroy, 4 query, 5 settings, 6 connect, 7 disconnect, 8 buffer, 9 file.
def exports_seeds():
    session = [1, 0,            # create: handle 1
               5, 0, 0, 0, 0, 0, 2,  # settings: handle 1, device, admin, pw, 3000 ms
               6, 0,            # connect
               8, 0, 4,         # 642 bytes
               8, 0, 6,         # 2000 bytes
               9, 0, 0,         # the WAV file
               7, 0,            # disconnect
               8, 0, 4,         # not connected: -208
               3, 0]            # destroy
    write("fuzz_exports", "session", bytes(session))
    write("fuzz_exports", "table", bytes([2, 2, 1, 0, 1, 0, 1, 0, 4, 2, 3, 2, 1, 0, 4, 210, 2, 205, 3, 199]))
    write("fuzz_exports", "refusals", bytes([1, 0, 5, 0, 2, 0, 0, 0, 0, 5, 0, 0, 1, 1, 0, 0, 6, 0, 5, 0, 0, 2, 0,
                                             0, 0, 6, 0, 9, 0, 3, 9, 0, 4, 1, 8, 0, 0x80, 0, 1]))


# fuzz_request: whole HTTP requests as they reach the gateway, and talk text messages.
def request_seeds():
    full, door = "fuzz-full-secret-0123456789", "fuzz-door-secret-0123456789"
    def req(method, target, headers=(), body=b""):
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:8780\r\n" + "".join(f"{h}\r\n" for h in headers)
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        return head.encode() + b"\r\n" + body
    upgrade = ("Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
    write("fuzz_request", "play", req("POST", "/api/devices/cam1/play?wait=true", [f"Authorization: Bearer {full}"],
                                      b"RIFF"))
    write("fuzz_request", "devices", req("GET", "/api/devices", [f"Authorization: Bearer {door}"]))
    write("fuzz_request", "talk", req("GET", f"/api/groups/yard/talk?token={door}", upgrade))
    write("fuzz_request", "ticket", req("POST", "/api/talk-ticket?device=cam1", [f"Authorization: Bearer {door}"]))
    write("fuzz_request", "ticket_talk", req("GET", "/api/devices/cam1/talk?ticket=00112233445566778899aabbccddeeff",
                                             upgrade + ("Origin: https://ha.example:8123",)))
    write("fuzz_request", "delete", req("DELETE", "/api/groups/all/play", [f"Authorization: Bearer {full}",
                                                                           "Origin: http://127.0.0.1:8780"]))
    write("fuzz_request", "chunked", req("POST", "/api/devices/cam2/play", [f"Authorization: Bearer {full}",
                                         "Transfer-Encoding: chunked"]) + b"4\r\nRIFF\r\n0\r\nX-T: 1\r\n\r\n")
    write("fuzz_request", "preflight", req("OPTIONS", "/api/jobs/1", ["Origin: https://ha.example:8123"]))
    write("fuzz_request", "rate", b'{"rate": 48000}')
    write("fuzz_request", "volume", req("PUT", "/api/groups/all/volume", [f"Authorization: Bearer {full}"],
                                        b'{"volume": 50}'))
    write("fuzz_request", "mute", req("PUT", "/api/devices/cam2/mute", [f"Authorization: Bearer {full}"],
                                      b'{"mute": true}'))


# fuzz_fetch: URLs, and a server's answers cut in pieces (a header cap byte, a body cap, then each piece's size
# less one before it): a plain body, chunks with an extension and trailers, a redirect.
def fetch_seeds():
    def answer(text, piece=200):
        out = bytes([0, 0, 0])  # the smallest caps: 1 KB of head, 4 KB of body
        for i in range(0, len(text), piece):
            part = text[i:i + piece]
            out += bytes([len(part) - 1]) + part
        return out
    write("fuzz_fetch", "url", b"https://Media.LAN:443/chimes/./a/../door%2e%7e.m4a?sig=%2f#x")
    write("fuzz_fetch", "url_escaped", b"http://127.0.0.1:8123/chimes/..%2fsecret.wav")
    write("fuzz_fetch", "plain", answer(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nRIFF"))
    write("fuzz_fetch", "chunked", answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          b"4;ext=1\r\nRIFF\r\n0\r\nX-T: 1\r\n\r\n"))
    write("fuzz_fetch", "extension_flood", answer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;"
                                                  + b"x" * 1500))
    write("fuzz_fetch", "redirect", answer(b"HTTP/1.1 302 Found\r\nLocation: /chimes/b.wav\r\n"
                                           b"Content-Length: 0\r\n\r\n"))


# fuzz_upnpargs: metadata, URI, client address and an argument, each ended by a NUL.
def upnpargs_seeds():
    didl = (b'<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            b'xmlns:dc="http://purl.org/dc/elements/1.1/"><item id="1" parentID="0" restricted="1">'
            b'<dc:title>Door &amp; bell</dc:title></item></DIDL-Lite>')
    write("fuzz_upnpargs", "client_host", didl + b"\0http://192.168.1.5:8123/api/tts_proxy/a.mp3\0192.168.1.5\0" + b"0")
    write("fuzz_upnpargs", "fetch_allow", b"\0 https://tts.example/api/x.mp3?s=1 \0::ffff:10.0.0.1\0" + b"101")
    write("fuzz_upnpargs", "elsewhere", b"<DIDL-Lite\0http://10.0.0.2/a.wav\010.0.0.1\0" + b"fd00::/64")
    write("fuzz_upnpargs", "markup", b"\0file:///etc/passwd\0\0" + b'"><Event val="x"/>&amp;')


# fuzz_audiodecode: tiny WAVs, one of them claiming far more data than it holds.
def audiodecode_seeds():
    def wav(rate, channels, bits, data, claim=None):
        block = channels * bits // 8
        n = len(data) if claim is None else claim
        return (b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, bits) + b"data" +
                struct.pack("<I", n) + data)
    write("fuzz_audiodecode", "pcm8k", wav(8000, 1, 16, pcm(200)))
    write("fuzz_audiodecode", "stereo48k", wav(48000, 2, 16, pcm(300)))
    write("fuzz_audiodecode", "u8_1hz", wav(1, 1, 8, bytes(64)))
    write("fuzz_audiodecode", "claims_more", wav(8000, 1, 16, pcm(50), claim=0x7FFFFFF0))


# fuzz_sip: an INVITE with its offer, a REGISTER's challenge, and an offer alone.
def sip_seeds():
    offer = ("v=0\r\no=- 1 1 IN IP4 192.0.2.5\r\ns=-\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n"
             "m=audio 40000 RTP/AVP 9 0 8 111 101\r\na=rtpmap:111 opus/48000/2\r\n"
             "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendonly\r\n").encode()
    invite = ("INVITE sip:yard@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK1\r\n"
              "Max-Forwards: 70\r\nFrom: <sip:pbx@192.0.2.5>;tag=1\r\nTo: <sip:yard@192.0.2.10>\r\n"
              "Call-ID: 1@192.0.2.5\r\nCSeq: 1 INVITE\r\nContact: <sip:pbx@192.0.2.5>\r\n"
              f"Content-Type: application/sdp\r\nContent-Length: {len(offer)}\r\n\r\n").encode() + offer
    write("fuzz_sip", "invite", invite)
    write("fuzz_sip", "challenge", b"SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK2\r\n"
          b"From: <sip:paging@192.0.2.3>;tag=2\r\nTo: <sip:paging@192.0.2.3>;tag=3\r\nCall-ID: 2\r\n"
          b"CSeq: 1 REGISTER\r\nWWW-Authenticate: Digest realm=\"192.0.2.3\", nonce=\"abc\"\r\n"
          b"Content-Length: 0\r\n\r\n")
    write("fuzz_sip", "offer", offer)


def rtp_seeds():
    """fuzz_rtp: a jitter byte, then datagrams (16-bit length, little-endian, the bytes, a time step in ms)."""
    def datagram(pt, seq, payload, step=20):
        packet = struct.pack("!BBHII", 0x80, pt, seq & 0xFFFF, seq * 160, 0x1234) + payload
        return struct.pack("<H", len(packet)) + packet + bytes([step])

    tone = bytes(rng.randrange(256) for _ in range(160))
    write("fuzz_rtp", "pcmu_in_order", bytes([2]) + b"".join(datagram(0, n, tone) for n in range(8)))
    write("fuzz_rtp", "pcma_reordered_lost",
          bytes([3]) + b"".join(datagram(8, n, tone) for n in (1, 3, 2, 5, 6, 4, 9)))
    write("fuzz_rtp", "g722_and_event",
          bytes([1]) + b"".join(datagram(9, n, tone) for n in range(4)) + datagram(101, 4, b"\x01\x0a\x00\xa0"))


if __name__ == "__main__":
    exports_seeds()
    decode_seeds()
    encode_seeds()
    transcode_seeds()
    wav_seeds()
    login_seeds()
    request_seeds()
    fetch_seeds()
    upnpargs_seeds()
    audiodecode_seeds()
    sip_seeds()
    rtp_seeds()
