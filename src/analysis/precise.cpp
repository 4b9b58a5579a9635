// The precise analysis: decisions over the frames the standard analysis reads.
#include "analysis/precise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <numbers>
#include <string>

namespace kluva::analysis {

Result<Method> method(std::string_view name)
{
    if (name == "standard")
        return Method::Standard;
    if (name == "precise")
        return Method::Precise;
    return fail("Analysis must be standard or precise");
}

namespace detail {

namespace {

constexpr double FRAMES_PER_MINUTE = 2583.984375; // 60 × 22050 / 512
constexpr std::size_t MINIMUM_FRAMES = 86;
constexpr double ENERGY_FLOOR = 0.00000001;
constexpr std::size_t LAGS = 420;
constexpr double SLOWEST = 60;
constexpr double FASTEST = 180;
constexpr double COMB_FASTEST = 200;
constexpr double CONFIDENCE_FLOOR = 0.08;

constexpr int LOWEST_NOTE = 36;
constexpr int HIGHEST_NOTE = 96;
constexpr double KEY_FRAME_FLOOR = 0.01;

constexpr std::array<char const*, 12> PITCH_NAMES { "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B" };

// Linear interpolation in an autocorrelation table; past its end, nothing.
double at(std::vector<double> const& a, double lag)
{
    double const whole = std::floor(lag);
    auto const i = static_cast<std::size_t>(whole);
    if (i + 1 >= a.size())
        return 0;
    return a[i] + (lag - whole) * (a[i + 1] - a[i]);
}

// The standard analysis's score of a tempo: the beat and three multiples
// under its narrower prior. It judges which octave of the comb's best
// candidate to keep.
double octave_score(std::vector<double> const& a, double bpm, Tuning const& tuning)
{
    double const period = FRAMES_PER_MINUTE / bpm;
    double const z = std::log(bpm / tuning.octave_centre) / tuning.octave_width;
    return std::exp(-(z * z) / 2) * (at(a, period) + 0.55 * at(a, 2 * period) + 0.3 * at(a, 3 * period) + 0.15 * at(a, 4 * period));
}

class Comb {
public:
    Comb(std::vector<double> const& a, Tuning const& tuning) : a_(a), tuning_(tuning) {}

