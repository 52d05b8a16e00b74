// The rules that tell a shell, and a shell that only runs a command, from
// what the system tells about a process: pure text rules.
#include "ProcessInfo.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

namespace Platform {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A word of a command line and where it ends in the line.
struct Word {
  std::string text;
  std::size_t end;
};

// The words of `text`: runs of non-blanks, a quoted stretch (in double or,
// with `singleQuotes`, single quotes) kept within its word and the quotes
// dropped. Enough to find a program's name; not a shell's whole grammar.
std::vector<Word> SplitWords(const std::string& text, bool singleQuotes) {
  std::vector<Word> words;
  std::string word;
  bool inWord = false;
  char quote = '\0';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || (c == '\'' && singleQuotes)) {
      quote = c;
      inWord = true;
      continue;
    }
    if (IsBlank(c)) {
      if (inWord) words.push_back({word, i});
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  if (inWord) words.push_back({word, text.size()});
  return words;
}

std::vector<std::string> Words(const std::string& text, bool singleQuotes) {
  std::vector<std::string> words;
  for (Word& word : SplitWords(text, singleQuotes)) words.push_back(std::move(word.text));
  return words;
}

// The program a command line in `words` (from `first` on) runs: its first
// word, past the words that only say how to run it ("exec", "call", and
// PowerShell's "&" and ".").
std::string ProgramOf(const std::vector<std::string>& words, std::size_t first, bool windowsRules) {
  for (std::size_t i = first; i < words.size(); ++i) {
    const std::string word = windowsRules ? Lower(words[i]) : words[i];
    if (word == "exec" || word == "call" || word == "&" || word == ".") continue;
    return words[i];
  }
  return std::string();
}

std::string FileNameOf(const std::string& path, bool windowsRules) {
  const std::size_t slash = path.find_last_of(windowsRules ? "/\\" : "/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when `program` names the script `launcherPath`: the same file name,
// or on Windows the same name without the extension that the shell adds.
bool IsTheScript(const std::string& program, const std::string& launcherPath, bool windowsRules) {
  std::string name = FileNameOf(program, windowsRules);
  std::string script = FileNameOf(launcherPath, windowsRules);
  if (name.empty()) return false;
  if (!windowsRules) return name == script;
  name = Lower(name);
  script = Lower(script);
  if (name == script) return true;
  const std::size_t dot = script.rfind('.');
  return name.find('.') == std::string::npos && dot != std::string::npos &&
         script.compare(0, dot, name) == 0 && dot == name.size();
}

// True when `word` (lower case, without its leading "-" or "/") is a
// prefix, at least `shortest` letters long, of `option`.
bool Abbreviates(const std::string& word, const char* option, std::size_t shortest) {
  const std::string full(option);
  return word.size() >= shortest && word.size() <= full.size() &&
         full.compare(0, word.size(), word) == 0;
}

bool IsGoBetweenPosix(const std::vector<std::string>& commandLine,
                      const std::string& launcherPath) {
  bool runsCommand = false;
  for (std::size_t i = 1; i < commandLine.size(); ++i) {
    const std::string& argument = commandLine[i];
    if (argument == "--") continue;
    if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) {
      // The long options of bash that take the next argument as a value.
      if (argument == "--rcfile" || argument == "--init-file") ++i;
      continue;
    }
    if (argument.size() > 1 && (argument[0] == '-' || argument[0] == '+')) {
      if (argument[0] == '-' && argument.find('c') != std::string::npos) runsCommand = true;
      // -o and -O take the next argument as the option's name.
      if (argument.find_first_of("oO") != std::string::npos) ++i;
      continue;
    }
    if (!runsCommand) return false;
    const std::string program = ProgramOf(Words(argument, true), 0, false);
    return !IsTheScript(program, launcherPath, false);
  }
  return false;
}

bool IsGoBetweenWindows(const std::vector<std::string>& commandLine,
                        const std::string& launcherPath) {
  // One line, as Windows gives a process its command line; arguments given
  // apart are put together as such a line.
  std::string line;
  if (commandLine.size() == 1) {
    line = commandLine.front();
  } else {
    for (const std::string& element : commandLine) {
      if (!line.empty()) line += ' ';
      line += element.find_first_of(" \t") == std::string::npos ? element : '"' + element + '"';
    }
  }
  const std::vector<Word> words = SplitWords(line, false);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string word = Lower(words[i].text);
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) continue;
    const std::string name = word.substr(1);
    // A script file: the shell is the launcher itself.
    if (Abbreviates(name, "file", 1)) return false;
    // A command that can't be read here is not the launcher's script.
    if (name == "e" || name == "ec" || Abbreviates(name, "encodedcommand", 2)) return true;
    if (name == "k" || name == "cwa" || Abbreviates(name, "command", 1) ||
        Abbreviates(name, "commandwithargs", 8)) {
      const std::string rest = line.substr(words[i].end);
      if (word[0] == '/') {
        // cmd reads the rest of its line as the command, quotes and all.
        return !IsTheScript(ProgramOf(Words(rest, false), 0, true), launcherPath, true);
      }
      // PowerShell joins its arguments into the command, which quotes with
      // single quotes too.
      std::string command;
      for (const std::string& part : Words(rest, false)) command += part + ' ';
      return !IsTheScript(ProgramOf(Words(command, true), 0, true), launcherPath, true);
    }
  }
  return false;
}

}  // namespace

bool IsShellName(const std::string& imageName, bool windowsRules) {
  if (!windowsRules) {
    static const char* const kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
    return std::find(std::begin(kShells), std::end(kShells), imageName) != std::end(kShells);
  }
  std::string name = Lower(imageName);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name == "cmd" || name == "powershell" || name == "pwsh";
}

bool IsGoBetweenShell(const std::vector<std::string>& commandLine, const std::string& launcherPath,
                      bool windowsRules) {
  return windowsRules ? IsGoBetweenWindows(commandLine, launcherPath)
                      : IsGoBetweenPosix(commandLine, launcherPath);
}

}  // namespace Platform
