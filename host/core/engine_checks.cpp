// The engine's checks of its modules (Engine::EnableChecks): guarded pin
// buffers, the sentinel around every processing call, the host calls and
// the status contract. Everything here runs only while the checks are on.
#include "engine_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"
#include "float_bits.h"

namespace kvhost {

void Engine::Report(const Instance& inst, bool fail, const std::string& what) {
    if (m_monitor) m_monitor->Finding(inst, fail, what);
}

bool Engine::AllocateChecked(Instance& inst) {
    inst.m_checks = std::make_unique<InstanceChecks>();
    InstanceChecks& c = *inst.m_checks;
    c.pins = std::vector<PinChecks>(inst.m_pins.size());
    for (size_t i = 0; i < inst.m_pins.size(); ++i) {
        Instance::Pin& p = inst.m_pins[i];
        if (!p.info->IsStream()) continue;
        PinChecks& pc = c.pins[i];
        // Inputs end at the inaccessible page: a read past the end faults.
        if (!pc.buf.Allocate(m_block_size, !p.info->IsInput())) return false;
        pc.before.resize(static_cast<size_t>(m_block_size));
        p.own = p.buffer = pc.buf.Data();
    }
    return true;
}

void Engine::InputsChanged(Instance& inst) {
    InstanceChecks& c = *inst.m_checks;
    c.last_change = m_now;
    c.slept_since_change = false;
    c.wrote_since_change = false;
}

// One processing call between the checks: outputs pre-filled with the
// sentinel from the call's first sample to its last (the rest of the block
// keeps what is there: a hold routine may read its own last sample), inputs
// kept for comparison; afterwards every guard, input and output is checked
// and repaired so that one fault is reported once.
void Engine::CheckedProcess(Instance& inst, int offset, int count) {
    InstanceChecks& c = *inst.m_checks;
    const int n = m_block_size;
    const int end = offset + count;
    int fillEnd = end;
    if (inst.keeps_last_sample && offset == 0 && fillEnd == n) --fillEnd;
    const float sentinel = FromBits(kSentinelBits);
    for (size_t i = 0; i < inst.m_pins.size(); ++i) {
        Instance::Pin& p = inst.m_pins[i];
        if (!p.info->IsStream() || !p.buffer) continue;
        PinChecks& pc = c.pins[i];
        if (!p.info->IsInput()) {
            std::copy(p.buffer + offset, p.buffer + n, pc.before.begin() + offset);
            std::fill(p.buffer + offset, p.buffer + fillEnd, sentinel);
        } else if (!p.scratch) {
            std::copy(p.buffer, p.buffer + n, pc.before.begin());
        }
    }
    c.slept_in_call = false;
    c.in_process = true;
    inst.m_process(inst.m_dsp->instance, offset, count);
    c.in_process = false;

    auto at = [&] {
        return " (call at offset " + std::to_string(offset) + ", " + std::to_string(count) + " samples)";
    };
    bool streamingInput = false;
    for (const Instance::Pin& q : inst.m_pins) streamingInput = streamingInput || (q.info->IsInput() && q.status == PS_STREAMING);
    for (size_t i = 0; i < inst.m_pins.size(); ++i) {
        Instance::Pin& p = inst.m_pins[i];
        if (!p.info->IsStream() || !p.buffer) continue;
        PinChecks& pc = c.pins[i];
        const std::string& name = p.info->name;
        if (int g = pc.buf.DamagedGuard()) {
            Report(inst, true,
                   std::string(g < 0 ? "wrote before the start of" : "wrote past the end of") + " the buffer of pin '" +
                       name + "' (word " + std::to_string(g) + ")" + at());
            pc.buf.RepairGuards();
        }
        if (p.info->IsInput()) {
            if (p.scratch) continue;
            for (int k = 0; k < n; ++k) {
                if (Bits(p.buffer[k]) != Bits(pc.before[static_cast<size_t>(k)])) {
                    Report(inst, true, "changed input buffer '" + name + "' at sample " + std::to_string(k) + at());
                    std::copy(pc.before.begin(), pc.before.end(), p.buffer);
                    break;
                }
            }
            continue;
        }
        // Output: nothing beyond the call, everything within it.
        for (int k = end; k < n; ++k) {
            if (Bits(p.buffer[k]) != Bits(pc.before[static_cast<size_t>(k)])) {
                Report(inst, true,
                       "wrote output '" + name + "' at sample " + std::to_string(k) + ", beyond the samples asked for" + at());
                break;
            }
        }
        std::copy(pc.before.begin() + end, pc.before.end(), p.buffer + end);
        int unwritten = 0;
        for (int k = offset; k < end; ++k)
            if (Bits(p.buffer[k]) == kSentinelBits) ++unwritten;
        p.written = unwritten < count;
        if (unwritten > 0) {
            // Exempt: a routine that asks to sleep, outputs the module sees
            // unconnected, and a constant output left alone by a module that
            // has asked to sleep since it last wrote it (its buffer still
            // holds that constant).
            bool resting = unwritten == count && p.announced && p.status != PS_STREAMING && pc.slept_since;
            if (!c.slept_in_call && Connected(p) && !resting)
                Report(inst, true,
                       "left " + std::to_string(unwritten) + " of " + std::to_string(count) + " samples of output '" +
                           name + "' unwritten" + at() + ", output " +
                           (p.announced ? std::string("announced ") + StatusName(p.status) : std::string("never announced")) +
                           (pc.slept_since ? ", asked to sleep since its last write" : ""));
            for (int k = offset; k < end; ++k)
                if (Bits(p.buffer[k]) == kSentinelBits) p.buffer[k] = pc.before[static_cast<size_t>(k)];
            if (!p.written) continue;
        }
        c.wrote_since_change = true;
        pc.slept_since = c.slept_in_call;
        // An output announced constant keeps its value.
        if (pc.watch && !pc.warned_change && !(inst.follows_settings && streamingInput)) {
            for (int k = offset; k < end; ++k) {
                if (m_block_start + k < pc.watch_from) continue;
                uint32_t b = Bits(p.buffer[k]);
                if (!pc.have_ref) {
                    pc.ref = b;
                    pc.have_ref = true;
                } else if (b != pc.ref && !(std::isnan(p.buffer[k]) && std::isnan(FromBits(pc.ref)))) {
                    Report(inst, false,
                           "output '" + name + "' changed after it was announced " +
                               (p.status == PS_STATIC ? "static" : "one-shot") + " at sample clock " +
                               std::to_string(pc.watch_from));
                    pc.warned_change = true;
                    break;
                }
            }
        }
    }
    m_monitor->Processed(inst, offset, count);
}

// Checks a host call against the contract; false when the engine must
// refuse it (answer 0 without effect).
bool Engine::CheckHostCall(Instance& inst, bool gui, int opcode, int index, int value, void* ptr) {
    if (gui) {
        if (opcode != GUIHOST_GET_PIN_VALUE && opcode != GUIHOST_PUT_PIN_VALUE) {
            Report(inst, false, "used GUI host opcode " + std::to_string(opcode) + ", which no module needs");
            return false;
        }
        if (index < 0 || index >= static_cast<int>(inst.m_descs.size())) {
            Report(inst, true,
                   "GUI host call " + std::to_string(opcode) + " on GUI pin " + std::to_string(index) +
                       " beyond the descriptions");
            return false;
        }
        return true;
    }
    auto pinAt = [&](const char* what) -> Instance::Pin* {
        if (index < 0 || index >= static_cast<int>(inst.m_pins.size())) {
            Report(inst, true,
                   std::string(what) + " on pin " + std::to_string(index) + ", but the host reported " +
                       std::to_string(inst.m_pins.size()) + " pins");
            return nullptr;
        }
        return &inst.m_pins[static_cast<size_t>(index)];
    };
    switch (opcode) {
        case HOST_PUT_PIN_STATUS: {
            Instance::Pin* p = pinAt("HOST_PUT_PIN_STATUS");
            if (!p) return false;
            if (p->info->IsInput()) {
                Report(inst, true, "announced a status on input '" + p->info->name + "'");
                return false;
            }
            if (value != PS_STATIC && value != PS_ONE_SHOT && value != PS_STREAMING) {
                Report(inst, true, "announced status " + std::to_string(value) + " on '" + p->info->name + "'");
                return false;
            }
            return true;
        }
        case HOST_IS_PIN_CONNECTED:
            return pinAt("HOST_IS_PIN_CONNECTED") != nullptr;
        case HOST_GET_PIN_BUFFER: {
            Instance::Pin* p = pinAt("HOST_GET_PIN_BUFFER");
            if (!p) return false;
            if (!p->info->IsStream()) {
                Report(inst, true, "asked for the buffer of pin '" + p->info->name + "', which is not a stream");
                return false;
            }
            return true;
        }
        case HOST_GET_BLOCK_START_CLOCK:
            pinAt("HOST_GET_BLOCK_START_CLOCK");
            return true;
        case HOST_GET_PIN_TEXT: {
            Instance::Pin* p = pinAt("HOST_GET_PIN_TEXT");
            if (!p) return false;
            if (p->info->datatype != DT_STRING) {
                Report(inst, true, "asked for the text of pin '" + p->info->name + "', which is not a text pin");
                return false;
            }
            if (!ptr || value <= 0) {
                Report(inst, true, "asked for the text of '" + p->info->name + "' without a buffer");
                return false;
            }
            return true;
        }
        case HOST_PUT_PIN_TEXT: {
            Instance::Pin* p = pinAt("HOST_PUT_PIN_TEXT");
            if (!p) return false;
            if (p->info->IsInput() || p->info->datatype != DT_STRING) {
                Report(inst, true, "put a text on pin '" + p->info->name + "', which is not a text output");
                return false;
            }
            return true;
        }
        case HOST_SLEEP: {
            InstanceChecks& c = *inst.m_checks;
            c.slept_since_change = true;
            if (c.in_process) c.slept_in_call = true;
            for (size_t i = 0; i < inst.m_pins.size(); ++i) {
                Instance::Pin& p = inst.m_pins[i];
                if (p.info->IsInput()) continue;
                PinChecks& pc = c.pins[i];
                pc.slept_since = true;
                if (p.announced && p.status == PS_STREAMING && !pc.warned_sleep) {
                    Report(inst, false, "asked to sleep while output '" + p.info->name + "' is announced streaming");
                    pc.warned_sleep = true;
                }
            }
            return true;
        }
        case HOST_GET_SAMPLE_CLOCK:
        case HOST_GET_PIN_COUNT:
        case HOST_NOTIFY_GUI:
        case HOST_PROCESS_CHANGED:
            return true;
        default:
            Report(inst, false, "used host opcode " + std::to_string(opcode) + ", which no module needs");
            return false;
    }
}

// An output status announced at `clock`: it takes effect there, so one
// outside the block being worked on cannot be delivered where the module
// meant it. A change of the output's kind counts as a change for the sleep
// rule, and an output announced constant is watched from then on.
void Engine::CheckAnnounce(Instance& inst, Instance::Pin& out, int status, int64_t clock) {
    PinChecks& pc = inst.m_checks->pins[static_cast<size_t>(out.index)];
    if (inst.m_opened && (clock < m_block_start || clock > m_block_start + m_block_size))
        Report(inst, false,
               "announced a status on '" + out.info->name + "' at sample clock " + std::to_string(clock) +
                   ", outside the current block " + std::to_string(m_block_start) + " to " +
                   std::to_string(m_block_start + m_block_size));
    if (!out.announced || (out.status == PS_STREAMING) != (status == PS_STREAMING)) InputsChanged(inst);
    pc.watch = status != PS_STREAMING;
    pc.watch_from = clock;
    pc.have_ref = false;
    pc.warned_change = false;
}

// A module whose stream outputs are all announced constant and whose inputs
// are all constant has nothing to compute: it must ask to sleep within two
// blocks of the last change. Modules without stream outputs are outside the
// rule, and so is a routine that writes nothing (such as the framework's
// empty one): it computes nothing, and its outputs hold what was last written.
void Engine::CheckSleepHonesty(Instance& inst) {
    if (!inst.m_checks) return;
    InstanceChecks& c = *inst.m_checks;
    if (c.failed_sleep || c.slept_since_change || !c.wrote_since_change || !inst.m_opened) return;
    bool outputs = false;
    for (const Instance::Pin& p : inst.m_pins) {
        if (p.info->IsInput()) {
            if (p.status == PS_STREAMING && !p.scratch) return;
        } else if (p.info->IsStream()) {
            if (!p.announced || p.status == PS_STREAMING) return;
            outputs = true;
        }
    }
    if (!outputs || m_now - c.last_change <= 2 * static_cast<int64_t>(m_block_size)) return;
    c.failed_sleep = true;
    Report(inst, true,
           "did not ask to sleep within two blocks of the last change at sample clock " + std::to_string(c.last_change) +
               ", with every input and stream output constant");
}

}  // namespace kvhost
