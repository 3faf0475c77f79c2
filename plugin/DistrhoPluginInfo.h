// What the plugin framework needs to know about the instrument plugin.
#pragma once

#define DISTRHO_PLUGIN_BRAND "songplayer"
#define DISTRHO_PLUGIN_NAME "songsynth"
#define DISTRHO_PLUGIN_URI "urn:songplayer:songsynth"
#define DISTRHO_PLUGIN_CLAP_ID "songplayer.songsynth"
// The LV2 key of the instrument's state is the plugin URI + "#instrument", which is
// where the plugin reads it back. The framework's preset writer puts that key on the
// first preset only and the framework's own prefix + "instrument" on the others (it
// picks the prefix by the preset's number instead of the state's); with this prefix
// both spellings are the same key, so every factory preset restores the instrument.
#define DISTRHO_PLUGIN_LV2_STATE_PREFIX DISTRHO_PLUGIN_URI "#"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 1
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_WANT_PROGRAMS 1
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1

#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:InstrumentPlugin"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth|Stereo"
#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "stereo"
