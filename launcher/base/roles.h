#pragma once

// The children the launcher starts, in start order. Both the process table
// and the console's per-child accounts have one slot for each.
enum class Role { database, eventSystem, webServer };

inline constexpr int roleCount = 3;
