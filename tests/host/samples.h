// The sample logs that every helper in host/ must read alike: one row per
// case, with what the reader must give.  tests/host/host_samples writes
// them out for tests/host/drive.sh; samples_test holds them against the
// table of lines in log/lines.h.
#pragma once

#include <string>
#include <vector>

// What stands at the log's path.
enum class SampleFile { kBytes, kAbsent, kFolder };

struct Sample {
  std::string name;
  std::string outcome;
  std::string line;  // the line the reader gives, whole, as UTF-8
  std::string newFile;
  std::string target;
  bool forced;
  bool closed;
  // 0: the platform's own (the sample is ASCII); otherwise the code page
  // that the reader is told to decode with.
  unsigned codePage;
  // False for logs that no updater writes (cut, mangled, another format):
  // their lines need not be lines of the table.
  bool wellFormed;
  std::string log;  // the file's bytes
  SampleFile file = SampleFile::kBytes;
  std::string keptFolder = std::string();  // the kept old folder the reader gives, as UTF-8
  // The new version that did not start, kept, as the reader gives it.
  std::string keptVersion = std::string();
  // Why the publisher's check refused the new version: the text after
  // "<new file>, " of the refusal's line, as the reader gives it.
  std::string why = std::string();
};

// The prefix every sample line carries.
extern const char kSamplePrefix[];

const std::vector<Sample> &Samples();
