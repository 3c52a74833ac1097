// The process that started the updater: finding it, its executable, waiting
// for it to end, and ending it by force.
#pragma once

#include <cstdint>
#include <string>

// -1 until the first lookup; afterwards the last lookup's result (0: none).
extern std::int32_t ParentIdCache;

std::int32_t GetParentProcessId();
std::string GetProcessFileName(std::int32_t processId);
bool WaitForProcessExit(std::int32_t processId, std::int32_t timeoutMs);
void TerminateProcessById(std::int32_t processId);
