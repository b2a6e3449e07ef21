#!/usr/bin/python3
"""What travels with the audio, over a table of real files.

A corpus of small files made the ways users' files are made (sox, ffmpeg, flac and metaflac, tags
added with mutagen, and a chunk writer below for what recorders and samplers write), each rendered
by fenlux into every output format. One property holds over the whole table: every item of an
input (a chunk, each value of a tag, an ID3v2 frame, a picture) arrives in the output as it was, or
the render's notes name it. Levels of the audio (ReplayGain, R128, PEAK) are never carried stale:
they are worked out again or named. Then, at a new rate, every position lands where the audio did.

    metadata-roundtrip.py FENLUX

mutagen reads the tags here: the tests' own oracle, apart from the TagLib fenlux uses.
"""

import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import mutagen.id3 as id3
from mutagen.flac import FLAC, Picture
from mutagen.mp3 import MP3
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis

FENLUX = sys.argv[1]
OUTPUTS = ["wav", "w64", "aiff", "caf", "flac", "ogg", "opus", "mp3"]
W64_TAIL = bytes([0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a])
W64_LIST_TAIL = bytes([0x2f, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00])
CONTAINERS = {"fmt ", "data", "ds64", "fact", "JUNK", "junk", "PAD ", "FLLR", "COMM", "SSND", "FVER"}
LEVELS = ("REPLAYGAIN_", "R128_")

# The fields of INFO and AIFF's text chunks as the tags other formats name them.
FIELD_TAGS = {"INAM": "TITLE", "IART": "ARTIST", "IPRD": "ALBUM", "ICMT": "COMMENT", "ICRD": "DATE", "IGNR": "GENRE",
              "ITRK": "TRACKNUMBER", "IPRT": "TRACKNUMBER", "ICOP": "COPYRIGHT", "ISFT": "ENCODING", "IENG": "ENGINEER",
              "ITCH": "ENCODEDBY", "ISBJ": "SUBJECT", "ILNG": "LANGUAGE",
              "NAME": "TITLE", "AUTH": "ARTIST", "(c) ": "COPYRIGHT", "ANNO": "COMMENT"}
# ID3v2 text frames as the same tags.
FRAME_TAGS = {"TIT2": "TITLE", "TPE1": "ARTIST", "TALB": "ALBUM", "TDRC": "DATE", "TCON": "GENRE", "TRCK": "TRACKNUMBER",
              "TCOP": "COPYRIGHT", "TSSE": "ENCODING", "TENC": "ENCODEDBY", "TSRC": "ISRC", "TCOM": "COMPOSER", "TMOO": "MOOD",
              "TPE2": "ALBUMARTIST", "TBPM": "BPM", "TKEY": "INITIALKEY", "TLAN": "LANGUAGE", "TPUB": "LABEL", "TIT3": "SUBTITLE"}

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


# ---------------------------------------------------------------------------------------------------
# Files made the ways users' files are made.

def tone(seconds=0.5, rate=48000):
    frames = int(seconds * rate)
    return frames, b"".join(struct.pack("<hh", int(8000 * ((i * 37) % 200 - 100) / 100), int(6000 * ((i * 23) % 160 - 80) / 80))
                            for i in range(frames))


def chunk(cid, body, big=False):
    size = struct.pack(">I" if big else "<I", len(body))
    return cid + size + body + (b"\0" if len(body) % 2 else b"")


def info(fields):
    body = b"INFO"
    for fid, text in fields:
        data = text.encode("utf-8") + b"\0"
        body += chunk(fid, data)
    return chunk(b"LIST", body)


def id3_bytes(frames):
    tag = id3.ID3()
    for f in frames:
        tag.add(f)
    out = io.BytesIO()
    tag.save(out, v2_version=4, padding=lambda i: 0)
    return out.getvalue()


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


PNG = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
       + png_chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + png_chunk(b"IEND", b""))


