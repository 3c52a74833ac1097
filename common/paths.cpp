#include "common/paths.h"

#include "common/text.h"
#include "platform/platform.h"

namespace {

// The run's own path and folder, once kept.  Made at its first use, as
// nothing of the updater runs before main().
struct OwnPath {
  bool kept = false;
  std::string path, folder;
};
OwnPath &Kept() {
  static OwnPath own;
  return own;
}

}  // namespace

void KeepOwnPath() {
  OwnPath &own = Kept();
  own.path = LookUpOwnPath();
  own.folder = DirectoryPart(own.path);
  own.kept = true;
}

void ForgetOwnPath() { Kept() = OwnPath(); }

std::string ModuleFileName() { return Kept().kept ? Kept().path : LookUpOwnPath(); }

std::string ExeDirectory() {
  return Kept().kept ? Kept().folder : DirectoryPart(LookUpOwnPath());
}
