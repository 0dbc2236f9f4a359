// The service wrapper on Windows: the service control manager for the verbs and
// the service run, and a console run that ends on Ctrl+C.
#include <winsock2.h>  // before windows.h, as the HTTP library needs
#include <windows.h>

#include <atomic>
#include <string>

#include "daemon/service_host.h"

namespace velmoriad::daemon {
namespace {

// Uses the usual two calls: first to measure the UTF-16 length, then to convert into a buffer of
// that size. Empty input returns early, since a zero length would make the conversion call fail.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// GetLastError is read first, before any other call can overwrite it. If no system text exists,
// the result is "error N". Trailing newlines, carriage returns and periods are trimmed so the text
// fits inside longer messages.
std::string lastErrorText() {
  DWORD code = GetLastError();
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = text ? text : ("error " + std::to_string(code));
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

// What the service's main function needs; the manager calls it without context.
ServiceIdentity gIdentity;
// Set by runService before the dispatcher starts, then read by serviceMain and the handlers.
Program* gProgram = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
// A manual-reset event: once signalled it stays set, so every waiter is released.
HANDLE gStopEvent = nullptr;

// The 3000 ms wait hint is sent with every state, including the final ones.
void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWaitHint = 3000;
  SetServiceStatus(gStatusHandle, &status);
}

// Stop and shutdown report "stop pending" and wake the waiting serviceMain. Interrogate is
// acknowledged, and any other control is answered as not implemented.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(gStopEvent);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// Runs on a dispatcher thread. If registering the handler fails, it returns without starting the
// program. Otherwise it reports pending, starts, reports running and accepts stop only after Start
// has returned, then waits for the stop event.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::wstring name = wide(gIdentity.name);
  gStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
  if (!gStatusHandle) return;
  report(SERVICE_START_PENDING, 0);
  gProgram->Start();
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  WaitForSingleObject(gStopEvent, INFINITE);
  gProgram->Stop();
  report(SERVICE_STOPPED, 0);
}

// Ctrl+C, Ctrl+Break and closing the console all signal the same stop event. Other console events
// go on to the next handler.
BOOL WINAPI consoleHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    SetEvent(gStopEvent);
    return TRUE;
  }
  return FALSE;
}

// Opens the manager and, when `service` is set, the service itself.
struct ScHandles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // The service handle is closed before the manager that opened it.
  ~ScHandles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

// Any failure to open the service is reported as "not installed", whatever the system's reason.
Error openService(const ServiceIdentity& id, ScHandles& h, DWORD access) {
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.manager) return lastErrorText();
  h.service = OpenServiceW(h.manager, wide(id.name).c_str(), access);
  if (!h.service) return "service " + id.name + " is not installed";
  return std::nullopt;
}

// Polls at most 300 times at 100 ms apart, so it gives up after about 30 seconds.
Error waitForState(SC_HANDLE service, DWORD wanted) {
  for (int i = 0; i < 300; ++i) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return lastErrorText();
    if (status.dwCurrentState == wanted) return std::nullopt;
    Sleep(100);
  }
  return std::string("timed out waiting for the service");
}

Error install(const ServiceIdentity& id) {
  ScHandles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.manager) return lastErrorText();
  // Opening the service with query access only serves to test whether it exists; the handle is
  // closed at once.
  if (SC_HANDLE existing = OpenServiceW(h.manager, wide(id.name).c_str(), SERVICE_QUERY_STATUS)) {
    CloseServiceHandle(existing);
    return "service " + id.name + " already exists";
  }
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A result equal to MAX_PATH means the path was cut short, so it is treated as a failure.
  if (n == 0 || n == MAX_PATH) return lastErrorText();
  // The path is quoted so that a path containing spaces is read as a single program.
  std::wstring command = L"\"" + std::wstring(exe) + L"\"";
  h.service = CreateServiceW(h.manager, wide(id.name).c_str(), wide(id.displayName).c_str(), SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h.service) return lastErrorText();
  std::wstring description = wide(id.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  // Setting the description is not checked; the service stays installed even if it fails.
  ChangeServiceConfig2W(h.service, SERVICE_CONFIG_DESCRIPTION, &desc);
  return std::nullopt;
}

Error uninstall(const ServiceIdentity& id) {
  ScHandles h;
  if (auto err = openService(id, h, DELETE)) return err;
  if (!DeleteService(h.service)) return lastErrorText();
  return std::nullopt;
}

Error start(const ServiceIdentity& id) {
  ScHandles h;
  if (auto err = openService(id, h, SERVICE_START | SERVICE_QUERY_STATUS)) return err;
  // Returns once the start request is accepted, without waiting for the running state, unlike
  // stop.
  if (!StartServiceW(h.service, 0, nullptr)) return lastErrorText();
  return std::nullopt;
}

Error stop(const ServiceIdentity& id) {
  ScHandles h;
  if (auto err = openService(id, h, SERVICE_STOP | SERVICE_QUERY_STATUS)) return err;
  SERVICE_STATUS status{};
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) return lastErrorText();
  return waitForState(h.service, SERVICE_STOPPED);
}

}  // namespace

// First tries to run as a service under the manager. The event is created before that so that both
// the service path and the console path share it.
Error runService(const ServiceIdentity& identity, Program& program) {
  gIdentity = identity;
  gProgram = &program;
  gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gStopEvent) return lastErrorText();

  std::wstring name = wide(identity.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // The dispatcher blocks until the service has stopped, so success here means the service run is
  // already over.
  if (StartServiceCtrlDispatcherW(table)) return std::nullopt;
  // Only the "not started by the manager" failure falls through to the console run; any other
  // failure is returned.
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return lastErrorText();

  // Not started by the manager: run in the console until Ctrl+C.
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  program.Start();
  WaitForSingleObject(gStopEvent, INFINITE);
  program.Stop();
  return std::nullopt;
}

namespace platform {

Error installService(const ServiceIdentity& id) { return install(id); }
Error uninstallService(const ServiceIdentity& id) { return uninstall(id); }
Error startService(const ServiceIdentity& id) { return start(id); }
Error stopService(const ServiceIdentity& id) { return stop(id); }

}  // namespace platform

}  // namespace velmoriad::daemon
