/*
 * Binds one DSP pin to the place its value lives. That is the module member named by its
 * description or, without one, the pin's own m_own storage; for a sample pin, m_own holds the
 * buffer address reported by the host. Host status changes pass through SetStatus to the module's
 * PinStatusChanged. Outgoing status, connection queries and sample reads go through the module's
 * CallHost.
 */
#include "KVPin.h"

#include <cstdint>
#include <cstring>

#include "KVContract.h"
#include "KVModule_base.h"

void KVPin::Init(void* variable, KVModule_base* module, int index, int datatype) {
    m_variable = variable;
    m_module = module;
    m_index = index;
    m_datatype = datatype;
    m_status = PS_STATIC;
    std::memset(m_own, 0, sizeof m_own);
    if (variable != nullptr) return;
    switch (datatype) {
        case DT_STRING:
            break;  // texts live in the host
        case DT_FSAMPLE: {
            // The host answers with a 32-bit word: buffers live below 4 GiB.
            auto address = static_cast<uint32_t>(module->CallHost(HOST_GET_PIN_BUFFER, index));
            float* buffer = reinterpret_cast<float*>(static_cast<uintptr_t>(address));
            // m_variable points at the stored address, so Value reads it exactly as it reads a
            // module member that holds a buffer address.
            std::memcpy(m_own, &buffer, sizeof buffer);
            m_variable = m_own;
            break;
        }
        default:
            m_variable = m_own;
            break;
    }
}

void KVPin::SetStatus(int status) {
    m_status = status;
    m_module->PinStatusChanged(this);
    // A one-shot status is seen only during PinStatusChanged, then falls back to static.
    if (status == PS_ONE_SHOT) m_status = PS_STATIC;
}

void KVPin::SendStatus(int sampleClock, int status) {
    m_module->CallHost(HOST_PUT_PIN_STATUS, m_index, status,
                       reinterpret_cast<void*>(static_cast<intptr_t>(sampleClock)));
}

bool KVPin::IsConnected() { return m_module->CallHost(HOST_IS_PIN_CONNECTED, m_index) != 0; }

float KVPin::Value() {
    KV_CHECK(m_datatype == DT_FSAMPLE, KV_SRC_PIN);
    if (m_datatype != DT_FSAMPLE || m_variable == nullptr) return 0.0f;
    float* buffer = *static_cast<float**>(m_variable);
    if (buffer == nullptr) return 0.0f;
    // The current sample's place in the block: with the block starting at clock 1000 and the clock
    // at 1003, the offset is 3. Across the wrap, a start of 0x7FFFFFFE and a clock of -0x80000000
    // also give 2.
    int offset = KVClockDiff(m_module->SampleClock(), m_module->CallHost(HOST_GET_BLOCK_START_CLOCK, m_index));
    return buffer[offset];
}
