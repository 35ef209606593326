#pragma once

#include <cstdint>

// The launcher's only persistent setting. One record per process, created by
// main and handed around by pointer; never copied.
struct LauncherConfig {
    int32_t webPort;
};

void configDefaults(LauncherConfig* config);

// 0 on success; -1 when the file cannot be opened; 2 for an over-long key or
// value; 3 for an '=' with nothing collected; 4 for an unknown key.
int readConfig(const char* path, LauncherConfig* config);

// 0 once the line has been written and the file closed; a negative value otherwise.
int saveConfig(const char* path, const LauncherConfig* config);
