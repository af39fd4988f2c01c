// Runs the command line that follows its own name with COMSPEC taken out of
// the environment, as on a system where it was never set, or with --empty
// first, set to an empty value; returns the command's exit status.
#include <windows.h>

#include <wchar.h>

static const wchar_t* skipWord(const wchar_t* at) {
  bool quoted = false;
  while (*at != 0 && (quoted || (*at != L' ' && *at != L'\t'))) {
    if (*at == L'"') quoted = !quoted;
    ++at;
  }
  while (*at == L' ' || *at == L'\t') ++at;
  return at;
}

int main() {
  const wchar_t* rest = skipWord(GetCommandLineW());
  bool empty = wcsncmp(rest, L"--empty ", 8) == 0;
  if (empty) rest = skipWord(rest);
  wchar_t* commandLine = _wcsdup(rest);
  SetEnvironmentVariableW(L"COMSPEC", empty ? L"" : nullptr);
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
