#include "validate.h"


#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "child_process.h"
#include "engine.h"
#include "float_bits.h"
#include "library.h"

namespace kvhost {

namespace {

// ---- Numbers and randomness --------------------------------------------------

// splitmix64: small, fast and the same on every platform.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int Below(int n) { return n <= 0 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    bool Chance(double p) { return Unit() < p; }
};

uint64_t HashText(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

uint64_t Derive(uint64_t seed, const std::string& what) {
    Rng r(seed ^ HashText(what));
    return r.Next();
}

struct Hash {
    uint64_t h = 1469598103934665603ull;
    void Add(uint64_t v) {
        for (int k = 0; k < 8; ++k) h = (h ^ ((v >> (8 * k)) & 0xFF)) * 1099511628211ull;
    }
    void Add(const std::string& s) {
        Add(HashText(s));
    }
};

std::string Num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// What values the random sources draw from in one session.
enum class Domain {
    Ordinary,  // zero, -0, denormals and values up to 10 (100 V): every output must be finite
    Huge,      // adds +-1e30 and +-FLT_MAX: overflow may be legitimate, NaN and crashes are not checked apart
    Wild       // adds NaN and infinities: only memory, writes and crashes are checked
};

const char* DomainName(Domain d) {
    switch (d) {
        case Domain::Ordinary: return "ordinary values";
        case Domain::Huge: return "huge values";
        default: return "NaN and infinities";
    }
}

float Denormal(Rng& r) {
    float f = FromBits(1u + static_cast<uint32_t>(r.Below(0x7FFFFF)));
    return r.Chance(0.5) ? f : -f;
}

// One value for a stream or float pin.
float DrawValue(Rng& r, Domain d) {
    switch (r.Below(14)) {
        case 0: return 0.0f;
        case 1: return -0.0f;
        case 2: return Denormal(r);
        case 3: return 1.0f;
        case 4: return -1.0f;
        case 5: return r.Chance(0.5) ? 10.0f : -10.0f;
        case 6:
            if (d == Domain::Ordinary) return 0.5f;
            return r.Chance(0.5) ? 1e30f : -1e30f;
        case 7:
            if (d == Domain::Ordinary) return -0.5f;
            if (d == Domain::Huge) return r.Chance(0.5) ? FLT_MAX : -FLT_MAX;
            return std::numeric_limits<float>::quiet_NaN();
        case 8:
            if (d != Domain::Wild) return 2.0f;
            return r.Chance(0.5) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        default: return static_cast<float>(r.Unit() * 4.0 - 2.0);
    }
}

// Texts for text inputs: empty, ordinary, spaced, long, and bytes outside
// ASCII. Never a path separator, so a module that opens files by the name
// stays in the validator's scratch folder.
std::string DrawText(Rng& r) {
    switch (r.Below(7)) {
        case 0: return "";
        case 1: return "ArrayData01.txt";
        case 2: return "  spaced name .txt  ";
        case 3: return std::string(600, 'x');
        case 4: return "\xC3\xA9t\xC3\xA9\t\x7F.txt";
        case 5: return " ";
        default: {
            std::string s;
            int n = 1 + r.Below(40);
            for (int k = 0; k < n; ++k) s += static_cast<char>('a' + r.Below(26));
            return s + ".txt";
        }
    }
}

// ---- Findings of one check -------------------------------------------------------

// Collects the failures and warnings of one check; keeps the first few texts.
struct Findings {
    std::string context;  // prefixed to every text, e.g. "48000 Hz, block 64"
    std::vector<std::string> fails, warns;
    int fail_count = 0, warn_count = 0;
    void Fail(const std::string& what) {
        ++fail_count;
        if (fails.size() < 3) fails.push_back(context.empty() ? what : context + ": " + what);
    }
    void Warn(const std::string& what) {
        ++warn_count;
        if (warns.size() < 3 && std::find(warns.begin(), warns.end(), what) == warns.end())
            warns.push_back(context.empty() ? what : context + ": " + what);
    }
    void Merge(const Findings& o) {
        for (auto& f : o.fails)
            if (fails.size() < 3) fails.push_back(f);
        for (auto& w : o.warns)
            if (warns.size() < 3) warns.push_back(w);
        fail_count += o.fail_count;
        warn_count += o.warn_count;
    }
};

// ---- What is known about particular modules --------------------------------------

// The oscillator owns these two stream pins as scratch space: it writes them,
// nothing feeds them, and their content means nothing to anyone else.
bool IsScratchPin(const std::string& deliverable, const PinInfo& d) {
    return deliverable == "QM_4op_Fm2_AddRing_Osc" && d.direction == DR_PARAMETER && d.datatype == DT_FSAMPLE &&
           d.name.empty();
}

// The oscillator's hold routine holds the last sample of the previous block,
// which it reads back from its own output buffer at offset 0.
bool ReadsOwnLastSample(const std::string& deliverable) { return deliverable == "QM_4op_Fm2_AddRing_Osc"; }

// The link pin carries the address of a table directory: never a random value.
bool IsLinkPin(const PinInfo& d) { return d.name == "QM_Osc_Link" && d.datatype == DT_IVALUE; }

// Inputs whose ordinary values legitimately make the output non-finite: in
// sessions that check for finite output they are kept within `limit`.
struct Exemption {
    const char* deliverable;
    const char* pin;
    double limit;
    const char* reason;
};
const Exemption kExemptions[] = {
    {"QM_4V_Chorus2", "FBK (Cho1) +/-10", 0.9, "a feedback gain above 1 grows without bound"},
};

// Known, intended behaviour that the status checks would otherwise report on
// every run: acknowledged here once, with the reason, and printed as a note.
struct Known {
    const char* deliverable;
    const char* what;
};
const Known kKnown[] = {
    {"QM_Soft_Limit_Drive",
     "output announced one-shot while an input streams may follow that input: the limiter treats Drive and Squash as "
     "settings (and Threshold too while its input is a static zero), so its output stays announced constant"},
};

const Known* FindKnown(const std::string& deliverable) {
    for (const Known& k : kKnown)
        if (deliverable == k.deliverable) return &k;
    return nullptr;
}

const Exemption* FindExemption(const std::string& deliverable, const std::string& pin) {
    for (const Exemption& e : kExemptions)
        if (deliverable == e.deliverable && pin == e.pin) return &e;
    return nullptr;
}

// ---- Sessions: one instance on an engine that checks every call ------------------------

// Processing calls and samples made in this process, and where the child
// reports which session it is in (so a crash can name it).
int64_t g_calls = 0, g_samples = 0;
bool g_child = false;  // this process checks a deliverable: progress lines go to the parent
// KV_VALIDATE_TRACE=<file>: every event, call, announcement and sleep request
// written there, for finding out what a failing session did.
FILE* g_trace = nullptr;

// One line of the child's report to its parent, on standard output.
void Emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Progress(const std::string& session) {
    if (g_trace) std::fprintf(g_trace, "session %s\n", session.c_str());
    if (g_child) Emit("S\t" + session + "\n");
}

struct SessionSpec {
    double rate = 48000.0;
    int block = 64;
    int blocks = 8;
    Domain domain = Domain::Ordinary;
    uint64_t seed = 1;
    int inputs = 0;            // 0: each stream input static or streaming at random; 1: all static; 2: all streaming
    bool events = true;        // random status events during the run
    int max_events = 3;        // per block
    bool mixed_calls = false;  // extra random split points: calls of every size
    bool random_connect = false;  // outputs reported connected at random
    bool extra_events = false;    // also data events, unknown event types and resets
    int64_t start_clock = 0;      // sample clock of the first sample (the module sees its low 32 bits)
    std::string Describe() const {
        std::string s = Num(rate) + " Hz, block " + std::to_string(block) + (mixed_calls ? " (mixed calls)" : "") +
                        ", " + DomainName(domain);
        if (inputs == 1) s += ", inputs static";
        if (inputs == 2) s += ", inputs streaming";
        if (start_clock != 0) s += ", clock from " + std::to_string(start_clock);
        return s;
    }
};

// What a child process knows about the deliverable under test.
struct Subject {
    std::string path;
    std::string name;
    std::unique_ptr<Library> lib;
    std::unique_ptr<Library> link_lib;  // a deliverable that publishes "QM_Osc_Link", if this one reads it
    bool reads_link = false;
};

// One instance of the deliverable on the host engine with its checks on,
// driven with random values and events. Where the deliverable reads the
// oscillator link, a deliverable that publishes it runs beside it, wired to
// it as a patch would be. The engine reports breaches of the contract; the
// session adds the finite-output check and hashes everything the instance
// produced.
class Session : public EngineMonitor {
public:
    Session(Subject& s, const SessionSpec& plan, Findings& f) : m_s(s), m_spec(plan), m_f(f), m_rng(plan.seed) {}
    ~Session() override { m_engine.reset(); }  // its close is reported here

    bool Start();
    void RunBlock();
    void Close();
    uint64_t Result() const { return m_hash.h; }

    void Finding(const Instance& inst, bool fail, const std::string& what) override {
        if (&inst != m_inst) return;  // the link's publisher is not under test
        if (fail) m_f.Fail(what);
        else m_f.Warn(what);
    }
    void Traced(const TraceEntry& e) override;
    void Processed(Instance& inst, int offset, int count) override;

private:
    struct Input {
        int pin = 0;
        float walk = 0.0f;  // streaming source state
        double limit = 0.0; // > 0: values kept within +-limit in finite sessions
    };
    void Generate(Input& in, float* out, int n);
    void RandomEvent(int64_t time);
    void RandomGuiChange();

    Subject& m_s;
    SessionSpec m_spec;
    Findings& m_f;
    Rng m_rng;
    Hash m_hash;
    std::vector<Input> m_inputs;  // inputs the session feeds
    int64_t m_blocks_run = 0;
    Instance* m_inst = nullptr;
    std::unique_ptr<Engine> m_engine;
};

bool Session::Start() {
    m_engine = std::make_unique<Engine>(m_spec.rate, m_spec.block);
    Engine& eng = *m_engine;
    eng.SetStartClock(m_spec.start_clock);
    eng.EnableChecks(this);
    std::string error;
    Instance* source = nullptr;
    if (m_s.reads_link && m_s.link_lib) source = eng.Add("link", *m_s.link_lib, error);
    // Two repeats of a repeating last pin.
    m_inst = eng.Add(m_s.name, *m_s.lib, error, 2);
    if (!m_inst) {
        m_f.Fail(error);
        return false;
    }
    m_inst->keeps_last_sample = ReadsOwnLastSample(m_s.name);
    m_inst->follows_settings = FindKnown(m_s.name) != nullptr;
    auto& pins = m_inst->Pins();
    m_inputs.reserve(pins.size());  // the generators keep pointers into it
    for (Instance::Pin& p : pins) {
        const PinInfo& d = *p.info;
        p.scratch = IsScratchPin(m_s.name, d);
        if (!d.IsInput()) {
            p.recorded = !m_spec.random_connect || m_rng.Chance(0.5);
            continue;
        }
        if (p.scratch) continue;
        if (IsLinkPin(d)) {
            if (source) {
                int out = source->FindDescription(d.name);
                if (!eng.Connect(*source, out, *m_inst, d.desc_index, error)) m_f.Fail(error);
            }
            continue;
        }
        Input in;
        in.pin = p.index;
        if (const Exemption* e = FindExemption(m_s.name, d.name)) in.limit = e->limit;
        m_inputs.push_back(in);
        Input* fed = &m_inputs.back();
        bool streaming = d.IsStream() && (m_spec.inputs == 2 || (m_spec.inputs == 0 && m_rng.Chance(0.5)));
        Generator gen;
        if (d.IsStream()) gen = [this, fed](int64_t, float* out, int n) { Generate(*fed, out, n); };
        if (!eng.Feed(*m_inst, p.index, std::move(gen), streaming, error)) m_f.Fail(error);
    }
    if (!eng.Start(error)) {
        m_f.Fail(error);
        return false;
    }
    return true;
}

// Samples of a streaming input: a random walk with now and then a value of
// the session's domain.
void Session::Generate(Input& in, float* out, int n) {
    bool finite = m_spec.domain == Domain::Ordinary;
    for (int k = 0; k < n; ++k) {
        float v;
        if (m_rng.Chance(1.0 / 16.0)) {
            v = DrawValue(m_rng, m_spec.domain);
        } else {
            in.walk += static_cast<float>(m_rng.Unit() * 0.2 - 0.1);
            in.walk = std::clamp(in.walk, -1.5f, 1.5f);
            v = in.walk;
        }
        if (finite && in.limit > 0.0) v = static_cast<float>(std::clamp<double>(v, -in.limit, in.limit));
        out[k] = v;
    }
}

void Session::RunBlock() {
    if (!m_inst) return;
    const int n = m_spec.block;
    const int64_t start = m_engine->Clock();
    if (m_spec.extra_events && m_inst->HasGui() && m_rng.Chance(0.25)) RandomGuiChange();
    if (m_spec.events) {
        std::vector<int> events;
        int k = m_rng.Below(m_spec.max_events + 1);
        for (int i = 0; i < k; ++i) events.push_back(m_rng.Below(n));
        // Every third block: changes on its first and last sample and two
        // at one sample, where an off-by-one in a host or module shows.
        if (m_blocks_run % 3 == 1) {
            int both = m_rng.Below(n);
            events.insert(events.end(), {0, n - 1, both, both});
        }
        std::sort(events.begin(), events.end());
        for (int e : events) RandomEvent(start + e);
    }
    if (m_spec.mixed_calls) {
        int k = m_rng.Below(4);
        for (int i = 0; i < k; ++i) m_engine->AddSplit(*m_inst, start + m_rng.Below(n));
    }
    m_engine->Run(n);
    ++m_blocks_run;
}

void Session::RandomEvent(int64_t time) {
    Engine& eng = *m_engine;
    // Now and then something other than a status change: a data event, an
    // event of a type no module knows (both to be taken or ignored), or a
    // reset through the dispatcher.
    if (m_spec.extra_events && m_rng.Chance(0.05)) {
        int kind = m_rng.Below(3);
        if (kind == 2) {
            eng.AddReset(*m_inst, time, m_rng.Chance(0.5) ? 0 : m_rng.Below(40));
        } else {
            int32_t value = static_cast<int32_t>(m_rng.Next());
            int16_t extra = static_cast<int16_t>(m_rng.Next());
            int32_t target = kind == 0 ? 0 : static_cast<int32_t>(m_rng.Next());
            eng.AddDataEvent(*m_inst, time, kind == 0 ? EV_DATA : 7, value, extra, target);
        }
        return;
    }
    if (m_inputs.empty()) return;
    Input& in = m_inputs[static_cast<size_t>(m_rng.Below(static_cast<int>(m_inputs.size())))];
    const PinInfo& d = *m_inst->Pins()[static_cast<size_t>(in.pin)].info;
    bool finite = m_spec.domain == Domain::Ordinary;
    int status = m_rng.Chance(0.5) ? PS_ONE_SHOT : PS_STATIC;
    double value = 0.0;
    std::string text;
    if (d.IsStream()) {
        if (m_spec.inputs == 2 || (m_spec.inputs == 0 && m_rng.Chance(0.4))) status = PS_STREAMING;
        float v = DrawValue(m_rng, m_spec.domain);
        if (finite && in.limit > 0.0) v = static_cast<float>(std::clamp<double>(v, -in.limit, in.limit));
        value = v;
    } else if (d.datatype == DT_STRING) {
        text = DrawText(m_rng);
        status = PS_ONE_SHOT;
    } else if (d.datatype == DT_CHOICE) {
        int n = std::max<int>(1, static_cast<int>(d.items.size()));
        const int wild[] = {-1, n, n + 5, 32767, -32768};
        value = m_rng.Chance(0.8) ? m_rng.Below(n) : wild[m_rng.Below(5)];
    } else if (d.datatype == DT_BVALUE) {
        value = m_rng.Below(256);
    } else if (d.datatype == DT_IVALUE) {
        const double wild[] = {0, 1, -1, 2147483647.0, -2147483648.0, 100, 65536};
        value = wild[m_rng.Below(7)];
    } else if (d.datatype == DT_FVALUE) {
        value = DrawValue(m_rng, m_spec.domain);
        if (finite && in.limit > 0.0) value = std::clamp<double>(value, -in.limit, in.limit);
    }
    std::string error;
    if (!eng.AddPinEvent(*m_inst, in.pin, time, status, value, text, error)) m_f.Fail(error);
}

// A user change of a GUI pin, as the host's GUI would make it: the value is
// stored, the GUI side is told, and a pin shared with the DSP side gets the
// value and a status event there too, at the block's first sample.
void Session::RandomGuiChange() {
    std::vector<const PinInfo*> gui;
    for (const PinInfo& d : m_inst->Descriptions())
        if (d.IsGui() && d.IsInput() && d.datatype != DT_STRING) gui.push_back(&d);
    if (gui.empty()) return;
    const PinInfo& d = *gui[static_cast<size_t>(m_rng.Below(static_cast<int>(gui.size())))];
    double v;
    if (d.datatype == DT_FVALUE || d.datatype == DT_FSAMPLE) {
        v = DrawValue(m_rng, m_spec.domain);
    } else {
        int n = std::max<int>(2, static_cast<int>(d.items.size()));
        v = m_rng.Chance(0.8) ? m_rng.Below(n) : (m_rng.Chance(0.5) ? -1 : n + 3);
    }
    m_engine->GuiPut(*m_inst, d.desc_index, static_cast<float>(v));
}

void Session::Traced(const TraceEntry& e) {
    if (e.instance != m_inst) return;
    const auto pin = static_cast<uint64_t>(static_cast<uint32_t>(e.pin));
    const auto status = static_cast<uint64_t>(static_cast<uint32_t>(e.status));
    const char* what = nullptr;
    switch (e.kind) {
        case TraceKind::StatusIn:
            m_hash.Add(0xE0000000ull + pin * 4 + status);
            what = "event";
            break;
        case TraceKind::StatusOut:
            m_hash.Add(0xA0000000ull + pin * 4 + status);
            m_hash.Add(static_cast<uint64_t>(e.clock));
            what = "announce";
            break;
        case TraceKind::TextOut:
            m_hash.Add(e.text);
            what = "text";
            break;
        case TraceKind::Sleep:
            m_hash.Add(0xB0000000ull);
            what = "sleep";
            break;
        case TraceKind::ProcessChanged:
            m_hash.Add(0xC0000000ull);
            what = "process changed";
            break;
        case TraceKind::DataIn:
            m_hash.Add(0xD0000000ull + status);
            what = "data event";
            break;
        case TraceKind::Reset:
            m_hash.Add(0xF0000000ull + pin);
            what = "reset";
            break;
        case TraceKind::ProcessCall:
            what = "process";
            break;
        default:
            what = "gui";
            break;
    }
    if (g_trace)
        std::fprintf(g_trace, "%lld %s pin %d status %d value %g%s%s\n", static_cast<long long>(e.clock), what, e.pin,
                     e.status, e.value, e.text.empty() ? "" : " text ", e.text.c_str());
}

// After every processing call: every output it wrote is hashed and, where
// every input was finite, must be finite.
void Session::Processed(Instance& inst, int offset, int count) {
    if (&inst != m_inst) return;
    ++g_calls;
    g_samples += count;
    for (const Instance::Pin& p : inst.Pins()) {
        if (p.info->IsInput() || !p.info->IsStream() || !p.written) continue;
        if (g_trace) std::fprintf(g_trace, "    out %d [%d] = %g\n", p.index, offset, p.buffer[offset]);
        for (int k = offset; k < offset + count; ++k) {
            float v = p.buffer[k];
            m_hash.Add(Bits(v));
            if (m_spec.domain == Domain::Ordinary && !std::isfinite(v)) {
                m_f.Fail("output '" + p.info->name + "' gave " + Num(v) + " at sample " + std::to_string(k) +
                         " while every input was finite (call at offset " + std::to_string(offset) + ", " +
                         std::to_string(count) + " samples)");
                break;
            }
        }
    }
}

void Session::Close() {
    if (!m_engine) return;
    m_engine->Close();
    if (!m_engine->Fault().empty()) m_f.Fail(m_engine->Fault());
}

// Runs one instance through a whole session; returns the hash of everything
// it produced.
uint64_t RunSession(Subject& s, const SessionSpec& plan, Findings& f) {
    Progress(f.context.empty() ? plan.Describe() : f.context);
    // Each session starts with an empty folder: a data file saved by an
    // earlier session (perhaps holding NaN from a session that fed NaN) must
    // not reach this one.
    static int sessions = 0;
    std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::path dir = home / ("session" + std::to_string(++sessions));
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    std::filesystem::current_path(dir, ec);
    if (ec) {
        f.Fail("cannot enter a scratch folder");
        return 0;
    }
    struct Back {
        std::filesystem::path home, dir;
        ~Back() {
            std::error_code e;
            std::filesystem::current_path(home, e);
            if (!e) std::filesystem::remove_all(dir, e);
        }
    } back{home, dir};
    Session session(s, plan, f);
    if (session.Start())
        for (int b = 0; b < plan.blocks; ++b) session.RunBlock();
    session.Close();
    return session.Result();
}

// ---- Checks --------------------------------------------------------------------------

const char* const kPropertiesCheck = "properties";
const char* const kRecordsCheck = "records";
const char* const kDescriptionsCheck = "pin descriptions";
const char* const kOpenCloseCheck = "open and close repeatedly";
const char* const kStaticCheck = "every input static";
const char* const kStreamingCheck = "every input streaming";
const char* const kDenseCheck = "dense status events with special values, data events and resets";
const char* const kSeveralCheck = "several instances at different sample rates";
const char* const kTwiceCheck = "same patch twice gives identical output";
const char* const kLongCheck = "long session: 1000000 samples or more at 384000 Hz";
const char* const kWrapCheck = "sample clock crossing 2^31 and 2^32";

std::string RateCheck(double rate) { return "sample rate " + Num(rate) + " Hz, block sizes 1 to 4096 and mixed calls"; }

// Whether `check` is among those `opt.only` asks for (all when it is empty).
bool Selected(const std::string& check, const ValidateOptions& opt) {
    if (opt.only.empty()) return true;
    for (const std::string& o : opt.only)
        if (check.find(o) != std::string::npos) return true;
    return false;
}

CheckResult FromFindings(const std::string& check, const Findings& f) {
    CheckResult r;
    r.check = check;
    if (f.fail_count > 0) {
        r.status = CheckStatus::Fail;
        r.reason = f.fails.front();
        if (f.fail_count > 1) r.reason += " (and " + std::to_string(f.fail_count - 1) + " more)";
    } else if (f.warn_count > 0) {
        r.status = CheckStatus::Warn;
        r.reason = f.warns.front();
        if (f.warns.size() > 1) r.reason += "; " + f.warns[1];
    }
    return r;
}

void CheckProperties(Subject& s, Findings& f) {
    KVGetModulePropertiesFn get = s.lib->GetProperties();
    KVModuleProperties p;
    std::memset(&p, 0xA5, sizeof p);
    int r = get(0, &p);
    if (r != 1) f.Fail("getModuleProperties(0) returned " + std::to_string(r) + ", not 1");
    if (!p.name || !p.id || !p.about) f.Fail("getModuleProperties(0) left name, id or about empty");
    if (p.sdkVersion != KV_SDK_VERSION && p.sdkVersion != KV_SDK_VERSION_ARRAY)
        f.Fail("SDK version " + std::to_string(p.sdkVersion) + ", not 2240 or 2230");
    if (static_cast<uint32_t>(p.host_word3) != 0xA5A5A5A5u || static_cast<uint32_t>(p.host_word4) != 0xA5A5A5A5u)
        f.Fail("getModuleProperties wrote the host's words 3 and 4");
    std::string stem = std::filesystem::path(s.path).stem().string();
    if (p.name && stem != p.name) f.Fail("module name \"" + std::string(p.name) + "\" differs from the file name \"" + stem + "\"");
    for (int index : {1, -1, 7}) {
        KVModuleProperties q;
        std::memset(&q, 0xA5, sizeof q);
        int r1 = get(index, &q);
        if (r1 != 0) f.Fail("getModuleProperties(" + std::to_string(index) + ") returned " + std::to_string(r1) + ", not 0");
        KVModuleProperties untouched;
        std::memset(&untouched, 0xA5, sizeof untouched);
        if (p.sdkVersion == KV_SDK_VERSION_ARRAY) untouched.sdkVersion = KV_SDK_VERSION_ARRAY;  // written before the index test
        if (std::memcmp(&q, &untouched, sizeof q) != 0)
            f.Fail("getModuleProperties(" + std::to_string(index) + ") changed the record");
    }
}

void CheckRecords(Subject& s, Findings& f) {
    KVMakeModuleFn make = s.lib->Make();
    int handle = 0;
    for (auto [index, type] : {std::pair{1, 1}, std::pair{-1, 1}, std::pair{0, 3}, std::pair{0, 0}, std::pair{1, 2}}) {
        if (void* p = make(index, type, Engine::CallbackEntry(), nullptr)) {
            f.Fail("makeModule(" + std::to_string(index) + ", " + std::to_string(type) + ") returned a record, not null");
            (void)p;  // its kind is unknown: leaked rather than closed the wrong way
        }
    }
    auto* rec = static_cast<KVPlugStruct*>(make(0, 1, nullptr, &handle));
    if (!rec) {
        f.Fail("makeModule(0, 1) returned null");
        return;
    }
    if (rec->magic != KV_PLUG_MAGIC) f.Fail("DSP record magic word is not 0x4B56507B");
    if (rec->version != 1) f.Fail("DSP record version " + std::to_string(rec->version) + ", not 1");
    if (rec->hostHandle != &handle) f.Fail("DSP record does not hold the host handle");
    if (!rec->instance || !rec->dispatch || !rec->process || !rec->event) f.Fail("DSP record lacks instance, dispatch, process or event");
    if (rec->reserved4 != 0 || rec->reserved8[0] || rec->reserved8[1] || rec->reserved8[2] || rec->reserved8[3])
        f.Fail("DSP record's reserved words are not zero");
    if (rec->dispatch) {
        auto* pp = reinterpret_cast<KVProcessPointerRecord*>(
            static_cast<intptr_t>(rec->dispatch(rec, DSP_GET_PROCESS_POINTER, 0, 0, nullptr, 0.0f)));
        (void)pp;  // the address travels through an int: it cannot be followed in a 64-bit host
        for (int op : {4, 5, 9, 11}) {
            if (int r = rec->dispatch(rec, op, 0, 0, nullptr, 0.0f)) f.Fail("DSP opcode " + std::to_string(op) + " returned " + std::to_string(r) + ", not 0");
        }
        int r = rec->dispatch(rec, DSP_CLOSE, 0, 0, nullptr, 0.0f);
        if (r != 1) f.Fail("DSP_CLOSE returned " + std::to_string(r) + ", not 1");
    }
    // Two instances have distinct records.
    auto* a = static_cast<KVPlugStruct*>(make(0, 1, nullptr, nullptr));
    auto* b = static_cast<KVPlugStruct*>(make(0, 1, nullptr, nullptr));
    if (a && b && (a == b || a->instance == b->instance)) f.Fail("two instances share a record");
    if (a) a->dispatch(a, DSP_CLOSE, 0, 0, nullptr, 0.0f);
    if (b) b->dispatch(b, DSP_CLOSE, 0, 0, nullptr, 0.0f);

    auto* gui = static_cast<KVGuiPlugStruct*>(make(0, 2, nullptr, &handle));
    if (gui) {
        if (gui->magic != KV_GUI_MAGIC) {
            f.Fail("GUI record magic word is not 0x4B56504D");
            return;
        }
        if (gui->version != 1) f.Fail("GUI record version " + std::to_string(gui->version) + ", not 1");
        if (gui->hostHandle != &handle || !gui->instance || !gui->dispatch) f.Fail("GUI record lacks handle, instance or dispatch");
        int r = gui->dispatch(gui, GUI_CLOSE, 0, 0, nullptr, 0.0f);
        if (r != 1) f.Fail("GUI close returned " + std::to_string(r) + ", not 1");
    }
}

void CheckDescriptions(Subject& s, Findings& f) {
    auto* rec = static_cast<KVPlugStruct*>(s.lib->Make()(0, 1, nullptr, nullptr));
    if (!rec) {
        f.Fail("makeModule(0, 1) returned null");
        return;
    }
    std::vector<PinInfo> pins = DescribePins(rec);
    if (pins.empty()) f.Fail("describes no pin");
    if (pins.size() >= 4096) f.Fail("never refuses a description index");
    KVPinProperties neg;
    std::memset(&neg, 0, sizeof neg);
    if (rec->dispatch(rec, DSP_GET_PIN_PROPERTIES, -1, 0, &neg, 0.0f) != 0) f.Fail("describes pin index -1");
    const int known = IO_REPEAT_LAST | IO_FILE_PATH | IO_PRIVATE | IO_HOST_0x200 | IO_UI_COMMUNICATION | IO_HOST_0x4000 |
                      IO_UI_AND_DSP | IO_PATCH_STORE;
    for (const PinInfo& d : pins) {
        std::string who = "pin " + std::to_string(d.desc_index) + " '" + d.name + "'";
        if (d.direction != DR_IN && d.direction != DR_OUT && d.direction != DR_PARAMETER)
            f.Fail(who + " has direction " + std::to_string(d.direction));
        const int types[] = {DT_CHOICE, DT_STRING, DT_BVALUE, DT_FSAMPLE, DT_FVALUE, DT_IVALUE};
        if (std::find(std::begin(types), std::end(types), d.datatype) == std::end(types))
            f.Fail(who + " has datatype " + std::to_string(d.datatype));
        if (d.flags & ~known) f.Fail(who + " has unknown flag bits 0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%x", d.flags & ~known);
            return std::string(b);
        }());
        if ((d.flags & IO_REPEAT_LAST) && d.desc_index + 1 != static_cast<int>(pins.size()))
            f.Fail(who + " repeats but is not the last description");
        if ((d.flags & IO_UI_AND_DSP) && !(d.flags & IO_UI_COMMUNICATION)) f.Warn(who + " has IO_UI_AND_DSP without IO_UI_COMMUNICATION");
        if (d.IsInput() && (d.flags & IO_PATCH_STORE) && !(d.flags & (IO_PRIVATE | IO_UI_COMMUNICATION)))
            f.Fail(who + " is a stored input without IO_PRIVATE or IO_UI_COMMUNICATION");
        if (d.datatype == DT_CHOICE && d.items.empty()) f.Fail(who + " is a choice without a list");
        if ((d.flags & IO_FILE_PATH) && d.datatype != DT_STRING) f.Fail(who + " is a file path but not a text pin");
        if (d.has_default && !d.default_text.empty() && d.datatype != DT_STRING) {
            char* end = nullptr;
            std::strtod(d.default_text.c_str(), &end);
            if (end == d.default_text.c_str() || *end != '\0') f.Fail(who + " has default \"" + d.default_text + "\", not a number");
        }
    }
    // The same answers before and after open, and on a second asking.
    std::vector<PinInfo> again = DescribePins(rec);
    auto same = [](const std::vector<PinInfo>& a, const std::vector<PinInfo>& b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k)
            if (a[k].name != b[k].name || a[k].direction != b[k].direction || a[k].datatype != b[k].datatype ||
                a[k].flags != b[k].flags || a[k].default_text != b[k].default_text || a[k].list != b[k].list ||
                a[k].variable != b[k].variable)
                return false;
        return true;
    };
    if (!same(pins, again)) f.Fail("describes its pins differently when asked twice");
    rec->dispatch(rec, DSP_CLOSE, 0, 0, nullptr, 0.0f);
}

