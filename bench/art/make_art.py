#!/usr/bin/env python3
"""Writes the ANSI art corpus of bench_emu: files in the shapes art editors and
animators write (long runs of one glyph, a colour on every cell, cursor moves
over blank cells, many frames), each from a fixed seed so every run writes the
same bytes: python3 make_art.py FOLDER"""
import os
import random
import sys

ESC = "\x1b["
FULL, UPPER, LOWER, LIGHT, MEDIUM, DARK = 0xDB, 0xDF, 0xDC, 0xB0, 0xB1, 0xB2
LINES = [0xC4, 0xCD, 0xB3, 0xBA, 0xDA, 0xBF, 0xC0, 0xD9, 0xC9, 0xBB, 0xC8, 0xBC]


def sgr(rng, fg=None, bg=None):
    fg = rng.randrange(8) if fg is None else fg
    bg = rng.randrange(8) if bg is None else bg
    bold = rng.random() < 0.5
    return f"{ESC}{'1' if bold else '0'};{30 + fg};{40 + bg}m"


def logo(rng):
    """Block letters: long runs of full and half blocks, a colour per band,
    spaces skipped with cursor-forward, lines ended CR LF."""
    out = []
    for screen in range(6):
        out.append(f"{ESC}0m{ESC}2J")
        for row in range(24):
            out.append(sgr(rng, fg=(row // 3) % 8, bg=0))
            col = 0
            while col < 79:
                gap = rng.randrange(0, 6)
                if gap:
                    out.append(f"{ESC}{gap}C")
                    col += gap
                run = min(rng.randrange(3, 24), 79 - col)
                if run <= 0:
                    break
                glyph = rng.choice([FULL, FULL, FULL, UPPER, LOWER])
                out.append(chr(glyph) * run)
                col += run
            out.append("\r\n")
    return out


def every_cell(rng):
    """A colour on every cell: fg and bg change at each of the 80x24 cells,
    shading glyphs, rows filled to the edge so the cursor wraps."""
    out = []
    for frame in range(8):
        out.append(f"{ESC}H")
        for cell in range(80 * 24 - 1):
            out.append(sgr(rng))
            out.append(chr(rng.choice([LIGHT, MEDIUM, DARK, FULL, LOWER, UPPER])))
    return out


def sparse(rng):
    """Pictures drawn by placing the cursor: absolute positions, relative
    moves up, down and back, saved and restored cursor, short strokes."""
    out = [f"{ESC}2J"]
    for stroke in range(6000):
        r, c = rng.randrange(1, 25), rng.randrange(1, 80)
        out.append(f"{ESC}{r};{c}H")
        out.append(sgr(rng))
        n = rng.randrange(1, 8)
        out.append("".join(chr(rng.choice(LINES)) for _ in range(n)))
        move = rng.randrange(4)
        if move == 0:
            out.append(f"{ESC}s{ESC}{rng.randrange(1, 4)}B{chr(rng.choice(LINES))}{ESC}u")
        elif move == 1:
            out.append(f"{ESC}{rng.randrange(1, 4)}A{chr(FULL)}")
        elif move == 2:
            out.append(f"{ESC}{rng.randrange(1, 6)}D{chr(MEDIUM)}")
        if stroke % 500 == 499:
            out.append(f"{ESC}2J")
    return out


def animation(rng):
    """Many frames: each redraws a few rows of a moving band in place and
    changes a handful of cells, with the cursor homed at every frame."""
    out = [f"{ESC}2J"]
    for frame in range(600):
        out.append(f"{ESC}H")
        top = frame % 20
        for row in range(top, top + 3):
            out.append(f"{ESC}{row + 1};1H")
            out.append(sgr(rng, bg=frame % 8))
            out.append(chr(rng.choice([LIGHT, MEDIUM, DARK])) * 80)
        for _ in range(6):
            out.append(f"{ESC}{rng.randrange(1, 25)};{rng.randrange(1, 81)}H{sgr(rng)}*")
    return out


def gradient(rng):
    """Shaded scenery: a few SGR changes per row, long runs of the shades
    with blinking (bright) backgrounds, blank rows as bare CR LF, lines
    cleared to their end."""
    out = []
    for screen in range(10):
        out.append(f"{ESC}0m{ESC}2J{ESC}H")
        for row in range(24):
            if rng.random() < 0.15:
                out.append("\r\n")
                continue
            col = 0
            while col < 80:
                run = min(rng.randrange(4, 40), 80 - col)
                out.append(f"{ESC}0;{'5;' if rng.random() < 0.3 else ''}"
                           f"{30 + rng.randrange(8)};{40 + rng.randrange(8)}m")
                out.append(chr(rng.choice([LIGHT, MEDIUM, DARK, FULL])) * run)
                col += run
            if rng.random() < 0.3:
                out.append(f"{ESC}K")
            out.append("\r\n" if row < 23 else "")
    return out


def text_art(rng):
    """Letters and line drawing in boxes: frames of double and single lines,
    captions in colour, the rest plain text."""
    words = ["CALL", "THE", "BOARD", "NODE", "FILES", "DOORS", "ECHO", "MAIL", "WALL", "ONE"]
    out = []
    for screen in range(20):
        out.append(f"{ESC}0m{ESC}2J{ESC}H")
        out.append(sgr(rng, bg=1) + chr(0xC9) + chr(0xCD) * 78 + chr(0xBB))
        for row in range(2, 24):
            out.append(f"{ESC}{row};1H{sgr(rng, bg=1)}{chr(0xBA)}{ESC}0;37m")
            text = ""
            while len(text) < 70:
                text += rng.choice(words) + " "
            out.append(" " + text[:77] + f"{ESC}{row};80H{sgr(rng, bg=1)}{chr(0xBA)}")
        out.append(f"{ESC}24;1H" + sgr(rng, bg=1) + chr(0xC8) + chr(0xCD) * 78)
    return out


FILES = {
    "logo.ans": logo,
    "every_cell.ans": every_cell,
    "sparse.ans": sparse,
    "animation.ans": animation,
    "gradient.ans": gradient,
    "text_boxes.ans": text_art,
}

folder = sys.argv[1] if len(sys.argv) > 1 else "."
for seed, (name, make) in enumerate(sorted(FILES.items())):
    data = "".join(make(random.Random(seed + 1)))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode("latin-1"))