def recorder_wav(path):
    """A field recorder's and a sampler's WAV: bext, iXML, axml, cue points with labels, a loop,
    INFO beside an ID3 chunk (a title in each, unlike), levels, and chunks after the audio."""
    frames, audio = tone()
    bext = bytearray(602)
    bext[0:17] = b"Take 3, room mics"
    bext[256:264] = b"FieldRec"
    struct.pack_into("<II", bext, 338, 172800000, 0)   # an hour into the day
    struct.pack_into("<H", bext, 346, 2)
    bext += b"A=PCM,F=48000,W=16,M=stereo,T=FieldRec\r\n"
    cue = struct.pack("<I", 2) + b"".join(struct.pack("<II4sIII", i + 1, pos, b"data", 0, 0, pos) for i, pos in enumerate([1000, 15001]))
    adtl = b"adtl" + chunk(b"labl", struct.pack("<I", 1) + b"Intro\0") + chunk(b"ltxt", struct.pack("<II4sHHHH", 2, 2001, b"rgn ", 0, 0, 0, 0))
    smpl = struct.pack("<IIIIIIIII", 0, 0, 20833, 60, 0, 0, 0, 1, 0) + struct.pack("<IIIIII", 0, 0, 3001, 9001, 0, 0)
    tags = id3_bytes([id3.TIT2(encoding=3, text=["Seance (ID3)"]), id3.TXXX(encoding=3, desc="REPLAYGAIN_TRACK_GAIN", text=["-6.20 dB"]),
                      id3.POPM(email="a@b.c", rating=196, count=3), id3.COMM(encoding=3, lang="deu", desc="Notizen", text=["Zweite Aufnahme"])])
    body = (chunk(b"fmt ", struct.pack("<HHIIHH", 1, 2, 48000, 192000, 4, 16)) + chunk(b"bext", bytes(bext))
            + chunk(b"iXML", b"<BWFXML><PROJECT>Forest</PROJECT></BWFXML>") + chunk(b"axml", b"<ebuCoreMain/>")
            + chunk(b"fnlx", b"odd!!") + info([(b"INAM", "Seance"), (b"IART", "Aelfred"), (b"ICRD", "2026-12-01"), (b"ICMT", "room"),
                                                (b"ISFT", "FieldRec 2.1"), (b"ISRF", "Reel 7")])
            + chunk(b"cue ", cue) + chunk(b"PEAK", struct.pack("<II", 1, 0) + struct.pack("<fI", 0.3, 10) * 2)
            + chunk(b"data", audio) + chunk(b"LIST", adtl) + chunk(b"smpl", smpl) + chunk(b"inst", bytes([60, 0, 0, 0, 127, 1, 127]))
            + chunk(b"id3 ", tags))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)