const double kRates[] = {8000.0, 11025.0, 22050.0, 44100.0, 44123.45, 48000.0, 96000.0, 192000.0, 384000.0};
const int kBlocks[] = {1, 2, 3, 31, 64, 256, 1024, 4096};

int BlocksFor(int block, bool quick) {
    int blocks = std::clamp(16384 / block, 4, 512);
    return quick ? std::max(3, blocks / 8) : blocks;
}

void CheckOpenClose(Subject& s, uint64_t seed, bool quick, Findings& f) {
    Rng r(seed);
    int cycles = quick ? 10 : 40;
    for (int i = 0; i < cycles; ++i) {
        SessionSpec plan;
        plan.rate = kRates[r.Below(9)];
        plan.block = kBlocks[r.Below(6)];
        plan.blocks = r.Below(3);
        plan.events = false;
        plan.seed = r.Next();
        f.context = "cycle " + std::to_string(i + 1) + ", " + plan.Describe();
        RunSession(s, plan, f);
    }
    // Made and closed without ever opening.
    struct Closing : EngineMonitor {
        Findings& f;
        explicit Closing(Findings& findings) : f(findings) {}
        void Finding(const Instance&, bool fail, const std::string& what) override {
            if (fail) f.Fail(what);
            else f.Warn(what);
        }
    } closing(f);
    f.context = "closed without opening";
    for (int i = 0; i < 10; ++i) {
        Engine eng(96000.0, 64);
        eng.EnableChecks(&closing);
        std::string error;
        if (!eng.Add(s.name, *s.lib, error)) f.Fail(error);
        eng.Close();
    }
    f.context.clear();
}

