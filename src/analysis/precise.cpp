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

// The figures below were chosen on a development set of 176 rendered MIDI
// excerpts (pop songs, game music, folk tunes) and on synthesised signals;
// bench/analysis-accuracy measures them.
constexpr double FRAMES_PER_MINUTE = 2583.984375; // 60 × 22050 / 512
constexpr std::size_t LAGS = 420;       // about 9.75 s: eight beats at 50 BPM
constexpr double SLOWEST = 60;          // the reported range
constexpr double FASTEST = 200;
constexpr double COMB_FASTEST = 210;    // the comb searches a little beyond it
constexpr double COMB_STEP = 0.5;
constexpr int COMB_MULTIPLES = 8;
constexpr double PRIOR_CENTRE = 100;
constexpr double PRIOR_WIDTH = 1.4;     // natural-log units: a weak preference
// Below this a slow candidate and its double are both in the range.
constexpr double DOUBLE_BELOW = 100.5;
// The double wins when the onsets per beat of the double exceed
// DENSITY_SLOPE · ln(slow / DENSITY_BASE): 1.2 at 60 BPM, 2.1 at 80 BPM.
constexpr double DENSITY_SLOPE = 3.2;
constexpr double DENSITY_BASE = 41;
// The slow tempo needs a component at its own rate of at least this share
// of the double's: some accent on every other pulse.
constexpr double GROUPING = 0.15;
// A double repeating at less than this share of the slow pulse is no beat.
constexpr double DOUBLE_SUPPORT = 0.6;
// The slow pulse's own component this many times the double's: the slow
// pulse is the beat.
constexpr double SLOW_ACCENT = 1.8;
// The most onsets per beat of the double that the density rule asks for.
constexpr double DENSITY_LIMIT = 1.45;
// How quickly the onset density's verdict grows sure of itself.
constexpr double DENSITY_SHARPNESS = 3;
// Tempo alternatives: the range people count in, how many, and how much a
// reading that only shares the pulse is worth next to the chosen one.
constexpr double SLOWEST_ALTERNATIVE = 40;
constexpr double FASTEST_ALTERNATIVE = 240;
constexpr std::size_t MAX_ALTERNATIVES = 3;
constexpr double OTHER_READING_SHARE = 0.5;
constexpr std::size_t PULSE_WINDOW = 256;
constexpr double CURVATURE_FLOOR = 0.000000001;
constexpr double CONFIDENCE_FLOOR = 0.08;

constexpr int LOWEST_NOTE = 36;
constexpr int HIGHEST_NOTE = 96;
constexpr double KEY_FRAME_FLOOR = 0.01;
// Pop and game music in minor keys use the natural seventh freely; the
// profile's rare subtonic (1.5) pulled such songs to the relative major.
constexpr double MINOR_SUBTONIC = 3;
// Below this agreement of the partials on one tuning a sound has no key.
constexpr double TONAL_AGREEMENT = 0.35;
constexpr std::size_t MAX_KEY_ALTERNATIVES = 3;
constexpr double KEY_ALTERNATIVE_FLOOR = 0.005;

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

// The mean autocorrelation at the first eight multiples of the beat period
// (those inside the table): a pulse that keeps returning bar after bar
// scores above one that merely echoes once.
double repetition(std::vector<double> const& a, double bpm)
{
    double const period = FRAMES_PER_MINUTE / bpm;
    double sum = 0;
    int count = 0;
    for (int k = 1; k <= COMB_MULTIPLES; ++k) {
        double const lag = k * period;
        if (lag >= static_cast<double>(a.size() - 1))
            break;
        sum += at(a, lag);
        ++count;
    }
    return count == 0 ? 0 : sum / count;
}

// The repetition under a broad log-Gaussian prior.
double comb(std::vector<double> const& a, double bpm)
{
    double const z = std::log(bpm / PRIOR_CENTRE) / PRIOR_WIDTH;
    return std::exp(-(z * z) / 2) * repetition(a, bpm);
}

