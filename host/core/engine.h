// The host engine: instances of loaded deliverables, their pins and
// connections, one sample clock, and the scheduler that runs them block by
// block with events at their sample. The CLI, the tests and the benchmarks all
// drive modules through this class.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library.h"

namespace kvhost {

class Engine;
class Instance;

// What happened, for tests and for the .csv trace.
enum class TraceKind {
    StatusIn,        // a status event delivered to an input (pin = DSP index)
    StatusOut,       // a module announced an output status
    TextOut,         // HOST_PUT_PIN_TEXT
    Sleep,           // HOST_SLEEP
    ProcessChanged,  // HOST_PROCESS_CHANGED
    ProcessCall,     // one call of the processing routine (value = sample count)
    NotifyGui,       // HOST_NOTIFY_GUI (status = value argument)
    GuiPut,          // GUIHOST_PUT_PIN_VALUE (pin = description index)
    GuiChanged,      // GUI opcode 7 delivered (pin = description index)
    DataIn,          // an event other than a status change delivered (status = its type, value = its value)
    Reset,           // DSP_RESET sent (pin = its index)
};

struct TraceEntry {
    int64_t clock;
    const class Instance* instance;
    TraceKind kind;
    int pin;
    int status;
    double value;
    std::string text;
};

// A function that fills `n` samples starting at sample clock `start`.
using Generator = std::function<void(int64_t start, float* out, int n)>;

// Where the engine's checks (Engine::EnableChecks) report: breaches of the
// module contract seen around the calls into a module, every trace entry as
// it happens, and the end of every checked processing call.
class EngineMonitor {
public:
    virtual ~EngineMonitor() = default;
    // `fail`: a breach of the contract; otherwise a doubtful habit (a warning).
    virtual void Finding(const Instance& inst, bool fail, const std::string& what) = 0;
    virtual void Traced(const TraceEntry& entry) { (void)entry; }
    // After a processing call and its checks; an output's `written` says
    // whether the call wrote it (its samples are then in its buffer).
    virtual void Processed(Instance& inst, int offset, int count) {
        (void)inst;
        (void)offset;
        (void)count;
    }
};

struct InstanceChecks;

class Instance {
public:
    struct Pin {
        const PinInfo* info = nullptr;  // repeated pins share the last description
        int index = 0;                  // DSP pin index
        float* buffer = nullptr;        // stream pins: the buffer the module sees
        float* own = nullptr;           // this pin's own buffer (low memory)
        double value = 0.0;             // value pins and host-filled streams: current value
        std::string text;               // text pins
        int status = PS_STATIC;         // inputs: last delivered; outputs: last announced
        bool announced = false;         // outputs: announced at least once
        bool dirty = false;             // own buffer must be refilled with `value`
        bool recorded = false;          // the host captures this output
        std::vector<std::pair<Instance*, int>> targets;  // output -> connected inputs
        Instance* source = nullptr;     // input <- output of `source`
        int source_pin = -1;
        Generator generator;            // host-side streaming source
        bool generating = false;        // the generator fills the buffer (otherwise it holds `value`)
        bool automated = false;         // host-side steps feed this input
        bool delayed = false;           // input: its connection closes a cycle and arrives one block late
        std::vector<float> delay_line;  // delayed stream input: the source's last block, by clock modulo block size
        // Checks: the module's own work space, which it writes and nothing
        // feeds; its content is not checked.
        bool scratch = false;
        bool written = false;  // checks: the last processing call wrote this output
    };

