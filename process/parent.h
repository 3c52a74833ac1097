// The process that started the updater: finding it, its executable, waiting
// for it to end, and ending it by force.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

// The parent's id: -1 until the first lookup, afterwards the last lookup's
// result (0: none).  A process that runs the logic again and again, as the
// unit tests do, sets it back to -1 before each run.
extern std::int32_t ParentIdCache;

// Looks the parent up (LookUpParent) and keeps a found id for the rest of
// the process; finding none, it looks again at the next request.
std::int32_t GetParentProcessId();
// Windows only (parent_proof_windows.cpp): hands each process of one
// snapshot (processId is handed to the snapshot call as it is) to visit, in
// the snapshot's order, until visit says false.
void ForEachProcess(os::DWORD processId,
                    const std::function<bool(const os::PROCESSENTRY32 &)> &visit);
std::string GetProcessFileName(std::int32_t processId);
// The program any process runs, whenever it started; empty when it cannot
// be had.  Nothing is logged.
std::string ProgramOfProcess(std::int32_t processId);
bool WaitForProcessExit(std::int32_t processId, std::int32_t timeoutMs);
// What the wait and the forced end ask of the parent.
const os::DWORD kControlRights =
    os::SYNCHRONIZE | os::PROCESS_QUERY_INFORMATION | os::PROCESS_TERMINATE;
// A process by its id, opened with rights only when it started before the
// updater (see parent.cpp); null otherwise.  *refused, when given, tells
// an open that failed from a younger process.
os::HANDLE OpenOlderProcess(os::DWORD rights, std::int32_t processId, bool *refused = nullptr);
void TerminateProcessById(std::int32_t processId);