// How strongly the envelope repeats at the period of `bpm`: the magnitude of
// its Fourier component at that rate, taken over windows of a few seconds (so
// a slightly wrong tempo or a drifting performance still adds up) and summed.
double pulse_strength(std::vector<double> const& r, double bpm)
{
    double const step = 2 * std::numbers::pi * bpm / FRAMES_PER_MINUTE;
    double total = 0;
    for (std::size_t start = 0; start < r.size(); start += PULSE_WINDOW) {
        std::size_t const end = std::min(start + PULSE_WINDOW, r.size());
        double c = 0, s = 0;
        for (std::size_t j = start; j < end; ++j) {
            c += r[j] * std::cos(step * static_cast<double>(j));
            s += r[j] * std::sin(step * static_cast<double>(j));
        }
        total += std::sqrt(c * c + s * s);
    }
    return total;
}

// Onset peaks per minute: local maxima of the rectified envelope.
double onset_rate(std::vector<double> const& r)
{
    std::size_t onsets = 0;
    for (std::size_t i = 1; i + 1 < r.size(); ++i)
        if (r[i] > 0 && r[i] > r[i - 1] && r[i] >= r[i + 1])
            ++onsets;
    return static_cast<double>(onsets) * FRAMES_PER_MINUTE / static_cast<double>(r.size());
}

// Between a slow pulse and its double, both plausible beats: how much more
// the evidence says "double" than "slow", in log units (0 = undecided).
double double_evidence(std::vector<double> const& a, std::vector<double> const& r, double slow)
{
    // A double that does not repeat on its own (the eighths of a 6/8 piece,
    // which fall in threes) is no beat.
    double const support = repetition(a, 2 * slow) / std::max(repetition(a, slow), 1e-12);
    if (support < DOUBLE_SUPPORT)
        return DENSITY_SHARPNESS * std::log(std::max(support, 1e-6) / DOUBLE_SUPPORT);
    // Nothing that marks every other pulse (a bare click track, a steady
    // four on the floor) makes the pulse itself the beat; an accent on every
    // other pulse far above the pulse itself makes the slow one the beat.
    double const grouping = pulse_strength(r, slow) / std::max(pulse_strength(r, 2 * slow), 1e-12);
    if (grouping <= GROUPING)
        return std::log(1 + GROUPING / std::max(grouping, 1e-6));
    if (grouping >= SLOW_ACCENT)
        return -std::log(grouping / SLOW_ACCENT) - DENSITY_SHARPNESS * 0.1;
    // Music with about as many onsets as the double has beats moves at the
    // double, the more of them needed the slower the pair (up to a limit:
    // fast music is not busier than a quaver line); sparser music moves at
    // the slow pulse.
    double const per_fast_beat = onset_rate(r) / (2 * slow);
    double const needed = std::min(DENSITY_SLOPE * std::log(slow / DENSITY_BASE), DENSITY_LIMIT);
    return DENSITY_SHARPNESS * std::log(per_fast_beat / needed);
}

struct Tempo {
    double bpm { 0 };
    double confidence { 0 };
    // The reading the octave decision weighed against the chosen one, and
    // how sure that decision was (0.5 = a coin toss, 1 = certain).
    std::optional<double> other_octave;
    double octave_certainty { 1 };
};

