// The generic LV2 plug-in: a host around the deliverables of its bundle. It
// reads the bundle's descriptor (bundle.json beside this binary), builds the
// patch on the engine at instantiation, opens it in activate(), runs it in
// run() and closes it in deactivate(). Control port changes become one-shot
// changes at the first sample of the run() that sees them; audio inputs stream.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <lv2/buf-size/buf-size.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include "bundle.h"

namespace kvlv2 {
namespace {

constexpr int kDefaultBlock = 4096;

// The folder this binary was loaded from: the bundle.
std::string OwnFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path = info.dli_fname;
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string DescriptorPath(const std::string& dir) {
    return dir.empty() || dir.back() == '/' ? dir + "bundle.json" : dir + "/bundle.json";
}

struct Saved {
    bool set = false;
    double value = 0.0;
    std::string text;
};

struct Plugin {
    std::string descriptor;
    double rate = 48000.0;
    int block = kDefaultBlock;
    LV2_URID_Map* map = nullptr;
    LV2_URID atom_float = 0, atom_int = 0, atom_string = 0, atom_path = 0;
    LV2_URID atom_object = 0, atom_blank = 0, atom_urid = 0, patch_set = 0, patch_property = 0, patch_value = 0;
    std::vector<LV2_URID> state_keys;  // by state item
    uint32_t control_port = UINT32_MAX;  // the atom port for patch:Set, where the bundle has one
    const LV2_Atom_Sequence* control = nullptr;

    std::unique_ptr<Bundle> bundle;
    bool started = false;  // the bundle's engine was started (a new activate needs a fresh one)
    bool active = false;
    std::vector<float*> ports;
    std::vector<float> last;        // control inputs: the value last applied
    std::vector<Saved> saved;       // state items restored or kept across deactivate
    std::vector<bool> in_state;     // control inputs whose pin is also a state item
    bool adopt_ports = false;       // a restore while active: its port values are not changes
    int64_t run_clock = 0;          // the engine clock at the first sample of the current run()
    // What run() visits, made at activate(): the control inputs and outputs by
    // port index, and each audio output with the engine buffer it copies.
    std::vector<uint32_t> control_ins, control_outs;
    std::vector<std::pair<uint32_t, const float*>> audio_outs;

    kvhost::Engine& Eng() { return *bundle->patch.engine; }
};

// The shortest decimal number that a float port value stands for: a host
// that is told 0.3 holds the float nearest to 0.3, and the module must see
// the same volts as a patch that says 0.3 (the engine divides the double).
double Decimal(float v) {
    if (!std::isfinite(v)) return v;
    char buf[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
        double d = std::strtod(buf, nullptr);
        if (static_cast<float>(d) == v) return d;
    }
    return v;
}

// Module units of a control port value.
double ModuleValue(const Port& p, float v) {
    double x = p.integer ? std::nearbyint(static_cast<double>(v)) : Decimal(v);
    return p.volts ? x / 10.0 : x;
}

bool Load(Plugin& pl, std::string& error) {
    auto b = std::make_unique<Bundle>();
    if (!LoadBundle(pl.descriptor, std::string(), pl.rate, pl.block, *b, error)) return false;
    pl.bundle = std::move(b);
    pl.started = false;
    return true;
}

// The current value of a state item in the engine.
Saved Current(Plugin& pl, const StateItem& s) {
    Saved v;
    v.set = true;
    const kvhost::PinInfo& d = s.inst->Descriptions()[s.desc];
    if (s.text) {
        const kvhost::Instance::Pin* p = s.inst->FindDspPin(s.desc);
        v.text = d.IsGui() || !p ? s.inst->GuiText(s.desc) : p->text;
    } else if (d.IsGui()) {
        v.value = d.datatype == DT_FVALUE || d.IsStream() ? s.inst->GuiFloat(s.desc) : s.inst->GuiInt(s.desc);
    } else if (const kvhost::Instance::Pin* p = s.inst->FindDspPin(s.desc)) {
        v.value = p->value;
    }
    (void)pl;
    return v;
}

// Puts a state value into the engine as a setting, before start.
void Apply(Plugin& pl, const StateItem& s, const Saved& v) {
    kvhost::Engine& eng = pl.Eng();
    std::string error;
    if (s.text) eng.SetText(*s.inst, s.desc, v.text, error);
    else eng.SetValue(*s.inst, s.desc, v.value, error);
    if (!error.empty()) std::fprintf(stderr, "korvane lv2: %s\n", error.c_str());
}

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char* bundlePath, const LV2_Feature* const* features) {
    auto pl = std::make_unique<Plugin>();
    pl->descriptor = DescriptorPath(bundlePath ? bundlePath : OwnFolder());
    pl->rate = rate;
    const LV2_Options_Option* options = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) pl->map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*>(features[i]->data);
    }
    // Without urid:map (lv2apply offers none) the plug-in runs but keeps no state.
    if (pl->map) {
        pl->atom_float = pl->map->map(pl->map->handle, LV2_ATOM__Float);
        pl->atom_int = pl->map->map(pl->map->handle, LV2_ATOM__Int);
        pl->atom_string = pl->map->map(pl->map->handle, LV2_ATOM__String);
        pl->atom_path = pl->map->map(pl->map->handle, LV2_ATOM__Path);
        pl->atom_object = pl->map->map(pl->map->handle, LV2_ATOM__Object);
        pl->atom_blank = pl->map->map(pl->map->handle, LV2_ATOM__Blank);
        pl->atom_urid = pl->map->map(pl->map->handle, LV2_ATOM__URID);
        pl->patch_set = pl->map->map(pl->map->handle, LV2_PATCH__Set);
        pl->patch_property = pl->map->map(pl->map->handle, LV2_PATCH__property);
        pl->patch_value = pl->map->map(pl->map->handle, LV2_PATCH__value);
    }
    if (options && pl->map) {
        LV2_URID max_len = pl->map->map(pl->map->handle, LV2_BUF_SIZE__maxBlockLength);
        for (const LV2_Options_Option* o = options; o->key; ++o) {
            if (o->key == max_len && o->type == pl->atom_int && o->size == sizeof(int32_t)) {
                int32_t v = *static_cast<const int32_t*>(o->value);
                if (v >= 1 && v <= 1 << 20) pl->block = v;
            }
        }
    }
    std::string error;
    if (!Load(*pl, error)) {
        std::fprintf(stderr, "korvane lv2: %s\n", error.c_str());
        return nullptr;
    }
    pl->ports.assign(pl->bundle->ports.size(), nullptr);
    pl->last.assign(pl->bundle->ports.size(), 0.0f);
    pl->saved.resize(pl->bundle->state.size());
    pl->in_state.assign(pl->ports.size(), false);
    if (pl->bundle->HasPaths()) pl->control_port = static_cast<uint32_t>(pl->ports.size());
    for (const StateItem& s : pl->bundle->state)
        pl->state_keys.push_back(pl->map ? pl->map->map(pl->map->handle, s.key.c_str()) : 0);
    for (size_t i = 0; i < pl->ports.size(); ++i)
        for (const StateItem& s : pl->bundle->state)
            if (s.inst == pl->bundle->ports[i].inst && s.desc == pl->bundle->ports[i].desc) pl->in_state[i] = true;
    return pl.release();
}