void CheckRate(Subject& s, double rate, uint64_t seed, bool quick, Findings& f) {
    Rng r(seed);
    int session = 0;
    std::vector<int> blocks(std::begin(kBlocks), std::end(kBlocks));
    for (size_t i = 0; i <= blocks.size(); ++i) {
        SessionSpec plan;
        plan.rate = rate;
        bool mixed = i == blocks.size();
        plan.block = mixed ? 512 : blocks[i];
        plan.mixed_calls = mixed;
        plan.blocks = BlocksFor(plan.block, quick);
        plan.domain = static_cast<Domain>(session++ % 3);
        plan.seed = r.Next();
        f.context = plan.Describe();
        RunSession(s, plan, f);
    }
    f.context.clear();
}

void CheckInputs(Subject& s, int inputs, uint64_t seed, bool quick, Findings& f) {
    Rng r(seed);
    for (Domain d : {Domain::Ordinary, Domain::Huge, Domain::Wild}) {
        SessionSpec plan;
        plan.rate = 48000.0;
        plan.block = 256;
        plan.blocks = quick ? 8 : 64;
        plan.inputs = inputs;
        plan.domain = d;
        plan.seed = r.Next();
        f.context = plan.Describe();
        RunSession(s, plan, f);
    }
    f.context.clear();
}