std::optional<Tempo> choose_tempo(std::vector<double> const& a, std::vector<double> const& envelope)
{
    double best = SLOWEST;
    double best_score = -1;
    double score_sum = 0;
    int scored = 0;
    for (double bpm = SLOWEST; bpm <= COMB_FASTEST; bpm += COMB_STEP) {
        double const s = comb(a, bpm);
        score_sum += s;
        ++scored;
        if (s > best_score) {
            best_score = s;
            best = bpm;
        }
    }

    // The comb finds the pulse; its octave inside the reported range is
    // either unique or a slow tempo and its double, which the onsets decide.
    Tempo tempo;
    double choice = best;
    while (choice > FASTEST)
        choice /= 2;
    double const slow = choice < DOUBLE_BELOW ? choice : choice / 2;
    if (slow >= SLOWEST && slow < DOUBLE_BELOW) {
        double const evidence = double_evidence(a, envelope, slow);
        choice = evidence > 0 ? 2 * slow : slow;
        tempo.other_octave = evidence > 0 ? slow : 2 * slow;
        tempo.octave_certainty = 1 / (1 + std::exp(-std::abs(evidence)));
    }
    if (choice - COMB_STEP >= SLOWEST && choice + COMB_STEP <= COMB_FASTEST) {
        double const below = comb(a, choice - COMB_STEP);
        double const here = comb(a, choice);
        double const above = comb(a, choice + COMB_STEP);
        double const curvature = below - 2 * here + above;
        if (curvature < -CURVATURE_FLOOR)
            choice += COMB_STEP * std::clamp(0.5 * (below - above) / curvature, -1.0, 1.0);
    }

    // How far the chosen pulse stands above the comb's average, as a share
    // of the envelope's energy (a[0] = 1).
    tempo.confidence = std::clamp(2 * (comb(a, choice) - score_sum / scored), 0.0, 1.0);
    if (tempo.confidence < CONFIDENCE_FLOOR)
        return std::nullopt;
    tempo.bpm = choice;
    if (tempo.other_octave)
        tempo.other_octave = *tempo.other_octave > choice ? 2 * choice : choice / 2;
    return tempo;
}

// The readings a musician might mean instead: the other octaves and the
// three-halves relations, within a range people count in. Each is scored by
// how well its pulse repeats next to the chosen one's; the octave the
// decision weighed comes with that decision's doubt, so an undecided octave
// is offered first.
std::vector<TempoAlternative> alternatives(std::vector<double> const& a, Tempo const& tempo)
{
    struct Reading {
        Relation relation;
        double factor;
    };
    constexpr Reading READINGS[] = {
        { Relation::Double, 2 }, { Relation::Half, 0.5 }, { Relation::ThreeHalves, 1.5 }, { Relation::TwoThirds, 2.0 / 3 },
    };
    double const here = std::max(comb(a, tempo.bpm), 1e-12);
    std::vector<TempoAlternative> out;
    for (auto const& reading : READINGS) {
        double const bpm = tempo.bpm * reading.factor;
        if (bpm < SLOWEST_ALTERNATIVE || bpm > FASTEST_ALTERNATIVE)
            continue;
        double const support = std::clamp(comb(a, bpm) / here, 0.0, 1.0);
        double confidence = tempo.confidence * support * OTHER_READING_SHARE;
        if (tempo.other_octave && std::abs(*tempo.other_octave - bpm) < 0.01 * bpm)
            confidence = std::max(confidence, tempo.confidence * 2 * (1 - tempo.octave_certainty));
        out.push_back({ bpm, reading.relation, confidence });
    }
    std::stable_sort(out.begin(), out.end(), [](TempoAlternative const& x, TempoAlternative const& y) {
        return x.confidence > y.confidence;
    });
    if (out.size() > MAX_ALTERNATIVES)
        out.resize(MAX_ALTERNATIVES);
    return out;
}

void measure_tempo(std::vector<double>& envelope, Analysis& result)
{
    result.tempo_alternatives.emplace();
    auto found = pulse(envelope, std::min(LAGS, envelope.size()));
    if (!found)
        return;
    auto const tempo = choose_tempo(found->autocorrelation, envelope);
    if (!tempo)
        return;
    result.bpm = tempo->bpm;
    result.bpm_confidence = tempo->confidence;
    result.beat_offset_seconds = beat_offset(envelope, found->mean, tempo->bpm);
    result.tempo_alternatives = alternatives(found->autocorrelation, *tempo);
}

// Temperley's profiles, by scale degree from the tonic.
constexpr std::array<double, 12> MAJOR { 5, 2, 3.5, 2, 4.5, 4, 2, 4.5, 2, 3.5, 1.5, 4 };
constexpr std::array<double, 12> MINOR { 5, 2, 3.5, 4.5, 2, 4, 2, 4.5, 3.5, 2, MINOR_SUBTONIC, 4 };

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

}