def sampler_aiff(path):
    """An AIFF with its own text chunks (two annotations), markers, an instrument, an application's
    chunk, and an ID3 chunk after the audio."""
    frames, audio = tone()
    be = b"".join(struct.pack(">h", struct.unpack("<h", audio[i:i + 2])[0]) for i in range(0, len(audio), 2))
    rate = b"\x40\x0e\xbb\x80\x00\x00\x00\x00\x00\x00"   # 48000 as an 80-bit float
    comm = struct.pack(">hIh", 2, frames, 16) + rate
    mark = struct.pack(">h", 2) + struct.pack(">hI", 1, 1000) + b"\x05Intro" + struct.pack(">hI", 2, 15001) + b"\x04Vers\0"
    tags = id3_bytes([id3.TIT2(encoding=3, text=["Nocturne"]), id3.TXXX(encoding=3, desc="MOOD", text=["calm"])])
    body = (chunk(b"COMM", comm, True) + chunk(b"NAME", b"Nocturne", True) + chunk(b"AUTH", b"Quartet", True)
            + chunk(b"ANNO", b"first take", True) + chunk(b"ANNO", b"second mic", True) + chunk(b"(c) ", b"2026 Quartet", True)
            + chunk(b"MARK", mark, True) + chunk(b"INST", bytes([60, 0, 0, 127, 1, 127]) + struct.pack(">h", 0) + bytes(12), True)
            + chunk(b"APPL", b"fnlxsettings", True) + chunk(b"SSND", struct.pack(">II", 0, 0) + be, True) + chunk(b"ID3 ", tags, True))
    with open(path, "wb") as f:
        f.write(b"FORM" + struct.pack(">I", 4 + len(body)) + b"AIFF" + body)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def make_corpus(d):
    recorder_wav(os.path.join(d, "recorder.wav"))
    sampler_aiff(os.path.join(d, "sampler.aiff"))

    synth = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5", "-ac", "2"]
    png = os.path.join(d, "cover.png")
    with open(png, "wb") as f:
        f.write(PNG)

    run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "--comment", "made by sox", os.path.join(d, "sox.flac"), "synth", "0.5", "sine", "440", "vol", "0.3"])
    run(["flac", "-s", "-f", "-o", os.path.join(d, "tagged.flac"), "--force-raw-format", "--endian=little", "--sign=signed",
         "--channels=2", "--bps=16", "--sample-rate=48000", "-"], input=tone()[1])
    run(["metaflac", "--set-tag=TITLE=Séance", "--set-tag=ARTIST=Ælfred", "--set-tag=COMMENT=first", "--set-tag=COMMENT=second",
         "--set-tag=DATE=2026-12-01", "--set-tag=MOOD=calm", "--set-tag=REPLAYGAIN_TRACK_GAIN=-6.20 dB",
         "--set-tag=REPLAYGAIN_ALBUM_GAIN=-5.00 dB", "--import-picture-from=" + png, os.path.join(d, "tagged.flac")])

    run(["ffmpeg", "-v", "error", "-y"] + synth + ["-metadata", "title=Seance", "-metadata", "artist=Aelfred", os.path.join(d, "ffmpeg.wav")])
    run(["ffmpeg", "-v", "error", "-y"] + synth + ["-write_bext", "1", "-metadata", "description=Take 4", "-metadata", "originator=ffmpeg",
                                                 os.path.join(d, "ffmpeg-bwf.wav")])
    run(["ffmpeg", "-v", "error", "-y"] + synth + ["-write_id3v2", "1", "-metadata", "title=Nocturne", os.path.join(d, "ffmpeg.aiff")])

    mp3 = os.path.join(d, "tagged.mp3")
    run(["ffmpeg", "-v", "error", "-y"] + synth + ["-c:a", "libmp3lame", "-metadata", "title=Seance", mp3])
    tags = MP3(mp3)
    tags.tags.add(id3.TPE1(encoding=3, text=["Aelfred"]))
    tags.tags.add(id3.TDRC(encoding=3, text=["2026-12-01"]))
    tags.tags.add(id3.COMM(encoding=3, lang="deu", desc="Notizen", text=["Zweite Aufnahme"]))
    tags.tags.add(id3.POPM(email="a@b.c", rating=196, count=3))
    tags.tags.add(id3.PRIV(owner="fenlux.audio", data=b"\x01\x02\x03"))
    tags.tags.add(id3.TXXX(encoding=3, desc="replaygain_track_gain", text=["-6.20 dB"]))
    tags.tags.add(id3.APIC(encoding=3, mime="image/png", type=3, desc="cover", data=PNG))
    tags.save()

    ogg = os.path.join(d, "tagged.ogg")
    run(["ffmpeg", "-v", "error", "-y"] + synth + ["-c:a", "libvorbis", "-metadata", "title=Seance", "-metadata", "date=2026-12-01", ogg])
    tags = OggVorbis(ogg)
    tags["REPLAYGAIN_TRACK_GAIN"] = "-6.20 dB"
    tags.save()

    opus = os.path.join(d, "tagged.opus")
    run(["ffmpeg", "-v", "error", "-y"] + synth + ["-c:a", "libopus", "-metadata", "title=Seance", "-metadata", "artist=Aelfred", opus])
    tags = OggOpus(opus)
    tags["R128_TRACK_GAIN"] = "-1024"
    tags.save()
    return sorted(f for f in os.listdir(d) if f.split(".")[-1] in ("wav", "aiff", "flac", "mp3", "ogg", "opus"))