void CheckDenseEvents(Subject& s, uint64_t seed, bool quick, Findings& f) {
    Rng r(seed);
    for (Domain d : {Domain::Ordinary, Domain::Huge, Domain::Wild}) {
        for (int block : {1, 64, 1024}) {
            SessionSpec plan;
            plan.rate = 44100.0;
            plan.block = block;
            plan.blocks = BlocksFor(block, quick);
            plan.max_events = block == 1 ? 1 : 12;
            plan.mixed_calls = true;
            plan.random_connect = true;
            plan.extra_events = true;
            plan.domain = d;
            plan.seed = r.Next();
            f.context = plan.Describe() + ", outputs connected at random";
            RunSession(s, plan, f);
        }
    }
    f.context.clear();
}

// One session longer than any module's internal period (the chorus engine's
// longest delay line at 384 kHz is 262144 samples), so that a fault that needs
// a wrap or a long run shows.
constexpr int64_t kLongSamples = 1000000;

SessionSpec LongSession(uint64_t seed) {
    SessionSpec plan;
    plan.rate = 384000.0;
    plan.block = 4096;
    plan.blocks = static_cast<int>((kLongSamples + plan.block - 1) / plan.block);
    plan.domain = Domain::Ordinary;
    plan.seed = seed;
    return plan;
}

