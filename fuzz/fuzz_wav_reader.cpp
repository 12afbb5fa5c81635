// WAV files come from users (sources of type "wav"): any bytes must give
// samples or an error, never a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvhost::WavData wav;
    std::string error;
    bool ok = kvhost::ReadWavBytes(std::string(reinterpret_cast<const char*>(data), size), "fuzz.wav", wav, error);
    if (!ok && error.empty()) __builtin_trap();  // a refusal always says why
    if (ok && wav.samples.size() != static_cast<size_t>(wav.frames) * static_cast<size_t>(wav.channels))
        __builtin_trap();
    return 0;
}
