#include "commands.h"

namespace kvhost {

// The embedded demo, also examples/demo.json: a plucked arpeggio over A minor,
// F, C and G from the four-operator oscillator (a 32-harmonic saw plus a sine
// an octave up; Level A follows a falling saw, one pluck per note) reading
// the wavetable generator's tables, through the four-voice chorus moved by
// its driver, into a soft limiter per channel.
const char* DemoPatch() {
    return R"json({
  "sample_rate": 48000,
  "block_size": 64,
  "length": 6.0,
  "modules": [
    {"name": "tables", "plugin": "QM_Replacement_OscWT"},
    {"name": "osc", "plugin": "QM_4op_Fm2_AddRing_Osc",
     "pins": {"Active": "ON", "Osc Algorithm": "A+B+C+D", "Waveform A": "Saw", "Harmonics A": "32",
              "Waveform B": "Sine", "Tuning B": 2.0, "Level B": 1.5, "Level C": 0.0, "Level D": 0.0,
              "Root Pitch": 4.0}},
    {"name": "lfo", "plugin": "QM_Chorus_Driver4",
     "pins": {"Pitch Volt Mode": "Hz", "Pitch": 0.6, "PitchMod Accuracy": "High",
              "Waveform1": "Sine", "Waveform2": "Tri", "Waveform3": "Sine", "Waveform4": "Tri",
              "Phase1: +/-10*": 0.0, "Phase2: +/-10*": 2.5, "Phase3: +/-10*": 5.0, "Phase4: +/-10*": 7.5}},
    {"name": "chorus", "plugin": "QM_4V_Chorus2",
     "pins": {"Pre_Dly Mode": "Time(ms)", "Max Pre Delay(s)": "0.200",
              "Pre_Dly1": 7.0, "Pre_Dly2": 11.0, "Pre_Dly3": 13.0, "Pre_Dly4": 17.0,
              "Mod Depth(ms:100)": 2.0, "FBK (Cho1) +/-10": 0.0}},
    {"name": "left", "plugin": "QM_Soft_Limit_Drive", "pins": {"Mode": "Limit", "Threshold": 5.0, "Drive": 20.0}},
    {"name": "right", "plugin": "QM_Soft_Limit_Drive", "pins": {"Mode": "Limit", "Threshold": 5.0, "Drive": 20.0}}
  ],
  "connections": [
    ["tables.QM_Osc_Link", "osc.QM_Osc_Link"],
    ["osc.Wave.Out", "chorus.Audio_In"],
    ["lfo.Out 1", "chorus.Mod_1 +/-5"],
    ["lfo.Out 2", "chorus.Mod_2"],
    ["lfo.Out 3", "chorus.Mod_3"],
    ["lfo.Out 4", "chorus.Mod_4"],
    ["chorus.Cho_Out1", "left.Signal_In"],
    ["chorus.Cho_Out2", "right.Signal_In"]
  ],
  "sources": {
    "osc.Level A": {"type": "saw", "frequency": 4.0, "amplitude": -3.0, "offset": 3.0}
  },
  "automation": {
    "osc.Root Pitch": [
      [0.25, 4.25],
      [0.5, 4.5833],
      [0.75, 5.0],
      [1.0, 4.5833],
      [1.25, 4.25],
      [1.5, 3.6667],
      [1.75, 4.0],
      [2.0, 4.25],
      [2.25, 4.6667],
      [2.5, 4.25],
      [2.75, 4.0],
      [3.0, 3.25],
      [3.25, 3.5833],
      [3.5, 3.8333],
      [3.75, 4.25],
      [4.0, 3.8333],
      [4.25, 3.5833],
      [4.5, 3.8333],
      [4.75, 4.1667],
      [5.0, 4.4167],
      [5.25, 4.8333],
      [5.5, 4.4167],
      [5.75, 4.1667]
    ]
  },
  "outputs": [
    {"file": "demo.wav", "pins": ["left.Out", "right.Out"]}
  ]
})json";
}

const char* DemoDescription() {
    return "The demo: a plucked arpeggio (A minor, F, C, G; 6 s) from the four-operator oscillator and its wavetable "
           "generator, through the four-voice chorus and its driver, into a soft limiter per channel.";
}

}  // namespace kvhost
