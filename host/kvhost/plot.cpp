/*
 * Turns a buffer of samples into a SignalPicture and draws it as a PNG. Analyse fills three views
 * from the same samples: a min/max waveform per column, an averaged power spectrum over
 * half-overlapping 8192-point frames, and a spectrogram of 2048-point frames. Both spectra come
 * from FramePower, which windows one frame and runs the in-place Fft. PeakFrequency reads the
 * averaged spectrum. WritePicturePng stacks the three views as panels on an in-memory Canvas,
 * labels them with a small built-in font and hands the rows to libpng. Without libpng,
 * WritePicturePng only reports an error.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

#if KV_HAVE_PNG
#include <png.h>
#endif

namespace kvhost {

// Radix-2 transform in place, with the negative exponent of a forward DFT. The size must be a
// power of two; both callers pass 8192 or 2048.
void Fft(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    // j keeps the bit-reversed form of i: adding 1 to j from the top bit down moves the carry
    // rightwards. Swapping only when i < j exchanges each pair once.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Butterflies of width 2, 4, 8 ... up to n. The twiddle factor for each k is recomputed with
    // cos and sin, not built up by repeated multiplication.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double a = -2.0 * std::numbers::pi / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                std::complex<double> w(std::cos(a * static_cast<double>(k)), std::sin(a * static_cast<double>(k)));
                std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
}

namespace {

// Power spectrum of one Hann-windowed frame starting at `start` (zeros past
// the end), scaled so that a full-scale sine gives 1.0 at its bin.
void FramePower(const std::vector<float>& s, size_t start, size_t size, std::vector<double>& power) {
    std::vector<std::complex<double>> x(size);
    double wsum = 0.0;
    for (size_t i = 0; i < size; ++i) {
        // Hann window; wsum is its sum, about size/2.
        double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size));
        wsum += w;
        double v = start + i < s.size() ? s[start + i] : 0.0;
        // Samples past the end of the buffer are zero, and NaN or infinite samples are treated as
        // zero so that one bad value cannot spoil the whole frame.
        x[i] = std::isfinite(v) ? v * w : 0.0;
    }
    Fft(x);
    power.assign(size / 2 + 1, 0.0);
    // The factor 2/wsum undoes the window's gain and folds in the negative frequencies, so a sine
    // of amplitude 1 reaches magnitude about 1 at its bin, which is power 1.0 or 0 dB.
    for (size_t k = 0; k <= size / 2; ++k) power[k] = std::norm(x[k] * (2.0 / wsum));
}

// The floor of 1e-20 keeps silent bins at -200 dB instead of taking the log of zero.
double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-20)); }

}  // namespace

SignalPicture Analyse(const std::vector<float>& s, double rate, int columns) {
    SignalPicture p;
    p.sample_rate = rate;
    p.seconds = static_cast<double>(s.size()) / rate;
    const size_t n = s.size();
    p.wave_min.assign(columns, 0.0f);
    p.wave_max.assign(columns, 0.0f);
    for (int c = 0; c < columns && n > 0; ++c) {
        // Column c covers samples [n*c/columns, n*(c+1)/columns), but always at least one. With
        // n=10 and 4 columns the spans are 0-2, 2-5, 5-7 and 7-10. With fewer samples than
        // columns, neighbouring columns repeat a sample.
        size_t a = n * c / columns, b = std::max(a + 1, n * (c + 1) / columns);
        float lo = s[std::min(a, n - 1)], hi = lo;
        for (size_t i = a; i < b && i < n; ++i) {
            if (!std::isfinite(s[i])) continue;
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
        }
        p.wave_min[c] = lo;
        p.wave_max[c] = hi;
    }
    // Spectrum: 8192-point frames, half overlapping, power averaged.
    const size_t big = 8192;
    std::vector<double> sum(big / 2 + 1, 0.0), power;
    int frames = 0;
    // The start==0 test makes one frame run even when there are fewer than 8192 samples,
    // zero-padded. For n=20000 the frames start at 0, 4096 and 8192; 12288+8192 would run past the
    // end, so there are three frames.
    for (size_t start = 0; start == 0 || start + big <= n; start += big / 2) {
        FramePower(s, start, big, power);
        for (size_t k = 0; k < sum.size(); ++k) sum[k] += power[k];
        ++frames;
    }
    // Each bin is rate/8192 wide, about 5.86 Hz at 48000 Hz.
    p.bin_hz = rate / static_cast<double>(big);
    p.spectrum_db.resize(sum.size());
    for (size_t k = 0; k < sum.size(); ++k) p.spectrum_db[k] = Db(sum[k] / frames);
    // Spectrogram: 2048-point frames, one per column at most.
    const size_t small = 2048;
    // The hop is at least a quarter frame (512). It is also more than n/columns, so there are
    // never more frames than columns. For 288000 samples over 1000 columns, n/columns+1 is 289, so
    // the hop is 512 and there are 563 frames.
    size_t hop = std::max<size_t>(small / 4, n / static_cast<size_t>(columns) + 1);
    p.frame_seconds = static_cast<double>(hop) / rate;
    p.frame_bin_hz = rate / static_cast<double>(small);
    // max(n, 1) gives an empty buffer one all-silent frame, so the drawing code always has at
    // least one frame.
    for (size_t start = 0; start < std::max<size_t>(n, 1); start += hop) {
        FramePower(s, start, small, power);
        std::vector<double> db(power.size());
        for (size_t k = 0; k < power.size(); ++k) db[k] = Db(power[k]);
        p.spectrogram_db.push_back(std::move(db));
    }
    return p;
}

double PeakFrequency(const SignalPicture& p, double minHz) {
    size_t best = 0;
    for (size_t k = 0; k < p.spectrum_db.size(); ++k)
        if (static_cast<double>(k) * p.bin_hz >= minHz && (best == 0 || p.spectrum_db[k] > p.spectrum_db[best])) best = k;
    return static_cast<double>(best) * p.bin_hz;
}

#if KV_HAVE_PNG

namespace {

// A 5x7 font for labels (upper case, digits, a few signs); each row is five
// bits, the leftmost the highest.
const unsigned char* Glyph(char c) {
    static const struct {
        char c;
        unsigned char rows[7];
    } font[] = {
        {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
        {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
        {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
        {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
        {'.', {0, 0, 0, 0, 0, 0x0C, 0x0C}},                {'-', {0, 0, 0, 0x1F, 0, 0, 0}},
        {'+', {0, 0x04, 0x04, 0x1F, 0x04, 0x04, 0}},       {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
        {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'/', {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0}},
        {':', {0, 0x0C, 0x0C, 0, 0x0C, 0x0C, 0}},          {'_', {0, 0, 0, 0, 0, 0, 0x1F}},
        {',', {0, 0, 0, 0, 0x0C, 0x04, 0x08}},             {';', {0, 0x0C, 0x0C, 0, 0x0C, 0x04, 0x08}},
        {'=', {0, 0, 0x1F, 0, 0x1F, 0, 0}},
        {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
        {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
        {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
        {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
        {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
        {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
        {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
        {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
        {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
        {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
        {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    };
    // The lookup ignores case, since the table holds only capitals. A character not in the table
    // gives null.
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& g : font)
        if (g.c == u) return g.rows;
    return nullptr;
}

struct Rgb {
    unsigned char r, g, b;
};

class Canvas {
public:
    Canvas(int w, int h) : w(w), h(h), px(static_cast<size_t>(w) * h, Rgb{255, 255, 255}) {}
    void Set(int x, int y, Rgb c) {
        // Drawing outside the canvas is silently clipped, so labels and lines may run over the
        // edges.
        if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<size_t>(y) * w + x] = c;
    }
    void Fill(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) Set(x, y, c);
    }
    void Line(int x0, int y0, int x1, int y1, Rgb c) {
        // One point per step along the longer axis, rounded to the nearest pixel, so the line has
        // no gaps. A zero-length line sets its single pixel.
        int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int i = 0; i <= steps; ++i) {
            double t = steps ? static_cast<double>(i) / steps : 0.0;
            Set(static_cast<int>(std::lround(x0 + t * (x1 - x0))), static_cast<int>(std::lround(y0 + t * (y1 - y0))), c);
        }
    }
    // Text at scale 2; `anchor` 0 left, 1 centre, 2 right.
    void Text(int x, int y, const std::string& s, int anchor = 0, Rgb c = {0, 0, 0}) {
        // Each character takes 12 pixels: 5 font columns plus one blank, times scale 2. Centring
        // "100" shifts it left by half of 36, so 18 pixels.
        const int scale = 2, adv = 6 * scale;
        int width = static_cast<int>(s.size()) * adv;
        x -= anchor == 1 ? width / 2 : anchor == 2 ? width : 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const unsigned char* g = Glyph(s[i]);
            // An unknown character draws nothing but still takes its space, because the offset
            // comes from its index i.
            if (!g) continue;
            for (int r = 0; r < 7; ++r)
                for (int b = 0; b < 5; ++b)
                    if (g[r] & (0x10 >> b)) Fill(x + static_cast<int>(i) * adv + b * scale, y + r * scale,
                                                 x + static_cast<int>(i) * adv + (b + 1) * scale, y + (r + 1) * scale, c);
        }
    }
    int w, h;
    std::vector<Rgb> px;
};

// Dark blue through red to white as t goes from 0 to 1.
Rgb Heat(double t) {
    t = std::clamp(t, 0.0, 1.0);
    auto c = [](double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    // Red rises over the middle third, green over the last third, and blue rises then falls then
    // rises. t=1/3 gives (0,0,255), t=2/3 gives (255,0,0), and t=1 gives white.
    double b = t < 1.0 / 3 ? 3.0 * t : t < 2.0 / 3 ? 2.0 - 3.0 * t : 3.0 * t - 2.0;
    return {c(3.0 * t - 1.0), c(3.0 * t - 2.0), c(b)};
}

std::string Num(double v) {
    char b[32];
    // Only whole thousands get a K: 1000 prints "1K" and 20000 prints "20K", while 1500 stays
    // "1500".
    if (std::fabs(v) >= 1000.0 && std::fmod(v, 1000.0) == 0.0) std::snprintf(b, sizeof b, "%gK", v / 1000.0);
    else std::snprintf(b, sizeof b, "%g", v);
    return b;
}

}  // namespace

bool WritePicturePng(const SignalPicture& p, const std::string& title, const std::string& path, std::string& error) {
    // Three panels of 230 pixels, each with a 70-pixel gap for its labels, below a 50-pixel title
    // band. The image is 1100 by 950 pixels, with a plot width of 980.
    const int W = 1100, left = 90, right = 30, pw = W - left - right, ph = 230, gap = 70, top = 50;
    const int H = top + 3 * ph + 3 * gap;
    Canvas cv(W, H);
    const Rgb axis{0, 0, 0}, grid{225, 225, 225}, ink{20, 70, 160};
    cv.Text(W / 2, 15, title, 1);
    const double fmin = 20.0, fmax = p.sample_rate / 2.0;
    // Logarithmic frequency axis: 20 Hz maps to the left edge and half the sample rate to the
    // right edge.
    auto fx = [&](double f) { return left + static_cast<int>(std::lround(pw * std::log(f / fmin) / std::log(fmax / fmin))); };
    auto frame = [&](int y0, const std::string& xlabel, const std::string& ylabel) {
        cv.Line(left, y0, left, y0 + ph, axis);
        cv.Line(left, y0 + ph, left + pw, y0 + ph, axis);
        cv.Text(left + pw / 2, y0 + ph + 30, xlabel, 1);
        cv.Text(8, y0 - 22, ylabel);
    };
    auto freq_ticks = [&](int y0) {
        for (double f : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0}) {
            if (f > fmax) break;
            int x = fx(f);
            cv.Line(x, y0, x, y0 + ph, grid);
            cv.Text(x, y0 + ph + 6, Num(f), 1);
        }
    };

    // Waveform.
    int y0 = top;
    int cols = static_cast<int>(p.wave_min.size());
    float amp = 1e-9f;
    for (int c = 0; c < cols; ++c) amp = std::max({amp, std::fabs(p.wave_min[c]), std::fabs(p.wave_max[c])});
    // The vertical scale is never less than ±1.0, so a quiet signal shows how far below full scale
    // it is. A signal above 1.0 rescales the panel to its own peak.
    double range = amp > 1.0f ? amp : 1.0;
    for (double v : {-range, -range / 2, 0.0, range / 2, range}) {
        int y = y0 + static_cast<int>(std::lround(ph * (0.5 - 0.5 * v / range)));
        cv.Line(left, y, left + pw, y, grid);
        // Grid labels are rounded to two decimals.
        cv.Text(left - 6, y - 7, Num(std::round(v * 100.0) / 100.0), 2);
    }
    for (int c = 0; c < cols; ++c) {
        int x = left + c * pw / std::max(cols, 1);
        int ya = y0 + static_cast<int>(std::lround(ph * (0.5 - 0.5 * p.wave_max[c] / range)));
        int yb = y0 + static_cast<int>(std::lround(ph * (0.5 - 0.5 * p.wave_min[c] / range)));
        cv.Line(x, ya, x, yb, ink);
    }
    // Six time labels at fifths of the length, rounded to milliseconds.
    for (int i = 0; i <= 5; ++i) cv.Text(left + i * pw / 5, y0 + ph + 6, Num(std::round(p.seconds * i / 5 * 1000) / 1000), 1);
    frame(y0, "TIME (S)", "WAVEFORM (1.0 = 0 DBFS)");

    // Spectrum, -120 .. 0 dB.
    y0 = top + ph + gap;
    // 0 dB maps to the top of the panel and -120 dB to the bottom. Anything outside that range is
    // clamped to an edge.
    auto dby = [&](double db) { return y0 + static_cast<int>(std::lround(ph * std::clamp(-db / 120.0, 0.0, 1.0))); };
    for (int db = 0; db >= -120; db -= 20) {
        cv.Line(left, dby(db), left + pw, dby(db), grid);
        cv.Text(left - 6, dby(db) - 7, std::to_string(db), 2);
    }
    freq_ticks(y0);
    int px = -1, py = 0;
    // Bin 0 and bins below 20 Hz are skipped because the log axis has no place for them. px=-1
    // marks that no point has been drawn yet, so the first point is not joined to anything.
    for (size_t k = 1; k < p.spectrum_db.size(); ++k) {
        double f = static_cast<double>(k) * p.bin_hz;
        if (f < fmin) continue;
        int x = fx(f), y = dby(p.spectrum_db[k]);
        if (px >= 0) cv.Line(px, py, x, y, ink);
        px = x;
        py = y;
    }
    frame(y0, "FREQUENCY (HZ)", "SPECTRUM (DBFS)");

    // Spectrogram: time across, frequency up (logarithmic), -120 .. 0 dB.
    y0 = top + 2 * (ph + gap);
    size_t frames = p.spectrogram_db.size();
    for (int x = 0; x < pw && frames; ++x) {
        // Each pixel column takes the frame at the same fraction of the frame list.
        const std::vector<double>& col = p.spectrogram_db[std::min(frames - 1, static_cast<size_t>(x) * frames / pw)];
        for (int y = 0; y < ph; ++y) {
            // Row 0 is half the sample rate and the bottom row is near 20 Hz, spaced
            // logarithmically. Each row reads the nearest bin, clamped to the last one.
            double f = fmin * std::pow(fmax / fmin, 1.0 - static_cast<double>(y) / ph);
            size_t k = std::min(col.size() - 1, static_cast<size_t>(std::lround(f / p.frame_bin_hz)));
            // 1 + dB/120 maps 0 dB to 1.0, drawn white, and -120 dB to 0.0.
            cv.Set(left + x, y0 + y, Heat(1.0 + col[k] / 120.0));
        }
    }
    for (double f : {100.0, 1000.0, 10000.0}) {
        if (f > fmax) break;
        int y = y0 + static_cast<int>(std::lround(ph * (1.0 - std::log(f / fmin) / std::log(fmax / fmin))));
        cv.Line(left - 4, y, left, y, axis);
        cv.Text(left - 6, y - 7, Num(f), 2);
    }
    for (int i = 0; i <= 5; ++i) cv.Text(left + i * pw / 5, y0 + ph + 6, Num(std::round(p.seconds * i / 5 * 1000) / 1000), 1);
    frame(y0, "TIME (S)", "SPECTROGRAM (HZ; DARK -120 DB, WHITE 0 DB)");

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write '" + path + "'";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by longjmp back to this setjmp. Every libpng call after it that fails
    // lands here, and the structures and the file are released.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        error = "cannot write the PNG '" + path + "'";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Each canvas row is handed to libpng as W RGB triples of 8 bits each, matching the IHDR set
    // above.
    for (int y = 0; y < H; ++y) png_write_row(png, reinterpret_cast<png_const_bytep>(&cv.px[static_cast<size_t>(y) * W]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The result of fclose is returned, so a failure to write out buffered data still gives false.
    return std::fclose(f) == 0;
}

#else

// Without libpng this always fails, and the message names the path.
bool WritePicturePng(const SignalPicture&, const std::string&, const std::string& path, std::string& error) {
    error = "cannot write '" + path + "': this build has no libpng";
    return false;
}

#endif

}  // namespace kvhost
