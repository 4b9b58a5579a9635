"""Extra excerpts for bench/analysis-accuracy, made from MIDI rather than shipped.

Two kinds, both rendered by the same recipe as the development set:

- drum-only excerpts: the drum channel (10) of the development files that have
  one, alone, plus a few grooves written here (rock, house, funk, shuffle,
  drum and bass, a half-time trap beat, a 6/8 groove). No key can be right
  for them, so the expected answer is none.
- pieces the development set has few of: slow songs (60 to 90 BPM), 6/8
  pieces whose beat is the dotted quarter, drum and bass at 170 to 176, fast
  songs up to 200 BPM and half-time trap beats at 140, each in a known key.

Everything is deterministic (a fixed seed per piece), so the renders, and so
the figures, are the same on every run.
"""
import random
import struct

PPQ = 480
PITCHES = {"C": 0, "C#": 1, "D": 2, "Eb": 3, "E": 4, "F": 5, "F#": 6, "G": 7, "Ab": 8, "A": 9, "Bb": 10, "B": 11}
MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]
KICK, SNARE, CLOSED_HAT, OPEN_HAT, RIDE, CLAP, LOW_TOM, CRASH = 36, 38, 42, 46, 51, 39, 45, 49


def _vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def _chunk(kind, body):
    return kind + struct.pack(">I", len(body)) + body


def _track(events):
    """events: (tick, order, bytes); order keeps note-offs before note-ons at one tick."""
    body = b""
    now = 0
    for tick, _, data in sorted(events, key=lambda e: (e[0], e[1])):
        body += _vlq(tick - now) + data
        now = tick
    return _chunk(b"MTrk", body + b"\x00\xff\x2f\x00")


def _smf(tracks):
    return _chunk(b"MThd", struct.pack(">HHH", 1, len(tracks), PPQ)) + b"".join(_track(t) for t in tracks)


def _read_vlq(data, i):
    value = 0
    while True:
        b = data[i]
        i += 1
        value = (value << 7) | (b & 0x7F)
        if b < 0x80:
            return value, i


def drum_channel(smf):
    """The file's tempo, metre and drum-channel events alone, as a new SMF."""
    if smf[:4] != b"MThd":
        raise ValueError("not a MIDI file")
    division = struct.unpack(">H", smf[12:14])[0]
    i = 8 + struct.unpack(">I", smf[4:8])[0]
    kept = []
    has_drums = False
    while i + 8 <= len(smf):
        length = struct.unpack(">I", smf[i + 4:i + 8])[0]
        data, i = smf[i + 8:i + 8 + length], i + 8 + length
        j, tick, status, events = 0, 0, None, []
        while j < len(data):
            delta, j = _read_vlq(data, j)
            tick += delta
            b = data[j]
            if b == 0xFF:
                size, k = _read_vlq(data, j + 2)
                if data[j + 1] in (0x51, 0x58):
                    events.append((tick, 0, data[j:k + size]))
                j = k + size
                continue
            if b in (0xF0, 0xF7):
                size, k = _read_vlq(data, j + 1)
                j = k + size
                continue
            if b & 0x80:
                status = b
                j += 1
            width = 1 if status >> 4 in (0xC, 0xD) else 2
            if status & 0x0F == 9:
                events.append((tick, 1, bytes([status]) + data[j:j + width]))
                has_drums = has_drums or (status >> 4 == 9 and data[j + 1] > 0)
            j += width
        kept.append(events)
    if not has_drums:
        return None
    header = _chunk(b"MThd", struct.pack(">HHH", 1, len(kept), division))
    return header + b"".join(_track(t) for t in kept)


class _Piece:
    def __init__(self, quarter_bpm, numerator=4, denominator=4):
        self.tracks = [[(0, 0, b"\xff\x51\x03" + int(round(60_000_000 / quarter_bpm)).to_bytes(3, "big")),
                        (0, 0, bytes([0xFF, 0x58, 4, numerator, {4: 2, 8: 3}[denominator], 24, 8]))]]
        self.channel = 0

    def part(self, program, channel=None):
        if channel is None:
            channel = self.channel
            self.channel += 1
        events = [(0, 0, bytes([0xC0 | channel, program]))]
        self.tracks.append(events)
        return events, channel

    def note(self, part, start, length, pitch, velocity):
        events, channel = part
        events.append((int(start), 2, bytes([0x90 | channel, pitch, velocity])))
        events.append((int(start + length), 1, bytes([0x80 | channel, pitch, 0])))

    def bytes(self):
        return _smf(self.tracks)


