/*
 * Turns the host's GUI dispatch calls into virtual handlers and sends the object's requests back
 * through the stored host callback. The constructor fills the embedded record with the GUI magic,
 * the version, the static DispatchEntry and a pointer back to this object. DispatchEntry uses that
 * pointer to recover the object from the record and call Dispatch. Pin handles hold an index and
 * an owner, and their value calls go out through CallHost, which passes the record as the caller's
 * identity. GUI_CLOSE ends the object's life inside Dispatch.
 */
#include "KVGUI_base.h"

#include <cstring>

#include "KVContract.h"

namespace {
KVGuiPin g_gui_pin;  // the one handle GetGuiPin hands out
}

int KVGuiPin::IntValue() {
    int32_t result = 0;
    // The host writes a 4-byte result through the pointer; without a host callback CallHost
    // returns at once and result stays 0.
    owner->CallHost(GUIHOST_GET_PIN_VALUE, index, 0, &result);
    return result;
}

float KVGuiPin::FloatValue() {
    float result = 0.0f;
    owner->CallHost(GUIHOST_GET_PIN_VALUE, index, 0, &result);
    return result;
}

void KVGuiPin::SetValue(float v) { owner->CallHost(GUIHOST_PUT_PIN_VALUE, index, 0, nullptr, v); }

KVGUI_base::KVGUI_base(HostCallback host, void* hostHandle) : kvaudioMaster(host) {
    // Zeroing first leaves every reserved word at 0 before the named fields are set.
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = KV_GUI_MAGIC;
    m_record.version = KV_RECORD_VERSION;
    m_record.dispatch = &DispatchEntry;
    m_record.hostHandle = hostHandle;
    m_record.instance = this;
}

KVGUI_base::~KVGUI_base() = default;

int KVGUI_base::Dispatch(int opcode, int index, int value, void* ptr, float opt) {
    // Packs index and value into the single 8-byte argument that opcodes 3, 4 and 5 take.
    KVIndexValue iv{index, value};
    switch (opcode) {
        case GUI_OPEN:
            GuiOpen(index == 1);
            return 0;
        case GUI_CLOSE:
            GuiClose();
            // The object is destroyed here, so nothing after this line may touch a member; only
            // the constant 1 is returned.
            delete this;
            return 1;
        case 2:
            OnGuiOpcode2(index, ptr);
            return 0;
        case 3:
            OnGuiOpcode3(ptr, opt, iv);
            return 0;
        case 4:
            OnGuiOpcode4(ptr, opt, iv);
            return 0;
        case 5:
            OnGuiOpcode5(ptr, opt, iv);
            return 0;
        case GUI_DSP_MESSAGE:
            OnDspMessage(value, index, ptr);
            return 0;
        case GUI_PIN_CHANGED: {
            // A stack handle that is valid only during GuiPinChanged; it is separate from the
            // shared handle that GetGuiPin returns.
            KVGuiPin handle{index, this};
            GuiPinChanged(&handle);
            return 0;
        }
        case 8:
            OnGuiOpcode8(ptr);
            return 0;
        case 9:
            OnGuiOpcode9(ptr);
            return 0;
        case 10:
            return OnGuiOpcode10() ? 1 : 0;
        case 11:
            OnGuiOpcode11(index);
            return 0;
        case 12:
            OnGuiOpcode12(index);
            return 0;
        default:
            return 0;
    }
}

void KVGUI_base::GuiOpen(bool) {}
void KVGUI_base::GuiClose() {}
void KVGUI_base::OnGuiOpcode2(int, void*) {}
void KVGUI_base::OnGuiOpcode3(void*, float, KVIndexValue) {}
void KVGUI_base::OnGuiOpcode4(void*, float, KVIndexValue) {}
void KVGUI_base::OnGuiOpcode5(void*, float, KVIndexValue) {}
void KVGUI_base::OnGuiOpcode8(void*) {}
void KVGUI_base::OnGuiOpcode9(void*) {}
bool KVGUI_base::OnGuiOpcode10() { return false; }
void KVGUI_base::OnGuiOpcode11(int) {}
void KVGUI_base::OnGuiOpcode12(int) {}
void KVGUI_base::OnDspMessage(int, int, void*) {}
void KVGUI_base::GuiPinChanged(KVGuiPin*) {}

KVGuiPin* KVGUI_base::GetGuiPin(int index) {
    // Overwrites the one shared handle, so any pointer an earlier GetGuiPin call returned now
    // names this index and owner.
    g_gui_pin.index = index;
    g_gui_pin.owner = this;
    return &g_gui_pin;
}

int KVGUI_base::CallHost(int opcode, int index, int value, void* ptr, float opt) {
    KV_CHECK(kvaudioMaster, KV_SRC_GUI_BASE);
    // Without a host callback the call is answered with 0, and an output pointer is left
    // unwritten.
    if (!kvaudioMaster) return 0;
    return kvaudioMaster(&m_record, opcode, index, value, ptr, opt);
}

int KV_CDECL KVGUI_base::DispatchEntry(KVGuiPlugStruct* rec, int opcode, int index, int value, void* ptr, float opt) {
    // The constructor set rec->instance to this object, which is what makes the cast valid.
    return static_cast<KVGUI_base*>(rec->instance)->Dispatch(opcode, index, value, ptr, opt);
}