// Sessions whose clock crosses 2^31 (where the 32-bit clock turns negative)
// and 2^32 (where it returns to 0) in the middle of a block.
void CheckClockWrap(Subject& s, uint64_t seed, bool quick, Findings& f) {
    Rng r(seed);
    for (int64_t wrap : {int64_t{1} << 31, int64_t{1} << 32}) {
        for (int block : {1, 31, 64, 1024}) {
            SessionSpec plan;
            plan.rate = 48000.0;
            plan.block = block;
            plan.blocks = std::max(8, BlocksFor(block, quick) / 4);
            plan.domain = Domain::Ordinary;
            plan.seed = r.Next();
            plan.start_clock = wrap - 3 * block - (block > 1 ? r.Below(block - 1) + 1 : 0);
            f.context = plan.Describe();
            RunSession(s, plan, f);
        }
    }
    f.context.clear();
}

// Runs `plan` alone in a fresh process with a freshly loaded library, in a
// folder of its own; the hash of its output comes back in `h`.
bool FreshRun(const Subject& s, const SessionSpec& plan, int timeout, uint64_t& h, std::string& why);

// Modules whose instances share a random generator: the output of one
// instance depends on what the others did, by design.
bool SharesRandomState(const std::string& deliverable) {
    return deliverable == "QM_4op_Fm2_AddRing_Osc" || deliverable == "QM_PatchMem_Random_Contour" ||
           deliverable == "QM_PatchMem_Random_Contour_Plus";
}

