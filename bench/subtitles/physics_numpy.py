#!/usr/bin/env python3
"""One timing-physics measurement written with numpy, for the benchmark's figure beside the C++ one.

Reads a window pair written by subtitles_bench (the spoken cues' spans and the transcribed window),
runs the same measurement `iterations` times and prints one JSON line: the mean milliseconds per
measurement and what it measured (lagS, r, anchorCueMs), so the two sides can be checked against each
other. `method` is "correlate" (np.correlate over every offset, as the platform's convolution does) or
"fft" (the same sums through numpy's FFT).

    physics_numpy.py PAIR.json ITERATIONS METHOD
"""
import json
import math
import sys
import time

import numpy as np


def round_away(x, decimals):
    scale = 10.0 ** decimals
    return math.copysign(math.floor(abs(x) * scale + 0.5), x) / scale


def binarize(v):
    if len(v) < 10:
        return v
    lo, hi = np.percentile(v, 20), np.percentile(v, 80)
    if hi - lo < 1e-6:
        return v
    return (v >= (lo + hi) / 2).astype(np.float64)


def cover(a, b, frames):
    a = np.maximum(a, 0)
    b = np.minimum(b, frames - 1)
    keep = a < b
    steps = np.zeros(frames + 1)
    np.add.at(steps, a[keep], 1)
    np.add.at(steps, b[keep] + 1, -1)
    return (np.cumsum(steps)[:frames] > 0).astype(np.float64)


def cue_mask(starts, ends, origin_s, frames, frame_ms, scale):
    a = (np.trunc(scale * starts).astype(np.int64) - 1000 * origin_s) // frame_ms
    b = (np.trunc(scale * ends).astype(np.int64) - 1000 * origin_s) // frame_ms
    return cover(a, b, frames)


def segment_mask(starts, ends, origin_s, frames, frame_ms):
    a = np.trunc((starts - origin_s) * 1000).astype(np.int64) // frame_ms
    b = np.trunc((ends - origin_s) * 1000).astype(np.int64) // frame_ms
    return cover(a, b, frames)


def rising_edges(v):
    above = v > 0
    if len(above) == 0:
        return 0
    return int(above[0]) + int(np.count_nonzero(above[1:] & ~above[:-1]))


def cross_correlate(a, b, max_lag):
    n = min(len(a), len(b))
    if n < 20:
        return 0, 0.0, 0.0
    a = a[:n] - a[:n].mean()
    b = b[:n] - b[:n].mean()
    ea, eb = float(a @ a), float(b @ b)
    if ea * eb <= 0:
        return 0, 0.0, 0.0
    reach = min(max_lag, n - 1)
    full = np.correlate(a, b, "full") / math.sqrt(ea * eb)
    r = full[n - 1 - reach:n + reach]
    best = int(np.argmax(r))
    return best - reach, float(r[best]), float(r[best] - np.median(r))


def pick_peak(scores, lags, prior):
    top = int(np.argmax(scores))
    highest = scores[top]
    if not highest > 0:
        return top
    candidates = np.nonzero(scores >= 0.92 * highest)[0]
    breaks = np.nonzero(np.diff(candidates) > 30)[0] + 1
    target = 0.0 if prior is None else prior
    chosen = None
    for cluster in np.split(candidates, breaks):
        rep = int(cluster[int(np.argmax(scores[cluster]))])
        if chosen is None:
            chosen = rep
            continue
        d, dc = abs(lags[rep] - target), abs(lags[chosen] - target)
        if d < dc or (d == dc and scores[rep] > scores[chosen]):
            chosen = rep
    return chosen


def template_match(templ, signal, base, prior, frame_ms, radius, method):
    m, n = len(templ), len(signal)
    if m < 20 or n < m:
        return 0.0, 0.0, 0.0
    per_second = 1000.0 / frame_ms
    centred = templ - templ.mean()
    et = float(centred @ centred)
    if et <= 0:
        return 0.0, 0.0, 0.0
    if method == "fft":
        size = 1 << (n + m - 1).bit_length()
        dots = np.fft.irfft(np.fft.rfft(signal, size) * np.conj(np.fft.rfft(centred, size)), size)[:n - m + 1]
    else:
        dots = np.correlate(signal, centred, "valid")
    sums = np.concatenate(([0.0], np.cumsum(signal)))
    squares = np.concatenate(([0.0], np.cumsum(signal * signal)))
    s = sums[m:] - sums[:-m]
    q = squares[m:] - squares[:-m]
    es = np.maximum(0.0, q - s * s / m)
    den = math.sqrt(et) * np.sqrt(es)
    r = np.divide(dots, den, out=np.zeros_like(dots), where=den > 0)
    lags = base - np.arange(len(r)) / per_second
    if prior is not None:
        keep = np.abs(lags - prior) <= radius
        if np.count_nonzero(keep) >= 3:
            r, lags = r[keep], lags[keep]
    k = pick_peak(r, lags, prior)
    return float(r[k]), float(lags[k]), float(r[k] - np.median(r))


