/*
 * Implements the DSP side of the module contract. The constructor fills the embedded record with
 * the magic word, the version, the dispatch and event entries and a pointer back to the object,
 * then installs ProcessIdle. Host calls reach DispatchEntry and EventEntry, which recover the
 * object from the record and forward to Dispatch and DeliverEvent. Open asks the host for the pin
 * count and builds the pin array from DescribePin; GetPin and pin-status events index into that
 * array afterwards. Switching the routine updates m_process, the record's process word and the
 * member-pointer bytes together, then sends HOST_PROCESS_CHANGED.
 */
#include "KVModule_base.h"

#include <cstring>
#include <new>

#include "KVPin.h"

namespace {

// The opcode-13 answer: one record per library, overwritten by every call.
KVProcessPointerRecord g_process_pointer_record;

#ifdef KV_SDK_ARRAY
constexpr int32_t kMemberPointerSize = 16;
#else
constexpr int32_t kMemberPointerSize = 12;
#endif

// A description is pure UI when it has IO_UI_COMMUNICATION but not IO_UI_AND_DSP. It gets no DSP
// pin, so Open skips it without moving to the next pin index.
bool IsPureUiPin(const KVPinProperties& d) {
    return (d.flags & IO_UI_COMMUNICATION) != 0 && (d.flags & IO_UI_AND_DSP) == 0;
}

}  // namespace

KVModule_base::KVModule_base(HostCallback host, void* hostHandle) : m_host(host) {
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = KV_PLUG_MAGIC;
    m_record.version = KV_RECORD_VERSION;
    m_record.hostHandle = hostHandle;
    m_record.instance = this;
    m_record.dispatch = &DispatchEntry;
    m_record.event = &EventEntry;
    // m_process and the installed trampoline must name the same routine, because
    // SetProcessFunction compares against m_process to skip a switch to the routine already in
    // use.
    m_process = &KVModule_base::ProcessIdle;
    InstallProcessCode(&ProcessTrampoline<KVModule_base, &KVModule_base::ProcessIdle>);
}

void KVModule_base::InstallProcessCode(KVProcessFn code) {
    m_record.process = code;
    // The code address goes into the first bytes and the rest is zeroed, so the record named by
    // the opcode-13 answer holds the address followed by zero adjustment words.
    static_assert(sizeof code <= kMemberPointerSize && kMemberPointerSize <= sizeof m_process_member);
    std::memset(m_process_member, 0, sizeof m_process_member);
    std::memcpy(m_process_member, &code, sizeof code);
}

KVModule_base::~KVModule_base() { delete[] m_pins; }

void KVModule_base::PinStatusChanged(KVPin*) {}

void KVModule_base::DeliverEvent(KVEvent* e) {
    KV_CHECK(e->time_stamp == SampleClock(), KV_SRC_MODULE_BASE);
    switch (e->type) {
        case EV_PIN_STATUS:
            // A target outside the pin array is a host fault; ignore it rather than
            // write through a wild pointer.
            if (m_pins != nullptr && e->target >= 0 && e->target < m_pin_count) {
                // SetStatus stores the value and then calls PinStatusChanged while the new status
                // is in place.
                GetPin(e->target)->SetStatus(e->value);
            }
            break;
        case EV_DATA:
            OnDataEvent(e->time_stamp, e->value, e->extra);
            break;
        case EV_CALL:
            // The module object itself is passed as the call's argument; a null target is ignored.
            if (e->call_target) e->call_target(this);
            break;
        default:
            break;
    }
}