    Instance();
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::string& Name() const { return m_name; }
    Library& Lib() const { return *m_lib; }
    const std::vector<PinInfo>& Descriptions() const { return m_descs; }
    std::vector<Pin>& Pins() { return m_pins; }
    const Pin* FindDspPin(int descIndex) const;
    Pin* FindDspPin(int descIndex);
    // Description index of the pin called `name`, or -1.
    int FindDescription(const std::string& name) const;
    bool HasGui() const { return m_gui != nullptr; }
    KVPlugStruct* Dsp() const { return m_dsp; }
    KVGuiPlugStruct* Gui() const { return m_gui; }
    bool Sleeping() const { return m_sleeping; }
    Engine& HostEngine() const { return *m_engine; }
    // Time spent in this instance's processing calls while Engine::timing is set.
    int64_t process_ns = 0;
    int64_t process_calls = 0;
    // Habits of particular modules that the checks allow, set before Start:
    // the module reads its outputs' last sample of the previous block at
    // offset 0 (so that sample keeps its value instead of the sentinel) ...
    bool keeps_last_sample = false;
    // ... and an output announced constant may follow an input it treats
    // as a setting, while that input streams.
    bool follows_settings = false;
    // GUI-side value of a GUI pin (raw 32-bit word) as float or int.
    float GuiFloat(int descIndex) const;
    int GuiInt(int descIndex) const;
    const std::string& GuiText(int descIndex) const;

private:
    friend class Engine;
    enum class EventKind : uint8_t {
        Status,  // a pin change: value in place, then the status event
        Data,    // an event of another type (`status` = its type, `pin` = its target)
        Reset,   // DSP_RESET with index `pin`
        Split,   // nothing delivered: the processing call ends here
    };
    struct Event {
        int64_t time;
        int pin;
        int status;
        bool has_payload;
        double value;
        std::string text;
        bool from_gui = false;  // queued by a GUI write: the GUI side already holds the value
        EventKind kind = EventKind::Status;
        int32_t data = 0;  // Data: the event's value and extra
        int16_t extra = 0;
    };
    struct GuiPinState {
        uint32_t raw = 0;
        std::string text;
    };
    // Events sorted by time (stable), in one vector with a read position, so
    // that taking and queuing events reuse the storage reserved at Start
    // instead of allocating as a deque's chunks would. Only a queue that
    // outgrows its reserve allocates.
    class EventQueue {
    public:
        bool empty() const { return m_head == m_items.size(); }
        Event& front() { return m_items[m_head]; }
        void pop_front();
        // After the events of equal or earlier time.
        void insert(Event e);
        // Before every queued event.
        void insert_first(std::vector<Event>& events);
        // Room for `n` events beyond those queued now.
        void reserve(size_t n) { m_items.reserve(m_items.size() + n); }

    private:
        std::vector<Event> m_items;
        size_t m_head = 0;  // the first event still queued
    };

    void QueueEvent(Event e);
    void WriteVariable(Pin& pin);
    void SetHostValue(Pin& pin, double value, int64_t at);

    Engine* m_engine = nullptr;
    Library* m_lib = nullptr;
    std::string m_name;
    KVPlugStruct* m_dsp = nullptr;
    KVGuiPlugStruct* m_gui = nullptr;
    std::vector<PinInfo> m_descs;
    std::vector<Pin> m_pins;
    std::vector<GuiPinState> m_gui_pins;  // by description index
    EventQueue m_events;
    KVProcessFn m_process = nullptr;
    bool m_opened = false;
    bool m_sleeping = false;
    bool m_process_changed = false;
    size_t m_buffer_bytes = 0;
    void* m_buffer_block = nullptr;
    int m_order = 0;
    std::unique_ptr<InstanceChecks> m_checks;  // while the engine checks
};

class Engine {
public:
    Engine(double sampleRate, int blockSize);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    double SampleRate() const { return m_sample_rate; }
    int BlockSize() const { return m_block_size; }
    int64_t Clock() const { return m_now; }
    int64_t BlockStart() const { return m_block_start; }
    // The engine's clock is 64 bits wide and starts at 0 unless set here,
    // before Start. Modules see its low 32 bits (ModuleClock), which wrap as
    // kv_sdk2.h says; event times, steps and generators use the wide clock.
    bool SetStartClock(int64_t clock);
    int64_t StartClock() const { return m_start_clock; }
    static int32_t ModuleClock(int64_t clock);

