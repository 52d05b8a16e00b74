// The debugger on POSIX: a tracer of this process, and the system log at
// debug priority as its output channel.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "Debugger.h"

namespace Platform {

namespace {

// Facility user (1), priority debug (7).
constexpr int kUserDebugPriority = 1 * 8 + 7;

const char* ProgramName() {
#ifdef __GLIBC__
  return program_invocation_short_name;
#else
  return "watchdog";
#endif
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Sends one datagram to the local system log. The socket is our own, not
// the C library's syslog connection: syslog() may block on a stream socket
// or on a full log, and this channel must never hold up the program.
void SendToSystemLog(const char* text) {
  static std::mutex mutex;
  static int socketFd = -1;
  const int savedErrno = errno;
  std::lock_guard<std::mutex> lock(mutex);
  if (socketFd < 0) {
    socketFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd < 0) {
      errno = savedErrno;
      return;
    }
  }
  std::size_t length = std::strlen(text);
  // The log adds its own line end.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  std::string message = "<" + std::to_string(kUserDebugPriority) + ">" + ProgramName() + "[" +
                        std::to_string(static_cast<long>(::getpid())) + "]: ";
  message.append(text, length);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  // Unconnected on purpose: a restarted log daemon is reached again by the
  // next message. Every failure (no daemon, a full queue) drops the message.
  ::sendto(socketFd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
  errno = savedErrno;
}

}  // namespace

bool IsDebuggerAttached() {
  const int savedErrno = errno;
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) {
    errno = savedErrno;
    return false;
  }
  bool traced = false;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    long tracer = 0;
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) {
      traced = tracer != 0;
      break;
    }
  }
  std::fclose(status);
  errno = savedErrno;
  return traced;
}

void BreakIntoDebugger() { std::raise(SIGTRAP); }

void DebugOutputWide(const wchar_t* text) {
  if (text == nullptr) return;
  std::string narrow;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    AppendUtf8(narrow, static_cast<char32_t>(*c));
  }
  SendToSystemLog(narrow.c_str());
}

void DebugOutputNarrow(const char* text) {
  if (text == nullptr) return;
  SendToSystemLog(text);
}

}  // namespace Platform