# ---------------------------------------------------------------------------------------------------
# What a file holds, read apart from fenlux.

def container_chunks(path):
    """(container, [(id, body)]) of a WAV, RF64, Wave64 or AIFF file, but its format and audio."""
    with open(path, "rb") as f:
        d = f.read()
    chunks = []
    if d[:4] in (b"RIFF", b"RF64", b"BW64", b"FORM"):
        big = d[:4] == b"FORM"
        pos = 12
        while pos + 8 <= len(d):
            cid, size = d[pos:pos + 4], struct.unpack(">I" if big else "<I", d[pos + 4:pos + 8])[0]
            if cid == b"data" and size == 0xffffffff:
                size = struct.unpack("<Q", d[20 + 8:20 + 16])[0]
            if cid.decode("latin-1") not in CONTAINERS:
                chunks.append((cid.decode("latin-1"), d[pos + 8:pos + 8 + size]))
            pos += 8 + size + (size & 1)
        return ("aiff" if big else "riff"), chunks
    if d[:4] == b"riff" and len(d) > 40:
        pos = 40
        while pos + 24 <= len(d):
            guid, size = d[pos:pos + 16], struct.unpack("<Q", d[pos + 16:pos + 24])[0]
            cid = guid[:4].decode("latin-1")
            if guid[4:] == W64_LIST_TAIL and cid == "list":
                cid = "LIST"
            elif guid[4:] != W64_TAIL:
                cid = guid.hex()
            if cid not in CONTAINERS and cid not in ("riff", "wave"):
                chunks.append((cid, d[pos + 24:pos + size]))
            pos += size + (8 - (pos + size) % 8) % 8
            if size < 24:
                break
        return "riff", chunks
    return None, []


def chunk_name(cid, body):
    if cid == "LIST" and len(body) >= 4:
        return "LIST " + body[:4].decode("latin-1").strip()
    return cid.strip()


def text_fields(cid, body):
    def text(b):
        b = b.split(b"\0")[0]
        try:
            return b.decode("utf-8").rstrip()
        except UnicodeDecodeError:
            return b.decode("latin-1").rstrip()

    if cid == "LIST" and body[:4] == b"INFO":
        fields, pos = [], 4
        while pos + 8 <= len(body):
            size = struct.unpack("<I", body[pos + 4:pos + 8])[0]
            fields.append((body[pos:pos + 4].decode("latin-1"), text(body[pos + 8:pos + 8 + size])))
            pos += 8 + size + (size & 1)
        return fields
    if cid in ("NAME", "AUTH", "(c) ", "ANNO"):
        return [(cid, text(body))]
    return []


def frame_tags(frames):
    """ID3v2 frames as tags, and those no other kind of tag holds."""
    tags, only = {}, []
    for f in frames:
        fid = f.FrameID
        if fid in FRAME_TAGS:
            key = FRAME_TAGS[fid]
        elif fid == "TXXX":
            key = f.desc.upper()
        elif fid == "COMM":
            key = "COMMENT" if f.desc == "" else "COMMENT:" + f.desc.upper()
        elif fid == "APIC":
            continue
        else:
            only.append(f)
            continue
        for t in f.text:
            tags.setdefault(key, []).append(str(t))
    return tags, only