def speech_track(w):
    n = w["durS"]
    fine = 10 * n + 1
    seg = np.array(w["segments"], dtype=np.float64).reshape(-1, 2)
    seg_mask = segment_mask(seg[:, 0], seg[:, 1], 0.0, n + 1, 1000)
    env_bin = binarize(np.array(w["env"], dtype=np.float64))
    if seg_mask.any() and len(env_bin) >= n - 2:
        lag, r, _ = cross_correlate(seg_mask, env_bin[:n + 1], 60)
        if r >= 0.4 and abs(lag) <= 6:
            return segment_mask(seg[:, 0], seg[:, 1], 0.0, fine, 100)
    env_fine = np.array(w["envFine"], dtype=np.float64)
    track = binarize(env_fine) if len(env_fine) else np.repeat(env_bin, 10)
    return track if len(track) >= fine - 20 else None


def measure(starts, ends, w, method):
    start = int(w["startS"])
    dur = w["durS"]
    pad = 60 if start < 0 else int(min(60 + 0.06 * start, 300))
    origin = start - pad
    frames = 10 * dur + 1 + 20 * pad
    track = speech_track(w)
    if track is None:
        return None
    track = track[:10 * dur + 1]
    if rising_edges(track) < 6:
        return None
    mid = start + dur / 2.0

    shots = []
    for sc in [round_away(0.94 + 0.01 * i, 4) for i in range(13)]:
        mask = cue_mask(starts, ends, origin, frames, 100, sc)
        if not mask.any():
            continue
        r, lag, margin = template_match(track, mask, pad, None, 100, 30, method)
        shots.append((r, lag, margin, sc))
    if not shots:
        return None
    highest = max(s[0] for s in shots)
    best = None
    for s in shots:
        if s[0] < highest - 0.02:
            continue
        if best is None or abs(s[3] - 1) < abs(best[3] - 1) or (abs(s[3] - 1) == abs(best[3] - 1) and s[0] > best[0]):
            best = s
    for delta in (-0.005, -0.0025, 0.0025, 0.005):
        sc = round_away(best[3] + delta, 5)
        mask = cue_mask(starts, ends, origin, frames, 100, sc)
        if not mask.any():
            continue
        r, lag, margin = template_match(track, mask, pad, best[1], 100, 5, method)
        if r > best[0]:
            best = (r, lag, margin, sc)
    r_best, lag_best, margin_best, sc_best = best

    onsets = np.array(w["onsets"], dtype=np.float64)
    acc = 0.0
    if len(onsets) >= 6:
        for tolerance in (1.5, 0.4):
            t = sc_best * starts / 1000.0 + lag_best + acc - start
            t = t[(t >= 0) & (t <= dur)]
            if len(t) == 0:
                break
            nearest = onsets[np.abs(onsets[None, :] - t[:, None]).argmin(axis=1)]
            shifts = (nearest - t)[np.abs(nearest - t) <= tolerance]
            if len(shifts) < 6:
                break
            acc += float(np.median(shifts))
    lag_f = lag_best + acc

    mask = cue_mask(starts, ends, origin, frames, 100, sc_best)
    k0 = min(max(0, int(round_away((pad - lag_best) * 10, 0))), len(mask))
    lines = rising_edges(mask[k0:k0 + len(track)])
    anchor = (mid - lag_f) / sc_best
    return {
        "usable": r_best >= 0.4 and margin_best >= 0.15 and lines >= 6,
        "lagS": round_away(mid - anchor, 2),
        "r": round_away(r_best, 3),
        "anchorCueMs": int(anchor * 1000),
    }


def main():
    path, iterations, method = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path) as f:
        pair = json.load(f)
    starts = np.array([c[0] for c in pair["cues"]], dtype=np.float64)
    ends = np.array([c[1] for c in pair["cues"]], dtype=np.float64)
    window = pair["window"]
    result = measure(starts, ends, window, method)
    began = time.perf_counter()
    for _ in range(iterations):
        result = measure(starts, ends, window, method)
    elapsed = (time.perf_counter() - began) / iterations
    print(json.dumps({"ms": elapsed * 1000, **(result or {})}))


if __name__ == "__main__":
    main()
