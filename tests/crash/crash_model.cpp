/*
 * Checks a traced sequence of file system calls for what a crash at any point could leave on disk.
 * ParseTrace turns the trace text into Events. Build, for single files in kept folders, or
 * BuildTree, for folder trees under kept roots, replays those events into an ordered list of Steps
 * plus the data operations of each inode. Check and CheckTree then try every crash point k:
 * Barriers works out which metadata changes per device and which data operations per inode are
 * surely durable, and the loops enumerate every kept prefix of the rest. Each resulting disk state
 * is labelled and tested against the rules on the target, the new copy and the log, and broken
 * rules go into the Report, each distinct rule and state once.
 */
#include "crash_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace crash {
namespace {

// Parent folder of a path: "/a/b" gives "/a", "/a" gives "/", and a bare name with no slash gives
// an empty string.
std::string FolderOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

// Last component of a path: "/a/b" gives "b"; a name without a slash comes back whole.
std::string NameOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Next whitespace-separated token of the line, or an empty string when none is left; callers pass
// it to atoi and the like, which then give 0.
std::string Word(std::istringstream &in) {
  std::string w;
  in >> w;
  return w;
}

// Everything left on the line, minus the one space that separated it from the previous token, so
// paths keep any inner or trailing spaces.
std::string Rest(std::istringstream &in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

// One change the model keeps, or one barrier.
struct Step {
  // Exchange: two names change places in one step (renameat2 with
  // RENAME_EXCHANGE), each with all it holds.
  enum Kind { Create, Rename, Exchange, Link, Unlink, Data, SyncFile, SyncFolder, SyncAll, Logged,
              Mark };
  // Mark is the default kind: a step built without a kind changes no names and no data, is no
  // barrier, and is left out of the step count in List.
  Kind kind = Mark;
  std::string from, to;       // paths: Create/Unlink use `from`; SyncFolder the folder
  int inode = -1;             // Create, Data, SyncFile
  // Device of the folder the change happens in; 0 means no DIR line gave one, which Build and
  // BuildTree turn into an error for metadata steps. Barriers orders metadata changes per device.
  unsigned long long device = 0;
  std::string text;           // the step in words

  // The name-changing kinds: only these are ordered per device and cut off at crash points; Data
  // and the syncs are handled per inode or as barriers instead.
  bool Metadata() const {
    return kind == Create || kind == Rename || kind == Exchange || kind == Link || kind == Unlink;
  }
  // True when the step creates, removes or moves a name directly inside folder, on either its
  // source or its target side; Barriers uses it to decide how far a folder fsync makes a device's
  // changes durable.
  bool Touches(const std::string &folder) const {
    return FolderOf(from) == folder || (!to.empty() && FolderOf(to) == folder);
  }
};

// One data operation on an inode, in call order; truncateTo >= 0 marks a truncation to that
// length, and then offset and bytes are unused.
struct DataOp {
  long long offset;
  std::string bytes;
  long long truncateTo;  // -1 for a write
};

// A file's contents as the model sees them: the durable bytes from the setup plus every later
// operation, which Apply replays in part.
struct Inode {
  std::string initial;  // durable before the trace
  std::vector<DataOp> ops;
};

// What a descriptor refers to: a kept file with its inode, a folder opened for fsync with its
// path, or anything else, whose writes matter only as log lines.
struct FdUse {
  enum Kind { File, Folder, Foreign } kind = Foreign;
  int inode = -1;
  std::string folder;
};

// A data state of one inode: its first `applied` operations, the last of
// them cut to half its bytes when `half`.
struct DataChoice {
  // Counts operations from the start of the inode's ops, synced ones included, so it is at least
  // the inode's durable floor.
  int applied;
  bool half;
};

// Result of Build: the steps in order, the inodes they refer to, the names at the start, and the
// first error, after which no more steps are added.
struct Replay {
  std::vector<Step> steps;
  std::vector<Inode> inodes;
  std::map<std::string, int> initialNames;
  std::vector<int> dataIndex;  // per step: for Data steps, which op of its inode
  std::string error;
};

// Only names directly inside a listed folder are kept; a file in a subfolder of a listed folder
// counts as outside.
bool Tracked(const Setup &setup, const std::string &path) {
  return setup.folders.count(FolderOf(path)) != 0;
}

// What a folder's open, a close, a write, a truncation, an fsync or a sync
// does, alike in both models: a write to a file the model does not keep
// counts only when it is the log's success line.
std::vector<Step> CommonSteps(const Event &e, std::map<int, FdUse> *descriptors,
                              std::vector<Inode> *inodes) {
  std::vector<Step> out;
  std::map<int, FdUse> &fds = *descriptors;
  switch (e.kind) {
    case Event::OpenDir: {
      FdUse use;
      use.kind = FdUse::Folder;
      use.folder = e.path;
      // Replaces any earlier use of a reused descriptor number, so a later fsync on it syncs this
      // folder.
      fds[e.fd] = use;
      break;
    }
    // After a close, a write or fsync on this number is ignored until an open or folder open
    // reuses it.
    case Event::Close: fds.erase(e.fd); break;
      case Event::Write:
      case Event::Trunc: {
        auto found = fds.find(e.fd);
        // Descriptors never opened in the trace are treated like unkept files, so their writes are
        // scanned for log lines too.
        if (found == fds.end() || found->second.kind != FdUse::File) {
          // A file the model does not keep: only the log matters, for what
          // it tells the user: that the new file is in place, and after a
          // probation that the new version did not start and that the old
          // one is back.
          if (e.kind != Event::Write) break;
          // Builds a Logged step from the line starting at `at`, up to but not including its
          // newline, or to the end of the written bytes when there is none; a trailing carriage
          // return is dropped as well.
          auto said = [&](std::size_t at) {
            std::size_t end = e.data.find('\n', at);
            Step s;
            s.kind = Step::Logged;
            s.text = "log: " + e.data.substr(at, end == std::string::npos ? end : end - at);
            while (!s.text.empty() && (s.text.back() == '\r' || s.text.back() == '\n'))
              s.text.pop_back();
            return s;
          };
          // Takes the first success line that also names its destination (contains " to: "); later
          // ones in the same write are ignored, so one write adds at most one such step.
          for (std::size_t at = e.data.find("SUCCESS: Renamed: "); at != std::string::npos;
               at = e.data.find("SUCCESS: Renamed: ", at + 1)) {
            const Step s = said(at);
            if (s.text.find(" to: ") == std::string::npos) continue;
            out.push_back(s);
            break;
          }
          // Each of these two lines is taken at its first occurrence in the write; the steps come
          // out in the order of this code (success, then error, then back), not in the order of
          // the bytes.
          for (const char *line : {"ERROR: The new version did not start: ",
                                   "SUCCESS: The old version is back: "}) {
            const std::size_t at = e.data.find(line);
            if (at != std::string::npos) out.push_back(said(at));
          }
          break;
        }
        // A kept file: the operation joins its inode's list, and the Data step marks where in the
        // call order it happened; Barriers counts Data steps per inode to match them to these ops.
        int id = found->second.inode;
        // Writes record their offset and bytes; truncations record e.length as the new size. The
        // step text shows e.length in both cases.
        if (e.kind == Event::Write)
          (*inodes)[static_cast<std::size_t>(id)].ops.push_back({e.offset, e.data, -1});
        else
          (*inodes)[static_cast<std::size_t>(id)].ops.push_back({0, "", e.length});
        Step s;
        s.kind = Step::Data;
        s.inode = id;
        s.text = (e.kind == Event::Write ? "write " : "truncate ") + std::to_string(e.length) +
                 " bytes, inode " + std::to_string(id);
        out.push_back(s);
        break;
      }
      case Event::Fsync: {
        auto found = fds.find(e.fd);
        // An fsync on an unknown or closed descriptor adds nothing.
        if (found == fds.end()) break;
        Step s;
        if (found->second.kind == FdUse::File) {
          s.kind = Step::SyncFile;
          s.inode = found->second.inode;
          s.text = "fsync inode " + std::to_string(s.inode);
        } else if (found->second.kind == FdUse::Folder) {
          s.kind = Step::SyncFolder;
          // The trailing slash makes FolderOf(from) the folder itself; Barriers strips the last
          // character to get the folder name back.
          s.from = found->second.folder + "/";
          s.text = "fsync folder " + found->second.folder;
        } else {
          // An fsync of an unkept file is no barrier for the model.
          break;
        }
        out.push_back(s);
        break;
      }
      case Event::Sync: {
        Step s;
        // A whole-system sync makes all data and metadata so far durable; see Barriers.
        s.kind = Step::SyncAll;
        s.text = "sync";
        out.push_back(s);
        break;
      }
      default: break;
  }
  return out;
}

// Replays the events for the single-file model. names follows which inode each kept name points to
// after every call so far, fds maps descriptors to their use, and devices maps each folder named
// by a DIR line to its device. The replay stops at the first error, which is returned in r.error.
Replay Build(const Setup &setup, const std::vector<Event> &events) {
  Replay r;
  std::map<std::string, unsigned long long> devices;
  std::map<std::string, int> names;  // what each kept name holds as the calls go
  std::map<int, FdUse> fds;
  for (const auto &file : setup.files) {
    // Initial files get inode ids 0, 1, … in the order of setup.files, and their setup bytes count
    // as durable.
    r.inodes.push_back({file.second, {}});
    names[file.first] = static_cast<int>(r.inodes.size()) - 1;
  }
  // Kept as the state before any step, the base from which every crash replay starts.
  r.initialNames = names;
  // Device of the folder directly holding path, or 0 when no DIR line named that folder.
  auto device = [&](const std::string &path) -> unsigned long long {
    auto found = devices.find(FolderOf(path));
    return found == devices.end() ? 0 : found->second;
  };
  // Keeps dataIndex in step with steps: for a Data step it is the index of the op just pushed onto
  // its inode, so the op must be pushed before add is called.
  auto add = [&](Step s) {
    r.steps.push_back(s);
    r.dataIndex.push_back(s.kind == Step::Data ? static_cast<int>(r.inodes[s.inode].ops.size()) - 1
                                               : -1);
  };
  // Only the first error is kept; the event loop stops before the next event.
  auto fail = [&](const std::string &why) {
    if (r.error.empty()) r.error = why;
  };
  for (const Event &e : events) {
    if (!r.error.empty()) break;
    switch (e.kind) {
      // A later DIR line for the same folder replaces the device.
      case Event::Dir: devices[e.path] = e.device; break;
      case Event::Open: {
        FdUse use;
        if (Tracked(setup, e.path)) {
          // A creating open of a standing name records the error but still adds the inode and the
          // create step; the loop then stops before the next event.
          if (e.created) {
            if (names.count(e.path)) fail("a creating open of a name that stands: " + e.path);
            r.inodes.push_back({"", {}});
            int id = static_cast<int>(r.inodes.size()) - 1;
            names[e.path] = id;
            Step s;
            s.kind = Step::Create;
            s.from = e.path;
            s.inode = id;
            s.device = device(e.path);
            s.text = "create " + e.path;
            add(s);
          } else if (!names.count(e.path)) {
            fail("opens a file the model does not know: " + e.path);
            break;
          }
          use.kind = FdUse::File;
          use.inode = names[e.path];
          // A truncating open of an existing file is a data operation to length 0, not a name
          // change; on a newly created file there is nothing to cut.
          if (e.truncates && !e.created) {
            r.inodes[use.inode].ops.push_back({0, "", 0});
            Step s;
            s.kind = Step::Data;
            s.inode = use.inode;
            s.text = "truncate " + e.path;
            add(s);
          }
        }
        // Unkept paths register as Foreign (the FdUse default), so their writes still reach the
        // log scan in CommonSteps.
        fds[e.fd] = use;
        break;
      }
      case Event::OpenDir:
      case Event::Close:
      case Event::Write:
      case Event::Trunc:
      case Event::Fsync:
      case Event::Sync:
        for (const Step &step : CommonSteps(e, &fds, &r.inodes)) add(step);
        break;
      case Event::Rename:
      case Event::Link: {
        bool a = Tracked(setup, e.path), b = Tracked(setup, e.path2);
        // Moves wholly outside kept folders are not modelled at all.
        if (!a && !b) break;
        if (a != b) {
          fail("a name moves between a kept and an unkept folder: " + e.path + " -> " + e.path2);
          break;
        }
        // Only flag bit 1 may be set; anything else, including exchange (2), is refused in this
        // model.
        if (e.kind == Event::Rename && (e.length & ~1LL) != 0) {
          fail("rename flags the model does not know: " + std::to_string(e.length));
          break;
        }
        // For links as well as renames, the source must be known; a target name that already
        // stands is simply overwritten.
        if (!names.count(e.path)) {
          fail("renames a file the model does not know: " + e.path);
          break;
        }
        Step s;
        s.kind = e.kind == Event::Rename ? Step::Rename : Step::Link;
        s.from = e.path;
        s.to = e.path2;
        s.device = device(e.path);
        s.text = (e.kind == Event::Rename ? "rename " : "link ") + e.path + " -> " + e.path2;
        int id = names[e.path];
        // A rename onto its own name keeps it. Otherwise the source name goes away and the target
        // points at the same inode, replacing whatever it held. A link keeps both names.
        if (e.kind == Event::Rename && e.path != e.path2) names.erase(e.path);
        names[e.path2] = id;
        add(s);
        break;
      }
      case Event::Unlink:
        // Unlinking a name the replay does not know adds no step.
        if (!Tracked(setup, e.path)) break;
        if (names.erase(e.path)) {
          Step s;
          s.kind = Step::Unlink;
          s.from = e.path;
          s.device = device(e.path);
          s.text = "unlink " + e.path;
          add(s);
        }
        break;
      case Event::Mkdir:
      case Event::Rmdir:
        // This model has no folders inside kept folders; the tree model handles those.
        if (Tracked(setup, e.path)) fail("a folder made or removed in a kept folder: " + e.path);
        break;
      // Marks pass through with their text, so Milestones can find the "swap" mark.
      case Event::Mark: {
        Step s;
        s.kind = Step::Mark;
        s.text = e.data;
        add(s);
        break;
      }
      case Event::Unmodelled: fail("a call the model cannot replay: " + e.data); break;
      case Event::End: break;
    }
  }
  // Every name change needs a device, because Barriers orders metadata per device; 0 means no
  // device was found when the step was built.
  for (const Step &s : r.steps)
    if (s.Metadata() && s.device == 0) fail("no device for the folder of " + s.from);
  return r;
}

// What a crash after the first k steps may have lost: per device, the
// ordered metadata changes so far and how many of them are surely on disk;
// per inode, its data operations so far and how many of them are.
struct Barriers {
  // Per device, the indices in steps of its metadata changes among the first k, in order.
  std::map<unsigned long long, std::vector<int>> meta;
  // Per device, how many of those changes are surely durable; a device missing from this map has
  // none, since operator[] gives 0.
  std::map<unsigned long long, int> floor;
  // Per inode, the Data steps so far and how many of them an fsync or sync has made durable.
  std::vector<int> dataTotal, dataFloor;

  // Walks the first k steps once. A file fsync fixes its inode's data, and a sync fixes
  // everything. A folder fsync fixes, per device, the prefix up to the last change so far that
  // touches that folder, because a device's metadata is taken to reach disk in order. Example:
  // meta[dev] = {2, 5, 7} and only step 5 touches /a; after fsync of /a, floor[dev] = 2, so steps
  // 2 and 5 are kept and step 7 may be lost.
  Barriers(const std::vector<Step> &steps, int k, std::size_t inodes)
      : dataTotal(inodes, 0), dataFloor(inodes, 0) {
    for (int i = 0; i < k; ++i) {
      const Step &s = steps[static_cast<std::size_t>(i)];
      const std::size_t id = static_cast<std::size_t>(s.inode);
      if (s.Metadata()) meta[s.device].push_back(i);
      if (s.kind == Step::Data) ++dataTotal[id];
      if (s.kind == Step::SyncFile) dataFloor[id] = dataTotal[id];
      if (s.kind == Step::SyncAll) {
        dataFloor = dataTotal;
        for (auto &d : meta) floor[d.first] = static_cast<int>(d.second.size());
      }
      if (s.kind == Step::SyncFolder) {
        std::string folder = s.from.substr(0, s.from.size() - 1);
        for (auto &d : meta)
          for (int p = static_cast<int>(d.second.size()) - 1; p >= 0; --p)
            if (steps[static_cast<std::size_t>(d.second[static_cast<std::size_t>(p)])].Touches(folder)) {
              // max keeps a higher floor already set by an earlier sync.
              floor[d.first] = std::max(floor[d.first], p + 1);
              break;
            }
      }
    }
  }
};

// The steps one a line, and how many change what the model keeps.
void List(const std::vector<Step> &steps, Report *report) {
  // Numbered from 1, so "crash after step k" in the reports names the k-th line of this listing.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    report->listing += std::to_string(i + 1) + " " + steps[i].text + "\n";
    if (steps[i].kind != Step::Mark) ++report->steps;
  }
}

// Where the rules about the new version and the log start to hold: the
// swap's first change of a name, the log's success line, and after a
// probation the line that the new version did not start (from which the
// new one need no longer stand at the target) and the one that the old
// version is back (the number of steps when there is none).
struct Milestones {
  int firstNameChange, logged, undoing, back;
  // Each milestone is the index of its first step, or steps.size() when there is none. A step i is
  // done at crash point k exactly when k > i, and k never exceeds the count, so a rule gated on a
  // missing milestone never applies.
  explicit Milestones(const std::vector<Step> &steps) {
    const int count = static_cast<int>(steps.size());
    int swapStart = count;
    firstNameChange = logged = undoing = back = count;
    for (int i = 0; i < count; ++i) {
      const Step &s = steps[static_cast<std::size_t>(i)];
      // Only the first "swap" mark counts.
      if (s.kind == Step::Mark && s.text == "swap" && swapStart == count) swapStart = i;
      // Strictly after the mark; creates and links do not count as changing a name here.
      if (i > swapStart &&
          (s.kind == Step::Rename || s.kind == Step::Exchange || s.kind == Step::Unlink) &&
          firstNameChange == count)
        firstNameChange = i;
      // A Logged line counts as the success line unless it is one of the other two; each of the
      // three counts only its first time.
      if (s.kind != Step::Logged) continue;
      if (s.text.find("did not start") != std::string::npos) {
        if (undoing == count) undoing = i;
      } else if (s.text.find("old version is back") != std::string::npos) {
        if (back == count) back = i;
      } else if (logged == count) {
        logged = i;
      }
    }
  }
};

// Builds an inode's bytes from its durable start plus its first choice.applied ops; growing past
// the end fills with zero bytes, as resize does. Example: initial "abc", then a last op writing
// "xyz" at offset 5 with half set: only "x" (3/2 = 1 byte) is written, giving "abc", two zero
// bytes, then "x". half has no effect when the last op is a truncation.
std::string Apply(const Inode &inode, DataChoice choice) {
  std::string bytes = inode.initial;
  for (int i = 0; i < choice.applied; ++i) {
    const DataOp &op = inode.ops[static_cast<std::size_t>(i)];
    if (op.truncateTo >= 0) {
      // A truncation may also lengthen the file, again with zero bytes.
      bytes.resize(static_cast<std::size_t>(op.truncateTo));
      continue;
    }
    std::string written = op.bytes;
    if (choice.half && i + 1 == choice.applied) written.resize(written.size() / 2);
    std::size_t at = static_cast<std::size_t>(op.offset);
    if (bytes.size() < at + written.size()) bytes.resize(at + written.size());
    std::memcpy(&bytes[at], written.data(), written.size());
  }
  return bytes;
}

// Names what a file holds: exactly the old or the new bytes, nothing, a proper prefix of the new
// or the old bytes (a write cut short), or anything else. The order matters: old and new are
// tested before empty, and a prefix of new before a prefix of old.
std::string Label(const Setup &setup, const std::string &bytes) {
  if (bytes == setup.oldBytes) return "old";
  if (bytes == setup.newBytes) return "new";
  if (bytes.empty()) return "empty";
  if (bytes.size() < setup.newBytes.size() && setup.newBytes.compare(0, bytes.size(), bytes) == 0)
    return "cut-new";
  if (bytes.size() < setup.oldBytes.size() && setup.oldBytes.compare(0, bytes.size(), bytes) == 0)
    return "cut-old";
  return "other";
}

// The data states tried for one inode: none of its unsynced operations,
// each of a few of them, all of them, and all with the last cut short.
std::vector<DataChoice> DataChoices(int floor, int total) {
  // Counts run from floor to total. With at most 6 unsynced ops every count is tried; beyond that,
  // only five. Example: floor 2, total 20 gives 2, 3, 11, 19, 20, plus 20 with the last write
  // halved, for six choices. With floor equal to total there is a single choice.
  std::vector<int> counts;
  if (total - floor <= 6) {
    for (int n = floor; n <= total; ++n) counts.push_back(n);
  } else {
    counts = {floor, floor + 1, (floor + total) / 2, total - 1, total};
  }
  std::vector<DataChoice> choices;
  for (int n : counts) choices.push_back({n, false});
  if (total > floor) choices.push_back({total, true});
  return choices;
}

}  // namespace

