// A launcher that uses the kit gets the process record, not the classes that
// run processes: the kit's header must not bring in QProcess or QObject (and
// with them a Q_OBJECT class to moc in every launcher). This file only
// compiles; the build fails here when one of those headers comes in again.
#include "tools/launcher_kit/LauncherKit.h"

// The include guards of Qt 6's qprocess.h and qobject.h.
#ifdef QPROCESS_H
#error "LauncherKit.h brings in QProcess"
#endif
#ifdef QOBJECT_H
#error "LauncherKit.h brings in QObject"
#endif