def _chord(key_root, scale, degree, base):
    """Root-position triad on a scale degree, from the octave above `base`."""
    notes = [scale[(degree + step) % 7] + 12 * ((degree + step) // 7) for step in (0, 2, 4)]
    return [base + key_root + n for n in notes]


def _drums(piece, style, bars, beats_per_bar, rng):
    kit = piece.part(0, channel=9)
    q = PPQ
    for bar in range(bars):
        start = bar * beats_per_bar * q
        v = lambda base: max(30, min(127, base + rng.randint(-8, 8)))
        if style == "rock":
            for b in range(4):
                piece.note(kit, start + b * q, q // 4, KICK if b in (0, 2) else SNARE, v(100))
                for e in range(2):
                    piece.note(kit, start + b * q + e * q // 2, q // 4, CLOSED_HAT, v(70))
        elif style == "house":
            for b in range(4):
                piece.note(kit, start + b * q, q // 4, KICK, v(110))
                piece.note(kit, start + b * q + q // 2, q // 4, OPEN_HAT, v(70))
                if b in (1, 3):
                    piece.note(kit, start + b * q, q // 4, CLAP, v(90))
        elif style == "funk":
            for s in range(16):
                piece.note(kit, start + s * q // 4, q // 8, CLOSED_HAT, v(60 if s % 2 else 80))
            for s in (0, 3, 6, 10, 11):
                piece.note(kit, start + s * q // 4, q // 8, KICK, v(105))
            for s in (4, 12):
                piece.note(kit, start + s * q // 4, q // 8, SNARE, v(110))
            piece.note(kit, start + 7 * q // 4, q // 8, SNARE, v(45))
        elif style == "shuffle":
            for b in range(4):
                piece.note(kit, start + b * q, q // 4, RIDE, v(80))
                piece.note(kit, start + b * q + 2 * q // 3, q // 6, RIDE, v(60))
                piece.note(kit, start + b * q, q // 4, KICK if b in (0, 2) else SNARE, v(95))
        elif style == "dnb":
            # The two-step break: kick on 1 and the "and" of 3, snare on 2 and 4.
            for e in range(8):
                piece.note(kit, start + e * q // 2, q // 8, CLOSED_HAT, v(70))
            for s in (0, 10):
                piece.note(kit, start + s * q // 4, q // 8, KICK, v(110))
            for s in (4, 12):
                piece.note(kit, start + s * q // 4, q // 8, SNARE, v(115))
            piece.note(kit, start + 15 * q // 4, q // 8, SNARE, v(50))
        elif style == "trap":
            # Half-time: the snare on the third beat only, hats in sixteenths
            # with a triplet roll at the end of every other bar.
            for s in range(16):
                if bar % 2 == 1 and s >= 14:
                    continue
                piece.note(kit, start + s * q // 4, q // 8, CLOSED_HAT, v(65 if s % 2 else 80))
            if bar % 2 == 1:
                for t in range(6):
                    piece.note(kit, start + 14 * q // 4 + t * q // 6, q // 12, CLOSED_HAT, v(60))
            for s in (0, 3, 7 if bar % 2 else 10):
                piece.note(kit, start + s * q // 4, q // 8, KICK, v(115))
            piece.note(kit, start + 2 * q, q // 4, SNARE, v(118))
            piece.note(kit, start + 2 * q, q // 4, CLAP, v(90))
        elif style == "six-eight":
            # Eighth notes in groups of three; kick on 1, snare on 4.
            for e in range(6):
                piece.note(kit, start + e * q // 2, q // 8, CLOSED_HAT, v(80 if e in (0, 3) else 55))
            piece.note(kit, start, q // 4, KICK, v(105))
            piece.note(kit, start + 3 * q // 2, q // 4, SNARE, v(100))
        elif style == "fast":
            for b in range(4):
                piece.note(kit, start + b * q, q // 4, KICK if b in (0, 2) else SNARE, v(110))
                piece.note(kit, start + b * q, q // 4, CRASH if b == 0 and bar % 4 == 0 else CLOSED_HAT, v(75))
        elif style == "ballad":
            for b in range(4):
                piece.note(kit, start + b * q, q // 4, KICK if b == 0 else (SNARE if b == 2 else RIDE), v(70 if b != 2 else 80))
                piece.note(kit, start + b * q + q // 2, q // 4, RIDE, v(50))
        else:
            raise ValueError(style)


def _harmony(piece, key, progression, bars, beats_per_bar, pattern, rng, programs):
    """Chords, bass and a melody over a progression of scale degrees, one per bar."""
    root = PITCHES[key.split()[0]]
    scale = MAJOR if key.endswith("major") else MINOR
    keys, bass, lead = (piece.part(p) for p in programs)
    q = PPQ
    bar_ticks = beats_per_bar * q
    for bar in range(bars):
        degree = progression[bar % len(progression)]
        start = bar * bar_ticks
        chord = _chord(root, scale, degree, 48)
        low = 36 + (root + scale[degree]) % 12
        if pattern == "block":
            for b in range(beats_per_bar):
                for n in chord:
                    piece.note(keys, start + b * q, q * 0.9, n, 62 if b else 75)
            piece.note(bass, start, bar_ticks // 2, low, 95)
            piece.note(bass, start + bar_ticks // 2, bar_ticks // 2, low + (7 if rng.random() < 0.5 else 0), 85)
        elif pattern == "arpeggio":
            steps = [chord[0], chord[1], chord[2], chord[1] + 12, chord[2], chord[1]]
            eighths = beats_per_bar * 2
            for e in range(eighths):
                piece.note(keys, start + e * q // 2, q // 2, steps[e % len(steps)], 78 if e % 3 == 0 else 60)
            piece.note(bass, start, bar_ticks // 2, low, 95)
            piece.note(bass, start + bar_ticks // 2, bar_ticks // 2, low + 7, 80)
        elif pattern == "pad":
            for n in chord:
                piece.note(keys, start, bar_ticks, n + 12, 60)
            piece.note(bass, start, bar_ticks * 3 // 4, low - 12 if low - 12 >= 24 else low, 105)
            piece.note(bass, start + bar_ticks * 3 // 4, bar_ticks // 4, low, 90)
        else:
            raise ValueError(pattern)
        # A melody on chord and scale notes, mostly on the beats.
        t = start
        while t < start + bar_ticks:
            length = rng.choice([q, q, q // 2, 2 * q]) if pattern != "arpeggio" else rng.choice([3 * q // 2, q // 2, q])
            length = min(length, start + bar_ticks - t)
            pick = rng.choice(chord) + 12 if rng.random() < 0.6 else 60 + root + rng.choice(scale)
            piece.note(lead, t, length * 0.95, min(pick, 96), 88)
            t += length


def pieces():
    """The written pieces: (id, truth bpm, key or '', metre, seconds, kind, SMF bytes)."""
    out = []
    slow = [(60, "C major", [0, 4, 5, 3]), (64, "A minor", [0, 5, 2, 6]), (70, "G major", [0, 3, 4, 0]),
            (76, "F# minor", [0, 3, 4, 0]), (84, "Eb major", [0, 5, 3, 4]), (90, "D major", [0, 3, 0, 4])]
    for n, (bpm, key, prog) in enumerate(slow):
        rng = random.Random(100 + n)
        piece = _Piece(bpm)
        bars = int(32 * bpm / 240) + 1
        _harmony(piece, key, prog, bars, 4, "block" if n % 2 else "arpeggio", rng, (0, 32, 73))
        if n % 2 == 0:
            _drums(piece, "ballad", bars, 4, rng)
        out.append((f"gen-slow-{bpm}", bpm, key, "4/4", 30.0, "tonal", piece.bytes()))
    compound = [(50, "Bb major", [0, 3, 4, 0]), (58, "E minor", [0, 3, 6, 4]), (66, "F major", [0, 4, 3, 4]),
                (72, "C minor", [0, 5, 3, 4])]
    for n, (bpm, key, prog) in enumerate(compound):
        rng = random.Random(200 + n)
        piece = _Piece(bpm * 1.5, 6, 8)
        bars = int(30 * bpm / 120) + 1
        _harmony(piece, key, prog, bars, 3, "arpeggio", rng, (0, 32, 71))
        if n % 2:
            _drums(piece, "six-eight", bars, 3, rng)
        out.append((f"gen-six-eight-{bpm}", bpm, key, "6/8", 30.0, "tonal", piece.bytes()))
    fast = [(172, "F minor", "dnb", "pad"), (174, "A minor", "dnb", "pad"), (176, "D minor", "dnb", "pad"),
            (180, "E major", "fast", "block"), (190, "D major", "fast", "block"), (200, "A major", "fast", "block")]
    for n, (bpm, key, style, pattern) in enumerate(fast):
        rng = random.Random(300 + n)
        piece = _Piece(bpm)
        bars = int(30 * bpm / 240) + 1
        _harmony(piece, key, [0, 5, 3, 4] if key.endswith("minor") else [0, 4, 5, 3], bars, 4, pattern, rng,
                 (89 if pattern == "pad" else 0, 38, 81))
        _drums(piece, style, bars, 4, rng)
        out.append((f"gen-{style}-{bpm}", bpm, key, "4/4", 30.0, "tonal", piece.bytes()))
    for n, key in enumerate(["C minor", "G minor", "Eb minor"]):
        rng = random.Random(400 + n)
        piece = _Piece(140)
        bars = int(30 * 140 / 240) + 1
        _harmony(piece, key, [0, 5, 3, 4], bars, 4, "pad", rng, (11, 38, 88))
        _drums(piece, "trap", bars, 4, rng)
        out.append((f"gen-trap-140-{n + 1}", 140, key, "4/4", 30.0, "tonal", piece.bytes()))
    grooves = [("rock", 100), ("rock", 124), ("house", 124), ("funk", 96), ("shuffle", 90), ("dnb", 174),
               ("trap", 140), ("six-eight", 66), ("fast", 190)]
    for n, (style, bpm) in enumerate(grooves):
        rng = random.Random(500 + n)
        beats = 3 if style == "six-eight" else 4
        piece = _Piece(bpm * 1.5 if style == "six-eight" else bpm, 6 if beats == 3 else 4, 8 if beats == 3 else 4)
        bars = int(30 * bpm / (60 * (1 if beats == 3 else 4))) + 1
        _drums(piece, style, bars, beats, rng)
        out.append((f"gen-drums-{style}-{bpm}", bpm, "", "6/8" if beats == 3 else "4/4", 30.0, "drums", piece.bytes()))
    return out
