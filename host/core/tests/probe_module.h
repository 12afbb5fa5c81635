// KV_Test_Probe: reports, at every status event, what a module sees there.
//   0 "A"     stream in
//   1 "B"     stream in
//   2 "Seen"  text out: "<clock> <block start> <pin> <A.Value()> <B.Value()>"
// It writes no stream and sleeps on every call.
#pragma once

#include <cstdio>

#include "KVModule_base.h"
#include "KVPin.h"

namespace probe {

class Module : public KVModule_base {
public:
    Module(HostCallback host, void* hostHandle) : KVModule_base(host, hostHandle) {}
    bool DescribePin(int index, KVPinProperties* out) override {
        switch (index) {
            case 0:
                *out = {&m_a, DR_IN, DT_FSAMPLE, "A", "0", nullptr, 0, 0};
                return true;
            case 1:
                *out = {&m_b, DR_IN, DT_FSAMPLE, "B", "0", nullptr, 0, 0};
                return true;
            case 2:
                *out = {nullptr, DR_OUT, DT_STRING, "Seen", nullptr, nullptr, 0, 0};
                return true;
            default:
                return false;
        }
    }
    void Open() override {
        KVModule_base::Open();
        SetProcessFunction<&Module::ProcessSleep>();
    }
    void PinStatusChanged(KVPin* pin) override {
        char text[160];
        std::snprintf(text, sizeof text, "%d %d %d %.9g %.9g", SampleClock(), CallHost(HOST_GET_BLOCK_START_CLOCK, 0),
                      pin->Index(), GetPin(0)->Value(), GetPin(1)->Value());
        CallHost(HOST_PUT_PIN_TEXT, 2, 0, text);
    }
    void ProcessSleep(int, int) { CallHost(HOST_SLEEP); }

private:
    float* m_a = nullptr;
    float* m_b = nullptr;
};

}  // namespace probe
