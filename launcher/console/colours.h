#pragma once

// The console's colours: every coloured message begins with one and ends with
// the reset.
inline constexpr const char* statusColour = "\x1b[1;32m";
inline constexpr const char* errorColour = "\x1b[1;31m";
inline constexpr const char* colourReset = "\x1b[0m";
