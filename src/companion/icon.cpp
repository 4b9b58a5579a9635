#include "companion/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kluva::icon {

namespace {

// The tray's drawing at its 64-pixel design size, scaled to any size.
constexpr double DESIGN = 64, MARGIN = 2, RADIUS = 14, BAR_WIDTH = 6, BAR_GAP = 4.5, BAR_SPAN = DESIGN - 24;
constexpr std::array<double, 5> BAR_HEIGHTS { 0.30, 0.62, 0.86, 0.50, 0.70 };
constexpr std::array<double, 3> FROM { 0.49, 0.30, 0.96 }, TO { 0.16, 0.64, 0.86 };

// Signed distance to the rounded tile (negative inside), in design units.
double tile_distance(double x, double y)
{
    double half = (DESIGN - 2 * MARGIN) / 2, centre = DESIGN / 2;
    double qx = std::fabs(x - centre) - (half - RADIUS), qy = std::fabs(y - centre) - (half - RADIUS);
    double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - RADIUS;
}

// Signed distance to the nearest bar: each is a vertical stroke with round
// caps, `BAR_WIDTH` wide.
double bars_distance(double x, double y)
{
    double left = (DESIGN - (BAR_HEIGHTS.size() * BAR_WIDTH + (BAR_HEIGHTS.size() - 1) * BAR_GAP)) / 2;
    double best = 1e9;
    for (std::size_t i = 0; i < BAR_HEIGHTS.size(); ++i) {
        double cx = left + i * (BAR_WIDTH + BAR_GAP) + BAR_WIDTH / 2;
        double half = BAR_HEIGHTS[i] * BAR_SPAN / 2;
        double dy = std::max(std::fabs(y - DESIGN / 2) - half, 0.0);
        best = std::min(best, std::hypot(x - cx, dy) - BAR_WIDTH / 2);
    }
    return best;
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

void put32(std::string& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t crc32(std::string_view bytes)
{
    static std::array<std::uint32_t, 256> const table = [] {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes)
        c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Deflate with the fixed Huffman codes and back-references to the previous
// one to four bytes: after the PNG "Sub" filter the flat tile and the bars
// become long runs of equal pixels, which is nearly all of the picture.
class Deflate {
public:
    std::string compress(std::string_view data)
    {
        bits(1, 1); // final block
        bits(1, 2); // fixed codes
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t best_length = 0, best_distance = 0;
            for (std::size_t distance : { 4, 1 }) {
                if (at < distance)
                    continue;
                std::size_t length = 0;
                while (length < 258 && at + length < data.size() && data[at + length] == data[at + length - distance])
                    ++length;
                if (length > best_length)
                    best_length = length, best_distance = distance;
            }
            if (best_length >= 3) {
                match(best_length, best_distance);
                at += best_length;
            } else {
                literal(static_cast<unsigned char>(data[at++]));
            }
        }
        literal(256);
        if (count_)
            out_.push_back(static_cast<char>(buffer_));
        return out_;
    }

private:
    void bits(std::uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i) {
            buffer_ |= ((value >> i) & 1) << count_;
            if (++count_ == 8) {
                out_.push_back(static_cast<char>(buffer_));
                buffer_ = 0;
                count_ = 0;
            }
        }
    }

    // Huffman codes are sent most significant bit first.
    void code(std::uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bits((value >> i) & 1, 1);
    }

    void literal(unsigned symbol)
    {
        if (symbol < 144)
            code(0x30 + symbol, 8);
        else if (symbol < 256)
            code(0x190 + symbol - 144, 9);
        else if (symbol < 280)
            code(symbol - 256, 7);
        else
            code(0xc0 + symbol - 280, 8);
    }

    void match(std::size_t length, std::size_t distance)
    {
        static constexpr std::array<unsigned, 29> base { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35,
            43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258 };
        static constexpr std::array<int, 29> extra { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4,
            4, 4, 5, 5, 5, 5, 0 };
        std::size_t i = 28;
        while (base[i] > length)
            --i;
        literal(257 + static_cast<unsigned>(i));
        bits(static_cast<std::uint32_t>(length - base[i]), extra[i]);
        // Distances 1 to 4 are codes 0 to 3, five bits, no extra bits.
        code(static_cast<std::uint32_t>(distance - 1), 5);
    }

    std::string out_;
    std::uint32_t buffer_ = 0;
    int count_ = 0;
};

void chunk(std::string& out, char const* type, std::string_view data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = type;
    body.append(data);
    out += body;
    put32(out, crc32(body));
}

}

std::vector<std::uint8_t> draw(int size)
{
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    double scale = DESIGN / size;
    // Coverage from the distance to the edge, spread over one pixel.
    auto coverage = [&](double distance) { return std::clamp(0.5 - distance / scale, 0.0, 1.0); };
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double x = (px + 0.5) * scale, y = (py + 0.5) * scale;
            double tile = coverage(tile_distance(x, y));
            double bar = coverage(bars_distance(x, y));
            double along = std::clamp((x + y) / (2 * DESIGN), 0.0, 1.0);
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            for (int c = 0; c < 3; ++c)
                p[c] = byte((FROM[c] + (TO[c] - FROM[c]) * along) * (1 - bar) + bar);
            p[3] = byte(tile);
        }
    }
    return rgba;
}

std::string png(std::vector<std::uint8_t> const& rgba, int size)
{
    std::string raw;
    std::size_t stride = static_cast<std::size_t>(size) * 4;
    raw.reserve((stride + 1) * size);
    for (int y = 0; y < size; ++y) {
        raw.push_back(1); // "Sub": each byte less the one a pixel to its left
        for (std::size_t i = 0; i < stride; ++i) {
            std::uint8_t left = i >= 4 ? rgba[y * stride + i - 4] : 0;
            raw.push_back(static_cast<char>(static_cast<std::uint8_t>(rgba[y * stride + i] - left)));
        }
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    std::string zlib = "\x78\x01";
    zlib += Deflate().compress(raw);
    put32(zlib, (b << 16) | a);

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(size));
    put32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, adaptive filters, no interlace
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", zlib);
    chunk(out, "IEND", "");
    return out;
}

std::string icns()
{
    // PNG entry types by pixel size; the Retina variants (ic11 to ic14) reuse
    // the picture of twice the size.
    struct Entry {
        char const* type;
        int size;
    } const entries[] = {
        { "icp4", 16 }, { "icp5", 32 }, { "ic11", 32 }, { "ic12", 64 }, { "ic07", 128 }, { "ic13", 256 },
        { "ic08", 256 }, { "ic14", 512 }, { "ic09", 512 }, { "ic10", 1024 },
    };
    std::string body;
    for (auto const& entry : entries) {
        std::string image = png(draw(entry.size), entry.size);
        body += entry.type;
        put32(body, static_cast<std::uint32_t>(image.size() + 8));
        body += image;
    }
    std::string out = "icns";
    put32(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

}
