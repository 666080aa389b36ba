/*
 * Builds awkward folder trees on the real file system. swap_folder_for_link moves a folder away
 * and puts a link under its old name, moving it back on Windows if no link appears.
 * long_folder_names supplies names whose joined length reaches a given size, and write_deep_file
 * creates such folders one level at a time: on Windows by growing a prefixed absolute path,
 * elsewhere by stepping an open descriptor down the tree.
 */
#include "support/file_tree.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace respaldo::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

// Under wine, whose CreateSymbolicLinkW reports success and makes nothing, the
// link is made by the Unix side's own ln, which wine starts like any program.
void make_link_under_wine(const fs::path& link, const fs::path& target) {
  using UnixName = char* (*)(const wchar_t*);
  // An export that wine adds to kernel32. On Windows itself nothing is found, and the caller's own
  // check then sees that there is still no link.
  const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  if (found == nullptr) return;
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(found));
  const auto unix_text = [unix_name](const fs::path& path) {
    char* name = unix_name(fs::absolute(path).c_str());
    if (name == nullptr) throw std::runtime_error("no Unix name for " + path.string());
    std::string text(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
  };
  const std::string command = "/bin/ln -s -- \"" + unix_text(target) + "\" \"" + unix_text(link) + "\"";
  // CreateProcessW may write into its command line, so it needs a buffer that can be changed.
  std::wstring wide(command.begin(), command.end());  // temp folders' paths are ASCII
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) return;
  ::WaitForSingleObject(process.hProcess, 30'000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The Unix program may still be running when wine's process for it ends.
  for (int i = 0; i < 250 && ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(20);
}

}  // namespace
#endif

bool swap_folder_for_link(const fs::path& folder, const fs::path& moved_to, const fs::path& target) {
  // The move comes first because the link needs the name to be free.
  fs::rename(folder, moved_to);
#ifdef _WIN32
  // A directory symbolic link (std::filesystem cannot make one here).
  const auto made = [&folder] { return ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES; };
  ::CreateSymbolicLinkW(folder.c_str(), target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // The result of CreateSymbolicLinkW is not used: the name itself is looked up after each
  // attempt.
  if (!made()) make_link_under_wine(folder, target);
  if (!made()) {
    // Without the privilege or developer mode Windows refuses: the folder goes back.
    fs::rename(moved_to, folder);
    return false;
  }
#else
  fs::create_directory_symlink(target, folder);
#endif
  return true;
}

std::string link_in_a_folders_place_text() {
#ifdef _WIN32
  return "a link or a junction is in the folder's place";
#else
  // O_DIRECTORY's check comes before O_NOFOLLOW's: ENOTDIR, not ELOOP.
  return std::generic_category().message(ENOTDIR);
#endif
}

std::vector<std::string> long_folder_names(std::size_t length) {
  std::vector<std::string> names;
  // Each name costs 201 characters: its own 200 and a separator. For a length of 700 the totals 0,
  // 201, 402 and 603 are still below it, so four names come out; for 0, none.
  for (std::size_t total = 0; total < length; total += 201) {
    // The number keeps the names apart, and x fills the rest: "carpeta-0-" is 10 characters,
    // followed by 190 of them.
    std::string name = "carpeta-" + std::to_string(names.size()) + "-";
    name.resize(200, 'x');
    names.push_back(name);
  }
  return names;
}

#ifdef _WIN32
// The path's prefix also turns off the conversion of forward slashes, hence make_preferred and the
// backslashes added by hand.
void write_deep_file(const fs::path& root, const std::vector<std::string>& folders, const std::string& name,
                     std::string_view content) {
  fs::create_directories(root);
  // \\?\ paths have no MAX_PATH limit.
  std::wstring path = L"\\\\?\\" + fs::absolute(root).make_preferred().native();
  for (const auto& folder : folders) {
    path += L"\\" + fs::path(folder).native();
    // A folder that is already there is reused, so several files can share the same folders.
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::runtime_error("cannot make a deep folder: Windows error " + std::to_string(::GetLastError()));
    }
  }
  path += L"\\" + fs::path(name).native();
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot make a deep file: Windows error " + std::to_string(::GetLastError()));
  }
  DWORD written = 0;
  const BOOL wrote = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!wrote || written != content.size()) throw std::runtime_error("cannot write a deep file");
}
#else
void write_deep_file(const fs::path& root, const std::vector<std::string>& folders, const std::string& name,
                     std::string_view content) {
  // std::system_error derives from std::runtime_error, which is what the header promises. The
  // reason comes from errno.
  const auto fail = [](const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
  };
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open " + root.string());
  for (const auto& folder : folders) {
    if (::mkdirat(fd, folder.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdirat " + folder);
    // The name is looked up from fd, the folder above, so the kernel does not see the whole long
    // path. O_NOFOLLOW refuses a link in the folder's place. The folder above is closed before the
    // result is checked, so a failed open leaves no descriptor behind.
    const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0) fail("openat " + folder);
  }
  const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0) fail("openat " + name);
  const ssize_t written = ::write(file, content.data(), content.size());
  ::close(file);
  if (written != static_cast<ssize_t>(content.size())) fail("write " + name);
}
#endif

}  // namespace respaldo::testing
