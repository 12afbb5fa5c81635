/*
 * Turns captured engine streams and the engine trace into output files and collects statistics
 * about them. OutputWriter::Open picks CsvWriter for a .csv file and AudioWriter for anything
 * else. AudioWriter interleaves the captured pins into frames and passes them to a Sink: raw
 * floats, libsndfile, or a WAV file written here when libsndfile is absent. CsvWriter collects
 * event and value-change rows, sorts them, and writes those that fall before the end of each
 * block. Both feed OutputStats through Count, and DescribeStats formats it; the caller calls Write
 * for each block in clock order, then Finish.
 */
#include "outputs.h"

#if KV_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "patch_file.h"
#include "wav_file.h"

namespace kvhost {

// Gives the lower-cased text after the last dot, if it is one of the four known formats, and ""
// otherwise. "out.WAV" gives "wav", while "a.b/c" and "notes.txt" give "".
std::string OutputFormat(const std::string& file) {
    size_t dot = file.find_last_of('.');
    if (dot == std::string::npos) return "";
    std::string ext = file.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "wav" || ext == "flac" || ext == "f32" || ext == "csv") return ext;
    return "";
}

// On unknown text `out` is left as it was and false is returned.
bool ParseSampleFormat(const std::string& text, SampleFormat& out) {
    if (text == "16") out = SampleFormat::Pcm16;
    else if (text == "24") out = SampleFormat::Pcm24;
    else if (text == "float" || text == "32") out = SampleFormat::Float;
    else return false;
    return true;
}

// A NaN normalize_db means no normalisation; AudioWriter::Init tests it with isnan.
OutputSettings::OutputSettings() : normalize_db(std::numeric_limits<double>::quiet_NaN()) {}