// Reads the trace one line at a time; each line starts with a keyword and ends in a newline. A
// WRITE line is followed, straight after its newline, by exactly `length` raw bytes, which may
// themselves hold newlines, and the next line starts after them. A line without a newline, a write
// with too few bytes, a RENAME or LINK without a tab, or an unknown keyword stops with an error;
// events parsed before it stay in *events. An empty trace gives no events and success.
bool ParseTrace(const std::string &trace, std::vector<Event> *events, std::string *error) {
  std::size_t at = 0;
  while (at < trace.size()) {
    std::size_t end = trace.find('\n', at);
    if (end == std::string::npos) {
      *error = "a cut-off last line";
      return false;
    }
    std::string line = trace.substr(at, end - at);
    at = end + 1;
    std::istringstream in(line);
    std::string kind = Word(in);
    Event e;
    if (kind == "DIR") {
      e.kind = Event::Dir;
      // Numbers are read with strtoull, atoi and atoll, so a malformed field becomes 0 rather than
      // an error.
      e.device = std::strtoull(Word(in).c_str(), nullptr, 10);
      e.path = Rest(in);
    } else if (kind == "OPEN") {
      e.kind = Event::Open;
      e.fd = std::atoi(Word(in).c_str());
      // created and truncates are true only for the token "1".
      e.created = Word(in) == "1";
      e.truncates = Word(in) == "1";
      e.path = Rest(in);
    } else if (kind == "OPENDIR") {
      e.kind = Event::OpenDir;
      e.fd = std::atoi(Word(in).c_str());
      e.path = Rest(in);
    } else if (kind == "CLOSE" || kind == "FSYNC") {
      e.kind = kind == "CLOSE" ? Event::Close : Event::Fsync;
      e.fd = std::atoi(Word(in).c_str());
    } else if (kind == "WRITE") {
      e.kind = Event::Write;
      e.fd = std::atoi(Word(in).c_str());
      e.offset = std::atoll(Word(in).c_str());
      e.length = std::atoll(Word(in).c_str());
      // A negative length, or one that runs past the end of the trace, is refused before substr.
      if (e.length < 0 || at + static_cast<std::size_t>(e.length) > trace.size()) {
        *error = "a write whose bytes are cut off";
        return false;
      }
      e.data = trace.substr(at, static_cast<std::size_t>(e.length));
      at += static_cast<std::size_t>(e.length);
    } else if (kind == "TRUNC") {
      e.kind = Event::Trunc;
      e.fd = std::atoi(Word(in).c_str());
      e.length = std::atoll(Word(in).c_str());
    } else if (kind == "SYNC") {
      e.kind = Event::Sync;
    } else if (kind == "RENAME" || kind == "LINK") {
      e.kind = kind == "RENAME" ? Event::Rename : Event::Link;
      // Only RENAME carries flags, stored in length. The two paths are split at the first tab, so
      // a path may hold spaces but the first path cannot hold a tab.
      if (kind == "RENAME") e.length = std::atoll(Word(in).c_str());
      std::string rest = Rest(in);
      std::size_t tab = rest.find('\t');
      if (tab == std::string::npos) {
        *error = "a " + kind + " without two paths";
        return false;
      }
      e.path = rest.substr(0, tab);
      e.path2 = rest.substr(tab + 1);
    } else if (kind == "UNLINK" || kind == "MKDIR" || kind == "RMDIR") {
      e.kind = kind == "UNLINK" ? Event::Unlink : kind == "MKDIR" ? Event::Mkdir : Event::Rmdir;
      e.path = Rest(in);
    } else if (kind == "MARK" || kind == "UNMODELLED") {
      e.kind = kind == "MARK" ? Event::Mark : Event::Unmodelled;
      e.data = Rest(in);
    } else if (kind == "END") {
      // END adds an event that both replays ignore.
      e.kind = Event::End;
    } else {
      *error = "an unknown line: " + line;
      return false;
    }
    events->push_back(e);
  }
  return true;
}