// Several instances open at once, each at its own rate and block size. Each
// is opened while the earlier ones stay open and runs alone at first: its
// output must equal the same session run alone in a fresh process, so
// module-wide tables were rebuilt for its rate. Then all run block by block
// in turn.
void CheckSeveral(Subject& s, uint64_t seed, bool quick, int timeout, Findings& f) {
    Rng r(seed);
    struct Setup {
        double rate;
        int block;
    };
    const Setup setups[] = {{8000.0, 64}, {44123.45, 31}, {384000.0, 256}, {48000.0, 1}, {8000.0, 64}};
    // Data files start from nothing here, as in the fresh runs compared with.
    std::filesystem::path home = std::filesystem::current_path();
    std::error_code ec;
    std::filesystem::create_directory("several", ec);
    std::filesystem::current_path(home / "several", ec);
    if (ec) {
        f.Fail("cannot enter a scratch folder");
        return;
    }
    std::vector<std::unique_ptr<Session>> rigs;
    const int alone = quick ? 4 : 16;
    bool compare = !SharesRandomState(s.name);
    for (const Setup& st : setups) {
        SessionSpec plan;
        plan.rate = st.rate;
        plan.block = st.block;
        plan.blocks = alone;
        plan.domain = Domain::Ordinary;
        plan.seed = r.Next();
        f.context = "instance at " + Num(st.rate) + " Hz opened after " + std::to_string(rigs.size()) + " others";
        Progress(f.context);
        auto rig = std::make_unique<Session>(s, plan, f);
        if (!rig->Start()) break;
        for (int b = 0; b < alone; ++b) rig->RunBlock();
        if (compare) {
            uint64_t h = 0;
            std::string why;
            if (!FreshRun(s, plan, timeout, h, why)) {
                f.Fail("the same session alone: " + why);
            } else if (h != rig->Result()) {
                f.Fail("output differs from the same session alone in a fresh process (tables not rebuilt for this rate?)");
            }
        }
        rigs.push_back(std::move(rig));
    }
    f.context = "instances at 8000, 44123.45, 384000, 48000 and 8000 Hz, in turn";
    Progress(f.context);
    int rounds = quick ? 8 : 64;
    for (int i = 0; i < rounds; ++i)
        for (auto& rig : rigs) rig->RunBlock();
    // Close in an order other than the opening one.
    if (!rigs.empty()) std::swap(rigs.front(), rigs.back());
    for (auto& rig : rigs) rig->Close();
    rigs.clear();
    f.context.clear();
    std::filesystem::current_path(home, ec);
    if (ec) f.Fail("cannot return to the scratch folder");
}

// ---- Child processes --------------------------------------------------------------------

// The first argument of a child (kvhost validate-child ...): what it does
// follows.
const char* const kChildWord = "validate-child";
// The file the child's standard error goes to (contract reports are read back from it).
std::string g_error_file;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Escape(const std::string& s) {
    std::string o;
    for (char c : s) o += (c == '\n' || c == '\t') ? ' ' : c;
    return o;
}

// A session's plan as the arguments of a child, and back.
std::vector<std::string> PlanArgs(const SessionSpec& p) {
    char rate[40];
    std::snprintf(rate, sizeof rate, "%.17g", p.rate);
    return {rate,
            std::to_string(p.block),
            std::to_string(p.blocks),
            std::to_string(static_cast<int>(p.domain)),
            std::to_string(p.seed),
            std::to_string(p.inputs),
            std::to_string(p.events ? 1 : 0),
            std::to_string(p.max_events),
            std::to_string(p.mixed_calls ? 1 : 0),
            std::to_string(p.random_connect ? 1 : 0),
            std::to_string(p.extra_events ? 1 : 0),
            std::to_string(p.start_clock)};
}

bool ParsePlan(const std::vector<std::string>& a, size_t at, SessionSpec& p) {
    if (a.size() < at + 12) return false;
    auto i = [&](size_t k) { return std::atoi(a[at + k].c_str()); };
    p.rate = std::strtod(a[at].c_str(), nullptr);
    p.block = i(1);
    p.blocks = i(2);
    p.domain = static_cast<Domain>(std::clamp(i(3), 0, 2));
    p.seed = std::strtoull(a[at + 4].c_str(), nullptr, 10);
    p.inputs = i(5);
    p.events = i(6) != 0;
    p.max_events = i(7);
    p.mixed_calls = i(8) != 0;
    p.random_connect = i(9) != 0;
    p.extra_events = i(10) != 0;
    p.start_clock = std::strtoll(a[at + 11].c_str(), nullptr, 10);
    return p.block > 0 && p.rate > 0.0;
}

int ChildMain(const std::vector<std::string>& args);