std::string FormatFloat(double v) {
    char buf[64];
    // Nine significant digits are enough to write back any float exactly; 0.1f prints as
    // 0.100000001.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// A nonnegative csv_rows marks statistics from a CSV writer. They give rows and duration, and
// stream figures only when some listed pin is a stream.
std::string DescribeStats(const std::string& file, const OutputStats& s, double sampleRate) {
    char buf[512];
    std::string line = file + ": ";
    if (s.csv_rows >= 0) {
        std::snprintf(buf, sizeof buf, "%lld rows, %.3f s", static_cast<long long>(s.csv_rows),
                      static_cast<double>(s.frames) / sampleRate);
        line += buf;
        if (s.channels == 0) return line;
        line += ", streams:";
    } else {
        std::snprintf(buf, sizeof buf, "%d ch, %.3f s,", s.channels, static_cast<double>(s.frames) / sampleRate);
        line += buf;
    }
    auto db = [](double v) {
        char b[32];
        if (v <= 0.0) return std::string("-inf");
        std::snprintf(b, sizeof b, "%.1f", 20.0 * std::log10(v));
        return std::string(b);
    };
    // Dividing by at least 1 keeps RMS and DC defined when no finite sample was counted. Peak, RMS
    // and DC are all scaled by the gain so that they describe the file as written. For example,
    // peak 0.5 at gain 1 reads -6.0 dBFS.
    double n = static_cast<double>(std::max<int64_t>(s.finite, 1));
    std::snprintf(buf, sizeof buf, " peak %s dBFS, RMS %s dBFS, DC %+.6f, non-finite %lld", db(s.peak * s.gain).c_str(),
                  db(std::sqrt(s.sum_squares / n) * s.gain).c_str(), s.sum / n * s.gain,
                  static_cast<long long>(s.non_finite));
    line += buf;
    if (s.gain != 1.0) {
        std::snprintf(buf, sizeof buf, " (normalised by %+.2f dB)", 20.0 * std::log10(s.gain));
        line += buf;
    }
    if (s.non_finite > 0) {
        std::snprintf(buf, sizeof buf, ". NaN or infinity: %lld samples, the first at sample %lld (%.6f s) of %s",
                      static_cast<long long>(s.non_finite), static_cast<long long>(s.first_bad_frame),
                      static_cast<double>(s.first_bad_frame) / sampleRate, s.first_bad_pin.c_str());
        line += buf;
    }
    return line;
}

namespace {

// Non-finite samples are counted but kept out of peak and sums, and only the first one records its
// frame and pin.
void Count(OutputStats& s, float v, int64_t frame, const std::string& pin) {
    if (!std::isfinite(v)) {
        if (s.non_finite++ == 0) {
            s.first_bad_frame = frame;
            s.first_bad_pin = pin;
        }
        return;
    }
    double d = v;
    s.peak = std::max(s.peak, std::fabs(d));
    s.sum += d;
    s.sum_squares += d * d;
    ++s.finite;
}

// Where interleaved float frames end up.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool Write(const float* frames, int64_t n, std::string& error) = 0;
    virtual bool Close(std::string& error) = 0;
};

// A sink that writes through a stdio file: owns the file and closes it.
class StdioSink : public Sink {
public:
    StdioSink(FILE* f, std::string path, int channels) : m_f(f), m_path(std::move(path)), m_channels(channels) {}
    ~StdioSink() override {
        if (m_f) std::fclose(m_f);
    }
    // m_f is cleared so the destructor does not close the file a second time. A failing fclose can
    // mean buffered data never reached the file.
    bool Close(std::string& error) override {
        bool ok = std::fclose(m_f) == 0;
        m_f = nullptr;
        if (!ok) error = "cannot write all of '" + m_path + "'";
        return ok;
    }

protected:
    FILE* m_f;
    std::string m_path;
    int m_channels;
};

class RawSink : public StdioSink {
public:
    using StdioSink::StdioSink;
    bool Write(const float* frames, int64_t n, std::string& error) override {
        size_t count = static_cast<size_t>(n) * static_cast<size_t>(m_channels);
        // Flushing after every block puts the data on disk as it is produced and makes write
        // errors show at this call.
        if (std::fwrite(frames, sizeof(float), count, m_f) != count || std::fflush(m_f) != 0) {
            error = "cannot write all of '" + m_path + "'";
            return false;
        }
        return true;
    }
};

#if KV_HAVE_SNDFILE
class SndSink : public Sink {
public:
    SndSink(SNDFILE* f, std::string path) : m_f(f), m_path(std::move(path)) {}
    ~SndSink() override {
        if (m_f) sf_close(m_f);
    }
    bool Write(const float* frames, int64_t n, std::string& error) override {
        // sf_writef_float counts frames, not samples, so it is compared with n.
        if (sf_writef_float(m_f, frames, n) != n) {
            error = "cannot write all of '" + m_path + "': " + sf_strerror(m_f);
            return false;
        }
        return true;
    }
    bool Close(std::string& error) override {
        bool ok = sf_close(m_f) == 0;
        m_f = nullptr;
        if (!ok) error = "cannot write all of '" + m_path + "'";
        return ok;
    }

private:
    SNDFILE* m_f;
    std::string m_path;
};
#else
// Float WAV in the layout WriteFloatWav gives an empty file (58-byte header:
// RIFF size at 4, fact frames at 46, data size at 54); the sizes are brought
// up to date after every write so the file is valid at any point.
class OwnWavSink : public StdioSink {
public:
    using StdioSink::StdioSink;
    // Samples go out byte by byte, least significant first, so the file is little-endian whatever
    // the host order.
    bool Write(const float* frames, int64_t n, std::string& error) override {
        size_t count = static_cast<size_t>(n) * static_cast<size_t>(m_channels);
        std::vector<unsigned char> bytes(count * 4);
        for (size_t i = 0; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &frames[i], 4);
            for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>((bits >> (8 * b)) & 0xFF);
        }
        uint64_t total = m_bytes + bytes.size();
        // The size check runs before anything is written, so a refused block leaves the file as it
        // was.
        if (total > 0xFFFFFF00u - 58u) {
            error = "'" + m_path + "' would pass the 4 GB a WAV file can hold";
            return false;
        }
        // The seek to the end is needed because the previous Patch left the file position inside
        // the header. The RIFF size at offset 4 is 50 plus the data bytes, which is the 58-byte
        // header less its first 8 bytes, plus the data.
        bool ok = std::fseek(m_f, 0, SEEK_END) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), m_f) == bytes.size();
        m_bytes = total;
        m_frames += n;
        ok = ok && Patch(4, static_cast<uint32_t>(50 + m_bytes)) && Patch(46, static_cast<uint32_t>(m_frames)) &&
             Patch(54, static_cast<uint32_t>(m_bytes)) && std::fflush(m_f) == 0;
        if (!ok) error = "cannot write all of '" + m_path + "'";
        return ok;
    }

private:
    bool Patch(long at, uint32_t v) {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        return std::fseek(m_f, at, SEEK_SET) == 0 && std::fwrite(b, 1, 4, m_f) == 4;
    }
    uint64_t m_bytes = 0;
    int64_t m_frames = 0;
};
#endif