def inventory(path):
    """Everything a file holds besides its samples: its container's chunks, its tags (key: values),
    its ID3v2 frames, its pictures."""
    container, chunks = container_chunks(path)
    tags, frames, pictures = {}, [], []
    ext = path.rsplit(".", 1)[-1]
    if container:
        for cid, body in chunks:
            if cid in ("id3 ", "ID3 "):
                t = id3.ID3(fileobj=io.BytesIO(body))
                frames += list(t.values())
        ft, _ = frame_tags(frames)
        tags.update(ft)
        for cid, body in chunks:
            for field, text in text_fields(cid, body):
                if field in FIELD_TAGS and text and text not in tags.get(FIELD_TAGS[field], []):
                    tags.setdefault(FIELD_TAGS[field], []).append(text)
    elif ext == "mp3":
        t = MP3(path).tags
        frames = list(t.values()) if t else []
        tags, _ = frame_tags(frames)
    elif ext in ("flac", "ogg", "opus"):
        f = {"flac": FLAC, "ogg": OggVorbis, "opus": OggOpus}[ext](path)
        for k, v in (f.tags or {}).items() if isinstance(f.tags, dict) else (f.tags or []):
            tags.setdefault(k.upper(), []).append(v)
        if ext == "flac":
            pictures = [p.data for p in f.pictures]
        else:
            import base64
            pictures = [Picture(base64.b64decode(p)).data for p in tags.pop("METADATA_BLOCK_PICTURE", [])]
    pictures += [f.data for f in frames if f.FrameID == "APIC"]
    return container, chunks, tags, frames, pictures


# ---------------------------------------------------------------------------------------------------
# The property.

def render(args):
    p = subprocess.run([FENLUX, "render"] + args + ["--force", "--json"], capture_output=True, text=True, errors="replace")
    notes = [l[len("note: "):] for l in p.stderr.splitlines() if l.startswith("note: ")]
    summary = json.loads([l for l in p.stdout.splitlines() if l.startswith("{")][-1]) if p.returncode == 0 else None
    return p.returncode, notes, summary, p.stderr


def same_bext(a, b):
    """bext as it was, but for the loudness fields (the output's) and one line of history more."""
    return a[:412] == b[:412] and a[422:602] == b[422:602] and b[602:].startswith(a[602:].split(b"\0")[0])


def check(source, out, notes, summary):
    said = " | ".join(notes)
    named = lambda name: name in said
    c_in, chunks_in, tags_in, frames_in, pics_in = inventory(source)
    c_out, chunks_out, tags_out, frames_out, pics_out = inventory(out)
    where = os.path.basename(source) + " -> " + os.path.basename(out)
    holds_id3 = out.endswith(("mp3", "wav", "w64", "aiff"))

    for cid, body in chunks_in:
        name = chunk_name(cid, body)
        if c_in == c_out:
            if cid in ("PEAK", "levl"):
                if not named(name):
                    fail(where + ": the stale " + name + " was kept or not named")
            elif cid in ("id3 ", "ID3 "):
                pass   # its frames are checked below
            elif cid == "bext":
                if not any(c == "bext" and same_bext(body, b) for c, b in chunks_out):
                    fail(where + ": bext did not arrive as it was")
            elif not any(c == cid and b == body for c, b in chunks_out) and not named(name):
                fail(where + ": the " + name + " chunk neither arrived as it was nor was named")
        elif text_fields(cid, body) or cid in ("id3 ", "ID3 "):
            for field, text in text_fields(cid, body):
                if field not in FIELD_TAGS and not named("INFO " + field):
                    fail(where + ": INFO " + field + " neither arrived nor was named")
        elif cid in ("cue ", "MARK") and c_out in ("riff", "aiff"):
            if not any(c in ("cue ", "MARK") for c, _ in chunks_out) and not named(name):
                fail(where + ": the cue points neither crossed to the other kind nor were named")
        elif not named(name):
            fail(where + ": the " + name + " chunk neither arrived nor was named")

    for key, values in tags_in.items():
        if key.startswith(LEVELS):
            if key in tags_out and tags_out[key] == values and not named(key):
                fail(where + ": " + key + " was copied stale")
            elif not named(key):
                fail(where + ": " + key + " was neither worked out again nor named")
            continue
        for v in values:
            if v not in tags_out.get(key, []) and not named(key):
                fail(where + ": the tag " + key + "=" + v + " neither arrived as it was nor was named (got " + str(tags_out.get(key)) + ")")

    _, only_in = frame_tags(frames_in)
    for f in only_in:
        if holds_id3:
            if not any(g == f for g in frames_out):
                fail(where + ": the ID3 frame " + f.HashKey + " did not arrive as it was")
        elif not named("ID3 " + f.FrameID):
            fail(where + ": the ID3 frame " + f.HashKey + " neither arrived nor was named")
    for f in frames_in:
        if holds_id3 and f.FrameID == "COMM" and not any(g == f and g.lang == f.lang and g.desc == f.desc for g in frames_out):
            fail(where + ": the comment " + f.HashKey + " lost its language or description")

    if c_out == "riff" and c_in != "riff" and any(c == "ID3 " for c, _ in chunks_out):
        fail(where + ": a WAV's ID3 chunk is spelt 'ID3 ', which readers that look for 'id3 ' (exiftool) miss")

    for p in pics_in:
        if p not in pics_out and not named("picture"):
            fail(where + ": a picture neither arrived nor was named")