// Runs `plan` alone in a fresh process with a freshly loaded library, in a
// folder of its own; the hash of its output comes back in `h`.
bool FreshRun(const Subject& s, const SessionSpec& plan, int timeout, uint64_t& h, std::string& why) {
    std::vector<std::string> args = {kChildWord, "fresh", g_error_file, s.path, s.reads_link ? "1" : "0",
                                     s.link_lib ? s.link_lib->Path() : std::string()};
    for (const std::string& a : PlanArgs(plan)) args.push_back(a);
    std::string dir = MakeScratchFolder("fresh", std::filesystem::current_path().string());
    std::string out = ScratchFileName("kvhost-validate-fresh");
    ChildExit ex = RunChild(args, [&] { return ChildMain(args); }, dir, out, g_error_file, timeout, false);
    std::string text = ReadFile(out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove_all(dir, ec);
    if (!ex.normal) {
        why = ex.how;
        return false;
    }
    size_t at = text.find("H\t");
    if (at == std::string::npos) {
        why = "gave no result";
        return false;
    }
    h = std::strtoull(text.c_str() + at + 2, nullptr, 10);
    return true;
}

// Contract-check reports the deliverable printed on standard error since `from`.
std::string ContractReports(uintmax_t& from) {
    std::string text = ReadFile(g_error_file);
    std::string found;
    if (text.size() > from) {
        std::istringstream in(text.substr(static_cast<size_t>(from)));
        std::string line;
        while (std::getline(in, line))
            if (line.find("contract check failed") != std::string::npos && found.empty()) found = line;
    }
    from = text.size();
    return found;
}

// The body of the child that checks one deliverable. Writes "B\t<check>"
// before and "R\t<status>\t<check>\t<reason>" after each check on its
// standard output.
void CheckDeliverable(const std::string& path, const std::vector<std::string>& all, const ValidateOptions& opt) {
    uintmax_t errPos = ReadFile(g_error_file).size();
    g_child = true;
    if (const char* t = std::getenv("KV_VALIDATE_TRACE")) g_trace = std::fopen(t, "a");
    Subject s;
    s.path = path;
    auto report = [&](const CheckResult& r) {
        const char* st = r.status == CheckStatus::Pass ? "pass" : r.status == CheckStatus::Fail ? "fail" : "warn";
        Emit(std::string("R\t") + st + "\t" + Escape(r.check) + "\t" + Escape(r.reason) + "\n");
    };
    auto run = [&](const std::string& check, const std::function<void(Findings&)>& body) {
        if (!Selected(check, opt)) return;
        Emit("B\t" + Escape(check) + "\n");
        Findings f;
        body(f);
        std::string contract = ContractReports(errPos);
        if (!contract.empty()) f.Fail("reported: " + contract);
        report(FromFindings(check, f));
    };

    std::string error;
    Emit("B\tload\n");
    s.lib = Library::Load(path, error);
    if (!s.lib) {
        report({"load", CheckStatus::Fail, error});
        return;
    }
    s.name = s.lib->Name();
    Emit("N\t" + Escape(s.name) + "\n");
    report({"load", CheckStatus::Pass, ""});

    // Does it read the oscillator link? Then find a deliverable that publishes it.
    if (auto* rec = static_cast<KVPlugStruct*>(s.lib->Make()(0, 1, nullptr, nullptr))) {
        for (const PinInfo& d : DescribePins(rec))
            if (d.IsInput() && IsLinkPin(d)) s.reads_link = true;
        rec->dispatch(rec, DSP_CLOSE, 0, 0, nullptr, 0.0f);
    }
    if (s.reads_link) {
        std::vector<std::string> candidates;
        for (const std::string& p : all)
            if (p != path) candidates.push_back(p);
        candidates.push_back(DeliverablePath(std::filesystem::path(path).parent_path().string(), "QM_Replacement_OscWT"));
        for (const std::string& c : candidates) {
            if (!std::filesystem::exists(c)) continue;
            std::string e;
            auto lib = Library::Load(c, e);
            if (!lib) continue;
            bool publishes = false;
            if (auto* rec = static_cast<KVPlugStruct*>(lib->Make()(0, 1, nullptr, nullptr))) {
                for (const PinInfo& d : DescribePins(rec))
                    if (!d.IsInput() && IsLinkPin(d)) publishes = true;
                rec->dispatch(rec, DSP_CLOSE, 0, 0, nullptr, 0.0f);
            }
            if (publishes) {
                s.link_lib = std::move(lib);
                break;
            }
        }
        CheckResult note{"link pin 'QM_Osc_Link'", CheckStatus::Pass, ""};
        if (!s.link_lib) {
            note.status = CheckStatus::Warn;
            note.reason = "no deliverable that publishes the link was found: the link stays unconnected";
        }
        Emit("B\t" + note.check + "\n");
        report(note);
    }

    if (const Known* k = FindKnown(s.name)) {
        CheckResult note{"known behaviour", CheckStatus::Pass, k->what};
        Emit("B\t" + note.check + "\n");
        report(note);
    }

    // Where ordinary inputs may legitimately give non-finite output, say how
    // the finite-output check was narrowed.
    for (const Exemption& e : kExemptions) {
        if (s.name != e.deliverable) continue;
        CheckResult note{std::string("finite output with '") + e.pin + "' kept within +-" + Num(e.limit), CheckStatus::Pass,
                         e.reason};
        Emit("B\t" + note.check + "\n");
        report(note);
    }

    uint64_t seed = Derive(opt.seed, s.name);
    run(kPropertiesCheck, [&](Findings& f) { CheckProperties(s, f); });
    run(kRecordsCheck, [&](Findings& f) { CheckRecords(s, f); });
    run(kDescriptionsCheck, [&](Findings& f) { CheckDescriptions(s, f); });
    run(kOpenCloseCheck, [&](Findings& f) { CheckOpenClose(s, Derive(seed, "open"), opt.quick, f); });
    for (double rate : kRates) {
        run(RateCheck(rate),
            [&](Findings& f) { CheckRate(s, rate, Derive(seed, "rate" + Num(rate)), opt.quick, f); });
    }
    run(kStaticCheck, [&](Findings& f) { CheckInputs(s, 1, Derive(seed, "static"), opt.quick, f); });
    run(kStreamingCheck, [&](Findings& f) { CheckInputs(s, 2, Derive(seed, "streaming"), opt.quick, f); });
    run(kDenseCheck, [&](Findings& f) { CheckDenseEvents(s, Derive(seed, "dense"), opt.quick, f); });
    run(kLongCheck, [&](Findings& f) {
        SessionSpec plan = LongSession(Derive(seed, "long"));
        f.context = plan.Describe();
        RunSession(s, plan, f);
    });
    run(kWrapCheck, [&](Findings& f) { CheckClockWrap(s, Derive(seed, "wrap"), opt.quick, f); });
    run(kSeveralCheck, [&](Findings& f) {
        CheckSeveral(s, Derive(seed, "several"), opt.quick, opt.timeout_seconds, f);
    });

    // The same patch twice, each run in a fresh process (module-wide state
    // such as random generators starts the same way in both).
    run(kTwiceCheck, [&](Findings& f) {
        for (Domain d : {Domain::Ordinary, Domain::Wild}) {
            SessionSpec plan;
            plan.rate = 44123.45;
            plan.block = 31;
            plan.blocks = opt.quick ? 16 : 128;
            plan.mixed_calls = true;
            plan.domain = d;
            plan.seed = Derive(seed, std::string("twice") + DomainName(d));
            uint64_t h[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                std::string why;
                bool ok = FreshRun(s, plan, opt.timeout_seconds, h[k], why);
                if (!ok) {
                    f.Fail(plan.Describe() + ": run " + std::to_string(k + 1) + " " + why);
                    return;
                }
            }
            if (h[0] != h[1]) f.Fail(plan.Describe() + ": two runs of the same session gave different output");
        }
    });
    Emit("C\t" + std::to_string(g_calls) + "\t" + std::to_string(g_samples) + "\n");
}

// A child's work, from its arguments: checking one deliverable, or one
// session alone (a fresh run).
int ChildMain(const std::vector<std::string>& a) {
    if (a.size() < 3 || a[0] != kChildWord) return 2;
    g_error_file = a[2];
    if (a[1] == "deliverable" && a.size() >= 8) {
        ValidateOptions opt;
        opt.seed = std::strtoull(a[3].c_str(), nullptr, 10);
        opt.quick = a[4] == "1";
        opt.timeout_seconds = std::atoi(a[5].c_str());
        size_t only = static_cast<size_t>(std::atoi(a[6].c_str()));
        if (a.size() < 8 + only) return 2;
        opt.only.assign(a.begin() + 7, a.begin() + 7 + static_cast<std::ptrdiff_t>(only));
        std::vector<std::string> all(a.begin() + 8 + static_cast<std::ptrdiff_t>(only), a.end());
        CheckDeliverable(a[7 + only], all, opt);
        return 0;
    }
    if (a[1] == "fresh" && a.size() >= 6) {
        Subject fresh;
        fresh.path = a[3];
        std::string e;
        fresh.lib = Library::Load(fresh.path, e);
        if (!fresh.lib) return 1;
        fresh.name = fresh.lib->Name();
        fresh.reads_link = a[4] == "1";
        if (!a[5].empty()) fresh.link_lib = Library::Load(a[5], e);
        SessionSpec plan;
        if (!ParsePlan(a, 6, plan)) return 2;
        Findings ignored;
        uint64_t h = RunSession(fresh, plan, ignored);
        Emit("H\t" + std::to_string(h) + "\n");
        return 0;
    }
    return 2;
}

}  // namespace

