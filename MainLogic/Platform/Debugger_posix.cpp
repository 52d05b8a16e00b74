// The debugger on POSIX: a tracer of this process, and the system log at
// debug priority as its output channel.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "Debugger.h"
#include "ScopedFd.h"
#include "ScopedFile.h"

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

// The connection to the local system log. It is our own, not the C
// library's syslog connection: syslog() may block on a stream socket or on a
// full log, and this channel must never hold up the program. Connected once,
// so that a message costs one send; without a log daemon a new attempt is
// made at most once a second, so a machine without one pays next to nothing.
class SystemLog {
 public:
  bool HasReceiver() {
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool connected = Connected();
    errno = savedErrno;
    return connected;
  }

  // Sends `text`, or the UTF-8 form of `wide` when `text` is null.
  void Send(const char* text, const wchar_t* wide) {
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (Connected()) {
      // Converted only when there is somewhere to send it.
      std::string converted;
      if (text == nullptr) {
        for (const wchar_t* c = wide; *c != L'\0'; ++c)
          AppendUtf8(converted, static_cast<char32_t>(*c));
        text = converted.c_str();
      }
      std::size_t length = std::strlen(text);
      // The log adds its own line end.
      while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
      message_.assign(prefix_);
      message_.append(text, length);
      // A full queue drops the message; a log daemon that went away is
      // looked for again with the next message.
      if (::send(socket_.Get(), message_.data(), message_.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <
              0 &&
          errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
        Disconnect();
        nextAttempt_ = std::chrono::steady_clock::time_point();
      }
    }
    errno = savedErrno;
  }

 private:
  bool Connected() {
    if (socket_.Valid()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) return false;
    nextAttempt_ = now + std::chrono::seconds(1);
    socket_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_.Valid()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    if (::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
      Disconnect();
      return false;
    }
    prefix_ = "<" + std::to_string(kUserDebugPriority) + ">" + ProgramName() + "[" +
              std::to_string(static_cast<long>(::getpid())) + "]: ";
    return true;
  }

  void Disconnect() { socket_.Reset(); }

  std::mutex mutex_;
  ScopedFd socket_;
  std::chrono::steady_clock::time_point nextAttempt_;
  std::string prefix_;
  std::string message_;
};

SystemLog& TheSystemLog() {
  // Never destroyed: lines may still be logged by exit handlers.
  static auto* const log = new SystemLog;
  return *log;
}

void SendToSystemLog(const char* text, const wchar_t* wide) { TheSystemLog().Send(text, wide); }

}  // namespace

bool IsDebuggerAttached() {
  const int savedErrno = errno;
  const ScopedFile status(std::fopen("/proc/self/status", "re"));
  if (status == nullptr) {
    errno = savedErrno;
    return false;
  }
  bool traced = false;
  char line[256];
  while (std::fgets(line, sizeof line, status.get()) != nullptr) {
    long tracer = 0;
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) {
      traced = tracer != 0;
      break;
    }
  }
  errno = savedErrno;
  return traced;
}

void BreakIntoDebugger() { std::raise(SIGTRAP); }

bool DebugOutputHasReceiver() { return TheSystemLog().HasReceiver(); }

void DebugOutputWide(const wchar_t* text) {
  if (text == nullptr) return;
  SendToSystemLog(nullptr, text);
}

void DebugOutputNarrow(const char* text) {
  if (text == nullptr) return;
  SendToSystemLog(text, nullptr);
}

}  // namespace Platform
