// A new version on probation: the old one kept until the new one has shown
// that it starts, and put back when it does not.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// What the host asked for (UPDATER_PROBATION), taken out of the environment
// before anything is started, so that nothing the run starts inherits it.
struct ProbationRequest {
  bool asked = false;
  std::string value;  // as given
  int seconds = 0;    // 0: no probation
  bool held = false;  // asked for fewer or more seconds than the bounds
};
const char *const kProbationVariable = "UPDATER_PROBATION";
// The bounds a probation is held to, in seconds, and the file beside the
// log through which the new version says that it has started.
const int kShortestProbation = 5;
const int kLongestProbation = 120;
const char *const kConfirmName = "updatelog.confirmed.txt";

ProbationRequest TakeProbationRequest();
// The request read from a value: digits only, above 0; held to the bounds.
ProbationRequest ReadProbation(const std::string &value);
// The line for a value that is not taken as given; none for one that is.
void ReportProbationRequest(const ProbationRequest &request);

// How a program ended, for the log (a pair of files, one per system).
std::string ExitCodeText(os::DWORD code);

enum class Verdict {
  Started,    // it confirmed, ran on to the end, or ended with code 0
  NoProcess,  // no process to watch: as without a probation
  Failed,     // not started, or ended with an error within the time
};
// Starts file through the shell's "open" with its process, and watches it
// for up to seconds, writing the verdict's line about name.  With
// arguments, a program started as a host is (StartProgram), in folder.
Verdict StartOnProbation(const std::string &file, const std::vector<std::string> *arguments,
                         const std::string &folder, int seconds, const std::string &name);