int KVModule_base::Dispatch(int opcode, int index, int value, void* ptr, float opt) {
    switch (opcode) {
        case DSP_OPEN:
            Open();
            return 0;
        case DSP_CLOSE:
            Close();
            delete this;
            return 1;
        case DSP_PUT_SAMPLE_RATE:
            SetSampleRate(opt);
            return 0;
        case DSP_PUT_BLOCK_SIZE:
            SetBlockSize(value);
            return 0;
        case DSP_GET_PIN_PROPERTIES: {
            bool described = DescribePin(index, static_cast<KVPinProperties*>(ptr));
            // Rule for descriptions: IO_PATCH_STORE is accepted only together with IO_PRIVATE, on
            // a DR_OUT pin, or together with IO_UI_COMMUNICATION.
            KV_CHECK_AS((((KVPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 ||
                            (((KVPinProperties*)ptr)->flags & IO_PRIVATE) != 0 ||
                            ((KVPinProperties*)ptr)->direction == DR_OUT ||
                            (((KVPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0,
                        "(((KVPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
                        "(((KVPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
                        "((KVPinProperties*)ptr)->direction == DR_OUT || "
                        "( ( (KVPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0",
                        KV_SRC_MODULE_BASE);
            return described ? 1 : 0;
        }
        case DSP_RESERVED_7:
        case DSP_RESERVED_10:
            // These opcodes are never expected; the check flags any that arrives, and the host
            // gets 0.
            KV_CHECK_AS(false, "false", KV_SRC_MODULE_BASE);
            return 0;
        case DSP_RESET:
            Reset();
            // Reset always runs; ResetIndexed runs only for a positive index.
            if (index > 0) ResetIndexed(index);
            return 0;
        case DSP_GUI_MESSAGE:
            OnGuiMessage(value, index, ptr);
            return 0;
        case DSP_GET_PROCESS_POINTER:
            g_process_pointer_record.one = 1;
            g_process_pointer_record.member_size = kMemberPointerSize;
            g_process_pointer_record.process_member = m_process_member;
            g_process_pointer_record.zero = 0;
            // The static record is refilled with this instance's member bytes on every call,
            // whichever instance asks.
            return static_cast<int>(reinterpret_cast<intptr_t>(&g_process_pointer_record));
        default:
            return 0;
    }
}

void KVModule_base::InitPin(int pinIndex, const KVPinProperties& desc, bool withVariable) {
    m_pins[pinIndex].Init(withVariable ? desc.variable : nullptr, this, pinIndex, desc.datatype);
}

void KVModule_base::Open() {
    delete[] m_pins;  // a second open starts from fresh pins
    m_pins = nullptr;
    int count = CallHost(HOST_GET_PIN_COUNT);
    if (count > 0) {
        m_pins = new (std::nothrow) KVPin[count];
        // A failed allocation leaves zero pins instead of throwing across the boundary.
        if (m_pins == nullptr) count = 0;
    }
    // A zero or negative host count gives an empty pin array.
    m_pin_count = count > 0 ? count : 0;

    KVPinProperties desc;
    int d = 0;
    int p = 0;
    for (;; ++d) {
        std::memset(&desc, 0, sizeof desc);
        // Stops at the first description DescribePin refuses, or once every host pin is filled.
        // Example: with 5 host pins and descriptions 0 to 2 all for DSP pins, pins 0 to 2 are
        // made, index 3 is refused and d ends at 3.
        if (!DescribePin(d, &desc) || p >= m_pin_count) break;
        if (!IsPureUiPin(desc)) InitPin(p++, desc, true);
    }

    // Repeat the last description for the pins the host reported beyond it.
    std::memset(&desc, 0, sizeof desc);
    // Continuing the example, description 2 is read again; if it carries IO_REPEAT_LAST, pins 3
    // and 4 copy it. When d is 0, index -1 is asked for; a refusal leaves desc zeroed, so nothing
    // repeats.
    DescribePin(d - 1, &desc);
    if (!IsPureUiPin(desc) && (desc.flags & IO_REPEAT_LAST) != 0) {
        // Repeated pins get no module variable, so Init gives each one its own storage.
        for (; p < m_pin_count; ++p) InitPin(p, desc, false);
    }
}

void KVModule_base::Close() {}
void KVModule_base::SetSampleRate(float rate) { m_sample_rate = rate; }
void KVModule_base::SetBlockSize(int size) { m_block_size = size; }
float KVModule_base::SampleRate() { return m_sample_rate; }
int KVModule_base::BlockSize() { return m_block_size; }
bool KVModule_base::DescribePin(int, KVPinProperties*) { return false; }
void KVModule_base::Reset() {}
void KVModule_base::ResetIndexed(int) {}
void KVModule_base::OnDataEvent(int, int, short) {}
void KVModule_base::OnGuiMessage(int, int, void*) {}

int KVModule_base::SampleClock() { return CallHost(HOST_GET_SAMPLE_CLOCK); }

int KVModule_base::CallHost(int opcode, int index, int value, void* ptr, float opt) {
    if (m_host == nullptr) return 0;
    return m_host(&m_record, opcode, index, value, ptr, opt);
}

KVPin* KVModule_base::GetPin(int index) {
    KV_CHECK(m_pins != 0, KV_SRC_MODULE_BASE);
    // The index is not range-checked here; callers must pass 0 to PinCount()-1.
    return m_pins != nullptr ? &m_pins[index] : nullptr;
}

void KVModule_base::SetProcessFunction(ProcessMember member, KVProcessFn code) {
    // Choosing the current routine again sends no notice to the host.
    if (member == m_process) return;
    m_process = member;
    InstallProcessCode(code);
    // The record's process word is already updated when the host is told, because the host
    // re-reads it after this call.
    CallHost(HOST_PROCESS_CHANGED);
}

void KVModule_base::ProcessIdle(int, int) {}

const KVProcessPointerRecord* KVModule_base::ProcessPointerRecord() { return &g_process_pointer_record; }

int KV_CDECL KVModule_base::DispatchEntry(KVPlugStruct* rec, int opcode, int index, int value, void* ptr, float opt) {
    return static_cast<KVModule_base*>(rec->instance)->Dispatch(opcode, index, value, ptr, opt);
}

void KV_CDECL KVModule_base::EventEntry(void* instance, KVEvent* e) {
    static_cast<KVModule_base*>(instance)->DeliverEvent(e);
}
