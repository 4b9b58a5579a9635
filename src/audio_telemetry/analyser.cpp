/*
 * Reduces a run of audio samples to frames of four floats: low-band level, strongest onset,
 * upper-to-mid balance and a silence flag. Samples are grouped into short blocks whose means feed
 * filters and envelope followers; the envelope values add up until a frame's worth of blocks has
 * passed, then one frame is written. Filter, envelope and silence state carries over between
 * frames, so blocks must arrive in playing order, with the finishing call last. The frames are
 * then packed into bytes.
 */
#include "audio_telemetry/telemetry.h"

#include "audio_telemetry/internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kluva::audio_telemetry {

namespace {

// The filters run on block means at about this rate.
constexpr double BLOCK_RATE_TARGET = 12000;
// No cutoff may come closer to the block rate's Nyquist limit than this.
constexpr double MAX_CUTOFF_SHARE = 0.45;
constexpr float TINY = 1e-24f; // keeps filter states out of subnormal numbers
constexpr float TRANSIENT_FLOOR = 0.0005f;
constexpr float TRANSIENT_SLOW_WEIGHT = 1.35f;
constexpr double LOUD_DB = -48;
constexpr double QUIET_DB = -52;
constexpr double SILENCE_AFTER_SECONDS = 0.18;
constexpr float MID_FLOOR = 0.000001f;

// Maps an amplitude to 0..1 over 42 dB: -48 dB gives 0 and -6 dB, about 0.5, gives 1. The 1e-9
// floor keeps the logarithm finite for zero.
float norm(float x)
{
    return std::clamp((20 * std::log10(std::max(x, 1e-9f)) + 48) / 42, 0.0f, 1.0f);
}

}

Analyser::Analyser(std::uint32_t rate)
{
    // 48000 Hz gives blocks of 4 samples; 44100 Hz also rounds to 4, for a block rate of 11025 Hz.
    // The filter and envelope helpers read block_rate_, so it must be set before they are called.
    decimation_ = static_cast<std::size_t>(std::max(1.0, std::round(rate / BLOCK_RATE_TARGET)));
    block_rate_ = static_cast<double>(rate) / static_cast<double>(decimation_);
    blocks_per_frame_ = block_rate_ / FRAMES_PER_SECOND;
    low_ = low_pass(120);
    high_ = high_pass(120);
    low2_ = low_pass(2400);
    mid_high_ = high_pass(600);
    upper_high_ = high_pass(1800);
    low_env_ = envelope(0.005, 0.090);
    mid_env_ = envelope(0.010, 0.180);
    upper_env_ = envelope(0.010, 0.180);
    fast_env_ = envelope(0.001, 0.120);
    slow_env_ = envelope(0.040, 0.120);
}

// Butterworth sections from the Audio EQ Cookbook, normalised by a0.
Analyser::Biquad Analyser::low_pass(double cutoff) const
{
    // At a block rate of 4000 Hz the limit is 1800 Hz, so a 2400 Hz cutoff is lowered to that.
    double const w = 2 * std::numbers::pi * std::min(cutoff, MAX_CUTOFF_SHARE * block_rate_) / block_rate_;
    double const alpha = std::sin(w) / std::numbers::sqrt2;
    double const c = std::cos(w);
    double const a0 = 1 + alpha;
    return Biquad { static_cast<float>((1 - c) / 2 / a0), static_cast<float>((1 - c) / a0), static_cast<float>((1 - c) / 2 / a0),
        static_cast<float>(-2 * c / a0), static_cast<float>((1 - alpha) / a0) };
}

Analyser::Biquad Analyser::high_pass(double cutoff) const
{
    double const w = 2 * std::numbers::pi * std::min(cutoff, MAX_CUTOFF_SHARE * block_rate_) / block_rate_;
    double const alpha = std::sin(w) / std::numbers::sqrt2;
    double const c = std::cos(w);
    double const a0 = 1 + alpha;
    return Biquad { static_cast<float>((1 + c) / 2 / a0), static_cast<float>(-(1 + c) / a0), static_cast<float>((1 + c) / 2 / a0),
        static_cast<float>(-2 * c / a0), static_cast<float>((1 - alpha) / a0) };
}

Analyser::Envelope Analyser::envelope(double attack_seconds, double release_seconds) const
{
    // Each factor shrinks to 1/e when applied for the given time: at 12000 Hz, 0.005 s is 60
    // blocks and the factor is about 0.983.
    return Envelope { static_cast<float>(std::exp(-1 / (block_rate_ * attack_seconds))),
        static_cast<float>(std::exp(-1 / (block_rate_ * release_seconds))) };
}

