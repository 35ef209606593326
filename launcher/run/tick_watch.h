#pragma once

// The event system's heartbeat under --tick-timeout: an event system that is
// alive but reports no tick for that long while the installation runs is
// reported, and counts as a crash for the crash policy. Ticks that come back
// clear it. Without the option nothing is watched and nothing wakes.

// Starts the watch, when the option asks for it, once the installation runs.
void beginTickWatch();

// A tick record came on the status channel.
void noteTick();
