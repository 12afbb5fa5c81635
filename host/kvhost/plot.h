// Pictures of a signal: its waveform, its magnitude spectrum in dB on a
// logarithmic frequency axis, and a spectrogram. The analysis is kept apart
// from the drawing so that tests can check what a picture shows.
#pragma once

#include <complex>
#include <string>
#include <vector>

namespace kvhost {

// In-place radix-2 FFT; the size must be a power of two.
void Fft(std::vector<std::complex<double>>& x);

struct SignalPicture {
    double sample_rate = 0.0;
    double seconds = 0.0;
    // Waveform: per column, the lowest and highest sample it covers.
    std::vector<float> wave_min, wave_max;
    // Averaged spectrum (Hann windows), dB relative to a full-scale sine;
    // bin k is at k * bin_hz.
    std::vector<double> spectrum_db;
    double bin_hz = 0.0;
    // Spectrogram: frames of dB values over the same kind of bins.
    std::vector<std::vector<double>> spectrogram_db;
    double frame_seconds = 0.0;  // time between frames
    double frame_bin_hz = 0.0;
};

// Width of the panels of WritePicturePng, in pixels: one waveform column each.
constexpr int kPlotColumns = 980;

// Analyses `n` samples (mono) for a picture `columns` wide.
SignalPicture Analyse(const std::vector<float>& samples, double sampleRate, int columns = 900);

// Frequency of the highest spectrum bin above `minHz`.
double PeakFrequency(const SignalPicture& p, double minHz = 10.0);

// Draws the three panels into a PNG. False with `error` set when it cannot.
bool WritePicturePng(const SignalPicture& p, const std::string& title, const std::string& path, std::string& error);

}  // namespace kvhost
