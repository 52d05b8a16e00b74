// Conversions between UTF-8 narrow text, wide text and the framework's
// strings. Every narrow string in this program holds UTF-8.
#pragma once

#include <string>

#include <QString>

// Makes every conversion between a path and narrow text UTF-8 (imbues
// boost::filesystem's UTF-8 facet as the path locale). Every program of ours
// calls it first thing, before any path is made from narrow text or turned
// into it: on Windows the default is the ANSI code page, which cannot hold
// most names. The watchdog does it in LogSystem::Init.
void UseUtf8Paths();

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF. A pure
// function.
bool IsValidUtf8(const std::string& text);

// UTF-8 to wide text (UTF-16 on Windows, UTF-32 elsewhere). Throws
// boost::system::system_error for text that is not valid UTF-8.
std::wstring Utf8ToWide(const char* text);

// Wide text to UTF-8. Throws boost::system::system_error for text that
// cannot be encoded.
std::string WideToUtf8(const wchar_t* text);

// The UTF-8 bytes of `text`, all of them (also after an embedded NUL).
QString ToQString(const std::string& text);

// The UTF-8 encoding of `text` up to its first NUL character.
std::string FromQString(const QString& text);