void ConnectPort(LV2_Handle h, uint32_t port, void* data) {
    auto* pl = static_cast<Plugin*>(h);
    if (port < pl->ports.size()) pl->ports[port] = static_cast<float*>(data);
    else if (port == pl->control_port) pl->control = static_cast<const LV2_Atom_Sequence*>(data);
}

void Activate(LV2_Handle h) {
    auto* pl = static_cast<Plugin*>(h);
    std::string error;
    if (pl->started && !Load(*pl, error)) {
        std::fprintf(stderr, "korvane lv2: %s\n", error.c_str());
        return;
    }
    Bundle& b = *pl->bundle;
    kvhost::Engine& eng = pl->Eng();
    for (size_t i = 0; i < b.ports.size(); ++i) {
        const Port& p = b.ports[i];
        bool ok = true;
        switch (p.kind) {
            case PortKind::AudioIn: {
                // Called once per engine block with the block's first sample.
                float* const* src = &pl->ports[i];
                Plugin* self = pl;
                ok = eng.SetGenerator(*p.inst, p.desc, [src, self](int64_t start, float* out, int n) {
                    if (*src) std::memcpy(out, *src + (start - self->run_clock), sizeof(float) * static_cast<size_t>(n));
                    else std::fill(out, out + n, 0.0f);
                }, error);
                break;
            }
            case PortKind::AudioOut:
                ok = eng.Tap(*p.inst, p.desc, error);
                break;
            case PortKind::ControlOut:
                if (!p.gui) ok = eng.Tap(*p.inst, p.desc, error);
                break;
            case PortKind::ControlIn: {
                float v = pl->ports[i] ? *pl->ports[i] : static_cast<float>(p.fallback);
                if (std::isnan(v)) v = static_cast<float>(p.fallback);
                pl->last[i] = v;
                ok = eng.SetValue(*p.inst, p.desc, ModuleValue(p, v), error);
                break;
            }
        }
        if (!ok) std::fprintf(stderr, "korvane lv2: port %s: %s\n", p.symbol.c_str(), error.c_str());
    }
    for (size_t k = 0; k < b.state.size(); ++k)
        if (pl->saved[k].set) Apply(*pl, b.state[k], pl->saved[k]);
    pl->started = true;
    if (!eng.Start(error)) {
        std::fprintf(stderr, "korvane lv2: %s\n", error.c_str());
        return;
    }
    pl->control_ins.clear();
    pl->control_outs.clear();
    pl->audio_outs.clear();
    for (uint32_t i = 0; i < b.ports.size(); ++i) {
        const Port& p = b.ports[i];
        if (p.kind == PortKind::ControlIn) pl->control_ins.push_back(i);
        if (p.kind == PortKind::ControlOut) pl->control_outs.push_back(i);
        if (p.kind == PortKind::AudioOut) pl->audio_outs.emplace_back(i, p.inst->FindDspPin(p.desc)->buffer);
    }
    pl->active = true;
}

