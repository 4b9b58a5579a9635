/*
 * Computes tempo, key and first beat in plain steps, as the figures the standard method is
 * compared with. Overlapping frames go through a Fourier transform; rises in level form an onset
 * envelope and spectral peaks add up to pitch class weights. The weights give the key, then the
 * envelope's autocorrelation gives the tempo, and the tempo's period gives the beat offset.
 * Reordering floating-point operations can change the last bits of the results.
 */
#include "reference.h"

#include "analysis/log1p.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

namespace kluva::analysis::reference {

namespace {

double const PI = std::numbers::pi;

// Rates tempo b by the autocorrelation at one to four beat periods, weighted towards 120 BPM. b
// must be at least 60: four periods are then at most 172.3 frames, so the interpolation reads no
// further than a[173] of the 175 lags.
double score(std::vector<double> const& a, double b)
{
    double const frames = 22050.0 / 512.0 * 60.0;
    double const period = frames / b;
    auto at = [&](double x) {
        auto i = static_cast<std::size_t>(std::floor(x));
        return a[i] + (x - std::floor(x)) * (a[i + 1] - a[i]);
    };
    double const z = std::log(b / 120) / 0.65;
    double const p = std::exp(-(z * z) / 2);
    return p * (at(period) + 0.55 * at(2 * period) + 0.3 * at(3 * period) + 0.15 * at(4 * period));
}

}

Analysis audio(std::span<float const> interleaved, unsigned channels)
{
    std::size_t const n = 2048;
    std::vector<double> window(n);
    for (std::size_t i = 0; i < n; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / static_cast<double>(n));
    // (sin, cos) pairs of e^(−2πi·m/N).
    std::vector<std::pair<double, double>> twiddle(n / 2);
    for (std::size_t m = 0; m < n / 2; ++m) {
        double const angle = -2.0 * PI * static_cast<double>(m) / static_cast<double>(n);
        twiddle[m] = { std::sin(angle), std::cos(angle) };
    }

    // An incomplete last stereo frame is dropped by the division. channels must be 1 or 2, since
    // anything but 1 is read as pairs.
    std::size_t const samples = interleaved.size() / channels;
    std::vector<double> buffer(n, 0.0), re(n), im(n), magnitude(n / 2), previous(n / 2, 0.0);
    std::vector<double> envelope;
    std::array<double, 12> key_sum {};
    std::size_t next = 0;
    while (true) {
        // Each frame keeps the last 1536 samples and appends 512 new ones. The first frame
        // therefore starts with 1536 zeros.
        for (std::size_t i = 0; i < n - 512; ++i)
            buffer[i] = buffer[i + 512];
        std::size_t read = 0;
        for (std::size_t i = 0; i < 512; ++i) {
            if (next < samples) {
                buffer[n - 512 + i] = channels == 1
                    ? static_cast<double>(interleaved[next])
                    : (static_cast<double>(interleaved[2 * next]) + static_cast<double>(interleaved[2 * next + 1])) * 0.5;
                ++next;
                ++read;
            } else {
                buffer[n - 512 + i] = 0;
            }
        }
        // A partly filled hop is padded with zeros and still analysed, so 513 samples give two
        // frames.
        if (read == 0)
            break;

        for (std::size_t i = 0; i < n; ++i) {
            re[i] = buffer[i] * window[i];
            im[i] = 0;
        }
        // Puts the input in bit-reversed order, as the in-place transform needs; index 1 trades
        // places with 1024. Testing i < j keeps a pair from being swapped back.
        for (std::size_t i = 1, j = 0; i < n; ++i) {
            std::size_t bit = n >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j ^= bit;
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
        }
        for (std::size_t span = 2; span <= n; span *= 2) {
            std::size_t const half = span / 2;
            std::size_t const step = n / span;
            for (std::size_t start = 0; start < n; start += span) {
                for (std::size_t k = 0; k < half; ++k) {
                    auto [ws, wc] = twiddle[k * step];
                    std::size_t const j = start + k;
                    double const tr = re[j + half] * wc - im[j + half] * ws;
                    double const ti = re[j + half] * ws + im[j + half] * wc;
                    // The upper half is written first, because it needs re[j] and im[j] before
                    // they change.
                    re[j + half] = re[j] - tr;
                    im[j + half] = im[j] - ti;
                    re[j] = re[j] + tr;
                    im[j] = im[j] + ti;
                }
            }
        }

        double onset = 0;
        for (std::size_t k = 1; k < n / 2; ++k) {
            magnitude[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
            double const level = detail::log1p(magnitude[k]);
            // Falling levels add nothing. previous starts at zero, so the first frame counts its
            // whole level as a rise.
            onset += std::max(level - previous[k], 0.0);
            previous[k] = level;
        }
        envelope.push_back(onset);

        std::array<double, 12> pitch {};
        for (std::size_t k = 6; k <= 195; ++k) {
            double const g = magnitude[k], h = magnitude[k - 1], l = magnitude[k + 1];
            if (g >= 0.000001 && g > h && g > l) {
                // Fits a parabola through the three bins. A strict peak makes the divisor
                // negative, never zero: h = 1, g = 3, l = 2 gives d ≈ 0.17, towards the larger
                // neighbour.
                double const d = 0.5 * (h - l) / (h - 2 * g + l);
                double const f = (static_cast<double>(k) + d) * 22050 / 2048;
                double const note = std::round(12 * std::log2(f / 440) + 69);
                if (note >= 36 && note <= 96)
                    pitch[static_cast<int>(note) % 12] += g;
            }
        }
        double total = 0;
        for (double v : pitch)
            total += v;
        // Dividing by the total gives each frame equal say however loud it is, and near-silent
        // frames are left out.
        if (total > 0.01)
            for (int i = 0; i < 12; ++i)
                key_sum[i] += pitch[i] / total;
    }

    Analysis result;
    if (auto found = key(key_sum)) {
        result.key = found->text;
        result.key_confidence = found->confidence;
    }
    std::size_t const m = envelope.size();
    // 86 frames are about two seconds. The key is already set, so a shorter sound can still report
    // one.
    if (m < 86)
        return result;
    double mean = 0;
    for (double e : envelope)
        mean += e;
    mean /= static_cast<double>(m);
    std::vector<double> r(m);
    double energy = 0;
    for (std::size_t i = 0; i < m; ++i) {
        r[i] = std::max(envelope[i] - mean, 0.0);
        energy += r[i] * r[i];
    }
    // A flat envelope has almost no energy, and the autocorrelation below divides by it.
    if (energy < 0.00000001)
        return result;
    std::vector<double> a(175);
    for (std::size_t lag = 0; lag < 175; ++lag) {
        double s = 0;
        for (std::size_t i = 0; i + lag < m; ++i)
            s += r[i] * r[i + lag];
        a[lag] = s / energy;
    }

    double b0 = 60;
    double best = score(a, 60);
    double sum = 0;
    for (int b = 60; b <= 180; ++b) {
        double const s = score(a, b);
        sum += s;
        // On a tie the later, faster tempo wins.
        if (std::strong_order(best, s) <= 0) {
            best = s;
            b0 = b;
        }
    }
    // Half needs b0 of at least 120 and double at most 90, so no more than one of them applies;
    // 100 has neither.
    double c = b0;
    if (b0 / 2 >= 60 && b0 / 2 <= 180 && score(a, b0 / 2) > score(a, b0))
        c = b0 / 2;
    if (2 * b0 >= 60 && 2 * b0 <= 180 && score(a, 2 * b0) > score(a, c))
        c = 2 * b0;
    // Both neighbours must lie within 60 to 180, which keeps score inside its lags. The shift is
    // at most 1 BPM.
    if (c >= 61 && c <= 179) {
        double const sm = score(a, c - 1), s0 = score(a, c), sp = score(a, c + 1);
        double const d = sm - 2 * s0 + sp;
        if (d < -0.000000001)
            c += std::clamp(0.5 * (sm - sp) / d, -1.0, 1.0);
    }
    double const confidence = std::clamp(0.5 * (score(a, c) - sum / 121), 0.0, 1.0);
    if (confidence < 0.08)
        return result;
    result.bpm = c;
    result.bpm_confidence = confidence;

    double const period = 2583.984375 / c;
    std::size_t k0 = 0;
    // r already has the mean taken off, so this finds the first envelope value above twice the
    // mean. With none, k0 stays 0.
    for (std::size_t k = 0; k < m; ++k)
        if (r[k] > mean) {
            k0 = k;
            break;
        }
    // Each frame becomes an arrow at its phase within the beat. Onsets at one phase add up, while
    // scattered ones cancel and leave the offset unset. 516 frames are about 12 seconds.
    double cs = 0, sn = 0, weight = 0;
    for (std::size_t j = k0; j < std::min(k0 + 516, m); ++j) {
        cs += r[j] * std::cos(2 * PI * static_cast<double>(j) / period);
        sn += r[j] * std::sin(2 * PI * static_cast<double>(j) / period);
        weight += r[j];
    }
    if (std::sqrt(cs * cs + sn * sn) <= 0.1 * weight)
        return result;
    double phi = std::atan2(sn, cs) / (2 * PI);
    // Within half a frame of zero counts as zero; otherwise a slightly negative phase would wrap
    // to nearly a whole beat.
    if (period * std::abs(phi) < 0.5) {
        result.beat_offset_seconds = 0.0;
        return result;
    }
    phi = phi - std::trunc(phi);
    if (phi < 0)
        phi += 1;
    // At 120 BPM a phase of -0.25 has become 0.75, which gives 21.53 * 0.75 / 43.07 ≈ 0.375 s.
    result.beat_offset_seconds = period * phi / 43.06640625;
    return result;
}

}
