// The host's sources: the sine built from + and * only, checked against the C
// library's sin, and the generators' independence from the block size.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sources.h"

namespace {

using kvhost::SineOfCycles;

// EXPECT_EQ demands exact 0, 1 and -1 at quarter turns, and the 3.25 and -0.25 cases show the
// reduction to one turn works above one turn and below zero.
TEST(SineOfCycles, ExactAtTheQuarterTurns) {
    // Whole quarter turns, also past one turn and below zero.
    struct Case {
        double c, want;
    } cases[] = {{0.0, 0.0}, {0.25, 1.0}, {0.5, 0.0}, {0.75, -1.0}, {1.0, 0.0}, {3.25, 1.0}, {-0.25, -1.0}};
    for (const Case& k : cases) EXPECT_EQ(SineOfCycles(k.c), k.want) << k.c;
}

TEST(SineOfCycles, MatchesTheLibrarySineToTheLastBits) {
    // A dense sweep of one turn, plus the points next to each quarter.
    double worst = 0.0;
    // 100001 points, one hundred-thousandth of a turn apart, with both ends included.
    for (int i = 0; i <= 100000; ++i) {
        double c = i / 100000.0;
        worst = std::max(worst, std::fabs(SineOfCycles(c) - std::sin(2.0 * std::numbers::pi * c)));
    }
    // nextafter gives the adjacent doubles on each side of every quarter, where any error in
    // reducing to a quarter turn would show.
    for (double q : {0.0, 0.25, 0.5, 0.75, 1.0})
        for (double c : {std::nextafter(q, -1.0), std::nextafter(q, 2.0), q + 1e-9, q - 1e-9})
            worst = std::max(worst, std::fabs(SineOfCycles(c) - std::sin(2.0 * std::numbers::pi * c)));
    EXPECT_LT(worst, 3e-14);
}

// The generator is called with the absolute index of the first sample; the last call is shorter,
// for example 4800 in blocks of 7 ends with 5 samples.
std::vector<float> Render(const kvhost::Generator& g, int total, int block) {
    std::vector<float> out(total);
    for (int at = 0; at < total; at += block) g(at, out.data() + at, std::min(block, total - at));
    return out;
}

TEST(Sources, PeriodicKindsGiveTheSameBitsForEveryBlockSize) {
    for (const char* type : {"sine", "saw", "square", "noise"}) {
        kvhost::GeneratorSpec gen_settings;
        gen_settings.type = type;
        gen_settings.frequency = 441.0;
        gen_settings.amplitude = 0.8;
        gen_settings.offset = 0.1;
        gen_settings.phase = 0.125;
        std::string error;
        std::vector<float> first;
        for (int block : {1, 7, 64, 4096}) {
            // A new generator for each block size, so no state carries over from an earlier
            // render; each output must equal the block-size-1 result bit for bit.
            kvhost::Generator g = kvhost::MakeGenerator(gen_settings, 48000.0, error);
            ASSERT_TRUE(g) << error;
            std::vector<float> out = Render(g, 4800, block);
            if (first.empty()) first = out;
            EXPECT_EQ(out, first) << type << " block " << block;
        }
    }
}

TEST(Sources, SineHasItsFrequencyAmplitudeAndOffset) {
    kvhost::GeneratorSpec gen_settings;
    gen_settings.type = "sine";
    gen_settings.frequency = 1000.0;
    gen_settings.amplitude = 0.7;
    gen_settings.offset = 0.2;
    std::string error;
    // At 48 samples per cycle, whole turns fall on samples 48, 96, … 48000, where the value
    // returns exactly to 0.2; 48001 samples include the last of these, giving 1000 rising
    // crossings.
    std::vector<float> out = Render(kvhost::MakeGenerator(gen_settings, 48000.0, error), 48001, 512);
    int rising = 0;
    float lo = 1e9f, hi = -1e9f;
    for (size_t i = 1; i < out.size(); ++i) {
        rising += out[i - 1] < 0.2f && out[i] >= 0.2f;
        lo = std::min(lo, out[i]);
        hi = std::max(hi, out[i]);
    }
    EXPECT_EQ(rising, 1000);
    // The peaks fall on samples 12 and 36 of each cycle, so the extremes 0.2 ± 0.7 are reached
    // exactly.
    EXPECT_FLOAT_EQ(hi, 0.9f);
    EXPECT_FLOAT_EQ(lo, -0.5f);
}

}  // namespace