// patch:Set messages for a file name: the module gets the new name as a
// one-shot change at the message's sample (bundles with a file name make no
// real-time claim: the module reads its file then).
void SetPaths(Plugin& pl, uint32_t samples) {
    kvhost::Engine& eng = pl.Eng();
    LV2_ATOM_SEQUENCE_FOREACH(pl.control, ev) {
        if (ev->body.type != pl.atom_object && ev->body.type != pl.atom_blank) continue;
        const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
        if (obj->body.otype != pl.patch_set) continue;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(obj, pl.patch_property, &property, pl.patch_value, &value, 0);
        if (!property || property->type != pl.atom_urid || !value ||
            (value->type != pl.atom_path && value->type != pl.atom_string))
            continue;
        LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
        for (size_t k = 0; k < pl.bundle->state.size(); ++k) {
            const StateItem& s = pl.bundle->state[k];
            if (!s.path || pl.state_keys[k] != key) continue;
            const char* text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
            pl.saved[k].set = true;
            pl.saved[k].text.assign(text, strnlen(text, value->size));
            int64_t at = eng.Clock() + std::clamp<int64_t>(ev->time.frames, 0, samples > 0 ? samples - 1 : 0);
            std::string error;
            if (!eng.AddTextStep(*s.inst, s.desc, at, pl.saved[k].text, error))
                std::fprintf(stderr, "korvane lv2: %s\n", error.c_str());
        }
    }
}

void Run(LV2_Handle h, uint32_t samples) {
    auto* pl = static_cast<Plugin*>(h);
    if (!pl->active) {
        for (size_t i = 0; i < pl->ports.size(); ++i)
            if (pl->ports[i] && pl->bundle->ports[i].kind == PortKind::AudioOut)
                std::fill(pl->ports[i], pl->ports[i] + samples, 0.0f);
        return;
    }
    Bundle& b = *pl->bundle;
    kvhost::Engine& eng = pl->Eng();
    std::string error;  // empty: no allocation unless a change is refused
    if (pl->control && pl->map) SetPaths(*pl, samples);
    for (uint32_t i : pl->control_ins) {
        if (!pl->ports[i]) continue;
        float v = *pl->ports[i];
        if (v == pl->last[i] || std::isnan(v)) continue;
        pl->last[i] = v;
        // The host set these ports with the state it restored: the state's
        // own value of the pin stands.
        if (pl->adopt_ports && pl->in_state[i]) continue;
        const Port& p = b.ports[i];
        if (p.gui) eng.GuiPut(*p.inst, p.desc, static_cast<float>(ModuleValue(p, v)));
        else eng.AddStep(*p.inst, p.desc, eng.Clock(), ModuleValue(p, v), error);
    }
    pl->adopt_ports = false;
    // The engine's own blocks, on a grid from sample 0, cut where the run ends.
    uint32_t done = 0;
    const int bs = eng.BlockSize();
    while (done < samples) {
        int into = static_cast<int>(eng.Clock() % bs);
        uint32_t piece = std::min<uint32_t>(samples - done, static_cast<uint32_t>(bs - into));
        pl->run_clock = eng.Clock() - done;
        eng.Run(piece);
        for (const auto& [i, buf] : pl->audio_outs)
            if (pl->ports[i]) std::memcpy(pl->ports[i] + done, buf, sizeof(float) * piece);
        done += piece;
    }
    for (uint32_t i : pl->control_outs) {
        if (!pl->ports[i]) continue;
        const Port& p = b.ports[i];
        *pl->ports[i] = static_cast<float>(p.gui ? p.inst->GuiFloat(p.desc) : eng.OutputValue(*p.inst, p.desc));
    }
}

void Deactivate(LV2_Handle h) {
    auto* pl = static_cast<Plugin*>(h);
    if (!pl->active) return;
    for (size_t k = 0; k < pl->bundle->state.size(); ++k) pl->saved[k] = Current(*pl, pl->bundle->state[k]);
    pl->Eng().Close();
    pl->active = false;
}

void Cleanup(LV2_Handle h) {
    auto* pl = static_cast<Plugin*>(h);
    Deactivate(h);
    delete pl;
}