std::unique_ptr<Sink> OpenSink(const std::string& path, const std::string& fmt, int rate, int channels,
                               SampleFormat sf, std::string& error) {
    // Raw float output needs no library; for it the rate and sample format are not used.
    if (fmt == "f32") {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            error = "cannot write '" + path + "'";
            return nullptr;
        }
        return std::make_unique<RawSink>(f, path, channels);
    }
#if KV_HAVE_SNDFILE
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    if (fmt == "flac") {
        if (sf == SampleFormat::Float) {
            error = "'" + path + "': FLAC holds 16 or 24 bits, not float";
            return nullptr;
        }
        info.format = SF_FORMAT_FLAC | (sf == SampleFormat::Pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    } else {
        // SampleFormat::Default is neither 16 nor 24 bits here, so it gives float WAV.
        int sub = sf == SampleFormat::Pcm16 ? SF_FORMAT_PCM_16 : sf == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24
                                                                                            : SF_FORMAT_FLOAT;
        info.format = SF_FORMAT_WAV | sub;
    }
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return nullptr;
    }
    // Integer formats clip instead of wrapping round; the header follows every write.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::make_unique<SndSink>(f, path);
#else
    // Default and Float pass this check, so both give float WAV.
    if (fmt == "flac" || sf == SampleFormat::Pcm16 || sf == SampleFormat::Pcm24) {
        error = "'" + path + "': this build writes float WAV only (16-bit, 24-bit and FLAC need libsndfile)";
        return nullptr;
    }
    // WriteFloatWav with no frames writes just the header; the file is reopened for update so
    // OwnWavSink can append data and patch the header sizes.
    if (!WriteFloatWav(path, rate, channels, nullptr, 0, error)) return nullptr;
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) {
        error = "cannot write '" + path + "'";
        return nullptr;
    }
    return std::make_unique<OwnWavSink>(f, path, channels);
#endif
}

class AudioWriter : public OutputWriter {
public:
    bool Init(const Engine& eng, const PatchOutput& out, const OutputSettings& settings, std::string& error) {
        m_file = out.file;
        m_fmt = OutputFormat(out.file);
        m_rate = static_cast<int>(std::lround(eng.SampleRate()));
        m_normalize = settings.normalize_db;
        m_stats.channels = static_cast<int>(out.pins.size());
        for (const PatchPin& p : out.pins) {
            // Every listed pin must be captured, since Write reads each channel from its capture.
            if (p.capture < 0) {
                error = p.label + " is not a stream";
                return false;
            }
            m_pins.push_back(p);
        }
        // Normalising needs the peak first: the samples wait in a float file
        // beside the output until the end.
        bool later = m_fmt != "f32" && !std::isnan(m_normalize);
        // Raw float output is written directly and not normalised. WAV, FLAC and any unknown
        // extension go through the .part file when a level is set. The temp file is opened as
        // "f32", so checks that depend on the final format, such as FLAC refusing float, happen
        // only when Finish copies.
        if (later) {
            m_temp = m_file + ".part";
            m_sink = OpenSink(m_temp, "f32", m_rate, m_stats.channels, settings.format, error);
            m_final_format = settings.format;
        } else {
            m_sink = OpenSink(m_file, m_fmt, m_rate, m_stats.channels, settings.format, error);
        }
        return m_sink != nullptr;
    }

    // Channels are interleaved frame by frame: with two pins and from 100 to 102 the buffer is
    // L100, R100, L101, R101. A clock outside the capture, including one before captureBase (the
    // size_t index then wraps), gives 0. frames is set to `to`, the clock end, not a running
    // count.
    bool Write(const Engine& eng, int64_t captureBase, size_t, int64_t from, int64_t to, std::string& error) override {
        size_t ch = m_pins.size();
        m_buf.resize(static_cast<size_t>(to - from) * ch);
        for (size_t c = 0; c < ch; ++c) {
            const std::vector<float>& s = eng.Captured(m_pins[c].capture);
            for (int64_t i = from; i < to; ++i) {
                size_t k = static_cast<size_t>(i - captureBase);
                float v = k < s.size() ? s[k] : 0.0f;
                m_buf[static_cast<size_t>(i - from) * ch + c] = v;
                Count(m_stats, v, i, m_pins[c].label);
            }
        }
        m_stats.frames = to;
        return m_sink->Write(m_buf.data(), to - from, error);
    }