std::vector<std::string> ValidationChecks() {
    std::vector<std::string> c = {kPropertiesCheck, kRecordsCheck, kDescriptionsCheck, kOpenCloseCheck};
    for (double rate : kRates) c.push_back(RateCheck(rate));
    c.insert(c.end(), {kStaticCheck, kStreamingCheck, kDenseCheck, kLongCheck, kWrapCheck, kSeveralCheck, kTwiceCheck});
    return c;
}

bool DeliverableReport::Failed() const {
    for (const CheckResult& c : checks)
        if (c.status == CheckStatus::Fail) return true;
    return false;
}

uint64_t FreshSeed() {
    auto t = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    Rng r(static_cast<uint64_t>(t) ^ (static_cast<uint64_t>(ProcessId()) << 32));
    return r.Next() % 1000000000ull;
}

std::vector<DeliverableReport> ValidateDeliverables(const std::vector<std::string>& paths, const ValidateOptions& opt) {
    std::vector<DeliverableReport> reports;
    // Modules that seed from the tick count get the same one in every run.
    SetEnvironment("KV_TICK_COUNT", "123456", false);
    // The trace file is named from here, as the children work in scratch
    // folders; each child appends its deliverable's trace.
    if (const char* t = std::getenv("KV_VALIDATE_TRACE")) {
        std::string trace = std::filesystem::absolute(t).string();
        SetEnvironment("KV_VALIDATE_TRACE", trace, true);
        if (FILE* f = std::fopen(trace.c_str(), "w")) std::fclose(f);
    }
    std::vector<std::string> all;
    for (const std::string& p : paths) all.push_back(std::filesystem::absolute(p).string());
    for (const std::string& path : paths) {
        DeliverableReport rep;
        rep.path = std::filesystem::absolute(path).string();
        rep.name = std::filesystem::path(path).stem().string();
        // The child's report in one file, its standard error (contract
        // reports, sanitizer reports) in another, read after a crash; files a
        // module writes (data files) land in a scratch folder.
        std::string dir = MakeScratchFolder("kvhost-validate-dir");
        std::string outFile = ScratchFileName("kvhost-validate-out");
        std::string errFile = ScratchFileName("kvhost-validate-err");
        if (dir.empty()) {
            rep.checks.push_back({"load", CheckStatus::Fail, "cannot set up a child process"});
            reports.push_back(std::move(rep));
            continue;
        }
        std::vector<std::string> args = {kChildWord, "deliverable", errFile, std::to_string(opt.seed),
                                         opt.quick ? "1" : "0", std::to_string(opt.timeout_seconds),
                                         std::to_string(opt.only.size())};
        args.insert(args.end(), opt.only.begin(), opt.only.end());
        args.push_back(rep.path);
        args.insert(args.end(), all.begin(), all.end());
        ChildExit ex = RunChild(args, [&] { return ChildMain(args); }, dir, outFile, errFile, opt.timeout_seconds, true);
        std::string text = ReadFile(outFile);
        std::string current, session;
        bool open = false;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::string> f;
            size_t start = 0;
            for (;;) {
                size_t tab = line.find('\t', start);
                f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            if (f[0] == "B" && f.size() >= 2) {
                current = f[1];
                session.clear();
                open = true;
            } else if (f[0] == "S" && f.size() >= 2) {
                session = f[1];
            } else if (f[0] == "C" && f.size() >= 3) {
                rep.calls = std::strtoll(f[1].c_str(), nullptr, 10);
                rep.samples = std::strtoll(f[2].c_str(), nullptr, 10);
            } else if (f[0] == "N" && f.size() >= 2) {
                rep.name = f[1];
            } else if (f[0] == "R" && f.size() >= 4) {
                CheckStatus st = f[1] == "pass" ? CheckStatus::Pass : f[1] == "fail" ? CheckStatus::Fail : CheckStatus::Warn;
                rep.checks.push_back({f[2], st, f[3]});
                open = false;
            }
        }
        if (!ex.normal) {
            std::string why = ex.how;
            if (open && !session.empty()) why += " during " + session;
            // The last lines the child printed (a sanitizer report ends with its summary).
            std::vector<std::string> lines;
            std::istringstream el(ReadFile(errFile));
            while (std::getline(el, line)) {
                if (line.find("SUMMARY") != std::string::npos || line.find("ERROR:") != std::string::npos ||
                    line.find("runtime error") != std::string::npos || line.find("contract check failed") != std::string::npos)
                    lines.push_back(line);
            }
            if (lines.size() > 3) lines.erase(lines.begin() + 1, lines.end() - 2);
            for (const std::string& l : lines) why += "; " + l;
            rep.checks.push_back({open ? current : "leak and exit checks", CheckStatus::Fail, why});
        }
        std::error_code ec;
        std::filesystem::remove(outFile, ec);
        std::filesystem::remove(errFile, ec);
        std::filesystem::remove_all(dir, ec);
        reports.push_back(std::move(rep));
    }
    return reports;
}

int ValidateChild(const std::vector<std::string>& args) {
    PrepareChild();
    return ChildMain(args);
}

int PrintValidation(const std::vector<DeliverableReport>& reports, const ValidateOptions& opt, std::ostream& out) {
    int checks = 0, failed = 0, warned = 0;
    for (const auto& r : reports)
        for (const auto& c : r.checks) {
            ++checks;
            if (c.status == CheckStatus::Fail) ++failed;
            if (c.status == CheckStatus::Warn) ++warned;
        }
    if (opt.json) {
        nlohmann::json j;
        j["seed"] = opt.seed;
        j["checks"] = checks;
        j["failed"] = failed;
        j["warnings"] = warned;
        j["deliverables"] = nlohmann::json::array();
        for (const auto& r : reports) {
            nlohmann::json d;
            d["path"] = r.path;
            d["name"] = r.name;
            d["passed"] = !r.Failed();
            d["process_calls"] = r.calls;
            d["samples"] = r.samples;
            d["checks"] = nlohmann::json::array();
            for (const auto& c : r.checks) {
                nlohmann::json cj;
                cj["check"] = c.check;
                cj["result"] = c.status == CheckStatus::Pass ? "pass" : c.status == CheckStatus::Fail ? "fail" : "warn";
                if (!c.reason.empty()) cj["reason"] = c.reason;
                d["checks"].push_back(cj);
            }
            j["deliverables"].push_back(d);
        }
        out << j.dump(2) << "\n";
    } else {
        for (const auto& r : reports) {
            for (const auto& c : r.checks) {
                const char* tag = c.status == CheckStatus::Pass ? "PASS" : c.status == CheckStatus::Fail ? "FAIL" : "WARN";
                out << tag << "  " << r.name << ": " << c.check;
                if (!c.reason.empty()) out << ": " << c.reason;
                if (c.status == CheckStatus::Fail) out << " (seed " << opt.seed << ")";
                out << "\n";
            }
            if (r.calls > 0) out << "      " << r.name << ": " << r.calls << " processing calls, " << r.samples << " samples\n";
        }
        out << checks << " checks, " << failed << " failed, " << warned << " warnings (seed " << opt.seed << ")\n";
        if (failed > 0) out << "reproduce with: kvhost validate --seed " << opt.seed << " <deliverable>\n";
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace kvhost