// The host's path mapping for state, if it offers one.
LV2_State_Map_Path* FindMapPath(const LV2_Feature* const* features) {
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
            return static_cast<LV2_State_Map_Path*>(features[i]->data);
    return nullptr;
}

LV2_State_Status Save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const* features) {
    auto* pl = static_cast<Plugin*>(h);
    if (!pl->map) return LV2_STATE_ERR_NO_FEATURE;
    LV2_State_Map_Path* mapPath = FindMapPath(features);
    for (size_t k = 0; k < pl->bundle->state.size(); ++k) {
        const StateItem& s = pl->bundle->state[k];
        Saved v = pl->active || !pl->saved[k].set ? Current(*pl, s) : pl->saved[k];
        LV2_URID key = pl->map->map(pl->map->handle, s.key.c_str());
        uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        const kvhost::PinInfo& d = s.inst->Descriptions()[s.desc];
        if (s.path) {
            std::string path = v.text;
            if (mapPath && !path.empty()) {
                char* abstract = mapPath->abstract_path(mapPath->handle, path.c_str());
                if (abstract) {
                    path = abstract;
                    std::free(abstract);
                }
            }
            store(handle, key, path.c_str(), path.size() + 1, pl->atom_path, flags);
        } else if (s.text) {
            store(handle, key, v.text.c_str(), v.text.size() + 1, pl->atom_string, flags);
        } else if (d.datatype == DT_FVALUE || d.IsStream()) {
            float f = static_cast<float>(v.value);
            store(handle, key, &f, sizeof f, pl->atom_float, flags);
        } else {
            int32_t n = static_cast<int32_t>(std::llround(v.value));
            store(handle, key, &n, sizeof n, pl->atom_int, flags);
        }
    }
    return LV2_STATE_SUCCESS;
}

LV2_State_Status Restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const* features) {
    auto* pl = static_cast<Plugin*>(h);
    if (!pl->map) return LV2_STATE_ERR_NO_FEATURE;
    LV2_State_Map_Path* mapPath = FindMapPath(features);
    std::vector<Saved> restored(pl->bundle->state.size());
    for (size_t k = 0; k < pl->bundle->state.size(); ++k) {
        const StateItem& s = pl->bundle->state[k];
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        LV2_URID key = pl->map->map(pl->map->handle, s.key.c_str());
        const void* data = retrieve(handle, key, &size, &type, &flags);
        if (!data) continue;
        Saved v;
        v.set = true;
        if ((type == pl->atom_string || type == pl->atom_path) && s.text) {
            v.text.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
            if (type == pl->atom_path && mapPath && !v.text.empty()) {
                char* absolute = mapPath->absolute_path(mapPath->handle, v.text.c_str());
                if (absolute) {
                    v.text = absolute;
                    std::free(absolute);
                }
            }
        } else if (type == pl->atom_float && size == sizeof(float) && !s.text) {
            float f;
            std::memcpy(&f, data, sizeof f);
            v.value = f;
        } else if (type == pl->atom_int && size == sizeof(int32_t) && !s.text) {
            int32_t n;
            std::memcpy(&n, data, sizeof n);
            v.value = n;
        } else {
            return LV2_STATE_ERR_BAD_TYPE;
        }
        restored[k] = v;
    }
    // A running patch starts again from the restored values: fed to it as
    // changes, they would reach the module's GUI side one by one, each
    // judged against the others' old values (a value clamped to the old
    // bounds). Restoring is not a real-time call, so this may allocate.
    bool wasActive = pl->active;
    if (wasActive) Deactivate(h);
    for (size_t k = 0; k < restored.size(); ++k) {
        if (!restored[k].set) continue;
        pl->saved[k] = restored[k];
        if (!pl->started) Apply(*pl, pl->bundle->state[k], restored[k]);
    }
    if (wasActive) {
        Activate(h);
        pl->adopt_ports = true;
    }
    return LV2_STATE_SUCCESS;
}

const void* ExtensionData(const char* uri) {
    static const LV2_State_Interface state = {Save, Restore};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

// The plug-in URI, read once from the descriptor beside this binary.
const LV2_Descriptor* Descriptor() {
    static std::string uri;
    static LV2_Descriptor desc{};
    static bool read = false;
    if (!read) {
        read = true;
        std::ifstream f(DescriptorPath(OwnFolder()));
        nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
        if (j.is_object() && j.contains("uri") && j["uri"].is_string()) uri = j["uri"].get<std::string>();
        desc = {uri.c_str(), Instantiate, ConnectPort, Activate, Run, Deactivate, Cleanup, ExtensionData};
    }
    return uri.empty() ? nullptr : &desc;
}

}  // namespace
}  // namespace kvlv2

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? kvlv2::Descriptor() : nullptr;
}
