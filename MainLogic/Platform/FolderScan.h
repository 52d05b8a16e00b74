// Listing one folder cheaply: each entry's name and kind as the system's
// listing reports them, without a path object or a status query per entry.
// Made for walks that look at many entries and act on few.
#pragma once

#include <cstddef>

#include "NativePath.h"

namespace Platform {

enum class EntryKind { File, Directory, Link, Other };

// Receives one entry: `name` (NUL-terminated, `length` PathChar units long)
// and its kind; a link is reported as a link, whatever it points to.
using FolderVisitor = void (*)(void* context, const PathChar* name, std::size_t length,
                               EntryKind kind);

// Calls `visit` for every entry of `directory` except "." and "..", in the
// listing's order. Returns false with the reason in the last error when the
// folder cannot be listed (entries reported before a failure stay reported).
bool ScanFolder(const PathChar* directory, FolderVisitor visit, void* context);

}  // namespace Platform