// Runs the single-file model. It builds the steps, lists them, and labels the target and the new
// file after the full trace. Then, for each crash point k and each allowed mix of kept metadata
// and data, it checks the rules. A build error returns a report holding only that error.
Report Check(const Setup &setup, const std::vector<Event> &events) {
  Report report;
  Replay r = Build(setup, events);
  if (!r.error.empty()) {
    report.error = r.error;
    return report;
  }
  const std::vector<Step> &steps = r.steps;
  const int count = static_cast<int>(steps.size());
  List(steps, &report);

  {
    // Nothing lost: every name change and every byte.
    std::map<std::string, int> names = r.initialNames;
    // Every step applied with all data: the state that a run without a crash ends in.
    for (const Step &s : steps) {
      if (s.kind == Step::Create) names[s.from] = s.inode;
      if (s.kind == Step::Unlink) names.erase(s.from);
      if ((s.kind == Step::Rename || s.kind == Step::Link) && names.count(s.from)) {
        int id = names[s.from];
        if (s.kind == Step::Rename) names.erase(s.from);
        names[s.to] = id;
      }
    }
    auto whole = [&](const std::string &path) -> std::string {
      auto found = names.find(path);
      if (found == names.end()) return "absent";
      const Inode &inode = r.inodes[static_cast<std::size_t>(found->second)];
      // All ops applied, none cut short.
      return Label(setup, Apply(inode, {static_cast<int>(inode.ops.size()), false}));
    };
    report.finalTarget = whole(setup.target);
    report.finalNew = whole(setup.newFile);
  }

  const Milestones m(steps);
  const int firstNameChange = m.firstNameChange, logged = m.logged, undoing = m.undoing,
            back = m.back;

  const std::string targetFolder = FolderOf(setup.target);
  // A move onto a free name has no old file to keep.
  const bool hasOld = setup.files.count(setup.target) != 0;
  // Rule-and-state keys already reported. The set is shared across all crash points, so a state is
  // shown only for the first k and kept mix that reaches it.
  std::set<std::string> seen;
  // Cache from (inode, ops applied, half) to label; Apply depends only on these, so entries stay
  // valid for every k.
  std::map<std::pair<int, std::pair<int, bool>>, std::string> labels;

  // Crash after the first k steps.
  for (int k = 0; k <= count; ++k) {
    Barriers b(steps, k, r.inodes.size());
    auto &meta = b.meta;
    auto &floor = b.floor;
    const std::vector<int> &dataTotal = b.dataTotal, &dataFloor = b.dataFloor;
    std::vector<unsigned long long> devs;
    for (auto &d : meta) devs.push_back(d.first);
    // kept[d] is how many of device devs[d]'s metadata changes survive, counted from the start. It
    // runs from floor up to all of them, like an odometer with one digit per device.
    std::vector<int> kept(devs.size());
    for (std::size_t d = 0; d < devs.size(); ++d) kept[d] = floor[devs[d]];

    for (;;) {
      // The names on disk with this much of each device's metadata.
      std::map<std::string, int> names = r.initialNames;
      std::map<unsigned long long, int> limit;
      for (std::size_t d = 0; d < devs.size(); ++d) limit[devs[d]] = kept[d];
      std::map<unsigned long long, int> used;
      // used counts a device's metadata steps seen so far, and a step applies only while that
      // count is below the device's limit, so each device keeps a prefix of its changes. Data
      // steps are skipped here; their bytes come from the data choices below.
      for (int i = 0; i < k; ++i) {
        const Step &s = steps[static_cast<std::size_t>(i)];
        if (!s.Metadata() || used[s.device]++ >= limit[s.device]) continue;
        switch (s.kind) {
          case Step::Create: names[s.from] = s.inode; break;
          case Step::Rename: {
            auto found = names.find(s.from);
            // A rename whose source is absent in this state changes nothing.
            if (found == names.end()) break;
            int id = found->second;
            names.erase(found);
            names[s.to] = id;
            break;
          }
          case Step::Link:
            if (names.count(s.from)) names[s.to] = names[s.from];
            break;
          case Step::Unlink: names.erase(s.from); break;
          default: break;
        }
      }
      // The names the rules look at, and the inodes behind them.
      std::vector<std::string> temps, beside, records;
      // Records are names in recordFolder whose last part starts with "interrupted-run" and that
      // do not end in ".new"; temps are names in the target's folder starting with "000", and they
      // are also in beside, so their inodes get noted.
      for (auto &n : names) {
        if (!setup.recordFolder.empty() && FolderOf(n.first) == setup.recordFolder &&
            NameOf(n.first).compare(0, 15, "interrupted-run") == 0 &&
            n.first.compare(n.first.size() - 4, 4, ".new") != 0)
          records.push_back(n.first);
        if (FolderOf(n.first) != targetFolder) continue;
        if (NameOf(n.first).compare(0, 3, "000") == 0) temps.push_back(n.first);
        if (n.first != setup.target) beside.push_back(n.first);
      }
      std::vector<int> inodes;
      // Collects each distinct inode behind a name of interest once, so a hard-linked inode gets
      // one data choice and all its names show the same bytes.
      auto note = [&](const std::string &path) {
        auto found = names.find(path);
        if (found != names.end() &&
            std::find(inodes.begin(), inodes.end(), found->second) == inodes.end())
          inodes.push_back(found->second);
      };
      note(setup.target);
      note(setup.newFile);
      for (const std::string &t : beside) note(t);
      for (const std::string &t : records) note(t);
      // One list of data choices per noted inode, parallel to inodes.
      std::vector<std::vector<DataChoice>> choices;
      for (int id : inodes)
        choices.push_back(DataChoices(dataFloor[static_cast<std::size_t>(id)], dataTotal[static_cast<std::size_t>(id)]));
      // pick[i] selects among choices[i]; every combination is tried.
      std::vector<std::size_t> pick(inodes.size(), 0);
      for (;;) {
        ++report.states;
        // The label of a name under this pick; it is called only for names whose inodes were noted
        // above.
        auto label = [&](const std::string &path) -> std::string {
          auto found = names.find(path);
          if (found == names.end()) return "absent";
          std::size_t which = static_cast<std::size_t>(
              std::find(inodes.begin(), inodes.end(), found->second) - inodes.begin());
          DataChoice c = choices[which][pick[which]];
          auto key = std::make_pair(found->second, std::make_pair(c.applied, c.half));
          auto cached = labels.find(key);
          if (cached != labels.end()) return cached->second;
          return labels[key] = Label(setup, Apply(r.inodes[static_cast<std::size_t>(found->second)], c));
        };
        std::string target = label(setup.target), newFile = label(setup.newFile);
        std::string tempText;
        bool oldAside = false;
        for (const std::string &t : temps) {
          std::string l = label(t);
          // The old file counts as set aside when any 000 name holds exactly the old bytes.
          oldAside = oldAside || l == "old";
          tempText += (tempText.empty() ? "" : "+") + l;
        }
        std::vector<std::string> broken;
        // Rule: the target is whole (old or new), or it is absent while the old bytes sit under a
        // 000 name or there never was an old file.
        if (!(target == "old" || target == "new" || (target == "absent" && (oldAside || !hasOld))))
          broken.push_back("the target is neither whole file, nor absent with the old one aside");
        // Whatever the target holds meanwhile: an old file kept there does
        // not make up for a new one lost.
        if (k > firstNameChange && target != "new" && newFile != "new") {
          bool staged = false;
          for (const std::string &b : beside) staged = staged || label(b) == "new";
          if (!staged)
            broken.push_back("the new file is not whole at its own path before the target holds it");
        }
        // Once the success line is among the steps done, and until the "did not start" line is,
        // the target must hold the new bytes.
        if (k > logged && k <= undoing && target != "new")
          broken.push_back("the log says the new file is in place, the disk does not");
        if (k > back && target != "old")
          broken.push_back("the log says the old version is back, the disk does not");
        // With moveBackInOneStep, the target may not vanish once the "did not start" line is
        // written.
        if (setup.moveBackInOneStep && k > undoing && target == "absent")
          broken.push_back("the target is absent during probation's move back");
        if (!setup.recordFolder.empty() && target == "absent" && hasOld) {
          // The record's bytes as this state has them: whole only with
          // its heading and its last line.
          bool recorded = false;
          for (const std::string &path : records) {
            const int id = names.at(path);
            std::size_t which = static_cast<std::size_t>(
                std::find(inodes.begin(), inodes.end(), id) - inodes.begin());
            const std::string bytes =
                Apply(r.inodes[static_cast<std::size_t>(id)], choices[which][pick[which]]);
            // A record is whole when it starts with the heading line and ends in "end\n"; a write
            // cut short fails this test.
            recorded = recorded || (bytes.compare(0, 26, "updater interrupted run 1\n") == 0 &&
                                    bytes.size() >= 4 &&
                                    bytes.compare(bytes.size() - 4, 4, "end\n") == 0);
          }
          if (!recorded)
            broken.push_back("nothing at the target, and no whole record of the moves for the next run");
        }
        // violating counts every failing state, repeats included; violations hold each
        // rule-and-state pair once, with the first crash point and kept mix found for it.
        if (!broken.empty()) {
          ++report.violating;
          std::string state = "target=" + target + " new=" + newFile + " 000=" +
                              (tempText.empty() ? "none" : tempText);
          for (const std::string &rule : broken) {
            std::string key = rule + "|" + state;
            if (!seen.insert(key).second) continue;
            std::string words = "crash after step " + std::to_string(k) +
                                (k > 0 ? " (" + steps[static_cast<std::size_t>(k - 1)].text + ")" : "") +
                                "; metadata kept:";
            for (std::size_t d = 0; d < devs.size(); ++d)
              words += " " + std::to_string(kept[d]) + "/" +
                       std::to_string(meta[devs[d]].size());
            words += "; data kept:";
            for (std::size_t i = 0; i < inodes.size(); ++i) {
              DataChoice c = choices[i][pick[i]];
              words += " inode " + std::to_string(inodes[i]) + " " + std::to_string(c.applied) +
                       (c.half ? "-half" : "") + "/" +
                       std::to_string(dataTotal[static_cast<std::size_t>(inodes[i])]);
            }
            report.violations.push_back({rule, words + " -> " + state});
          }
        }
        // Advances pick as an odometer: bump the first digit, and on wrap reset it and carry. When
        // every digit wraps, all combinations are done; with no inodes there is exactly one pass.
        std::size_t i = 0;
        while (i < pick.size() && ++pick[i] == choices[i].size()) pick[i++] = 0;
        if (i == pick.size()) break;
      }
      // The same odometer over devices, each digit running from its floor to its device's total;
      // with no devices there is a single pass.
      std::size_t d = 0;
      while (d < devs.size() && ++kept[d] > static_cast<int>(meta[devs[d]].size()))
        kept[d] = floor[devs[d]], ++d;
      if (d == devs.size()) break;
    }
  }
  return report;
}