    // A writer without a sink has nothing left to do and returns true, so repeated calls are
    // harmless. The temp file is removed whether or not the copy worked.
    bool Finish(std::string& error) override {
        if (!m_sink) return true;
        bool ok = m_sink->Close(error);
        m_sink.reset();
        if (!ok || m_temp.empty()) return ok;
        // The gain brings the peak to the target level: a target of -1 dB and a peak of 0.5 give
        // about 0.891 / 0.5 ≈ 1.78, which is +5.0 dB. Silence (peak 0) keeps gain 1.
        m_stats.gain = m_stats.peak > 0.0 ? std::pow(10.0, m_normalize / 20.0) / m_stats.peak : 1.0;
        ok = Copy(error);
        std::remove(m_temp.c_str());
        return ok;
    }

private:
    // Reads the temp file in chunks of 4096 whole frames, since fread's item size is one frame,
    // scales each sample by the gain, and writes the result to the final sink. The sink is closed
    // even after a failed write, and both results decide the return value.
    bool Copy(std::string& error) {
        auto sink = OpenSink(m_file, m_fmt, m_rate, m_stats.channels, m_final_format, error);
        if (!sink) return false;
        FILE* in = std::fopen(m_temp.c_str(), "rb");
        if (!in) {
            error = "cannot read back '" + m_temp + "'";
            return false;
        }
        const size_t ch = static_cast<size_t>(m_stats.channels);
        std::vector<float> buf(4096 * ch);
        bool ok = true;
        for (;;) {
            size_t got = std::fread(buf.data(), sizeof(float) * ch, 4096, in);
            if (got == 0) break;
            for (size_t i = 0; i < got * ch; ++i) buf[i] = static_cast<float>(buf[i] * m_stats.gain);
            if (!(ok = sink->Write(buf.data(), static_cast<int64_t>(got), error))) break;
        }
        std::fclose(in);
        return sink->Close(error) && ok;
    }

    std::string m_fmt, m_temp;
    int m_rate = 0;
    double m_normalize = 0.0;
    SampleFormat m_final_format = SampleFormat::Default;
    std::vector<PatchPin> m_pins;
    std::vector<float> m_buf;
    std::unique_ptr<Sink> m_sink;
};