def positions_follow_the_rate(d):
    """At half the rate, every position in a chunk lands at half its sample, to the nearest."""
    out = os.path.join(d, "half.wav")
    code, notes, _, err = render([os.path.join(d, "recorder.wav"), out, "--rate", "24000"])
    if code != 0:
        return fail("recorder.wav at 24 kHz: " + err)
    chunks = dict((c if c != "LIST" else "LIST " + b[:4].decode(), b) for c, b in container_chunks(out)[1])
    cue = chunks.get("cue ", b"")
    if [struct.unpack_from("<I", cue, 4 + 24 * i + 4)[0] for i in range(2)] != [500, 7501]:
        fail("cue points at 24 kHz: " + repr(cue[:60]))
    smpl = chunks.get("smpl", b"")
    if struct.unpack_from("<I", smpl, 8)[0] != 41667 or struct.unpack_from("<II", smpl, 36 + 8) != (1501, 4501):
        fail("the loop at 24 kHz: " + repr(smpl))
    if struct.unpack_from("<I", chunks.get("bext", bytes(602)), 338)[0] != 86400000:
        fail("bext's time reference at 24 kHz")
    if struct.unpack_from("<I", chunks.get("LIST adtl", b""), 4 + 8 + 10 + 8 + 4)[0] != 1001:
        fail("the labelled stretch's length at 24 kHz")
    if not any("iXML" in n and "kept as written at the new rate" in n for n in notes):
        fail("iXML at a new rate is not said to be as written: " + repr(notes))

    out = os.path.join(d, "half.aiff")
    if render([os.path.join(d, "sampler.aiff"), out, "--rate", "24000"])[0] != 0:
        return fail("sampler.aiff at 24 kHz")
    mark = dict(container_chunks(out)[1]).get("MARK", b"")
    if struct.unpack_from(">I", mark, 4)[0] != 500 or struct.unpack_from(">I", mark, 4 + 6 + 6)[0] != 7501:
        fail("AIFF markers at 24 kHz: " + repr(mark))


def main():
    with tempfile.TemporaryDirectory() as d:
        corpus = make_corpus(d)
        renders = 0
        for name in corpus:
            source = os.path.join(d, name)
            for ext in OUTPUTS:
                out = os.path.join(d, "out." + ext)
                code, notes, summary, err = render([source, out])
                if code != 0:
                    fail(name + " -> " + ext + ": exit " + str(code) + ": " + err)
                    continue
                check(source, out, notes, summary)
                renders += 1

        # From a pipe, what comes before the audio and after it travels as from a file.
        with open(os.path.join(d, "recorder.wav"), "rb") as f:
            piped = subprocess.run([FENLUX, "render", "-", os.path.join(d, "piped.wav"), "--force"], stdin=f, capture_output=True, text=True)
        if piped.returncode != 0:
            fail("recorder.wav from a pipe: " + piped.stderr)
        else:
            check(os.path.join(d, "recorder.wav"), os.path.join(d, "piped.wav"), [l[6:] for l in piped.stderr.splitlines() if l.startswith("note: ")], None)
            renders += 1

        positions_follow_the_rate(d)
        print("metadata: %d files, %d renders, %d items not carried and not named" % (len(corpus), renders, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