namespace {

// True only for names strictly inside folder: "/a/b" is below "/a", but "/ab" and "/a" are not.
bool Below(const std::string &path, const std::string &folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// What a name stands for in the tree model.
struct Node {
  // A folder has no inode (-1); a file's inode indexes the replay's inodes.
  bool folder = false;
  int inode = -1;
};

using Names = std::map<std::string, Node>;

// A rename as the kernel does it: a folder takes all it holds along.  All
// a folder holds sorts together from its name and a '/', not from its bare
// name ("app.new" sorts between "app" and "app/x").
void MoveName(Names *names, const std::string &from, const std::string &to) {
  // A missing source changes nothing.
  auto found = names->find(from);
  if (found == names->end()) return;
  Node node = found->second;
  // Descendants are gathered and erased first, then reinserted under `to`, so the new keys cannot
  // disturb the walk over the old ones. Example: moving "/x/app" to "/x/old" turns "/x/app/bin/f"
  // into "/x/old/bin/f".
  std::vector<std::pair<std::string, Node>> moved;
  if (node.folder)
    for (auto it = names->lower_bound(from + "/"); it != names->end() && Below(it->first, from);)
      moved.push_back({to + it->first.substr(from.size()), it->second}), it = names->erase(it);
  // Whatever node stood at `to` is replaced by the moved node.
  names->erase(from);
  (*names)[to] = node;
  for (auto &m : moved) (*names)[m.first] = m.second;
}

// Both names and all below them change places.
void ExchangeNames(Names *names, const std::string &a, const std::string &b) {
  // If either name is missing, nothing changes.
  if (!names->count(a) || !names->count(b)) return;
  std::vector<std::pair<std::string, Node>> moved;
  // Collects both sides before erasing anything, because each side's new entries land on the other
  // side's old names; copying in place would overwrite one subtree with the other.
  for (const std::string *from : {&a, &b}) {
    const std::string &to = from == &a ? b : a;
    moved.push_back({to, (*names)[*from]});
    for (auto it = names->lower_bound(*from + "/"); it != names->end() && Below(it->first, *from);
         ++it)
      moved.push_back({to + it->first.substr(from->size()), it->second});
  }
  for (const std::string *from : {&a, &b}) {
    names->erase(*from);
    for (auto it = names->lower_bound(*from + "/"); it != names->end() && Below(it->first, *from);)
      it = names->erase(it);
  }
  // Inserted last, after both subtrees are gone, so no stale child of either remains.
  for (auto &m : moved) (*names)[m.first] = m.second;
}

// Like Replay, but with folder-aware names and without dataIndex.
struct TreeReplay {
  std::vector<Step> steps;
  std::vector<Inode> inodes;
  Names initialNames;
  std::string error;
};

// Replays events for the tree model. names hold both folders and files, kept paths are those
// strictly below one of setup.roots, and folder moves carry their contents. Unlike Build, it
// accepts renames with exchange, mkdir and rmdir, and it finds a step's device from the nearest
// ancestor folder named by a DIR line.
TreeReplay BuildTree(const TreeSetup &setup, const std::vector<Event> &events) {
  TreeReplay r;
  std::map<std::string, unsigned long long> devices;
  Names names;
  std::map<int, FdUse> fds;
  // Setup folders go in first, then files, so all of them are in the starting names.
  for (const std::string &folder : setup.folders) names[folder] = {true, -1};
  for (const auto &file : setup.files) {
    r.inodes.push_back({file.second, {}});
    names[file.first] = {false, static_cast<int>(r.inodes.size()) - 1};
  }
  r.initialNames = names;
  auto tracked = [&](const std::string &path) {
    for (const std::string &root : setup.roots)
      if (Below(path, root)) return true;
    return false;
  };
  // The device of the nearest folder the trace named.
  auto device = [&](const std::string &path) -> unsigned long long {
    // Walks up from the parent: for "/a/b/c" it tries "/a/b", "/a", then "/" and stops, returning
    // 0 if none matched.
    for (std::string folder = FolderOf(path); !folder.empty(); folder = FolderOf(folder)) {
      auto found = devices.find(folder);
      if (found != devices.end()) return found->second;
      if (folder == "/") break;
    }
    return 0;
  };
  auto fail = [&](const std::string &why) {
    if (r.error.empty()) r.error = why;
  };
  // Pushes a metadata step whose device comes from the source path's folders.
  auto metadata = [&](Step::Kind kind, const std::string &from, const std::string &to,
                      const std::string &text) {
    Step s;
    s.kind = kind;
    s.from = from;
    s.to = to;
    s.device = device(from);
    s.text = text;
    r.steps.push_back(s);
  };
  for (const Event &e : events) {
    if (!r.error.empty()) break;
    switch (e.kind) {
      case Event::Dir: devices[e.path] = e.device; break;
      case Event::Open: {
        FdUse use;
        if (tracked(e.path)) {
          auto found = names.find(e.path);
          if (e.created) {
            if (found != names.end()) fail("a creating open of a name that stands: " + e.path);
            r.inodes.push_back({"", {}});
            names[e.path] = {false, static_cast<int>(r.inodes.size()) - 1};
            metadata(Step::Create, e.path, "", "create " + e.path);
            // The create step's inode is set afterwards, since metadata() leaves it at -1, which
            // ApplyStep would read as a folder.
            r.steps.back().inode = names[e.path].inode;
          } else if (found == names.end() || found->second.folder) {
            fail("opens a file the model does not know: " + e.path);
            break;
          }
          use.kind = FdUse::File;
          use.inode = names[e.path].inode;
          if (e.truncates && !e.created) {
            r.inodes[static_cast<std::size_t>(use.inode)].ops.push_back({0, "", 0});
            Step s;
            s.kind = Step::Data;
            s.inode = use.inode;
            s.text = "truncate " + e.path;
            r.steps.push_back(s);
          }
        }
        fds[e.fd] = use;
        break;
      }
      case Event::OpenDir:
      case Event::Close:
      case Event::Write:
      case Event::Trunc:
      case Event::Fsync:
      case Event::Sync:
        for (const Step &step : CommonSteps(e, &fds, &r.inodes)) r.steps.push_back(step);
        break;
      case Event::Rename:
      case Event::Link: {
        bool a = tracked(e.path), b = tracked(e.path2);
        if (!a && !b) break;
        if (a != b) {
          fail("a name moves between a kept and an unkept folder: " + e.path + " -> " + e.path2);
          break;
        }
        auto found = names.find(e.path);
        // Folders may be renamed but not linked.
        if (found == names.end() || (e.kind == Event::Link && found->second.folder)) {
          fail("moves a name the model does not know: " + e.path);
          break;
        }
        // Flag bits 1 and 2 are accepted; bit 2 turns the rename into an exchange of both names.
        if (e.kind == Event::Rename && (e.length & ~3LL) != 0) {
          fail("rename flags the model does not know: " + std::to_string(e.length));
          break;
        }
        if (e.kind == Event::Link) {
          names[e.path2] = found->second;
          metadata(Step::Link, e.path, e.path2, "link " + e.path + " -> " + e.path2);
        } else if (e.length & 2) {
          // An exchange needs both names to exist.
          if (!names.count(e.path2)) {
            fail("exchanges with a name the model does not know: " + e.path2);
            break;
          }
          ExchangeNames(&names, e.path, e.path2);
          metadata(Step::Exchange, e.path, e.path2, "exchange " + e.path + " <-> " + e.path2);
        } else {
          // A plain rename replaces whatever stood at the target name, folder or file.
          MoveName(&names, e.path, e.path2);
          metadata(Step::Rename, e.path, e.path2, "rename " + e.path + " -> " + e.path2);
        }
        break;
      }
      case Event::Unlink:
      case Event::Rmdir:
        if (!tracked(e.path)) break;
        // Rmdir removes only the folder's own name. Unlink and rmdir both become Unlink steps and
        // are not told apart later.
        if (names.erase(e.path))
          metadata(Step::Unlink, e.path, "",
                   (e.kind == Event::Rmdir ? "rmdir " : "unlink ") + e.path);
        break;
      case Event::Mkdir:
        if (!tracked(e.path)) break;
        // Mkdir on a standing name is an error; the new folder has no inode, so its Create step
        // keeps inode -1.
        if (names.count(e.path)) fail("a folder made where a name stands: " + e.path);
        names[e.path] = {true, -1};
        metadata(Step::Create, e.path, "", "mkdir " + e.path);
        break;
      case Event::Mark: {
        Step s;
        s.kind = Step::Mark;
        s.text = e.data;
        r.steps.push_back(s);
        break;
      }
      case Event::Unmodelled: fail("a call the model cannot replay: " + e.data); break;
      case Event::End: break;
    }
  }
  for (const Step &s : r.steps)
    if (s.Metadata() && s.device == 0) fail("no device for the folder of " + s.from);
  return r;
}

// Replays metadata steps over names; Create of a folder has no inode.
void ApplyStep(Names *names, const Step &s) {
  // Used for both the final state and the crash replays, so names change exactly as they did in
  // BuildTree.
  switch (s.kind) {
    // A Create with inode -1 (from mkdir) makes a folder; a file create carries its inode.
    case Step::Create: (*names)[s.from] = {s.inode < 0, s.inode}; break;
    case Step::Rename: MoveName(names, s.from, s.to); break;
    case Step::Exchange: ExchangeNames(names, s.from, s.to); break;
    case Step::Link:
      if (names->count(s.from)) (*names)[s.to] = (*names)[s.from];
      break;
    case Step::Unlink: names->erase(s.from); break;
    default: break;
  }
}

// The label of the tree at path, its files' bytes given by content().
template <typename Content>
std::string TreeLabel(const TreeSetup &setup, const Names &names, const std::string &path,
                      Content content) {
  // A name that is not a folder is labelled "mixed". Otherwise every file and folder below it is
  // gathered by path relative to it. The tree is "old" or "new" only if those relative names match
  // the expected sets exactly and every file's content() equals the expected bytes. It is
  // "cut-new" when the new names are all there but some bytes differ, and "mixed" otherwise.
  auto found = names.find(path);
  if (found == names.end()) return "absent";
  if (!found->second.folder) return "mixed";
  std::map<std::string, int> files;
  std::set<std::string> folders;
  for (auto it = names.lower_bound(path + "/"); it != names.end() && Below(it->first, path); ++it) {
    const std::string relative = it->first.substr(path.size() + 1);
    if (it->second.folder)
      folders.insert(relative);
    else
      files[relative] = it->second.inode;
  }
  if (files.empty() && folders.empty()) return "empty";
  // Sets *names to whether the folder set and the file names match; only then compares bytes,
  // stopping at the first differing file.
  auto same = [&](const std::map<std::string, std::string> &want, const std::set<std::string> &dirs,
                  bool *names) {
    *names = dirs == folders && want.size() == files.size();
    for (auto &f : files) *names = *names && want.count(f.first);
    if (!*names) return false;
    for (auto &f : files)
      if (content(f.second) != want.at(f.first)) return false;
    return true;
  };
  // Old is tested first, so a tree that matches both sets counts as old.
  bool oldNames = false, newNames = false;
  if (same(setup.oldFiles, setup.oldFolders, &oldNames)) return "old";
  if (same(setup.newFiles, setup.newFolders, &newNames)) return "new";
  return newNames ? "cut-new" : "mixed";
}

}  // namespace

// Runs the tree model as Check runs the file model, with two differences. Data is not tried per
// operation but in two modes per state: every file with all its data, or every file as of its last
// fsync. The rules concern the app folder and the folders beside it in its parent.
Report CheckTree(const TreeSetup &setup, const std::vector<Event> &events) {
  Report report;
  TreeReplay r = BuildTree(setup, events);
  if (!r.error.empty()) {
    report.error = r.error;
    return report;
  }
  const std::vector<Step> &steps = r.steps;
  const int count = static_cast<int>(steps.size());
  List(steps, &report);
  auto full = [&](int id) {
    const Inode &inode = r.inodes[static_cast<std::size_t>(id)];
    return Apply(inode, {static_cast<int>(inode.ops.size()), false});
  };
  {
    // Every step applied with all data: the state that a run without a crash ends in.
    Names names = r.initialNames;
    for (const Step &s : steps) ApplyStep(&names, s);
    report.finalTarget = TreeLabel(setup, names, setup.appFolder, full);
    report.finalNew = TreeLabel(setup, names, setup.newFolder, full);
  }

  const Milestones m(steps);
  const int firstNameChange = m.firstNameChange, logged = m.logged, undoing = m.undoing,
            back = m.back;
  // Folders directly in the app folder's parent are where the new or old tree may be staged or set
  // aside.
  const std::string parent = FolderOf(setup.appFolder);
  std::set<std::string> seen;

  for (int k = 0; k <= count; ++k) {
    Barriers b(steps, k, r.inodes.size());
    auto &meta = b.meta;
    auto &floor = b.floor;
    const std::vector<int> &dataTotal = b.dataTotal, &dataFloor = b.dataFloor;
    std::vector<unsigned long long> devs;
    for (auto &d : meta) devs.push_back(d.first);
    std::vector<int> kept(devs.size());
    for (std::size_t d = 0; d < devs.size(); ++d) kept[d] = floor[devs[d]];
    std::map<int, std::string> worst;  // an inode's bytes as of its last fsync
    // Returns a reference into the map; map entries stay in place when others are added, so the
    // reference stays valid across later calls.
    auto lost = [&](int id) -> const std::string & {
      auto cached = worst.find(id);
      if (cached != worst.end()) return cached->second;
      return worst[id] = Apply(r.inodes[static_cast<std::size_t>(id)],
                               {dataFloor[static_cast<std::size_t>(id)], false});
    };
    // An inode's bytes with every data operation so far; both caches are rebuilt per k, since
    // dataTotal and dataFloor change with k.
    std::map<int, std::string> best;
    auto kept_all = [&](int id) -> const std::string & {
      auto cached = best.find(id);
      if (cached != best.end()) return cached->second;
      return best[id] = Apply(r.inodes[static_cast<std::size_t>(id)],
                              {dataTotal[static_cast<std::size_t>(id)], false});
    };

    for (;;) {
      Names names = r.initialNames;
      std::map<unsigned long long, int> used;
      std::map<unsigned long long, int> limit;
      for (std::size_t d = 0; d < devs.size(); ++d) limit[devs[d]] = kept[d];
      for (int i = 0; i < k; ++i) {
        const Step &s = steps[static_cast<std::size_t>(i)];
        if (s.Metadata() && used[s.device]++ < limit[s.device]) ApplyStep(&names, s);
      }
      std::vector<std::string> aside, beside;
      for (auto &n : names) {
        // Only folders count here, not files, and the app folder itself is left out.
        if (!n.second.folder || FolderOf(n.first) != parent || n.first == setup.appFolder) continue;
        beside.push_back(n.first);
        if (NameOf(n.first).compare(0, 3, "000") == 0) aside.push_back(n.first);
      }
      // mode 0 gives every file all its data; mode 1 gives every file only what its last fsync
      // made durable. Mixes of the two are not tried.
      for (int mode = 0; mode < 2; ++mode) {
        ++report.states;
        auto label = [&](const std::string &path) {
          return mode == 0 ? TreeLabel(setup, names, path, kept_all)
                           : TreeLabel(setup, names, path, lost);
        };
        const std::string target = label(setup.appFolder), newTree = label(setup.newFolder);
        std::string asideText;
        bool oldAside = false;
        for (const std::string &a : aside) {
          std::string l = label(a);
          oldAside = oldAside || l == "old";
          asideText += (asideText.empty() ? "" : "+") + l;
        }
        std::vector<std::string> broken;
        // There is no exemption for a run without an old tree, unlike the file model.
        if (!(target == "old" || target == "new" || (target == "absent" && oldAside)))
          broken.push_back("the app folder is neither whole tree, nor absent with the old one aside");
        if (k > firstNameChange && target != "new" && newTree != "new") {
          bool staged = false;
          for (const std::string &b : beside) staged = staged || label(b) == "new";
          if (!staged)
            broken.push_back("the new tree is not whole at its own path before the app folder holds it");
        }
        // With neverEmpty, an absent app folder breaks the rule at any crash point.
        if (setup.neverEmpty && target == "absent")
          broken.push_back("the app folder is absent where folders exchange in one step");
        if (k > logged && k <= undoing && target != "new")
          broken.push_back("the log says the new folder is in place, the disk does not");
        if (k > back && target != "old")
          broken.push_back("the log says the old version is back, the disk does not");
        // Each mode counts as one state; a state with no broken rule is not reported.
        if (broken.empty()) continue;
        ++report.violating;
        const std::string state = "app=" + target + " new=" + newTree + " 000=" +
                                  (asideText.empty() ? "none" : asideText);
        for (const std::string &rule : broken) {
          if (!seen.insert(rule + "|" + state).second) continue;
          std::string words = "crash after step " + std::to_string(k) +
                              (k > 0 ? " (" + steps[static_cast<std::size_t>(k - 1)].text + ")" : "") +
                              "; metadata kept:";
          for (std::size_t d = 0; d < devs.size(); ++d)
            words += " " + std::to_string(kept[d]) + "/" + std::to_string(meta[devs[d]].size());
          words += mode == 0 ? "; all data" : "; data as of each file's last fsync";
          report.violations.push_back({rule, words + " -> " + state});
        }
      }
      // Advances the kept odometer over devices as in Check, each digit running from its floor to
      // its device's total; with no devices there is a single pass.
      std::size_t d = 0;
      while (d < devs.size() && ++kept[d] > static_cast<int>(meta[devs[d]].size()))
        kept[d] = floor[devs[d]], ++d;
      if (d == devs.size()) break;
    }
  }
  return report;
}

}  // namespace crash
