// Starting the integration processes on Windows: hidden (CREATE_NO_WINDOW), by absolute path
// inside the system folder, with a quoted command line that gives back every argument as is.
// A waited child inherits exactly its three standard handles, named in an explicit handle
// list: never the pipe of another child that a second thread is starting at the same moment
// (a long-lived consent prompt holding the availability check's pipe would keep that read
// from ending until the prompt closes).
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "commands/windows_integrations.h"

namespace velmora {
namespace {

// The system's text of the last error, followed by its number: "Access is denied. (Windows error 5)".
std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text + " (Windows error " + std::to_string(code) + ")";
}

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int len = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), len);
  return out;
}

std::string system_directory() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  const int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string read_all(HANDLE pipe) {
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  return out;
}

class Win32Launcher final : public ProcessLauncher {
 public:
  Result<std::string> run_waited(const std::string& program,
                                 const std::vector<std::string>& args) override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
        !CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
      return Error{last_error_text()};
    }
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle empty_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));

    STARTUPINFOW startup{};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = empty_input.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
    PROCESS_INFORMATION process{};
    if (!create(program, args, startup, {startup.hStdInput, startup.hStdOutput, startup.hStdError},
                &process)) {
      return Error{last_error_text()};
    }
    Handle process_handle(process.hProcess), thread_handle(process.hThread);
    // Only the child holds the write ends now, so the reads end when it does.
    out_write.reset();
    err_write.reset();
    std::thread drain_errors([&] { (void)read_all(err_read.get()); });
    std::string output = read_all(out_read.get());
    drain_errors.join();
    WaitForSingleObject(process_handle.get(), INFINITE);
    return output;
  }

  Status start(const std::string& program, const std::vector<std::string>& args) override {
    PROCESS_INFORMATION process{};
    if (!create(program, args, STARTUPINFOW{}, {}, &process)) return Error{last_error_text()};
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ok_status();
  }

 private:
  // Starts the program hidden; it inherits the handles of `inherited` (each once, invalid ones
  // left out) and nothing else: with none, inheritance is off altogether.
  static bool create(const std::string& program, const std::vector<std::string>& args,
                     const STARTUPINFOW& startup, std::vector<HANDLE> inherited,
                     PROCESS_INFORMATION* process) {
    const std::wstring application = widen(program);
    std::wstring command_line = widen(windows_command_line(program, args));
    std::vector<HANDLE> handles;
    for (HANDLE h : inherited) {
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
    }

    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended.StartupInfo;
    DWORD flags = CREATE_NO_WINDOW;
    std::vector<unsigned char> storage;
    AttributeList attributes;
    if (!handles.empty()) {
      SIZE_T size = 0;
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      storage.resize(size);
      auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
      if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
      attributes.list = list;
      if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return false;
      }
      extended.lpAttributeList = list;
      extended.StartupInfo.cb = sizeof extended;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    return CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                          handles.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                          &extended.StartupInfo, process) != 0;
  }

  // Deletes an initialised attribute list when it goes out of scope.
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
      if (list != nullptr) DeleteProcThreadAttributeList(list);
    }
  };
};

}  // namespace

std::unique_ptr<SystemIntegrations> make_system_integrations() {
  return std::make_unique<WindowsIntegrations>(std::make_unique<Win32Launcher>(), system_directory());
}

}  // namespace velmora

#endif  // _WIN32
