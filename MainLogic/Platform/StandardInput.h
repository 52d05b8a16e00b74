// Letting go of this process's standard input once it has been read.
#pragma once

namespace Platform {

// Puts the null device in the place of this process's standard input, so
// that the processes it starts afterwards do not get the stream it was (the
// pipe of a process that has ended, say) and read the end of input at once.
// POSIX: the null device takes descriptor 0. Windows: the null device
// becomes the standard input handle, and the handle it was is no longer
// inherited. The C++ streams on standard input are not to be read again.
// False when the null device can't be opened, with the reason in the last
// error; standard input is left as it was then.
bool ReleaseStandardInput();

}  // namespace Platform
