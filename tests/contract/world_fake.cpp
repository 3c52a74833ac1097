// The contract's world in the fake: the same paths, scripted.
#include "platform/fake/fake.h"
#include "world.h"

namespace contract {

std::string Scratch() {
  fake::Reset();
  // The machine's code page as Windows records it.
  fake::SetRegistryAcp("1252");
  fake::AddDirectory("C:\\scratch");
  return "C:\\scratch\\";
}
void Cleanup() {}

void PutFile(const std::string &path, const std::string &content) { fake::AddFile(path, content); }
void PutFolder(const std::string &path) { fake::AddDirectory(path); }
void MakeReadOnly(const std::string &path) { fake::FindFile(path)->readOnly = true; }
bool Present(const std::string &path) { return fake::Exists(path); }
std::string Read(const std::string &path) {
  return fake::Exists(path) ? fake::Content(path) : "<missing>";
}

bool IsLinux() { return false; }
bool IsWine() { return false; }
bool WineAsRoot() { return false; }

}  // namespace contract