    // Creates DSP (and GUI, where offered) instances of `lib`, named `name`.
    // `extraPins` adds pins beyond the visible descriptions (repeat-last).
    Instance* Add(const std::string& name, Library& lib, std::string& error, int extraPins = 0);
    Instance* Find(const std::string& name) const;
    const std::vector<std::unique_ptr<Instance>>& Instances() const { return m_instances; }

    // Wires output description `fromDesc` of `from` to input `toDesc` of `to`.
    bool Connect(Instance& from, int fromDesc, Instance& to, int toDesc, std::string& error);

    // Checks every call into a module and reports to `monitor`, which must
    // outlive the instances (it hears their close): every stream pin gets a
    // buffer of its own between guard words and before an inaccessible page,
    // outputs are pre-filled with a NaN sentinel before every processing call
    // (left unwritten, written beyond the call, or guards damaged: a
    // breach), inputs are compared after every call, every host call is
    // checked against the contract, and so are the output statuses and sleep
    // requests. Call before the first Add. Off, it costs one test per call.
    bool EnableChecks(EngineMonitor* monitor);
    bool Checking() const { return m_monitor != nullptr; }
    // The sentinel: a sample still holding it after a call was not written.
    static constexpr uint32_t kSentinelBits = 0x7FC0DEADu;

    // Host-side settings of an input, before Start. Stream values are in
    // module units (volts / 10).
    bool SetValue(Instance& inst, int descIndex, double value, std::string& error);
    bool SetText(Instance& inst, int descIndex, const std::string& text, std::string& error);
    bool SetGenerator(Instance& inst, int descIndex, Generator gen, std::string& error);
    // A new value at sample `time`, announced to the module as a one-shot change.
    bool AddStep(Instance& inst, int descIndex, int64_t time, double value, std::string& error);
    bool AddTextStep(Instance& inst, int descIndex, int64_t time, const std::string& text, std::string& error);
    // Host-driven inputs by DSP pin index (repeated pins too), for a host
    // that drives every input through every status: `Feed` marks the input as
    // fed by the host (it counts as connected); a stream input gets `gen`,
    // which fills it while its status is PS_STREAMING (from the start when
    // `streaming`). `AddPinEvent` changes the input at sample `time` to
    // `value` (or `text`) and announces `status`.
    bool Feed(Instance& inst, int pin, Generator gen, bool streaming, std::string& error);
    bool AddPinEvent(Instance& inst, int pin, int64_t time, int status, double value, const std::string& text,
                     std::string& error);
    // An event of another type than a status change (a data event, or one
    // no module knows), a reset through the dispatcher, and a cut of the
    // processing call, each at sample `time`.
    void AddDataEvent(Instance& inst, int64_t time, int type, int32_t value, int16_t extra, int32_t target);
    void AddReset(Instance& inst, int64_t time, int index);
    void AddSplit(Instance& inst, int64_t time);
    // Captures every sample of an output (or input) stream pin; returns the
    // capture's number for Captured().
    int Record(Instance& inst, int descIndex, std::string& error);
    const std::vector<float>& Captured(int capture) const { return m_captures[capture].samples; }
    // Forgets the samples captured so far (written out by now); capturing goes on.
    void DropCaptured() {
        for (Capture& c : m_captures) c.samples.clear();
    }
    // Marks an output as read by a client of the engine after every run (it
    // counts as connected) without capturing it: the client reads the stream
    // buffer, or OutputValue, itself.
    bool Tap(Instance& inst, int descIndex, std::string& error);
    // The current value of a value output (its module variable), in module units.
    double OutputValue(const Instance& inst, int descIndex) const;

    // Opens every instance (upstream first), opens the GUI sides and queues
    // the start-up status of every input at clock 0.
    bool Start(std::string& error);
    // Runs `samples` more samples.
    void Run(int64_t samples);
    // Closes every instance (also done by the destructor).
    void Close();