// Wraps the text in quotes and doubles each quote inside it: a"b becomes "a""b".
std::string CsvText(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// .csv: one row per status event, text change and stream value change of the
// listed pins, in clock order; at one clock, pin by pin as listed, a pin's
// events before its value changes.
class CsvWriter : public OutputWriter {
public:
    // Every listed pin gets a row; only captured pins count as channels for the statistics. m_last
    // starts at zero for each pin.
    bool Init(const Engine& eng, const PatchOutput& out, std::string& error) {
        m_file = out.file;
        m_pins = out.pins;
        m_last.assign(m_pins.size(), 0.0f);
        m_stats.csv_rows = 0;
        for (const PatchPin& p : m_pins)
            if (p.capture >= 0) ++m_stats.channels;
        m_f = std::fopen(m_file.c_str(), "wb");
        if (!m_f) {
            error = "cannot write '" + m_file + "'";
            return false;
        }
        std::fprintf(m_f, "# values in module units (1.0 is 10 V); sample at %s Hz\nsample,pin,event,value\n",
                     FormatFloat(eng.SampleRate()).c_str());
        return Flush(error);
    }
    ~CsvWriter() override {
        if (m_f) std::fclose(m_f);
    }

    bool Write(const Engine& eng, int64_t captureBase, size_t traceFrom, int64_t from, int64_t to,
               std::string& error) override {
        // For each pin, trace entries of its instance from traceFrom on become event rows. GUI
        // puts are matched by description index and DSP events by DSP index, so a pin can match on
        // both sides.
        for (size_t pi = 0; pi < m_pins.size(); ++pi) {
            const PatchPin& pp = m_pins[pi];
            const PinInfo& d = pp.inst->Descriptions()[pp.desc];
            const std::vector<float>* s = pp.capture >= 0 ? &eng.Captured(pp.capture) : nullptr;
            int dsp = d.dsp_index;
            for (size_t ti = traceFrom; ti < eng.trace.size(); ++ti) {
                const TraceEntry& t = eng.trace[ti];
                if (t.instance != pp.inst) continue;
                bool gui_pin = d.IsGui() && (t.kind == TraceKind::GuiPut) && t.pin == pp.desc;
                bool dsp_pin = dsp >= 0 && t.pin == dsp &&
                               (t.kind == TraceKind::StatusIn || t.kind == TraceKind::StatusOut ||
                                t.kind == TraceKind::TextOut);
                if (!gui_pin && !dsp_pin) continue;
                Row r{t.clock, pi, 0, m_seq++, "", ""};
                if (t.kind == TraceKind::TextOut) {
                    r.event = "text";
                    r.value = CsvText(t.text);
                } else if (t.kind == TraceKind::GuiPut) {
                    r.event = "gui";
                    r.value = FormatFloat(t.value);
                } else {
                    r.event = StatusName(t.status);
                    // For a status event, a text pin shows its text, a captured stream pin shows
                    // its captured sample at that clock (empty when the clock is outside the
                    // capture), and any other pin shows the traced value.
                    if (d.datatype == DT_STRING) {
                        r.value = CsvText(t.text);
                    } else if (d.IsStream() && s) {
                        size_t k = static_cast<size_t>(t.clock - captureBase);
                        r.value = t.clock >= captureBase && k < s->size() ? FormatFloat((*s)[k]) : "";
                    } else {
                        r.value = FormatFloat(t.value);
                    }
                }
                m_rows.push_back(std::move(r));
            }
            if (s) {
                for (int64_t i = from; i < to; ++i) {
                    size_t k = static_cast<size_t>(i - captureBase);
                    float v = k < s->size() ? (*s)[k] : 0.0f;
                    Count(m_stats, v, i, pp.label);
                    float prev = m_last[pi];
                    m_last[pi] = v;
                    // A value row is written only on change; NaN following NaN counts as
                    // unchanged. Clock 0 always gets a row, and a first block starting later is
                    // compared with the initial zero.
                    if (i > 0 && (v == prev || (std::isnan(v) && std::isnan(prev)))) continue;
                    m_rows.push_back({i, pi, 1, m_seq++, "value", FormatFloat(v)});
                }
            }
        }
        m_stats.frames = to;
        return Emit(to, error);
    }

    // Passing the largest clock writes every row still waiting. A message already set by Emit is
    // kept, and the generic one is used only when none was given.
    bool Finish(std::string& error) override {
        if (!m_f) return true;
        bool ok = Emit(std::numeric_limits<int64_t>::max(), error);
        ok = std::fclose(m_f) == 0 && ok;
        m_f = nullptr;
        if (!ok && error.empty()) error = "cannot write all of '" + m_file + "'";
        return ok;
    }

private:
    struct Row {
        int64_t clock;
        size_t pin;
        int kind;  // 0: events, 1: value changes
        int64_t seq;
        std::string event, value;
    };

    // Writes the rows before `until` in order; later ones wait for the next call.
    bool Emit(int64_t until, std::string& error) {
        // Rows sort by clock, then pin in listed order, then events before value changes, then
        // insertion order through seq. Rows at or after `until`, such as trace events beyond the
        // block, stay for a later call.
        std::sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) {
            if (a.clock != b.clock) return a.clock < b.clock;
            if (a.pin != b.pin) return a.pin < b.pin;
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.seq < b.seq;
        });
        size_t n = 0;
        for (; n < m_rows.size() && m_rows[n].clock < until; ++n) {
            const Row& r = m_rows[n];
            std::fprintf(m_f, "%lld,%s,%s,%s\n", static_cast<long long>(r.clock), CsvText(m_pins[r.pin].label).c_str(),
                         r.event.c_str(), r.value.c_str());
        }
        m_stats.csv_rows += static_cast<int64_t>(n);
        m_rows.erase(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(n));
        return Flush(error);
    }
    bool Flush(std::string& error) {
        if (std::ferror(m_f) || std::fflush(m_f) != 0) {
            error = "cannot write all of '" + m_file + "'";
            return false;
        }
        return true;
    }

    FILE* m_f = nullptr;
    std::vector<PatchPin> m_pins;
    std::vector<float> m_last;
    std::vector<Row> m_rows;
    int64_t m_seq = 0;
};

}  // namespace

// Any extension other than .csv goes to AudioWriter, and for an unknown one OpenSink falls through
// to WAV, so the file is written as WAV under its given name.
std::unique_ptr<OutputWriter> OutputWriter::Open(const Engine& eng, const PatchOutput& out,
                                                 const OutputSettings& settings, std::string& error) {
    if (OutputFormat(out.file) == "csv") {
        auto w = std::make_unique<CsvWriter>();
        if (!w->Init(eng, out, error)) return nullptr;
        return w;
    }
    auto w = std::make_unique<AudioWriter>();
    if (!w->Init(eng, out, settings, error)) return nullptr;
    return w;
}

}  // namespace kvhost
