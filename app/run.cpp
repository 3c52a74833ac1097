#include "app/run.h"

#include "app/command_line.h"
#include "app/modes.h"
#include "log/log.h"
#include "process/parent.h"

std::string ParentFileName;

void RunUpdater() {
  // The first lookup comes before any line is written, so that the log itself
  // cannot delay it.
  GetParentProcessId();
  WriteLog("RUNNING UPDATE", true);
  std::int32_t parentId = GetParentProcessId();
  ParentFileName = GetProcessFileName(parentId);

  std::string first = CommandArgument(1);
  std::string second = CommandArgument(2);
  bool restart = first == "RESTART";
  if (first.empty() || (!restart && second.empty())) {
    WriteLog("ERROR: Invalid Parameters specified. Exiting.", false);
    return;
  }
  WriteLog("Parameters: Param(0) = " + LogText(CommandArgument(0)) +
               " Param(1) = " + LogText(first) + " Param(2) = " + LogText(second),
           false);
  WriteLog("Waiting for process ppid: " + std::to_string(parentId), false);

  if (!WaitForProcessExit(parentId, 15000)) {
    WriteLog("15 seconds passed.. Application still running. Forcing Termination...", false);
    TerminateProcessById(parentId);
    if (!WaitForProcessExit(parentId, 10000)) {
      WriteLog("ERROR: Process " + std::to_string(parentId) +
                   " refuses to die after 10 seconds. Exiting !",
               false);
      WriteLog("ERROR: Update Failed.", false);
      return;
    }
  }

  if (restart)
    RunRestartMode(second);
  else
    RunUpdateMode(first, second);
}
