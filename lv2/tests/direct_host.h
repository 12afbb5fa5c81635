// A bundle's plug-in opened as a host opens it: the binary loaded with dlopen,
// its descriptor from lv2_descriptor, an instance made with a URID map and the
// largest run length announced through the options feature.
#pragma once

#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <map>
#include <string>
#include <vector>

namespace kvlv2test {

// The host's URID map (and unmap).
struct UridMap {
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> names;
    LV2_URID_Map map{this, &UridMap::Map};
    LV2_URID_Unmap unmap{this, &UridMap::Unmap};

    static LV2_URID Map(LV2_URID_Map_Handle h, const char* uri) {
        auto* m = static_cast<UridMap*>(h);
        auto it = m->ids.find(uri);
        if (it != m->ids.end()) return it->second;
        m->names.push_back(uri);
        return m->ids[uri] = static_cast<LV2_URID>(m->names.size());
    }
    static const char* Unmap(LV2_URID_Unmap_Handle h, LV2_URID id) {
        auto* m = static_cast<UridMap*>(h);
        return id >= 1 && id <= m->names.size() ? m->names[id - 1].c_str() : nullptr;
    }
};

class DirectPlugin {
public:
    DirectPlugin() = default;
    DirectPlugin(const DirectPlugin&) = delete;
    DirectPlugin& operator=(const DirectPlugin&) = delete;
    ~DirectPlugin() { Close(); }

    // `bundle`: the bundle's folder, ending in '/'. False with `error`.
    bool Open(const std::string& bundle, double rate, int32_t maxBlock, std::string& error) {
        m_lib = dlopen((bundle + "korvane_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_lib) return Fail(dlerror(), error);
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(m_lib, "lv2_descriptor"));
        if (!entry || !(d = entry(0))) return Fail("no lv2_descriptor(0)", error);
        m_max_block = maxBlock;
        m_options[0] = {LV2_OPTIONS_INSTANCE, 0, UridMap::Map(&urids, LV2_BUF_SIZE__maxBlockLength),
                        sizeof(int32_t), UridMap::Map(&urids, LV2_ATOM__Int), &m_max_block};
        m_options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        h = d->instantiate(d, rate, bundle.c_str(), m_features);
        return h ? true : Fail("instantiate failed", error);
    }
    // Deactivates (the plug-in ignores it when not active), cleans up and
    // unloads; a host does this while its current folder is still the one the
    // plug-in ran in, where closing modules save their files.
    void Close() {
        if (h) {
            d->deactivate(h);
            d->cleanup(h);
            h = nullptr;
        }
        if (m_lib) dlclose(m_lib);
        m_lib = nullptr;
    }

    UridMap urids;
    const LV2_Descriptor* d = nullptr;
    LV2_Handle h = nullptr;

private:
    static bool Fail(const char* why, std::string& error) {
        error = why ? why : "unknown";
        return false;
    }
    void* m_lib = nullptr;
    int32_t m_max_block = 0;
    LV2_Options_Option m_options[2] = {};
    LV2_Feature m_map_feature{LV2_URID__map, &urids.map};
    LV2_Feature m_options_feature{LV2_OPTIONS__options, m_options};
    const LV2_Feature* m_features[3] = {&m_map_feature, &m_options_feature, nullptr};
};

}  // namespace kvlv2test
