// Runs the command line that follows its own name with COMSPEC taken out of
// the environment, as on a system where it was never set; returns the
// command's exit status.
#include <windows.h>

int main() {
  const wchar_t* rest = GetCommandLineW();
  bool quoted = false;
  while (*rest != 0 && (quoted || (*rest != L' ' && *rest != L'\t'))) {
    if (*rest == L'"') quoted = !quoted;
    ++rest;
  }
  while (*rest == L' ' || *rest == L'\t') ++rest;
  wchar_t* commandLine = _wcsdup(rest);
  SetEnvironmentVariableW(L"COMSPEC", nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 126;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
