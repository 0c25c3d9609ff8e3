// The Windows side of cli/service.hpp: the Service Control Manager.

#include <windows.h>

#include <chrono>
#include <thread>

#include "cli/service.hpp"

namespace tuv::cli {

namespace {

// UTF-8 to UTF-16 in two calls: the first only asks for the length, the second fills the string.
// Lengths are passed explicitly, so no terminator is counted. Empty input returns early because
// MultiByteToWideChar treats a length of 0 as an error.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string last_error(const char* what) {
  // Read before anything else, since any later system call may replace the code. Callers build the
  // message while their Handle objects are still open, so closing those cannot disturb it either.
  const DWORD code = GetLastError();
  char* text = nullptr;
  // Windows allocates the buffer and stores its address in text, hence the cast and the LocalFree
  // below. Inserts are ignored because no arguments are supplied for them.
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // text stays null when the system has no message for the code; the number is shown instead.
  std::string msg = text ? text : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  return std::string(what) + ": " + msg;
}

// An SCM or service handle, closed with its owner.
struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE v) : h(v) {}
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Quotes a word for a Windows command line, so that a path with a space stays one argument.
// Backslashes are copied unchanged, unlike in the systemd unit, because Windows paths are full of
// them.
std::string quote_arg(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t\"") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Waits (at most about 60 s, as long as a service manager gives a service to stop)
// until the service reaches `want`.
Result<void> wait_for(SC_HANDLE svc, DWORD want) {
  SERVICE_STATUS st{};
  for (int i = 0; i < 240; ++i) {
    if (!QueryServiceStatus(svc, &st)) return fail(last_error("QueryServiceStatus"));
    if (st.dwCurrentState == want) return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return fail("the service did not reach the requested state in time");
}

// ---- the running service

struct Running {
  // What the callbacks need while the dispatcher runs. run and stop point at the arguments of
  // RunAsService, which stay valid because that call blocks until the service has ended.
  std::wstring name;
  const std::function<int()>* run = nullptr;
  const std::function<void()>* stop = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  int exit_code = 0;
};
// service_main and control are plain functions called by Windows, so they find their data here. It
// is set before the dispatcher starts and cleared after it returns.
Running* g_running = nullptr;

void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so no second stop request arrives once
  // stopping has begun.
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exit_code;
  // While a change is pending, the manager is told to allow 10 s before expecting news; settled
  // states need no hint.
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  SetServiceStatus(g_running->status, &st);
}

// Runs on the dispatcher's thread while run is busy on the service's own thread, so stop has to
// work across threads. The pending state is reported before stop is called: afterwards run might
// already have returned and reported SERVICE_STOPPED, which a late report would contradict.
DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    (*g_running->stop)();
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // Registration comes first because report needs the status handle it returns.
  g_running->status = RegisterServiceCtrlHandlerExW(g_running->name.c_str(), control, nullptr);
  if (!g_running->status) return;
  // Reported before run is called, since run returns only when the service ends and a starting
  // caller waits for this state.
  report(SERVICE_RUNNING);
  g_running->exit_code = (*g_running->run)();
  // The result is stored before this report, because the dispatcher may return as soon as the
  // service counts as stopped. RunAsService then reads exit_code and drops the Running object, so
  // nothing may use g_running after this line.
  report(SERVICE_STOPPED, g_running->exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

}  // namespace

bool RunAsService(const std::string& name, const std::function<int()>& run, const std::function<void()>& stop,
                  int& exit_code) {
  Running r;
  r.name = wide(name);
  r.run = &run;
  r.stop = &stop;
  g_running = &r;
  // The table ends with a pair of nulls. The name must be writable text, which is why
  // r.name.data() is passed.
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), service_main}, {nullptr, nullptr}};
  // Fails at once with ERROR_FAILED_SERVICE_CTRL_DISPATCHER_CONNECT when started from a
  // console rather than by the SCM.
  const bool as_service = StartServiceCtrlDispatcherW(table) != 0;
  g_running = nullptr;
  // On a console run exit_code is left as the caller set it.
  if (as_service) exit_code = r.exit_code;
  return as_service;
}

Result<void> RunCommand(const std::vector<std::string>& argv) {
  return fail("running \"" + (argv.empty() ? std::string() : argv[0]) + "\" is not supported on Windows");
}

Result<SystemService> SystemService::New(ServiceConfig cfg) {
  if (cfg.name.empty()) return fail("service name is empty");
  if (cfg.executable.empty()) return fail("executable path is unknown");
  return SystemService(std::move(cfg));
}

bool SystemService::IsVerb(const std::string& w) {
  return w == "start" || w == "stop" || w == "restart" || w == "install" || w == "uninstall";
}

std::string SystemService::UnitPath() const { return cfg_.name; }

// The quoted program and arguments as one line, which Install hands to CreateServiceW as the
// command to start.
std::string SystemService::UnitText() const {
  std::string cmd = quote_arg(cfg_.executable);
  for (auto& a : cfg_.arguments) cmd += " " + quote_arg(a);
  return cmd;
}

Result<void> SystemService::Systemctl(const std::vector<std::string>&) const { return fail("no systemctl on Windows"); }

Result<void> SystemService::Install() const {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return fail(last_error("OpenSCManager"));
  const std::wstring cmd = wide(UnitText());
  Handle svc(CreateServiceW(scm.h, wide(cfg_.name).c_str(), wide(cfg_.display_name).c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr,
                            nullptr, nullptr, nullptr, nullptr));
  if (!svc) return fail(last_error("CreateService"));
  std::wstring desc = wide(cfg_.description);
  SERVICE_DESCRIPTIONW d{desc.data()};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d);
  // Started again 10 s after it ends unexpectedly, as systemd's Restart=always does.
  SC_ACTION again[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = again;
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  return ok();
}

Result<void> SystemService::Uninstall() const {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(last_error("OpenSCManager"));
  Handle svc(OpenServiceW(scm.h, wide(cfg_.name).c_str(), DELETE));
  if (!svc) return fail(last_error("OpenService"));
  if (!DeleteService(svc.h)) return fail(last_error("DeleteService"));
  return ok();
}

Result<void> SystemService::Start() const {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(last_error("OpenSCManager"));
  Handle svc(OpenServiceW(scm.h, wide(cfg_.name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!svc) return fail(last_error("OpenService"));
  if (!StartServiceW(svc.h, 0, nullptr)) return fail(last_error("StartService"));
  return wait_for(svc.h, SERVICE_RUNNING);
}

Result<void> SystemService::Stop() const {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(last_error("OpenSCManager"));
  Handle svc(OpenServiceW(scm.h, wide(cfg_.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc) return fail(last_error("OpenService"));
  SERVICE_STATUS st{};
  if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return fail(last_error("ControlService"));
  return wait_for(svc.h, SERVICE_STOPPED);
}

Result<void> SystemService::Restart() const {
  (void)Stop();
  return Start();
}

}  // namespace tuv::cli