    // Mean autocorrelation at the beat period's multiples inside the table,
    // under a log-Gaussian prior on the tempo.
    double operator()(double bpm) const
    {
        double const period = FRAMES_PER_MINUTE / bpm;
        double sum = 0;
        int count = 0;
        for (int k = 1; k <= tuning_.comb_multiples; ++k) {
            double const lag = k * period;
            if (lag >= static_cast<double>(a_.size() - 1))
                break;
            sum += at(a_, lag);
            ++count;
        }
        if (count == 0)
            return 0;
        double const z = std::log(bpm / tuning_.prior_centre) / tuning_.prior_width;
        return std::exp(-(z * z) / 2) * sum / count;
    }

private:
    std::vector<double> const& a_;
    Tuning const& tuning_;
};

void measure_tempo(std::vector<double>& envelope, Tuning const& tuning, Analysis& result)
{
    std::size_t const count = envelope.size();
    if (count < MINIMUM_FRAMES)
        return;
    double sum = 0;
    for (double e : envelope)
        sum += e;
    double const mean = sum / static_cast<double>(count);
    double energy = 0;
    for (double& e : envelope) {
        e = std::max(e - mean, 0.0);
        energy += e * e;
    }
    if (energy < ENERGY_FLOOR)
        return;

    std::size_t const lags = std::min(LAGS, count);
    std::vector<double> a(lags);
    double const* r = envelope.data();
    for (std::size_t lag = 0; lag < lags; ++lag) {
        double s = 0;
        for (std::size_t i = 0; i + lag < count; ++i)
            s += r[i] * r[i + lag];
        a[lag] = s / energy;
    }

    Comb const comb(a, tuning);
    double best = SLOWEST;
    double best_score = -1;
    double comb_sum = 0;
    int comb_count = 0;
    for (double bpm = SLOWEST; bpm <= COMB_FASTEST; bpm += 0.5) {
        double const s = comb(bpm);
        comb_sum += s;
        ++comb_count;
        if (s > best_score) {
            best_score = s;
            best = bpm;
        }
    }

    // The comb finds the pulse; which octave of it is the beat is judged
    // by the narrower score.
    double choice = 0;
    double choice_score = -1;
    for (int c = 0; c < 15; ++c) {
        int const j = c % 5 - 2;
        double const ratio = c < 5 ? 1.0 : c < 10 ? 2.0 / 3.0 : 1.5;
        if (c >= 5 && tuning.triple_penalty == 0)
            break;
        double const candidate = best * std::exp2(j) * ratio;
        if (candidate < SLOWEST || candidate > FASTEST)
            continue;
        double const s = (c >= 5 ? tuning.triple_penalty : 1.0) * octave_score(a, candidate, tuning);
        if (s > choice_score) {
            choice_score = s;
            choice = candidate;
        }
    }
    if (choice == 0)
        return;
    if (choice - 0.5 >= SLOWEST && choice + 0.5 <= FASTEST) {
        double const below = comb(choice - 0.5);
        double const here = comb(choice);
        double const above = comb(choice + 0.5);
        double const curvature = below - 2 * here + above;
        if (curvature < -1e-12)
            choice += 0.5 * std::clamp(0.5 * (below - above) / curvature, -1.0, 1.0);
    }

    double const confidence = std::clamp(2 * (comb(choice) - comb_sum / comb_count) / std::max(a[0], 1e-12), 0.0, 1.0);
    if (confidence < CONFIDENCE_FLOOR)
        return;
    result.bpm = choice;
    result.bpm_confidence = confidence;
    result.beat_offset_seconds = beat_offset(envelope, mean, choice);
}

// Temperley's profiles, by scale degree from the tonic.
constexpr std::array<double, 12> MAJOR { 5, 2, 3.5, 2, 4.5, 4, 2, 4.5, 2, 3.5, 1.5, 4 };
constexpr std::array<double, 12> MINOR { 5, 2, 3.5, 4.5, 2, 4, 2, 4.5, 3.5, 2, 1.5, 4 };

// What a note's first four harmonics add to its pitch classes: the octaves
// fall on the note itself, the twelfth a fifth above.
std::array<double, 12> folded(std::array<double, 12> const& p)
{
    std::array<double, 12> out {};
    for (int k = 0; k < 12; ++k)
        out[k] = 1.816 * p[k] + 0.36 * p[(k + 5) % 12];
    return out;
}

double correlation(std::array<double, 12> const& x, std::array<double, 12> const& p, int tonic)
{
    double xm = 0, pm = 0;
    for (int k = 0; k < 12; ++k) {
        xm += x[k];
        pm += p[k];
    }
    xm /= 12;
    pm /= 12;
    double dot = 0, xx = 0, pp = 0;
    for (int k = 0; k < 12; ++k) {
        double const dx = x[k] - xm;
        double const dp = p[(k - tonic + 12) % 12] - pm;
        dot += dx * dp;
        xx += dx * dx;
        pp += dp * dp;
    }
    if (xx <= 0 || pp <= 0)
        return 0;
    return dot / std::sqrt(xx * pp);
}

// The sound's tuning: how far, in semitones (−0.5..0.5), its partials sit
// from equal temperament at A = 440 Hz, as the magnitude-weighted circular
// mean of their deviations.
double tuning_offset(std::vector<SpectralPeak> const& peaks)
{
    double c = 0, s = 0;
    for (auto const& p : peaks) {
        if (p.note < LOWEST_NOTE - 0.5 || p.note >= HIGHEST_NOTE + 0.5)
            continue;
        double const angle = 2 * std::numbers::pi * p.note;
        c += p.magnitude * std::cos(angle);
        s += p.magnitude * std::sin(angle);
    }
    if (c == 0 && s == 0)
        return 0;
    return std::atan2(s, c) / (2 * std::numbers::pi);
}

void measure_key(Features const& f, Tuning const& tuning, Analysis& result)
{
    double const offset = tuning.tune ? tuning_offset(f.peaks) : 0.0;
    std::array<double, 12> chroma {};
    std::array<double, 12> bass {};
    std::size_t begin = 0;
    for (std::size_t end : f.frame_end) {
        std::array<double, 12> frame {};
        std::array<double, 12> low {};
        for (std::size_t i = begin; i < end; ++i) {
            double const note = std::round(f.peaks[i].note - offset);
            if (note < LOWEST_NOTE || note > tuning.note_top)
                continue;
            auto const pc = static_cast<std::size_t>(note) % 12;
            double const g = tuning.power == 1 ? f.peaks[i].magnitude : std::pow(f.peaks[i].magnitude, tuning.power);
            frame[pc] += g;
            if (note <= tuning.bass_top)
                low[pc] += g;
        }
        begin = end;
        double total = 0;
        for (double v : frame)
            total += v;
        if (total <= KEY_FRAME_FLOOR)
            continue;
        double const w = tuning.frame_weight == 0 ? 1.0 : std::pow(total, tuning.frame_weight);
        for (std::size_t i = 0; i < 12; ++i) {
            chroma[i] += w * frame[i] / total;
            bass[i] += w * low[i] / total;
        }
    }

    // Like the standard analysis: a flat vector has no shape, and one pitch
    // class holding most of the sound is a single note (a click, a drone),
    // not a key.
    double sum = 0, largest = 0;
    for (double v : chroma) {
        sum += v;
        largest = std::max(largest, v);
    }
    double spread = 0;
    for (double v : chroma)
        spread += (v - sum / 12) * (v - sum / 12);
    if (sum <= 0 || std::sqrt(spread) < 0.00000001 || largest > 0.75 * sum)
        return;

    auto const major = folded(MAJOR);
    auto minor_profile = MINOR;
    minor_profile[10] = tuning.minor_b7;
    auto const minor = folded(minor_profile);
    struct Candidate {
        double score;
        int tonic;
        char const* mode;
    };
    std::array<Candidate, 24> candidates {};
    std::size_t n = 0;
    for (auto const& [profile, mode] : { std::pair { &major, "major" }, std::pair { &minor, "minor" } })
        for (int tonic = 0; tonic < 12; ++tonic) {
            double score = correlation(chroma, *profile, tonic);
            if (tuning.bass_weight > 0)
                score += tuning.bass_weight * correlation(bass, *profile, tonic);
            candidates[n++] = { score, tonic, mode };
        }
    std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        return std::strong_order(a.score, b.score) > 0;
    });
    double const weight = 1 + tuning.bass_weight;
    double const r1 = candidates[0].score / weight;
    double const r2 = candidates[1].score / weight;
    result.key = std::string(PITCH_NAMES[candidates[0].tonic]) + " " + candidates[0].mode;
    result.key_confidence = std::clamp(r1, 0.0, 1.0) * std::min(5 * (r1 - r2), 1.0);
}

}

Analysis decide(Features features, Tuning const& tuning)
{
    Analysis result;
    measure_key(features, tuning, result);
    measure_tempo(features.envelope, tuning, result);
    return result;
}

}

}