void Analyser::block(float const* samples, std::size_t count)
{
    float sum = 0;
    double squares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A single NaN or infinity would linger in the recursive filter states, so it counts as
        // zero.
        float const x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
        sum += x;
        squares += static_cast<double>(x) * static_cast<double>(x);
    }
    float const mean = count ? sum / static_cast<float>(count) : 0.0f;
    // Squares come from the single samples, not the mean, so the silence test still sees content
    // that averaging cancels out.
    sum_squares_ += squares;

    float const low = low_.run(mean + TINY);
    float const band = low2_.run(high_.run(mean + TINY) + TINY);
    float const upper = mid_high_.run(band + TINY);
    float const high = upper_high_.run(mean + TINY);
    low_env_.follow(std::abs(low));
    mid_env_.follow(std::abs(band));
    upper_env_.follow(std::abs(upper));
    float const attack = std::abs(mean) + std::abs(high);
    float const fast = fast_env_.follow(attack);
    float const slow = slow_env_.follow(attack);
    // With fast 0.1 and slow 0.02 the ratio is (0.1 - 0.027) / 0.1 = 0.73. The floor keeps very
    // faint sound from scoring and the divisor above zero.
    if (fast > TRANSIENT_FLOOR)
        transient_ = std::max(transient_, std::max(fast - TRANSIENT_SLOW_WEIGHT * slow, 0.0f) / fast);
    low_sum_ += low_env_.value;
    mid_sum_ += mid_env_.value;
    upper_sum_ += upper_env_.value;
    frame_samples_ += static_cast<std::uint32_t>(count);
    frame_blocks_ += 1;
    block_counter_ += 1;
    // The fraction of a block left over carries into the next frame, so
    // frames stay on the 60 Hz grid over the whole sound.
    if (block_counter_ >= blocks_per_frame_) {
        block_counter_ -= blocks_per_frame_;
        emit();
    }
}

void Analyser::finish()
{
    // With 200 blocks per frame, a remainder of 99 blocks is dropped and one of 100 becomes a last
    // frame.
    if (frame_blocks_ >= blocks_per_frame_ / 2)
        emit();
}

void Analyser::emit()
{
    if (frame_blocks_ == 0)
        return;
    float const n = static_cast<float>(frame_blocks_);
    float const low = low_sum_ / n;
    float const mid = mid_sum_ / n;
    float const upper = upper_sum_ / n;
    double const rms = std::sqrt(sum_squares_ / std::max<double>(frame_samples_, 1));
    double const level_db = 20 * std::log10(std::max(rms, 1e-12));
    // Hysteresis: loud ends silence at once; quiet must last 0.18 s (11
    // frames) before the flag rises; the band between keeps the flag.
    if (level_db > LOUD_DB) {
        silent_ = 0;
        silence_timer_ = 0;
    } else if (level_db < QUIET_DB) {
        silence_timer_ += frame_seconds_;
        if (silence_timer_ >= SILENCE_AFTER_SECONDS)
            silent_ = 1;
    } else {
        silence_timer_ = 0;
    }
    // Centred on zero, so the output rests at 0.5 when the mid band is nearly empty. A ratio of
    // 0.9 with norm(mid) at 0.5 gives 0.5 + 0.5 * 0.4 = 0.7.
    float const share = mid <= MID_FLOOR ? 0.0f : std::clamp(upper / mid, 0.0f, 1.0f) - 0.5f;
    out_.push_back(norm(low));
    out_.push_back(std::clamp(transient_, 0.0f, 1.0f));
    out_.push_back(std::clamp(0.5f + norm(mid) * share, 0.0f, 1.0f));
    out_.push_back(silent_);
    // Only the per-frame totals restart; silent_ and silence_timer_ must survive, since silence is
    // timed over several frames.
    low_sum_ = mid_sum_ = upper_sum_ = 0;
    sum_squares_ = 0;
    frame_blocks_ = 0;
    frame_samples_ = 0;
    transient_ = 0;
}

std::string encode(std::vector<float> const& frames)
{
    std::string out(frames.size() * 4, '\0');
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Shifting out the low byte first makes the output little-endian on every host: 1.0f
        // becomes 00 00 80 3F.
        std::uint32_t const bits = std::bit_cast<std::uint32_t>(frames[i]);
        out[4 * i] = static_cast<char>(bits & 0xFF);
        out[4 * i + 1] = static_cast<char>((bits >> 8) & 0xFF);
        out[4 * i + 2] = static_cast<char>((bits >> 16) & 0xFF);
        out[4 * i + 3] = static_cast<char>(bits >> 24);
    }
    return out;
}

std::string table(std::span<float const> samples, std::uint32_t rate)
{
    // A zero rate would make the filter design divide by zero.
    if (rate == 0 || samples.empty())
        return {};
    Analyser analyser(rate);
    std::size_t const d = analyser.decimation();
    for (std::size_t at = 0; at < samples.size(); at += d)
        analyser.block(samples.data() + at, std::min(d, samples.size() - at));
    analyser.finish();
    return encode(analyser.frames());
}

}
