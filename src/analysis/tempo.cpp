// Tempo and beat offset of the standard method, from the onset envelope:
// its autocorrelation weighted by a prior around 120 BPM, the octave checks,
// a parabolic refinement, and the phase of the first beats.
#include "analysis/frames.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>

namespace kluva::analysis::detail {

namespace {

// Divided by a tempo this gives the beat period in frames: 120 BPM is about 21.53 frames.
constexpr double FRAMES_PER_MINUTE = 2583.984375; // 60 × 22050 / 512
constexpr double FRAMES_PER_SECOND = 43.06640625; // 22050 / 512

constexpr std::size_t MINIMUM_FRAMES = 86;
constexpr double ENERGY_FLOOR = 0.00000001;
constexpr std::size_t LAGS = 175;
constexpr int SLOWEST_BPM = 60;
constexpr int FASTEST_BPM = 180;
constexpr double CURVATURE_FLOOR = -0.000000001;
constexpr double CONFIDENCE_FLOOR = 0.08;
constexpr std::size_t PHASE_WINDOW = 516;
constexpr double WEAK_PHASE = 0.1;

// A total order gives every pair of doubles an answer, NaN included, so the scan for the best
// score stays well defined.
std::strong_ordering total(double a, double b) { return std::strong_order(a, b); }

// Borrows the autocorrelation, which must hold LAGS values and outlive this object.
class Tempo {
public:
    explicit Tempo(double const* autocorrelation) : a_(autocorrelation) {}

    // The prior-weighted autocorrelation at the beat period of `bpm` and
    // three of its multiples.
    double score(double bpm) const
    {
        double const period = FRAMES_PER_MINUTE / bpm;
        // Distance from 120 BPM is measured as a ratio, so half and double tempo are penalised
        // alike: 60 BPM gives z of about -1.07 and a prior of about 0.57.
        double const z = std::log(bpm / 120) / 0.65;
        double const prior = std::exp(-(z * z) / 2);
        return prior * (at(period) + 0.55 * at(2 * period) + 0.3 * at(3 * period) + 0.15 * at(4 * period));
    }

private:
    double at(double lag) const
    {
        double const whole = std::floor(lag);
        auto const i = static_cast<std::size_t>(whole);
        // Four beats at 60 BPM end near lag 172, so every tempo searched
        // stays inside the table; this only guards the table's end.
        if (i + 1 >= LAGS)
            return a_[LAGS - 1];
        // Beat periods are rarely whole frames, so neighbouring lags are blended: lag 21.53 takes
        // 47% of a_[21] and 53% of a_[22].
        return a_[i] + (lag - whole) * (a_[i + 1] - a_[i]);
    }

