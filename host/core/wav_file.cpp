/*
 * Converts between WAV files and interleaved float samples without an audio library. WriteFloatWav
 * builds a fixed 58-byte header and writes it together with the sample bytes. The header holds
 * RIFF, an 18-byte fmt chunk, a fact chunk and the data header. ReadWav loads a whole file into
 * memory and passes it to ReadWavBytes, which walks the RIFF chunks, keeps the format fields and
 * the extent of the data chunk, and decodes each sample to float. Every multi-byte field goes
 * through the little-endian helpers, so results do not depend on the host's byte order.
 */
#include "wav_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace kvhost {

namespace {

// Format tags of the fmt chunk. The extensible tag is replaced by the sub-format read from the
// chunk's tail.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Little-endian writers put the lowest byte first, so Put16(s, 0x1234) appends 0x34 then 0x12.
// Put32 is two Put16 calls, low half first.
void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
// Little-endian readers: bytes {0x34, 0x12} give 0x1234. Callers must have 2 or 4 readable bytes
// at p.
uint32_t Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const unsigned char* p) { return Get16(p) | (Get16(p + 2) << 16); }

}  // namespace

bool WriteFloatWav(const std::string& path, int sampleRate, int channels, const float* data, int64_t frames,
                   std::string& error) {
    // Computed in 64 bits before any narrowing. For example, 1000 stereo frames give 1000 * 2 * 4
    // = 8000 bytes.
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) * 4u;
    // The 58-byte header plus the data must stay at or below 0xFFFFFF00, so every 32-bit size
    // field below holds its value. Channels must also fit the 16-bit channel field.
    if (channels <= 0 || channels > 0xFFFF || sampleRate <= 0 || frames < 0 || dataBytes > 0xFFFFFF00u - 58u) {
        error = "cannot write '" + path + "': unsupported size";
        return false;
    }
    // RIFF header, an 18-byte fmt chunk, the fact chunk float files carry,
    // then the samples.
    std::string h;
    h += "RIFF";
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk with its header
    // (8 + 18), the fact chunk (12) and the data header (8). So 8000 data bytes give 8050.
    Put32(h, static_cast<uint32_t>(4 + 26 + 12 + 8 + dataBytes));
    h += "WAVEfmt ";
    // The 18-byte body ends with a zero cbSize extension word.
    Put32(h, 18);
    Put16(h, kFormatFloat);
    Put16(h, static_cast<uint32_t>(channels));
    Put32(h, static_cast<uint32_t>(sampleRate));
    // Byte rate and block align follow from rate and channels: 48000 Hz stereo gives 384000 bytes
    // per second and 8 bytes per frame.
    Put32(h, static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * 4u);
    Put16(h, static_cast<uint32_t>(channels) * 4u);
    Put16(h, 32);
    Put16(h, 0);
    h += "fact";
    Put32(h, 4);
    // The fact chunk holds the frame count.
    Put32(h, static_cast<uint32_t>(frames));
    h += "data";
    Put32(h, static_cast<uint32_t>(dataBytes));
    std::string body(static_cast<size_t>(dataBytes), '\0');
    // Copies each float's bit pattern out byte by byte, lowest first, so the file is little-endian
    // whatever the host order. body.size() / 4 equals frames * channels.
    for (size_t i = 0; i < body.size() / 4; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &data[i], 4);
        for (int b = 0; b < 4; ++b) body[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    // Failures in opening, writing and closing all leave the stream failed, so the single check
    // after close covers them.
    std::ofstream f(path, std::ios::binary);
    f.write(h.data(), static_cast<std::streamsize>(h.size()));
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    f.close();
    if (!f) {
        error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

bool ReadWav(const std::string& path, WavData& out, std::string& error) {
    std::error_code ec;
    // The error code keeps these queries from throwing. A path that exists but is not a regular
    // file gets its own message.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = std::filesystem::exists(path, ec) ? "'" + path + "' is not a file" : "cannot open '" + path + "'";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open '" + path + "'";
        return false;
    }
    // The whole file is read into memory, and all parsing is left to ReadWavBytes.
    std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return ReadWavBytes(file, path, out, error);
}

bool ReadWavBytes(const std::string& file, const std::string& path, WavData& out, std::string& error) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    const size_t size = file.size();
    // Needs the 12-byte RIFF/WAVE preamble; chunks start after it.
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
        error = "'" + path + "' is not a WAV file";
        return false;
    }
    uint32_t format = 0, channels = 0, rate = 0, bits = 0;
    const unsigned char* samples = nullptr;
    size_t sampleBytes = 0;
    // Chunks are word-aligned; a truncated data chunk is read as far as it goes.
    for (size_t pos = 12; pos + 8 <= size;) {
        // Each chunk is an 8-byte header (4-byte id, 32-bit length) followed by its body. avail
        // clamps the length to the bytes actually present.
        uint32_t len = Get32(p + pos + 4);
        size_t body = pos + 8;
        size_t avail = size - body < len ? size - body : len;
        // A fmt chunk shorter than 16 bytes is ignored. A later fmt or data chunk replaces what an
        // earlier one set.
        if (std::memcmp(p + pos, "fmt ", 4) == 0 && avail >= 16) {
            format = Get16(p + body);
            channels = Get16(p + body + 2);
            rate = Get32(p + body + 4);
            // Bits per sample sits at offset 14, after the block-align field.
            bits = Get16(p + body + 14);
            // Extensible: the real format is the first word of the sub-format GUID.
            if (format == kFormatExtensible && avail >= 26) format = Get16(p + body + 24);
        } else if (std::memcmp(p + pos, "data", 4) == 0) {
            samples = p + body;
            sampleBytes = avail;
        }
        // Skips the body and its pad byte. A 3-byte chunk whose body starts at 20 puts the next
        // header at 20 + 3 + 1 = 24.
        pos = body + len + (len & 1u);
        if (pos < body) break;  // overflow of a hostile length
    }
    // Only these widths are decoded. Anything else, including a missing fmt chunk (format 0), is
    // rejected below.
    const bool pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == kFormatFloat && (bits == 32 || bits == 64);
    // Also rejects zero channels, which keeps frameBytes non-zero for the division below.
    if (!samples || channels == 0 || (!pcm && !flt)) {
        error = "'" + path + "' is not a PCM or float WAV file this host reads";
        return false;
    }
    const size_t bytes = bits / 8;
    const size_t frameBytes = bytes * channels;
    out.sample_rate = static_cast<int>(rate);
    out.channels = static_cast<int>(channels);
    // A trailing partial frame is dropped: 10 bytes of 16-bit stereo (4 bytes a frame) give 2
    // frames.
    out.frames = static_cast<int64_t>(sampleBytes / frameBytes);
    out.samples.assign(static_cast<size_t>(out.frames) * channels, 0.0f);
    for (size_t i = 0; i < out.samples.size(); ++i) {
        const unsigned char* s = samples + i * bytes;
        float v = 0.0f;
        if (flt && bits == 32) {
            uint32_t u = Get32(s);
            std::memcpy(&v, &u, 4);
        } else if (flt) {
            uint64_t u = Get32(s) | (static_cast<uint64_t>(Get32(s + 4)) << 32);
            double d;
            std::memcpy(&d, &u, 8);
            // Beyond the float range a double saturates to infinity.
            const double big = std::numeric_limits<float>::max();
            v = d > big ? std::numeric_limits<float>::infinity()
                : d < -big ? -std::numeric_limits<float>::infinity() : static_cast<float>(d);
        } else if (bits == 8) {
            // 8-bit PCM is unsigned around 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 127/128.
            v = static_cast<float>((static_cast<int>(s[0]) - 128) / 128.0);
        } else {
            // Signed little-endian integer, scaled so that full scale is 1.0.
            uint32_t u = 0;
            // Places the sample in the top bytes of a 32-bit word so its sign bit becomes bit 31.
            // For 16 bits, 0x8000 becomes 0x80000000, which is -1.0 after dividing by 2^31, and
            // 0x7FFF becomes about 0.99997.
            for (size_t b = 0; b < bytes; ++b) u |= static_cast<uint32_t>(s[b]) << (8 * (b + 4 - bytes));
            v = static_cast<float>(static_cast<int32_t>(u) / 2147483648.0);
        }
        out.samples[i] = v;
    }
    return true;
}

}  // namespace kvhost
