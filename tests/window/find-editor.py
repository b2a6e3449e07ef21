"""Finds the editor in a screenshot (binary PPM) by its colours and checks its size.

The editor's panel is grey 0xBBBBBB, framed by a one-pixel line of 10 % ink (0x222222) on every
edge. The bounding box of the panel grey, grown by the frame, must be the expected size, and the
frame must be there on all four edges."""
import sys

path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

with open(path, "rb") as f:
    data = f.read()

# P6 header: magic, width, height, maxval, then RGB bytes.
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    if data[pos:pos + 1] == b"#":
        pos = data.index(b"\n", pos)
        continue
    end = pos
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[pos:end])
    pos = end
assert fields[0] == b"P6" and fields[3] == b"255", "expected an 8-bit binary PPM"
width, height, pixels = int(fields[1]), int(fields[2]), data[pos + 1:]

def rgb(x, y):
    i = 3 * (y * width + x)
    return pixels[i], pixels[i + 1], pixels[i + 2]

def near(c, target, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(c, target))

panel = (0xBB, 0xBB, 0xBB)
frame = tuple(round(0xBB + (0x22 - 0xBB) * 0x1A / 255) for _ in range(3))

xs, ys = [], []
for y in range(height):
    for x in range(width):
        if rgb(x, y) == panel:
            xs.append(x)
            ys.append(y)

if not xs:
    sys.exit("find-editor: no editor panel in the window")

left, top, right, bottom = min(xs) - 1, min(ys) - 1, max(xs) + 1, max(ys) + 1
w, h = right - left + 1, bottom - top + 1
print(f"find-editor: editor at ({left}, {top}), {w} x {h}, in a {width} x {height} window")

edges = [(x, top) for x in range(left, right + 1)] + [(x, bottom) for x in range(left, right + 1)] \
      + [(left, y) for y in range(top, bottom + 1)] + [(right, y) for y in range(top, bottom + 1)]
missing = [p for p in edges if not near(rgb(*p), frame, 3)]

if (w, h) != (want_w, want_h):
    sys.exit(f"find-editor: editor is {w} x {h}, expected {want_w} x {want_h}")
if missing:
    sys.exit(f"find-editor: frame missing at {len(missing)} edge pixels, first {missing[:3]}")
print("find-editor: ok")