    // A user change of a GUI pin, as GUIHOST_PUT_PIN_VALUE would make it.
    void GuiPut(Instance& inst, int descIndex, float value);
    // Runs the queued GUI work now (also done before every block).
    void RunGuiWork();

    // What stopped part of a run: a module that kept the host busy past a
    // bound (status events at one sample, GUI notices within one block).
    // Empty while all is well; the first fault is kept.
    const std::string& Fault() const { return m_fault; }
    // At most this many status events are delivered to one instance at one
    // sample, and this many GUI notices within one block.
    static constexpr int kMaxEventsAtOneClock = 10000;
    static constexpr int kMaxGuiNoticesPerBlock = 10000;

    // The trace of everything that crossed the boundary, when enabled.
    bool tracing = false;
    std::vector<TraceEntry> trace;
    // Whether the module sees output `pin` as connected.
    static bool Connected(const Instance::Pin& pin) {
        return pin.source || pin.generator || pin.automated || pin.recorded || !pin.targets.empty();
    }
    // Times every processing call into Instance::process_ns (kvhost bench).
    bool timing = false;
    // Off: recorded pins stay connected for their modules, but no sample is
    // kept (kvhost bench measures the patch, not the capture).
    bool capturing = true;

    // The host callback every instance gets: its handle is the Instance; a
    // null handle answers 0.
    static HostCallback CallbackEntry();
    // Called by the host callback; public for the C entry.
    int HostCall(Instance& inst, bool gui, int opcode, int index, int value, void* ptr, float opt);

private:
    struct Capture {
        Instance* inst;
        int pin;
        std::vector<float> samples;
    };
    struct GuiWork {
        Instance* inst;
        int opcode;
        int index;
        int value;
        void* ptr;
    };

    void Trace(const Instance& inst, TraceKind kind, int pin, int status, double value = 0.0,
               const std::string& text = std::string());
    int64_t Unwrap(int32_t clock) const;
    void ComputeOrder();
    void RunInstance(Instance& inst, int64_t start, int len);
    void Apply(Instance& inst, Instance::Event& e);
    void Deliver(Instance& inst, Instance::Event& e);
    void Announce(Instance& inst, int pin, int status, int64_t clock);
    void PutText(Instance& inst, int pin, const char* text);
    void GuiStore(Instance& inst, int descIndex, float value, bool fromDsp, bool nested = false);
    Instance::Event PayloadFor(Instance& from, int outPin, Instance& to, int inPin, int status, int64_t clock);
    void AfterCall(Instance& inst, const char* during);
    // The checks (engine_checks.cpp).
    void Report(const Instance& inst, bool fail, const std::string& what);
    bool AllocateChecked(Instance& inst);
    void CheckedProcess(Instance& inst, int offset, int count);
    bool CheckHostCall(Instance& inst, bool gui, int opcode, int index, int value, void* ptr);
    void CheckAnnounce(Instance& inst, Instance::Pin& out, int status, int64_t clock);
    void CheckSleepHonesty(Instance& inst);
    void InputsChanged(Instance& inst);

    double m_sample_rate;
    int m_block_size;
    int64_t m_now = 0;
    int64_t m_block_start = 0;
    int64_t m_block_len = 0;
    int64_t m_start_clock = 0;
    bool m_started = false;
    std::vector<std::unique_ptr<Instance>> m_instances;
    std::vector<Instance*> m_order;
    std::vector<Capture> m_captures;
    std::vector<GuiWork> m_gui_work;     // run in order from m_gui_next, reserved at Start
    size_t m_gui_next = 0;
    int m_gui_depth = 0;                 // GUI change notices being delivered inside a GUI write
    std::vector<Instance::Event> m_due;  // the events of one sample, reused
    int m_gui_notices = 0;               // GUI notices delivered in the current block
    std::string m_fault;
    EngineMonitor* m_monitor = nullptr;
    void SetFault(const std::string& what);
    bool GuiBudget(Instance& inst);
};

}  // namespace kvhost
