// What the package repository sends: the manifest of a folder and the remote-control file.
#include <iconv.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "VarloService/server/Repo.h"
#include "VarloService/service/RemoteOrders.h"
#include "fuzz/targets/FuzzSupport.h"
#include "fuzz/targets/FuzzTargets.h"

namespace {

bool IsWord(const std::string& word) {
  return !word.empty() && word.find_first_of(" \t\n\v\f\r") == std::string::npos;
}

// Placed in a folder, the name names something inside it that Windows can make: none of the
// characters it forbids in file names (among them the ":" of a drive or a stream, and control
// characters: a NUL would cut the name short), and no climbing out once "." and ".." are
// resolved as the file system resolves them.
void RequireInsideFolder(std::string name) {
  Require(name.find_first_of("<>:\"|?*") == std::string::npos);
  for (const unsigned char c : name) Require(c >= 0x20);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const std::filesystem::path placed = (std::filesystem::path("package") / name).lexically_normal();
  Require(!placed.empty() && *placed.begin() == "package");
}

// Where the self-update places a package.
constexpr char kLocalFolder[] = "C:\\Program Files\\VARLO\\temp\\update\\";

// The characters Windows counts in a path: its UTF-16 units (the text is UTF-8).
size_t Utf16Units(const std::string& text) {
  iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  Require(converter != reinterpret_cast<iconv_t>(-1));
  std::string in = text;
  std::string out(text.size() * 4 + 4, '\0');
  char* inAt = in.data();
  char* outAt = out.data();
  size_t inLeft = in.size();
  size_t outLeft = out.size();
  Require(iconv(converter, &inAt, &inLeft, &outAt, &outLeft) != static_cast<size_t>(-1));
  iconv_close(converter);
  return (out.size() - outLeft) / 2;
}

// Windows makes a file only where its full path has fewer than 260 characters and its folder's
// fewer than 248; the file is first written under its name with ".download" added.
bool FitsWindowsPathLimits(const std::string& name) {
  const std::string placed = kLocalFolder + name + ".download";
  return Utf16Units(placed) < 260 && Utf16Units(placed.substr(0, placed.find_last_of("\\/"))) < 248;
}

}  // namespace

int FuzzManifest(const uint8_t* data, size_t size) {
  std::istringstream manifest{std::string(Bytes(data, size))};
  std::string hash, name;
  while (cRepo::NextManifestEntry(manifest, hash, name)) {
    Require(IsWord(hash) && IsWord(name));
    if (!cRepo::IsPackageName(name)) continue;
    RequireInsideFolder(name);
    Require((cRepo::NameRefusal(kLocalFolder, name) == nullptr) == FitsWindowsPathLimits(name));
  }
  return 0;
}

int FuzzRemoteControl(const uint8_t* data, size_t size) {
  const std::string text(Bytes(data, size));
  const cRemoteOrders orders = cRemoteOrders::Parse(text);
  for (const std::string* value :
       {&orders.ip, &orders.seq, &orders.debug, &orders.package, &orders.cmd}) {
    Require(value->find('\n') == std::string::npos);
    Require(value->empty() || text.find(*value) != std::string::npos);
  }
  std::istringstream items(orders.ip);
  for (std::string item; items >> item;) Require(orders.ListsAddress(item));
  return 0;
}