    double const* a_;
};

}

// Leaves the result untouched when there is no pulse or the confidence is too low. The envelope is
// changed in place by pulse(), and beat_offset() relies on that.
void measure_tempo(std::vector<double>& envelope, Analysis& result)
{
    auto const found = pulse(envelope, LAGS);
    if (!found)
        return;
    double const mean = found->mean;
    Tempo const tempo(found->autocorrelation.data());
    double scores[FASTEST_BPM - SLOWEST_BPM + 1];
    int best = SLOWEST_BPM;
    for (int bpm = SLOWEST_BPM; bpm <= FASTEST_BPM; ++bpm) {
        scores[bpm - SLOWEST_BPM] = tempo.score(bpm);
        // Ties go to the faster tempo: a later candidate wins unless the best
        // so far is strictly greater.
        if (!(total(scores[best - SLOWEST_BPM], scores[bpm - SLOWEST_BPM]) > 0))
            best = bpm;
    }

    double const b0 = best;
    double const best_score = scores[best - SLOWEST_BPM];
    double choice = b0;
    double choice_score = best_score;
    auto inside = [](double bpm) { return bpm >= SLOWEST_BPM && bpm <= FASTEST_BPM; };
    // Half of an odd tempo, such as 62.5 for 125, was not scored by the whole-number scan. Halving
    // needs a best of at least 120 and doubling one of at most 90, so at most one of the two
    // checks runs.
    if (inside(b0 / 2)) {
        double const s = tempo.score(b0 / 2);
        if (s > best_score) {
            choice = b0 / 2;
            choice_score = s;
        }
    }
    if (inside(2 * b0)) {
        double const s = tempo.score(2 * b0);
        if (s > choice_score)
            choice = 2 * b0;
    }
    if (choice >= SLOWEST_BPM + 1 && choice <= FASTEST_BPM - 1) {
        double const below = tempo.score(choice - 1);
        double const here = tempo.score(choice);
        double const above = tempo.score(choice + 1);
        double const curvature = below - 2 * here + above;
        // Only a clearly downward curve has a peak to move to, and the test also keeps the divisor
        // away from zero. Scores of 0.8, 1.0 and 0.9 give a curvature of -0.3 and a shift of about
        // +0.17 BPM.
        if (curvature < CURVATURE_FLOOR)
            choice += std::clamp(0.5 * (below - above) / curvature, -1.0, 1.0);
    }

    double score_sum = 0;
    for (double s : scores)
        score_sum += s;
    double const mean_score = score_sum / (FASTEST_BPM - SLOWEST_BPM + 1);
    // The four weights add up to 2 and the autocorrelation does not exceed 1, so halving the lead
    // over the mean score brings it onto a 0..1 scale.
    double const confidence = std::clamp(0.5 * (tempo.score(choice) - mean_score), 0.0, 1.0);
    if (confidence < CONFIDENCE_FLOOR)
        return;
    result.bpm = choice;
    result.bpm_confidence = confidence;

    result.beat_offset_seconds = beat_offset(envelope, mean, choice);
}

// A short envelope is returned unchanged, but a quiet one has already been rectified when nothing
// is returned.
std::optional<Pulse> pulse(std::vector<double>& envelope, std::size_t lags)
{
    std::size_t const count = envelope.size();
    if (count < MINIMUM_FRAMES)
        return std::nullopt;
    double sum = 0;
    for (double e : envelope)
        sum += e;
    Pulse found;
    found.mean = sum / static_cast<double>(count);
    double energy = 0;
    for (double& e : envelope) {
        e = std::max(e - found.mean, 0.0);
        energy += e * e;
    }
    // Must come before the division by energy below, which for silence would be zero by zero.
    if (energy < ENERGY_FLOOR)
        return std::nullopt;
    found.autocorrelation.resize(lags);
    double const* r = envelope.data();
    for (std::size_t lag = 0; lag < lags; ++lag) {
        double s = 0;
        // Lags at or beyond the envelope's length add nothing and stay 0; lag 0 comes out as 1.
        for (std::size_t i = 0; i + lag < count; ++i)
            s += r[i] * r[i + lag];
        found.autocorrelation[lag] = s / energy;
    }
    return found;
}

// Wraps the frames round a circle, one turn per beat, and sums them as vectors weighted by onset
// strength; the direction of the sum is the beat's phase.
std::optional<double> beat_offset(std::span<double const> rectified, double mean, double bpm)
{
    double const period = FRAMES_PER_MINUTE / bpm;
    double const* r = rectified.data();
    std::size_t const count = rectified.size();
    std::size_t first = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (r[k] > mean) {
            first = k;
            break;
        }
    std::size_t const end = std::min(first + PHASE_WINDOW, count);
    double c = 0, s = 0, total_weight = 0;
    // Angles count from frame 0, not from `first`, so the phase is relative to the start of the
    // sound.
    for (std::size_t j = first; j < end; ++j) {
        double const angle = 2 * std::numbers::pi * static_cast<double>(j) / period;
        c += r[j] * std::cos(angle);
        s += r[j] * std::sin(angle);
        total_weight += r[j];
    }
    // The ratio of the sum's length to the total weight shows how well the onsets line up. Using
    // <= also rejects a window of zero weight.
    if (std::sqrt(c * c + s * s) <= WEAK_PHASE * total_weight)
        return std::nullopt;
    double phase = std::atan2(s, c) / (2 * std::numbers::pi);
    // A phase within half a frame of zero is the start itself, not a beat
    // period later.
    if (period * std::abs(phase) < 0.5) {
        return 0.0;
    }
    phase = phase - std::trunc(phase);
    // Moves a negative phase to the next beat: at 120 BPM, -0.25 becomes 0.75 of a beat, or 0.375
    // s.
    if (phase < 0)
        phase += 1;
    return period * phase / FRAMES_PER_SECOND;
}

}
