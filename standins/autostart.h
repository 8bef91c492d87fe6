#pragma once

#include <QString>
#include <QStringList>

namespace Standin {

// The XDG autostart entry of a job: <config>/autostart/<label>.desktop.
QString autostartPath(const QString& label);

// Writes the entry so that the desktop runs `command` at log-in.
bool writeAutostart(const QString& label, const QStringList& command, QString* error);

// The Exec value for `command`: each argument quoted as the desktop-entry
// rules want, so no path can split into further arguments or field codes,
// and a program whose path holds a percent sign started through env.
QString desktopExec(const QStringList& command);

} // namespace Standin