// The sound's tuning: how far, in semitones (−0.5..0.5), its partials sit
// from equal temperament at A = 440 Hz, as the magnitude-weighted circular
// mean of their deviations (gathered per cent first, so the trigonometry
// runs a hundred times, not once per peak); and how closely they agree on
// it, the length of that mean (1 when all agree, near 0 for noise, whose
// peaks fall anywhere between the notes).
Tuning tuning(std::vector<SpectralPeak> const& peaks)
{
    constexpr int CENTS = 100;
    std::array<double, CENTS> weight {};
    double total = 0;
    for (auto const& p : peaks) {
        if (p.note < LOWEST_NOTE - 0.5 || p.note >= HIGHEST_NOTE + 0.5)
            continue;
        double const deviation = p.note - std::round(p.note); // −0.5..0.5
        int const cent = std::clamp(static_cast<int>(std::floor((deviation + 0.5) * CENTS)), 0, CENTS - 1);
        weight[static_cast<std::size_t>(cent)] += p.magnitude;
        total += p.magnitude;
    }
    double c = 0, s = 0;
    for (int cent = 0; cent < CENTS; ++cent) {
        double const angle = 2 * std::numbers::pi * ((cent + 0.5) / CENTS - 0.5);
        c += weight[static_cast<std::size_t>(cent)] * std::cos(angle);
        s += weight[static_cast<std::size_t>(cent)] * std::sin(angle);
    }
    if (total <= 0 || (c == 0 && s == 0))
        return {};
    return { std::atan2(s, c) / (2 * std::numbers::pi), std::sqrt(c * c + s * s) / total };
}

namespace {

void measure_key(Features const& f, Analysis& result)
{
    // Notes are named after the sound's own tuning, so a band a quarter
    // tone off A = 440 Hz does not smear every note over two pitch classes.
    result.key_alternatives.emplace();
    Tuning const tuned = tuning(f.peaks);
    // Drums and noise have spectral peaks too, but scattered between the
    // notes; pitched instruments agree on one tuning.
    if (tuned.agreement < TONAL_AGREEMENT)
        return;
    double const offset = tuned.offset;
    std::array<double, 12> chroma {};
    std::size_t begin = 0;
    for (std::size_t end : f.frame_end) {
        std::array<double, 12> frame {};
        for (std::size_t i = begin; i < end; ++i) {
            double const note = std::round(f.peaks[i].note - offset);
            if (note < LOWEST_NOTE || note > HIGHEST_NOTE)
                continue;
            frame[static_cast<std::size_t>(note) % 12] += f.peaks[i].magnitude;
        }
        begin = end;
        double total = 0;
        for (double v : frame)
            total += v;
        if (total <= KEY_FRAME_FLOOR)
            continue;
        for (std::size_t i = 0; i < 12; ++i)
            chroma[i] += frame[i] / total;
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
    auto const minor = folded(MINOR);
    struct Candidate {
        double score;
        int tonic;
        char const* mode;
    };
    std::array<Candidate, 24> candidates {};
    std::size_t n = 0;
    for (auto const& [profile, mode] : { std::pair { &major, "major" }, std::pair { &minor, "minor" } })
        for (int tonic = 0; tonic < 12; ++tonic)
            candidates[n++] = { correlation(chroma, *profile, tonic), tonic, mode };
    std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        return std::strong_order(a.score, b.score) > 0;
    });
    double const r1 = candidates[0].score;
    double const r2 = candidates[1].score;
    auto const name = [](Candidate const& c) { return std::string(PITCH_NAMES[static_cast<std::size_t>(c.tonic)]) + " " + c.mode; };
    result.key = name(candidates[0]);
    result.key_confidence = std::clamp(r1, 0.0, 1.0) * std::min(5 * (r1 - r2), 1.0);
    // The runner-ups, each as sure as it came close to the winner.
    for (std::size_t i = 1; i < candidates.size() && result.key_alternatives->size() < MAX_KEY_ALTERNATIVES; ++i) {
        double const confidence = std::clamp(candidates[i].score, 0.0, 1.0) * std::max(0.0, 1 - 5 * (r1 - candidates[i].score));
        if (confidence < KEY_ALTERNATIVE_FLOOR)
            break;
        result.key_alternatives->push_back({ name(candidates[i]), confidence });
    }
}

}

Analysis decide(Features features)
{
    Analysis result;
    measure_key(features, result);
    measure_tempo(features.envelope, result);
    return result;
}

}

}
