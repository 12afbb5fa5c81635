// The state of our bundles through the lilv library, as a host uses it:
// instantiate by URI, set controls, run, save the state (through its text
// form), restore it into a fresh instance and get the same values back,
// "Reset Value" included; the array memory's file name as a path, and set
// by a patch:Set message as a host's file chooser sends it.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "direct_host.h"

namespace {

const char* const kUri = "https://korvane.org/lv2/patch_memory_plus";
const char* const kArrayUri = "https://korvane.org/lv2/array_memory";
constexpr uint32_t kMaxRun = 256;

// The host's URID map, with the features that hand it to a plug-in.
struct UridMap : kvlv2test::UridMap {
    LV2_Feature map_feature{LV2_URID__map, &map};
    LV2_Feature unmap_feature{LV2_URID__unmap, &unmap};
    const LV2_Feature* features[3] = {&map_feature, &unmap_feature, nullptr};
};

struct World {
    LilvWorld* world;
    const LilvPlugin* plugin = nullptr;
    explicit World(const char* pluginUri = kUri) {
        setenv("LV2_PATH", KV_LV2_BUNDLE_DIR, 1);
        world = lilv_world_new();
        lilv_world_load_all(world);
        LilvNode* uri = lilv_new_uri(world, pluginUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~World() { lilv_world_free(world); }
};

// One instance with a buffer for every port, addressed by symbol: a control
// port's value is its buffer's first float.
struct Host {
    World& w;
    UridMap& urids;
    LilvInstance* instance = nullptr;
    std::vector<std::vector<float>> buffers;
    std::map<std::string, uint32_t> index;

    Host(World& world, UridMap& u) : w(world), urids(u) {
        uint32_t n = lilv_plugin_get_num_ports(w.plugin);
        buffers.assign(n, std::vector<float>(kMaxRun, 0.0f));
        std::vector<float> defaults(n);
        lilv_plugin_get_port_ranges_float(w.plugin, nullptr, nullptr, defaults.data());
        instance = lilv_plugin_instantiate(w.plugin, 48000.0, urids.features);
        for (uint32_t i = 0; i < n; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(w.plugin, i);
            index[lilv_node_as_string(lilv_port_get_symbol(w.plugin, port))] = i;
            buffers[i][0] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            if (instance) lilv_instance_connect_port(instance, i, buffers[i].data());
        }
    }
    ~Host() {
        if (instance) {
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
    }
    float& operator[](const std::string& symbol) { return buffers.at(index.at(symbol))[0]; }
    std::vector<float>& Audio(const std::string& symbol) { return buffers.at(index.at(symbol)); }
    void Run(uint32_t n = 64) { lilv_instance_run(instance, n); }

    static const void* PortValue(const char* symbol, void* data, uint32_t* size, uint32_t* type) {
        auto* h = static_cast<Host*>(data);
        *size = sizeof(float);
        *type = UridMap::Map(&h->urids, "http://lv2plug.in/ns/ext/atom#Float");
        return &(*h)[symbol];
    }
    static void SetPort(const char* symbol, void* data, const void* value, uint32_t size, uint32_t) {
        auto* h = static_cast<Host*>(data);
        if (size == sizeof(float)) std::memcpy(&(*h)[symbol], value, sizeof(float));
    }
    LilvState* Save() {
        return lilv_state_new_from_instance(w.plugin, instance, &urids.map, nullptr, nullptr, nullptr, nullptr,
                                            &Host::PortValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                            urids.features);
    }
    void Restore(const LilvState* s) { lilv_state_restore(s, instance, &Host::SetPort, this, 0, urids.features); }
};

// A saved state through its Turtle text, as a host stores it in a session.
LilvState* ThroughText(World& w, UridMap& u, LilvState* s) {
    char* text = lilv_state_to_string(w.world, &u.map, &u.unmap, s, "urn:korvane:test-state", nullptr);
    EXPECT_NE(text, nullptr);
    LilvState* back = lilv_state_new_from_string(w.world, &u.map, text);
    EXPECT_NE(std::strstr(text, "reset_value"), nullptr) << text;
    lilv_free(text);
    lilv_state_free(s);
    return back;
}

}  // namespace

TEST(Lv2State, PatchMemoryPlusSurvivesSaveAndRestore) {
    World w;
    ASSERT_NE(w.plugin, nullptr) << "no plug-in " << kUri << " on LV2_PATH";
    UridMap urids;
    Host a(w, urids);
    ASSERT_NE(a.instance, nullptr);
    a["min_value_in"] = -20.0f;
    a["max_value_in"] = 20.0f;
    a["value_in"] = 7.5f;
    a["reset_value"] = -6.25f;
    a["contour_animation"] = 1.0f;  // Exp
    lilv_instance_activate(a.instance);
    a.Run();
    EXPECT_EQ(a["dsp_value"], 7.5f);
    // A random jump: the value now differs from the "Value In" port. The
    // GUI side answers the trigger at the start of the next run().
    a["random_trigger_button"] = 10.0f;
    a.Run();
    a["random_trigger_button"] = 0.0f;
    a.Run();
    float randomised = a["dsp_value"];
    EXPECT_NE(randomised, 7.5f);
    EXPECT_GE(randomised, -20.0f);
    EXPECT_LE(randomised, 20.0f);
    EXPECT_EQ(a["value_out"], randomised);

    LilvState* saved = ThroughText(w, urids, a.Save());
    ASSERT_NE(saved, nullptr);

    // A fresh instance, restored before activation.
    Host b(w, urids);
    ASSERT_NE(b.instance, nullptr);
    b.Restore(saved);
    EXPECT_EQ(b["value_in"], 7.5f);  // the port values come back through the host
    EXPECT_EQ(b["reset_value"], -6.25f);
    lilv_instance_activate(b.instance);
    b.Run();
    EXPECT_EQ(b["dsp_value"], randomised);  // the value itself through the state
    // The same state saved again.
    LilvState* again = b.Save();
    EXPECT_TRUE(lilv_state_equals(saved, again));
    lilv_state_free(again);

    // "Reset Value" came back: a reset installs it.
    b["reset_trigger_button"] = 10.0f;
    b.Run();
    b["reset_trigger_button"] = 0.0f;
    b.Run();
    EXPECT_EQ(b["dsp_value"], -6.25f);
    EXPECT_EQ(b["value_out"], -6.25f);

    // Restored into a running instance, whose range (0 .. 10) holds neither
    // value: it takes the saved bounds and values at once.
    Host c(w, urids);
    lilv_instance_activate(c.instance);
    c.Run();
    EXPECT_EQ(c["dsp_value"], 0.0f);
    c.Restore(saved);
    c.Run();
    EXPECT_EQ(c["dsp_value"], randomised);
    EXPECT_EQ(c["value_in"], 7.5f);
    LilvState* running = c.Save();
    EXPECT_TRUE(lilv_state_equals(saved, running));
    lilv_state_free(running);
    c["reset_trigger_button"] = 10.0f;
    c.Run();
    c["reset_trigger_button"] = 0.0f;
    c.Run();
    EXPECT_EQ(c["dsp_value"], -6.25f);
    lilv_state_free(saved);
}

// The array memory's file name is a path in the state: a restored name is
// the file the module reads its slots from, and it is saved again.
TEST(Lv2State, ArrayMemoryFileNameIsAPath) {
    World w(kArrayUri);
    ASSERT_NE(w.plugin, nullptr) << "no plug-in " << kArrayUri << " on LV2_PATH";
    UridMap urids;
    std::string dir = testing::TempDir() + "kv_lv2_state_" + std::to_string(getpid());
    std::string file = dir + "/slots.txt";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && printf '15,25,35' > '" + file + "'").c_str()), 0);
    std::string ttl = std::string("@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                                  "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                  "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                  "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                                  "<urn:korvane:array-state> a pset:Preset ;\n"
                                  "    lv2:appliesTo <") + kArrayUri + "> ;\n"
                      "    state:state [ <" + kArrayUri + "#array_file_name> \"" + file + "\"^^atom:Path ] .\n";
    LilvState* state = lilv_state_new_from_string(w.world, &urids.map, ttl.c_str());
    ASSERT_NE(state, nullptr);
    // Restored, run, saved through the text form, and the same again.
    for (int round = 0; round < 2; ++round) {
        Host h(w, urids);
        ASSERT_NE(h.instance, nullptr);
        h.Restore(state);
        lilv_instance_activate(h.instance);
        // Slot 1 (index 0.1), never written: the file's 25 / 10.
        std::fill(h.Audio("index_in").begin(), h.Audio("index_in").end(), 0.1f);
        h.Run();
        EXPECT_EQ(h.Audio("output")[0], 2.5f) << "round " << round;
        EXPECT_EQ(h.Audio("output")[63], 2.5f) << "round " << round;
        LilvState* saved = h.Save();
        ASSERT_NE(saved, nullptr);
        char* text = lilv_state_to_string(w.world, &urids.map, &urids.unmap, saved, "urn:korvane:test-state", nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::strstr(text, file.c_str()), nullptr) << text;
        lilv_state_free(saved);
        lilv_state_free(state);
        state = lilv_state_new_from_string(w.world, &urids.map, text);
        lilv_free(text);
        ASSERT_NE(state, nullptr);
    }
    lilv_state_free(state);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A host's file chooser sends patch:Set with the path on the atom port: the
// module reads that file from the message's sample on, and the state holds it.
TEST(Lv2State, ArrayMemoryFileNameFromPatchSet) {
    World w(kArrayUri);
    ASSERT_NE(w.plugin, nullptr) << "no plug-in " << kArrayUri << " on LV2_PATH";
    UridMap urids;
    std::string dir = testing::TempDir() + "kv_lv2_patch_set_" + std::to_string(getpid());
    std::string file = dir + "/slots.txt";
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && printf '15,25,35' > '" + file + "'").c_str()), 0);
    // The default file name is relative: no such file in this folder.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        Host h(w, urids);
        ASSERT_NE(h.instance, nullptr);
        LilvNode* control = lilv_new_string(w.world, "control");
        const LilvPort* port = lilv_plugin_get_port_by_symbol(w.plugin, control);
        lilv_node_free(control);
        ASSERT_NE(port, nullptr) << "no atom port";
        alignas(8) uint8_t buffer[1024];
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &urids.map);
        lv2_atom_forge_set_buffer(&forge, buffer, sizeof buffer);
        LV2_Atom_Forge_Frame seq, obj;
        lv2_atom_forge_sequence_head(&forge, &seq, 0);
        lv2_atom_forge_frame_time(&forge, 10);
        lv2_atom_forge_object(&forge, &obj, 0, UridMap::Map(&urids, LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, UridMap::Map(&urids, LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, UridMap::Map(&urids, (std::string(kArrayUri) + "#array_file_name").c_str()));
        lv2_atom_forge_key(&forge, UridMap::Map(&urids, LV2_PATCH__value));
        lv2_atom_forge_path(&forge, file.c_str(), static_cast<uint32_t>(file.size()));
        lv2_atom_forge_pop(&forge, &obj);
        lv2_atom_forge_pop(&forge, &seq);
        lilv_instance_connect_port(h.instance, lilv_port_get_index(w.plugin, port), buffer);
        lilv_instance_activate(h.instance);
        std::fill(h.Audio("index_in").begin(), h.Audio("index_in").end(), 0.1f);
        h.Run();
        EXPECT_EQ(h.Audio("output")[9], 0.0f);  // slot 1 before the message: no file yet
        EXPECT_EQ(h.Audio("output")[10], 2.5f);  // the file's 25 / 10 from the message's sample on
        EXPECT_EQ(h.Audio("output")[63], 2.5f);
        // The next run gets an empty sequence, as a host leaves it.
        lv2_atom_forge_set_buffer(&forge, buffer, sizeof buffer);
        lv2_atom_forge_sequence_head(&forge, &seq, 0);
        lv2_atom_forge_pop(&forge, &seq);
        h.Run();
        EXPECT_EQ(h.Audio("output")[0], 2.5f);
        LilvState* saved = h.Save();
        ASSERT_NE(saved, nullptr);
        char* text = lilv_state_to_string(w.world, &urids.map, &urids.unmap, saved, "urn:korvane:test-state", nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::strstr(text, file.c_str()), nullptr) << text;
        lilv_free(text);
        lilv_state_free(saved);
    }
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    std::system(("rm -rf '" + dir + "'").c_str());
}
