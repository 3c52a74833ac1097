// Whether a rename can go from one place to another, Windows' way: within
// one volume, which the volume serial of each tells.
#include "files/identity.h"

bool RenameWorksInto(const std::string &path, const std::string &folder) {
  FileIdentity a, b;
  return IdentityOf(path, &a) && IdentityOf(folder, &b) && a.volume == b.volume;
}

bool ExchangeFolders(const std::string &, const std::string &) { return false; }
